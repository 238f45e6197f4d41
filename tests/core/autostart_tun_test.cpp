// The launch-time tasks (core autostart, pending TUN resume) through the driver's
// set-up mode, and TUN switching against a running fake core.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

constexpr std::string_view kWork = "x-profile: work\nrules:\n  - MATCH,DIRECT\n";

json parsed(const std::string& line) { return json::parse(line); }

// The payloads of one event, in order.
std::vector<json> payloads(const std::vector<std::string>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& line : events) {
    const json e = parsed(line);
    if (e.value("event", "") == name) out.push_back(e["payload"]);
  }
  return out;
}

// The fake core installed, no proxy listener, stub tools.
struct CoreSetup {
  FakeCoreScript script{json{{"run", {{"mixed_port", -1}}}}};
  ToolStubs stubs;
  std::string core = fs::canonical(install_fake_core()).string();

  DriverOptions options(std::vector<std::string> extra = {}) const {
    DriverOptions o = stubs.driver_options(std::move(extra));
    for (const auto& [k, v] : script.env()) o.env[k] = v;
    return o;
  }
  void reject_tun() const {
    script.set(
        json{{"run", {{"mixed_port", -1}}}, {"test", {{"reject", {{"when_tun", true}, {"stdout", "TUN refused"}}}}}});
  }
  // One driver run over `lines` (settings and profiles for a later launch).
  void prepare(const std::vector<std::string>& lines) const {
    const auto run = run_compat(lines, options());
    for (const auto& reply : run.replies()) ASSERT_EQ(parsed(reply).count("ok"), 1u) << reply;
  }
};

std::string save_work() { return method_line("saveSubscription", call_args("local:imported", kWork, "Work", nullptr)); }
std::string prefer_work() { return method_line("setPreferredConfig", call_args("quorvi-db://Work.yaml")); }

// Waits for the first `name` event of a launched driver and answers its payload.
json wait_event(CompatDriver& d, std::vector<std::string>& seen, std::string_view name,
                std::chrono::milliseconds timeout = 10s) {
  d.wait_events([&](const std::vector<std::string>& events) { return !payloads(events, name).empty(); }, timeout);
  auto got = d.take_events();
  seen.insert(seen.end(), got.begin(), got.end());
  const auto found = payloads(seen, name);
  return found.empty() ? json() : found.front();
}

std::string setting(CompatDriver& d, std::string_view key) {
  return parsed(d.call("getSetting", call_args(std::string(key), nullptr)))["ok"].value("value", json()).dump();
}

}  // namespace

TEST(CoreAutostart, StartsTheActiveProfileAboutASecondAfterLaunch) {
  CoreSetup s;
  s.prepare({save_work(), prefer_work()});
  const auto launched = std::chrono::steady_clock::now();
  CompatDriver d(s.options({"--setup"}));
  std::vector<std::string> seen;
  EXPECT_EQ(wait_event(d, seen, "mihomo-autostart"),
            json::parse(R"({"configPath":"quorvi-db://Work.yaml","success":true})"));
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 1s);
  EXPECT_EQ(d.call("isMihomoRunning", "[]"), R"({"ok":true})");
}

TEST(CoreAutostart, WithoutProfilesTheMinimalConfigurationRuns) {
  CoreSetup s;
  CompatDriver d(s.options({"--setup"}));
  std::vector<std::string> seen;
  const fs::path minimal = app_data_dir() / "config" / "quorvi-minimal.yaml";
  EXPECT_EQ(wait_event(d, seen, "mihomo-autostart"), (json{{"configPath", minimal.string()}, {"success", true}}));
  EXPECT_EQ(fs::file_size(minimal), 173u);
}

TEST(CoreAutostart, RejectedProfileIsReportedWithoutAStartFailure) {
  CoreSetup s;
  s.prepare({save_work(), prefer_work()});
  s.script.set(json{{"run", {{"mixed_port", -1}}}, {"test", {{"exit", 1}, {"stdout", "line 3: bad"}}}});
  CompatDriver d(s.options({"--setup"}));
  std::vector<std::string> seen;
  EXPECT_EQ(
      wait_event(d, seen, "mihomo-autostart"),
      json::parse(R"({"configPath":"quorvi-db://Work.yaml","error":"配置验证失败: line 3: bad","success":false})"));
  EXPECT_TRUE(payloads(seen, "mihomo-start-failed").empty());
}

TEST(CoreAutostart, SystemProxyChoiceIsRestoredOrReported) {
  CoreSetup s;
  s.prepare({save_work(), prefer_work(), method_line("setSetting", R"(["systemProxyEnabled",true])")});
  CompatDriver d(s.options({"--setup"}));
  std::vector<std::string> seen;
  EXPECT_EQ(wait_event(d, seen, "mihomo-autostart").value("success", false), true);
  const auto run = d.finish();
  EXPECT_NE(run.err.find("[mihomo-autostart] restore system proxy failed: 当前平台暂不支持自动设置系统代理\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(payloads(seen, "proxy-status").empty());
}

TEST(PendingTunResume, TurnsTunOnAfterLaunch) {
  CoreSetup s;
  s.prepare({method_line("setSetting", R"(["pendingTunEnable",true])")});
  CompatDriver d(s.options({"--setup"}));
  std::vector<std::string> seen;
  d.wait_events([](const std::vector<std::string>& events) { return !payloads(events, "tun-status").empty(); }, 10s);
  seen = d.take_events();
  EXPECT_EQ(payloads(seen, "tun-status"), std::vector<json>{json(true)});
  EXPECT_EQ(setting(d, "tunModeEnabled"), "true");
  EXPECT_EQ(setting(d, "pendingTunEnable"), "false");
  const auto run = d.finish();
  EXPECT_NE(run.err.find("[TUN] pendingTunEnable: TUN re-enabled after elevation\n"), std::string::npos) << run.err;
}

TEST(PendingTunResume, WithoutTheMainWindowNothingChanges) {
  CoreSetup s;
  s.prepare({method_line("setSetting", R"(["pendingTunEnable",true])")});
  DriverOptions o = s.options({"--setup", "--no-main-window", "--linger", "2500"});
  const auto run = run_compat({}, o);
  EXPECT_NE(run.process.err.find("[TUN] pendingTunEnable: main window unavailable, aborting resume\n"),
            std::string::npos)
      << run.process.err;
  EXPECT_TRUE(payloads(run.events(), "tun-status").empty());
  const auto after = run_compat({method_line("getSetting", R"(["tunModeEnabled",null])"),
                                 method_line("getSetting", R"(["pendingTunEnable",null])")},
                                s.options());
  EXPECT_EQ(after.replies(), (std::vector<std::string>{R"({"ok":{"success":true,"value":null}})",
                                                       R"({"ok":{"success":true,"value":false}})"}));
}

TEST(TunSwitch, EnableRestartsTheRunningCoreAndAFailedEnableRollsBack) {
  CoreSetup s;
  CompatDriver d(s.options());
  ASSERT_EQ(parsed(d.call("saveSubscription", call_args("local:imported", kWork, "Work", nullptr)))["ok"]["success"],
            true);
  ASSERT_EQ(parsed(d.call("setPreferredConfig", call_args("quorvi-db://Work.yaml")))["ok"]["success"], true);
  (void)d.take_events();

  // With TUN off a saved configuration touches no core.
  EXPECT_EQ(d.call("saveTunConfig", R"([{"mtu":9000}])"),
            R"({"ok":{"enabled":false,"message":"TUN 配置已保存","pending":false,"restarted":false,"success":true}})");
  EXPECT_EQ(d.call("getTunConfig", "[]"), R"({"ok":{"config":{"mtu":9000},"success":true}})");
  EXPECT_EQ(
      d.call("toggleTunMode", "[true]"),
      R"({"ok":{"enabled":false,"error":"缺少必要权限，请先进行授权","needsAuth":true,"pending":false,"restarted":false,"success":false}})");
  EXPECT_EQ(payloads(d.take_events(), "tun-status"), std::vector<json>{json(false)});
  ASSERT_EQ(parsed(d.call("grantTunPermissions", "[]"))["ok"]["success"], true);
  s.stubs.set_getcap_line("CAP_NET_ADMIN,CAP_NET_BIND_SERVICE=EIP");

  // No core: the switch waits for the next start.
  EXPECT_EQ(
      d.call("toggleTunMode", "[true]"),
      R"({"ok":{"enabled":true,"message":"TUN 配置已保存，将在下次启动内核时生效","pending":true,"restarted":false,"success":true}})");
  EXPECT_EQ(d.take_events(), std::vector<std::string>{R"({"event":"tun-status","payload":true})"});

  ASSERT_EQ(parsed(d.call("startMihomo", "[]"))["ok"]["success"], true);
  (void)d.take_events();
  // With a core running, the system-proxy switch itself refuses on this platform.
  EXPECT_EQ(d.call("toggleSystemProxy", "[true]"), R"({"err":"当前平台暂不支持自动设置系统代理"})");
  EXPECT_TRUE(d.take_events().empty());
  EXPECT_EQ(
      d.call("toggleTunMode", "[true]"),
      R"({"ok":{"enabled":true,"message":"TUN 模式已启用，内核已重启","pending":false,"restarted":true,"success":true}})");
  auto events = d.take_events();
  std::vector<std::string> order;
  for (const auto& e : events) {
    const std::string name = parsed(e)["event"];
    if (name == "service-restarted" || name == "tun-status") order.push_back(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"({"event":"service-restarted","payload":{"success":true}})",
                                             R"({"event":"tun-status","payload":true})"}));
  const std::string work = read_file(app_data_dir() / "mihomo" / "work-config.yaml");
  const auto tun = work.find("\ntun:\n");
  ASSERT_NE(tun, std::string::npos) << work;
  EXPECT_NE(work.find("\n  enable: true\n", tun), std::string::npos) << work;

  // With TUN on a saved configuration restarts the running core.
  const int before = static_cast<int>(s.script.log("start").size());
  EXPECT_EQ(
      d.call("saveTunConfig", "[]"),
      R"({"ok":{"enabled":true,"message":"TUN 模式已启用，内核已重启","pending":false,"restarted":true,"success":true}})");
  EXPECT_EQ(static_cast<int>(s.script.log("start").size()), before + 2);  // check and run

  // From off, the check refuses TUN: the stored switch goes back.
  EXPECT_EQ(parsed(d.call("toggleTunMode", "[false]"))["ok"]["success"], true);
  (void)d.take_events();
  s.reject_tun();
  const json refused = parsed(d.call("toggleTunMode", "[true]"))["ok"];
  EXPECT_EQ(refused, (json{{"enabled", false},
                           {"error", "配置验证失败: TUN refused"},
                           {"pending", false},
                           {"restarted", false},
                           {"success", false}}));
  events = d.take_events();
  EXPECT_EQ(payloads(events, "tun-status"), std::vector<json>{json(false)});
  EXPECT_EQ(payloads(events, "service-restarted"),
            std::vector<json>{json::parse(R"({"error":"配置验证失败: TUN refused","success":false})")});
  EXPECT_EQ(setting(d, "tunModeEnabled"), "false");
  EXPECT_EQ(d.call("isMihomoRunning", "[]"), R"({"ok":true})");
  d.finish();
  EXPECT_FALSE(s.stubs.looked_up_by_name());
}

TEST(TunSwitch, FreshSettingsAndTheirDefaults) {
  expect_lines({
      {method_line("getProxySettings", "[]"),
       R"({"ok":{"settings":{"allow-lan":false,"external-controller":"","find-process-mode":"always","ipv6":false,"mixed-port":7890,"secret":"","subscription-ua":"MihomoParty"},"success":true}})"},
      {method_line("getTunConfig", "[]"),
       R"({"ok":{"config":{"autoDetectInterface":true,"autoRedirect":false,"autoRoute":true,"autoSetDNS":false,"device":"mihomo","dnsHijack":["any:53"],"mtu":1500,"routeExcludeAddress":[],"stack":"system","strictRoute":false},"success":true}})"},
  });
}
