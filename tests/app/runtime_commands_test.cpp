// The runtime family and the first start through the driver.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"

using namespace quorvi::test;

namespace {

// The mode is pasted into the JSON text without escaping, so pass only plain words: "service"
// gives the arguments ["coreRunningMode","service"].
std::string mode_line(const std::string& mode) {
  return method_line("setSetting", R"(["coreRunningMode",")" + mode + R"("])");
}

// Lightweight mode makes the driver's exit clean-up leave the running mode alone, so
// what these tests read is what the methods wrote.
std::string keep_mode_at_exit() { return method_line("setSetting", R"(["lightweightModeActive",true])"); }

// Reads the row straight from the database instead of asking the driver, with value and type
// joined so that one comparison covers both.
std::string stored_mode() {
  TestDb db(database_file());
  return db.one("SELECT value || '|' || type FROM settings WHERE key = 'coreRunningMode'");
}

}  // namespace

TEST(RuntimeCommands, ServedNamesAnswerBareValues) {
  expect_lines({
      {keep_mode_at_exit(), R"({"ok":{"success":true}})"},
      {method_line("isMihomoRunning"), R"({"ok":false})"},
      {method_line("getAppVersion", R"([1])"), R"({"ok":"0.3.7"})"},
      {method_line("debugLog", R"(["x",1])"), R"({"ok":null})"},
  });
  // Nothing was recorded, so nothing was written.
  TestDb db(database_file());
  // The first line matters here: without it the exit clean-up would store this row itself, and a
  // count of 0 could not be expected.
  EXPECT_EQ(db.one("SELECT count(*) FROM settings WHERE key = 'coreRunningMode'"), "0");
}

// isMihomoRunning is not a pure read: with no core running it rewrites a stored "service" or
// "sidecar" to "notRunning". A value it does not know, such as "weird", stays as it was, and the
// answer is false in all four cases.
TEST(RuntimeCommands, IsRunningClearsAStoredServiceOrDeadSidecar) {
  struct Case {
    const char* stored;
    const char* after;
  };
  for (const Case c : {Case{"service", "notRunning|string"}, Case{"sidecar", "notRunning|string"},
                       Case{"weird", "weird|string"}, Case{"notRunning", "notRunning|string"}}) {
    expect_lines({{keep_mode_at_exit(), R"({"ok":{"success":true}})"},
                  {mode_line(c.stored), R"({"ok":{"success":true}})"},
                  {method_line("isMihomoRunning"), R"({"ok":false})"}});
    EXPECT_EQ(stored_mode(), c.after) << c.stored;
  }
}

TEST(RuntimeCommands, FirstStartMovesTheLegacyFolderAndCreatesPrivateStorage) {
  namespace fs = std::filesystem;
  // The old folder has to be filled before the driver runs, because the move is part of its start.
  const auto legacy = env().data / "com.pernwick.desktop";
  write_file(legacy / "marker.txt", "from before");
  // The fallback 0 differs from the stored number, so a reply of 60.0 can only come from storage,
  // with its fraction kept.
  expect_lines({{method_line("setSetting", R"(["n",60.0])"), R"({"ok":{"success":true}})"},
                {method_line("getSetting", R"(["n",0])"), R"({"ok":{"success":true,"value":60.0}})"}});
  const auto data = app_data_dir();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read_file(data / "marker.txt"), "from before");
  EXPECT_EQ(file_mode(data), 0700u);
  EXPECT_EQ(file_mode(database_file()), 0600u);
  const auto key = data / ".runtime-key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(file_mode(key), 0600u);
  TestDb db(database_file());
  // The list is exact and sorted by name, so a new table must be added here in its sorted place.
  // SQLite's own sqlite_ tables are filtered out.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"overrides", "settings", "subscription_info", "subscriptions", "traffic_history",
                                      "usage_hourly", "usage_items"}));
  EXPECT_EQ(db.one("SELECT value || '|' || type FROM settings WHERE key = 'n'"), "60.0|number");
}
