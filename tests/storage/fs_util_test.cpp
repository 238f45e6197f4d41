#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs_util.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvi;
using quorvi::test::env;

TEST(FsUtil, AtomicWriteReplacesWithExactModeAndLeavesNoTempFile) {
  const fs::path dir = env().root / "w";
  fs::create_directories(dir);
  const fs::path target = dir / "file";
  test::write_file(target, "old", 0600);
  const mode_t old_mask = ::umask(077);
  auto r = base::fs_util::write_file_atomic(target, "new content", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(test::file_mode(target), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A copy onto a folder cannot be renamed into place: the target stays, no temp is left.
  fs::create_directories(dir / "busy" / "inner");
  r = base::fs_util::copy_file_atomic(target, dir / "busy", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Is a directory"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // A file where the folder belongs.
  r = base::fs_util::write_file_atomic(target / "child", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

TEST(FsUtil, PrivateDirIsCreatedOrNarrowed) {
  const fs::path dir = env().root / "a" / "b" / "c";
  ASSERT_TRUE(base::fs_util::ensure_private_dir(dir));
  EXPECT_EQ(test::file_mode(dir), 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(base::fs_util::ensure_private_dir(dir));
  EXPECT_EQ(test::file_mode(dir), 0700u);
  test::write_file(env().root / "f", "x");
  auto r = base::fs_util::ensure_private_dir(env().root / "f" / "sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_EQ(base::fs_util::path_string(fs::path("a\xff"
                                                "b")),
            "a\xEF\xBF\xBD"
            "b");
}
