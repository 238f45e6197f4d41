// The user's download folder and the names files get there.
#include <gtest/gtest.h>

#include "desktop/download_folder.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace folder = desktop::download_folder;

TEST(DownloadFolder, IsTheXdgFolderWhenItExistsElseHome) {
  // GLib reads user-dirs.dirs once per process, so both cases come from this one file:
  // the folder it names is missing at first.
  const auto downloads = env().home / "Fetched";
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  std::filesystem::remove_all(downloads);
  EXPECT_EQ(folder::path(), env().home);
  std::filesystem::create_directories(downloads);
  EXPECT_EQ(folder::path(), downloads);
}

TEST(DownloadFolder, NamesNeverReplaceAFileNorLeaveTheFolder) {
  const auto dir = env().tmp / "names";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* suggested;
    const char* expected;
  };
  const Case cases[] = {
      {"config.yaml", "config.yaml"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {".hidden", "hidden"},
      {"", "download"},
      {"..", "download"},
      {"line\nbreak.txt", "line_break.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder::unused_name(dir, c.suggested), dir / c.expected) << c.suggested;

  write_file(dir / "image.png", "x");
  write_file(dir / "image (1).png", "x");
  EXPECT_EQ(folder::unused_name(dir, "image.png"), dir / "image (2).png");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(folder::unused_name(dir, "dangling"), dir / "dangling (1)");
}

}  // namespace
}  // namespace quorvi::test
