// The page frame in the real window: start, languages and the boot scripts, navigation,
// the providers entry, the data cache, window buttons and theme events.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

std::string devtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("quorvi-devtool").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_tool(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A fresh start with the automatic update check switched off.
AppOptions quiet(AppOptions options = {}) {
  devtool({"setting-set", "autoCheckUpdate", "false"});
  return options;
}

constexpr const char* kEntryTexts =
    "return [...document.querySelectorAll('[data-sidebar] .nav-entry')].map(a => a.textContent.trim())";

TEST(PageShell, StartsInEnglishWithTheSidebarFooterHeadAndDashboardPlaceholder) {
  RunningApp app(quiet());
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "en-US");
  EXPECT_EQ(app.eval(kEntryTexts), json::parse(R"(["Dashboard","Proxy Groups","Configurations","Connections",)"
                                               R"("Usage","Rules","Overrides","Resources","Tools","Logs",)"
                                               R"("AI Assistant","Settings"])"));
  EXPECT_EQ(app.eval("return document.querySelector('[data-status]').textContent"), "Connected");
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return document.querySelector('[data-version]').textContent") == "v0.3.7"; }, 10s));
  // The six head elements in their order (the bridge is added to the head before the
  // page becomes interactive).
  EXPECT_EQ(app.eval(R"JS(
    const find = [
      () => document.querySelector('title'),
      () => document.querySelector('meta[name="description"]'),
      () => document.querySelector('link[rel="icon"][href="/favicon.ico"]'),
      () => document.getElementById('quorvi-boot-legacy-keys'),
      () => document.getElementById('quorvi-boot-theme'),
      () => document.querySelector('script[src="/brask-compat.js?v=20261123-1"]'),
    ].map(f => f());
    if (find.some(e => !e)) return find.map(e => !!e);
    return [document.title, find[1].content,
            find.every((e, i) => i === 0 || (find[i - 1].compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING))];)JS"),
            json::parse(R"(["Quorvi","A modern network debugging tool powered by Quorvi Core",true])"));
  EXPECT_TRUE(wait_until(
      [&] {
        return devtool({"setting-get", "language"}).find("en-US") != std::string::npos;
      },
      10s))
      << devtool({"setting-get", "language"});
  EXPECT_EQ(app.eval("const p = document.querySelector('[data-placeholder]');"
                     "return [p.dataset.placeholder, p.querySelectorAll('[data-placeholder-block]').length]"),
            json::parse(R"(["dashboard",5])"));
  // The first frames may still be on their way: the drawn frame (text, icons, the
  // placeholder's blocks) has hundreds of colours, a bare or half-drawn one few.
  EXPECT_TRUE(wait_until([&] { return app.screenshot("shell-start-en").value("colours", 0) >= 200; }, 30s, 500ms));
}

TEST(PageShell, StoredLanguageAndLegacyKeysApplyAfterAReload) {
  RunningApp app(quiet());
  app.eval(R"JS(
    localStorage.setItem('language', 'zh_TW');
    localStorage.setItem('pernwick-x', '1');
    localStorage.setItem('pernwick-y', '2');
    localStorage.setItem('quorvi-y', '3');
    setTimeout(() => location.reload(), 0);
    return null)JS");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts)[0] == "仪表盘"; }, 10s)) << app.eval(kEntryTexts);
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "zh-CN");
  EXPECT_EQ(app.eval("return [localStorage.getItem('quorvi-x'), localStorage.getItem('quorvi-y'),"
                     " Object.keys(localStorage).filter(k => k.startsWith('pernwick-'))]"),
            json::parse(R"(["1","3",[]])"));
  EXPECT_TRUE(wait_until([&] { return devtool({"setting-get", "language"}).find("zh-CN") != std::string::npos; }, 10s));
  app.screenshot("shell-start-zh");

  app.eval("localStorage.setItem('language', 'fr'); setTimeout(() => location.reload(), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "en-US");
  EXPECT_EQ(app.eval(kEntryTexts)[0], "Dashboard");
}

TEST(PageShell, EntriesBridgeNavigationAndUnknownPathsMoveWithinTheDocument) {
  RunningApp app(quiet());
  app.eval("window.__m = 1; return null");
  ASSERT_TRUE(app.click("[data-sidebar] a[data-route=\"/nodes\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return location.pathname") == "/nodes/"; }, 10s));
  EXPECT_EQ(
      app.eval("return [window.__m, document.querySelector('[data-sidebar] [data-active=\"true\"]').dataset.route]"),
      json::parse(R"([1,"/nodes"])"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "const p = document.querySelector('[data-placeholder=\"nodes\"]');"
                   "return p ? p.querySelectorAll('.skeleton-grid [data-placeholder-block]').length : 0") == 6;
      },
      10s));

  ASSERT_TRUE(app.click("[data-sidebar] a[data-route=\"/logs\"]", 1, "ctrl").contains("ok"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.eval("return [location.pathname, window.__m]"), json::parse(R"(["/nodes/",1])"));

  app.request({{"cmd", "emit"}, {"event", "navigate-to"}, {"payloads", {"#/settings.HTML"}}});
  EXPECT_TRUE(wait_until([&] { return app.eval("return location.pathname") == "/settings/"; }, 10s))
      << app.eval("return location.pathname");
  EXPECT_EQ(nlohmann::json(app.eval("return await vindrellAPI.navigateTo('/settings')")),
            nlohmann::json::parse(R"({"success":true,"path":"/settings","skipped":true})"));
  app.eval("await vindrellAPI.navigateTo('/tools/iperf'); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelector('[data-sidebar] [data-active=\"true\"]')?.dataset.route") ==
               "/tools";
      },
      10s));
  EXPECT_EQ(app.eval("return [location.pathname, window.__m]"), json::parse(R"(["/tools/iperf/",1])"));

  app.eval("setTimeout(() => location.assign('/nope'), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return document.title") == "404: This page could not be found."; }, 10s));
  EXPECT_EQ(app.eval("const n = document.querySelector('[data-not-found]');"
                     "return [n.querySelector('h1').textContent, n.querySelector('p').textContent]"),
            json::parse(R"(["404","This page could not be found."])"));
}

TEST(PageShell, ThemeColourEventsRecolourThePageAndBadColoursChangeNothing) {
  RunningApp app(quiet());
  app.request({{"cmd", "emit"}, {"event", "theme-color-changed"}, {"payloads", {"FF0000"}}});
  const std::string read =
      "const s = document.documentElement.style;"
      "return [s.getPropertyValue('--theme-color-rgb'), s.getPropertyValue('--primary'),"
      " !!document.getElementById('theme-color-override')]";
  EXPECT_TRUE(wait_until([&] { return app.eval(read) == json::parse(R"(["255, 0, 0","0 100% 50%",true])"); }, 10s))
      << app.eval(read);
  app.request({{"cmd", "emit"}, {"event", "theme-color-changed"}, {"payloads", {"zzz"}}});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.eval(read), json::parse(R"(["255, 0, 0","0 100% 50%",true])"));
}

TEST(PageShell, TheMaximiseGlyphFollowsTheWindowState) {
  Child wm({"/usr/bin/openbox", "--sm-disable"});
  RunningApp app(quiet());
  app.eval(R"JS(
    window.__states = [];
    vindrellAPI.onWindowStateChanged(p => window.__states.push(p));
    return null)JS");
  const std::string glyph = "return document.querySelector('[data-window-button=\"maximize\"] svg')?.dataset.glyph";
  EXPECT_EQ(app.eval(glyph), "maximize");
  ASSERT_TRUE(app.request({{"cmd", "window"}, {"action", "maximize"}}).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__states.some(s => s.maximized)") == true; }, 15s));
  EXPECT_TRUE(wait_until([&] { return app.eval(glyph) == "restore"; }, 10s));
  app.screenshot("shell-maximized");
  ASSERT_TRUE(app.request({{"cmd", "window"}, {"action", "unmaximize"}}).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval(glyph) == "maximize"; }, 15s));
}

// Work declares the file provider p1; the fake core lists p1 and a compatible p9.
constexpr std::string_view kWorkWithProvider =
    "x-profile: work\n"
    "proxy-providers:\n"
    "  p1:\n"
    "    type: file\n"
    "    path: ./p1.yaml\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

struct RunningWork {
  FakeCoreScript script{json::parse(R"({"run":{"mixed_port":-1},
      "providers":{"p1":{"vehicleType":"File"},"p9":{"vehicleType":"Compatible"}}})")};
  ToolStubs stubs;
  std::unique_ptr<RunningApp> app;

  explicit RunningWork(std::string_view yaml) {
    install_fake_core();
    AppOptions options;
    options.env = stubs.app_env();
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    app = std::make_unique<RunningApp>(quiet(options));
    const auto saved = app->eval("const r = await vindrellAPI.saveSubscription('local:imported', " +
                                 nlohmann::json(std::string(yaml)).dump() +
                                 ", 'Work', null);"
                                 "await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Work.yaml');"
                                 "return r");
    EXPECT_EQ(saved.value("success", false), true) << saved.dump();
  }
};

TEST(PageShell, TheProvidersEntryAppearsNinthWhileTheProfileHasProviders) {
  RunningWork work(kWorkWithProvider);
  RunningApp& app = *work.app;
  EXPECT_EQ(app.eval(kEntryTexts).size(), 12u);
  const auto started = app.eval("return await vindrellAPI.startMihomo()");
  EXPECT_EQ(started.value("success", false), true) << started.dump();
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts).size() == 13; }, 3s)) << app.eval(kEntryTexts);
  EXPECT_EQ(app.eval(kEntryTexts)[8], "Providers");
}

TEST(PageShell, AProfileWithoutProvidersKeepsTwelveEntries) {
  RunningWork work("x-profile: plain\nrules:\n  - MATCH,DIRECT\n");
  RunningApp& app = *work.app;
  app.eval("await vindrellAPI.startMihomo(); return null");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(app.eval(kEntryTexts).size(), 12u) << app.eval(kEntryTexts);
}

TEST(PageShell, TheDataCacheFillsInvalidatesAndRefillsAgainstTheRunningCore) {
  RunningWork work(kWorkWithProvider);
  RunningApp& app = *work.app;
  const auto started = app.eval("return await vindrellAPI.startMihomo()");
  ASSERT_EQ(started.value("success", false), true) << started.dump();
  const std::string keys =
      "return ['subscriptionsCache','activeConfigCache','proxyModeCache','mihomoConfigCache']"
      ".map(k => sessionStorage.getItem(k))";
  // The start's own refill brings the running profile in.
  const auto filled = [&] {
    const auto v = app.eval(keys);
    return v[0].is_string() && v[1] == "\"quorvi-db://Work.yaml\"" && v[2] == "\"rule\"" && v[3].is_string();
  };
  EXPECT_TRUE(wait_until(filled, 15s)) << app.eval(keys);

  std::this_thread::sleep_for(2s);  // the start's own passes settle
  app.eval(R"JS(
    window.__cache = [];
    window.addEventListener('quorvi-cache-updated', e => window.__cache.push(e.detail));
    window.dispatchEvent(new CustomEvent('quorvi-cache-invalidate', {detail: {scope: 'nope'}}));
    return null)JS");
  const nlohmann::json seen = app.eval("return window.__cache");
  for (const auto* key : {"activeConfigCache", "proxyModeCache", "mihomoConfigCache"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), nlohmann::json{{"key", key}, {"stale", true}}), seen.end())
        << key << " " << seen.dump();
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), nlohmann::json{{"key", "ipInfoCache"}}), seen.end()) << seen.dump();
  const auto gets = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& line : work.script.log("request")) {
      if (line.value("method", "") == "GET" && line.value("path", "") == path) ++n;
    }
    return n;
  };
  const auto rules_before = gets("/rules");
  EXPECT_TRUE(wait_until(
      [&] {
        return gets("/configs") > 0 && gets("/connections") > 0 && gets("/rules") > rules_before &&
               gets("/providers/proxies") > 0 && gets("/providers/rules") > 0;
      },
      2s));

  std::this_thread::sleep_for(2s);
  const auto rules_now = gets("/rules");
  app.eval(
      "for (let i = 0; i < 3; i++) window.dispatchEvent(new CustomEvent('profile-updated', {detail: {source: 't'}}));"
      "return null");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(gets("/rules"), rules_now + 1);

  app.eval("await vindrellAPI.stopMihomo(); return null");
  app.eval(R"JS(
    window.__down = [];
    window.addEventListener('quorvi-mihomo-runtime-unavailable', e => window.__down.push(e.detail.message));
    window.dispatchEvent(new CustomEvent('quorvi-cache-invalidate', {detail: {scope: 'all'}}));
    return null)JS");
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__down.length > 0") == true; }, 10s));
  const auto message = app.eval("return window.__down[0]");
  EXPECT_TRUE(message.is_string() &&
              message.get<std::string>().find("failed to connect unix socket") != std::string::npos)
      << message;
}

TEST(PageShell, EventNoticesAndInputGuards) {
  RunningApp app(quiet());
  const std::string notices =
      "return [...document.querySelectorAll('[data-notice-layer] .notice')].map(n =>"
      " [n.dataset.noticeType, n.querySelector('.notice-title').textContent, "
      "n.querySelector('.notice-body').textContent])";
  // A bridge method with a default whose back-end call fails is announced.
  app.eval("await vindrellAPI.readLocalTextFile('relative.yaml'); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : app.eval(notices)) {
          if (n[2].get<std::string>().starts_with("Brask API readLocalTextFile failed: ")) return true;
        }
        return false;
      },
      10s))
      << app.eval(notices).dump();
  app.eval(R"JS(
    document.querySelectorAll('[data-notice-layer] .notice-close').forEach(b => b.click());
    window.__refresh = [];
    window.addEventListener('profile-updated', e => window.__refresh.push(e.detail));
    return null)JS");
  app.request({{"cmd", "emit"},
               {"event", "tray-action"},
               {"payloads",
                {{{"action", "toggle-tun"}, {"result", {{"success", true}}}},
                 {{"action", "stop-core"}, {"result", {{"status", 500}, {"error", "busy"}}}}}}});
  app.request(
      {{"cmd", "emit"}, {"event", "mihomo-start-failed"}, {"payloads", {{{"error", "the core would not start"}}}}});
  // The start's own notices (no core is installed) may still come in between.
  const auto shows = [&](const json& wanted) {
    const auto shown = app.eval(notices);
    return std::find(shown.begin(), shown.end(), wanted) != shown.end();
  };
  EXPECT_TRUE(wait_until([&] { return shows(json::parse(R"(["error","Stop Core failed","busy"])")); }, 10s))
      << app.eval(notices).dump();
  EXPECT_TRUE(wait_until([&] { return shows(json::parse(R"(["error","Error","the core would not start"])")); }, 10s))
      << app.eval(notices).dump();
  EXPECT_FALSE(shows(json::parse(R"(["success","Success","Tray action completed"])")));
  EXPECT_EQ(nlohmann::json(app.eval("return window.__refresh")),
            nlohmann::json::parse(R"([{"source":"tray","action":"toggle-tun"}])"));

  // Reload keys do nothing; the context menu only opens in text fields.
  app.eval(R"JS(
    window.__m = 1;
    window.__menus = [];
    document.addEventListener('contextmenu', e => setTimeout(() => window.__menus.push(
      [e.target.tagName, e.defaultPrevented])), true);
    document.body.insertAdjacentHTML('beforeend',
      '<input id="guard-input" style="position:fixed;left:300px;top:300px;z-index:2147483647">');
    return null)JS");
  ASSERT_TRUE(app.click("#guard-input").contains("ok"));
  app.key({"ctrl+r", "F12"});
  // The field's menu last: an open menu takes the pointer.
  ASSERT_TRUE(app.click("[data-sidebar-footer]", 3).contains("ok"));
  ASSERT_TRUE(app.click("#guard-input", 3).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__menus.length") == 2; }, 10s));
  EXPECT_EQ(app.eval("return [window.__m, window.__menus]"), json::parse(R"([1,[["FOOTER",true],["INPUT",false]]])"));
}

TEST(PageShell, TheAutomaticUpdateCheckOffersANewerRelease) {
  const json listing = {{"tag_name", "v9.9.9"},
                        {"name", "Quorvi 9.9.9"},
                        {"body", "Faster start\nSee [notes](https://release.test/notes) for more"},
                        {"html_url", "https://release.test/Wexo318/Quorvi/releases/tag/v9.9.9"},
                        {"published_at", "2026-01-01T00:00:00Z"}};
  Standin release(
      json::array({{{"path", "/repos/Wexo318/Quorvi/releases/latest"},
                    {"headers", {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}}},
                    {"body", listing.dump()}}}));
  AppOptions options;
  options.env["QUORVI_TEST_ENDPOINTS"] =
      json{{"appReleaseApi", release.url("")}, {"appReleaseWeb", "https://release.test"}}.dump();
  RunningApp app(options);
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return !!document.querySelector('[data-update-dialog]')") == true; }, 20s))
      << app.err();
  EXPECT_EQ(app.eval(R"JS(
    const d = document.querySelector('[data-update-dialog]');
    return [d.querySelector('h2').textContent, d.querySelector('p').textContent,
            [...d.querySelectorAll('[data-changelog-line]')].map(l => l.textContent),
            [...d.querySelectorAll('[data-changelog-line] a')].map(a => a.textContent)])JS"),
            json::parse(R"x(["New version available","Quorvi v9.9.9 is available (current 0.3.7)",)x"
                        R"x(["Faster start","See notes for more"],["notes"]])x"));
  app.screenshot("shell-update-offer");
  const auto requests = release.log("request");
  ASSERT_EQ(requests.size(), 1u);
  bool accept = false;
  for (const auto& header : requests[0]["headers"]) {
    if (header[0] == "Accept" && header[1] == "application/vnd.github+json") accept = true;
  }
  EXPECT_TRUE(accept) << requests[0].dump();
}

TEST(PageShell, NoUpdateCheckWhenItIsSwitchedOff) {
  Standin release(json::array({{{"path", "/repos/Wexo318/Quorvi/releases/latest"}, {"body", "{}"}}}));
  AppOptions options;
  options.env["QUORVI_TEST_ENDPOINTS"] = json{{"appReleaseApi", release.url("")}}.dump();
  RunningApp app(quiet(options));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(release.log("request").empty());
}

}  // namespace
}  // namespace quorvi::test
