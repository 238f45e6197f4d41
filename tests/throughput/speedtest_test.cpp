// The internet speed test: its pure pieces in process, and whole runs through the
// headless driver against HTTP(S) stand-ins for the three services (and the fake core's
// mixed port as the proxy), polled at the page's pace.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "throughput/speedtest.hpp"
#include "throughput_fixture.hpp"

using namespace quorvi::test;
using namespace quorvi::throughput::speedtest;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTrace = "fl=1\r\nip=203.0.113.7\r\nloc=de\r\ncolo=fra\r\n";

// `down` sets only how the download route answers; its path and query are written afterwards, so
// an override cannot move it. Two routes share a path and differ by query, one for latency and one
// for load. The trace route must stay first, because tests change it as routes[0].
json cloudflare_routes(json down = json{{"body_bytes", 25000000}, {"rate", 12500000}}) {
  down["path"] = "/__down";
  down["query"] = "bytes=25000000";
  return json::array({{{"path", "/cdn-cgi/trace"}, {"body", kTrace}},
                      {{"path", "/__down"}, {"query", "bytes=0"}, {"body", ""}},
                      down,
                      {{"path", "/__up"}, {"status", 200}}});
}

DriverOptions endpoints(const json& overrides) {
  json all = {{"speedTestCloudflare", "http://127.0.0.1:1"},
              {"speedTestApple", "http://127.0.0.1:1"},
              {"speedTestServers", "http://127.0.0.1:1"}};
  all.update(overrides);
  DriverOptions options;
  options.env["QUORVI_TEST_ENDPOINTS"] = all.dump();
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  return options;
}

// Any state but "running" ends the wait, "idle" and an absent state included, so call it only
// after a start was accepted.
json wait_final(CompatDriver& d, std::chrono::milliseconds limit = 60s) {
  return poll_until(d, "speedTestStatus", 250ms, limit,
                    [](const json& s) { return s["status"].value("state", "") != "running"; })["status"];
}

// Header names are compared without regard to case and the first match wins; an absent header
// gives "". The size check must come first, because this form of std::equal reads as many
// characters from the second range as the first one has.
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0].get<std::string>().size() == name.size() &&
        std::equal(name.begin(), name.end(), h[0].get<std::string>().begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h[1];
    }
  }
  return {};
}

}  // namespace

TEST(SpeedTestPieces, TraceLinesDecideByTheirFirstExactKey) {
  EXPECT_EQ(parse_trace(kTrace, "ip"), "203.0.113.7");
  // The key must match whole, so the `ipv6` line does not answer for `ip`, and blanks around the
  // value are dropped.
  EXPECT_EQ(parse_trace("ipv6=::1\nip= 1.2.3.4 \n", "ip"), "1.2.3.4");
  // The first matching line decides even when it is empty; the valid one after it is not
  // consulted.
  EXPECT_EQ(parse_trace("ip=\nip=1.2.3.4\n", "ip"), "");
  EXPECT_EQ(parse_trace("loc=de", "ip"), "");

  const auto target = cloudflare_target("http://b", kTrace);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->latency_url, "http://b/__down?bytes=0");
  EXPECT_EQ(target->download_url, "http://b/__down?bytes=25000000");
  EXPECT_EQ(target->upload_url, "http://b/__up");
  EXPECT_EQ(target->server,
            (json{{"country", "DE"}, {"exitIp", "203.0.113.7"}, {"location", "FRA"}, {"name", "Cloudflare"}}));
  // An empty address yields no target at all, the same input that ends a whole run as "blocked" in
  // StopsWithTheirReasons.
  EXPECT_FALSE(cloudflare_target("http://b", "ip=\r\nip=1.2.3.4\r\n"));
}

TEST(SpeedTestPieces, AppleAndSpeedtestTargets) {
  // There is no small download URL here, so the large one serves the latency probes as well.
  const auto apple = apple_target(json::parse(R"({"urls":{"large_https_download_url":"L","https_upload_url":"U"}})"));
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->latency_url, "L");
  EXPECT_EQ(apple->server, (json{{"location", ""}, {"name", "Apple"}}));
  // An empty URL counts the same as an absent one.
  EXPECT_FALSE(apple_target(json::parse(R"({"urls":{"large_https_download_url":"L","https_upload_url":""}})")));

  const auto server = speedtest_target(json::parse(R"({"host":"h:8080","sponsor":"S","name":"N","cc":"us"})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->latency_url, "https://h:8080/latency.txt");
  EXPECT_EQ(server->download_url, "https://h:8080/download?size=25000000");
  EXPECT_EQ(server->upload_url, "https://h:8080/upload");
  EXPECT_EQ(server->server, (json{{"country", "US"}, {"location", "N"}, {"name", "S"}}));
  // Without a host no URL can be built, so the entry gives no target.
  EXPECT_FALSE(speedtest_target(json::parse(R"({"sponsor":"x"})")));
}

TEST(SpeedTestPieces, LatencyAndSpeedArithmetic) {
  EXPECT_EQ(median({20, 30, 10}), 20);
  // With an even count the two middle values are averaged: (2 + 3) / 2 = 2.5.
  EXPECT_EQ(median({1, 4, 2, 3}), 2.5);
  EXPECT_EQ(median({}), 0);
  // The mean step between neighbours in the order given: |30 - 20| = 10 and |10 - 30| = 20, which
  // makes 15. Sorting first, as for the median, would give 10.
  EXPECT_EQ(jitter({20, 30, 10}), 15);
  EXPECT_EQ(jitter({5}), 0);
  // Samples are seconds and total bytes, results are bits per second: 1000000 * 8 / 0.25 =
  // 32000000. A single sample spans no time and gives 0.
  EXPECT_EQ(live_speed({{0, 0}, {0.25, 1000000}}), 32000000);
  EXPECT_EQ(live_speed({{0, 0}}), 0);
  // The start of the phase is left out: from 2 s to 10 s there are 80000000 bytes, times 8 over 8
  // s is 80000000. Measured over the whole phase it would be 72000000.
  EXPECT_EQ(phase_result({{0, 0}, {1.0, 999}, {2.0, 10000000}, {10.0, 90000000}}), 80000000);
}

TEST(SpeedTestPieces, SeriesKeepTheirLastValues) {
  json list;  // a status record starts without the series
  // Pushes 0 to 238, one short of the limit. The next value fills the list to 240, and the one
  // after that drops the oldest, so the front moves from 0 to 1.
  for (int i = 0; i < 239; ++i) push_series(list, i);
  EXPECT_EQ(list.size(), 239u);
  push_series(list, 239);
  ASSERT_EQ(list.size(), 240u);
  EXPECT_EQ(list.front(), 0.0);
  push_series(list, 240);
  ASSERT_EQ(list.size(), 240u);
  EXPECT_EQ(list.front(), 1.0);
  EXPECT_EQ(list.back(), 240.0);
}

TEST(SpeedTestPieces, UploadPayloadIsTheXorshiftStream) {
  const auto payload = upload_payload();
  ASSERT_EQ(payload.size(), 4194304u);
  // The same eight bytes are looked for in the first request body of a whole run, in
  // CloudflareRunMeasuresTheStandInsRate.
  EXPECT_EQ(payload.substr(0, 8), std::string_view("\xAD\x4D\xF3\x0B\xAE\x77\x1B\xDC", 8));
  // Equal pointers show that the 4 MiB are built once and shared, not generated or copied at each
  // call.
  EXPECT_EQ(upload_payload().data(), payload.data());
}

// No service is reachable, so each run ends while still connecting. Its record nevertheless shows
// the options as they were understood, which is what the cases compare.
TEST(SpeedTest, IdleStatusAndArgumentsAsRecorded) {
  CompatDriver d(endpoints(json::object()));
  EXPECT_EQ(d.call("speedTestStatus", "[]"), R"({"ok":{"status":{"state":"idle"},"success":true}})");
  EXPECT_EQ(d.call("speedTestCancel", "[]"), R"({"ok":{"success":true}})");
  // The proxy case must meet no listener either.
  ASSERT_EQ(d.call("setSetting", call_args("mixed-port", free_port())), R"({"ok":{"success":true}})");
  struct Case {
    std::string args;
    std::string provider;
    unsigned duration, streams;
    bool direct;
  };
  // Whole numbers are held to 3 to 30 seconds and 1 to 16 streams, so 1 becomes 3 and 32 becomes
  // 16. A fraction, a string or a negative number falls back to 10 seconds or 6 streams, an
  // unknown provider to cloudflare. The string "true" does not switch the proxy on.
  const Case cases[] = {
      {"[]", "cloudflare", 10, 6, true},
      {R"([{"duration":1,"streams":0,"provider":"apple"}])", "apple", 3, 1, true},
      {R"([{"duration":45,"streams":32,"provider":"speedtest","useProxy":true}])", "speedtest", 30, 16, false},
      {R"([{"duration":12.5,"streams":"4","provider":"other","useProxy":"true"}])", "cloudflare", 10, 6, true},
      {R"([{"duration":"10","streams":-1}])", "cloudflare", 10, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(d.call("speedTestStart", c.args), R"({"ok":{"success":true}})");
    const json status = wait_final(d, 20s);
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], "unavailable");
    EXPECT_EQ(status["phase"], "connecting");
    EXPECT_EQ(status["provider"], c.provider);
    EXPECT_EQ(status["duration"], c.duration);
    EXPECT_EQ(status["streams"], c.streams);
    EXPECT_EQ(status["direct"], c.direct);
    EXPECT_FALSE(status.contains("server"));
  }
}

TEST(SpeedTest, CloudflareRunMeasuresTheStandInsRate) {
  Standin c(cloudflare_routes());
  CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(c.port())}}));
  ASSERT_EQ(d.call("speedTestStart", R"([{"duration":5,"streams":2}])"), R"({"ok":{"success":true}})");
  // A second start during a run is turned down with success false inside an ok answer, and the
  // first run goes on to finish.
  EXPECT_EQ(d.call("speedTestStart", R"([{"duration":5,"streams":2}])"), R"({"ok":{"error":"busy","success":false}})");
  const json status = wait_final(d);
  EXPECT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["provider"], "cloudflare");
  EXPECT_EQ(status["direct"], true);
  EXPECT_EQ(status["duration"], 5);
  EXPECT_EQ(status["streams"], 2);
  EXPECT_EQ(status["server"],
            (json{{"country", "DE"}, {"exitIp", "203.0.113.7"}, {"location", "FRA"}, {"name", "Cloudflare"}}));
  EXPECT_NEAR(status["download"].get<double>(), 100000000.0, 10000000.0);
  // One value each 250 ms over a 5 s phase makes 20.
  EXPECT_NEAR(static_cast<double>(status["downloadSeries"].size()), 20, 2);
  EXPECT_NEAR(static_cast<double>(status["uploadSeries"].size()), 20, 2);
  EXPECT_GT(status["upload"].get<double>(), 0);
  EXPECT_GT(status["latency"].get<double>(), 0);
  EXPECT_GT(status["bytes"].get<std::uint64_t>(), 0u);
  // The live speed goes back to zero once the run is over; the results stay in `download` and
  // `upload`.
  EXPECT_EQ(status["speed"], 0.0);

  const auto requests = c.log("request");
  int probes = 0, downloads = 0;
  std::set<long long> probe_connections;
  std::vector<std::uint64_t> uploads;
  std::string first_upload_head;
  for (const auto& r : requests) {
    EXPECT_EQ(header(r, "User-Agent"), "Quorvi/1.0");
    if (r["path"] == "/__down" && r["query"] == "bytes=0") {
      ++probes;
      probe_connections.insert(r["conn"].get<long long>());
    }
    if (r["path"] == "/__down" && r["query"] == "bytes=25000000") ++downloads;
    if (r["path"] == "/__up") {
      EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
      if (uploads.empty()) first_upload_head = r["body_hex"];
      uploads.push_back(r["body_size"]);
    }
  }
  EXPECT_EQ(probes, 9);
  EXPECT_FALSE(c.log("close").empty());
  // Fewer connections than probes means that at least one connection was used again.
  EXPECT_LT(probe_connections.size(), 9u);
  EXPECT_GT(downloads, 0);
  ASSERT_FALSE(uploads.empty());
  // Uploads begin at 256 KiB. The sizes accepted below double from there up to 4194304, the length
  // of the whole payload.
  EXPECT_EQ(uploads.front(), 262144u);
  EXPECT_EQ(first_upload_head.substr(0, 16), "ad4df30bae771bdc");
  for (auto size : uploads) {
    EXPECT_TRUE(size == 262144u || size == 524288u || size == 1048576u || size == 2097152u || size == 4194304u) << size;
  }
}

TEST(SpeedTest, StopsWithTheirReasons) {
  struct Case {
    std::string name;
    json trace;  // the trace route's answer
    std::string state, error;
  };
  // Both cases end as "blocked": one by the status alone, the other by an empty first `ip` line
  // although a filled one follows.
  const Case cases[] = {
      {"trace 403", {{"status", 403}}, "error", "blocked"},
      {"first ip line empty", {{"body", "fl=1\r\nip=\r\nip=203.0.113.7\r\n"}}, "error", "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = cloudflare_routes();
    // Merges into the trace route. The 403 case keeps the usual body, so the status by itself must
    // cause the stop.
    routes[0].update(c.trace);
    Standin s(routes);
    CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(s.port())}}));
    ASSERT_EQ(d.call("speedTestStart", R"([{"duration":3,"streams":1}])"), R"({"ok":{"success":true}})");
    const json status = wait_final(d);
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["phase"], "connecting");
    EXPECT_FALSE(status.contains("server"));
  }
}

TEST(SpeedTest, SilentTraceTimesOutAfterEightSeconds) {
  json routes = cloudflare_routes();
  // Replaced as a whole rather than merged, so no body or status is left beside the silence.
  routes[0] = {{"path", "/cdn-cgi/trace"}, {"silent", true}};
  Standin s(routes);
  CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(s.port())}}));
  const auto start = Clock::now();
  ASSERT_EQ(d.call("speedTestStart", R"([{"duration":3}])"), R"({"ok":{"success":true}})");
  const json status = wait_final(d);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(status["error"], "timeout");
  // The limit is 8 s; the margin takes in the 250 ms between polls and the start of the run.
  EXPECT_NEAR(seconds, 8.0, 1.5);
}

// The same driver runs twice, first with nothing on the mixed port and then with a proxy there, so
// the changed setting must take effect without a restart.
TEST(SpeedTest, ProxyChoiceGoesThroughTheMixedPort) {
  Standin c(cloudflare_routes());
  CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(c.port())}}));
  ASSERT_EQ(d.call("setSetting", call_args("mixed-port", free_port())), R"({"ok":{"success":true}})");
  ASSERT_EQ(d.call("speedTestStart", R"([{"duration":3,"streams":1,"useProxy":true}])"), R"({"ok":{"success":true}})");
  json status = wait_final(d);
  EXPECT_EQ(status["error"], "unavailable");
  EXPECT_EQ(status["direct"], false);
  // An empty log proves that the run did not fall back to a direct connection when the proxy could
  // not be reached.
  EXPECT_TRUE(c.log("request").empty());

  // Port 0 lets the system pick one; the port actually in use is read from the core and stored as
  // the setting.
  FakeCoreScript script(json{{"run", {{"mixed_port", 0}}}});
  FakeCore core(script, {.config = "mixed-port: 0\n"});
  ASSERT_EQ(d.call("setSetting", call_args("mixed-port", core.port("proxy"))), R"({"ok":{"success":true}})");
  ASSERT_EQ(d.call("speedTestStart", R"([{"duration":3,"streams":1,"useProxy":true}])"), R"({"ok":{"success":true}})");
  status = wait_final(d);
  EXPECT_EQ(status["state"], "done") << status.dump();
  std::map<std::string, int> seen;
  // The proxy's own log must show the trace, the download and the upload, so no phase went around
  // it.
  for (const auto& e : script.log("proxy")) {
    const std::string target = e.value("target", "");
    for (const char* path : {"/cdn-cgi/trace", "/__down?bytes=25000000", "/__up"}) {
      if (target.find(path) != std::string::npos) ++seen[path];
    }
  }
  EXPECT_GT(seen["/cdn-cgi/trace"], 0);
  EXPECT_GT(seen["/__down?bytes=25000000"], 0);
  EXPECT_GT(seen["/__up"], 0);
}

TEST(SpeedTest, FailingDownloadsStopEarlyAndCancelKeepsLatency) {
  {
    Standin s(cloudflare_routes(json{{"status", 500}}));
    CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(s.port())}}));
    ASSERT_EQ(d.call("speedTestStart", R"([{"duration":20,"streams":2}])"), R"({"ok":{"success":true}})");
    const auto start = Clock::now();
    const json status = wait_final(d);
    EXPECT_EQ(status["error"], "unavailable");
    EXPECT_EQ(status["phase"], "download");
    // Far below the 20 s asked for, so repeated failures end the phase before its time is up.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 8.0);
  }
  Standin s(cloudflare_routes());
  CompatDriver d(endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(s.port())}}));
  ASSERT_EQ(d.call("speedTestStart", R"([{"duration":5,"streams":2}])"), R"({"ok":{"success":true}})");
  // Latency is measured before the download phase. Waiting for that phase ensures there is a value
  // for the cancel to preserve.
  poll_until(d, "speedTestStatus", 250ms, 20s, [](const json& s) { return s["status"]["phase"] == "download"; });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.call("speedTestCancel", "[]"), R"({"ok":{"success":true}})");
  const json status = wait_final(d, 5s);
  EXPECT_EQ(status["state"], "cancelled");
  // The record keeps the phase in which the run was stopped.
  EXPECT_EQ(status["phase"], "download");
  EXPECT_EQ(status["speed"], 0.0);
  EXPECT_GT(status["latency"].get<double>(), 0);
}

TEST(SpeedTest, AppleAndSpeedtestProvidersFindTheirServers) {
  {
    const json routes = json::array(
        {{{"path", "/api/v1/gm/config"},
          {"headers", {{"Content-Type", "application/json"}}},
          {"body",
           R"({"test_endpoint":"lab","urls":{"small_https_download_url":"https://127.0.0.1:{https_port}/small",)"
           R"("large_https_download_url":"https://127.0.0.1:{https_port}/large",)"
           R"("https_upload_url":"https://127.0.0.1:{https_port}/up"}})"}},
         {{"path", "/small"}, {"body", "ok"}},
         {{"path", "/large"}, {"body_bytes", 1000000}, {"rate", 5000000}},
         {{"path", "/up"}, {"status", 200}}});
    Standin a(routes, {.http = false, .https = true});
    CompatDriver d(endpoints({{"speedTestApple", "https://127.0.0.1:" + std::to_string(a.tls_port())}}));
    ASSERT_EQ(d.call("speedTestStart", R"([{"provider":"apple","duration":3,"streams":1}])"),
              R"({"ok":{"success":true}})");
    const json status = wait_final(d);
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["server"], (json{{"location", "lab"}, {"name", "Apple"}}));
    int small = 0;
    // Adds 1 for each request to the small URL. Nine is the number of probes seen with cloudflare
    // too, and it shows that the small URL is preferred for latency when it is offered.
    for (const auto& r : a.log("request")) small += r["path"] == "/small";
    EXPECT_EQ(small, 9);
  }
  const json server_routes = json::array({{{"path", "/latency.txt"}, {"body", "ok"}},
                                          {{"path", "/download"}, {"body_bytes", 1000000}, {"rate", 5000000}},
                                          {{"path", "/upload"}, {"status", 200}}});
  json slow_routes = server_routes;
  // The slower server is listed first. Simply taking the first usable entry would report "One";
  // only a choice by latency gives "Two".
  slow_routes[0]["delay_ms"] = 300;
  Standin s1(slow_routes, {.http = false, .https = true});
  Standin s2(server_routes, {.http = false, .https = true});
  // The first entry has no host and must be passed over without ending the run.
  const json list = json::array(
      {{{"sponsor", "x"}},
       {{"host", "127.0.0.1:" + std::to_string(s1.tls_port())}, {"sponsor", "One"}, {"name", "N1"}, {"cc", "us"}},
       {{"host", "127.0.0.1:" + std::to_string(s2.tls_port())}, {"sponsor", "Two"}, {"name", "N2"}, {"cc", "de"}}});
  Standin servers(json::array(
      {{{"path", "/api/js/servers"}, {"query", "engine=js&limit=5&https_functional=true"}, {"json", list}}}));
  CompatDriver d(endpoints({{"speedTestServers", "http://127.0.0.1:" + std::to_string(servers.port())}}));
  ASSERT_EQ(d.call("speedTestStart", R"([{"provider":"speedtest","duration":3,"streams":1}])"),
            R"({"ok":{"success":true}})");
  const json status = wait_final(d);
  EXPECT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["server"], (json{{"country", "DE"}, {"location", "N2"}, {"name", "Two"}}));
}

// The driver exits while a 30 s test with four streams is in progress. Ending within 10 s shows
// that the exit stops the transfers instead of waiting for them.
TEST(SpeedTest, ExitDuringALoadPhaseIsClean) {
  Standin c(cloudflare_routes());
  DriverOptions options = endpoints({{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(c.port())}});
  options.args = {"--linger", "2500"};
  const auto start = Clock::now();
  const DriverRun run = run_compat({method_line("speedTestStart", R"([{"duration":30,"streams":4}])")}, options);
  EXPECT_EQ(run.process.status, 0) << run.process.err;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
}
