// The LAN throughput test through the headless driver, against the real iperf3 as the
// peer: this device's client against an iperf3 server, iperf3 clients against this
// device's server, with the records polled at the page's pace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/process.hpp"
#include "support/test_env.hpp"
#include "throughput_fixture.hpp"

using namespace quorvi::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kIperf3 = "/usr/bin/iperf3";

bool final_client(const json& status) {
  const std::string state = status["client"].value("state", "");
  return state == "done" || state == "error" || state == "cancelled";
}

json wait_client(CompatDriver& d, std::chrono::milliseconds limit = 40s) {
  return poll_until(d, "iperfStatus", 500ms, limit, final_client)["client"];
}

json wait_peer(CompatDriver& d, std::chrono::milliseconds limit = 20s) {
  return poll_until(d, "iperfStatus", 500ms, limit, [](const json& s) {
    const std::string state = s["peer"].value("state", "");
    return state == "done" || state == "error";
  })["peer"];
}

json iperf3_json(const ProcessResult& run) {
  json parsed = json::parse(run.out, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// An iperf3 server on a free port, listening before the test goes on.
struct Iperf3Server {
  int port = free_port();
  Child child;
  explicit Iperf3Server(bool one_off = true)
      : child(one_off ? std::vector<std::string>{kIperf3, "-s", "-1", "-p", std::to_string(port), "-J"}
                      : std::vector<std::string>{kIperf3, "-s", "-p", std::to_string(port)}) {
    EXPECT_TRUE(wait_listening(port));
  }
};

ProcessResult iperf3_client(int port, std::vector<std::string> flags) {
  std::vector<std::string> argv{kIperf3, "-c", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  RunOptions options;
  options.timeout = 60s;
  return run(argv, options);
}

}  // namespace

TEST(IperfService, IdleRecordsAndTargetErrors) {
  expect_lines({
      {method_line("iperfStatus", "[]"),
       R"({"ok":{"client":{"state":"idle"},"peer":{"state":"idle"},"server":{"running":false},"success":true}})"},
      {method_line("iperfCancel", "[]"), R"({"ok":{"success":true}})"},
      {method_line("iperfServerStop", "[]"), R"({"ok":{"success":true}})"},
      {method_line("iperfStart", R"([{"host":"   "}])"), R"({"err":"invalid_target"})"},
      {method_line("iperfStart", "[]"), R"({"err":"invalid_target"})"},
      {method_line("iperfStart", R"([{"host":"[]"}])"), R"({"err":"invalid_target"})"},
      {method_line("iperfStatus", "[]"),
       R"({"ok":{"client":{"state":"idle"},"peer":{"state":"idle"},"server":{"running":false},"success":true}})"},
  });
}

TEST(IperfService, ClientResultsMatchIperf3Server) {
  struct Case {
    std::string options;  // the iperfStart object without the port
    unsigned parallel;
    bool reverse;
  };
  const Case cases[] = {
      {R"({"host":"127.0.0.1","duration":2)", 1, false},
      {R"({"host":"127.0.0.1","duration":2,"parallel":3)", 3, false},
      {R"({"host":" [127.0.0.1] ","duration":2,"parallel":3,"reverse":true)", 3, true},
  };
  CompatDriver d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Iperf3Server server;
    const std::string args = "[" + c.options + ",\"port\":" + std::to_string(server.port) + "}]";
    ASSERT_EQ(d.call("iperfStart", args), R"({"ok":{"success":true}})");
    const json client = wait_client(d);
    const ProcessResult peer = server.child.wait(20s);
    const json report = iperf3_json(peer);
    EXPECT_EQ(peer.status, 0) << peer.err;
    EXPECT_FALSE(report.contains("error")) << report.value("error", "");

    ASSERT_EQ(client.value("state", ""), "done") << client.dump();
    EXPECT_EQ(client["host"], "127.0.0.1");
    EXPECT_EQ(client["label"], "127.0.0.1");
    const json& result = client["result"];
    EXPECT_EQ(result["parallel"], c.parallel);
    EXPECT_EQ(result["reverse"], c.reverse);
    ASSERT_GE(result["intervals"].size(), 1u);
    for (const auto& i : result["intervals"]) {
      EXPECT_NEAR(i["end"].get<double>() - i["start"].get<double>(), 1.0, 0.25);
    }
    EXPECT_EQ(report["start"]["test_start"]["num_streams"], c.parallel);
    EXPECT_EQ(report["start"]["test_start"]["reverse"], c.reverse ? 1 : 0);
    if (c.reverse) {
      EXPECT_EQ(result["sentBytes"], report["end"]["sum_sent"]["bytes"]);
    } else {
      EXPECT_EQ(result["receivedBytes"], report["end"]["sum_received"]["bytes"]);
    }
    EXPECT_GT(result["receivedBytes"].get<std::uint64_t>(), 0u);
  }
}

TEST(IperfService, ClientReportsBusyAndRefusedServers) {
  CompatDriver d;
  {
    Iperf3Server server;
    Child other({kIperf3, "-c", "127.0.0.1", "-p", std::to_string(server.port), "-t", "5"});
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(d.call("iperfStart", R"([{"host":"127.0.0.1","duration":2,"port":)" + std::to_string(server.port) + "}]"),
              R"({"ok":{"success":true}})");
    const json client = wait_client(d);
    EXPECT_EQ(client["state"], "error");
    EXPECT_EQ(client["error"], "the server is busy running a test");
    EXPECT_EQ(other.wait(20s).status, 0);
  }
  ASSERT_EQ(d.call("iperfStart", R"([{"host":"127.0.0.1","port":)" + std::to_string(free_port()) + "}]"),
            R"({"ok":{"success":true}})");
  const json refused = wait_client(d);
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["error"], "connection refused");
}

TEST(IperfService, CancelledClientLeavesTheServerReady) {
  Iperf3Server server(false);
  CompatDriver d;
  const std::string target = R"("host":"127.0.0.1","port":)" + std::to_string(server.port);
  ASSERT_EQ(d.call("iperfStart", "[{" + target + R"(,"duration":5}])"), R"({"ok":{"success":true}})");
  poll_until(d, "iperfStatus", 500ms, 10s, [](const json& s) { return s["client"]["state"] == "running"; });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.call("iperfCancel", "[]"), R"({"ok":{"success":true}})");
  EXPECT_EQ(wait_client(d, 10s)["state"], "cancelled");

  ASSERT_EQ(d.call("iperfStart", "[{" + target + R"(,"duration":2}])"), R"({"ok":{"success":true}})");
  const json again = wait_client(d);
  EXPECT_EQ(again["state"], "done") << again.dump();
}

TEST(IperfService, ServerAnswersIperf3Clients) {
  const int port = free_port();
  CompatDriver d;
  const json started = ok_of(d.call("iperfServerStart", "[{\"port\":" + std::to_string(port) + "}]"));
  ASSERT_TRUE(started["server"]["addresses"].is_array()) << started.dump();
  EXPECT_EQ(started,
            (json{{"server",
                   {{"addresses", started["server"]["addresses"]}, {"busy", false}, {"port", port}, {"running", true}}},
                  {"success", true}}));

  {
    SCOPED_TRACE("-t 2 -P 3");
    const auto run = iperf3_client(port, {"-t", "2", "-P", "3", "-J"});
    const json report = iperf3_json(run);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(report.contains("error"));
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["state"], "done");
    EXPECT_EQ(peer["peer"], "127.0.0.1");
    EXPECT_EQ(peer["peerSends"], true);
    EXPECT_EQ(peer["parallel"], 3);
    EXPECT_EQ(peer["duration"], 2);
    EXPECT_EQ(peer["result"]["receivedBytes"], report["end"]["sum_received"]["bytes"]);
  }
  {
    SCOPED_TRACE("-t 2 -P 3 -R");
    const auto run = iperf3_client(port, {"-t", "2", "-P", "3", "-R", "-J"});
    EXPECT_EQ(run.status, 0) << run.out;
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["peerSends"], false);
    EXPECT_EQ(peer["result"]["sentBytes"], iperf3_json(run)["end"]["sum_sent"]["bytes"]);
  }
  {
    SCOPED_TRACE("-n 3000000 -R -P 3");
    const auto run = iperf3_client(port, {"-n", "3000000", "-R", "-P", "3", "-J"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(iperf3_json(run)["end"]["sum_received"]["bytes"], 3000000);
    EXPECT_EQ(wait_peer(d)["result"]["sentBytes"], 3000000);
  }
  {
    SCOPED_TRACE("-t 2 -O 1");
    const auto run = iperf3_client(port, {"-t", "2", "-O", "1", "-J"});
    EXPECT_EQ(run.status, 0) << run.out;
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["result"]["receivedBytes"], iperf3_json(run)["end"]["sum_received"]["bytes"]);
    // Two measured seconds after the omitted one: the omitted second is in no interval.
    EXPECT_LE(peer["result"]["intervals"].size(), 2u);
    for (const auto& i : peer["result"]["intervals"]) EXPECT_LT(i["end"].get<double>(), 2.5);
  }
  {
    SCOPED_TRACE("-u -t 1");
    const auto run = iperf3_client(port, {"-u", "-t", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("an option you are trying to set is not implemented yet"), std::string::npos) << run.err;
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["state"], "error");
    EXPECT_EQ(peer["error"], "unsupported test mode");
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("-t 1, back to back");
    EXPECT_EQ(iperf3_client(port, {"-t", "1"}).status, 0);
  }
}

TEST(IperfService, ServerRefusesASecondClientAndStopsCleanly) {
  const int port = free_port();
  CompatDriver d;
  const std::string start = "[{\"port\":" + std::to_string(port) + "}]";
  ASSERT_EQ(ok_of(d.call("iperfServerStart", start))["server"]["port"], port);

  Child first({kIperf3, "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "5"});
  poll_until(d, "iperfStatus", 500ms, 10s, [](const json& s) { return s["peer"]["state"] == "running"; });
  const auto second = iperf3_client(port, {"-t", "1"});
  EXPECT_NE((second.out + second.err).find("the server is busy running a test"), std::string::npos);
  EXPECT_EQ(first.wait(20s).status, 0);
  EXPECT_EQ(wait_peer(d)["state"], "done");

  // A second start reports the first server.
  EXPECT_EQ(ok_of(d.call("iperfServerStart", "[{\"port\":1}]"))["server"]["port"], port);

  Child stopped({kIperf3, "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "5"});
  poll_until(d, "iperfStatus", 500ms, 10s, [](const json& s) { return s["peer"]["state"] == "running"; });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.call("iperfServerStop", "[]"), R"({"ok":{"success":true}})");
  const auto ended = stopped.wait(20s);
  EXPECT_NE((ended.out + ended.err).find("the server has terminated"), std::string::npos) << ended.out << ended.err;
  const json status = ok_of(d.call("iperfStatus", "[]"));
  EXPECT_NE(status["peer"]["state"], "error");
  EXPECT_EQ(status["server"], (json{{"running", false}}));
  EXPECT_EQ(ok_of(d.call("iperfServerStart", start))["server"]["port"], port);
  EXPECT_EQ(d.call("iperfServerStop", "[]"), R"({"ok":{"success":true}})");
}

TEST(IperfService, TakenPortFallsBackToASystemChosenOne) {
  const int port = free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  CompatDriver d;
  const json started = ok_of(d.call("iperfServerStart", "[{\"port\":" + std::to_string(port) + "}]"));
  const int chosen = started["server"]["port"].get<int>();
  EXPECT_NE(chosen, port);
  EXPECT_GT(chosen, 0);
  EXPECT_EQ(iperf3_client(chosen, {"-t", "1"}).status, 0);
  ::close(holder);
}

TEST(IperfService, ExitWhileServerAndTestRunIsClean) {
  const int port = free_port();
  DriverOptions options;
  options.args = {"--linger", "1500"};
  const DriverRun run = run_compat(
      {method_line("iperfServerStart", "[{\"port\":" + std::to_string(port) + "}]"),
       method_line("iperfStart", R"([{"host":"127.0.0.1","duration":5,"port":)" + std::to_string(port) + "}]")},
      options);
  EXPECT_EQ(run.process.status, 0) << run.process.err;
  EXPECT_FALSE(run.process.timed_out);
}
