// Folders, database file, schema, upgrades, legacy rewrites and broken storage, driven
// through the real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvi::test;

namespace {

// Collects relative paths only, so comparing two results reveals entries added, removed or renamed
// but not changed contents; those are compared through read_file.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().lexically_relative(root).string());
  return out;
}

// The inner query sorts the names before they are joined, which keeps the expected string stable.
// SQLite's own tables are left out, such as sqlite_sequence, which AUTOINCREMENT creates.
std::string table_names(const fs::path& db) {
  TestDb t(db);
  return t.one(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

}  // namespace

TEST(Storage, FirstStartMovesEarlierFolderAndPreparesStorage) {
  const fs::path old_dir = env().data / "com.pernwick.desktop";
  write_file(old_dir / "marker", "m");
  // Starts with wider rights than the 0700 expected below, so the check proves that a moved folder
  // is tightened too.
  fs::permissions(old_dir, fs::perms(0755));

  // Without a display the application stops after the start routine, which has moved
  // the folders and prepared the storage by then.
  RunOptions headless;
  headless.env = {
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  auto r = run({program("quorvi").string()}, headless);
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("error while building Quorvi Brask application: cannot open the display"), std::string::npos)
      << r.err;

  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(app_data_dir() / "marker"));
  EXPECT_EQ(file_mode(app_data_dir()), 0700u);
  EXPECT_EQ(file_mode(app_data_dir() / "config"), 0700u);
  EXPECT_EQ(file_mode(database_file()), 0600u);
  const fs::path key = app_data_dir() / ".runtime-key";
  EXPECT_EQ(file_mode(key), 0600u);
  // 32 bytes is the length of an AES-256 key.
  EXPECT_EQ(fs::file_size(key), 32u);

  EXPECT_EQ(table_names(database_file()),
            "overrides,settings,subscription_info,subscriptions,traffic_history,usage_hourly,usage_items");
  {
    TestDb t(database_file());
    // The name filter leaves out the automatic indexes SQLite makes for UNIQUE and PRIMARY KEY
    // columns, whose names begin with sqlite_autoindex.
    EXPECT_EQ(t.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_overrides_sort_order", "idx_subscription_info_subscription_id",
                                        "idx_subscriptions_file_path", "idx_traffic_history_date",
                                        "idx_usage_items_dim_day"}));
  }

  // A second start changes nothing: same key, same database bytes.
  const std::string key_bytes = read_file(key);
  // Comparing whole files also catches a needless write that would leave the rows equal.
  const std::string db_bytes = read_file(database_file());
  r = run({program("quorvi").string()}, headless);
  ASSERT_EQ(r.status, 101) << r.err;
  EXPECT_EQ(read_file(key), key_bytes);
  EXPECT_EQ(read_file(database_file()), db_bytes);
}

TEST(Storage, LegacyDatabaseIsMovedUpgradedAndRewritten) {
  const fs::path config = app_data_dir() / "config";
  fs::create_directories(config);
  {
    // This schema lacks columns that are queried after the start, so the upgrade has to add them
    // with defaults. The scope closes the connection first, leaving a complete file to move.
    TestDb legacy(config / "pernwick.db");
    legacy.exec(R"sql(
      CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
        file_path TEXT NOT NULL UNIQUE, url TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES
        ('a', 'pernwick-db://a.yaml', 1, 1), ('b', 'PERNWICK-DB://b.yaml', 1, 1);
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, type TEXT NOT NULL);
      INSERT INTO settings VALUES ('active',
        '["pernwick-db://x.yaml","pernwick-db://x.yaml","PERNWICK-DB://z.yaml"]', 'json');
      CREATE TABLE overrides (id TEXT PRIMARY KEY, item_json TEXT NOT NULL, content_cipher TEXT,
        sort_order INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO overrides (id, item_json, created_at, updated_at) VALUES ('o', '{"p":"pernwick-db://o.yaml"}', 1, 1);
    )sql");
  }
  devtool_ok({"start"});
  EXPECT_FALSE(fs::exists(config / "pernwick.db"));
  ASSERT_TRUE(fs::exists(database_file()));
  {
    TestDb t(database_file());
    EXPECT_EQ(t.rows("SELECT file_path, quote(config_cipher), overrides, update_interval, quote(icon_url), sort_order "
                     "FROM subscriptions ORDER BY id"),
              (std::vector<std::string>{"quorvi-db://a.yaml|''|[]|0|''|0", "quorvi-db://b.yaml|''|[]|0|''|0"}));
    // Inside stored JSON text only the lower-case prefix is replaced, at each place it occurs; the
    // upper-case entry stays as it was, and so does the duplicate.
    EXPECT_EQ(t.one("SELECT value FROM settings WHERE key = 'active'"),
              R"(["quorvi-db://x.yaml","quorvi-db://x.yaml","PERNWICK-DB://z.yaml"])");
    EXPECT_EQ(t.one("SELECT item_json FROM overrides"), R"({"p":"quorvi-db://o.yaml"})");
  }
  EXPECT_EQ(devtool_ok({"setting-get", "active"}),
            R"(["quorvi-db://x.yaml","quorvi-db://x.yaml","PERNWICK-DB://z.yaml"])");
  // Upgrade and rewrite must find nothing left to do on the next start, down to the bytes of the
  // file.
  const std::string bytes = read_file(database_file());
  devtool_ok({"start"});
  EXPECT_EQ(read_file(database_file()), bytes);
}

// The two databases hold differently named tables, so a merge or an overwrite in either direction
// would show in the table names.
TEST(Storage, LegacyDatabaseBesideCurrentOneIsLeftAlone) {
  const fs::path config = app_data_dir() / "config";
  fs::create_directories(config);
  { TestDb(config / "pernwick.db").exec("CREATE TABLE old_only (x); INSERT INTO old_only VALUES (1);"); }
  { TestDb(database_file()).exec("CREATE TABLE current_only (x);"); }
  const std::string legacy_bytes = read_file(config / "pernwick.db");
  devtool_ok({"start"});
  EXPECT_EQ(read_file(config / "pernwick.db"), legacy_bytes);
  EXPECT_NE(table_names(database_file()).find("current_only"), std::string::npos);
  EXPECT_EQ(table_names(database_file()).find("old_only"), std::string::npos);
}

// A writer killed in the middle of a transaction leaves a hot journal and a
// half-written database; the journal must move with the file so that SQLite rolls back.
TEST(Storage, HotJournalMovesWithLegacyDatabase) {
  const fs::path config = app_data_dir() / "config";
  fs::create_directories(config);
  const fs::path legacy = config / "pernwick.db";
  {
    TestDb t(legacy);
    // Each value is "old" followed by 200 characters, so 2000 rows make about 400 kB, far more
    // than the tiny page cache the writer is given below.
    t.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT i, 'old' || printf('%.200c', 'x') FROM n;");
  }
  const std::string before = read_file(legacy);

  // The pipe lets the parent wait until the update has run; killing the child earlier might leave
  // no journal at all.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection after the fork, because an SQLite connection must not be
    // carried across one. It leaves through _exit so that the test program's exit handlers do not
    // run twice.
    sqlite3* db = nullptr;
    if (sqlite3_open(legacy.c_str(), &db) != SQLITE_OK) _exit(2);
    // With room for one page, SQLite has to write changed pages into the database file before any
    // commit, after saving the old pages in the journal.
    if (sqlite3_exec(db, "PRAGMA cache_size = 1; BEGIN; UPDATE t SET v = 'new' || v;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      _exit(3);
    }
    (void)!write(ready[1], "x", 1);
    // Keeps the transaction open until the kill; returning would close nothing properly and run
    // the rest of the test in the child.
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // SIGKILL cannot be handled, so SQLite gets no chance to roll back or delete its journal.
  kill(child, SIGKILL);
  // Waits until the child is gone, and with it its file locks, before the tool opens the database.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(fs::exists(config / "pernwick.db-journal"));
  // If no page had reached the file, the rollback below would have nothing to undo and the test
  // would pass without proving anything.
  ASSERT_NE(read_file(legacy), before) << "the writer did not spill pages into the database file";

  devtool_ok({"start"});
  EXPECT_FALSE(fs::exists(config / "pernwick.db-journal"));
  EXPECT_FALSE(fs::exists(legacy));
  TestDb t(database_file());
  // Without its journal the moved file would keep some rows starting with "new", or be damaged,
  // which the integrity check covers.
  EXPECT_EQ(t.one("SELECT count(*) FROM t WHERE v LIKE 'old%'"), "2000");
  EXPECT_EQ(t.one("PRAGMA integrity_check"), "ok");
}

TEST(Storage, BrokenStorageFailsClearlyAndChangesNothing) {
  // A file where the configuration folder belongs.
  write_file(app_data_dir() / "config", "not a folder");
  // Taken before each failing run and compared after it, so a folder or file created on the way to
  // the error is noticed.
  auto before = tree(env().root);
  auto r = devtool({"setting-get", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(tree(env().root), before);
  // The start routine reports it as one tagged line and quorvi goes on to its window
  // (which shows the fault; with no display here it stops there).
  r = run({program("quorvi").string()},
          {.input = {}, .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, .timeout = std::chrono::milliseconds(60000), .cwd = {}});
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the very start, so this checks that the tagged line is
  // the first output.
  EXPECT_EQ(r.err.rfind("[startup] cannot create folder ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
  fs::remove(app_data_dir() / "config");

  // No HOME and no XDG_DATA_HOME.
  before = tree(env().root);
  // Both variables must be unset, since either one is enough to find the data folder.
  r = devtool({"setting-get", "x"}, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("neither XDG_DATA_HOME nor HOME is set"), std::string::npos) << r.err;
  EXPECT_EQ(tree(env().root), before);

  // A database file that is no database stays byte for byte.
  std::string junk;
  while (junk.size() < 8192) junk += "this is not a database, just some text\n";
  // The text is at least 8192 bytes long and lacks the SQLite header, so it can be taken neither
  // for an empty new database nor for a valid one.
  write_file(database_file(), junk, 0600);
  r = devtool({"setting-set", "x", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(database_file()), junk);
}

TEST(Storage, DatabaseBusyBeyondTimeoutFails) {
  devtool_ok({"start"});
  TestDb holder(database_file());
  // An exclusive transaction keeps other connections from reading as well as writing until the
  // ROLLBACK.
  holder.exec("BEGIN EXCLUSIVE");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = devtool({"setting-set", "k", "1"});
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
  // The lower bound shows that the tool kept waiting for the lock instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  holder.exec("ROLLBACK");
  // No default is passed, so null means the key was not written by the failed call.
  EXPECT_EQ(devtool_ok({"setting-get", "k"}), "null");
}
