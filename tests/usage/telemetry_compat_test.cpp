// The local records through the headless driver: the per-day traffic history over a
// seeded database, and the core-log viewer (read the tail, save, clear) on real files.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;

// The driver must work out its dates in the same zone as today_utc(), or the two would disagree
// for part of each day.
DriverOptions utc() {
  DriverOptions o;
  o.env["TZ"] = "UTC";
  return o;
}

std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The date takes 10 characters and a terminating zero, which fits the 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

fs::path db_path() { return app_data_dir() / "config" / "quorvi.db"; }
fs::path core_dir() { return app_data_dir() / "mihomo"; }

// Uses EXPECT, so an error reply is recorded as a failure and null is returned; the test then goes
// on with that null.
json ok(const std::string& line) {
  const json reply = json::parse(line);
  EXPECT_TRUE(reply.contains("ok")) << line;
  return reply.value("ok", json());
}

TEST(TrafficHistory, DaysMonthsAndYearsFromTheTable) {
  // The seeding below only inserts rows, so it relies on the table left behind by this first run,
  // which is finished before the test opens the database itself.
  CompatDriver first(utc());
  // Comparing dumped text is stable because nlohmann's json keeps object keys sorted by default.
  const json zero = {{"ok", {{"data", {{"date", today_utc()}, {"download", 0}, {"upload", 0}}}, {"success", true}}}};
  ASSERT_EQ(first.call("getTrafficToday", "[]"), zero.dump());
  first.finish();
  // Read once and reused, so the seeded row and the expected results name the same day.
  const std::string today = today_utc();
  {
    // The inner block closes this connection before the next driver starts. The rows go in out of
    // date order, so the sorted answers below cannot come from insertion order.
    TestDb db(db_path());
    db.exec(
        "INSERT INTO traffic_history (date, upload, download, created_at, updated_at) VALUES "
        "('2023-03-09', 3, 4, 0, 0), ('2023-03-02', 1, 2, 0, 0), ('2023-04-01', 5, 6, 0, 0), "
        "('2022-12-31', 7, 8, 0, 0), ('" +
        today + "', 10, 20, 0, 0)");
  }
  const json today_row = {{"date", today}, {"download", 20}, {"upload", 10}};
  const auto dates = [](const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply["data"]) out.push_back(row["date"].get<std::string>());
    return out;
  };
  CompatDriver d(utc());
  EXPECT_EQ(d.call("getTrafficByDate", R"(["2025-03-07"])"),
            R"({"ok":{"data":{"date":"2025-03-07","download":0,"upload":0},"success":true}})");
  // An empty string is taken as a date like any other, finds no row and is echoed back with zeros.
  // Only a missing or non-string argument, as in the next calls, means today.
  EXPECT_EQ(d.call("getTrafficByDate", R"([""])"),
            R"({"ok":{"data":{"date":"","download":0,"upload":0},"success":true}})");
  EXPECT_EQ(ok(d.call("getTrafficByDate", "[5]"))["data"], today_row);
  EXPECT_EQ(ok(d.call("traffic-history:get-by-date", "[]"))["data"], today_row);
  EXPECT_EQ(ok(d.call("getTrafficToday", "[]"))["data"], today_row);
  EXPECT_EQ(ok(d.call("traffic-history:get-today", "[]"))["data"], today_row);
  const json march = ok(d.call("getTrafficMonth", R"(["2023-03"])"));
  EXPECT_EQ(march, json::parse(R"({"data":[{"date":"2023-03-02","download":2,"upload":1},)"
                               R"({"date":"2023-03-09","download":4,"upload":3}],"success":true})"));
  // The month is compared as text, not read as a number: stored dates begin with "2023-03", so
  // "2023-3" matches none of them.
  EXPECT_EQ(d.call("getTrafficMonth", R"(["2023-3"])"), R"({"ok":{"data":[],"success":true}})");
  // The underscore stands for any one character, as in an SQL LIKE pattern, so "2023-0_" covers
  // March and April.
  EXPECT_EQ(dates(ok(d.call("traffic-history:get-month", R"(["2023-0_"])"))),
            (std::vector<std::string>{"2023-03-02", "2023-03-09", "2023-04-01"}));
  EXPECT_EQ(dates(ok(d.call("getTrafficYear", R"(["2023"])"))),
            (std::vector<std::string>{"2023-03-02", "2023-03-09", "2023-04-01"}));
  // An empty year is an empty prefix and therefore matches each row, unlike a missing or null one,
  // which means the current year.
  EXPECT_EQ(dates(ok(d.call("traffic-history:get-year", R"([""])"))),
            (std::vector<std::string>{"2022-12-31", "2023-03-02", "2023-03-09", "2023-04-01", today}));
  EXPECT_EQ(dates(ok(d.call("getTrafficMonth", "[]"))), std::vector<std::string>{today});
  EXPECT_EQ(dates(ok(d.call("getTrafficYear", "[null]"))), std::vector<std::string>{today});
}

TEST(CoreLogViewer, GetLogsAnswersTheLastFiveHundredEntriesFromTheTail) {
  std::string text;
  int non_empty = 0;
  for (int i = 1; i < 1200; ++i) {
    text += "time=\"t" + std::to_string(i) + "\" level=info msg=\"line " + std::to_string(i) + "\"";
    // Every third line ends in CR LF, so a reader that splits only at LF would leave a CR behind.
    text += i % 3 == 0 ? "\r\n" : "\n";
    ++non_empty;
    // Adds an empty line and one of blanks after every 50th entry. They must not count towards the
    // 500.
    if (i % 50 == 0) text += "\n  \r\n";
  }
  text += R"(time="2025-03-07T02:15:09Z" level=warning msg="dial \"x\" failed")";
  ++non_empty;
  // The loop makes 1199 entries and the line after it one more, which fixes the numbers expected
  // below.
  ASSERT_EQ(non_empty, 1200);
  fs::create_directories(core_dir());
  write_file(core_dir() / "quorvi-mihomo.log", text, 0600);

  CompatDriver d(utc());
  const json entries = ok(d.call("getLogs", "[]"));
  ASSERT_EQ(entries.size(), 500u);
  // Of 1200 entries the last 500 are 701 to 1200, oldest first, so the blank lines in between took
  // no place.
  EXPECT_EQ(entries.front(), (json{{"payload", "line 701"}, {"time", "t701"}, {"type", "info"}}));
  EXPECT_EQ(entries.back(),
            json::parse(R"({"payload":"dial \"x\" failed","time":"2025-03-07T02:15:09Z","type":"warning"})"));

  // Only the earlier name present: that file is read.
  fs::remove(core_dir() / "quorvi-mihomo.log");
  write_file(core_dir() / "mihomo.log", "msg=\"old\"\n", 0600);
  // A line with only a message still gives an entry: the time is empty and the type falls back to
  // "info".
  EXPECT_EQ(d.call("getLogs", "[]"), R"({"ok":[{"payload":"old","time":"","type":"info"}]})");

  // No file: the stored `logs` value, whatever it is.
  fs::remove(core_dir() / "mihomo.log");
  EXPECT_EQ(d.call("getLogs", "[]"), R"({"ok":[]})");
  ASSERT_EQ(d.call("setSetting", R"(["logs",{"a":1}])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("getLogs", "[]"), R"({"ok":{"a":1}})");

  // A folder under the first name is an error. It does not count as absent, so the stored value is
  // not used in its place.
  fs::create_directory(core_dir() / "quorvi-mihomo.log");
  EXPECT_EQ(d.call("getLogs", "[]"), R"({"err":"Is a directory"})");
}

TEST(CoreLogViewer, SaveLogsWritesOnePrivateFileInAPrivateFolder) {
  CompatDriver d(utc());
  const json reply = ok(d.call(
      "saveLogs",
      R"([[{"type":"Warn","payload":"p","time":"t"},"s",{"level":"trace","msg":"m","timestamp":5},{"x":1},{"type":"error ","text":"e","time":"t2"}]])"));
  // The same stamp form serves in the file name and in lines whose entry has no time of its own.
  const std::string stamp_re = R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2})";
  ASSERT_EQ(reply["success"], true);
  const std::string path = reply["filePath"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      path, m, std::regex((app_data_dir() / "logs").string() + "/mihomo-logs-(" + stamp_re + ")\\.txt")))
      << path;
  // "Warn" is written as WARNING, while "trace" and "error " with its trailing space become INFO.
  // The text may come from `payload`, `msg` or `text`, the time from `time` or `timestamp`, and an
  // object with none of these is written as its JSON. Lines are joined by LF with none at the end.
  EXPECT_TRUE(std::regex_match(
      read_file(path), std::regex("t \\[WARNING\\] p\n" + stamp_re + " \\[INFO\\] s\n5 \\[INFO\\] m\n" + stamp_re +
                                  " \\[INFO\\] \\{\"x\":1\\}\nt2 \\[INFO\\] e")))
      << read_file(path);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(app_data_dir() / "logs"), 0700u);

  // A wider folder of ours is narrowed; no argument writes an empty file.
  fs::permissions(app_data_dir() / "logs", fs::perms(0755));
  const json empty = ok(d.call("saveLogs", "[]"));
  EXPECT_EQ(read_file(empty["filePath"].get<std::string>()), "");
  EXPECT_EQ(file_mode(app_data_dir() / "logs"), 0700u);

  // With a plain file where the folder belongs, saving has to fail and leave that file untouched,
  // as the last check confirms.
  fs::remove_all(app_data_dir() / "logs");
  write_file(app_data_dir() / "logs", "not a folder");
  const json refused = {{"err", "cannot create folder " + (app_data_dir() / "logs").string() + ": Not a directory"}};
  EXPECT_EQ(d.call("saveLogs", "[[]]"), refused.dump());
  EXPECT_EQ(read_file(app_data_dir() / "logs"), "not a folder");
}

TEST(CoreLogViewer, ClearLogsEmptiesEveryLogFileAndTheStoredEntries) {
  fs::create_directories(core_dir());
  for (const char* name : {"quorvi-mihomo.log", "mihomo.log", "quorvi-mihomo.log.1"}) {
    write_file(core_dir() / name, "msg=\"x\"\n", 0600);
  }
  CompatDriver d(utc());
  ASSERT_EQ(d.call("setSetting", R"(["logs",[1]])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("clearLogs", "[]"), R"({"ok":{"success":true}})");
  for (const char* name : {"quorvi-mihomo.log", "mihomo.log", "quorvi-mihomo.log.1"}) {
    // The files are emptied, not removed: file_size throws when a file is missing.
    EXPECT_EQ(fs::file_size(core_dir() / name), 0u) << name;
  }
  EXPECT_EQ(file_mode(core_dir() / "quorvi-mihomo.log"), 0600u);
  EXPECT_EQ(d.call("getSetting", R"(["logs"])"), R"({"ok":{"success":true,"value":[]}})");
  // The emptied log files still exist, so this answer comes from reading one of them, not from the
  // stored entries.
  EXPECT_EQ(d.call("getLogs", "[]"), R"({"ok":[]})");

  // Neither file: only the stored entries are reset. A folder in the first file's place
  // stops the clearing before anything else is touched.
  for (const char* name : {"quorvi-mihomo.log", "mihomo.log", "quorvi-mihomo.log.1"}) fs::remove(core_dir() / name);
  EXPECT_EQ(d.call("clear-logs", "[]"), R"({"ok":{"success":true}})");
  fs::create_directory(core_dir() / "quorvi-mihomo.log");
  write_file(core_dir() / "mihomo.log", "kept\n", 0600);
  // Stored so that the checks below can show the failed clearing left it alone: the error has to
  // come before mihomo.log is emptied and before the entries are reset.
  ASSERT_EQ(d.call("setSetting", R"(["logs",[2]])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("clearLogs", "[]"), R"({"err":"Is a directory"})");
  EXPECT_EQ(read_file(core_dir() / "mihomo.log"), "kept\n");
  EXPECT_EQ(d.call("getSetting", R"(["logs"])"), R"({"ok":{"success":true,"value":[2]}})");
}

}  // namespace
