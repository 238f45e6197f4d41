// The route trace through the headless driver on a small routed network: this test's
// own namespace (scripts/netns-session.sh) is the host h1, behind two routers r1 and r2
// and a far host h2, all joined by veth pairs. The real `ip` and `ping` run; DNS comes
// from private unbound servers in h1 (the system resolver's, and one over HTTPS).
//
//   h1 192.0.2.2 -- 192.0.2.1 r1 198.51.100.1 -- 198.51.100.2 r2 203.0.113.1 -- 203.0.113.2 h2
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/compat_driver.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/unbound.hpp"

using namespace quorvi::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The tests run a driver inside a small routed network and compare its JSON replies, as whole
// lines or member by member. The suite builds the chain of namespaces once, and every test in this
// process shares it, so a test that changes routes in h1 has to put them back. Requests are built
// by hop() and probe_line(), go to the driver as method lines and come back as one reply each.
// Outside the namespace session nothing is built and each test is skipped.
const std::string kIp = "/usr/sbin/ip";

// A failed ASSERT returns from this helper only. The caller goes on with its next command, so one
// broken setup step can bring several failures; the first is the one to read.
void sh(const std::vector<std::string>& argv) {
  const auto r = run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// Builds the chain once per test process; namespace names carry the process id.
class RoutedNetwork : public ::testing::Test {
 protected:
  // The order matters: namespaces exist before veth ends are moved into them, and links are up
  // before routes that need their gateways. Without the session variable it leaves the names
  // empty, which the teardown relies on.
  static void SetUpTestSuite() {
    if (!std::getenv("QUORVI_TEST_NETNS")) return;
    const std::string id = std::to_string(::getpid());
    r1 = "r1-" + id;
    r2 = "r2-" + id;
    h2 = "h2-" + id;
    for (const auto& ns : {r1, r2, h2}) sh({kIp, "netns", "add", ns});
    // One veth end stays in h1, and the trailing "netns" puts the peer straight into r1 under its
    // own name.
    sh({kIp, "link", "add", "h1r1", "type", "veth", "peer", "name", "r1h1", "netns", r1});
    sh({kIp, "addr", "add", "192.0.2.2/24", "dev", "h1r1"});
    sh({kIp, "link", "set", "h1r1", "up"});
    // Metric 100 leaves room for a preferred default route: the tunnel test adds one with metric 1
    // ahead of it.
    sh({kIp, "route", "add", "default", "via", "192.0.2.1", "metric", "100"});
    sh({kIp, "-n", r1, "link", "add", "r1r2", "type", "veth", "peer", "name", "r2r1", "netns", r2});
    sh({kIp, "-n", r2, "link", "add", "r2h2", "type", "veth", "peer", "name", "h2r2", "netns", h2});
    const std::vector<std::vector<std::string>> setup = {
        {"-n", r1, "addr", "add", "192.0.2.1/24", "dev", "r1h1"},
        {"-n", r1, "addr", "add", "198.51.100.1/24", "dev", "r1r2"},
        {"-n", r1, "link", "set", "r1h1", "up"},
        {"-n", r1, "link", "set", "r1r2", "up"},
        {"-n", r1, "route", "add", "default", "via", "198.51.100.2"},
        {"-n", r2, "addr", "add", "198.51.100.2/24", "dev", "r2r1"},
        {"-n", r2, "addr", "add", "203.0.113.1/24", "dev", "r2h2"},
        {"-n", r2, "link", "set", "r2r1", "up"},
        {"-n", r2, "link", "set", "r2h2", "up"},
        {"-n", r2, "route", "add", "192.0.2.0/24", "via", "198.51.100.1"},
        {"-n", h2, "addr", "add", "203.0.113.2/24", "dev", "h2r2"},
        {"-n", h2, "link", "set", "h2r2", "up"},
        {"-n", h2, "link", "set", "lo", "up"},
        {"-n", h2, "route", "add", "default", "via", "203.0.113.1"},
    };
    // Each row is taken by value because the program path is inserted into the copy.
    for (auto args : setup) {
      args.insert(args.begin(), kIp);
      sh(args);
    }
    // With the default rate limit, 3 of 12 quick TTL-1 probes went unanswered.
    for (const auto& ns : {r1, r2}) {
      // A new namespace does not forward IPv4 by default, so without ip_forward nothing would get
      // past r1. A limit of 0 turns the ICMP rate limit off.
      sh({kIp, "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv4.icmp_ratelimit=0"});
    }
  }
  static void TearDownTestSuite() {
    // Deleting a namespace also removes the veth ends in it and so their peers, h1r1 included.
    // Results are ignored so that one failed delete does not stop the others.
    for (const auto& ns : {r1, r2, h2}) {
      if (!ns.empty()) (void)run({kIp, "netns", "del", ns});
    }
  }
  // A skip raised in SetUp keeps the test body from running, so no test touches the network of an
  // ordinary session.
  void SetUp() override {
    if (!std::getenv("QUORVI_TEST_NETNS")) {
      const char* why = std::getenv("QUORVI_TEST_NETNS_SKIP");
      GTEST_SKIP() << (why ? why : "runs only through scripts/netns-session.sh");
    }
  }
  static inline std::string r1, r2, h2;
};

std::string probe_line(const json& request) { return method_line("probeHop", json::array({request}).dump()); }

// Members in extra replace the defaults: hop({{"target", "x"}}) still has the source 192.0.2.2. A
// request lacking a member has to be written out without this helper.
json hop(const json& extra) {
  json request = {{"target", "203.0.113.2"}, {"source", "192.0.2.2"}};
  request.update(extra);
  return request;
}

// The reply's members other than the times, which vary.
json without_times(const std::string& line) {
  json parsed = json::parse(line);
  if (!parsed.contains("ok")) return parsed;
  for (const char* k : {"avg", "min", "max"}) {
    // Only numbers are masked. A null time stays null, so a row for a lost probe can still demand
    // that no times are reported.
    if (parsed["ok"][k].is_number()) parsed["ok"][k] = "…";
  }
  return parsed;
}

}  // namespace

TEST_F(RoutedNetwork, PrepareFindsThePhysicalSourcePastTheTunnel) {
  const std::string found = R"({"ok":{"source":"192.0.2.2"}})";
  const std::string none = R"({"err":"physical_interface_unavailable"})";
  EXPECT_EQ(run_compat({method_line("prepareRouteTrace", "[]")}).replies(), std::vector<std::string>{found});

  // The tunnel gets a default route with metric 1, which beats the veth's 100. The answer must
  // still be the address on h1r1.
  sh({kIp, "tuntap", "add", "dev", "mihomo", "mode", "tun"});
  sh({kIp, "link", "set", "mihomo", "up"});
  sh({kIp, "route", "add", "default", "dev", "mihomo", "metric", "1"});
  // Checks the premise first: the tunnel has to be listed ahead of h1r1, or the next expectation
  // would not show that the driver passes over it.
  const auto listed = run({kIp, "-j", "route", "show", "default", "table", "main"});
  ASSERT_LT(listed.out.find("mihomo"), listed.out.find("h1r1")) << listed.out;
  EXPECT_EQ(run_compat({method_line("prepareRouteTrace")}).replies(), std::vector<std::string>{found});

  // Now the tunnel holds the only default route, and it must not be taken as a physical source.
  sh({kIp, "route", "del", "default", "via", "192.0.2.1"});
  EXPECT_EQ(run_compat({method_line("prepareRouteTrace")}).replies(), std::vector<std::string>{none});
  // Deleting the device takes its route along, which leaves no default route at all; the error is
  // the same.
  sh({kIp, "link", "del", "mihomo"});
  EXPECT_EQ(run_compat({method_line("prepareRouteTrace")}).replies(), std::vector<std::string>{none});
  // Later tests reach r2 and h2 through this route, so it goes back with its old metric.
  sh({kIp, "route", "add", "default", "via", "192.0.2.1", "metric", "100"});
}

TEST_F(RoutedNetwork, ProbeHopReportsWhoAnswersAtEachTtl) {
  const std::string invalid = R"({"err":"invalid_probe_address"})";
  struct Row {
    json request;
    json expected;  // members the reply must have; a text: the whole line
  };
  const std::vector<Row> rows = {
      {hop({{"ttl", 1}, {"count", 3}, {"timeoutMs", 500}}),
       R"({"avg":"…","ip":"192.0.2.1","loss":0.0,"max":"…","min":"…","reached":false,"received":3,"sent":3,"ttl":1})"_json},
      {hop({{"ttl", 2}}), {{"ip", "198.51.100.2"}, {"reached", false}}},
      {hop({{"ttl", 3}}), {{"ip", "203.0.113.2"}, {"reached", true}}},
      {hop({{"ttl", 0}, {"count", 0}, {"timeoutMs", 0}}), {{"ttl", 1}, {"sent", 1}}},
      {hop({{"ttl", 99}, {"count", 9}, {"timeoutMs", 9000}}), {{"ttl", 24}, {"sent", 3}, {"reached", true}}},
      {hop({{"ttl", 2.5}}), {{"ttl", 1}}},
      {hop({{"target", "203.0.113.9"}, {"ttl", 3}, {"count", 1}}),
       R"({"avg":null,"ip":null,"loss":100.0,"max":null,"min":null,"reached":false,"received":0,"sent":1,"ttl":3})"_json},
      {hop({{"target", "198.20.0.1"}, {"count", 1}}), {{"sent", 1}, {"ttl", 1}}},
  };
  std::vector<std::string> input;
  for (const auto& row : rows) input.push_back(probe_line(row.request));
  const json refused[] = {hop({{"target", "127.0.0.1"}}), hop({{"target", "224.0.0.1"}}),
                          hop({{"target", "0.0.0.0"}}),   hop({{"target", "198.19.0.1"}}),
                          hop({{"target", "x"}}),         hop({{"target", 7}}),
                          json{{"source", "192.0.2.2"}},  hop({{"source", "0.0.0.0"}}),
                          hop({{"source", "127.0.0.5"}}), json{{"target", "203.0.113.2"}}};
  for (const auto& r : refused) input.push_back(probe_line(r));
  input.push_back(method_line("probeHop", "[]"));

  DriverOptions options;
  options.timeout = std::chrono::seconds(90);
  const auto replies = run_compat(input, options).replies();
  // An ASSERT, since the loops below index replies by the position of their requests.
  ASSERT_EQ(replies.size(), input.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json got = without_times(replies[i]);
    ASSERT_TRUE(got.contains("ok")) << replies[i];
    // A row that lists "avg" is compared as a whole object; any other names just the members it
    // cares about.
    if (rows[i].expected.contains("avg")) {
      EXPECT_EQ(got["ok"], rows[i].expected) << rows[i].request;
    } else {
      for (const auto& [k, v] : rows[i].expected.items()) EXPECT_EQ(got["ok"][k], v) << rows[i].request << replies[i];
    }
  }
  // Whatever follows the rows, the refused requests and the empty argument list, must give the
  // error line.
  for (std::size_t i = rows.size(); i < input.size(); ++i) EXPECT_EQ(replies[i], invalid) << input[i];
}

TEST_F(RoutedNetwork, PingRunsWithItsArgumentsAndIsKilledAtItsLimit) {
  const fs::path bin = env().tmp / "ping-standin";
  fs::create_directories(bin);
  const fs::path log = bin / "calls.log";
  const fs::path pids = bin / "pids";
  const std::string real_ping = "/usr/bin/ping";
  // The script logs its arguments and locale, then becomes the real ping. While the file "hang"
  // exists it instead records its own process id and that of a child sleep, and waits. The
  // absolute path keeps it from finding itself through PATH.
  write_file(bin / "ping",
             "#!/bin/sh\nprintf '%s LC_ALL=%s\\n' \"$*\" \"$LC_ALL\" >> " + log.string() + "\n" + "if [ -e " +
                 (bin / "hang").string() + " ]; then echo $$ >> " + pids.string() + "; sleep 10 & echo $! >> " +
                 pids.string() + "; wait; fi\nexec " + real_ping + " \"$@\"\n",
             0755);
  DriverOptions options;
  options.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  CompatDriver d(options);
  const json far = json::parse(d.send(probe_line(hop({{"ttl", 99}, {"count", 9}, {"timeoutMs", 9000}}))));
  EXPECT_EQ(far["ok"]["reached"], true) << far;
  (void)d.send(probe_line(hop({{"ttl", 3}, {"count", 1}, {"timeoutMs", 0}})));
  // Count 9 is cut to 3, and each probe is a ping of its own with -c 1, hence three equal lines.
  // 9000 ms ends as -W 2 and 0 ms as -W 1.
  const std::string args = "-n -c 1 -t 24 -W 2 -I 192.0.2.2 203.0.113.2 LC_ALL=C\n";
  EXPECT_EQ(read_file(log), args + args + args + "-n -c 1 -t 3 -W 1 -I 192.0.2.2 203.0.113.2 LC_ALL=C\n");

  write_file(bin / "hang", "");
  const auto start = std::chrono::steady_clock::now();
  const std::string lost = d.send(probe_line(hop({{"ttl", 3}, {"count", 1}, {"timeoutMs", 200}})));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A killed ping counts as one probe sent and lost, not as an error.
  EXPECT_EQ(
      lost,
      R"({"ok":{"avg":null,"ip":null,"loss":100.0,"max":null,"min":null,"reached":false,"received":0,"sent":1,"ttl":3}})");
  // The bound sits well below the 10 seconds of the sleep, so waiting for the child to finish
  // would fail here.
  EXPECT_LT(seconds, 2.0) << "killed at 700 ms";
  std::ifstream in(pids);
  pid_t pid = 0;
  int seen = 0;
  // Both had SIGKILL when the answer came; a loaded machine may take a moment to end them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The file holds the shell and its sleep. Checking both shows that the kill reached the child as
  // well as the process the driver started.
  while (in >> pid) {
    ++seen;
    while (process_running(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(process_running(pid)) << pid;
  }
  // Without this count an empty pids file would skip the loop and pass.
  EXPECT_EQ(seen, 2);
}

TEST_F(RoutedNetwork, PingWithoutItsCapabilityNeedsIcmpPermission) {
  // A place nobody can use: the driver, a copy of ping (no file capabilities) and the
  // driver's folders.
  char pattern[] = "/tmp/quorvi-nobody-XXXXXX";
  // mkdtemp fills in the name in place, hence the writable array. It makes the folder with mode
  // 0700, which the next step opens so that nobody can enter it.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  fs::permissions(dir, fs::perms(0755));
  fs::copy_file(program("quorvi-compat"), dir / "quorvi-compat");
  fs::copy_file("/usr/bin/ping", dir / "ping");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  sh({"/usr/bin/chown", "-R", "nobody:nogroup", home.string()});
  DriverOptions options;
  options.program = dir / "quorvi-compat";
  // setpriv drops the user, the group and the extra groups before it starts the driver; "--" ends
  // its options.
  options.prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  options.env["PATH"] = dir.string() + ":" + std::getenv("PATH");
  options.env["HOME"] = home.string();
  // All the folder variables point at the one place that nobody owns.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    options.env[name] = home.string();
  }
  const auto replies = run_compat({probe_line(hop({{"ttl", 1}, {"count", 1}}))}, options).replies();
  EXPECT_EQ(replies, std::vector<std::string>{R"({"err":"icmp_permission_required"})"});
  fs::remove_all(dir);
}

TEST_F(RoutedNetwork, ResolveTargetAsksTheSystemThenTheFallbackOverHttps) {
  Unbound s({.name = "unbound-s",
             .ports = {53},
             .data = {"trace.test. A 203.0.113.2", "fake.test. A 198.18.0.5", "v6.test. AAAA 2001:db8::1"}});
  Unbound doh({.name = "unbound-d",
               .ports = {5300},
               .https_port = 8443,
               .data = {"fake.test. A 203.0.113.2", "v6.test. AAAA 2001:db8::1"}});
  DriverOptions options;
  // Both fallback endpoints name the same local server, so its query log sees whichever is asked.
  // The CA file lets its certificate verify.
  options.env["QUORVI_TEST_ENDPOINTS"] = json{
      {"routeTraceDoh1", "https://127.0.0.1:8443/dns-query"},
      {"routeTraceDoh2",
       "https://127.0.0.1:8443/dns-query"}}.dump();
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  CompatDriver d(options);
  auto resolve = [&](const json& arg) { return d.call("resolveRouteTarget", json::array({arg}).dump()); };

  // Blanks and the trailing dot are stripped before the text is read as an address.
  EXPECT_EQ(resolve(" 203.0.113.2. "), R"({"ok":{"ip":"203.0.113.2"}})");
  EXPECT_TRUE(s.queries().empty());
  EXPECT_TRUE(doh.queries().empty()) << "an address is never looked up";
  EXPECT_EQ(resolve("trace.test.  "), R"({"ok":{"ip":"203.0.113.2"}})");
  EXPECT_EQ(resolve("fake.test"), R"({"ok":{"ip":"203.0.113.2"}})");
  auto asked = [](const Unbound& u, std::string_view name) {
    const auto q = u.queries();
    return std::any_of(q.begin(), q.end(),
                       [&](const std::string& line) { return line.find(name) != std::string::npos; });
  };
  EXPECT_TRUE(asked(s, "fake.test.")) << "the system resolver answered a fake address first";
  EXPECT_TRUE(asked(doh, "fake.test."));
  // v6.test has only an AAAA record on both servers, and nx.test is on neither. A fake-range
  // address typed in directly is refused, unlike one that came from DNS. The label of 64 letters
  // is one over the DNS limit of 63.
  const std::pair<json, std::string> rows[] = {
      {"v6.test", R"({"err":"ipv6_only"})"},
      {"::1", R"({"err":"ipv6_only"})"},
      {"nx.test", R"({"err":"DNS 响应无法解析"})"},
      {"127.0.0.1", R"({"err":"invalid_probe_address"})"},
      {"198.18.0.1", R"({"err":"invalid_probe_address"})"},
      {"", R"({"err":"invalid_target"})"},
      {"-a.test", R"({"err":"invalid_target"})"},
      {"a_b.test", R"({"err":"invalid_target"})"},
      {std::string(64, 'a') + ".test", R"({"err":"invalid_target"})"},
      {7, R"({"err":"invalid_target"})"},
  };
  for (const auto& [arg, expected] : rows) EXPECT_EQ(resolve(arg), expected) << arg;
}
