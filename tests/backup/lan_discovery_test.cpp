// LAN backup discovery between two drivers, each in its own network namespace (with its
// own host name) on the two ends of a veth pair: nothing is broadcast in the test's own
// namespace. Needs root; every namespace and link is this run's own and is removed.
// The offers themselves are checked in process first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <tuple>

#include "backup/lan_discovery.hpp"
#include "support/compat_driver.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using nlohmann::json;

// Works as a round trip: answer_discover builds an offer from fixed facts, then copies of that
// JSON, edited field by field, go through read_offer to show which gaps it fills and which it
// refuses.
TEST(LanPairing, OffersAreAnsweredAndReadByTheRules) {
  namespace lan = backup::lan_discovery;
  const lan::OfferFacts facts{"desktop-1-2", "Quorvi · pc", 4000, std::string(44, 'K'), std::string(32, 'a')};
  auto offer =
      lan::answer_discover(R"({"magic":"PERNWICK_LAN_BACKUP","requestId":"r1","type":"discover","version":3})", facts);
  ASSERT_TRUE(offer);
  const json o = json::parse(*offer);
  EXPECT_EQ(o.size(), 12u);
  EXPECT_EQ(o["magic"], "PERNWICK_LAN_BACKUP");
  // None of these gets an answer: version 2, the float 3.0, the string "3", and text that is not
  // JSON at all. The last must come back as an empty result, since a parse exception would end the
  // test.
  for (const char* bad : {R"({"magic":"QUORVI_LAN_BACKUP","type":"discover","version":2})",
                          R"({"magic":"QUORVI_LAN_BACKUP","type":"discover","version":3.0})",
                          R"({"magic":"QUORVI_LAN_BACKUP","type":"discover","version":"3"})", "not json"}) {
    EXPECT_FALSE(lan::answer_discover(bad, facts)) << bad;
  }
  json current = o;
  current["magic"] = "QUORVI_LAN_BACKUP";
  current["requestId"] = "r2";
  current.erase("deviceId");
  current["deviceName"] = 5;
  current.erase("hostName");
  auto device = lan::read_offer(current.dump(), "192.168.1.20", "r2");
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)["id"], "192.168.1.20:4000");
  EXPECT_EQ((*device)["name"], "Quorvi device");
  EXPECT_EQ((*device)["hostName"], nullptr);
  // Nine members: the six compared as a whole in SenderFindsTheReceiverAcrossTheLink, plus id,
  // publicKey and sessionId.
  EXPECT_EQ(device->size(), 9u);
  // The offer was accepted for "r2" just above, so only the request id can be the reason here: an
  // answer to another search is not taken.
  EXPECT_FALSE(lan::read_offer(current.dump(), "192.168.1.20", "r1"));
  EXPECT_FALSE(lan::read_offer(o.dump(), "192.168.1.20", "r1"));  // legacy magic
  // A blank session id counts as none, though it is a string and the rest of the offer is
  // unchanged.
  current["sessionId"] = " ";
  EXPECT_FALSE(lan::read_offer(current.dump(), "192.168.1.20", "r2"));
}

// ASSERT_EQ needs a void function and leaves only this one, so a failed step marks the test as
// failed while the caller goes on to its next step.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Owns the two namespaces and the link between them. The tests declare it before their drivers, so
// the drivers are destroyed first and no longer run in the namespaces when these are deleted.
class Lan {
 public:
  Lan(const std::string& a_address, const std::string& b_address, bool default_routes) {
    // The process id keeps parallel runs apart and the counter keeps apart the objects of one run:
    // process 4242 gets "qv-la-4242-1" first. The link names have a shorter prefix because Linux
    // allows them 15 characters at most.
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++count_);
    a_ = "qv-la-" + id;
    b_ = "qv-lb-" + id;
    const std::string va = "la" + id, vb = "lb" + id;
    ip({"netns", "add", a_});
    ip({"netns", "add", b_});
    // Both ends are created directly inside their namespaces, so neither shows up in the test's
    // own one, not even for a moment.
    ip({"link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_});
    // The device must be up before the default route is added, as the kernel refuses a route over
    // a device that is down. Loopback also starts down in a new namespace.
    for (const auto& [ns, dev, address] : {std::tuple{a_, va, a_address}, std::tuple{b_, vb, b_address}}) {
      ip({"-n", ns, "link", "set", "lo", "up"});
      ip({"-n", ns, "addr", "add", address, "dev", dev});
      ip({"-n", ns, "link", "set", dev, "up"});
      if (default_routes) ip({"-n", ns, "route", "add", "default", "dev", dev});
    }
  }
  // Calls run() and not ip(), so a failed removal does not fail the test and the second namespace
  // is still tried.
  ~Lan() {
    run({"/usr/sbin/ip", "netns", "del", a_});
    run({"/usr/sbin/ip", "netns", "del", b_});
  }
  DriverOptions driver(const std::string& ns, const std::string& host) const {
    const auto home = env().root / ns;
    DriverOptions options;
    // The words after the script become $0 and "$@" of sh, so exec turns the shell into the driver
    // itself. The separate UTS namespace keeps the hostname call from renaming the machine.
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
    // The false HOSTNAME would show up in the replies if the driver took its name from the
    // environment. The folders are separate for each namespace, so the two drivers share no data.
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

// Being root is not enough, since a container may still forbid namespaces; so one is really
// created and deleted again.
bool can_make_namespaces() {
  if (::geteuid() != 0) return false;
  const std::string probe = "qv-lprobe-" + std::to_string(::getpid());
  if (run({"/usr/sbin/ip", "netns", "add", probe}).status != 0) return false;
  run({"/usr/sbin/ip", "netns", "del", probe});
  return true;
}

// at() throws when the reply has no "ok", so an error reply ends the test at this call.
json ok_of(const std::string& line) { return json::parse(line).at("ok"); }

TEST(LanDiscovery, SenderFindsTheReceiverAcrossTheLink) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  Lan lan("192.0.2.1/24", "192.0.2.2/24", true);
  CompatDriver qa(lan.driver(lan.a(), "lab-a"));
  CompatDriver qb(lan.driver(lan.b(), "lab-b"));
  // The receiver has to be started before the search, or there is nobody to answer it.
  const json started = ok_of(qb.call("backupLanStartReceiver", "[]"));
  EXPECT_EQ(started["hostName"], "lab-b");
  EXPECT_EQ(started["deviceName"], "Quorvi · lab-b");
  const json found = ok_of(qa.call("backupLanDiscover", "[]"));
  ASSERT_EQ(found["devices"].size(), 1u) << found.dump();
  // Values that differ from run to run are checked by their form and then erased, so the rest can
  // be compared as a whole and an extra or missing member fails. A 32-byte key takes 44 characters
  // in base64.
  json device = found["devices"][0];
  EXPECT_TRUE(std::regex_match(device["id"].get<std::string>(), std::regex("desktop-[0-9]+-[0-9]{13}"))) << device;
  EXPECT_EQ(device["publicKey"].get<std::string>().size(), 44u);
  EXPECT_TRUE(std::regex_match(device["sessionId"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << device;
  device.erase("id");
  device.erase("publicKey");
  device.erase("sessionId");
  EXPECT_EQ(device, (json{{"address", "192.0.2.2"},
                          {"deviceType", "desktop"},
                          {"hostName", "lab-b"},
                          {"name", "Quorvi · lab-b"},
                          {"platform", "linux"},
                          {"port", started["port"]}}));
  qa.finish();
  qb.finish();
}

TEST(LanDiscovery, WorksWithoutADefaultRouteOnAWideSubnet) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  Lan lan("10.79.0.1/16", "10.79.0.2/16", false);
  CompatDriver qa(lan.driver(lan.a(), "lab-a"));
  CompatDriver qb(lan.driver(lan.b(), "lab-b"));
  ok_of(qb.call("backupLanStartReceiver", "[]"));
  const json found = ok_of(qa.call("backupLanDiscover", "[]"));
  ASSERT_EQ(found["devices"].size(), 1u) << found.dump();
  EXPECT_EQ(found["devices"][0]["address"], "10.79.0.2");
  qa.finish();
  qb.finish();
}

}  // namespace
}  // namespace quorvi::test
