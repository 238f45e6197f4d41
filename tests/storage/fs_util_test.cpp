/*
 * Exercises the atomic write, private folder and piecewise read helpers on real files, then two
 * jobs of program start: clearing stale temp files and settling a pending key. Each test sets up a
 * file state, makes the call, and looks at what is left on disk: content, mode bits and the number
 * of folder entries. Failures are checked by the system's error text as well as by the result. The
 * key test goes through its states in order, since its second half builds on the key and database
 * left by the first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvi;
using quorvi::test::env;

TEST(FsUtil, AtomicWriteReplacesWithExactModeAndLeavesNoTempFile) {
  const fs::path dir = env().root / "w";
  fs::create_directories(dir);
  const fs::path target = dir / "file";
  // The old file is 0600 and the new one is asked to be 0644, so a mode carried over from the
  // replaced file would show.
  test::write_file(target, "old", 0600);
  // With this mask a plain create with 0644 would give 0600 (0644 & ~077), so the check below
  // passes only if the mode is set regardless of the mask. The mask belongs to the whole process
  // and is put back before the first ASSERT, which could leave the test early.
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
  // The two entries are "file" and "busy"; the iterator does not descend, so "inner" is not
  // counted.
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
  // The folder exists by now with 0755, so this call has to tighten it rather than create it.
  ASSERT_TRUE(base::fs_util::ensure_private_dir(dir));
  EXPECT_EQ(test::file_mode(dir), 0700u);
  test::write_file(env().root / "f", "x");
  auto r = base::fs_util::ensure_private_dir(env().root / "f" / "sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  // The lone 0xff byte is not UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literals are
  // split because a hex escape would otherwise take the following "b" as another digit.
  EXPECT_EQ(base::fs_util::path_string(fs::path("a\xff"
                                                "b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(FsUtil, AtomicFileInPiecesAndReadInPieces) {
  const fs::path dir = env().root / "pieces";
  fs::create_directories(dir);
  const fs::path target = dir / "file";
  std::string content;
  // Running numbers make a lost, repeated or swapped piece visible, which one repeated character
  // would not. The loop ends at 150002 bytes, so the writes below are 70000 and 80002 bytes.
  for (int i = 0; content.size() < 150000; ++i) content += std::to_string(i) + ",";

  {
    auto file = base::fs_util::AtomicFile::create(target, 0600);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(std::string_view(content).substr(0, 70000)));
    ASSERT_TRUE(file->write(std::string_view(content).substr(70000)));
    auto committed = file->commit();
    ASSERT_TRUE(committed) << committed.error();
  }
  EXPECT_EQ(test::read_file(target), content);
  EXPECT_EQ(test::file_mode(target), 0600u);
  {
    // Dropped before its commit: the file keeps its content and no temp file is left.
    auto file = base::fs_util::AtomicFile::create(target, 0600);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("half"));
  }
  EXPECT_EQ(test::read_file(target), content);
  // One entry covers both blocks above: neither the committed nor the dropped file left a temp
  // file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::size_t size = 0;
  std::string joined;
  std::size_t pieces = 0;
  auto read = base::fs_util::read_file_pieces(
      target, [&](std::size_t s) { size = s; },
      [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        joined += piece;
        ++pieces;
      });
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(joined, content);
  EXPECT_GT(pieces, 1u);

  // The auto parameter lets one lambda stand in for both the size and the piece callback; neither
  // may run when the read fails.
  const auto nothing = [](auto) { ADD_FAILURE() << "called for a file that cannot be read"; };
  read = base::fs_util::read_file_pieces(dir / "missing", nothing, nothing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), base::fs_util::read_file(dir / "missing").error());
  EXPECT_NE(read.error().find("No such file or directory"), std::string::npos) << read.error();
  // On Linux a folder can be opened for reading and fails only at the read itself, so the size
  // must not be reported before that error is known.
  read = base::fs_util::read_file_pieces(dir, nothing, nothing);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("Is a directory"), std::string::npos) << read.error();
}

// A run killed in the middle of an atomic write leaves its temp file: the next start
// removes those of processes that are gone, and only those.
TEST(Startup, TempFilesOfDeadProcessesAreRemoved) {
  const fs::path data = env().root / "start-data";
  // A process id that was real but is gone. waitpid matters: an unreaped child still holds its id
  // and could pass for alive. _exit keeps the child from running the test program's exit handlers
  // or flushing its copied buffers.
  const pid_t dead = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const auto temp_name = [](const std::string& name, pid_t pid) {
    // For "x.json" and process 123 this gives ".x.json.tmp-123-0123456789abcdef"; ".runtime-key"
    // starts with two dots.
    return "." + name + ".tmp-" + std::to_string(pid) + "-0123456789abcdef";
  };
  const std::vector<fs::path> stale = {data / "mihomo" / temp_name("work-config.yaml", dead),
                                       data / "config" / temp_name("quorvi.db", dead),
                                       data / temp_name(".runtime-key", dead),
                                       data / "a" / "b" / temp_name("x.json", dead)};
  // Each entry breaks one condition for removal. The last has a dead process and a matching name
  // but lies three folders down (a/b/c), while the deepest stale one lies two down (a/b).
  const std::vector<fs::path> kept = {
      data / "mihomo" / temp_name("work-config.yaml", ::getpid()),  // a live process's
      data / "mihomo" / ".work-config.yaml.tmp-1-short",             // not our pattern
      data / "mihomo" / "work-config.yaml",
      data / "a" / "b" / "c" / temp_name("deep.json", dead),  // below the folders we write
  };
  for (const auto& p : stale) test::write_file(p, "x", 0600);
  for (const auto& p : kept) test::write_file(p, "x", 0600);
  EXPECT_EQ(storage::startup::remove_stale_temp_files(data), stale.size());
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A legacy restore killed between its database and its key: the start after it pairs
// them again, by the stamp the copied database carries.
TEST(Startup, APendingRestoredKeyIsFinishedOrDroppedByTheDatabaseStamp) {
  ASSERT_TRUE(storage::db());
  const std::string old_key = storage::load_or_create_key_material().value();
  const fs::path key = storage::encryption_key_path().value();
  const fs::path pending = storage::pending_key_path().value();
  auto stamp_database = [](int stamp) {
    auto conn = storage::db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(("PRAGMA user_version = " + std::to_string(stamp)).c_str()));
  };
  // A pending file is 32 key bytes followed by the stamp in four bytes, lowest first: 4242 is
  // 0x1092, stored as 92 10 00 00, 36 bytes in all.
  auto write_pending = [&](char fill, std::uint32_t stamp) {
    std::string bytes(32, fill);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((stamp >> (8 * i)) & 0xff));
    test::write_file(pending, bytes, 0600);
  };

  // Killed before the copy: the database is the old one, so is the key.
  write_pending('n', 4242);
  ASSERT_TRUE(storage::settle_pending_key());
  EXPECT_EQ(test::read_file(key), old_key);
  EXPECT_FALSE(fs::exists(pending));

  // Killed after the copy: the database carries the stamp, the new key is written.
  stamp_database(4242);
  // The first case removed the pending file, so it is written again. This time the whole start
  // routine runs, which shows that it settles the key itself.
  write_pending('n', 4242);
  ASSERT_TRUE(storage::startup::run_start_routine());
  EXPECT_EQ(test::read_file(key), std::string(32, 'n'));
  EXPECT_EQ(test::file_mode(key), 0600u);
  EXPECT_FALSE(fs::exists(pending));
}
