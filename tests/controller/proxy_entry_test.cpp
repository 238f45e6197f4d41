// resolveProxyEntry end to end: the driver, a started fake core that really dials a
// node's server on a delay test, entry servers on addresses of their own on lo and DNS
// servers on 127.0.0.1, all inside a network namespace of the test's own
// (scripts/netns-session.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "controller/tcp_table.hpp"
#include "core/core_fixture.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/unbound.hpp"

using namespace quorvi::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each node drives one path of the resolver: HK-1 has a literal IPv4 address, NAME needs a DNS
// lookup, A goes out through B, V6 is a bracketed IPv6 literal and PRIV a private address. The
// nameserver port 5353 has to stay one of the ports the first DNS server below listens on.
const char* const kProfile = R"(mixed-port: 0
proxies:
  - {name: HK-1, type: ss, server: 11.22.33.44, port: 443, cipher: aes-128-gcm, password: p}
  - {name: NAME, type: ss, server: entry.test, port: 443, cipher: aes-128-gcm, password: p}
  - {name: A, type: ss, server: 11.22.33.44, dialer-proxy: B, cipher: aes-128-gcm, password: p}
  - {name: B, type: ss, server: 11.22.33.45, port: 443, cipher: aes-128-gcm, password: p}
  - {name: V6, type: ss, server: "[2001:db8::1]", cipher: aes-128-gcm, password: p}
  - {name: PRIV, type: ss, server: 10.0.0.5, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: PROXY, type: select, proxies: [HK-1, NAME, A, B, V6, PRIV]}
dns: {nameserver: [127.0.0.1:5353]}
)";

// The stream is a temporary, so it is flushed and closed before the function returns and a reader
// started afterwards sees the whole text. A failed write is not reported here.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the first match only. If the pattern is absent the text comes back unchanged, so
// rewording kProfile means updating the patterns passed in here too.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ASSERT_EQ returns from this helper alone: a failing ip command marks the test as failed, but the
// caller carries on.
void ip_command(std::vector<std::string> args) {
  const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
  args.insert(args.begin(), ip);
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Builds the core's proxy listing: one selector plus an entry for each member. The value of now is
// not checked against the members, which lets a case select REJECT although it is not listed.
json fake_proxies(const std::string& now, std::vector<std::string> extra = {}) {
  std::vector<std::string> all = {"HK-1", "NAME", "A", "B", "V6", "PRIV"};
  all.insert(all.end(), extra.begin(), extra.end());
  json proxies = {{"PROXY", {{"type", "Selector"}, {"all", all}, {"now", now}}}};
  for (const auto& name : all) proxies[name] = {{"type", "Shadowsocks"}};
  return proxies;
}

// Starts from the full answer with its default values and overwrites the given fields. The JSON
// object keeps its keys sorted, so the dumped text can be compared with the driver's reply as a
// plain string. Resolver errors also sit inside "ok", in the error field.
std::string reply(const json& fields) {
  json entry = {{"entryNode", nullptr}, {"error", nullptr},    {"host", nullptr},  {"ip", nullptr},
                {"node", nullptr},      {"privateDns", false}, {"source", nullptr}};
  entry.update(fields);
  return json{{"ok", entry}}.dump();
}

}  // namespace

TEST(ResolveProxyEntry, NamesTheEntryServerTheCoreReallyDials) {
  if (!std::getenv("QUORVI_TEST_NETNS")) {
    const char* why = std::getenv("QUORVI_TEST_NETNS_SKIP");
    GTEST_SKIP() << (why ? why : "runs only through scripts/netns-session.sh");
  }
  // With the /32 addresses on lo, the servers below can bind to them and connections to them stay
  // on this machine.
  ip_command({"addr", "add", "11.22.33.44/32", "dev", "lo"});
  ip_command({"addr", "add", "11.22.33.45/32", "dev", "lo"});
  Standin entry44(json::array(), {.listen = "11.22.33.44", .http_port = 443});
  Standin entry45(json::array(), {.listen = "11.22.33.45", .http_port = 443});
  Unbound u({.name = "unbound-u",
             .ports = {53, 5353},
             .data = {"one.test. A 192.0.2.10", "entry.test. A 11.22.33.44", "fakeip.test. A 198.18.0.5",
                      "v6.test. AAAA 2001:db8::1"}});
  Unbound t({.name = "unbound-t",
             .ports = {5354},
             .udp = false,
             .data = {"one.test. A 192.0.2.10", "entry.test. A 11.22.33.45"}});

  const std::string delay_test = "https://127.0.0.1:9/generate_204";
  const json base_scenario = {{"run", {{"mixed_port", -1}}}};
  FakeCoreScript script(base_scenario);
  install_fake_core();
  ToolStubs stubs;
  DriverOptions options = stubs.driver_options();
  // The script's variables and the delay test address have to be in options before the driver is
  // constructed from them.
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  options.env["QUORVI_TEST_ENDPOINTS"] = json{{"delayTest", delay_test}}.dump();
  CompatDriver d(options);
  // The saved profile's path is the argument of the next call, and the core is started last. These
  // are assertions because every later case needs the running core.
  ASSERT_EQ(d.call("saveSubscription", json::array({"local:imported", kProfile, "Entry", nullptr}).dump()),
            R"({"ok":{"filePath":"quorvi-db://Entry.yaml","success":true}})");
  ASSERT_EQ(json::parse(d.call("setPreferredConfig", R"(["quorvi-db://Entry.yaml"])"))["ok"]["success"], true);
  ASSERT_EQ(json::parse(d.call("startMihomo", "[]"))["ok"]["success"], true);

  const fs::path mihomo = app_data_dir() / "mihomo";
  const fs::path work = mihomo / "work-config.yaml";
  // Runs one case against the core that is already running. The scenario is rebuilt from the base
  // and the work config rewritten each time, so a dial set for one case does not leak into the
  // next. The key "more" only feeds fake_proxies and is removed before the scenario is sent. The
  // extra argument must be an object, hence json::object() for an empty one.
  const auto resolve = [&](const std::string& now, json extra, const std::string& work_config) {
    json scenario = base_scenario;
    scenario["proxies"] = fake_proxies(now, extra.value("more", std::vector<std::string>{}));
    extra.erase("more");
    scenario.update(extra);
    script.set(scenario);
    write_file(work, work_config);
    return d.call("resolveProxyEntry", "[]");
  };

  EXPECT_EQ(resolve("HK-1", {{"dial", {{"HK-1", "11.22.33.44:443"}}}}, kProfile), reply({{"entryNode", "HK-1"},
                                                                                         {"host", "11.22.33.44"},
                                                                                         {"ip", "11.22.33.44"},
                                                                                         {"node", "HK-1"},
                                                                                         {"source", "tcp"}}));
  // The dial log confirms that the fake core really connected, so the "tcp" source above rests on
  // a live connection.
  const auto dials = script.log("dial");
  ASSERT_FALSE(dials.empty());
  EXPECT_EQ(dials.back()["ok"], true);
  // Without a dial there is no connection to observe, and the same address is reported from the
  // profile, with source "config" instead of "tcp".
  const std::string hk1_config = reply(
      {{"entryNode", "HK-1"}, {"host", "11.22.33.44"}, {"ip", "11.22.33.44"}, {"node", "HK-1"}, {"source", "config"}});
  EXPECT_EQ(resolve("HK-1", json::object(), kProfile), hk1_config);
  EXPECT_EQ(d.call("resolveProxyEntry", R"(["x",1])"), hk1_config) << "the arguments are not read";

  EXPECT_EQ(resolve("PRIV", json::object(), kProfile),
            reply({{"entryNode", "PRIV"}, {"error", "unroutable_address"}, {"host", "10.0.0.5"}, {"node", "PRIV"}}));
  // Counted just before the call, because earlier cases may already have caused lookups. The
  // expected host also shows that the brackets around the literal are dropped.
  const auto queries_before = u.queries().size();
  EXPECT_EQ(resolve("V6", json::object(), kProfile),
            reply({{"entryNode", "V6"}, {"error", "ipv6_only"}, {"host", "2001:db8::1"}, {"node", "V6"}}));
  EXPECT_EQ(u.queries().size(), queries_before) << "an IPv6 literal is never looked up";

  EXPECT_EQ(
      resolve("NAME", json::object(), kProfile),
      reply(
          {{"entryNode", "NAME"}, {"host", "entry.test"}, {"ip", "11.22.33.44"}, {"node", "NAME"}, {"source", "dns"}}));
  const std::string with_policy = replace(
      kProfile, "dns: {nameserver: [127.0.0.1:5353]}",
      R"(dns: {nameserver: [127.0.0.1:5353], proxy-server-nameserver-policy: {"+.TEST": ["tcp://127.0.0.1:5354"]}})");
  EXPECT_EQ(resolve("NAME", json::object(), with_policy), reply({{"entryNode", "NAME"},
                                                                 {"host", "entry.test"},
                                                                 {"ip", "11.22.33.45"},
                                                                 {"node", "NAME"},
                                                                 {"privateDns", true},
                                                                 {"source", "dns"}}));
  // DNS would give this same address, so only the source field shows that the observed connection
  // wins over the lookup.
  EXPECT_EQ(
      resolve("NAME", {{"dial", {{"NAME", "11.22.33.44:443"}}}}, kProfile),
      reply(
          {{"entryNode", "NAME"}, {"host", "entry.test"}, {"ip", "11.22.33.44"}, {"node", "NAME"}, {"source", "tcp"}}));
  EXPECT_EQ(resolve("NAME", json::object(), replace(kProfile, "server: entry.test", "server: fakeip.test")),
            reply({{"entryNode", "NAME"}, {"error", "unroutable_address"}, {"host", "fakeip.test"}, {"node", "NAME"}}));
  EXPECT_EQ(resolve("NAME", json::object(), replace(kProfile, "server: entry.test", "server: nx.test")),
            reply({{"entryNode", "NAME"}, {"error", "dns_failed"}, {"host", "nx.test"}, {"node", "NAME"}}));

  // A is selected but dials through B, so the reply keeps A as node while entryNode and host come
  // from B.
  EXPECT_EQ(
      resolve("A", {{"dial", {{"A", "11.22.33.45:443"}}}}, kProfile),
      reply({{"entryNode", "B"}, {"host", "11.22.33.45"}, {"ip", "11.22.33.45"}, {"node", "A"}, {"source", "tcp"}}));
  // This is delay_test percent-encoded, so the two strings have to change together.
  const std::string probe_target = "/proxies/A/delay?url=https%3A%2F%2F127.0.0.1%3A9%2Fgenerate_204&timeout=4000";
  bool probed = false;
  for (const auto& r : script.log("request")) probed |= r["target"] == probe_target;
  EXPECT_TRUE(probed) << "the probe names the selected node, url first";

  EXPECT_EQ(resolve("REJECT", json::object(), kProfile), reply({{"error", "no_entry"}, {"node", "REJECT"}}));
  // HK-1 is still the selected node here; the core's Direct mode overrides the selection.
  EXPECT_EQ(resolve("HK-1", {{"configs", {{"mode", "Direct"}}}}, kProfile),
            reply({{"entryNode", "DIRECT"}, {"node", "DIRECT"}, {"source", "direct"}}));

  // Set up by hand because resolve would write the work config again, and this case needs it gone.
  json no_config = base_scenario;
  no_config["proxies"] = fake_proxies("HK-1");
  script.set(no_config);
  fs::remove(work);
  EXPECT_EQ(d.call("resolveProxyEntry", "[]"),
            reply({{"entryNode", "HK-1"}, {"error", "node_config_unavailable"}, {"node", "HK-1"}}));

  // A provider file outside the core's folder is never read; inside it is.
  const std::string listing = "proxies:\n  - {name: X, type: ss, server: 11.22.33.44}\n";
  // Both files hold the same listing, so only their location can explain different results. From
  // the mihomo folder, ../../outside.yaml climbs past the app data folder to its parent, where the
  // first copy lies.
  write_file(app_data_dir().parent_path() / "outside.yaml", listing);
  write_file(mihomo / "providers" / "outside.yaml", listing);
  const std::string outside = std::string(kProfile) + "proxy-providers: {p: {type: file, path: ../../outside.yaml}}\n";
  // X is passed through "more" so that the core lists it, while its server address exists only in
  // the provider file.
  EXPECT_EQ(resolve("X", {{"more", {"X"}}}, outside),
            reply({{"entryNode", "X"}, {"error", "node_config_unavailable"}, {"node", "X"}}));
  EXPECT_EQ(
      resolve("X", {{"more", {"X"}}}, replace(outside, "../../outside.yaml", "providers/outside.yaml")),
      reply({{"entryNode", "X"}, {"host", "11.22.33.44"}, {"ip", "11.22.33.44"}, {"node", "X"}, {"source", "config"}}));

  // Stopping comes last, since the cases above need a running core. With the core gone even the
  // selected node is unknown, so node stays null.
  ASSERT_EQ(json::parse(d.call("stopMihomo", "[]"))["ok"]["success"], true);
  EXPECT_EQ(d.call("resolveProxyEntry", "[]"), reply({{"error", "core_unavailable"}}));
}

TEST(ResolveProxyEntry, TcpTableListsAnotherProcessesConnections) {
  if (!std::getenv("QUORVI_TEST_NETNS")) {
    const char* why = std::getenv("QUORVI_TEST_NETNS_SKIP");
    GTEST_SKIP() << (why ? why : "runs only through scripts/netns-session.sh");
  }
  // Adding an address that is already present makes ip fail, so this test needs a namespace in
  // which the other test has not added the same ones.
  ip_command({"addr", "add", "11.22.33.44/32", "dev", "lo"});
  ip_command({"addr", "add", "11.22.33.45/32", "dev", "lo"});
  Standin entry44(json::array(), {.listen = "11.22.33.44", .http_port = 443});
  Standin entry45(json::array(), {.listen = "11.22.33.45", .http_port = 443});
  // The pipe makes the parent wait until both connections are open and carries their local ports
  // back.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child leaves only through _exit, so it never runs the destructors of the servers it
  // inherited or returns into the test runner.
  const pid_t child = ::fork();
  if (child == 0) {
    // Holds one connection to each server and reports their local ports.
    std::string ports;
    for (const char* host : {"11.22.33.44", "11.22.33.45"}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(443);
      ::inet_pton(AF_INET, host, &addr.sin_addr);
      // Exiting here closes the child's write end without sending anything. The parent has closed
      // its own copy, so its read returns 0 and the assertion fails instead of hanging.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      ports += std::to_string(ntohs(addr.sin_port)) + " ";
    }
    (void)::write(ready[1], ports.data(), ports.size());
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Zero-filled and read one byte short, so the text is always terminated for sscanf. Two ports of
  // up to five digits, each with a space, need at most 12 bytes.
  char buf[64] = {};
  ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
  ::close(ready[0]);
  int local44 = 0, local45 = 0;
  std::sscanf(buf, "%d %d", &local44, &local45);
  namespace tt = quorvi::controller::tcp_table;
  // Taken while the child is still paused, because its connections go away once it is killed.
  auto seen = tt::snapshot(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(seen) << seen.error();
  // The kernel lists sockets in its own hash order.
  std::sort(seen->begin(), seen->end(), [](const tt::RemoteEndpoint& a, const tt::RemoteEndpoint& b) {
    return a.address < b.address;
  });
  const std::vector<tt::RemoteEndpoint> expected = {
      {(11u << 24) | (22u << 16) | (33u << 8) | 44u, 443, static_cast<std::uint16_t>(local44)},
      {(11u << 24) | (22u << 16) | (33u << 8) | 45u, 443, static_cast<std::uint16_t>(local45)}};
  // The kernel lists sockets in its hash order, not in the order they were opened.
  EXPECT_THAT(*seen, ::testing::UnorderedElementsAreArray(expected));
}
