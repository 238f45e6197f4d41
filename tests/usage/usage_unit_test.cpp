// The recorder's bookkeeping (keys, deltas, forgetting), the time keys and site names,
// and the core-log reader and formatter, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "storage/storage.hpp"
#include "storage/storage_test_support.hpp"
#include "storage/telemetry.hpp"
#include "support/test_env.hpp"
#include "usage/queries.hpp"
#include "usage/recorder.hpp"
#include "usage/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::usage;
using namespace quorvi::test;
namespace telemetry = quorvi::storage::telemetry;

// Checks the steps of the usage statistics one at a time, with the time and zone offset mostly
// passed in, so that calendar cases do not depend on the clock. Sampling compares connection
// records with the tracked counters and collects growth as pending entries per key; a flush turns
// such a batch into hourly and per-item rows; the period and bucket functions choose the ranges
// for reading them back. The flush tests write to a real database that is emptied before each
// test. The log tests compare a reader that works backwards in blocks with a plain reading of the
// whole file.
json conn(std::string id, std::int64_t up, std::int64_t down, json chains = json::array({"NodeA", "Auto", "Proxy"})) {
  return json{{"id", std::move(id)},
              {"upload", up},
              {"download", down},
              {"chains", std::move(chains)},
              {"rule", "DOMAIN-SUFFIX"},
              {"rulePayload", "example.com"},
              {"metadata", {{"host", "a.example.com"}, {"process", "curl"}}}};
}

// Sums over all keys, so a test need not know which key the bytes were booked under. It leaves
// pending as it is: a test that wants the growth of one sample has to clear it before that sample.
recorder::UsageEntry total_pending(const recorder::RecorderState& s) {
  recorder::UsageEntry sum;
  for (const auto& [key, e] : s.pending) {
    sum.up += e.up;
    sum.down += e.down;
    sum.hits += e.hits;
  }
  return sum;
}

TEST(UsageSampling, FirstSightingCountsTotalsThenOnlyGrowth) {
  recorder::RecorderState s;
  recorder::sample_connections(s, json::array({conn("c1", 1000, 5000)}), true);
  auto e = total_pending(s);
  EXPECT_EQ(e.up, 1000);
  EXPECT_EQ(e.down, 5000);
  EXPECT_EQ(e.hits, 1);
  // Stands in for a flush. The tracked counters stay, so the next sample of 1500 adds 500 and not
  // the full 1500.
  s.pending.clear();

  recorder::sample_connections(s, json::array({conn("c1", 1500, 5000)}), true);
  e = total_pending(s);
  EXPECT_EQ(e.up, 500);
  EXPECT_EQ(e.down, 0);
  // An open connection that grows is no new hit. Entries without a hit are therefore normal in a
  // batch.
  EXPECT_EQ(e.hits, 0);
  s.pending.clear();

  recorder::sample_connections(s, json::array({conn("c1", 1500, 5000)}), true);
  EXPECT_TRUE(s.pending.empty());  // unchanged: nothing touched

  // A counter that went backwards adds nothing and becomes the base.
  recorder::sample_connections(s, json::array({conn("c1", 10, 5000)}), true);
  EXPECT_TRUE(s.pending.empty());
  recorder::sample_connections(s, json::array({conn("c1", 510, 5000)}), true);
  // 510 - 10 = 500. Had 1500 stayed the base after the drop, this sample would have added nothing.
  EXPECT_EQ(total_pending(s).up, 500);
}

TEST(UsageSampling, TheKeyIsFixedAtFirstSightAndUnlistedConnectionsAreForgotten) {
  recorder::RecorderState s;
  // Two connections with one byte up each. Both have the same texts and so share a key, but they
  // are tracked separately by id.
  recorder::sample_connections(s, json::array({conn("c1", 1, 1), conn("c2", 1, 1)}), true);
  // c1's chain changes: its bytes stay with the first key. A record without a string id
  // neither counts nor keeps c2 alive.
  recorder::sample_connections(
      s, json::array({conn("c1", 2, 1, json::array({"Other"})), json{{"id", 7}, {"upload", 99}}}), true);
  // c2 was missing from the second list and is dropped, which keeps the tracked set no larger than
  // the list of open connections. If its id came back, it would count as a first sighting.
  EXPECT_EQ(s.tracked.size(), 1u);
  EXPECT_TRUE(s.tracked.contains("c1"));
  EXPECT_EQ(s.tracked.at("c1").key.chain_first, "NodeA");
  // 1 + 1 from the first sample and 2 - 1 = 1 from c1's growth give 3. The 99 of the record with
  // the numeric id are not in it.
  EXPECT_EQ(total_pending(s).up, 3);

  // Counters that are not signed 64-bit integers read as 0.
  recorder::RecorderState t;
  // The second value is the largest unsigned 64-bit number, which does not fit the signed counter.
  // The record still counts as one hit, since its id is valid.
  recorder::sample_connections(
      t, json::array({json{{"id", "x"}, {"upload", 1.5}, {"download", json::parse("18446744073709551615")}}}), false);
  EXPECT_EQ(total_pending(t).up, 0);
  EXPECT_EQ(total_pending(t).down, 0);
  EXPECT_EQ(total_pending(t).hits, 1);
}

TEST(UsageSampling, KeysFromChainsRulesAndHosts) {
  struct Case {
    json record;
    bool detail;
    recorder::UsageKey expected;
  };
  // The spaces, capitals and trailing dots have to disappear from the host. The process is trimmed
  // as well, but its case stays.
  const json meta = {{"host", " WWW.Example.COM.. "},
                     {"destinationIP", "93.184.216.34"},
                     {"process", " curl "},
                     {"processPath", "/usr/bin/curl"}};
  // A chain of one name is both first and last and has no second. A host that is empty after
  // trimming gives way to the trimmed destination address, with its case kept. Chain entries that
  // are not texts are passed over, so {1, "N"} acts as {"N"}. An empty rule drops its payload too.
  // Without detail the texts stay empty, but the proxy flag is still worked out from the chain.
  const std::vector<Case> cases = {
      {{{"chains", {"N", "G1", "G2"}}, {"rule", "R"}, {"rulePayload", "P"}, {"metadata", meta}},
       true,
       {"www.example.com", "curl", "/usr/bin/curl", "N", "G1", "G2", "R,P", true}},
      {{{"chains", {"DIRECT"}}, {"rule", "R"}, {"metadata", {{"host", " .. "}, {"destinationIP", " Fe80::A "}}}},
       true,
       {"Fe80::A", "", "", "DIRECT", "", "DIRECT", "R", false}},
      {{{"chains", {1, "N"}}, {"rule", ""}, {"rulePayload", "P"}}, true, {"", "", "", "N", "", "N", "", true}},
      {{{"rule", "R"}}, true, {"", "", "", "", "", "", "R", false}},
      {{{"chains", {"N", "G"}}, {"rule", "R"}, {"metadata", meta}}, false, {"", "", "", "", "", "", "", true}},
      {{{"chains", {" reject-drop "}}}, true, {"", "", "", " reject-drop ", "", " reject-drop ", "", false}},
  };
  for (const auto& c : cases) {
    const auto key = recorder::build_key(c.record, c.detail);
    EXPECT_EQ(key, c.expected) << c.record.dump() << " -> host=" << key.host << " first=" << key.chain_first
                               << " second=" << key.chain_second << " last=" << key.chain_last << " rule=" << key.rule
                               << " proxy=" << key.proxy;
  }
  // The name is trimmed and compared without regard to case. An empty name counts as not proxied,
  // so a record without a chain is booked as direct. The stored name itself stays untrimmed, as
  // the " reject-drop " case above shows.
  for (const char* name : {"", "  ", "direct", "REJECT", "Reject-Drop", " pass "}) {
    EXPECT_FALSE(recorder::is_proxy_node(name)) << name;
  }
  EXPECT_TRUE(recorder::is_proxy_node("HK 01"));
}

TEST(UsageSettingValues, RetentionIsAnIntegerClampedToAWeekAndAYear) {
  EXPECT_EQ(recorder::retention_from(3), 7);
  EXPECT_EQ(recorder::retention_from(-5), 7);
  EXPECT_EQ(recorder::retention_from(1000), 365);
  EXPECT_EQ(recorder::retention_from(30), 30);
  // A value that is not a signed 64-bit integer gives no result instead of a clamped one, so the
  // caller can tell "leave the setting alone" from a number. The huge unsigned value is refused as
  // well and not taken for 365.
  EXPECT_EQ(recorder::retention_from(30.5), std::nullopt);
  EXPECT_EQ(recorder::retention_from("30"), std::nullopt);
  EXPECT_EQ(recorder::retention_from(json::parse("18446744073709551615")), std::nullopt);
}

TEST(UsageTime, FloorDivisionAndCalendar) {
  // Plain C++ division rounds towards zero and would put -1 ms into hour 0 together with the first
  // hour after the epoch. Flooring keeps each hour exactly one hour long on both sides.
  EXPECT_EQ(store::floor_div(-1, 3'600'000), -1);
  EXPECT_EQ(store::ceil_div(1, 3'600'000), 1);
  EXPECT_EQ(store::ceil_div(-3'600'000, 3'600'000), -1);
  // The % operator would give -1 here, which cannot serve as a weekday or an array index.
  EXPECT_EQ(store::floor_mod(-1, 7), 6);
  // The argument is a number of days since the epoch, not milliseconds; the result reads as
  // yyyymmdd. Such keys sort by date, but subtracting two of them does not give a number of days.
  EXPECT_EQ(store::day_key(0), 19700101);
  EXPECT_EQ(store::day_key(-1), 19691231);
  EXPECT_EQ(store::day_key(store::days_from_civil(2024, 2, 29)), 20240229);
  EXPECT_EQ(store::days_from_civil(2000, 3, 1) - store::days_from_civil(2000, 2, 1), 29);
  // A year divisible by 100 is a leap year only when 400 divides it as well: 1900 is not one, 2000
  // is.
  EXPECT_EQ(store::days_in_month(1900, 2), 28);
  EXPECT_EQ(store::days_in_month(2000, 2), 29);
  EXPECT_EQ(store::days_in_month(2023, 4), 30);
}

constexpr std::int64_t kH = store::kHourMs;
constexpr std::int64_t kD = store::kDayMs;
constexpr std::int64_t kIst = 19'800'000;  // +5:30

// Unix ms of a UTC date and time.
std::int64_t utc(std::int64_t y, int m, int d, int hh = 0, int mm = 0) {
  return store::days_from_civil(y, m, d) * kD + hh * kH + mm * 60'000;
}

TEST(UsageTime, FlushKeysFollowTheUtcHourAndTheLocalDay) {
  // +5:30: the local day changes at 18:30 UTC, the hour key on the UTC hour.
  const auto before = store::flush_keys(utc(2025, 3, 7, 18, 30) - 1, kIst);
  const auto at = store::flush_keys(utc(2025, 3, 7, 18, 30), kIst);
  EXPECT_EQ(before.day, 20250307);
  EXPECT_EQ(at.day, 20250308);
  // 18:29:59.999 and 18:30 lie in the same UTC hour but on two local days, so one hourly row can
  // hold traffic whose item rows have different day keys.
  EXPECT_EQ(before.hour, at.hour);
  EXPECT_EQ(at.hour, utc(2025, 3, 7, 18) / kH);
  // The last millisecond before 19:00 UTC still has the old hour key, and 19:00 itself has the
  // next one.
  EXPECT_EQ(store::flush_keys(utc(2025, 3, 7, 19) - 1, kIst).hour + 1,
            store::flush_keys(utc(2025, 3, 7, 19), kIst).hour);
  // Before the epoch every division floors.
  EXPECT_EQ(store::flush_keys(-1, 0).hour, -1);
  EXPECT_EQ(store::flush_keys(-1, 0).day, 19691231);
}

TEST(UsageTime, TheLocalOffsetFollowsAChangedZoneAtItsNextUse) {
  const char* before = std::getenv("TZ");
  // Copied before the first setenv, because the pointer that getenv gives may not survive a change
  // to the variable.
  const std::string saved = before ? before : "";
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(store::local_tz_offset_ms(), 0);
  ::setenv("TZ", "IST-5:30", 1);
  EXPECT_EQ(store::local_tz_offset_ms(), kIst);
  ::setenv("TZ", "XST+4", 1);
  // The sign in TZ counts hours west of UTC, so +4 is four hours behind and the offset is
  // negative.
  EXPECT_EQ(store::local_tz_offset_ms(), -4 * kH);
  // The environment belongs to the whole process, so later tests would run in the last zone set
  // here. A variable that was absent is removed, not set to an empty text, as the two can mean
  // different zones.
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(UsageTime, PruneKeepsTodayAndTheDaysBeforeIt) {
  struct Case {
    std::int64_t days, t, o;
    std::int64_t day_cut;  // the first day key kept
    std::int64_t first_hour_ms;
  };
  // The current day is one of the days kept: 31 March and the 29 before it reach back to 2 March.
  // For 7 days from 1 March 2024 the count passes 29 February and ends at 24 February. A retention
  // of 0 acts like 1, so today's rows stay.
  const std::vector<Case> cases = {
      // 30 days at any time of 31 March keep 2 March on.
      {30, utc(2025, 3, 31, 0, 1), 0, 20250302, utc(2025, 3, 2)},
      {30, utc(2025, 3, 31, 23, 59), 0, 20250302, utc(2025, 3, 2)},
      // Local 31 March under +5:30 (18:30 UTC on the 30th to 18:30 on the 31st): the hour
      // that holds local midnight of 2 March (18:30 UTC on 1 March) is kept whole.
      {30, utc(2025, 3, 30, 19), kIst, 20250302, utc(2025, 3, 1, 18)},
      {30, utc(2025, 3, 31, 18, 29), kIst, 20250302, utc(2025, 3, 1, 18)},
      {1, utc(2024, 3, 1, 12), 0, 20240301, utc(2024, 3, 1)},
      {0, utc(2024, 3, 1, 12), 0, 20240301, utc(2024, 3, 1)},
      {7, utc(2024, 3, 1, 12), 0, 20240224, utc(2024, 2, 24)},
  };
  for (const auto& c : cases) {
    // The two tables need separate limits: item rows are compared by local day key, hourly rows by
    // UTC hour number. Rows below the limit go; the limit itself is kept.
    const auto cut = store::prune_cut(c.days, c.t, c.o);
    EXPECT_EQ(cut.day, c.day_cut) << c.days << " " << c.t;
    EXPECT_EQ(cut.hour, c.first_hour_ms / kH) << c.days << " " << c.t;
  }
}

TEST(UsagePeriods, DaysWeeksMonthsAndYearsAtAGivenTime) {
  // The period is half open: end is the first moment after it and equals the start of the next
  // one. t is the current time, and o is added to UTC to get local time.
  struct Case {
    std::string range;
    std::int64_t offset, t, o;
    std::int64_t start, end;
    int buckets;
  };
  const std::int64_t sunday = utc(2025, 3, 9, 12);  // a Sunday
  const std::int64_t monday = utc(2025, 3, 10, 0, 5);
  // Range names are case-sensitive, and one that is not known gives a day, as "Week" and the empty
  // text show. Month offsets move by calendar months, not by a number of days: one back from 31
  // March is February, and 13 on from December 2024 is January 2026.
  const std::vector<Case> cases = {
      {"day", 0, sunday, 0, utc(2025, 3, 9), utc(2025, 3, 10), 24},
      {"", -1, sunday, kIst, utc(2025, 3, 8) - kIst, utc(2025, 3, 9) - kIst, 24},
      {"Week", 0, sunday, 0, utc(2025, 3, 9), utc(2025, 3, 10), 24},
      // A Sunday's week began on the Monday six days before; a Monday's that day.
      {"week", 0, sunday, 0, utc(2025, 3, 3), utc(2025, 3, 10), 7},
      {"week", 0, monday, 0, utc(2025, 3, 10), utc(2025, 3, 17), 7},
      {"week", -2, monday, 0, utc(2025, 2, 24), utc(2025, 3, 3), 7},
      // 00:05 UTC on Monday is still Sunday five hours west.
      {"week", 0, monday, -5 * kH, utc(2025, 3, 3) + 5 * kH, utc(2025, 3, 10) + 5 * kH, 7},
      {"month", -1, utc(2025, 1, 15), 0, utc(2024, 12, 1), utc(2025, 1, 1), 31},
      {"month", -1, utc(2024, 3, 31, 20), 0, utc(2024, 2, 1), utc(2024, 3, 1), 29},
      {"month", -1, utc(2023, 3, 1), 0, utc(2023, 2, 1), utc(2023, 3, 1), 28},
      {"month", 13, utc(2024, 12, 31), kIst, utc(2026, 1, 1) - kIst, utc(2026, 2, 1) - kIst, 31},
      // 20:00 UTC on 31 December is already 1 January at +5:30.
      {"year", 0, utc(2024, 12, 31, 20), kIst, utc(2025, 1, 1) - kIst, utc(2026, 1, 1) - kIst, 12},
      {"year", -1, utc(2024, 6, 1), 0, utc(2023, 1, 1), utc(2024, 1, 1), 12},
  };
  for (const auto& c : cases) {
    auto p = queries::period_of(c.range, c.offset, c.t, c.o);
    // The result holds either a period or an error text. The check stops the test before p-> would
    // read a period that is not there.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->start, c.start) << c.range << " " << c.offset << " " << c.t;
    EXPECT_EQ(p->end, c.end) << c.range << " " << c.offset << " " << c.t;
    EXPECT_EQ(p->buckets, c.buckets) << c.range << " " << c.offset << " " << c.t;
  }
  // The furthest offsets: days and weeks stay representable; months and years that far
  // away do not, and fail cleanly instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  for (const std::int64_t offset : {kMax, kMin}) {
    EXPECT_TRUE(queries::period_of("day", offset, sunday, kIst)) << offset;
    EXPECT_TRUE(queries::period_of("week", offset, sunday, kIst)) << offset;
    EXPECT_EQ(queries::period_of("month", offset, sunday, kIst).error(), queries::kPeriodOutOfRange) << offset;
    EXPECT_EQ(queries::period_of("year", offset, sunday, kIst).error(), queries::kPeriodOutOfRange) << offset;
  }
  // Beyond the 32-bit range a day offset can overflow too: multiplying it by the length of a day
  // has to be caught and reported as an error.
  EXPECT_EQ(queries::period_of("day", std::numeric_limits<std::int64_t>::max(), sunday, 0).error(),
            queries::kPeriodOutOfRange);
}

TEST(UsagePeriods, YearBucketsAreLocalMonths) {
  for (const std::int64_t o : {std::int64_t{0}, kIst, -5 * kH}) {
    auto bounds = queries::month_boundaries(2024, o);
    ASSERT_TRUE(bounds);
    // Twelve month starts and the start of the next year as the closing border, so that bucket i
    // lies between entries i and i + 1.
    ASSERT_EQ(bounds->size(), 13u);
    EXPECT_EQ(bounds->front(), utc(2024, 1, 1) - o);
    EXPECT_EQ((*bounds)[2], utc(2024, 3, 1) - o);
    EXPECT_EQ(bounds->back(), utc(2025, 1, 1) - o);
    // 23:30 local on 31 December: the hour row that holds it starts in December too.
    const std::int64_t late = utc(2024, 12, 31, 23, 30) - o;
    // Rows are placed by the start of their UTC hour. At +5:30 the moment 23:30 local is 18:00 UTC
    // exactly; at offset 0 it rounds down to 23:00. Both are still December, bucket 11.
    EXPECT_EQ(queries::year_bucket(*bounds, store::floor_div(late, kH) * kH), 11u) << o;
    EXPECT_EQ(queries::year_bucket(*bounds, utc(2024, 1, 1) - o), 0u) << o;
    EXPECT_EQ(queries::year_bucket(*bounds, utc(2024, 2, 29, 23) - o), 1u) << o;
    // One millisecond before the first border belongs to no bucket. The caller gets no value, not
    // bucket 0.
    EXPECT_EQ(queries::year_bucket(*bounds, utc(2024, 1, 1) - o - 1), std::nullopt) << o;
  }
}

TEST(UsageArguments, NonObjectsAndWrongTypesGiveTheDefaultsAndNumbersAreClamped) {
  struct Case {
    json args;
    std::string range;
    std::int64_t offset, rank_dim, rank_limit;
  };
  // A value of the wrong type gives its default: range "day", offset 0, dimension 1, limit 6.
  // Whole numbers are clamped, the offset to 32 bits and the limit to 1..100, and even the largest
  // unsigned number is clamped, where retention_from refuses it. The dimension passes unchanged,
  // so 9 and -1 reach the query and find no rows. An empty range also passes, and period_of reads
  // it as a day.
  const std::vector<Case> cases = {
      {json::array(), "day", 0, 1, 6},
      {json::array({"x"}), "day", 0, 1, 6},
      {json::array({json::array({{{"range", "week"}}})}), "day", 0, 1, 6},
      {json::array({{{"range", 5}, {"offset", 1.5}, {"rankDim", "2"}, {"rankLimit", nullptr}}}), "day", 0, 1, 6},
      {json::array({{{"range", "year"}, {"offset", -3}, {"rankDim", 9}, {"rankLimit", 0}}}), "year", -3, 9, 1},
      {json::array({{{"range", ""}, {"offset", 5'000'000'000}, {"rankDim", -1}, {"rankLimit", 1000}}}), "", 2147483647,
       -1, 100},
      {json::array({{{"offset", -5'000'000'000}, {"rankLimit", json::parse("18446744073709551615")}}}), "day",
       -2147483648, 1, 100},
      {json::array({{{"offset", json::parse("18446744073709551615")}}}), "day", 2147483647, 1, 6},
  };
  for (const auto& c : cases) {
    const auto a = queries::snapshot_args(c.args);
    EXPECT_EQ(a.range, c.range) << c.args.dump();
    EXPECT_EQ(a.offset, c.offset) << c.args.dump();
    EXPECT_EQ(a.rank_dim, c.rank_dim) << c.args.dump();
    EXPECT_EQ(a.rank_limit, c.rank_limit) << c.args.dump();
  }
}

// Flushes write through the real database of the test's data folder.
class UsageFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the second connection below, which expects the file and its tables to be
    // there.
    ASSERT_TRUE(quorvi::storage::db());  // creates the schema
    db_ = std::make_unique<TestDb>(app_data_dir() / "config" / "quorvi.db");
    // The tests share one database file, and writes add to rows that already exist, so rows left
    // by an earlier test would change the sums.
    db_->exec("DELETE FROM usage_hourly; DELETE FROM usage_items;");
  }
  std::vector<std::string> hourly() { return db_->rows("SELECT hour, proxy, up, down FROM usage_hourly"); }
  std::vector<std::string> items() {
    return db_->rows("SELECT day, dim, name, extra, proxy, up, down, hits FROM usage_items ORDER BY dim, name");
  }
  // A pointer because the connection can be opened only after SetUp has made the schema. It is
  // separate from the connection the store writes through, so it sees what was really committed.
  std::unique_ptr<TestDb> db_;
};

// A key with a text for each dimension but a chain of a single node, so first and last are the
// same and there is no second. Tests change single fields of it to reach the special cases.
recorder::UsageKey full_key() {
  return recorder::UsageKey{"a.example.com", "curl", "/usr/bin/curl", "N", "", "N", "DOMAIN,a.example.com", true};
}

TEST_F(UsageFlush, RowsPerKeyAndDimension) {
  const std::int64_t t = utc(2025, 3, 7, 18, 45);  // 8 March 00:15 at +5:30
  const std::string hour = std::to_string(t / kH);
  struct Case {
    const char* what;
    recorder::UsageKey key;
    recorder::UsageEntry entry;
    bool detail;
    std::vector<std::string> hourly, items;
  };
  recorder::UsageKey odd = full_key();
  odd.process = " \t ";    // blank: the dimension is skipped
  odd.rule = " R ";        // stored as it is
  odd.chain_second = "G";  // the group's companion
  odd.chain_last = "P";
  odd.proxy = false;
  // The hourly row needs bytes and ignores detail; the item rows need detail and a name that is
  // not blank, but no bytes. The companion of the outer group is the second chain name, G in the
  // last case; without one it is N, while the node's own companion stays empty. The site in
  // dimension 1 is worked out from the host when the rows are written.
  const std::vector<Case> cases = {
      {"a hit without bytes writes item rows only",
       full_key(),
       {0, 0, 1},
       true,
       {},
       {"20250308|1|example.com|N|1|0|0|1", "20250308|2|a.example.com|example.com|1|0|0|1",
        "20250308|3|curl|/usr/bin/curl|1|0|0|1", "20250308|4|N||1|0|0|1", "20250308|5|N|N|1|0|0|1",
        "20250308|6|DOMAIN,a.example.com|N|1|0|0|1"}},
      {"detail off at flush time writes the hour only", full_key(), {3, 4, 1}, false, {hour + "|1|3|4"}, {}},
      {"a key without texts writes the hour only", recorder::UsageKey{}, {3, 4, 1}, true, {hour + "|0|3|4"}, {}},
      {"blank names are skipped, others stored untrimmed",
       odd,
       {1, 2, 0},
       true,
       {hour + "|0|1|2"},
       {"20250308|1|example.com|P|0|1|2|0", "20250308|2|a.example.com|example.com|0|1|2|0", "20250308|4|N|G|0|1|2|0",
        "20250308|5|P|G|0|1|2|0", "20250308|6| R |P|0|1|2|0"}},
  };
  for (const auto& c : cases) {
    // Without this the cases would add up, as they use the same hour and largely the same names.
    db_->exec("DELETE FROM usage_hourly; DELETE FROM usage_items;");
    // The detail flag at write time decides, even for keys that were collected with their texts.
    ASSERT_TRUE(store::write_batch({{c.key, c.entry}}, c.detail, t, kIst)) << c.what;
    EXPECT_EQ(hourly(), c.hourly) << c.what;
    EXPECT_EQ(items(), c.items) << c.what;
  }
}

TEST_F(UsageFlush, UpsertsAddToStoredRowsAndAFailureWritesNothing) {
  const std::int64_t t = utc(2025, 3, 7, 12);
  recorder::UsageKey direct = full_key();
  direct.chain_first = direct.chain_last = "DIRECT";
  direct.proxy = false;
  // The two keys differ in node and in the proxy flag. The flag is part of the row's identity in
  // both tables, so the batch gives two hourly rows and not one with the sums.
  const recorder::Batch batch = {{full_key(), {10, 20, 1}}, {direct, {1, 2, 1}}};
  ASSERT_TRUE(store::write_batch(batch, true, t, 0));
  // The second write finds its rows in place and adds to them: 10 + 10 up and 20 + 20 down for the
  // proxied row.
  ASSERT_TRUE(store::write_batch(batch, true, t, 0));
  EXPECT_EQ(hourly(),
            (std::vector<std::string>{std::to_string(t / kH) + "|0|2|4", std::to_string(t / kH) + "|1|20|40"}));
  EXPECT_EQ(db_->one("SELECT up || '/' || hits FROM usage_items WHERE dim = 1 AND proxy = 1"), "20/2");
  EXPECT_EQ(db_->one("SELECT COUNT(*) FROM usage_items WHERE dim = 4"), "2");

  // A failing item write rolls back the hourly rows written before it in the batch.
  db_->exec("CREATE TRIGGER refuse_items BEFORE UPDATE ON usage_items BEGIN SELECT RAISE(ABORT, 'no items'); END;");
  EXPECT_EQ(store::write_batch(batch, true, t, 0).error(), "no items");
  // The trigger is stored in the shared database file, so it has to go before another test updates
  // an item row.
  db_->exec("DROP TRIGGER refuse_items");
  // Still the sums of two writes. Without the rollback the hourly rows would stand at 3 and 6, and
  // at 30 and 60, while the item rows lacked the third write.
  EXPECT_EQ(hourly(),
            (std::vector<std::string>{std::to_string(t / kH) + "|0|2|4", std::to_string(t / kH) + "|1|20|40"}));
}

TEST(UsageSites, RegistrableSiteOfAHost) {
  // A site is one label more than its public suffix: co.uk, github.io and firebaseapp.com count as
  // suffixes, so bbc.co.uk keeps three labels. Addresses stay whole, but just four numeric parts
  // make an IPv4 address: 1.2.3 and 1.2.3.4.5 are cut like names. Case, spaces and trailing dots
  // are removed first, which leaves nothing of "...".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b.example.com", "example.com"},
      {"www.bbc.co.uk", "bbc.co.uk"},
      {"example.com", "example.com"},
      {"192.168.1.10", "192.168.1.10"},
      {"1.2.3", "2.3"},
      {"1.2.3.4.5", "4.5"},
      {"fe80::1", "fe80::1"},
      {" WWW.Example.COM.. ", "example.com"},
      {"me.github.io", "me.github.io"},
      {"x.y.firebaseapp.com", "y.firebaseapp.com"},
      {"...", ""},
      {"localhost", "localhost"},
  };
  for (const auto& [host, site] : cases) EXPECT_EQ(store::site_of(host), site) << host;
}

TEST(CoreLogLines, LevelsAndQuotedFields) {
  struct Case {
    std::string line;
    json entry;
  };
  // A bracketed level in the text wins over level=, the level key is read in any case, and WARN
  // becomes "warning". msg= is matched in lower case and anywhere, so the one inside xmsg= counts
  // as the first. If its quote is never closed, the whole trimmed line is the payload. A backslash
  // is dropped and the character after it kept, so \n becomes the letter n and not a line break.
  const std::vector<Case> cases = {
      {R"(time="2025-03-07T02:15:09Z" level=warning msg="dial \"x\" failed")",
       {{"type", "warning"}, {"payload", "dial \"x\" failed"}, {"time", "2025-03-07T02:15:09Z"}}},
      {R"(level=info msg="saw [error] here")", {{"type", "error"}, {"payload", "saw [error] here"}, {"time", ""}}},
      {"  LEVEL=WARN something  ", {{"type", "warning"}, {"payload", "LEVEL=WARN something"}, {"time", ""}}},
      {R"(MSG="x" level=debug)", {{"type", "debug"}, {"payload", R"(MSG="x" level=debug)"}, {"time", ""}}},
      {R"(xmsg="first" msg="second")", {{"type", "info"}, {"payload", "first"}, {"time", ""}}},
      {R"(msg="" t)", {{"type", "info"}, {"payload", ""}, {"time", ""}}},
      {R"(msg="open)", {{"type", "info"}, {"payload", R"(msg="open)"}, {"time", ""}}},
      {R"(msg="a\\b\n")", {{"type", "info"}, {"payload", "a\\bn"}, {"time", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::parse_mihomo_log_line(c.line), c.entry) << c.line;
}

TEST(CoreLogLines, SavedEntryLines) {
  // The time used when an entry has none of its own.
  const std::string s = "S";
  // The level is read from type or level, the text from payload, msg or content, and the time from
  // time, timestamp or date. An unknown level such as trace becomes INFO, and a time that is not a
  // text is written as JSON, so 5 gives "5".
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"type", "Warn"}, {"payload", "p"}, {"time", "t"}}, s),
            "t [WARNING] p");
  EXPECT_EQ(telemetry::format_saved_log_entry("s", s), "S [INFO] s");
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"level", "trace"}, {"msg", "m"}, {"timestamp", 5}}, s),
            "5 [INFO] m");
  // Without a text field the whole entry is written as JSON, its keys in sorted order. A null time
  // counts as missing and gives way to the fallback.
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"b", 1}, {"a", " "}, {"time", nullptr}}, s),
            R"(S [INFO] {"a":" ","b":1,"time":null})");
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"type", "ERROR"}, {"content", {1}}, {"date", true}}, s),
            "true [ERROR] [1]");
  EXPECT_EQ(telemetry::format_saved_log_entry(json(2.5), s), "S [INFO] 2.5");
}

// The tail reader against the whole-file reading it stands for: decode, split at LF,
// trim, drop blanks, keep the last `limit`.
std::vector<std::string> oracle(const std::string& bytes, std::size_t limit) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const auto lf = bytes.find('\n', start);
    // Splitting the raw bytes first and decoding each line after gives the same lines as decoding
    // first, because the byte of LF does not occur inside a multibyte character.
    const std::string raw = quorvi::base::json_text::lossy_utf8(
        bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    const auto entry = telemetry::parse_mihomo_log_line(raw);
    std::string trimmed = raw;
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
    // The trimmed copy serves to recognise blank lines; the payload comes from parsing the line.
    // Spaces and CR are enough here, as the generated text has no other blanks.
    if (!trimmed.empty()) kept.push_back(entry["payload"].get<std::string>());
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Drops from the front, so the newest lines stay. A limit of 0 removes everything.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

TEST(CoreLogTail, ReadingBackwardsInBlocksEqualsReadingTheWholeFile) {
  std::string bytes;
  for (int i = 1; i <= 1200; ++i) {
    // Every seventh line carries the first two bytes of a three-byte character, then a space and
    // CR. The reader has to replace the broken character just as the whole-file decoding does,
    // wherever a block border falls.
    bytes += "msg=\"line " + std::to_string(i) + (i % 7 == 0 ? " \xE2\x82\" \r\n" : "\"\n");
    // Two blank lines after every fifth. They must not use up the limit, or fewer real lines than
    // asked for would come back.
    if (i % 5 == 0) bytes += "   \n\r\n";
  }
  bytes += "  tail without newline  ";
  const fs::path file = env().tmp / "core.log";
  write_file(file, bytes);
  // A block of one byte puts a border between any two bytes, also inside CR LF and the broken
  // characters; 65536 takes in the whole file or most of it at once. The result may not depend on
  // the choice.
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{65536}}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{5000}}) {
      auto got = telemetry::read_log_tail(file, limit, block);
      ASSERT_TRUE(got) << got.error();
      std::vector<std::string> payloads;
      for (const auto& e : *got) payloads.push_back(e["payload"].get<std::string>());
      EXPECT_EQ(payloads, oracle(bytes, limit)) << "block " << block << " limit " << limit;
    }
  }
  // A missing log is an empty list and no error, while a path that exists but is no file is
  // reported.
  EXPECT_EQ(*telemetry::read_log_tail(env().tmp / "missing.log", 500, 64), json::array());
  EXPECT_EQ(telemetry::read_log_tail(env().tmp, 500, 64).error(), "Is a directory");
}

TEST(CoreLogTail, GeneratedFilesAcrossBlockBoundaries) {
  // Lines mixing ASCII, valid multibyte characters (2 to 4 bytes), invalid bytes, CR,
  // blank lines and lines longer than a block, read with block sizes that split them.
  const std::vector<std::string> pieces = {
      "a",        "msg=\"", "\"",   " ",  "\r",           "\xC3\xA9",    "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xE2\x82", "\xFF",   "\xC3", "\t", "level=error ", "\xE3\x80\x80"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // Fixed seeds make each file the same on every run, so the seed in a failure message is enough
    // to repeat it.
    std::mt19937 rng(seed);
    std::string bytes;
    const int lines = 200 + static_cast<int>(rng() % 400);
    for (int i = 0; i < lines; ++i) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        bytes += rng() % 2 ? "\n" : "\r\n";
        continue;
      }
      // About one line in ten has 3000 to 7999 pieces and so spans many of the smaller blocks; the
      // others have at most 39, and a length of 0 gives another blank line. The count is in
      // pieces, which are up to 12 bytes long.
      const std::size_t length = kind == 1 ? 3000 + rng() % 5000 : rng() % 40;
      for (std::size_t k = 0; k < length; ++k) bytes += pieces[rng() % pieces.size()];
      bytes += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    // Even seeds end in a four-byte character and plain text without a line break. Reading
    // backwards, the last line has to be taken from the end of the file and not from a break.
    if (seed % 2 == 0) bytes += pieces[7] + "end";  // no LF at the end
    const fs::path file = env().tmp / ("generated-" + std::to_string(seed) + ".log");
    write_file(file, bytes);
    // A block of 3 bytes is shorter than a four-byte character, so such a character can never lie
    // in one block and has to be joined from several.
    for (std::size_t block : {std::size_t{3}, std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
      for (std::size_t limit : {std::size_t{1}, std::size_t{37}, std::size_t{500}}) {
        auto got = telemetry::read_log_tail(file, limit, block);
        ASSERT_TRUE(got) << got.error();
        std::vector<std::string> payloads;
        for (const auto& e : *got) payloads.push_back(e["payload"].get<std::string>());
        // The whole-file reading: decode, split at LF, trim, drop blanks, keep the last.
        std::vector<std::string> expected;
        std::size_t start = 0;
        std::vector<std::string> whole;
        for (;;) {
          const auto lf = bytes.find('\n', start);
          const std::string raw = quorvi::base::json_text::lossy_utf8(
              bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
          // oracle() will not do here: it strips spaces and CR alone, while these lines may also
          // begin or end in a tab or a wide space, and a line of nothing else counts as blank.
          const std::string_view trimmed = quorvi::base::text_util::trim_unicode_whitespace(raw);
          if (!trimmed.empty()) whole.emplace_back(trimmed);
          if (lf == std::string::npos) break;
          start = lf + 1;
        }
        // Blank lines are gone before the limit is applied, the same order the tail reader has to
        // follow.
        if (whole.size() > limit) whole.erase(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(limit));
        for (const auto& line : whole) expected.push_back(telemetry::parse_mihomo_log_line(line)["payload"]);
        EXPECT_EQ(payloads, expected) << "seed " << seed << " block " << block << " limit " << limit;
      }
    }
  }
}

TEST(CoreLogTail, AFileCutWhileItIsReadYieldsWholeLinesReadSoFar) {
  std::string bytes;
  std::set<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    // The number makes each line unique, so a piece of one or two lines run together is not found
    // in the set below.
    const std::string line = "msg=\"entry " + std::to_string(i) + "\"";
    bytes += line + "\n";
    lines.insert("entry " + std::to_string(i));
  }
  const fs::path file = env().tmp / "cut.log";
  // The cut falls after a whole line: when it lands before the reader opens the file, the
  // file simply ends there (a cut mid-line would leave a last line the reader cannot tell
  // from a whole one); a cut during the read stops it, wherever it falls.
  const std::size_t cut = bytes.find('\n', bytes.size() / 3) + 1;
  for (int round = 0; round < 5; ++round) {
    // Written anew each round, because the round before left the file cut.
    write_file(file, bytes);
    std::atomic<bool> go{false};
    // The thread spins until the flag is set, so the delay runs from the start of the reading and
    // not from the slower start of a thread. The delays of 0 to 800 microseconds move the cut to
    // different moments of the read.
    std::thread cutter([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      std::filesystem::resize_file(file, cut);
    });
    go = true;
    // Blocks of 16 bytes mean very many reads, which gives the cut a good chance of falling
    // between two of them. The limit equals the number of lines, so it hides none.
    auto got = telemetry::read_log_tail(file, 20000, 16);
    // Joined before the check below, because ASSERT leaves the function on failure and destroying
    // a running thread would end the whole process.
    cutter.join();
    ASSERT_TRUE(got) << got.error();
    // How many lines come back depends on when the cut fell, so the test asks just that each one
    // is whole. A line joined from both sides of the cut would have a payload that was not
    // written.
    for (const auto& e : *got) EXPECT_TRUE(lines.contains(e["payload"].get<std::string>())) << e.dump();
  }
}

}  // namespace
