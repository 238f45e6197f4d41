// The settings page's LAN transfer panel in the real window, between two network
// namespaces on a veth pair: the application (with its own desktop session) in one, a
// headless Quorvi named lab-b in the other. Needs root; the namespaces are this run's
// own and are removed at the end.
//
// The test program starts itself again inside the first namespace under
// scripts/gui-session.sh; that inner run (marked by QUORVI_SETTINGS_LAN_PEER) drives the
// panel with real clicks in one application run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "gui_harness.hpp"
#include "netns.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPeerVariable = "QUORVI_SETTINGS_LAN_PEER";

// ---- the inner run

std::string text_of(RunningApp& app, const std::string& selector) {
  const auto v = app.eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

bool present(RunningApp& app, const std::string& selector) {
  return app.eval("return !!document.querySelector(" + json(selector).dump() + ")") == true;
}

bool shows(RunningApp& app, const std::string& selector, std::chrono::milliseconds timeout = 15s) {
  return wait_until([&] { return present(app, selector); }, timeout, 100ms);
}

// A real click once the element has stopped moving (panels and tabs animate in).
void click(RunningApp& app, const std::string& selector) {
  ASSERT_TRUE(shows(app, selector)) << selector;
  const std::string rect = "const r = document.querySelector(" + json(selector).dump() +
                           ")?.getBoundingClientRect(); return r ? [r.x, r.y, r.width, r.height].join() : null";
  json last = app.eval(rect);
  EXPECT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(120ms);
        json now = app.eval(rect);
        return std::exchange(last, now) == now;
      },
      5s, 0ms))
      << selector;
  const auto clicked = app.click(selector);
  ASSERT_TRUE(clicked.contains("ok")) << selector << " " << clicked.dump();
}

// Opens the panel. A click on its button right after the panel closed is now and then
// lost in the view, so a missed opening is clicked again.
void open_panel(RunningApp& app) {
  for (int attempt = 0; attempt < 3 && !present(app, "[data-lan-panel]"); ++attempt) {
    click(app, "[data-action=\"lan-open\"]");
    shows(app, "[data-lan-panel]", 3s);
  }
  ASSERT_TRUE(present(app, "[data-lan-panel]"));
}

// Types a code on the panel's keypad, then confirms the send.
// The cells follow the clicks a moment later; a code that does not arrive whole (a
// click lost in a loaded view) is typed again.
void send_code(RunningApp& app, const std::string& code) {
  const auto cells = [&] {
    return app.eval("return document.querySelector('[data-pairing-cells]').dataset.pairingCells");
  };
  for (int attempt = 0; attempt < 3 && cells() != code; ++attempt) {
    click(app, "[data-key=\"clear\"]");
    for (char digit : code) click(app, "[data-key=\"" + std::string(1, digit) + "\"]");
    wait_until([&] { return cells() == code; }, 3s);
  }
  ASSERT_EQ(cells(), code);
  click(app, "[data-action=\"lan-pair\"]");
  click(app, "[role=alertdialog] button:last-of-type");
}

json reply(const std::string& line) {
  const json parsed = json::parse(line, nullptr, false);
  EXPECT_TRUE(parsed.is_object() && parsed.contains("ok")) << line;
  return parsed.is_object() && parsed.contains("ok") ? parsed["ok"] : json();
}

std::string other_code(const std::string& code) {
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  return wrong;
}

// B's discovery: the device offered from `address`, or null.
json discovered(CompatDriver& peer, const std::string& address) {
  const json found = reply(peer.call("backupLanDiscover", "[]"));
  for (const auto& d : found.value("devices", json::array())) {
    if (d.value("address", "") == address) return d;
  }
  return nullptr;
}

void inside_the_namespace() {
  devtool({"setting-set", "autoCheckUpdate", "false"});
  // The route to this address names the device's own address; nothing is sent to it.
  AppOptions app_options;
  app_options.env["QUORVI_TEST_ENDPOINTS"] = R"({"lanRouteProbe":"1.1.1.1"})";
  RunningApp app(app_options);
  app.eval(
      "await vindrellAPI.saveSubscription('local:imported', 'proxies: []\\nrules: []\\n', 'Work', null);"
      "await vindrellAPI.setSetting('active_config', 'quorvi-db://Work.yaml');"
      "localStorage.setItem('language', 'en-US'); await vindrellAPI.navigateTo('/settings'); return null");
  ASSERT_TRUE(shows(app, "[data-tab-body=\"general\"]", 30s));
  click(app, "[data-tab=\"backup\"]");
  ASSERT_TRUE(shows(app, "[data-lan]"));
  app.eval(R"JS(window.__n = []; addEventListener('quorvi:toast', e => window.__n.push(e.detail));
    window.__restore = [];
    addEventListener('profile-updated', e => window.__restore.push(['profile-updated', e.detail]));
    addEventListener('backup-restored', e => window.__restore.push(['backup-restored', e.detail]));
    return null)JS");

  // ---- the peer: a headless Quorvi named lab-b, with one profile of its own.
  const auto home = env().root / "peer";
  for (const char* sub : {"data", "config", "cache", "tmp"}) std::filesystem::create_directories(home / sub);
  DriverOptions options;
  options.prefix = {"/usr/sbin/ip",
                    "netns",
                    "exec",
                    std::getenv(kPeerVariable),
                    "/usr/bin/unshare",
                    "--uts",
                    "sh",
                    "-c",
                    "hostname lab-b && exec \"$0\" \"$@\""};
  options.args = {"--linger", "1000"};
  options.env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"TMPDIR", (home / "tmp").string()},
                 {"TZ", "UTC"}};
  CompatDriver peer(options);
  ASSERT_EQ(reply(peer.call("saveSubscription", R"(["local:imported","proxies: []\nrules: []\n","Home",null])"))
                .value("success", false),
            true);

  // ---- sender: B receives; the page finds it, a wrong code is refused, the right one sends.
  const json receiver = reply(peer.call("backupLanStartReceiver", "[]"));
  const std::string code = receiver.value("pairingCode", "");
  const std::string port = std::to_string(receiver.value("port", 0));
  ASSERT_EQ(code.size(), 6u) << receiver.dump();
  open_panel(app);
  click(app, "[data-action=\"lan-sender\"]");
  const std::string row = "[data-device=\"10.78.0.2:" + port + "\"]";
  ASSERT_TRUE(shows(app, row, 20s)) << text_of(app, "[data-lan-panel]");
  EXPECT_NE(text_of(app, row).find("Quorvi · lab-b"), std::string::npos) << text_of(app, row);
  EXPECT_NE(text_of(app, row).find("10.78.0.2:" + port), std::string::npos) << text_of(app, row);
  click(app, row);
  ASSERT_TRUE(shows(app, "[data-lan-panel=\"pairing\"]"));
  send_code(app, other_code(code));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-pairing-error]") == "配对码错误，请重新输入"; }, 60s))
      << text_of(app, "[data-lan-panel]");
  EXPECT_EQ(app.eval("return document.querySelector('[data-pairing-cells]').dataset.pairingCells"), "");
  EXPECT_EQ(reply(peer.call("backupLanStatus", "[]"))["status"]["state"], "waiting");
  send_code(app, code);
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return window.__n.some(n => n.message === 'Data sent')") == true; }, 60s))
      << app.eval("return window.__n").dump();
  EXPECT_TRUE(wait_until([&] { return !present(app, "[data-lan-panel]"); }, 10s));
  EXPECT_EQ(reply(peer.call("backupLanStatus", "[]"))["status"]["state"], "received");
  peer.call("backupLanStopReceiver", "[]");

  // ---- receiver: the page shows the live code, follows its renewal and imports B's backup.
  open_panel(app);
  click(app, "[data-action=\"lan-receiver\"]");
  ASSERT_TRUE(shows(app, "[data-receiver-code]"));
  const auto own_code = [&] {
    return app.eval("return (await vindrellAPI.backupLanStatus()).status.pairingCode").get<std::string>();
  };
  const std::string first = own_code();
  EXPECT_EQ(app.eval("return document.querySelector('[data-receiver-code]').dataset.receiverCode"), first);
  json me = discovered(peer, "10.78.0.1");
  ASSERT_TRUE(me.is_object()) << "the receiver was not found";
  for (int i = 0; i < 3; ++i) {
    peer.call("backupLanSend", json::array({me, "FULL_BACKUP", other_code(first)}).dump());
  }
  const std::string renewed = own_code();
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelector('[data-receiver-code]')?.dataset.receiverCode") == renewed;
      },
      1s, 50ms));
  me = discovered(peer, "10.78.0.1");
  ASSERT_TRUE(me.is_object()) << "the receiver was not found again";
  const json sent = reply(peer.call("backupLanSend", json::array({me, "FULL_BACKUP", renewed}).dump()));
  EXPECT_EQ(sent.value("success", false), true) << sent.dump();
  EXPECT_TRUE(wait_until(
      [&] { return text_of(app, "[data-receiver-state] .font-medium") == "Backup received from Quorvi · lab-b"; }, 10s))
      << text_of(app, "[data-lan-panel]");
  click(app, "[data-action=\"lan-import\"]");
  click(app, "[role=alertdialog] button:last-of-type");
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return window.__restore.some(e => e[0] === 'backup-restored')") == true; }, 60s))
      << app.eval("return [window.__restore, window.__n]").dump();
  EXPECT_EQ(app.eval("return window.__restore.some(e => e[0] === 'profile-updated' && "
                     "e[1].source === 'backup-restore')"),
            true);
  EXPECT_TRUE(wait_until([&] { return !present(app, "[data-lan-panel]"); }, 10s));

  // ---- closing the panel while waiting stops the receiver.
  open_panel(app);
  click(app, "[data-action=\"lan-receiver\"]");
  ASSERT_TRUE(shows(app, "[data-receiver-state=\"waiting\"]"));
  EXPECT_TRUE(discovered(peer, "10.78.0.1").is_object());
  click(app, "[data-action=\"lan-close\"]");
  EXPECT_TRUE(wait_until([&] { return !present(app, "[data-lan-panel]"); }, 10s));
  EXPECT_EQ(app.eval("return (await vindrellAPI.backupLanStatus()).status.state"), "idle");
  EXPECT_TRUE(discovered(peer, "10.78.0.1").is_null());
  const auto ended = peer.finish();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

TEST(SettingsLan, SendsAndReceivesThroughThePanelBetweenTwoNamespaces) {
  if (std::getenv(kPeerVariable)) {
    inside_the_namespace();
    return;
  }
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  NamespacePair lan("qs", "10.78.0", true);
  RunOptions options;
  options.timeout = 270s;
  options.env[kPeerVariable] = lan.b();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto inner = run({"/usr/sbin/ip", "netns", "exec", lan.a(), source_path("scripts/gui-session.sh").string(),
                          self.string(), "--gtest_filter=SettingsLan.*"},
                         options);
  EXPECT_EQ(inner.status, 0) << inner.out << "\n" << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
}

}  // namespace
}  // namespace quorvi::test
