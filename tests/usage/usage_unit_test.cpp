// The recorder's bookkeeping (keys, deltas, forgetting), the time keys and site names,
// and the core-log reader and formatter, in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "storage/telemetry.hpp"
#include "support/test_env.hpp"
#include "usage/recorder.hpp"
#include "usage/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::usage;
using namespace quorvi::test;
namespace telemetry = quorvi::storage::telemetry;

json conn(std::string id, std::int64_t up, std::int64_t down, json chains = json::array({"NodeA", "Auto", "Proxy"})) {
  return json{{"id", std::move(id)},
              {"upload", up},
              {"download", down},
              {"chains", std::move(chains)},
              {"rule", "DOMAIN-SUFFIX"},
              {"rulePayload", "example.com"},
              {"metadata", {{"host", "a.example.com"}, {"process", "curl"}}}};
}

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
  s.pending.clear();

  recorder::sample_connections(s, json::array({conn("c1", 1500, 5000)}), true);
  e = total_pending(s);
  EXPECT_EQ(e.up, 500);
  EXPECT_EQ(e.down, 0);
  EXPECT_EQ(e.hits, 0);
  s.pending.clear();

  recorder::sample_connections(s, json::array({conn("c1", 1500, 5000)}), true);
  EXPECT_TRUE(s.pending.empty());  // unchanged: nothing touched

  // A counter that went backwards adds nothing and becomes the base.
  recorder::sample_connections(s, json::array({conn("c1", 10, 5000)}), true);
  EXPECT_TRUE(s.pending.empty());
  recorder::sample_connections(s, json::array({conn("c1", 510, 5000)}), true);
  EXPECT_EQ(total_pending(s).up, 500);
}

TEST(UsageSampling, TheKeyIsFixedAtFirstSightAndUnlistedConnectionsAreForgotten) {
  recorder::RecorderState s;
  recorder::sample_connections(s, json::array({conn("c1", 1, 1), conn("c2", 1, 1)}), true);
  // c1's chain changes: its bytes stay with the first key. A record without a string id
  // neither counts nor keeps c2 alive.
  recorder::sample_connections(
      s, json::array({conn("c1", 2, 1, json::array({"Other"})), json{{"id", 7}, {"upload", 99}}}), true);
  EXPECT_EQ(s.tracked.size(), 1u);
  EXPECT_TRUE(s.tracked.contains("c1"));
  EXPECT_EQ(s.tracked.at("c1").key.chain_first, "NodeA");
  EXPECT_EQ(total_pending(s).up, 3);

  // Counters that are not signed 64-bit integers read as 0.
  recorder::RecorderState t;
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
  const json meta = {{"host", " WWW.Example.COM.. "},
                     {"destinationIP", "93.184.216.34"},
                     {"process", " curl "},
                     {"processPath", "/usr/bin/curl"}};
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
  EXPECT_EQ(recorder::retention_from(30.5), std::nullopt);
  EXPECT_EQ(recorder::retention_from("30"), std::nullopt);
  EXPECT_EQ(recorder::retention_from(json::parse("18446744073709551615")), std::nullopt);
}

TEST(UsageTime, FloorDivisionAndCalendar) {
  EXPECT_EQ(store::floor_div(-1, 3'600'000), -1);
  EXPECT_EQ(store::ceil_div(1, 3'600'000), 1);
  EXPECT_EQ(store::ceil_div(-3'600'000, 3'600'000), -1);
  EXPECT_EQ(store::floor_mod(-1, 7), 6);
  EXPECT_EQ(store::day_key(0), 19700101);
  EXPECT_EQ(store::day_key(-1), 19691231);
  EXPECT_EQ(store::day_key(store::days_from_civil(2024, 2, 29)), 20240229);
  EXPECT_EQ(store::days_from_civil(2000, 3, 1) - store::days_from_civil(2000, 2, 1), 29);
  EXPECT_EQ(store::days_in_month(1900, 2), 28);
  EXPECT_EQ(store::days_in_month(2000, 2), 29);
  EXPECT_EQ(store::days_in_month(2023, 4), 30);
}

TEST(UsageSites, RegistrableSiteOfAHost) {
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
  const std::string s = "S";
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"type", "Warn"}, {"payload", "p"}, {"time", "t"}}, s),
            "t [WARNING] p");
  EXPECT_EQ(telemetry::format_saved_log_entry("s", s), "S [INFO] s");
  EXPECT_EQ(telemetry::format_saved_log_entry(json{{"level", "trace"}, {"msg", "m"}, {"timestamp", 5}}, s),
            "5 [INFO] m");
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
    const std::string raw = quorvi::base::json_text::lossy_utf8(
        bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    const auto entry = telemetry::parse_mihomo_log_line(raw);
    std::string trimmed = raw;
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
    if (!trimmed.empty()) kept.push_back(entry["payload"].get<std::string>());
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

TEST(CoreLogTail, ReadingBackwardsInBlocksEqualsReadingTheWholeFile) {
  std::string bytes;
  for (int i = 1; i <= 1200; ++i) {
    bytes += "msg=\"line " + std::to_string(i) + (i % 7 == 0 ? " \xE2\x82\" \r\n" : "\"\n");
    if (i % 5 == 0) bytes += "   \n\r\n";
  }
  bytes += "  tail without newline  ";
  const fs::path file = env().tmp / "core.log";
  write_file(file, bytes);
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{65536}}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{5000}}) {
      auto got = telemetry::read_log_tail(file, limit, block);
      ASSERT_TRUE(got) << got.error();
      std::vector<std::string> payloads;
      for (const auto& e : *got) payloads.push_back(e["payload"].get<std::string>());
      EXPECT_EQ(payloads, oracle(bytes, limit)) << "block " << block << " limit " << limit;
    }
  }
  EXPECT_EQ(*telemetry::read_log_tail(env().tmp / "missing.log", 500, 64), json::array());
  EXPECT_EQ(telemetry::read_log_tail(env().tmp, 500, 64).error(), "Is a directory");
}

}  // namespace
