// GoogleTest main for every test program: the process gets its own HOME, XDG folders
// and TMPDIR before any test runs. CTest runs each test case as its own process, so
// each case starts from a fresh environment. QUORVI_KEEP_TEST_DIRS=1 keeps the folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "support/test_env.hpp"

namespace {

// A death test's child runs this program again to die in it: it inherits the parent's
// folders (the environment and the working folder), and a folder of its own would be
// left behind, as the child never returns here.
bool is_death_test_child(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool death_test_child = is_death_test_child(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (death_test_child) return RUN_ALL_TESTS();
  quorvi::test::init_env();
  const int rc = RUN_ALL_TESTS();
  const char* keep = std::getenv("QUORVI_KEEP_TEST_DIRS");
  quorvi::test::finish_env(rc != 0 || (keep && *keep == '1'));
  return rc;
}
