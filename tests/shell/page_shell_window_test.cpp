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

// A fresh start with the automatic update check switched off.
// These tests draw as WebKit chooses on a display without a GPU (accelerated compositing
// on a software GL), the path the other window tests leave out to save CPU time.
AppOptions quiet(AppOptions options = {}) {
  devtool({"setting-set", "autoCheckUpdate", "false"});
  options.env.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
  return options;
}

constexpr const char* kEntryTexts =
    "return [...document.querySelectorAll('[data-sidebar] .nav-entry')].map(a => a.textContent.trim())";

TEST(PageShell, StartsInEnglishAndFollowsThemeEvents) {
  RunningApp app(quiet());
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "en-US");
  // The entries are there before their texts.
  const auto entries = json::parse(R"(["Dashboard","Proxy Groups","Configurations","Connections",)"
                                   R"("Usage","Rules","Overrides","Resources","Tools","Logs",)"
                                   R"("AI Assistant","Settings"])");
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts) == entries; }, 10s)) << app.eval(kEntryTexts);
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
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return !!document.querySelector('[data-dashboard] [data-card-grid]')") == true; }, 10s));
  // The first frames may still be on their way: the drawn frame (text, icons, the
  // placeholder's blocks) has hundreds of colours, a bare or half-drawn one few.
  EXPECT_TRUE(wait_until([&] { return app.screenshot("shell-start-en").value("colours", 0) >= 200; }, 30s, 500ms));

  // ---- theme events: the theme colour; a bad one changes nothing.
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

  // The background picture: quotes, brackets and backslashes leave its address; a blur
  // under full opacity scales it and lays white over it.
  app.request({{"cmd", "emit"},
               {"event", "apply-custom-background"},
               {"payloads", json::parse(R"([{"imageData":null,"imagePath":"/t/a(1).png","opacity":40,"blur":8}])")}});
  const std::string style = "return document.getElementById('custom-background-style')?.textContent ?? null";
  EXPECT_TRUE(wait_until([&] { return app.eval(style).is_string(); }, 10s));
  const auto css = app.eval(style).get<std::string>();
  for (const auto* part : {"a1.png", "blur(8px)", "scale(1.1)", "rgba(255, 255, 255, 0.6)"}) {
    EXPECT_NE(css.find(part), std::string::npos) << part << " in " << css;
  }
  EXPECT_EQ(css.find("a(1)"), std::string::npos) << css;
  app.request({{"cmd", "emit"}, {"event", "clear-custom-background"}, {"payloads", {nullptr}}});
  EXPECT_TRUE(wait_until([&] { return app.eval(style).is_null(); }, 10s));

  // An appearance mode the page does not know is the dynamic one.
  app.request({{"cmd", "emit"}, {"event", "appearance-mode-changed"}, {"payloads", {"mica"}}});
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return document.body.classList.contains('appearance-dynamic')") == true; }, 10s))
      << app.eval("return document.body.className");

  // An event emitted while a call runs reaches the page before the call's answer, even
  // with other calls' answers on their way at the same time.
  EXPECT_EQ(app.eval(R"JS(
    const order = [];
    const release = await window.__BRASK__.listen('theme-color-changed', () => order.push('event'));
    for (let i = 0; i < 30; i++) {
      const others = Array.from({length: 20}, () => vindrellAPI.getThemeColor());
      await vindrellAPI.setThemeColor(i % 2 ? '#112233' : '#223344');
      order.push('answer');
      await Promise.all(others);
    }
    release();
    return order.join(' ') === Array(30).fill('event answer').join(' ') || order)JS"),
            true);
}

TEST(PageShell, StoredLanguageLegacyKeysAndNavigation) {
  RunningApp app(quiet());
  app.eval(R"JS(
    localStorage.setItem('language', 'zh_TW');
    localStorage.setItem('pernwick-x', '1');
    localStorage.setItem('pernwick-y', '2');
    localStorage.setItem('quorvi-y', '3');
    window.__leaving = true; setTimeout(() => location.reload(), 0);
    return null)JS");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts)[0] == "仪表盘"; }, 10s)) << app.eval(kEntryTexts);
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "zh-CN");
  EXPECT_EQ(app.eval("return [localStorage.getItem('quorvi-x'), localStorage.getItem('quorvi-y'),"
                     " Object.keys(localStorage).filter(k => k.startsWith('pernwick-'))]"),
            json::parse(R"(["1","3",[]])"));
  EXPECT_TRUE(wait_until([&] { return devtool({"setting-get", "language"}).find("zh-CN") != std::string::npos; }, 10s));
  // Names for assistive technology are Chinese too.
  const char* labels =
      "return [...document.querySelectorAll('[data-window-button]'), document.querySelector('.menu-button'),"
      " document.querySelector('section[aria-live]')].map(e => e?.getAttribute('aria-label') ?? null)";
  EXPECT_TRUE(wait_until(
      [&] { return app.eval(labels) == json::parse(R"(["最小化","最大化","关闭","菜单","通知 alt+T"])"); }, 10s))
      << app.eval(labels);

  app.eval(
      "localStorage.setItem('language', 'fr'); window.__leaving = true; setTimeout(() => location.reload(), 0); return "
      "null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_EQ(app.eval("return document.documentElement.lang"), "en-US");
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts)[0] == "Dashboard"; }, 10s)) << app.eval(kEntryTexts);

  // ---- navigation within the document.
  app.eval("window.__m = 1; return null");
  ASSERT_TRUE(app.click("[data-sidebar] a[data-route=\"/nodes\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return location.pathname") == "/nodes/"; }, 10s));
  EXPECT_EQ(
      app.eval("return [window.__m, document.querySelector('[data-sidebar] [data-active=\"true\"]').dataset.route]"),
      json::parse(R"([1,"/nodes"])"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return !!document.querySelector('[data-nodes]')") == true; }, 10s));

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

  app.eval("window.__leaving = true; setTimeout(() => location.assign('/nope'), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  // The title comes with the document's head, the body's text after it: wait for both.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return document.title === '404: This page could not be found.' && "
                   "!!document.querySelector('[data-not-found] p')") == true;
      },
      10s))
      << app.eval("return [document.title, document.body?.innerHTML.slice(0, 300) ?? null]");
  EXPECT_EQ(app.eval("const n = document.querySelector('[data-not-found]');"
                     "return [n.querySelector('h1').textContent, n.querySelector('p').textContent]"),
            json::parse(R"(["404","This page could not be found."])"));
}

TEST(PageShell, WindowButtonsAndTheDarkThemeFollowTheWindowAndTheBridge) {
  Child wm({"/usr/bin/openbox", "--sm-disable"});
  RunningApp app(quiet());
  app.eval(R"JS(
    window.__states = [];
    vindrellAPI.onWindowStateChanged(p => window.__states.push(p));
    return null)JS");
  const std::string glyph = "return document.querySelector('[data-window-button=\"maximize\"] svg')?.dataset.glyph";
  EXPECT_EQ(app.eval(glyph), "maximize");
  const auto state = [&](const char* key) { return app.state().value(key, false); };
  // A click lands where the page last laid the button out: after a resize, wait until the
  // page has the window's new width.
  const auto laid_out = [&] {
    return wait_until([&] { return app.eval("return window.innerWidth") == app.state().value("width", -1); }, 10s);
  };
  ASSERT_TRUE(app.request({{"cmd", "window"}, {"action", "maximize"}}).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__states.some(s => s.maximized)") == true; }, 15s));
  EXPECT_TRUE(wait_until([&] { return app.eval(glyph) == "restore"; }, 10s));
  app.screenshot("shell-maximized");
  ASSERT_TRUE(app.request({{"cmd", "window"}, {"action", "unmaximize"}}).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval(glyph) == "maximize"; }, 15s));
  EXPECT_TRUE(laid_out());

  // ---- the title bar's own buttons.
  ASSERT_TRUE(app.click("[data-window-button=\"maximize\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return state("maximized"); }, 15s)) << app.state().dump();
  EXPECT_TRUE(wait_until([&] { return app.eval(glyph) == "restore"; }, 10s));
  EXPECT_TRUE(laid_out());
  ASSERT_TRUE(app.click("[data-window-button=\"maximize\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return !state("maximized"); }, 15s)) << app.state().dump();
  EXPECT_TRUE(laid_out());
  ASSERT_TRUE(app.click("[data-window-button=\"minimize\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return state("minimized"); }, 15s)) << app.state().dump();
  // What the tray's "show" does: show, unminimise and focus.
  app.eval("await vindrellAPI.showWindow(); return null");
  EXPECT_TRUE(wait_until([&] { return !state("minimized") && state("visible"); }, 15s)) << app.state().dump();
  ASSERT_TRUE(app.click("[data-window-button=\"close\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return !state("visible"); }, 15s)) << app.state().dump();
  EXPECT_TRUE(state("exists"));
  ASSERT_TRUE(app.request({{"cmd", "window"}, {"action", "show"}}).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return state("visible"); }, 15s));

  // ---- a dark theme chosen through the bridge holds across a reload.
  const std::string theme =
      "return [document.documentElement.classList.contains('dark'),"
      " document.body.classList.contains('theme-dark'), localStorage.getItem('quorvi-resolved-theme')]";
  app.eval("await vindrellAPI.setTheme('dark'); return null");
  EXPECT_TRUE(wait_until([&] { return app.eval(theme) == json::parse(R"([true,true,"dark"])"); }, 10s))
      << app.eval(theme);
  app.eval("window.__leaving = true; setTimeout(() => location.reload(), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_EQ(app.eval(theme), json::parse(R"([true,true,"dark"])"));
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
    AppOptions options;
    options.env = stubs.app_env();
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    app = std::make_unique<RunningApp>(quiet(options));
    app->install_core_after_autostart();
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
  EXPECT_TRUE(wait_until([&] { return app.eval(kEntryTexts).size() == 13; }, 15s)) << app.eval(kEntryTexts);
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
  // Each refill of the rule list ends with its cache written (the page's mark counted in
  // __rulesWritten); the request counts below are read only once such a mark is in.
  app.eval(R"JS(
    window.__cache = [];
    window.__rulesWritten = 0;
    window.addEventListener('quorvi-cache-updated', e => {
      window.__cache.push(e.detail);
      if (e.detail.key === 'matchRulesCache' && !e.detail.stale) window.__rulesWritten++;
    });
    window.dispatchEvent(new CustomEvent('quorvi-cache-invalidate', {detail: {scope: 'nope'}}));
    return null)JS");
  const auto rules_written = [&] { return app.eval("return window.__rulesWritten").get<int>(); };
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
        return rules_written() >= 1 && gets("/configs") > 0 && gets("/connections") > 0 &&
               gets("/rules") > rules_before && gets("/providers/proxies") > 0 && gets("/providers/rules") > 0;
      },
      30s));

  // Three updates in a row make one refill: one more rule request, one more mark.
  const auto rules_now = gets("/rules");
  const int written_now = rules_written();
  app.eval(
      "for (let i = 0; i < 3; i++) window.dispatchEvent(new CustomEvent('profile-updated', {detail: {source: 't'}}));"
      "return null");
  EXPECT_TRUE(wait_until([&] { return rules_written() > written_now; }, 30s));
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
  // The core is gone, so its log is complete: the three updates made no second refill.
  EXPECT_EQ(gets("/rules"), rules_now + 1);
}

// The notices the frame shows, read from the page: [type, title, body].
constexpr const char* kNotices =
    "return [...document.querySelectorAll('[data-notice-layer] .notice')].map(n =>"
    " [n.dataset.noticeType, n.querySelector('.notice-title').textContent, "
    "n.querySelector('.notice-body').textContent])";

// Event notices, page downloads, every route drawn in both languages and the input
// guards, in one application run.
TEST(PageShell, NoticesDownloadsScreenshotsAndInputGuards) {
  const auto downloads = env().home / "Downloads";
  std::filesystem::create_directories(downloads);
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  RunningApp app(quiet());

  // ---- notices. A bridge method with a default whose back-end call fails is announced;
  // the start announces what it could not do (no core is installed): close notices
  // until none come for a while.
  app.eval("await vindrellAPI.readLocalTextFile('relative.yaml'); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : app.eval(kNotices)) {
          if (n[2].get<std::string>().starts_with("Brask API readLocalTextFile failed: ")) return true;
        }
        return false;
      },
      10s))
      << app.eval(kNotices).dump();
  const std::string close_all =
      "document.querySelectorAll('[data-notice-layer] .notice-close').forEach(b => b.click()); return null";
  EXPECT_TRUE(wait_until(
      [&] {
        app.eval(close_all);
        std::this_thread::sleep_for(2500ms);
        return app.eval(kNotices).empty();
      },
      20s, 0ms))
      << app.eval(kNotices).dump();
  // A notice leaves after 3 s, and under load the emits below can take longer than that:
  // record each notice as it is drawn.
  app.eval(R"JS(
    window.__refresh = [];
    window.addEventListener('profile-updated', e => window.__refresh.push(e.detail));
    window.__shown = [];
    new MutationObserver(records => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('notice')) window.__shown.push([n.dataset.noticeType,
          n.querySelector('.notice-title').textContent, n.querySelector('.notice-body').textContent]);
      }
    }).observe(document.body, {childList: true, subtree: true});
    return null)JS");
  app.request({{"cmd", "emit"},
               {"event", "tray-action"},
               {"payloads", json::parse(R"(["junk", 42, {},
                                {"action":"restart-core","result":{"status":"204"}},
                                {"action":"toggle-tun","result":{"success":true}},
                                {"action":"stop-core","result":{"status":500}},
                                {"action":"switch-config","result":{"filePath":"quorvi-db://H.yaml"}}])")}});
  // Payloads of another shape (the first three above, the empty one here) show nothing.
  app.request({{"cmd", "emit"},
               {"event", "mihomo-start-failed"},
               {"payloads", json::parse(R"([{}, {"error": "  "}, {"error": "Core: died"}])")}});
  app.request({{"cmd", "emit"}, {"event", "mihomo-autostart"}, {"payloads", {{{"success", false}}}}});
  const char* shown = "return window.__shown";
  // The emits above answer once the events are queued; the page's own warnings come
  // after the back end's notices are drawn.
  EXPECT_TRUE(wait_until([&] { return app.eval(shown).size() >= 5; }, 10s)) << app.eval(shown).dump();
  app.eval(R"JS(
    for (let i = 0; i < 2; i++) window.dispatchEvent(new CustomEvent('brask-compat-warning',
      {detail: {method: 'getTunStatus', reason: 'backend-error', error: 'x'}}));
    return null)JS");
  const auto expected = json::parse(R"([
      ["success","Success","Core started / restarted"],
      ["error","Stop Core failed","Unknown error"],
      ["success","Success","Tray action completed"],
      ["error","Core","died"],
      ["error","Error","Core autostart failed: Unknown error"],
      ["error","Error","Brask API getTunStatus failed: x"]])");
  EXPECT_TRUE(wait_until([&] { return app.eval(shown) == expected; }, 10s))
      << app.eval(shown).dump()
      << app.eval("return [location.pathname, document.querySelector('[data-notice-layer]')?.outerHTML ?? null]");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.eval(shown), expected);
  EXPECT_EQ(nlohmann::json(app.eval("return window.__refresh")),
            nlohmann::json::parse(R"([{"source":"tray","action":"restart-core"},
                                      {"source":"tray","action":"toggle-tun"},
                                      {"source":"tray","action":"switch-config","activeConfig":"quorvi-db://H.yaml"}])"));
  app.eval(close_all);

  // ---- a file the page makes is saved, and a second one never replaces it.
  app.eval(R"JS(
    const a = document.createElement('a');
    a.id = 'download-probe';
    a.textContent = 'download';
    a.download = 'a.txt';
    a.href = URL.createObjectURL(new Blob(['x'], {type: 'text/plain'}));
    a.style.cssText = 'position:fixed;left:400px;top:300px;z-index:2147483647;padding:8px;background:#fff';
    document.body.appendChild(a);
    return null)JS");
  ASSERT_TRUE(app.click("#download-probe").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::exists(downloads / "a.txt") && read_file(downloads / "a.txt") == "x"; }, 15s))
      << app.err();
  write_file(downloads / "a.txt", "kept");
  ASSERT_TRUE(app.click("#download-probe").contains("ok"));
  // The second file appears under its name before its content is written.
  const auto second = downloads / "a (1).txt";
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(second) && read_file(second) == "x"; }, 15s))
      << app.err();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 2);
  EXPECT_EQ(read_file(downloads / "a.txt"), "kept");
  app.eval("document.getElementById('download-probe').remove(); return null");

  // ---- every route drawn, in both languages: the title bar, the sidebar in the
  // language and the route's content.
  struct Route {
    std::string path, content, name;
  };
  const std::vector<Route> routes = {
      {"/", "[data-dashboard]", "root"}, {"/nodes", "[data-nodes]", "nodes"}, {"/nope", "[data-not-found]", "nope"}};
  for (const auto& [language, first] :
       std::vector<std::pair<std::string, std::string>>{{"en-US", "Dashboard"}, {"zh-CN", "仪表盘"}}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(language + " " + route.path);
      app.eval("localStorage.setItem('language', '" + language +
               "'); window.__leaving = true; setTimeout(() => location.assign('" + route.path + "'), 0); return null");
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(app.wait_ready(30s));
      const std::string drawn =
          "return [!!document.querySelector('[data-titlebar]'), "
          "!!document.querySelector('" +
          route.content +
          "'), "
          "document.querySelector('[data-sidebar] .nav-entry')?.textContent.trim()]";
      EXPECT_TRUE(wait_until([&] { return app.eval(drawn) == json{true, true, first}; }, 10s)) << app.eval(drawn);
      app.eval(close_all);
      json shot;
      EXPECT_TRUE(wait_until(
          [&] {
            shot = app.screenshot("shell-" + language + "-" + route.name);
            return shot.is_object() && shot.value("colours", 0) >= 16;
          },
          20s, 500ms))
          << shot.dump();
    }
  }

  // ---- input guards: the context menu only opens in text fields; reload and the
  // developer keys do nothing, even in a field.
  app.eval(
      "localStorage.setItem('language', 'en-US'); window.__leaving = true; setTimeout(() => location.assign('/'), 0); "
      "return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  app.eval(R"JS(
    window.__m = 1;
    window.__guards = [];
    document.addEventListener('contextmenu', e => setTimeout(() => window.__guards.push(
      ['contextmenu', e.target.tagName === 'INPUT', e.isTrusted, e.defaultPrevented])), true);
    window.addEventListener('keydown', e => setTimeout(() => window.__guards.push(
      ['keydown', e.key, e.isTrusted, e.defaultPrevented])), true);
    document.body.insertAdjacentHTML('beforeend',
      '<input id="guard-input" style="position:fixed;left:300px;top:300px;z-index:2147483647">');
    return null)JS");
  ASSERT_TRUE(app.click("#guard-input").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return document.activeElement.id") == "guard-input"; }, 10s));
  app.key({"ctrl+r", "F12", "ctrl+shift+i"});
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__guards.length") == 3; }, 10s));
  // The field's menu last: an open menu takes the pointer.
  ASSERT_TRUE(app.click("body", 3).contains("ok"));
  ASSERT_TRUE(app.click("#guard-input", 3).contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__guards.length") == 5; }, 10s))
      << app.eval("return window.__guards");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.eval("return [window.__m, location.pathname, window.__guards]"),
            json::parse(R"([1,"/",[["keydown","r",true,true],["keydown","F12",true,true],)"
                        R"(["keydown","I",true,true],["contextmenu",false,true,true],)"
                        R"(["contextmenu",true,true,false]]])"));
}

// The automatic update check, one release answer after another (each reload checks
// again).
TEST(PageShell, TheAutomaticUpdateCheckOffersOnlyANewerRelease) {
  const auto route = [](int status, std::string body) {
    return json::array({{{"path", "/repos/Wexo318/Quorvi/releases/latest"},
                         {"status", status},
                         {"headers", {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}}},
                         {"body", std::move(body)}}});
  };
  const json listing = {{"tag_name", "v9.9.9"},
                        {"html_url", "https://elsewhere.example/x"},
                        {"body", "one\nsee [notes](https://example.org/n) now"},
                        {"published_at", "2026-01-02T03:04:05Z"}};
  Standin release(route(200, listing.dump()));
  AppOptions options;
  options.env["QUORVI_TEST_ENDPOINTS"] =
      json{{"appReleaseApi", release.url("")}, {"appReleaseWeb", "https://release.test"}}.dump();
  RunningApp app(options);
  const std::string dialog = "return !!document.querySelector('[data-update-dialog]')";
  // The check goes out as the shell mounts; on a loaded machine its answer and the
  // dialog's draw took over 5 s.
  EXPECT_TRUE(wait_until([&] { return app.eval(dialog) == true; }, 20s)) << app.err();
  const auto requests = release.log("request");
  ASSERT_EQ(requests.size(), 1u);
  bool accept = false;
  for (const auto& header : requests[0]["headers"]) {
    if (header[0] == "Accept" && header[1] == "application/vnd.github+json") accept = true;
  }
  EXPECT_TRUE(accept) << requests[0].dump();
  EXPECT_EQ(app.eval(R"JS(
    const d = document.querySelector('[data-update-dialog]');
    return [d.querySelector('h2').textContent, d.querySelector('p').textContent, d.querySelector('h3').textContent,
            [...d.querySelectorAll('[data-changelog-line]')].map(l => l.textContent),
            [...d.querySelectorAll('[data-changelog-line] a')].map(a => a.textContent)])JS"),
            json::parse(R"x(["New version available","Quorvi v9.9.9 is available (current 0.3.7)","What's new",)x"
                        R"x(["one","see notes now"],["notes"]])x"));
  app.screenshot("shell-update-offer");

  // The links go to the system browser, the release link to the release host.
  app.eval(R"JS(
    window.__opened = [];
    vindrellAPI.openExternal = async url => { window.__opened.push(url); return {success: true}; };
    document.querySelector('[data-changelog-line] a').id = 'changelog-link';
    return null)JS");
  ASSERT_TRUE(app.click("#changelog-link").contains("ok"));
  ASSERT_TRUE(app.click("[data-update-view]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__opened.length") == 2; }, 30s));
  EXPECT_EQ(app.eval("return [window.__opened, location.href]"),
            json::parse(R"([["https://example.org/n","https://release.test/Wexo318/Quorvi/releases/tag/v9.9.9"],)"
                        R"("brask://localhost/"])"));

  // No offer for a refusal, the running version or an answer that is not JSON.
  const std::vector<json> no_offer = {route(403, listing.dump()), route(200, json{{"tag_name", "v0.3.7"}}.dump()),
                                      route(200, "<html>not json</html>")};
  for (const auto& answer : no_offer) {
    SCOPED_TRACE(answer.dump());
    release.set_routes(answer);
    const auto before = release.log("request").size();
    app.eval("window.__leaving = true; setTimeout(() => location.reload(), 0); return null");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(app.wait_ready(30s));
    EXPECT_TRUE(wait_until([&] { return release.log("request").size() == before + 1; }, 10s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(app.eval(dialog), false);
  }

  // Switched off: no request at all.
  release.set_routes(route(200, listing.dump()));
  app.eval(
      "await vindrellAPI.setSetting('autoCheckUpdate', false); window.__leaving = true; setTimeout(() => "
      "location.reload(), 0); return null");
  const auto before = release.log("request").size();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(release.log("request").size(), before);
  EXPECT_EQ(app.eval(dialog), false);
}

}  // namespace
}  // namespace quorvi::test
