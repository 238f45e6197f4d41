// GoogleTest main for every test program: the process gets its own HOME, XDG folders
// and TMPDIR before any test runs. CTest runs each test case as its own process, so
// each case starts from a fresh environment. QUORVI_KEEP_TEST_DIRS=1 keeps the folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  quorvi::test::init_env();
  const int rc = RUN_ALL_TESTS();
  const char* keep = std::getenv("QUORVI_KEEP_TEST_DIRS");
  quorvi::test::finish_env(rc != 0 || (keep && *keep == '1'));
  return rc;
}
