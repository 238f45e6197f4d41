// The settings overlay, its default blocks and readers, and the proxy-settings view
// and saver: the pure rules over settings maps, and the stored forms on a real
// database in this test's own data folder.
#include <gtest/gtest.h>

#include <string>

#include "runconf/runtime_config.hpp"
#include "storage/storage.hpp"

namespace {

namespace rc = quorvi::runconf::runtime_config;
using nlohmann::json;

// Keys are written one by one, so a setting left out of the map keeps the value from an earlier
// call in the same test. A failed ASSERT leaves this helper but not the test that called it.
void store(const json& settings) {
  for (const auto& [key, value] : settings.items()) ASSERT_TRUE(quorvi::storage::set_setting(key, value));
}

// The nullptr fallback makes an absent key read as JSON null, the same as a stored null.
json stored(const char* key) { return quorvi::storage::setting(key, nullptr).value(); }

const json kDefaults = json::parse(
    R"({"allow-lan":false,"external-controller":"","find-process-mode":"always","ipv6":false,"mixed-port":7890,"secret":""})");

// The merge is shallow: a key in extra replaces the whole default value, nested objects included.
// It works on a copy, so kDefaults stays intact for the next row.
json with_defaults(const json& extra) {
  json out = kDefaults;
  out.update(extra);
  return out;
}

TEST(EffectiveCoreSettings, KernelObjectThenTopLevelThenDefaults) {
  struct Case {
    const char* settings;
    json expected;
  };
  // Presence decides, not the value: in the third row the kernel's null mode hides the top-level
  // "rule". In the second, 7891 displaces the default 7890, foo disappears and log-level is taken
  // from the top level.
  const Case cases[] = {
      {"{}", kDefaults},
      // Unknown kernel keys are dropped; top-level core keys fill the gaps.
      {R"({"kernel":{"mixed-port":7891,"foo":1},"log-level":"debug"})",
       with_defaults({{"mixed-port", 7891}, {"log-level", "debug"}})},
      // The kernel object wins over the top level, a stored null included.
      {R"({"kernel":{"secret":"k","mode":null},"secret":"top","mode":"rule"})",
       with_defaults({{"secret", "k"}, {"mode", nullptr}})},
      // A kernel that is not an object counts as empty.
      {R"({"kernel":[1],"ipv6":true})", with_defaults({{"ipv6", true}})},
  };
  for (const auto& c : cases) EXPECT_EQ(rc::kernel_config_from(json::parse(c.settings)), c.expected) << c.settings;
}

TEST(SettingsOverlay, Sections) {
  // Written out in full instead of read from default_tun_config(), so a changed default in the
  // overlay makes the rows below fail.
  const json tun_defaults = json::parse(
      R"({"auto-detect-interface":true,"auto-redirect":false,"auto-route":true,"device":"mihomo","dns-hijack":["any:53"],"enable":true,"mtu":1500,"route-exclude-address":[],"stack":"system","strict-route":false})");
  auto tun_with = [&](const json& changes) {
    json t = tun_defaults;
    t.update(changes);
    return t;
  };
  struct Case {
    const char* settings;
    json extra;  // what the overlay holds besides the effective core settings
  };
  // The two switches must be the boolean true; the strings "true" and "yes" count as off. TUN that
  // is present but off still yields a section with enable false, while no tunModeEnabled at all
  // yields none. Empty dns and sniffer objects are left out. A tunConfig value of the wrong kind
  // leaves the default in place: mtu -5 and 9000.5 both stay 1500, and autoRoute "no" stays true.
  // An empty device, a plain string for dnsHijack and a null routeExcludeAddress do pass through.
  const Case cases[] = {
      {"{}", json::object()},
      {R"({"dnsOverrideEnabled":false,"dns":{"enable":true}})", json::object()},
      {R"({"dnsOverrideEnabled":true,"dns":{},"hosts":{"a":"1.1.1.1"}})", {{"hosts", {{"a", "1.1.1.1"}}}}},
      {R"({"dnsOverrideEnabled":"true","dns":{"enable":true}})", json::object()},
      {R"({"sniffer":{"enable":true}})", {{"sniffer", {{"enable", true}}}}},
      {R"({"sniffer":{}})", json::object()},
      {R"({"tunModeEnabled":false})", {{"tun", {{"enable", false}}}}},
      {R"({"tunModeEnabled":"yes"})", {{"tun", {{"enable", false}}}}},
      {R"({"tunModeEnabled":true})", {{"tun", tun_defaults}}},
      // Only the table's keys reach the core, converted to kebab-case.
      {R"({"tunModeEnabled":true,"tunConfig":{"mtu":-5,"dnsHijack":"x","autoSetDNS":true,"device":"","stack":1}})",
       {{"tun", tun_with({{"dns-hijack", "x"}, {"device", ""}})}}},
      {R"({"tunModeEnabled":true,"tunConfig":{"mtu":9000.5,"strictRoute":true,"routeExcludeAddress":null}})",
       {{"tun", tun_with({{"strict-route", true}, {"route-exclude-address", nullptr}})}}},
      {R"({"tunModeEnabled":true,"tunConfig":{"mtu":9000,"autoRoute":"no"}})", {{"tun", tun_with({{"mtu", 9000}})}}},
  };
  for (const auto& c : cases) {
    // Comparing the whole overlay also catches a section that should not be there.
    EXPECT_EQ(rc::runtime_user_settings_from(json::parse(c.settings)), with_defaults(c.extra)) << c.settings;
  }
}

// The first expectation needs a store without settings left by other tests.
TEST(SettingsOverlay, StoredSettingsAndDefaultBlocks) {
  EXPECT_EQ(rc::runtime_user_settings().value(), kDefaults);
  store({{"dnsOverrideEnabled", true}, {"dns", {{"enhanced-mode", "fake-ip"}}}, {"kernel", {{"mixed-port", 7891}}}});
  EXPECT_EQ(rc::runtime_user_settings().value(),
            with_defaults({{"mixed-port", 7891}, {"dns", {{"enhanced-mode", "fake-ip"}}}}));

  // The sizes pin how many entries a block has, so adding or removing a default key means changing
  // these numbers too.
  EXPECT_EQ(rc::default_dns_config().size(), 12u);
  EXPECT_EQ(rc::default_dns_config()["fake-ip-filter"].size(), 7u);
  EXPECT_EQ(rc::default_tun_config().size(), 10u);
  EXPECT_EQ(rc::default_sniffer_config()["sniff"]["HTTP"]["ports"], json::array({"80", "8080-8880"}));
}

TEST(MixedPort, FirstUsableSource) {
  struct Case {
    const char* settings;
    int port;
  };
  // An unusable kernel port falls through to the top level, then to 7890, unlike
  // kernel_config_from, where a present key always wins. So "abc" gives way to 8000, while "65536"
  // followed by a bare "+" ends at 7890. Text may start with a plus sign, a float is refused even
  // when whole, and 0 is accepted here although save_proxy_settings rejects it.
  const Case cases[] = {
      {"{}", 7890},
      {R"({"kernel":{"mixed-port":"7892"}})", 7892},
      {R"({"kernel":{"mixed-port":"+7892"}})", 7892},
      {R"({"kernel":{"mixed-port":" 7892"}})", 7890},  // nothing is trimmed
      {R"({"kernel":{"mixed-port":"abc"},"mixed-port":8000})", 8000},
      {R"({"kernel":{"mixed-port":70000}})", 7890},
      {R"({"kernel":{"mixed-port":"65536"},"mixed-port":"+"})", 7890},
      {R"({"kernel":{"mixed-port":-1},"mixed-port":"-1"})", 7890},
      {R"({"kernel":{"mixed-port":7891.0}})", 7890},
      {R"({"mixed-port":"8001"})", 8001},  // through the effective settings
      {R"({"kernel":{"mixed-port":0}})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rc::mihomo_mixed_port_from(json::parse(c.settings)), c.port) << c.settings;
  store({{"kernel", {{"mixed-port", "7893"}}}});
  EXPECT_EQ(rc::mihomo_mixed_port(), 7893);
}

TEST(ControllerSecret, TopLevelFirst) {
  struct Case {
    const char* settings;
    const char* secret;
  };
  // Empty strings and non-strings count as unset, so the search moves on to the kernel object and
  // finally to "".
  const Case cases[] = {
      {"{}", ""},
      {R"({"secret":"top","kernel":{"secret":"k"}})", "top"},
      {R"({"secret":"","kernel":{"secret":"k"}})", "k"},
      {R"({"secret":5,"kernel":{"secret":7}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rc::controller_secret_from(json::parse(c.settings)), c.secret) << c.settings;
  // One stored state gives two answers: the reader prefers the top level, the overlay prefers the
  // kernel object.
  store({{"secret", "top"}, {"kernel", {{"secret", "k"}}}});
  EXPECT_EQ(rc::controller_secret(), "top");
  // The overlay carries the kernel object's value.
  EXPECT_EQ(rc::runtime_user_settings().value()["secret"], "k");
}

TEST(TunDnsDefaults, CompletesOnlyFakeIpWithOverrideOn) {
  // Override off: nothing is written, the override is not switched on.
  store({{"dns", {{"nameserver", {"x"}}}}});
  ASSERT_TRUE(rc::ensure_tun_dns_defaults());
  EXPECT_EQ(stored("dns"), json::parse(R"({"nameserver":["x"]})"));
  EXPECT_TRUE(stored("dnsOverrideEnabled").is_null());

  // The override switched on here stays on for the last step, which stores just dns and kernel.
  store({{"dnsOverrideEnabled", true}, {"dns", {{"enhanced-mode", "redir-host"}}}});
  ASSERT_TRUE(rc::ensure_tun_dns_defaults());
  EXPECT_EQ(stored("dns"), json::parse(R"({"enhanced-mode":"redir-host"})"));

  // With no enhanced-mode stored, the block is completed as fake-ip.
  store({{"dns", {{"nameserver", {"x"}}}}, {"kernel", {{"ipv6", true}}}});
  ASSERT_TRUE(rc::ensure_tun_dns_defaults());
  json expected = rc::default_dns_config();
  // ipv6 follows the kernel setting, and the stored nameserver list replaces the default list
  // instead of being joined to it.
  expected["ipv6"] = true;
  expected["nameserver"] = {"x"};
  EXPECT_EQ(stored("dns"), expected);
}

TEST(ProxySettingsView, Layers) {
  EXPECT_EQ(rc::user_settings_view().value(), with_defaults({{"subscription-ua", "MihomoParty"}}));
  store({{"language", "en"},
         {"tunConfig", {{"mtu", 1}}},
         {"systemProxyEnabled", true},
         {"nothing", nullptr},
         {"kernel", {{"mixed-port", 7891}, {"mode", "rule"}}},
         {"mixed-port", 8000},
         {"proxySettings", {{"allow-lan", true}, {"extra", 1}}}});
  // Top-level 8000 beats the kernel's 7891, and mode rises from the kernel object. proxySettings
  // ranks lowest: its extra survives, but its allow-lan true loses even to the default false. Null
  // values, tunConfig, systemProxyEnabled and the two container objects themselves stay out of the
  // view.
  EXPECT_EQ(rc::user_settings_view().value(), with_defaults({{"subscription-ua", "MihomoParty"},
                                                             {"language", "en"},
                                                             {"mixed-port", 8000},
                                                             {"mode", "rule"},
                                                             {"extra", 1}}));
}

TEST(SaveProxySettings, NormalisesRoutesAndRefusesWhole) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: saved
    bool core_changed;
  };
  // Rows share one database and run in order, so the kernel object checked after the loop is their
  // sum. The flag is not simply "kernel was written": mode lands there and still reports false.
  // Zero fails the range message, whereas 70000 fails as not a number. With a bad port and a bad
  // user agent together, the port error is the one returned.
  const Case cases[] = {
      {R"({"mode":"rule"})", nullptr, false},
      {R"({"mixed-port":"7891"})", nullptr, true},
      {R"({"allow-lan":"TRUE","ipv6":2})", nullptr, true},
      {R"({"subscription-ua":" MihomoParty "})", nullptr, false},
      {R"({"foo":null})", nullptr, false},
      {R"({"mixed-port":0})", "Port must be between 1 and 65535", false},
      {R"({"mixed-port":"+0"})", "Port must be between 1 and 65535", false},
      {R"({"mixed-port":70000})", "Port must be a number", false},
      {R"({"mixed-port":7891.5})", "Port must be a number", false},
      {R"({"mixed-port":"x","subscription-ua":5})", "Port must be a number", false},
      {R"({"subscription-ua":"  "})", "Invalid User-Agent option", false},
      {R"({"subscription-ua":"curl"})", "Unsupported User-Agent option", false},
      {R"([1])", "Invalid settings object", false},
  };
  for (const auto& c : cases) {
    auto r = rc::save_proxy_settings(json::parse(c.input));
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.input;
    } else {
      // ASSERT, because the result may be dereferenced only after a successful save.
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.core_changed) << c.input;
    }
  }
  // What the good ones stored; the refused ones stored nothing.
  EXPECT_EQ(stored("kernel"), json::parse(R"({"allow-lan":true,"ipv6":true,"mixed-port":7891,"mode":"rule"})"));
  EXPECT_EQ(stored("subscription-ua"), "MihomoParty");
  EXPECT_TRUE(stored("foo").is_null());
  // Both flags were true until now, so reading false proves that "yes" and 0 were written as
  // false. language is stored under its own top-level key.
  ASSERT_TRUE(rc::save_proxy_settings(json::parse(R"({"allow-lan":"yes","ipv6":0,"language":"en"})")));
  EXPECT_EQ(stored("kernel")["allow-lan"], false);
  EXPECT_EQ(stored("kernel")["ipv6"], false);
  EXPECT_EQ(stored("language"), "en");
}

TEST(MergeObjectSetting, OneLevelDeep) {
  store({{"kernel", {{"a", 1}, {"b", {{"c", 1}}}}}});
  // The new b replaces the old one whole, so c is gone, and null is stored as a value instead of
  // deleting the key.
  ASSERT_TRUE(rc::merge_object_setting("kernel", json{{"b", {{"d", 2}}}, {"n", nullptr}}));
  EXPECT_EQ(stored("kernel"), json::parse(R"({"a":1,"b":{"d":2},"n":null})"));
  // When either side is not an object there is nothing to merge, and the new value simply takes
  // over.
  ASSERT_TRUE(rc::merge_object_setting("kernel", 5));
  EXPECT_EQ(stored("kernel"), 5);
  ASSERT_TRUE(rc::merge_object_setting("kernel", json{{"x", 1}}));
  EXPECT_EQ(stored("kernel"), json::parse(R"({"x":1})"));
}

TEST(Replies, SuccessHelper) {
  // A non-object is wrapped under value; an object gains success true unless it already carries
  // its own success, which is kept.
  EXPECT_EQ(rc::success(json::array({1})), json::parse(R"({"success":true,"value":[1]})"));
  EXPECT_EQ(rc::success(json{{"success", false}}), json::parse(R"({"success":false})"));
  EXPECT_EQ(rc::success(json{{"a", 1}}), json::parse(R"({"a":1,"success":true})"));
}

}  // namespace
