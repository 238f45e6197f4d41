// Discovery and a LAN test between two Quorvi drivers, each in its own network
// namespace (with its own host name) on the two ends of a veth pair. Needs root; every
// namespace and link is this run's own and is removed at the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/process.hpp"
#include "support/test_env.hpp"
#include "throughput_fixture.hpp"

using namespace quorvi::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the ip tool and records a failure with its error output. The assertion leaves this helper
// alone, so the caller carries on with its next step.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Namespaces a and b joined by a veth pair, each end with its address (and, when
// asked, a default route through it).
class Lan {
 public:
  Lan(const std::string& a_address, const std::string& b_address, bool default_routes) {
    // The process id keeps parallel runs apart and the counter keeps the networks of one run
    // apart.
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++count_);
    a_ = "qv-a-" + id;
    b_ = "qv-b-" + id;
    const std::string va = "qa" + id, vb = "qb" + id;  // within the 15 characters of a link name
    ip({"netns", "add", a_});
    ip({"netns", "add", b_});
    // Both ends are created directly inside their namespaces, so neither appears among the
    // machine's own links.
    ip({"link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_});
    for (const auto& [ns, dev, address] : {std::tuple{a_, va, a_address}, std::tuple{b_, vb, b_address}}) {
      // In a new namespace even the loopback link starts out down.
      ip({"-n", ns, "link", "set", "lo", "up"});
      ip({"-n", ns, "addr", "add", address, "dev", dev});
      ip({"-n", ns, "link", "set", dev, "up"});
      // Has to follow the link being brought up, as the kernel refuses a route through a device
      // that is down.
      if (default_routes) ip({"-n", ns, "route", "add", "default", "dev", dev});
    }
  }
  // Deleting a namespace removes the veth end in it, and the other end goes with it. The results
  // are ignored so that a half-built network is still cleared. The tests declare their drivers
  // after the Lan, so those end first.
  ~Lan() {
    run({"/usr/sbin/ip", "netns", "del", a_});
    run({"/usr/sbin/ip", "netns", "del", b_});
  }

  // A driver in namespace `ns` with the host name `host` and its own data folders.
  DriverOptions driver(const std::string& ns, const std::string& host) const {
    const auto home = env().root / ns;
    DriverOptions options;
    // The driver's command is appended to this prefix. unshare gives it a host name of its own, so
    // the hostname call does not rename the machine, and exec replaces the shell with the driver:
    // the first appended word arrives as $0, the rest as $@.
    options.prefix = {"/usr/sbin/ip",
                      "netns",
                      "exec",
                      ns,
                      "/usr/bin/unshare",
                      "--uts",
                      "sh",
                      "-c",
                      "hostname " + host + " && exec \"$0\" \"$@\""};
    for (const char* sub : {"data", "config", "cache", "tmp"}) std::filesystem::create_directories(home / sub);
    // The wrong HOSTNAME shows that the driver asks the system for its name: the tests expect the
    // one set by the prefix.
    options.env = {{"HOSTNAME", "wrong"},
                   {"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"TMPDIR", (home / "tmp").string()}};
    return options;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static inline int count_ = 0;
  std::string a_, b_;
};

// Being root is not enough everywhere, for example in a container, so a namespace is made and
// removed as a trial.
bool can_make_namespaces() {
  if (::geteuid() != 0) return false;
  const std::string probe = "qv-probe-" + std::to_string(::getpid());
  if (run({"/usr/sbin/ip", "netns", "add", probe}).status != 0) return false;
  run({"/usr/sbin/ip", "netns", "del", probe});
  return true;
}

}  // namespace

TEST(IperfLan, PeersFindEachOtherAndTestAcrossTheLink) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  Lan lan("10.77.0.1/24", "10.77.0.2/24", true);
  CompatDriver qa(lan.driver(lan.a(), "qa-host"));
  CompatDriver qb(lan.driver(lan.b(), "qb-host"));

  // The page's port 0 becomes the default 5201.
  EXPECT_EQ(qa.call("iperfServerStart", R"([{"port":0}])"),
            R"({"ok":{"server":{"addresses":["10.77.0.1"],"busy":false,"port":5201,"running":true},"success":true}})");
  const json found = ok_of(qb.call("iperfDiscover", "[]"));
  ASSERT_EQ(found["devices"].size(), 1u) << found.dump();
  json device = found["devices"][0];
  // The id differs between machines, so its form is checked and it is taken out before the exact
  // comparison.
  EXPECT_TRUE(std::regex_match(device["id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << device.dump();
  device.erase("id");
  EXPECT_EQ(device, (json{{"address", "10.77.0.1"},
                          {"busy", false},
                          {"deviceType", "desktop"},
                          {"hostName", "qa-host"},
                          {"name", "Quorvi · qa-host"},
                          {"platform", "linux"},
                          {"port", 5201}}));
  // The one server on this link is qa's own, and its own offer must not be listed.
  EXPECT_EQ(qa.call("iperfDiscover", "[]"), R"({"ok":{"devices":[],"success":true}})");

  ASSERT_EQ(qb.call("iperfStart", R"([{"host":"10.77.0.1","duration":2,"parallel":2}])"), R"({"ok":{"success":true}})");
  // Stops at any final state, so a failed test is reported at once with its details and not after
  // the 30 seconds.
  const json client = poll_until(qb, "iperfStatus", 500ms, 30s, [](const json& s) {
    const std::string state = s["client"].value("state", "");
    return state == "done" || state == "error" || state == "cancelled";
  })["client"];
  EXPECT_EQ(client["state"], "done") << client.dump();
  EXPECT_EQ(client["result"]["parallel"], 2);
  // The server's side may finish a little after the client's, so it is polled separately.
  const json peer =
      poll_until(qa, "iperfStatus", 500ms, 10s, [](const json& s) { return s["peer"]["state"] == "done"; })["peer"];
  EXPECT_EQ(peer["state"], "done");
  EXPECT_EQ(peer["peer"], "10.77.0.2");
  // The test was not reversed, so the client, which is the peer here, is the one that sends.
  EXPECT_EQ(peer["peerSends"], true);

  EXPECT_EQ(qa.call("iperfServerStop", "[]"), R"({"ok":{"success":true}})");
  // With the server stopped, qa no longer answers the search.
  EXPECT_EQ(qb.call("iperfDiscover", "[]"), R"({"ok":{"devices":[],"success":true}})");
}

TEST(IperfLan, DiscoveryWorksWithoutADefaultRoute) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  Lan lan("10.78.0.1/16", "10.78.0.2/16", false);
  CompatDriver qa(lan.driver(lan.a(), "qa-host"));
  CompatDriver qb(lan.driver(lan.b(), "qb-host"));
  const json started = ok_of(qa.call("iperfServerStart", R"([{"port":0}])"));
  // Without a default route the server has no address to show, yet qb finds it below, under the
  // address its answer came from.
  EXPECT_EQ(started["server"]["addresses"], json::array());
  const json found = ok_of(qb.call("iperfDiscover", "[]"));
  ASSERT_EQ(found["devices"].size(), 1u) << found.dump();
  EXPECT_EQ(found["devices"][0]["address"], "10.78.0.1");
  EXPECT_EQ(found["devices"][0]["hostName"], "qa-host");
}
