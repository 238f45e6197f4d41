// The usage statistics through the headless driver: the recorder started by the set-up
// hook samples the fake core's connections, and the compat methods read the real
// database (checked with SQLite directly).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_fixture.hpp"
#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

// Runs the usage statistics end to end, from connection records to stored rows to query answers.
// Recording tests serve records through a fake core, sleep through a sampling pass, then compare a
// compat query with the rows in the database. They share the running recorder's memory of earlier
// counters, so the expected totals in a test build on the steps before them. The remaining tests
// start without a recorder: they seed rows by SQL and check settings, periods, rankings and
// argument handling. A seeding test first makes one compat call, because the tables must exist
// before its inserts.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::string_view kWork = "x-profile: work\nrules:\n  - MATCH,DIRECT\n";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json c1(std::int64_t upload, std::int64_t download = 5000) {
  json record = json::parse(R"({"id":"c1","chains":["NodeA","Auto","Proxy"],"rule":"DOMAIN-SUFFIX",)"
                            R"("rulePayload":"example.com","metadata":{"host":" WWW.Example.COM.. ",)"
                            R"("destinationIP":"93.184.216.34","process":"curl","processPath":"/usr/bin/curl"}})");
  record["upload"] = upload;
  record["download"] = download;
  return record;
}

// A direct connection of 7 + 3 = 10 bytes, small enough to tell apart from c1 in any total. It has
// no host and no process, so it adds no row to the process ranking.
json c2() {
  return json::parse(R"({"id":"c2","upload":7,"download":3,"chains":["DIRECT"],)"
                     R"("metadata":{"host":"","destinationIP":"10.0.0.9"}})");
}

fs::path db_path() { return app_data_dir() / "config" / "quorvi.db"; }

// Columns come back joined by '|'. This reads what is stored at this moment, without the flush
// that a snapshot query starts, so growth still held in the recorder's memory is not in it.
std::vector<std::string> rows(const std::string& sql) {
  TestDb db(db_path());
  return db.rows(sql);
}

void exec(const std::string& sql) {
  TestDb db(db_path());
  db.exec(sql);
}

// A reply without "ok" records a failure that shows the line and gives null, since a function that
// returns a value cannot use ASSERT. Text that is not JSON throws from the parse.
json ok(const std::string& line) {
  const json reply = json::parse(line);
  EXPECT_TRUE(reply.contains("ok")) << line;
  return reply.value("ok", json());
}

// A driver without the set-up hook (no recorder, no core): the database and the queries.
DriverOptions plain(std::string tz = "UTC") {
  // The zone is pinned because day, week and month borders follow local time. With the host's own
  // zone the expected midnights would shift from machine to machine.
  DriverOptions o;
  o.env["TZ"] = std::move(tz);
  return o;
}

// The fake core installed as the stable build and started at launch with the Work
// profile; its GET /connections answers `connections`.
struct Recording {
  FakeCoreScript script{scenario(json::array())};
  ToolStubs stubs;
  std::string core = fs::canonical(install_fake_core()).string();
  // Declared last so that it is destroyed first: the driver goes away before the stubs and the
  // script it was started with.
  std::unique_ptr<CompatDriver> driver;

  // Builds the whole script, not a change to it, so each new set of connections has to repeat the
  // run settings next to the one route.
  static json scenario(const json& connections) {
    return json{
        {"run", {{"mixed_port", -1}}},
        {"routes",
         json::array({{{"method", "GET"}, {"path", "/connections"}, {"json", {{"connections", connections}}}}})}};
  }
  DriverOptions options(std::vector<std::string> extra = {}) const {
    DriverOptions o = stubs.driver_options(std::move(extra));
    // Assigned after the stubs' own environment, so the script's values win where both set a name.
    // TZ follows last and wins over both.
    for (const auto& [k, v] : script.env()) o.env[k] = v;
    o.env["TZ"] = "UTC";
    return o;
  }
  // Saves and selects Work, then launches with the set-up hook and waits for the core.
  CompatDriver& launch(const json& connections) {
    // Set before the core starts, so that the first pass already finds these connections.
    script.set(scenario(connections));
    // A separate run stores the profile and its selection in the data folder. The driver created
    // below then finds both at launch, which it needs in order to start the core by itself.
    const auto run = run_compat({method_line("saveSubscription", call_args("local:imported", kWork, "Work", nullptr)),
                                 method_line("setPreferredConfig", call_args("quorvi-db://Work.yaml"))},
                                options());
    for (const auto& reply : run.replies()) EXPECT_EQ(json::parse(reply).count("ok"), 1u) << reply;
    driver = std::make_unique<CompatDriver>(options({"--setup"}));
    // Waits for the start event instead of sleeping a fixed time. Without it, the first pass() of
    // a test could run out before the core answers. Events that lack the "event" key read as empty
    // and are passed over.
    const bool started = driver->wait_events(
        [](const std::vector<std::string>& events) {
          for (const auto& e : events) {
            if (json::parse(e).value("event", "") == "mihomo-autostart") return true;
          }
          return false;
        },
        15s);
    EXPECT_TRUE(started);
    return *driver;
  }
  // Replaces the answer while the core keeps running. The recorder sees it at its next read, so
  // callers follow this with pass() before they look at totals.
  void serve(const json& connections) const { script.set(scenario(connections)); }
};

// Must last longer than the time between two samples, so that at least one full pass falls inside
// it. If the recorder's interval grows, this has to grow too, or tests read totals from before
// their change.
void pass() { std::this_thread::sleep_for(2500ms); }

// The query first writes what the recorder holds in memory, then reads the tables. That is why a
// test sees growth right after one pass, although the recorder's own flush comes round less often.
json snapshot(CompatDriver& d, const json& arg = json::object()) {
  return ok(d.call("usageQuerySnapshot", json::array({arg}).dump()))["data"];
}

TEST(UsageRecording, OneConnectionIsCountedUnderEveryDimension) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  const std::int64_t t = now_ms();
  const json data = snapshot(d);
  // Integer division cuts the time down to UTC midnight, which is also local midnight because the
  // driver runs with TZ=UTC.
  const std::int64_t midnight = t / kDay * kDay;
  // NodeA is a proxy node, so the 1000 + 5000 bytes go to "proxy" and nothing to "direct"; "total"
  // is the sum of both directions.
  EXPECT_EQ(data["totals"], json::parse(R"({"direct":0,"down":5000,"proxy":6000,"total":6000,"up":1000})"));
  EXPECT_EQ(data["period"], (json{{"buckets", 24}, {"endMs", midnight + kDay}, {"startMs", midnight}}));
  EXPECT_EQ(data["settings"], json::parse(R"({"detail":true,"enabled":true,"retentionDays":30})"));
  EXPECT_EQ(data["ranking"],
            json::parse(R"([{"down":5000,"extra":"Proxy","hits":1,"mostlyProxy":true,)"
                        R"("name":"example.com","proxyBytes":6000,"subCount":1,"total":6000,"up":1000}])"));
  const auto hourly = rows("SELECT hour, proxy, up, down FROM usage_hourly");
  ASSERT_EQ(hourly.size(), 1u);
  // The hour is taken from the row itself and not from t, because the clock may have entered a new
  // hour since the bytes were written.
  const std::int64_t hour = std::stoll(hourly[0].substr(0, hourly[0].find('|')));
  EXPECT_EQ(hourly[0], std::to_string(hour) + "|1|1000|5000");
  EXPECT_EQ(data["series"].size(), 24u);
  // The series index is the distance in hours from midnight: on day n midnight is hour 24n, so a
  // row of hour 24n + 14 belongs in bucket 14.
  EXPECT_EQ(data["series"][static_cast<std::size_t>(hour - midnight / kHour)]["proxy"], 6000);
  // One connection gives one row in each of six dimensions, with a companion text beside the name:
  // site with outer group, host with site, process with its path, node with the next group, outer
  // group with the next group, rule with outer group.
  EXPECT_EQ(rows("SELECT dim, name, extra, proxy, hits FROM usage_items ORDER BY dim"),
            (std::vector<std::string>{"1|example.com|Proxy|1|1", "2|www.example.com|example.com|1|1",
                                      "3|curl|/usr/bin/curl|1|1", "4|NodeA|Auto|1|1", "5|Proxy|Auto|1|1",
                                      "6|DOMAIN-SUFFIX,example.com|Proxy|1|1"}));
}

TEST(UsageRecording, OnlyGrowthCountsAndTheCardsReadTheSameRows) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  ASSERT_EQ(snapshot(d)["totals"]["up"], 1000);
  // The counters are running totals of the connection, so 1500 after 1000 adds 500, and the stored
  // sum happens to equal the counter.
  r.serve(json::array({c1(1500)}));
  pass();
  json data = snapshot(d);
  EXPECT_EQ(data["totals"]["up"], 1500);
  // A hit is counted at first sight, not at growth, so it stays at 1.
  EXPECT_EQ(data["ranking"][0]["hits"], 1);
  r.serve(json::array({c1(10)}));  // went backwards: the new base
  pass();
  EXPECT_EQ(snapshot(d)["totals"]["up"], 1500);
  // Growth is measured from 10, the value after the drop: 510 - 10 = 500, which takes 1500 to
  // 2000. Measured from the old 1500 it would have added nothing.
  r.serve(json::array({c1(510)}));
  pass();
  EXPECT_EQ(snapshot(d)["totals"]["up"], 2000);

  r.serve(json::array({c1(510), c2()}));
  pass();
  data = snapshot(d, json{{"rankDim", 4}});
  EXPECT_EQ(data["totals"]["direct"], 10);
  std::vector<std::string> names;
  for (const auto& item : data["ranking"]) names.push_back(item["name"].get<std::string>());
  // The order is by bytes: NodeA has 2000 + 5000 = 7000, DIRECT has 10. The ranking lists direct
  // traffic as well.
  EXPECT_EQ(names, (std::vector<std::string>{"NodeA", "DIRECT"}));

  const json nodes = ok(d.call("usageQueryWidget", R"([{"kind":"nodes"}])"))["data"]["items"];
  // Unlike the ranking above, the nodes card leaves out DIRECT, so one entry remains from the same
  // rows.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["name"], "NodeA");
  EXPECT_EQ(nodes[0]["extra"], "Auto");
  const json apps = ok(d.call("usageQueryWidget", R"([{"kind":"apps","range":"year"}])"))["data"]["items"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["name"], "curl");
  const json today = ok(d.call("usageQueryWidget", "[]"));
  EXPECT_EQ(today["success"], true);
  EXPECT_EQ(today["data"]["today"]["total"], snapshot(d)["totals"]["total"]);
  // Card names are matched exactly, case included. An unknown name is an error and does not fall
  // back to the default card.
  EXPECT_EQ(d.call("usageQueryWidget", R"([{"kind":"Today"}])"), R"({"err":"Unsupported usage widget kind: Today"})");
  for (const char* kind : {"month", "trend", "destinations", "heatmap"}) {
    EXPECT_EQ(ok(d.call("usageQueryWidget", json::array({{{"kind", kind}}}).dump()))["success"], true) << kind;
  }

  const json before = snapshot(d)["totals"];
  // A record whose id is not a string is skipped by itself: its 99 bytes are not counted, and c1
  // and c2 in the same reply are still read as unchanged.
  r.serve(json::array({c1(510), c2(), json{{"id", 7}, {"upload", 99}}}));
  pass();
  EXPECT_EQ(snapshot(d)["totals"], before);
}

TEST(UsageRecording, ARecorderThatCannotReadTheCoreSamplesNothingAndGoesOn) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  ASSERT_EQ(snapshot(d)["totals"]["total"], 6000);
  // Replies the recorder cannot use: a refused route, a malformed or wrongly shaped body,
  // one over the size cap, and a connection closed without an answer.
  const std::vector<json> bad = {
      {{"status", 404}, {"body", "not found"}},
      {{"body", R"({"connections":[{"id":"c1","upload":9000)"}},
      {{"json", {{"connections", "c1"}}}},
      {{"json", json::array({c1(9000)})}},
      {{"raw_fill", 11 << 20}},
      {{"close", true}},
  };
  // Several of these bodies carry c1 at 9000. Had one been accepted, even in part, the total would
  // have moved away from 6000. They need a hand-made route because serve() can give nothing but a
  // well-formed answer.
  for (const auto& reply : bad) {
    json route = reply;
    route["method"] = "GET";
    route["path"] = "/connections";
    r.script.set(json{{"run", {{"mixed_port", -1}}}, {"routes", json::array({route})}});
    pass();
    EXPECT_EQ(snapshot(d)["totals"]["total"], 6000) << reply.dump();
  }
  // The next good reply counts only c1's growth since the last one it read.
  r.serve(json::array({c1(1100)}));
  pass();
  // 1100 - 1000 = 100 on top of 6000. A failed read must not be taken for an empty list: c1 would
  // then be forgotten and counted anew with 1100 + 5000, giving 12100.
  EXPECT_EQ(snapshot(d)["totals"]["total"], 6100);

  // With the core stopped the recorder asks nothing and the queries still answer.
  ASSERT_EQ(json::parse(d.call("stopMihomo", "[]")).count("ok"), 1u);
  r.serve(json::array({c1(5000)}));
  pass();
  EXPECT_EQ(snapshot(d)["totals"]["total"], 6100);
}

TEST(UsageSettings, RetentionIsClampedAndStoredAsANumber) {
  CompatDriver d(plain());
  EXPECT_EQ(d.call("usageGetSettings", "[]"),
            R"({"ok":{"data":{"detail":true,"enabled":true,"retentionDays":30},"success":true}})");
  struct Case {
    std::string arg;
    std::string stored;
  };
  // The order of the cases matters, since each starts from the value the one before it stored.
  // Whole numbers are clamped to 7..365. Other values change nothing: 30.5 leaves the 365 of the
  // case above it, and "x" and "9" leave the 7 that -5 was clamped to.
  const std::vector<Case> cases = {
      {R"({"retentionDays":0})", "7"},
      {R"({"retentionDays":1000})", "365"},
      {R"({"retentionDays":30.5})", "365"},
      {R"({"retentionDays":-5})", "7"},
      {R"("x")", "7"},
      {R"({"retentionDays":"9"})", "7"},
  };
  for (const auto& c : cases) {
    const json reply = ok(d.call("usageUpdateSettings", "[" + c.arg + "]"));
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["data"]["retentionDays"], std::stoll(c.stored)) << c.arg;
    EXPECT_EQ(rows("SELECT key, value, type FROM settings WHERE key = 'usageRetentionDays'"),
              std::vector<std::string>{"usageRetentionDays|" + c.stored + "|number"})
        << c.arg;
  }
}

TEST(UsageSettings, SwitchingRecordingAndDetailTakesEffectAtTheNextPass) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  ASSERT_EQ(snapshot(d)["totals"]["total"], 6000);

  ASSERT_EQ(ok(d.call("usageUpdateSettings", R"([{"enabled":false}])"))["data"]["enabled"], false);
  pass();  // a pass that read the settings before the change has ended
  r.serve(json::array({c1(2000)}));
  pass();
  json data = snapshot(d);
  // c1 grew by 1000 while recording was off, and that growth is not counted.
  EXPECT_EQ(data["totals"]["total"], 6000);
  EXPECT_EQ(data["settings"]["enabled"], false);

  // Switched on again: the open connection is a first sighting, its whole totals count.
  ASSERT_EQ(ok(d.call("usageUpdateSettings", R"([{"enabled":true}])"))["data"]["enabled"], true);
  pass();
  // c1 now stands at 2000 + 5000 = 7000 and is added whole to the earlier 6000. Its first 6000
  // bytes are therefore in the sum twice, as switching off drops the recorder's memory of open
  // connections.
  EXPECT_EQ(snapshot(d)["totals"]["total"], 6000 + 7000);

  ASSERT_EQ(ok(d.call("usageUpdateSettings", R"([{"detail":false}])"))["data"]["detail"], false);
  pass();  // a pass that read the settings before the change has ended
  json x = c2();
  x["id"] = "x";
  x["chains"] = {"NodeB"};
  x["metadata"]["host"] = "x.org";
  r.serve(json::array({c1(2000), x}));
  pass();
  // The new connection's 7 + 3 bytes still reach the hourly totals with detail off, and c1 is
  // unchanged and adds nothing.
  EXPECT_EQ(snapshot(d)["totals"]["total"], 6000 + 7000 + 10);
  // With detail off neither the host nor the node name may reach the item table, under any
  // dimension.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM usage_items WHERE name LIKE '%x.org%' OR name = 'NodeB'"),
            std::vector<std::string>{"0"});
}

TEST(UsageClear, EmptiesBothTablesAndCountsOnlyLaterGrowth) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  ASSERT_EQ(snapshot(d)["totals"]["total"], 6000);
  EXPECT_EQ(d.call("usageClear", "[]"), R"({"ok":{"success":true}})");
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM usage_hourly) + (SELECT COUNT(*) FROM usage_items)"),
            std::vector<std::string>{"0"});
  r.serve(json::array({c1(1100)}));
  pass();
  // Clearing empties the tables but leaves the recorder's base for c1 at 1000, so just the 100 new
  // bytes count. Had the base been dropped as well, the total would be 1100 + 5000 = 6100.
  EXPECT_EQ(snapshot(d)["totals"]["total"], 100);
}

TEST(UsageClear, AFailedDeleteLeavesEveryTableAsItWas) {
  CompatDriver d(plain());
  ASSERT_EQ(ok(d.call("usageGetSettings", "[]"))["success"], true);
  // Forty days back in hours, older than both the default of 30 days and the 7 set below, so the
  // prune has a row to delete in either table.
  const std::int64_t old_hour = now_ms() / kHour - 40 * 24;
  // The trigger makes a delete on usage_items fail, and its text comes back as the error of the
  // call. Deletes on usage_hourly are left free, so a surviving hourly row can be explained only
  // by a rollback.
  exec("INSERT INTO usage_hourly (hour, proxy, up, down) VALUES (" + std::to_string(old_hour) +
       ", 1, 1, 1);"
       "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (20000101, 1, 'a', '', 1, 1, 1, "
       "1);"
       "CREATE TRIGGER keep_items BEFORE DELETE ON usage_items BEGIN SELECT RAISE(ABORT, 'items are kept'); END;");
  EXPECT_EQ(d.call("usageClear", "[]"), R"({"err":"items are kept"})");
  // Both deletes share one transaction, so the refusal in one table keeps the rows of the other.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM usage_hourly"), std::vector<std::string>{"1"});

  // The prune fails the same way: the settings answer still reports success, both rows stay.
  const json reply = ok(d.call("usageUpdateSettings", R"([{"retentionDays":7}])"));
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["data"]["retentionDays"], 7);
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM usage_hourly) || '/' || (SELECT COUNT(*) FROM usage_items)"),
            std::vector<std::string>{"1/1"});
}

TEST(UsageFlush, ABatchThatCouldNotBeWrittenIsWrittenLaterExactlyOnce) {
  Recording r;
  CompatDriver& d = r.launch(json::array({c1(1000)}));
  pass();
  ASSERT_EQ(snapshot(d)["totals"]["up"], 1000);
  // Growth that the recorder has sampled but not yet written (its own flush runs every
  // fifth pass, so try again when it happened to run).
  std::int64_t upload = 1000;
  for (int attempt = 0; attempt < 4; ++attempt) {
    upload += 300;
    r.serve(json::array({c1(upload)}));
    pass();
    // Read straight from the table, since a snapshot would flush the growth this loop wants to
    // leave unwritten. With 1000 stored and 1300 served, a row still at 1000 means that 300 are
    // pending. If it already shows 1300, the next round tries with 1600.
    if (rows("SELECT up FROM usage_hourly") == std::vector<std::string>{std::to_string(upload - 300)}) break;
  }
  {
    TestDb holder(db_path());
    // Takes the database lock at once, not at a first write, so the driver meets it from here
    // until the COMMIT.
    holder.exec("BEGIN EXCLUSIVE");
    const auto held = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    // Its flush fails (and keeps the batch), then its own reading fails.
    EXPECT_EQ(d.call("usageQuerySnapshot", "[{}]"), R"({"err":"database is locked"})");
    // Counted from the moment the lock was taken, so the time the query spent waiting is part of
    // it. The hold is long enough that the recorder's own flush may meet the lock as well.
    std::this_thread::sleep_until(held + 20s);
    holder.exec("COMMIT");
  }
  pass();
  // The failed batch was kept and merged with later samples, so no growth is lost. The second
  // look, one pass later, shows that it was not written again.
  EXPECT_EQ(snapshot(d)["totals"]["up"], upload);
  pass();
  EXPECT_EQ(snapshot(d)["totals"]["up"], upload);
}

// The yyyymmdd key of the UTC day that holds the given time, as usage_items stores it: 0 gives
// 19700101. It fits these tests because their drivers run in UTC.
std::string day_key_of(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

TEST(UsageRetention, RowsOlderThanTheRetentionAreDeleted) {
  CompatDriver d(plain());
  ASSERT_EQ(ok(d.call("usageGetSettings", "[]"))["success"], true);
  const std::int64_t t = now_ms();
  std::string sql;
  // Each row carries its age in "up", so the surviving values tell which day was kept. A retention
  // of 30 means today and the 29 days before it: 29 is the oldest age that stays.
  for (int days : {40, 29}) {
    sql += "INSERT INTO usage_hourly (hour, proxy, up, down) VALUES (" + std::to_string(t / kHour - days * 24) +
           ", 0, " + std::to_string(days) + ", 0);";
    for (int dim = 1; dim <= 6; ++dim) {
      sql += "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (" +
             day_key_of(t - days * kDay) + ", " + std::to_string(dim) + ", 'n', '', 0, " + std::to_string(days) +
             ", 0, 1);";
    }
  }
  exec(sql);
  // The setting already is 30. Storing it again still runs the prune, which this test relies on.
  EXPECT_EQ(ok(d.call("usageUpdateSettings", R"([{"retentionDays":30}])"))["data"]["retentionDays"], 30);
  EXPECT_EQ(rows("SELECT DISTINCT up FROM usage_hourly"), std::vector<std::string>{"29"});
  EXPECT_EQ(rows("SELECT up, COUNT(*) FROM usage_items GROUP BY up"), std::vector<std::string>{"29|6"});
}

TEST(UsagePeriods, LocalDaysWeeksMonthsAndYearsInAHalfHourZone) {
  const std::int64_t o = 19'800'000;  // +5:30
  // In this notation the sign is reversed: -5:30 means 5:30 ahead of UTC, matching the positive
  // offset above. A half-hour zone puts local midnight at 18:30 UTC, in the middle of a stored
  // hour.
  CompatDriver d(plain("IST-5:30"));
  ASSERT_EQ(ok(d.call("usageGetSettings", "[]"))["success"], true);
  const std::int64_t t = now_ms();
  // The offset is added before the division, which gives the number of the local day. The same
  // shift lets gmtime_r produce local calendar fields without touching this process's own zone.
  const std::int64_t today = (t + o) / kDay;
  const std::time_t local_secs = static_cast<std::time_t>((t + o) / 1000);
  std::tm local{};
  ::gmtime_r(&local_secs, &local);
  const int year = local.tm_year + 1900;

  // Rows: the current hour, 30 hours ago, and the hour that begins 06:00 local on 1 January.
  std::tm jan1{};
  jan1.tm_year = year - 1900;
  jan1.tm_mday = 1;
  jan1.tm_hour = 6;
  // 06:00 local is 00:30 UTC, and the division drops the half hour. The key is therefore the UTC
  // hour that starts at 05:30 local, still well inside 1 January.
  const std::int64_t jan1_hour = (static_cast<std::int64_t>(::timegm(&jan1)) * 1000 - o) / kHour;
  // The three amounts differ by more than a factor of ten, so a wrong sum shows which row was
  // missed or counted twice.
  const std::vector<std::pair<std::int64_t, std::int64_t>> seeded = {
      {t / kHour, 100}, {t / kHour - 30, 2000}, {jan1_hour, 30000}};
  std::string sql;
  for (const auto& [hour, bytes] : seeded) {
    sql += "INSERT OR IGNORE INTO usage_hourly (hour, proxy, up, down) VALUES (" + std::to_string(hour) + ", 1, " +
           std::to_string(bytes) + ", 0);";
  }
  exec(sql);

  const json day = snapshot(d, json{{"range", "day"}});
  EXPECT_EQ(day["period"]["startMs"], today * kDay - o);
  EXPECT_EQ(day["period"]["buckets"], 24);
  EXPECT_EQ(snapshot(d, json{{"range", ""}})["period"], day["period"]);

  const json week = snapshot(d, json{{"range", "week"}})["period"];
  EXPECT_EQ(week["buckets"], 7);
  const std::int64_t week_start = week["startMs"].get<std::int64_t>();
  // Day 0 of the epoch was a Thursday, so adding 3 makes Monday 0: day 4, the first Monday, gives
  // (4 + 3) % 7 = 0.
  EXPECT_EQ(((week_start + o) / kDay + 3) % 7, 0);  // a Monday
  EXPECT_EQ(week["endMs"].get<std::int64_t>() - week_start, 7 * kDay);
  EXPECT_LE(week_start, t);

  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int month_days = local.tm_mon == 1 && leap ? 29 : kMonthDays[local.tm_mon];
  const json month = snapshot(d, json{{"range", "month"}});
  EXPECT_EQ(month["period"]["buckets"], month_days);
  EXPECT_EQ(month["series"].size(), static_cast<std::size_t>(month_days));

  const json y = snapshot(d, json{{"range", "year"}});
  EXPECT_EQ(y["period"]["buckets"], 12);
  std::int64_t sum = 0;
  for (const auto& p : y["series"]) sum += p["total"].get<std::int64_t>();
  // Every row of the year must land in one of the twelve buckets. A row lost at a month border
  // would make the sum smaller than the total.
  EXPECT_EQ(sum, y["totals"]["total"]);
  // At least, not exactly: during January the two recent rows fall in the first bucket too.
  EXPECT_GE(y["series"][0]["total"], 30000);

  // The heat map: the cell of each seeded hour within the last seven local days.
  std::int64_t expected[7][24] = {};
  const std::int64_t a = today * kDay - o;
  for (const auto& [hour, bytes] : seeded) {
    // The window runs from local midnight six days ago to the next local midnight. The start is
    // rounded down and the end up to whole hours, so an hour row that straddles a border is
    // included whole.
    if (hour < (a - 6 * kDay) / kHour || hour >= (a + kDay + kHour - 1) / kHour) continue;
    const std::int64_t local_ms = hour * kHour + o;
    // A row goes to the cell of its starting moment: an hour that starts at 18:00 UTC is 23:30
    // local and belongs to column 23, although half of it lies in the next day. Row 0 is Monday.
    expected[(local_ms / kDay + 3) % 7][(local_ms % kDay) / kHour] += bytes;
  }
  const json heat = day["heat"];
  for (int w = 0; w < 7; ++w) {
    for (int h = 0; h < 24; ++h) EXPECT_EQ(heat[w][h], expected[w][h]) << w << "," << h;
  }
  // The cards use the same local days.
  const json month_card = ok(d.call("usageQueryWidget", R"([{"kind":"month"}])"))["data"];
  EXPECT_EQ(month_card["days"].size(), static_cast<std::size_t>(month_days));
  EXPECT_EQ(month_card["today"], local.tm_mday);
  EXPECT_EQ(month_card["monthStartMs"], month["period"]["startMs"]);
  const json trend = ok(d.call("usageQueryWidget", R"([{"kind":"trend"}])"))["data"];
  EXPECT_EQ(trend["startMs"], today * kDay - o - 6 * kDay);
  EXPECT_EQ(trend["days"].size(), 7u);
  std::int64_t trend_sum = 0, heat_sum = 0;
  for (const auto& v : trend["days"]) trend_sum += v.get<std::int64_t>();
  for (const auto& row : heat) {
    for (const auto& v : row) heat_sum += v.get<std::int64_t>();
  }
  EXPECT_EQ(trend_sum, heat_sum);  // the same seven local days
  EXPECT_EQ(ok(d.call("usageQueryWidget", R"([{"kind":"heatmap"}])"))["data"]["heat"], heat);
  // Out-of-range offsets never fail: the furthest offsets of every range answer, months
  // and years beyond what milliseconds can hold at the furthest that they can.
  for (const char* range : {"day", "week", "month", "year"}) {
    // The two ends of the 32-bit range. Nothing is stored that far away, so the totals have to be
    // 0 while the period is still filled in.
    for (const std::int64_t offset : {std::int64_t{2147483647}, std::int64_t{-2147483648}}) {
      SCOPED_TRACE(std::string(range) + " " + std::to_string(offset));
      const json far = snapshot(d, json{{"range", range}, {"offset", offset}});
      ASSERT_TRUE(far.contains("period")) << far.dump();
      EXPECT_EQ(far["totals"]["total"], 0);
      if (std::string_view(range) == "year") {
        // Two different offsets that both lie far out must give one and the same year, which shows
        // that they are held at a common limit.
        EXPECT_EQ(far["period"], snapshot(d, json{{"range", range}, {"offset", offset > 0 ? 100000000 : -100000000}})["period"]);
      }
    }
  }
}

TEST(UsageRanking, SitesCountTheirHostsAndLimitsAreClamped) {
  CompatDriver d(plain());
  ASSERT_EQ(ok(d.call("usageGetSettings", "[]"))["success"], true);
  const std::string day = day_key_of(now_ms());
  std::string sql;
  const auto item = [&](int dim, std::string name, std::string extra, int proxy, int up, int down, int hits) {
    sql += "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (" + day + ", " +
           std::to_string(dim) + ", '" + name + "', '" + extra + "', " + std::to_string(proxy) + ", " +
           std::to_string(up) + ", " + std::to_string(down) + ", " + std::to_string(hits) + ");";
  };
  // Two rows of one site, 50 bytes proxied and 50 direct, are merged into one entry of 100 bytes
  // and 2 hits. An even split still counts as mostly proxied, and "extra" comes from the proxied
  // row.
  item(1, "example.com", "Proxy", 1, 50, 0, 1);
  item(1, "example.com", "DIRECT", 0, 50, 0, 1);
  item(1, "idle.org", "", 1, 0, 0, 4);
  // Host rows name their site in "extra". These three give example.com a subCount of 3 and add no
  // bytes to the site ranking, which sums site rows alone.
  for (const char* host : {"a.example.com", "b.example.com", "c.example.com"}) item(2, host, "example.com", 1, 1, 0, 1);
  item(2, "x.idle.org", "idle.org", 0, 1, 0, 1);
  item(4, "NodeA", "Auto", 1, 1, 0, 1);
  exec(sql);

  const json ranking = snapshot(d)["ranking"];
  ASSERT_EQ(ranking.size(), 2u);
  EXPECT_EQ(ranking[0], json::parse(R"({"down":0,"extra":"Proxy","hits":2,"mostlyProxy":true,"name":"example.com",)"
                                    R"("proxyBytes":50,"subCount":3,"total":100,"up":100})"));
  EXPECT_EQ(ranking[1]["mostlyProxy"], true);  // no bytes at all
  EXPECT_EQ(ranking[1]["subCount"], 1);
  // 0 is clamped up to 1, so one site is left. The text "x" counts as absent, and the default
  // limit leaves room for both.
  EXPECT_EQ(snapshot(d, json{{"rankLimit", 0}})["ranking"].size(), 1u);
  EXPECT_EQ(snapshot(d, json{{"rankLimit", "x"}})["ranking"].size(), 2u);
  // An unknown dimension is no error: it matches no rows and gives an empty list.
  EXPECT_EQ(snapshot(d, json{{"rankDim", 9}})["ranking"], json::array());
  const json hosts = snapshot(d, json{{"rankDim", 2}, {"rankLimit", 1000}})["ranking"];
  EXPECT_EQ(hosts.size(), 4u);
  // Sub-counts exist for sites; in another dimension the field is present and 0.
  for (const auto& h : hosts) EXPECT_EQ(h["subCount"], 0);
  EXPECT_EQ(snapshot(d, json{{"rankDim", 4}, {"offset", -1}})["ranking"], json::array());
}

TEST(UsageArguments, WrongTypesCountAsAbsent) {
  CompatDriver d(plain());
  const json day = snapshot(d);
  for (const char* args : {R"(["x"])", "[]", R"([{"range":5,"offset":"1","rankLimit":2.5}])", "[[1]]"}) {
    const json reply = ok(d.call("usageQuerySnapshot", args));
    EXPECT_EQ(reply["data"]["period"], day["period"]) << args;
    EXPECT_EQ(reply["data"]["series"].size(), 24u) << args;
  }
  for (const char* args : {R"([{"kind":5}])", R"(["nodes"])", R"([{"kind":null,"range":"year"}])"}) {
    // The field yesterdaySameTime marks the today card, the default when the kind is missing or
    // not a text. A range in the same argument does not change that.
    EXPECT_TRUE(ok(d.call("usageQueryWidget", args))["data"].contains("yesterdaySameTime")) << args;
  }
  EXPECT_EQ(ok(d.call("usageQueryWidget", R"([{"kind":"apps","range":7}])"))["data"]["items"], json::array());
  // An empty text is still a text, so it is looked up and refused. The range differs here: an
  // empty one means a day.
  EXPECT_EQ(d.call("usageQueryWidget", R"([{"kind":""}])"), R"({"err":"Unsupported usage widget kind: "})");
}

}  // namespace
