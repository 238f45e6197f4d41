// The LAN throughput page in the real window, across a veth pair between two network
// namespaces without a default route: the application (with its own desktop session)
// in one, iperf3 and a headless Quorvi in the other. Needs root; the namespaces are this
// run's own and are removed at the end.
//
// The test program starts itself again inside the first namespace under
// scripts/gui-session.sh; that inner run (marked by QUORVI_IPERF_PAGE_PEER) drives the
// page in one application run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gui_harness.hpp"
#include "netns.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPeerVariable = "QUORVI_IPERF_PAGE_PEER";

// ---- the inner run

std::string peer_ns() { return std::getenv(kPeerVariable); }

std::vector<std::string> in_peer(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", peer_ns()});
  return argv;
}

bool listening(const std::vector<std::string>& prefix, int port) {
  std::vector<std::string> argv = prefix;
  for (const char* a : {"/usr/bin/ss", "-ltnH"}) argv.push_back(a);
  const auto r = run(argv);
  return r.out.find(":" + std::to_string(port) + " ") != std::string::npos;
}

std::string text_of(RunningApp& app, const std::string& selector) {
  const auto v =
      app.eval("return document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

// Picks a direction. Its buttons stay disabled until the page has taken the last test's
// end, which may come after the status line says "Finished".
void choose_direction(RunningApp& app, const std::string& direction) {
  const std::string button = "document.querySelector('[data-iperf-direction=\"" + direction + "\"]')";
  ASSERT_TRUE(wait_until([&] { return app.eval("return " + button + ".disabled") == false; }, 15s));
  ASSERT_TRUE(app.click("[data-iperf-direction=\"" + direction + "\"]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return app.eval("return " + button + ".dataset.selected") == "true"; }, 10s));
}

void open(RunningApp& app, const std::string& language) {
  app.eval("localStorage.setItem('language', '" + language +
           "'); window.__leaving = true; setTimeout(() => location.assign('/tools/iperf'), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  ASSERT_TRUE(
      wait_until([&] { return app.eval("return !!document.querySelector('[data-iperf-page]')") == true; }, 20s));
}

// Writes the target field as typing would.
void fill(RunningApp& app, const std::string& text) {
  app.eval(
      "const i = document.querySelector('[data-iperf-target]');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
      nlohmann::json(text).dump() + "); i.dispatchEvent(new Event('input', {bubbles: true})); return null");
}

json status(RunningApp& app) { return app.eval("return await vindrellAPI.iperfStatus()"); }

std::string rate_text(double v) {
  char buf[64];
  if (v >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f Gbps", v / 1e9);
  } else if (v >= 1e6) {
    std::snprintf(buf, sizeof buf, v >= 1e8 ? "%.0f Mbps" : "%.1f Mbps", v / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f Kbps", v / 1e3);
  }
  return buf;
}

// Starts a test from the field and waits for the status line `done`.
void run_from_field(RunningApp& app, const std::string& target, const std::string& done) {
  fill(app, target);
  ASSERT_TRUE(app.click("[data-iperf-start]").contains("ok"));
  // The running badge's spinner has no clock of its own (that would repaint the window
  // several times a second all through the test): it turns with the status updates.
  const std::string spinner = "document.querySelector('[data-iperf-badge=\"running\"] [data-iperf-spinner]')";
  ASSERT_TRUE(wait_until([&] { return app.eval("return !!" + spinner) == true; }, 10s));
  EXPECT_EQ(app.eval("return " + spinner + ".getAnimations().length"), 0);
  const json first_turn = app.eval("return " + spinner + ".style.transform");
  EXPECT_TRUE(wait_until(
      [&] {
        const json turn = app.eval("return " + spinner + "?.style.transform ?? null");
        return turn.is_string() && turn != first_turn;
      },
      10s))
      << first_turn.dump();
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-iperf-status]") == done; }, 40s))
      << text_of(app, "[data-iperf-status]") << " / " << text_of(app, "[data-iperf-error]");
  const json client = status(app)["client"];
  EXPECT_EQ(client["state"], "done") << client.dump();
  EXPECT_NE(text_of(app, "[data-iperf-sender]"), "--");
  EXPECT_NE(text_of(app, "[data-iperf-receiver]"), "--");
  EXPECT_EQ(text_of(app, "[data-iperf-rate]") + " " + text_of(app, "[data-iperf-unit]"),
            rate_text(client["result"]["receiverBitsPerSecond"].get<double>()));
}

void inside_the_namespace() {
  const auto quiet = run_tool({program("quorvi-devtool").string(), "setting-set", "autoCheckUpdate", "false"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // The route to this address names the device's own address; nothing is sent to it.
  // Without a default route there is none.
  AppOptions app_options;
  app_options.env["QUORVI_TEST_ENDPOINTS"] = R"({"lanRouteProbe":"1.1.1.1"})";
  RunningApp app(app_options);
  app.eval("localStorage.setItem('quorvi.iperf', '{\"duration\":5}'); return null");
  open(app, "en-US");

  // ---- the test server runs while the page is open; without a default route it has no
  // address of its own to name.
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-iperf-server-line]") == "Listening · 0.0.0.0:5201"; }, 15s))
      << text_of(app, "[data-iperf-server-line]");
  EXPECT_EQ(status(app)["server"]["running"], true);
  EXPECT_TRUE(listening({}, 5201));

  // ---- invalid targets never reach the back end.
  const json before = status(app)["client"];
  for (const char* target : {"host:0", "a b", "[::1]x", "10.77.0.2:70000"}) {
    SCOPED_TRACE(target);
    fill(app, target);
    EXPECT_EQ(app.eval("return document.querySelector('[data-iperf-error]')"), nullptr);
    ASSERT_TRUE(app.click("[data-iperf-start]").contains("ok"));
    EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-iperf-error]") == "Invalid address"; }, 5s));
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(status(app)["client"], before);
  fill(app, "10.77.0.2");
  EXPECT_EQ(app.eval("return document.querySelector('[data-iperf-error]')"), nullptr);

  // ---- upload and download against iperf3 on the peer.
  {
    Child server(in_peer({"/usr/bin/iperf3", "-s", "-p", "5201"}));
    ASSERT_TRUE(wait_until([&] { return listening(in_peer({}), 5201); }, 10s));
    run_from_field(app, "iperf3://10.77.0.2:5201/", "Finished · 10.77.0.2 · Upload");
    choose_direction(app, "download");
    run_from_field(app, "10.77.0.2", "Finished · 10.77.0.2 · Download");
    server.signal(SIGTERM);
    server.wait(10s);
  }

  // ---- the peer tests this device: its test takes over the display.
  RunOptions client_options;
  client_options.timeout = 30s;
  const auto peer = run(in_peer({"/usr/bin/iperf3", "-c", "10.77.0.1", "-t", "3"}), client_options);
  EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
  EXPECT_TRUE(wait_until(
      [&] { return text_of(app, "[data-iperf-status]") == "10.77.0.2 finished testing this device · Download"; }, 10s))
      << text_of(app, "[data-iperf-status]");
  EXPECT_EQ(status(app)["peer"]["peerSends"], true);

  // ---- nobody serves on the port asked for.
  fill(app, "10.77.0.2:5202");
  ASSERT_TRUE(app.click("[data-iperf-start]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return text_of(app, "[data-iperf-error]") == "Connection refused. The peer has no iperf3 server running.";
      },
      20s))
      << text_of(app, "[data-iperf-error]");

  // ---- the server switch, kept in the settings; leaving the page closes the port.
  ASSERT_TRUE(app.click("[data-iperf-server-switch]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return !listening({}, 5201); }, 10s));
  EXPECT_EQ(app.eval("return JSON.parse(localStorage.getItem('quorvi.iperf')).server"), false);
  ASSERT_TRUE(app.click("[data-iperf-server-switch]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return listening({}, 5201); }, 10s));
  app.eval("await vindrellAPI.navigateTo('/tools/speedtest'); return null");
  EXPECT_TRUE(wait_until([&] { return !listening({}, 5201); }, 10s));
  app.eval("await vindrellAPI.navigateTo('/tools/iperf'); return null");
  EXPECT_TRUE(wait_until([&] { return listening({}, 5201); }, 15s));

  // ---- a Quorvi on the peer is found without a default route and tested in one click.
  const auto home = env().root / "peer";
  for (const char* sub : {"data", "config", "cache", "tmp"}) std::filesystem::create_directories(home / sub);
  DriverOptions options;
  options.prefix = in_peer({"/usr/bin/unshare", "--uts", "sh", "-c", "hostname qv-b && exec \"$0\" \"$@\""});
  options.args = {"--linger", "120000"};
  options.env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"TMPDIR", (home / "tmp").string()}};
  CompatDriver qb(options);
  const std::string served = qb.call("iperfServerStart", "[{}]");
  ASSERT_NE(served.find("\"running\":true"), std::string::npos) << served;
  choose_direction(app, "upload");
  const std::string row = "[data-iperf-device=\"10.77.0.2\"]";
  EXPECT_TRUE(wait_until(
      [&] {
        app.click("[data-iperf-refresh]");
        return wait_until([&] { return text_of(app, row + " [data-iperf-device-name]") == "qv-b"; }, 3s);
      },
      20s, 0ms));
  EXPECT_EQ(text_of(app, row + " [data-iperf-device-detail]"), "Linux · 10.77.0.2:5201");
  ASSERT_TRUE(app.click(row).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-iperf-status]") == "Finished · qv-b · Upload"; }, 40s))
      << text_of(app, "[data-iperf-status]") << " / " << text_of(app, "[data-iperf-error]");
  EXPECT_EQ(app.eval("return document.querySelector('[data-iperf-target]').value"), "10.77.0.2");
  const json served_peer = nlohmann::json::parse(qb.call("iperfStatus", "[]"))["ok"]["peer"];
  EXPECT_EQ(served_peer["state"], "done") << served_peer.dump();
  EXPECT_EQ(served_peer["peer"], "10.77.0.1");

  // ---- drawn in both languages after the test, with the device listed.
  for (const auto& [language, title] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "局域网测速"}, {"en-US", "LAN Throughput Test"}}) {
    open(app, language);
    EXPECT_TRUE(wait_until([&] { return text_of(app, row + " [data-iperf-device-name]") == "qv-b"; }, 15s));
    EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-iperf-sender]") != "--"; }, 10s));
    EXPECT_EQ(app.eval("return document.querySelector('[data-iperf-title]').textContent"), title);
    app.eval("document.querySelector('[data-iperf-devices]').scrollIntoView({block: 'end'}); return null");
    const auto shot = app.screenshot("iperf-" + language);
    EXPECT_GE(shot.value("colours", 0), 16) << shot.dump();
  }
}

TEST(IperfPage, TestsServesAndFindsPeersOnALanWithoutADefaultRoute) {
  if (std::getenv(kPeerVariable)) {
    inside_the_namespace();
    return;
  }
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  NamespacePair lan("qv", "10.77.0", false);
  RunOptions options;
  options.timeout = 270s;
  options.env[kPeerVariable] = lan.b();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto inner = run({"/usr/sbin/ip", "netns", "exec", lan.a(), source_path("scripts/gui-session.sh").string(),
                          self.string(), "--gtest_filter=IperfPage.*"},
                         options);
  EXPECT_EQ(inner.status, 0) << inner.out << "\n" << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
}

}  // namespace
}  // namespace quorvi::test
