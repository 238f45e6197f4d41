// Connectivity and service tests through the headless driver: every request goes
// through the fake core's mixed port to one HTTPS stand-in, which plays each outside
// service under its own path prefix.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"

using namespace quorvi::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs the name of an endpoint setting with the path prefix that plays it. The prefixes must not
// be beginnings of one another, because requests are told apart by how their path starts; hence
// "yt" beside "youtube".
constexpr const char* kEntries[][2] = {
    {"connectivityGoogle", "google"},
    {"connectivityYoutube", "youtube"},
    {"connectivityGithub", "github"},
    {"connectivityChatgpt", "chatgpt"},
    {"connectivityTelegram", "telegram"},
    {"connectivityCloudflare", "cloudflare"},
    {"mediaNetflix", "netflix"},
    {"mediaYoutube", "yt"},
    {"mediaBbc", "bbc"},
    {"mediaAbema", "abema"},
    {"mediaDisney", "disney"},
    {"mediaChatgptApi", "openai"},
    {"mediaChatgptIos", "ios"},
};

const std::string kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 Safari/537.36";

// The fake core's proxy on the mixed port, the stand-in, and a driver whose outside
// addresses all point at the stand-in.
struct World {
  Standin standin{json::array(), {.http = false, .https = true}};
  FakeCoreScript script{json{{"run", {{"mixed_port", 0}}}}};
  std::unique_ptr<FakeCore> core = std::make_unique<FakeCore>(script, FakeCoreOptions{.config = "mixed-port: 0\n"});
  std::unique_ptr<CompatDriver> driver;

  World() {
    json table = json::object();
    for (const auto& [name, prefix] : kEntries) table[name] = base() + "/" + prefix;
    DriverOptions options;
    options.env["QUORVI_TEST_ENDPOINTS"] = table.dump();
    options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
    driver = std::make_unique<CompatDriver>(options);
    const int mixed = core->port("proxy");
    // The configured port is 0, so the real one is asked from the core and handed to the driver
    // before any check runs. EXPECT is used because the ASSERT macros return from the function,
    // which a constructor does not allow.
    EXPECT_EQ(driver->call("setSetting", json::array({"mixed-port", mixed}).dump()), R"({"ok":{"success":true}})");
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(standin.tls_port()); }
  // Returns copies in the order of the log, which covers the whole life of the World and not just
  // the latest routes.
  std::vector<json> requests_under(std::string_view prefix) const {
    std::vector<json> out;
    for (auto& r : standin.log("request")) {
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// The reply with an integer `checkTime` shown as "…".
std::string shown(const std::string& line) {
  json parsed = json::parse(line);
  if (parsed.contains("ok") && parsed["ok"].contains("checkTime")) {
    EXPECT_TRUE(parsed["ok"]["checkTime"].is_number_unsigned()) << line;
    // Zero is kept as it is, because it marks a reply given without running a check and the tests
    // compare it exactly.
    if (parsed["ok"]["checkTime"] != 0) parsed["ok"]["checkTime"] = "…";
  }
  return parsed.dump();
}

std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  // Headers are logged as name and value pairs in a list, not as an object, so order and repeated
  // names survive.
  for (const auto& h : request["headers"]) names.push_back(h[0]);
  return names;
}

std::string netflix_page(std::string_view key) {
  // The country is written in lower case and the track list has one entry, so the title counts as
  // available and the region is expected back as "US".
  const json data = {{"models", {{"graphql", {{"data", {{std::string(key), {{"mediaTracks", {1}}}}}}}}}},
                     {"requestCountry", {{"id", "us"}}}};
  return "<html><title>Netflix</title><script>netflix.reactContext = " + data.dump() + ";</script></html>";
}

std::string utf16le_with_mark(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  // Little-endian UTF-16 puts the low byte first, so an ASCII character is itself followed by a
  // zero byte: "a" becomes 61 00. Other characters would come out wrong.
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

}  // namespace

TEST(Connectivity, ProbesEverySiteAtOnceThroughTheMixedPortAndRetriesOnce) {
  World w;
  // The statuses 204, 301 and 403 all count as an answer with a delay. Telegram has its first
  // connection closed and answers the second; Cloudflare's 7 s is longer than an attempt may take,
  // so both of its attempts run out.
  w.standin.set_routes(json::array({
      {{"prefix", "/google"}, {"status", 204}},
      {{"prefix", "/youtube"}, {"status", 204}},
      {{"prefix", "/github"}, {"status", 301}, {"redirect", "/elsewhere"}},
      {{"prefix", "/chatgpt"}, {"status", 403}},
      {{"prefix", "/telegram"}, {"replies", json::array({{{"close", true}}, {{"status", 200}}})}},
      {{"prefix", "/cloudflare"}, {"delay_ms", 7000}},
  }));
  const auto start = Clock::now();
  const json reply = json::parse(w.driver->call("checkConnectivity", R"(["x"])"));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(reply.contains("ok")) << reply;
  const json& ok = reply["ok"];
  // The three members are success, checkedAt and results.
  EXPECT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok["success"], true);
  EXPECT_TRUE(ok["checkedAt"].is_number_unsigned());
  const char* ids[] = {"google", "youtube", "github", "chatgpt", "telegram", "cloudflare"};
  ASSERT_EQ(ok["results"].size(), 6u) << ok;
  for (int i = 0; i < 6; ++i) {
    const json& r = ok["results"][i];
    EXPECT_EQ(r["id"], ids[i]);
    EXPECT_EQ(r.size(), 2u);
    // The last site is the slow one and has no delay. The results keep the order of the ids,
    // although the sites finish at different times.
    if (i < 5) {
      EXPECT_TRUE(r["delay"].is_number_unsigned()) << r;
    } else {
      EXPECT_TRUE(r["delay"].is_null()) << r;
    }
  }
  EXPECT_LT(ok["results"][4]["delay"].get<int>(), 300) << "only the answered attempt counts";
  // Two 6 s attempts of the slow target, side by side with the others.
  EXPECT_GT(seconds, 12.0);
  // Both attempts of the slow site take 12 s; the upper bound leaves 2.5 s for everything else and
  // rules out a third attempt.
  EXPECT_LT(seconds, 14.5);

  EXPECT_TRUE(w.requests_under("/elsewhere").empty()) << "redirects are not followed";
  // A site that answered is not asked again, whatever its status. The counts add up to 1 + 1 + 1 +
  // 1 + 2 + 2 = 8, the number of tunnels expected below.
  const std::pair<std::string, std::size_t> counts[] = {{"/google", 1},  {"/youtube", 1},  {"/github", 1},
                                                        {"/chatgpt", 1}, {"/telegram", 2}, {"/cloudflare", 2}};
  for (const auto& [prefix, n] : counts) EXPECT_EQ(w.requests_under(prefix).size(), n) << prefix;
  for (const auto& r : w.standin.log("request")) {
    const json headers = r["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"User-Agent", kUserAgent})), headers.end()) << r;
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"Cache-Control", "no-cache"})), headers.end())
        << r;
  }
  // Catches an accidental change to the constant, which the header comparison is built on.
  EXPECT_EQ(kUserAgent.size(), 111u);
  const auto connects = w.script.log("proxy");
  EXPECT_EQ(connects.size(), 8u) << "one tunnel per attempt";
  for (const auto& c : connects) {
    EXPECT_EQ(c["method"], "CONNECT");
    EXPECT_EQ(c["allowed"], true);
    EXPECT_EQ(c["port"], w.standin.tls_port());
  }

  // With the core gone every attempt fails at the proxy: no delays, still a success.
  w.core->stop();
  const json stopped = json::parse(w.driver->call("checkConnectivity"));
  ASSERT_TRUE(stopped.contains("ok")) << stopped;
  EXPECT_EQ(stopped["ok"]["success"], true);
  for (const auto& r : stopped["ok"]["results"]) EXPECT_TRUE(r["delay"].is_null()) << r;
  EXPECT_EQ(stopped["ok"]["results"].size(), 6u);
}

TEST(MediaStreaming, JudgesEachServiceByItsOwnRules) {
  World w;
  const std::string b = w.base();
  const std::string youtube_page = R"(<script>var cfg = {"GL": "US"};</script> YouTube Premium isn't available)";
  // Shared by two rows: the page as plain text and the same page in UTF-16 must give the same
  // reply.
  const json youtube_row =
      R"({"available":false,"checkTime":"…","dnsStatus":{"resolved":true},"fullSupport":false,"message":"YouTube Premium 区域不支持","region":"US"})"_json;
  // The reply when there is no address to test. checkTime is 0 and stays 0 through shown(), so it
  // can be compared.
  const json missing = R"({"available":false,"checkTime":0,"fullSupport":false,"message":"缺少检测地址"})"_json;
  struct Row {
    json routes;
    json args;
    json expected;  // the whole reply, or the members it must have
    bool whole;
  };
  // For Netflix, title 81280792 is the service's own and 70143836 the licensed one, so swapping
  // which is found swaps the message. ChatGPT combines a reachable and a restricted endpoint into
  // "partial". An unknown name is tested at the given address, where status 451 still means
  // available but not fully. Redirects are followed here, unlike in the connectivity check.
  // "netflix" in lower case matches no service and, without an address, gives the missing-address
  // reply.
  const std::vector<Row> rows = {
      {json::array({{{"path", "/netflix/title/81280792"}, {"body", netflix_page(R"(Show:{"videoId":81280792})")}},
                    {{"path", "/netflix/title/70143836"}, {"status", 404}}}),
       {"Netflix"},
       R"({"available":true,"checkTime":"…","dnsStatus":{"resolved":true},"fullSupport":false,"message":"仅支持自制剧","region":"US"})"_json,
       true},
      {json::array({{{"path", "/netflix/title/81280792"}, {"status", 404}},
                    {{"path", "/netflix/title/70143836"}, {"body", netflix_page(R"(Movie:{"videoId":70143836})")}}}),
       {"Netflix"},
       {{"available", true}, {"fullSupport", true}, {"message", "解锁非自制剧"}},
       false},
      {json::array({{{"prefix", "/netflix/title/"}, {"body", "<html>Netflix Oh No! 81280792 70143836</html>"}}}),
       {"Netflix"},
       {{"available", false}, {"message", "不支持"}},
       false},
      {json::array({{{"path", "/openai/compliance/cookie_requirements"}, {"body", "{}"}},
                    {{"path", "/ios/"}, {"status", 403}, {"body", R"({"error":"unsupported_country"})"}}}),
       {"ChatGPT"},
       R"({"available":true,"checkTime":"…","fullSupport":false,"verdict":"partial"})"_json,
       true},
      {json::array({{{"path", "/yt/premium"}, {"body", youtube_page}}}), {"YouTube Premium"}, youtube_row, true},
      {json::array({{{"prefix", "/bbc/mediaselector/6/select/"}, {"body", R"({"result":"unavailable"})"}}}),
       {"BBC iPlayer"},
       {{"message", "BBC iPlayer 区域限制"}, {"region", "UK"}, {"available", false}},
       false},
      {json::array(
           {{{"path", "/abema/v1/ip/check"}, {"query", "device=android"}, {"json", {{"isoCountryCode", "jp"}}}}}),
       {"Abema"},
       {{"available", true}, {"fullSupport", true}, {"message", "AbemaTV 完全支持"}, {"region", "JP"}},
       false},
      {json::array({{{"path", "/disney/"}, {"body", "<title>Just a moment...</title>"}}}),
       {"Disney+"},
       R"({"available":false,"checkTime":"…","fullSupport":false,"verdict":"unknown"})"_json,
       true},
      {json::array({{{"path", "/x"}, {"status", 451}}}),
       {"Foo", b + "/x"},
       R"({"available":true,"checkTime":"…","dnsStatus":{"resolved":true},"fullSupport":false,"message":"Foo 返回限制状态 451"})"_json,
       true},
      {json::array({{{"path", "/r"}, {"redirect", "/final"}}, {{"path", "/final"}, {"body", "ok"}}}),
       {"Foo", b + "/r"},
       {{"fullSupport", true}, {"message", "Foo 可访问"}},
       false},
      {json::array(), {"Foo", b + "/n"}, {{"available", false}, {"message", "Foo 不可用: HTTP 404"}}, false},
      {json::array(), json::array(), missing, true},
      {json::array(), {"netflix"}, missing, true},
      {json::array({{{"path", "/yt/premium"},
                     {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                     {"body_b64", quorvi::base::base64::encode(utf16le_with_mark(youtube_page))}}}),
       {"YouTube Premium"},
       youtube_row,
       true},
  };
  for (const auto& row : rows) {
    // Replaces the routes, so a row gets no answers from the one before it; the "/n" row relies on
    // that for its 404.
    w.standin.set_routes(row.routes);
    const json got = json::parse(shown(w.driver->call("testMediaStreaming", row.args.dump())));
    ASSERT_TRUE(got.contains("ok")) << got;
    if (row.whole) {
      EXPECT_EQ(got["ok"], row.expected) << row.args;
    } else {
      // Just the listed members are compared, which lets a row leave out what it is not about.
      for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(got["ok"][key], value) << row.args << got;
    }
  }

  // The checks above sent their headers in order, repeats kept.
  const auto netflix = w.requests_under("/netflix/title/");
  ASSERT_FALSE(netflix.empty());
  // Accept and Accept-Language stand twice, so a client that merged headers by name, or sorted
  // them, would fail the comparison.
  const std::vector<std::string> expected_names = {
      "User-Agent",      "Accept-Language", "Accept",           "Accept",
      "Accept-Language", "Sec-CH-UA",       "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
      "Sec-Fetch-Dest",  "Sec-Fetch-Mode",  "Sec-Fetch-Site",   "Upgrade-Insecure-Requests"};
  for (const auto& r : netflix) {
    std::vector<std::string> names = header_names(r);
    // Host is taken out because it is derived from the address and is not one of the check's own
    // headers.
    std::erase_if(names, [](const std::string& n) { return n == "Host"; });
    EXPECT_EQ(names, expected_names) << r["headers"];
    const json headers = r["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"Sec-CH-UA-Platform", "\"Windows\""})),
              headers.end());
  }
  const auto abema = w.requests_under("/abema/");
  ASSERT_EQ(abema.size(), 1u);
  const auto names = header_names(abema[0]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 2);

  // An address without a scheme is refused before anything is sent.
  const std::size_t before = w.standin.log("request").size();
  const json bare = json::parse(w.driver->call(
      "testMediaStreaming", json::array({"Foo", "127.0.0.1:" + std::to_string(w.standin.tls_port()) + "/x"}).dump()));
  // Here resolved is false, unlike in the replies above: the address is refused before any lookup
  // could take place.
  EXPECT_EQ(bare["ok"]["dnsStatus"], json({{"resolved", false}})) << bare;
  EXPECT_TRUE(bare["ok"]["message"].get<std::string>().starts_with("检测失败: ")) << bare;
  EXPECT_EQ(w.standin.log("request").size(), before);
}

TEST(MediaStreaming, GivesUpAfterTwentyFiveSecondsAndCutsTheRunningRequest) {
  World w;
  // The titles are asked one after the other. The first page comes at 14 s, the second would come
  // at 28 s, so the 25 s limit falls in the middle of the second request.
  w.standin.set_routes(json::array({{{"prefix", "/netflix/title/"}, {"delay_ms", 14000}, {"body", "late"}}}));
  const auto start = Clock::now();
  const std::string line = w.driver->call("testMediaStreaming", R"(["Netflix"])");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The line is compared without shown(): on giving up, checkTime is exactly the limit, 25000, not
  // a measured time.
  EXPECT_EQ(line, R"({"ok":{"available":false,"checkTime":25000,"fullSupport":false,"verdict":"failed"}})");
  EXPECT_GT(seconds, 24.5);
  EXPECT_LT(seconds, 27.0);
  // The second title's tunnel was closed by us at the limit, before its page was due.
  const auto tunnels =
      w.script.wait_for([](const json& j) { return j["event"] == "proxy_done" && j.value("ended_by", "") == "client"; },
                        std::chrono::seconds(3));
  // The tunnel's end may be logged slightly after the reply, hence the wait of up to 3 s. Without
  // it the log read below could lack the entry.
  ASSERT_TRUE(tunnels.has_value());
  const auto connects = w.script.log("proxy");
  ASSERT_EQ(connects.size(), 2u);
  const auto done = w.script.log("proxy_done");
  // Picks the tunnel closed from our side; the first one may have ended differently.
  const auto second_done =
      std::find_if(done.begin(), done.end(), [](const json& j) { return j["ended_by"] == "client"; });
  ASSERT_NE(second_done, done.end());
  const long long opened = connects[1]["ms"].get<long long>();
  const long long closed = (*second_done)["ms"].get<long long>();
  // The second tunnel opens at about 14 s and is cut at about 25 s, so it lives for roughly 11 s.
  // Reaching 14 s would mean that the request had been left running after the reply.
  EXPECT_LT(closed - opened, 14000) << "cut before its page was due";

  // With the core stopped both titles fail at the proxy.
  w.core->stop();
  const json failed = json::parse(w.driver->call("testMediaStreaming", R"(["Netflix"])"));
  ASSERT_TRUE(failed.contains("ok")) << failed;
  EXPECT_TRUE(failed["ok"]["message"].get<std::string>().starts_with("检测失败: ")) << failed;
  // The message must go on after the prefix, so that the user is given a reason for the failure.
  EXPECT_GT(failed["ok"]["message"].get<std::string>().size(), std::string("检测失败: ").size());
  EXPECT_TRUE(failed["ok"]["region"].is_null());
}
