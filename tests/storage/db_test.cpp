// The connection wrapper other modules build on, in-process against the real file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "storage/storage.hpp"
#include "storage_test_support.hpp"

using namespace quorvi;

TEST(Db, ConnectionsCascadeDeletesAndRollBackFailedTransactions) {
  auto conn = storage::db();
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(
      conn->exec("INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES ('a', 'p', 1, 1);"
                 "INSERT INTO subscription_info (subscription_id, used_traffic) VALUES (1, 5);"));
  ASSERT_TRUE(conn->exec("DELETE FROM subscriptions"));
  auto count = conn->prepare("SELECT count(*) FROM subscription_info");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);  // foreign keys are on

  auto insert = conn->prepare("INSERT INTO overrides (id, item_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
  ASSERT_TRUE(insert);
  auto r = conn->transaction([&]() -> VoidResult {
    if (auto b = insert->bind_all("x", "{}", 1); !b) return b;
    if (auto s = insert->run(); !s) return s;
    insert->reset();
    if (auto b = insert->bind_all("x", "{}", 2); !b) return b;  // duplicate id
    return insert->run();
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
  auto rows = conn->prepare("SELECT id FROM overrides");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->step().value());         // the first insert was rolled back too
  EXPECT_TRUE(conn->exec("BEGIN; COMMIT;"));  // and no transaction is left open
}

TEST(Db, TextReadsCheckTheColumnType) {
  auto conn = storage::db();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT 'a', x'00ff', NULL");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), "a");
  ASSERT_FALSE(stmt->text(1));
  EXPECT_EQ(stmt->text(1).error(), "column \"x'00ff'\" holds BLOB, not TEXT");
  EXPECT_TRUE(stmt->is_null(2));
}

namespace {

// A database as an earlier version left it: no upgraded columns, a legacy path.
void write_earlier_database(const std::filesystem::path& path) {
  test::TestDb(path).exec(R"sql(
    CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      file_path TEXT NOT NULL UNIQUE, url TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES ('a', 'pernwick-db://a.yaml', 1, 1);
  )sql");
}

// What a fresh connection sees of the upgrades and tables.
std::string upgraded_view() {
  auto conn = storage::db();
  if (!conn) return "open failed: " + conn.error();
  auto stmt = conn->prepare(
      "SELECT file_path || '|' || sort_order || '|' || (SELECT count(*) FROM settings) FROM subscriptions");
  if (!stmt) return "prepare failed: " + stmt.error();
  auto row = stmt->step();
  if (!row || !*row) return "no row";
  return stmt->column_string(0);
}

}  // namespace

// The schema work is remembered per database file: a file deleted, moved into place
// or overwritten in place by a restore is brought up to date on the next open.
TEST(Db, ReplacedDatabaseFilesAreUpgradedOnTheNextOpen) {
  namespace fs = std::filesystem;
  const fs::path file = test::database_file();
  ASSERT_TRUE(storage::db());

  fs::remove_all(test::app_data_dir());
  EXPECT_TRUE(storage::set_setting("theme", "dark"));  // tables made again
  EXPECT_EQ(storage::setting("theme", nullptr).value(), "dark");

  const fs::path moved = file.parent_path() / "moved.db";
  write_earlier_database(moved);
  fs::rename(moved, file);
  EXPECT_EQ(upgraded_view(), "quorvi-db://a.yaml|0|0");

  // Deleted and made again at once: the new file may well get the old inode.
  fs::remove(file);
  write_earlier_database(file);
  EXPECT_EQ(upgraded_view(), "quorvi-db://a.yaml|0|0");

  // A restore copies another database into the live file page by page.
  const fs::path source = file.parent_path() / "source.db";
  write_earlier_database(source);
  {
    test::TestDb live(file);
    test::TestDb from(source);
    sqlite3_backup* backup = sqlite3_backup_init(live.handle(), "main", from.handle(), "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  }
  EXPECT_EQ(upgraded_view(), "quorvi-db://a.yaml|0|0");
}

// Single setting reads share a kept connection: they must see every other writer's
// change, follow the path to another file, and leave the database unlocked between
// reads, a failed read included.
TEST(Db, SettingReadsSeeOtherWritersAndHoldNoLock) {
  namespace fs = std::filesystem;
  const fs::path file = test::database_file();
  auto exclusive_at_once = [&] {
    test::TestDb other(file);  // no busy time-out: a held lock fails at once
    const int rc = sqlite3_exec(other.handle(), "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK;
  };

  ASSERT_TRUE(storage::set_setting("theme", "dark"));
  EXPECT_EQ(storage::setting("theme", nullptr).value(), "dark");
  EXPECT_TRUE(exclusive_at_once());
  { test::TestDb(file).exec("UPDATE settings SET value = 'light' WHERE key = 'theme'"); }
  EXPECT_EQ(storage::setting("theme", nullptr).value(), "light");
  EXPECT_EQ(storage::setting("never", 7).value(), 7);
  // Several keys in one read: those ever written (a stored null too), no others.
  ASSERT_TRUE(storage::set_setting("cleared", nullptr));
  const std::string_view keys[] = {"theme", "cleared", "never"};
  EXPECT_EQ(storage::settings_of(keys).value(), (nlohmann::json{{"cleared", nullptr}, {"theme", "light"}}));
  EXPECT_TRUE(exclusive_at_once());

  // A row that is not text fails the read, which still lets go of the file.
  { test::TestDb(file).exec("INSERT INTO settings VALUES ('blob', x'00ff', 'string')"); }
  EXPECT_FALSE(storage::setting("theme", nullptr));
  EXPECT_TRUE(exclusive_at_once());
  { test::TestDb(file).exec("DELETE FROM settings WHERE key = 'blob'"); }
  EXPECT_EQ(storage::setting("theme", nullptr).value(), "light");

  // Another file under the same name, and the file gone: read from the new one.
  const fs::path other = file.parent_path() / "other.db";
  fs::copy_file(file, other);
  { test::TestDb(other).exec("UPDATE settings SET value = 'blue' WHERE key = 'theme'"); }
  fs::rename(other, file);
  EXPECT_EQ(storage::setting("theme", nullptr).value(), "blue");
  fs::remove(file);
  EXPECT_EQ(storage::setting("theme", "none").value(), "none");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(test::file_mode(file), 0600u);
}
