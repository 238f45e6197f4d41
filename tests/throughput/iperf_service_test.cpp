// The LAN throughput test through the headless driver, against the real iperf3 as the
// peer: this device's client against an iperf3 server, iperf3 clients against this
// device's server, with the records polled at the page's pace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/process.hpp"
#include "support/test_env.hpp"
#include "throughput_fixture.hpp"

using namespace quorvi::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An absolute path, so neither the child servers nor the clients depend on PATH.
const std::string kIperf3 = "/usr/bin/iperf3";

// The states after which the client record no longer changes by itself. A record without a state
// counts as unfinished, since the fallback "" matches none of them. The status must hold a
// `client` object: indexing a const json does not create an absent key.
bool final_client(const json& status) {
  const std::string state = status["client"].value("state", "");
  return state == "done" || state == "error" || state == "cancelled";
}

// Polls every 500 ms until final_client accepts the status, then hands back the `client` part
// alone. A finished record of an earlier run would end the wait at once, so the new start has to
// be accepted first.
json wait_client(CompatDriver& d, std::chrono::milliseconds limit = 40s) {
  return poll_until(d, "iperfStatus", 500ms, limit, final_client)["client"];
}

// Like wait_client, but for the session that a remote client holds with this device's server.
// "cancelled" is not among its final states. An earlier session's "done" satisfies it immediately,
// so call it only once the session of interest has begun.
json wait_peer(CompatDriver& d, std::chrono::milliseconds limit = 20s) {
  return poll_until(d, "iperfStatus", 500ms, limit, [](const json& s) {
    const std::string state = s["peer"].value("state", "");
    return state == "done" || state == "error";
  })["peer"];
}

// Parses without exceptions: output that is no JSON comes back as discarded and is swapped for an
// empty object. That keeps later `contains` and `value` calls valid, where `value` would throw on
// anything but an object.
json iperf3_json(const ProcessResult& run) {
  json parsed = json::parse(run.out, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// An iperf3 server on a free port, listening before the test goes on.
struct Iperf3Server {
  // Has to stay declared before `child`: members are initialised in declaration order, and the
  // child's argument list reads the port.
  int port = free_port();
  Child child;
  // With `-1` the server exits after one test, and `-J` makes it print a JSON report, so waiting
  // for the child yields its own account of the session. Pass false for a server that must outlive
  // several sessions; that one gives no JSON.
  explicit Iperf3Server(bool one_off = true)
      : child(one_off ? std::vector<std::string>{kIperf3, "-s", "-1", "-p", std::to_string(port), "-J"}
                      : std::vector<std::string>{kIperf3, "-s", "-p", std::to_string(port)}) {
    EXPECT_TRUE(wait_listening(port));
  }
};

// Blocks until iperf3 exits, so on return the client's side of the session is over and its output
// can be held against the server's record.
ProcessResult iperf3_client(int port, std::vector<std::string> flags) {
  std::vector<std::string> argv{kIperf3, "-c", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  RunOptions options;
  options.timeout = 60s;
  return run(argv, options);
}

// A process's resident memory in MiB, from /proc: "VmRSS" now or "VmHWM" at its peak.
double resident_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a field from matching a longer name that starts the same way. /proc counts
    // in kB and stod stops at the unit, so "VmRSS:   20480 kB" gives 20480 / 1024 = 20 MiB.
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  // Reached when the process is gone or has no such line. Being negative, it can never raise a
  // maximum taken over samples.
  return -1;
}

// The caller owns the descriptor and must close it. Close-on-exec keeps it out of any process
// started while it is open.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Bounds each blocking recv to 20 s, so a server that falls silent makes the read fail instead
  // of hanging the test.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Makes a single send and treats a short count as failure, which is enough for the small control
// messages sent here. MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE
// would end the test process.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// TCP may deliver the bytes in pieces, hence the loop. A close, an error or the receive timeout
// all give false; `into` then still has size n, but its contents must not be used.
bool recv_all(int fd, std::string& into, std::size_t n) {
  into.resize(n);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, into.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Puts the text's length in front as four bytes, highest first, as iperf3 does for JSON on the
// control connection. A text of 300 bytes is preceded by 00 00 01 2C.
std::string framed(const json& value) {
  const std::string text = value.dump();
  const auto n = static_cast<std::uint32_t>(text.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         text;
}

// The counterpart of framed. A failure in the header or in the body gives an empty string, so
// callers cannot tell it from an empty message.
std::string read_framed(int fd) {
  std::string head, body;
  if (!recv_all(fd, head, 4)) return {};
  // The step through unsigned char matters where char is signed: a byte such as 0x80 would
  // otherwise widen to 0xFFFFFF80 and overwrite the higher bytes of the length.
  const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                          (std::uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(head[2])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(head[3]));
  return recv_all(fd, body, n) ? body : std::string();
}

// An iperf3 client written out by hand, so that it may ask for anything: one test with
// `params`, the data streams drained for `seconds` while the server sends (a reverse test).
// Answers the state bytes the server wrote, in order.
std::string hand_written_client(int port, const json& params, int seconds) {
  // Thirty-six characters and the closing NUL make the 37 bytes iperf3 reads as a cookie. The data
  // streams repeat it, which is how the server ties them to this control connection.
  std::string cookie = "handwrittenclientcookieabcdefghijklm";
  cookie.push_back('\0');
  const int control = connect_loopback(port);
  std::string states, byte;
  // Reads one state byte and records it. On failure `states` stays as it was, so the answer holds
  // only what really arrived.
  auto next_state = [&] {
    if (!recv_all(control, byte, 1)) return false;
    states += byte;
    return true;
  };
  EXPECT_TRUE(send_all(control, cookie));
  EXPECT_TRUE(next_state());
  EXPECT_TRUE(send_all(control, framed(params)));
  if (!next_state() || states.back() != 10) {  // not CREATE_STREAMS: a refusal follows
    char buffer[64];
    // The bytes after a refusal carry no length, so they are collected until the server closes the
    // connection or the receive times out.
    for (ssize_t n; (n = ::recv(control, buffer, sizeof buffer, 0)) > 0;) states.append(buffer, std::size_t(n));
    ::close(control);
    return states;
  }
  std::vector<int> streams;
  // Without "parallel" one stream is opened. All streams must be connected and have sent the
  // cookie before the next state is awaited, because the server starts the test only when it has
  // every stream.
  for (int i = 0; i < params.value("parallel", 1); ++i) {
    streams.push_back(connect_loopback(port));
    EXPECT_TRUE(send_all(streams.back(), cookie));
  }
  EXPECT_TRUE(next_state());  // TEST_START
  EXPECT_TRUE(next_state());  // TEST_RUNNING
  std::vector<pollfd> polls;
  for (int fd : streams) polls.push_back({fd, POLLIN, 0});
  std::vector<char> sink(1 << 20);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The 100 ms limit lets the loop look at the deadline again even when no data comes. With
    // `seconds` at 0 the loop body never runs.
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (auto& p : polls) {
      // These sockets block by default, so MSG_DONTWAIT keeps one stream from holding up the
      // others. The data and the result are both dropped; only emptying the buffers counts.
      if (p.revents & POLLIN) (void)::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
    }
  }
  EXPECT_TRUE(send_all(control, std::string(1, '\x04')));  // TEST_END
  // Drain until the server has stopped its streams and asks for the results.
  for (;;) {
    // A zero timeout merely looks whether the control connection has something. The streams are
    // read meanwhile, since a server stuck sending into full buffers might not get to its next
    // state. A closed control connection ends the loop too, and the next_state below then fails.
    pollfd c{control, POLLIN, 0};
    if (::poll(&c, 1, 0) > 0) break;
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (auto& p : polls) {
      if (p.revents & POLLIN) (void)::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
    }
  }
  EXPECT_TRUE(next_state());  // EXCHANGE_RESULTS
  // The order is fixed by the protocol: the client's results go first and the server answers with
  // its own. An empty stream list is all this client offers.
  EXPECT_TRUE(send_all(control, framed(json{{"streams", json::array()}})));
  EXPECT_FALSE(read_framed(control).empty());
  EXPECT_TRUE(next_state());  // DISPLAY_RESULTS
  EXPECT_TRUE(send_all(control, std::string(1, '\x10')));  // IPERF_DONE
  for (int fd : streams) ::close(fd);
  ::close(control);
  return states;
}

}  // namespace

// Cancel and stop succeed with nothing running. A blank host, no argument at all and a pair of
// brackets with nothing inside are each refused as invalid_target, and the last status line shows
// that the refused starts left the idle records untouched.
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

// Each case runs this device's client against a fresh one-off server and holds two independent
// accounts of the session against each other: the client record and the JSON report iperf3 prints.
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
  // One driver serves all cases, so each start has to replace the finished record of the case
  // before; otherwise wait_client would return the old result.
  CompatDriver d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Iperf3Server server;
    const std::string args = "[" + c.options + ",\"port\":" + std::to_string(server.port) + "}]";
    ASSERT_EQ(d.call("iperfStart", args), R"({"ok":{"success":true}})");
    const json client = wait_client(d);
    // The report is complete only when the one-off server has exited, so it is collected by
    // waiting for the child.
    const ProcessResult peer = server.child.wait(20s);
    const json report = iperf3_json(peer);
    EXPECT_EQ(peer.status, 0) << peer.err;
    EXPECT_FALSE(report.contains("error")) << report.value("error", "");

    ASSERT_EQ(client.value("state", ""), "done") << client.dump();
    // The last case passes the host with brackets and spaces around it; both must be gone from the
    // record.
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
    // The number compared is the one the iperf3 server counted itself: it sends in a reverse test
    // and receives in a forward one. Equality down to the byte therefore also covers the exchange
    // of results at the end.
    if (c.reverse) {
      EXPECT_EQ(result["sentBytes"], report["end"]["sum_sent"]["bytes"]);
    } else {
      EXPECT_EQ(result["receivedBytes"], report["end"]["sum_received"]["bytes"]);
    }
    // Rules out a match of two zeros.
    EXPECT_GT(result["receivedBytes"].get<std::uint64_t>(), 0u);
  }
}

TEST(IperfService, ClientReportsBusyAndRefusedServers) {
  CompatDriver d;
  {
    Iperf3Server server;
    // Five seconds keep the server occupied while the driver tries its luck. Without --forceflush
    // the client's output could sit in the pipe's buffer, and the line awaited below would come
    // only at the end.
    Child other({kIperf3, "-c", "127.0.0.1", "-p", std::to_string(server.port), "-t", "5", "--forceflush"});
    // The other client says it is connected once its test runs: the server is busy from then on.
    bool other_running = false;
    for (auto line = other.read_line(20s); line && !other_running; line = other.read_line(20s)) {
      other_running = line->find("connected to") != std::string::npos;
    }
    ASSERT_TRUE(other_running);
    ASSERT_EQ(d.call("iperfStart", R"([{"host":"127.0.0.1","duration":2,"port":)" + std::to_string(server.port) + "}]"),
              R"({"ok":{"success":true}})");
    const json client = wait_client(d);
    EXPECT_EQ(client["state"], "error");
    EXPECT_EQ(client["error"], "the server is busy running a test");
    // The refused attempt must not disturb the test already running.
    EXPECT_EQ(other.wait(20s).status, 0);
  }
  ASSERT_EQ(d.call("iperfStart", R"([{"host":"127.0.0.1","port":)" + std::to_string(free_port()) + "}]"),
            R"({"ok":{"success":true}})");
  const json refused = wait_client(d);
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["error"], "connection refused");
}

// Needs a server that stays up, because two sessions follow each other on it.
TEST(IperfService, CancelledClientLeavesTheServerReady) {
  Iperf3Server server(false);
  CompatDriver d;
  const std::string target = R"("host":"127.0.0.1","port":)" + std::to_string(server.port);
  ASSERT_EQ(d.call("iperfStart", "[{" + target + R"(,"duration":5}])"), R"({"ok":{"success":true}})");
  // Cancelling only after "running" and one more second makes the cancel land amid the data
  // transfer rather than in the setup.
  poll_until(d, "iperfStatus", 500ms, 10s, [](const json& s) { return s["client"]["state"] == "running"; });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.call("iperfCancel", "[]"), R"({"ok":{"success":true}})");
  EXPECT_EQ(wait_client(d, 10s)["state"], "cancelled");

  ASSERT_EQ(d.call("iperfStart", "[{" + target + R"(,"duration":2}])"), R"({"ok":{"success":true}})");
  const json again = wait_client(d);
  // A server still holding the cancelled session would answer that it is busy, so "done" shows
  // that the cancel ended the session on both sides.
  EXPECT_EQ(again["state"], "done") << again.dump();
}

// One server handles all the sessions in turn, so each block also checks that the session before
// it, including the refused UDP one, left the server ready.
TEST(IperfService, ServerAnswersIperf3Clients) {
  const int port = free_port();
  CompatDriver d;
  const json started = ok_of(d.call("iperfServerStart", "[{\"port\":" + std::to_string(port) + "}]"));
  ASSERT_TRUE(started["server"]["addresses"].is_array()) << started.dump();
  // The addresses depend on the machine and are taken from the answer itself. Everything else is
  // compared exactly, so an extra key fails too.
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
    // 3000000 is no multiple of iperf3's default block of 131072 bytes: 22 blocks make 2883584.
    // The exact total therefore requires a block cut short, with the limit shared by the three
    // streams.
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
    // Had the omitted second been counted, the last interval would end near 3 instead of 2.
    for (const auto& i : peer["result"]["intervals"]) EXPECT_LT(i["end"].get<double>(), 2.5);
  }
  {
    SCOPED_TRACE("-t 1 -P 128 -l 1M -R: the largest session iperf3 lets its client ask for");
    const auto run = iperf3_client(port, {"-t", "1", "-P", "128", "-l", "1M", "-R", "-J"});
    EXPECT_EQ(run.status, 0) << run.out;
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["state"], "done");
    EXPECT_EQ(peer["parallel"], 128);
    EXPECT_EQ(peer["result"]["sentBytes"], iperf3_json(run)["end"]["sum_sent"]["bytes"]);
  }
  {
    SCOPED_TRACE("-u -t 1");
    // Runs without -J so that the error text goes to stderr, where the check below looks for it.
    const auto run = iperf3_client(port, {"-u", "-t", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("an option you are trying to set is not implemented yet"), std::string::npos) << run.err;
    const json peer = wait_peer(d);
    EXPECT_EQ(peer["state"], "error");
    EXPECT_EQ(peer["error"], "unsupported test mode");
  }
  // Nothing waits between the two runs, so the server has to take a new client as soon as the last
  // one has left.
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
  // The second client may start only when the first holds the session; otherwise it could get in
  // first and be served.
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
  // iperf3 prints this when the server announces its end on the control connection; a connection
  // that merely closed gives a different message.
  EXPECT_NE((ended.out + ended.err).find("the server has terminated"), std::string::npos) << ended.out << ended.err;
  const json status = ok_of(d.call("iperfStatus", "[]"));
  EXPECT_NE(status["peer"]["state"], "error");
  EXPECT_EQ(status["server"], (json{{"running", false}}));
  // The same port has to be available again right after the stop, even though connections on it
  // have only just ended.
  EXPECT_EQ(ok_of(d.call("iperfServerStart", start))["server"]["port"], port);
  EXPECT_EQ(d.call("iperfServerStop", "[]"), R"({"ok":{"success":true}})");
}

TEST(IperfService, TakenPortFallsBackToASystemChosenOne) {
  const int port = free_port();
  // The zeroed address means all IPv4 interfaces, so the port is taken on each of them. The socket
  // stays open until the end of the test to keep it so.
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
  // Shows that the reported port is really being served, not just named.
  EXPECT_EQ(iperf3_client(chosen, {"-t", "1"}).status, 0);
  ::close(holder);
}

// The driver's client tests the driver's own server, and the 5 s test is still under way when the
// process ends. Status 0 without a timeout means both were shut down without a crash or a hang.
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

// The largest session a peer may ask for, 128 reverse streams of 1 MiB blocks, costs at
// most its buffers while it runs and gives them back when it ends; anything larger is
// refused the way iperf3 refuses it.
TEST(IperfService, LargestSessionStaysBoundedAndIsFreedAfterIt) {
  const int port = free_port();
  CompatDriver d;
  ASSERT_EQ(ok_of(d.call("iperfServerStart", "[{\"port\":" + std::to_string(port) + "}]"))["server"]["port"], port);
  // Taken with the server already listening but before any session, so the later rise is the
  // sessions' alone.
  const double before = resident_mib(d.pid(), "VmRSS");

  const std::string refused = hand_written_client(port, {{"len", 16777216}, {"parallel", 128}, {"reverse", true}}, 0);
  // The length is given because the text contains NUL bytes. After the request for parameters come
  // the error state and two big-endian 32-bit numbers, 7 and 0.
  EXPECT_EQ(refused, std::string("\x09\xFE\0\0\0\x07\0\0\0\0", 10));
  EXPECT_EQ(wait_peer(d)["error"], "block size too large (maximum = 1048576 bytes)");

  std::atomic<bool> running{true};
  std::atomic<double> peak{0};
  // Only this thread writes `peak`, so the separate load and store cannot lose an update. Until
  // the join below nothing may return early: destroying a thread that is still joinable terminates
  // the process.
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), resident_mib(d.pid(), "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  const json params{{"len", 1048576}, {"parallel", 128}, {"reverse", true}, {"time", 3}, {"tcp", true}};
  const std::string states = hand_written_client(port, params, 3);
  const auto ended = std::chrono::steady_clock::now();
  // In iperf3's numbering 9, 10, 1, 2, 13, 14. The end of the test, 4, and the final 16 are absent
  // because the client sends those itself.
  EXPECT_EQ(states, "\x09\x0A\x01\x02\x0D\x0E");
  double after = resident_mib(d.pid(), "VmRSS");
  // The server may release its buffers a little after the client has left, so the size is polled
  // until it is within 32 MiB of the start or 10 s have passed.
  while (after > before + 32 && std::chrono::steady_clock::now() - ended < 10s) {
    std::this_thread::sleep_for(50ms);
    after = resident_mib(d.pid(), "VmRSS");
  }
  const auto fell = std::chrono::steady_clock::now() - ended;
  // Must come before the join, or the sampler would never leave its loop.
  running = false;
  sampler.join();
  // The kernel's own maximum since the process began. It catches a spike between two 20 ms
  // samples, which is why the budget is judged by it and not by `peak`.
  const double high_water = resident_mib(d.pid(), "VmHWM");
  std::printf("[memory] before %.1f MiB, peak %.1f MiB (high water %.1f), after %.1f MiB within %.2f s\n", before,
              peak.load(), high_water, after, std::chrono::duration<double>(fell).count());
  EXPECT_GT(peak.load(), before + 100);  // the session did hold its buffers
  // 300 decimal megabytes expressed in MiB, about 286.1. The session's 128 blocks of 1 MiB take
  // 128 of them.
  constexpr double kBudgetMiB = 300 * 1000 * 1000 / 1048576.0;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory alone takes most of that budget before any session:
  // there the session's own rise is what is judged.
  EXPECT_LT(high_water - before, kBudgetMiB);
#else
  EXPECT_LT(high_water, kBudgetMiB);
#endif
  EXPECT_LE(after, before + 32);
  EXPECT_LT(fell, 5s);
  const json peer = wait_peer(d);
  EXPECT_EQ(peer["state"], "done") << peer.dump();
  EXPECT_EQ(peer["parallel"], 128);
  EXPECT_GT(peer["result"]["sentBytes"].get<std::uint64_t>(), 0u);
}
