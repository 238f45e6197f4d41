// The dashboard and the proxy groups page in the real window, against the real back end
// and the fake core: one application run per page, checks one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// The node and group names here must match those work_scenario gives the fake core, because the
// checks look for the same names in the page and in the controller requests. HK-01 and JP-01 stand
// in both groups, which is why selectors below name the group as well as the node.
constexpr std::string_view kWork =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-01, type: ss, server: 127.0.0.1, port: 1002, cipher: aes-128-gcm, password: x}\n"
    "  - {name: \"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP-02\", type: ss, server: 127.0.0.1, port: 1003, cipher: "
    "aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-01, JP-01, \"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP-02\"]}\n"
    "  - {name: Auto, type: url-test, proxies: [HK-01, JP-01], url: 'http://127.0.0.1:9/generate_204', interval: "
    "300}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// The same bytes as the third node's name in kWork. The scenario, the selectors and the expected
// requests are built from this constant, so a change to either spelling has to be made in both
// places.
const std::string kJp02 = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP-02";

// A core of the older era (as a user who pinned such a version runs), whose history
// lists the oldest sample first.
json work_scenario() {
  // HK-01 has two samples, 99 and then 102, so a page that took the first would show 99ms where
  // the nodes test expects 102ms. The three empty connection items are the 3 that the dashboard
  // check waits for. GLOBAL starts on DIRECT, which gives the switch to global mode an exit to
  // change.
  json s = json::parse(R"({"run":{"mixed_port":-1}, "era":"v1.19",
      "proxies":{"DIRECT":{"type":"Direct"},"REJECT":{"type":"Reject"},
                 "HK-01":{"type":"Shadowsocks","history":[{"time":"2026-01-01T00:00:00.5+08:00","delay":99},
                                                          {"time":"2026-01-01T00:10:00.123456789+08:00","delay":102}]},
                 "JP-01":{"type":"Shadowsocks"},
                 "PROXY":{"type":"Selector","now":"HK-01"},
                 "Auto":{"type":"URLTest","all":["HK-01","JP-01"]},
                 "GLOBAL":{"type":"Selector","now":"DIRECT"}},
      "connections":{"items":[{},{},{}]}})");
  // The entries that use kJp02 are added in code because a raw string keeps its backslashes, and
  // JSON has no \x escape. The two member lists follow here since both contain that name.
  s["proxies"][kJp02] = json{{"type", "Shadowsocks"}};
  s["proxies"]["PROXY"]["all"] = json::array({"HK-01", "JP-01", kJp02});
  s["proxies"]["GLOBAL"]["all"] = json::array({"PROXY", "Auto", "HK-01", "JP-01", kJp02, "DIRECT"});
  return s;
}

// The profile Work saved and preferred, the fake core installed, the tools stubbed.
struct WorkApp {
  // Members are destroyed in reverse order, so the application goes first, while the script and
  // the stubs whose environment it was given still exist. Moving app above them would turn that
  // round.
  FakeCoreScript script{work_scenario()};
  ToolStubs stubs;
  std::unique_ptr<RunningApp> app;

  // The steps depend on their order. The fake core and the setting are in place before the launch,
  // and the profile is saved through the running page. The autostart is then waited for, and a
  // start and stop of Work leave it active with the core stopped. The last reload gives the tests
  // a page that loaded in that state.
  WorkApp() {
    install_fake_core();
    devtool({"setting-set", "autoCheckUpdate", "false"});
    AppOptions options;
    options.env = stubs.app_env();
    // The script's variables are laid over those of the stubs, so the script's value wins where
    // both set the same one.
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    options.env["QUORVI_TEST_ENDPOINTS"] = json{{"emojiBase", "http://127.0.0.1:9/emoji"}}.dump();
    app = std::make_unique<RunningApp>(options);
    // The profile goes through dump because its newlines and quotes have to be escaped to form a
    // valid JavaScript string literal. The fixed path is used when the answer to the save has no
    // filePath.
    const auto saved =
        app->eval("const r = await vindrellAPI.saveSubscription('local:imported', " + json(std::string(kWork)).dump() +
                  ", 'Work', null);"
                  "await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Work.yaml');"
                  "return r");
    EXPECT_EQ(saved.value("success", false), true) << saved.dump();
    // The launch's own autostart starts the core: wait until it has, so that it cannot
    // start it again after the stop below; every check starts from a stopped core.
    EXPECT_TRUE(wait_until([&] { return app->eval("return await vindrellAPI.isMihomoRunning()") == true; }, 30s));
    // The autostart runs the minimal configuration when it comes before the profile: a
    // start of Work makes it the active configuration either way.
    app->eval(
        "await vindrellAPI.stopMihomo(); await vindrellAPI.startMihomo('quorvi-db://Work.yaml');"
        "await vindrellAPI.stopMihomo(); return null");
    reload();
  }

  // "METHOD PATH BODY" of every controller request so far.
  std::vector<std::string> requests() const {
    // The log is read anew on each call. A check that cares about one action takes the size
    // beforehand and looks from that index on. A request without a body becomes its method and
    // path alone, such as "GET /configs", with no blank at the end.
    std::vector<std::string> out;
    for (const auto& line : script.log("request")) {
      std::string body = line.value("body", "");
      if (body == "{}") body.clear();  // the pages send an empty object with every request
      out.push_back(line.value("method", "") + " " + line.value("path", "") + (body.empty() ? "" : " " + body));
    }
    return out;
  }

  // The navigation waits for a zero timer so that eval can answer before its page goes away, and
  // the pause keeps wait_ready from being met by the page that is leaving. Everything a test has
  // put on window is lost here, so recorders and replaced functions have to be installed again
  // afterwards. The assertion ends only this helper, not the calling test.
  void reload(const std::string& path = "/") {
    app->eval("window.__leaving = true; setTimeout(() => location.assign('" + path + "'), 0); return null");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(app->wait_ready(30s));
  }
};

// Whether `wanted` appear in `all` in this order (others may come between).
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted, size_t from = 0) {
  // The next search begins here, one past the last match. With all = A, X, B and wanted = A, B,
  // the searches start at 0 and 1 and succeed; wanted = B, A fails because nothing follows B. An
  // entry wanted twice therefore has to occur twice.
  size_t at = from;
  for (const auto& w : wanted) {
    // The start is held to the size because an iterator past end() would be undefined behaviour.
    // With from beyond the list the search runs over nothing and a wanted entry counts as missing.
    auto it = std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(at, all.size())), all.end(), w);
    if (it == all.end()) return false;
    at = static_cast<size_t>(it - all.begin()) + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The names of the threads of process `pid`.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // Each directory under task is one thread, and its comm file ends in a newline. That has to
    // go, since the caller counts names by whole-string equality.
    std::string name = read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

// These constants are function bodies for eval. The ids come in document order, so comparing the
// array checks the arrangement of the cards as well as which ones are there.
constexpr const char* kCards =
    "return [...document.querySelectorAll('[data-card-grid] [data-card-id]')].map(c => c.dataset.cardId)";
// A missing element gives null instead of an exception, so a poll made before the page has drawn
// it just compares unequal and is tried again.
constexpr const char* kBanner = "return document.querySelector('[data-dashboard-banner]')?.textContent ?? null";
constexpr const char* kBadge = "return document.querySelector('[data-status-badge]')?.textContent ?? null";

// The sections share one application and each starts from what the one before left: the core is
// started, hidden and shown again, switched between modes and stopped, and the layout is edited
// after that. A section that changes the fake core's script puts work_scenario back before the
// next one relies on it.
TEST(DashboardPage, ControlsTheCoreAndKeepsTheLayout) {
  WorkApp work;
  RunningApp& app = *work.app;
  // Events are collected from the start because a check that began listening after its action
  // could miss one. The list serves both the start and the stop check, and ends with the page at
  // the first reload.
  app.eval(R"JS(
    window.__profile = [];
    window.addEventListener('profile-updated', e => window.__profile.push(e.detail));
    return null)JS");
  // Every banner the page shows, in turn: one lasts three seconds, and a check that reads
  // only the current one can miss it while a loaded machine answers slowly.
  app.eval(R"JS(
    window.__banners = [];
    new MutationObserver(() => {
      const b = document.querySelector('[data-dashboard-banner]');
      const t = b ? b.textContent : null;
      if (window.__banners.at(-1) !== t) window.__banners.push(t);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
    return null)JS");
  // Take this count before an action and hand it to banner_since afterwards, so that an equal text
  // from an earlier section is left out. The list also holds null for the times without a banner.
  // A text that directly follows itself is not added again, so a repeated banner counts only if
  // the earlier one has gone or another came between.
  const auto banners_so_far = [&] { return app.eval("return window.__banners.length").get<size_t>(); };
  // Whether banner `text` has been shown since `from` banners were.
  const auto banner_since = [&](size_t from, const std::string& text, std::chrono::milliseconds limit) {
    return becomes(app, "return window.__banners.slice(" + std::to_string(from) + ").includes(" + json(text).dump() + ")",
                   true, limit);
  };

  // ---- defaults with the core stopped.
  EXPECT_TRUE(wait_until([&] { return app.eval(kBadge) == "Not running"; }, 15s)) << app.eval(kBadge);
  EXPECT_TRUE(
      becomes(app, kCards, json::parse(R"(["network-info","network-control","proxy-mode","ip-address","traffic-chart"])")))
      << app.eval(kCards);
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('[data-card-placeholder]')].length"), 0);
  EXPECT_TRUE(becomes(app, "return !!document.querySelector('[data-card-id=\"ip-address\"] [data-ip-card]')", true));
  // The speed lines draw their own card.
  EXPECT_TRUE(becomes(app, "return !!document.querySelector('[data-card-id=\"traffic-chart\"] canvas')", true));
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return document.querySelector('[data-config-name]').textContent") == "Work.yaml"; }, 10s));
  // find gives npos when the words are absent, so the check asks for a title that contains them
  // and leaves the rest of the title open.
  EXPECT_NE(app.eval("return document.querySelector('[data-info-column=\"connections\"]').title")
                .get<std::string>()
                .find("Service not running"),
            std::string::npos);

  // ---- start.
  size_t mark = banners_so_far();
  // The mark is taken before the press, since the banner can already be on show when press returns
  // and a later mark would skip it.
  ASSERT_TRUE(press(app, "[data-action=\"start\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "Service started", 20s)) << app.eval("return window.__banners") << app.err();
  EXPECT_TRUE(becomes(app, kBadge, "Running", 5s)) << app.eval(kBadge);
  // The button names no configuration, so the filePath in the event shows that the start ran Work,
  // which the constructor left active.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return window.__profile.some(d => d.source === 'dashboard' && d.action === 'service-started' &&"
                   " d.filePath === 'quorvi-db://Work.yaml')") == true;
      },
      5s))
      << app.eval("return window.__profile");
  // One eval reads the three values together, so they belong to the same moment. The count 3 comes
  // from the scenario's three connection items and HK-01 from PROXY's current node; the last value
  // asks for at least two traffic samples in the session cache.
  const std::string overview =
      "const s = JSON.parse(sessionStorage.getItem('dashboardRuntimeCache') || '{}');"
      "return [document.querySelector('[data-info-column=\"connections\"] [data-info-value]').textContent,"
      " document.querySelector('[data-current-node]').textContent, (s.trafficSamples || []).length >= 2]";
  EXPECT_TRUE(becomes(app, overview, json::parse(R"(["3","HK-01",true])"), 15s)) << app.eval(overview);

  // ---- lightweight mode: the hidden page leaves the core alone for longer than its
  // slowest poll; shown again, it catches up with what changed meanwhile.
  EXPECT_EQ(app.eval("const r = await vindrellAPI.enterLightweightMode(); return r && r.success === true"), true);
  // The shell's state and the page's visibility are awaited separately because one can lag behind
  // the other. The scenario must not change while the page still counts as visible, or an ordinary
  // poll would show the new count.
  ASSERT_TRUE(wait_until([&] { return !app.state()["visible"].get<bool>(); }, 5s));
  ASSERT_TRUE(wait_until([&] { return app.eval("return document.visibilityState") == "hidden"; }, 5s));
  // No thread of the application polls the machine's memory meanwhile (WebKit's monitor
  // is named after its last 15 letters).
  const auto threads = thread_names(app.pid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "PressureMonitor"), 0) << joined(threads);
  // Five connections in place of three make a poll visible: one that got through would turn the
  // shown count from 3 to 5.
  auto busier = work_scenario();
  busier["connections"]["items"] =
      json::array({json::object(), json::object(), json::object(), json::object(), json::object()});
  work.script.set(busier);
  // The wait is turned round here. It passes when seven seconds go by without a change, so this
  // line takes its full time on a good run.
  EXPECT_FALSE(wait_until([&] { return app.eval(overview) != json::parse(R"(["3","HK-01",true])"); }, 7s))
      << app.eval(overview);
  // Shown again, the count catches up at once: the polls start over when the page is
  // shown, so the next one comes five seconds later. Timed in the page, from its being
  // shown to the new count, so that a slow machine's late answers to the test do not count.
  app.eval(R"JS(
    window.__shownAt = null; window.__caughtUpAt = null;
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && window.__shownAt === null) window.__shownAt = performance.now();
    });
    new MutationObserver(() => {
      const v = document.querySelector('[data-info-column="connections"] [data-info-value]');
      if (v && v.textContent === '5' && window.__caughtUpAt === null) window.__caughtUpAt = performance.now();
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
    return null)JS");
  EXPECT_EQ(app.eval("const r = await vindrellAPI.showWindow(); return r && r.success === true"), true);
  ASSERT_TRUE(wait_until([&] { return app.state()["visible"].get<bool>(); }, 5s));
  EXPECT_TRUE(becomes(app, overview, json::parse(R"(["5","HK-01",true])"), 15s)) << app.eval(overview);
  // The limit of 4000 ms lies under the five-second interval, so a poll made on being shown passes
  // and one that waits out a whole interval does not.
  const json caught_up = app.eval("return window.__caughtUpAt - window.__shownAt");
  EXPECT_TRUE(caught_up.is_number() && caught_up.get<double>() < 4000)
      << caught_up.dump() << " ms from shown to the new count";
  // The compat show leaves the mode's flag set; an exit must still stop the core.
  devtool({"setting-set", "lightweightModeActive", "false"});
  // Going back to three connections restores the shared scenario, and the wait for 3 also shows
  // that the polls go on after the first one that caught up.
  work.script.set(work_scenario());
  EXPECT_TRUE(becomes(app, overview, json::parse(R"(["3","HK-01",true])"), 15s)) << app.eval(overview);

  // ---- global mode: the exit first, then the mode, then the connections.
  const size_t before = work.requests().size();
  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-proxy-mode=\"global\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "Switched to Global Mode", 10s)) << app.eval("return window.__banners");
  EXPECT_TRUE(in_order(
      work.requests(),
      {"PUT /proxies/GLOBAL {\"name\":\"HK-01\"}", "PATCH /configs {\"mode\":\"global\"}", "DELETE /connections"},
      before))
      << joined(work.requests());
  // The cache holds JSON text, so the expected string includes its own quotation marks.
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return sessionStorage.getItem('proxyModeCache')") == "\"global\""; }, 5s))
      << app.eval("return sessionStorage.getItem('proxyModeCache')");
  // The setting is asked for through devtool and not through the page, so a mode kept just in the
  // page's session storage would not pass. The search accepts the value anywhere in the setting's
  // text.
  EXPECT_TRUE(wait_until(
      [&] {
        return devtool({"setting-get", "kernel"}).find("\"global\"") != std::string::npos;
      },
      5s))
      << devtool({"setting-get", "kernel"});

  // Rule mode is restored first, so that the refused switch below is a real change and there is an
  // earlier mode for the page to return to.
  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-proxy-mode=\"rule\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "Switched to Rule Mode", 10s)) << app.eval("return window.__banners");
  auto failing = work_scenario();
  // Just the PATCH is made to fail. The other requests keep their usual answers, and the message
  // "nope" has to travel from the core's reply into the banner.
  failing["routes"] = json::parse(R"([{"method":"PATCH","path":"/configs","status":500,"json":{"message":"nope"}}])");
  work.script.set(failing);
  std::this_thread::sleep_for(3500ms);  // the earlier banner times out
  // Counted after both successful switches, because their PATCH to global would otherwise satisfy
  // the search for the failed one.
  const size_t before_failure = work.requests().size();

  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-proxy-mode=\"global\"]").contains("ok"));
  // The streamed values are worked out only when the check fails. They tell the possible causes
  // apart: a disabled button, another element lying over its centre, a stale mode cache, or an
  // unexpected reply among the last 1500 characters of the response log.
  EXPECT_TRUE(banner_since(mark, "Failed to switch proxy mode: nope", 10s))
      << app.eval(kBanner) << app.eval(R"JS(
        const b = document.querySelector('[data-proxy-mode="global"]');
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return [b.disabled, b.getAttribute('aria-pressed'), hit ? hit.outerHTML.slice(0, 200) : null,
                sessionStorage.getItem('proxyModeCache'), window.__banners])JS")
      << [&] {
           std::string out;
           for (const auto& r : work.script.log("response")) out += r.dump() + "\n";
           return out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
         }();
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return document.querySelector('[data-proxy-mode][aria-pressed=\"true\"]').dataset.proxyMode") ==
               "rule";
      },
      5s));
  // A read of the configuration has to come somewhere after the refused PATCH; that is where the
  // page can learn which mode the core is still in.
  EXPECT_TRUE(in_order(work.requests(), {"PATCH /configs {\"mode\":\"global\"}", "GET /configs"}, before_failure))
      << joined(work.requests());
  work.script.set(work_scenario());

  // ---- system proxy: the back end refuses on this platform; the switch stays off.
  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-switch=\"system-proxy\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "当前平台暂不支持自动设置系统代理", 10s)) << app.eval("return window.__banners");
  // The switch is read after a pause, so that one which turned itself on a moment after the banner
  // would still be caught.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.eval("return document.querySelector('[data-switch=\"system-proxy\"]').getAttribute('aria-checked')"),
            "false");

  // ---- TUN: a refused grant, then a granted one.
  work.stubs.set_status("pkexec", 126);
  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-switch=\"tun\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "授权失败，请重试", 15s)) << app.eval("return window.__banners");
  EXPECT_EQ(app.eval("return document.querySelector('[data-switch=\"tun\"]').getAttribute('aria-checked')"), "false");
  bool pkexec_setcap = false;
  for (const auto& line : work.stubs.log()) {
    // The line must begin with the pkexec stub's path and name setcap after it. That shows the
    // capability was requested through pkexec; a direct call of setcap would not match.
    if (line.starts_with(work.stubs.tool("pkexec")) && line.find(work.stubs.tool("setcap")) != std::string::npos)
      pkexec_setcap = true;
  }
  EXPECT_TRUE(pkexec_setcap) << joined(work.stubs.log());
  std::filesystem::remove(work.stubs.dir() / "pkexec.status");  // back to the stub's default: run the tool
  // The stream is opened before the press, so that the tun-status event the press causes comes
  // while the test is already listening. The pause after it lets the banner of the refusal time
  // out.
  auto events = app.events();
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(press(app, "[data-switch=\"tun\"]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelector('[data-switch=\"tun\"]').getAttribute('aria-checked')") ==
               "true";
      },
      30s))
      << app.eval("return window.__banners");
  bool tun_event = false;
  // Fifty reads of 200 ms allow about ten seconds when nothing arrives. An unrelated event uses up
  // a read as well, so the loop ends even if other events keep coming.
  for (int i = 0; i < 50 && !tun_event; ++i) {
    const auto event = events.read(200ms);
    if (event && event->value("event", "") == "tun-status" && (*event)["payload"] == true) tun_event = true;
  }
  EXPECT_TRUE(tun_event);

  // ---- stop.
  std::this_thread::sleep_for(3500ms);
  mark = banners_so_far();
  ASSERT_TRUE(press(app, "[data-action=\"stop\"]").contains("ok"));
  EXPECT_TRUE(banner_since(mark, "Service stopped", 20s)) << app.eval("return window.__banners");
  EXPECT_TRUE(becomes(app, kBadge, "Not running", 5s)) << app.eval(kBadge);
  // The expected [0,true,true] means that the cached connection list was emptied, the stop was
  // announced to the page's listeners and the restart button is disabled. The old count of 3 must
  // not outlive the core.
  const std::string stopped =
      "return [JSON.parse(sessionStorage.getItem('dashboardRuntimeCache')).connections.length,"
      " window.__profile.some(d => d.action === 'service-stopped'),"
      " document.querySelector('[data-action=\"restart\"]').disabled]";
  EXPECT_TRUE(becomes(app, stopped, json::parse("[0,true,true]"), 5s)) << app.eval(stopped);

  // ---- migration of a stored legacy layout.
  app.eval(R"JS(await vindrellAPI.setSetting('quorvi-dashboard-config', [
      {id: 'system-proxy-card', type: 'system-proxy', enabled: true, order: 3},
      {id: 'tun-mode-card', type: 'tun-mode', enabled: false, order: 5}]); return null)JS");
  // The page converts the layout while it loads. The two old cards become one network-control
  // card: system-proxy was on with order 3, tun-mode was off with order 5, and the result is on
  // with order 3.
  work.reload();
  EXPECT_TRUE(wait_until([&] { return app.eval(kCards) == json::parse(R"(["network-control"])"); }, 10s))
      << app.eval(kCards);
  const auto stored = app.eval("return JSON.parse(localStorage.getItem('quorvi-dashboard-config'))");
  // One merged card and twelve that are switched off make 13. This is an assertion because the
  // loop below indexes up to 12. The first entry keeps order 3 while the others take their own
  // index, so entry 3 has order 3 as well.
  ASSERT_EQ(stored.size(), 13u) << stored.dump();
  // Equality of ordered_json depends on the order of the keys. Converting to plain json compares
  // the names and values alone.
  EXPECT_EQ(nlohmann::json(stored[0]),
            nlohmann::json::parse(R"({"id":"network-control","type":"network-control","enabled":true,"order":3})"));
  for (size_t i = 1; i < 13; ++i) {
    EXPECT_EQ(stored[i]["enabled"], false);
    EXPECT_EQ(stored[i]["order"], i);
  }

  // ---- edit: two images through the library, remove them, a keyboard drag.
  ASSERT_TRUE(press(app, "[data-action=\"customize\"]").contains("ok"));
  // Two rounds are needed to see both kinds of id: one image gets the plain id "image", the other
  // an id with a suffix. The presses are repeated until they answer ok, since each one's target
  // appears as a result of the press before.
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(wait_until([&] { return press(app, "[data-action=\"add-card\"]").contains("ok"); }, 5s));
    ASSERT_TRUE(wait_until([&] { return press(app, "[data-library-item=\"image\"]").contains("ok"); }, 5s));
    ASSERT_TRUE(wait_until([&] { return press(app, "[data-library-add]").contains("ok"); }, 5s));
    EXPECT_TRUE(wait_until(
        [&] {
          return app.eval(
                     "return [...document.querySelectorAll('[data-notice-layer] .notice-body')].some(n =>"
                     " n.textContent === 'Added to dashboard')") == true;
        },
        5s));
    std::this_thread::sleep_for(400ms);
  }
  std::string instance;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto value =
            app.eval("return (await vindrellAPI.getSetting('quorvi-dashboard-config')).value.map(c => c.id)");
        bool base = false;
        // The suffix is made at run time, eight characters from a-z and 0-9 after "image#", so the
        // test cannot know it beforehand. It is picked out of the stored layout and kept for the
        // selector of the removal.
        for (const auto& id : value) {
          const auto text = id.get<std::string>();
          if (text == "image") base = true;
          if (std::regex_match(text, std::regex("^image#[a-z0-9]{8}$"))) instance = text;
        }
        return base && !instance.empty();
      },
      5s));
  // The removal of image files is replaced by a recorder that reports success, so the check sees
  // which ids the page asks to delete, and in which order. The replacement lasts until the next
  // reload.
  app.eval(R"JS(
    window.__removed = [];
    const original = vindrellAPI.removeDashboardImage;
    vindrellAPI.removeDashboardImage = async (...a) => { window.__removed.push(a[0]); return {success: true}; };
    return null)JS");
  ASSERT_TRUE(press(app, "[data-remove-card=\"" + instance + "\"]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return press(app, "[data-remove-card=\"image\"]").contains("ok"); }, 5s));
  // The two removals end differently. The suffixed instance disappears from the layout, while the
  // plain image entry stays and is switched off, so the expected list is the single pair image,
  // false.
  const std::string stored_ids =
      "return (await vindrellAPI.getSetting('quorvi-dashboard-config')).value"
      ".filter(c => c.type === 'image').map(c => [c.id, c.enabled])";
  EXPECT_TRUE(wait_until([&] { return app.eval(stored_ids) == json::parse(R"([["image",false]])"); }, 5s))
      << app.eval(stored_ids);
  EXPECT_EQ(app.eval("return window.__removed"), json::array({instance, "image"}));

  // Both stored copies of the layout are cleared, the setting and the one in localStorage, so that
  // the reload finds no edited layout and falls back on the five default cards.
  app.eval(
      "await vindrellAPI.setSetting('quorvi-dashboard-config', null); "
      "localStorage.removeItem('quorvi-dashboard-config');"
      "return null");
  work.reload();
  ASSERT_TRUE(wait_until([&] { return app.eval(kCards).size() == 5; }, 10s));
  ASSERT_TRUE(press(app, "[data-action=\"customize\"]").contains("ok"));

  // ---- a keyboard drag. A resize event ends it, and the shell sends a few in its first
  // moments after a load (repaint nudges): the drag starts once they are over. The
  // sensor listens for the next key only a moment after it starts, and the drop target
  // follows a move on a later frame: each key waits for the page to take the one before.
  // On a loaded machine a nudge can still come later and cancel the drag (the card goes
  // back to its own place): the whole drag is then tried again, from the same order.
  const json before_drag = app.eval(kCards);
  // One step to the right exchanges network-control at index 1 with proxy-mode at index 2; the
  // other three cards keep their places.
  const json dragged = json::parse(R"(["network-info","proxy-mode","network-control","ip-address","traffic-chart"])");
  // One try of the whole drag: focus the handle, pick up with space, move with Right, drop with
  // space. It returns false at the first step that does not take effect, which leaves the decision
  // to try again to the loop below.
  const auto drag_once = [&] {
    std::this_thread::sleep_for(1500ms);
    const std::string focus_handle =
        "const h = document.querySelector('[data-drag-handle=\"network-control\"]'); h?.focus();"
        "return !!h && document.activeElement === h";
    const std::string pressed =
        "return document.querySelector('[data-drag-handle=\"network-control\"]').getAttribute('aria-pressed')";
    if (app.eval(pressed) == "true") app.key({"Escape"});  // what a cancelled try left
    // Setting the focus and confirming it happen in one eval. The keys that follow are meant for
    // the focused element, so without it the space would not reach the handle.
    if (!wait_until([&] { return app.eval(focus_handle) == true; }, 5s)) return false;
    app.key({"space"});
    if (!wait_until([&] { return app.eval(pressed) == "true"; }, 5s)) return false;
    // The move needs the cards' places, measured a frame or more after the start: a key
    // that comes earlier moves nothing and is pressed again.
    const std::string moved =
        "return /translate3d\\(-?[1-9]/.test(document.querySelector('[data-card-id=\"proxy-mode\"]').style.transform)";
    // The neighbour moves aside once the step has been taken. The pattern wants a horizontal shift
    // that begins with a non-zero digit, so translate3d(-210px matches and translate3d(0px does
    // not. Right is repeated only while nothing has shifted, because a second step that took
    // effect would carry the card one place too far.
    bool shifted = false;
    for (int attempt = 0; attempt < 3 && !shifted; ++attempt) {
      app.key({"Right"});
      shifted = wait_until([&] { return app.eval(moved) == true; }, 2s);
    }
    if (!shifted) return false;
    std::this_thread::sleep_for(200ms);
    app.key({"space"});
    return wait_until([&] { return app.eval(kCards) == dragged; }, 5s);
  };
  // The body runs after a failed try, at most three times. It stops the test if the order has
  // changed, since another step to the right from there could not lead to the expected order.
  for (int attempt = 0; attempt < 3 && !drag_once(); ++attempt) {
    ASSERT_EQ(app.eval(kCards), before_drag) << "a failed drag must leave the order as it was";
  }
  // The loop ends in the same way after a success and after three failures, so the result is
  // decided here.
  EXPECT_TRUE(wait_until([&] { return app.eval(kCards) == dragged; }, 1s))
      << app.eval(kCards)
      << app.eval(
             "return [document.querySelector('[id^=\"DndLiveRegion\"]')?.textContent ?? null,"
             " [...document.querySelectorAll('[data-notice-layer] .notice-body')].map(n => n.textContent)]");
  const std::string shown_orders =
      "return (await vindrellAPI.getSetting('quorvi-dashboard-config')).value.filter(c => c.enabled)"
      ".sort((a, b) => a.order - b.order).map(c => [c.id, c.order])";
  // The numbers saved with the cards have to follow the new arrangement: proxy-mode gets 1 and
  // network-control 2, with 0 to 4 in use and no gaps.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(shown_orders) ==
               json::parse(R"([["network-info",0],["proxy-mode",1],["network-control",2],["ip-address",3],)"
                           R"(["traffic-chart",4]])");
      },
      5s))
      << app.eval(shown_orders);

  // ---- the newest layout is the one stored, even when an older write finishes last.
  app.eval(R"JS(
    const original = vindrellAPI.setSetting;
    let first = true;
    vindrellAPI.setSetting = async (...a) => {
      if (first && a[0] === 'quorvi-dashboard-config') {
        first = false;
        await new Promise(r => { window.__releaseHeldLayoutWrite = r; });
        try { return await original(...a); } finally { window.__heldLayoutWriteDone = true; }
      }
      return original(...a);
    };
    return null)JS");
  // The wrapper installed above holds back the first layout write until the test releases it and
  // passes later ones straight on. This removal causes the held write; the removal of ip-address
  // below causes the newer one that overtakes it.
  ASSERT_TRUE(press(app, "[data-remove-card=\"proxy-mode\"]").contains("ok"));
  // The next card is pressed where it now stands, with the first write still held: it is
  // held until the test lets it go, so the card row cannot have waited for it however
  // slowly a loaded machine draws (two cores running window tests beside a build took
  // over 8 s).
  ASSERT_TRUE(wait_until([&] { return app.eval(kCards).size() == 4; }, 30s, 20ms))
      << app.eval(
             "return {cards: [...document.querySelectorAll('[data-card-grid] [data-card-id]')].map(c => c.dataset.cardId),"
             " held: typeof window.__releaseHeldLayoutWrite, pageAge: performance.now(),"
             " stored: localStorage.getItem('quorvi-dashboard-config')?.length ?? null}");
  // The release function comes into being inside the held call, so its presence proves that the
  // first write has begun before the second removal is made.
  ASSERT_TRUE(
      wait_until([&] { return app.eval("return typeof window.__releaseHeldLayoutWrite === 'function'") == true; }, 10s));
  ASSERT_TRUE(press(app, "[data-remove-card=\"ip-address\"]").contains("ok"));
  app.eval("window.__releaseHeldLayoutWrite(); return null");
  // The flag is set in a finally block, so it appears whether the held write succeeded or failed.
  // The comparison must not start earlier, because the older layout could still land after it.
  ASSERT_TRUE(wait_until([&] { return app.eval("return window.__heldLayoutWriteDone === true") == true; }, 30s));
  // Both copies are reduced to the same five fields, and a missing variant is written as null, so
  // that an absent field and a null one count as equal. The comparison then goes by text and
  // covers the order of the cards too.
  const std::string same =
      "const rows = l => l.map(c => [c.id, c.type, c.enabled, c.order, c.variant ?? null]);"
      "return JSON.stringify(rows((await vindrellAPI.getSetting('quorvi-dashboard-config')).value)) ==="
      " JSON.stringify(rows(JSON.parse(localStorage.getItem('quorvi-dashboard-config'))))";
  // Had the older write come last, the setting would still have ip-address enabled while
  // localStorage has it off, and the two texts would differ.
  EXPECT_EQ(app.eval(same), true);
  EXPECT_EQ(app.eval(kCards).size(), 3u);

  // ---- a refused save: the store aborts every write of the layout (SQLite re-reads the
  // schema on the running connection); the card comes back with the notice.
  const auto db = (app_data_dir() / "config" / "quorvi.db").string();
  // The refusal is set up in the database, so the application meets a real SQL error on its own
  // connection. Two triggers cover a save made as an insert and one made as an update. The timeout
  // of 10000 ms lets the tool wait while the running application holds a lock.
  const auto refuse =
      run_tool({"sqlite3", "-cmd", ".timeout 10000", db,
                "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings WHEN NEW.key = 'quorvi-dashboard-config'"
                " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings WHEN NEW.key = 'quorvi-dashboard-config'"
                " BEGIN SELECT RAISE(ABORT, 'refused'); END;"});
  ASSERT_EQ(refuse.status, 0) << refuse.err;
  // The cards as they stand before the refused removal; the page has to come back to this list, in
  // the same order.
  const json three = app.eval(kCards);
  // The messages are recorded as they are sent, so one that disappears quickly is still seen. The
  // check below compares the whole list, which means that a second notice would fail it.
  app.eval(
      "window.__notices = []; window.addEventListener('quorvi:toast', e => window.__notices.push(e.detail.message));"
      "return null");
  ASSERT_TRUE(press(app, "[data-remove-card=\"network-control\"]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return window.__notices") ==
               json::array({"Failed to save dashboard layout. Restored the previous layout"});
      },
      5s))
      << app.eval("return window.__notices");
  EXPECT_TRUE(wait_until([&] { return app.eval(kCards) == three; }, 5s)) << app.eval(kCards);
  // The triggers have to go before the next section, because the reset stores a layout too and
  // would be refused in the same way.
  const auto allow =
      run_tool({"sqlite3", "-cmd", ".timeout 10000", db, "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;"});
  ASSERT_EQ(allow.status, 0) << allow.err;

  // ---- reset: the default layout is stored and the page reloads.
  app.eval("window.confirm = () => true; window.__kept = 1; window.__leaving = true; return null");
  // confirm was replaced just before by a function that agrees, since a real dialog would hold up
  // the page and the test with it.
  ASSERT_TRUE(press(app, "[data-action=\"reset\"]").contains("ok"));
  ASSERT_TRUE(app.wait_ready(30s));
  // The mark __kept was put on the old window. Its absence shows that the page was really loaded
  // anew and not just redrawn with the default cards.
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__kept === undefined") == true; }, 10s));
  EXPECT_TRUE(wait_until([&] { return app.eval(kCards).size() == 5; }, 10s)) << app.eval(kCards);
  EXPECT_EQ(
      app.eval("return (await vindrellAPI.getSetting('quorvi-dashboard-config')).value.filter(c => c.enabled).length"),
      5);
}

constexpr const char* kNodesBanner = "return document.querySelector('[data-nodes-banner]')?.textContent ?? null";
constexpr const char* kShownGroups =
    "return [...document.querySelectorAll('[data-group-panel]')].map(g => g.dataset.groupPanel)";

// The group is part of the selector because HK-01 and JP-01 have a card in PROXY and another in
// Auto; the node alone would match whichever comes first.
std::string card(const std::string& group, const std::string& node) {
  return "[data-group-panel=\"" + group + "\"] [data-node-card=\"" + node + "\"]";
}

// The selector, with its double quotes, is placed inside a single-quoted JavaScript string without
// escaping. Names passed here must therefore contain neither kind of quote nor a backslash.
std::string delay_of(const std::string& group, const std::string& node) {
  return "return document.querySelector('" + card(group, node) + " [data-delay]')?.textContent ?? null";
}

// The sections run one after another in a single application, and the scenario is exchanged while
// the core runs. Those that change it put the plain one back or set their own before pressing
// anything. Several pauses of 3.5 seconds or more let an earlier banner expire, so that it cannot
// be taken for the next result.
TEST(NodesPage, ShowsGroupsSelectsNodesAndTestsDelays) {
  WorkApp work;
  RunningApp& app = *work.app;
  // The constructor leaves the core stopped, so it is started here. The call names no
  // configuration and has to pick Work; the configPath in the cache check below confirms it.
  const auto started = app.eval("return await vindrellAPI.startMihomo()");
  ASSERT_EQ(started.value("success", false), true) << started.dump();
  // With an empty list of collapsed groups both panels load open. A collapsed one would have no
  // node cards to read or press.
  app.eval("await vindrellAPI.saveCollapsedGroups([]); return null");
  work.reload("/nodes");
  // The recorder is installed after the reload, since anything set on the earlier window is gone.
  app.eval(R"JS(
    window.__profile = [];
    window.addEventListener('profile-updated', e => window.__profile.push(e.detail));
    return null)JS");

  // ---- load.
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups) == json::parse(R"(["PROXY","Auto"])"); }, 20s))
      << app.eval(kShownGroups) << app.eval(kNodesBanner);
  // The scenario's type Selector is shown in capitals, followed by the group's current node.
  EXPECT_EQ(app.eval("return document.querySelector('[data-group-panel=\"PROXY\"] [data-group-summary]').textContent"),
            "SELECTOR·HK-01");
  // The newest sample, not the oldest, after the page's load.
  EXPECT_TRUE(wait_until([&] { return app.eval(delay_of("PROXY", "HK-01")) == "102ms"; }, 5s))
      << app.eval(delay_of("PROXY", "HK-01"));
  // The emoji host is unreachable here: the flag's image gives way to the emoji text.
  const std::string flag = "const c = document.querySelector('" + card("PROXY", kJp02) +
                           "'); return [!!c.querySelector('img'), [...c.querySelectorAll('[title]')].some(e => "
                           "e.textContent === " + json(kJp02).dump() + ")]";
  // The pair says that no image is left in the card and that some titled element holds the whole
  // name as text.
  EXPECT_TRUE(wait_until([&] { return app.eval(flag) == json::parse("[false,true]"); }, 10s)) << app.eval(flag);
  // The cache's version is compared literally, so a new format of that cache needs the number
  // changed here too.
  EXPECT_EQ(app.eval("const s = JSON.parse(sessionStorage.getItem('proxyGroupsCache'));"
                     "return [s.version, s.configPath, s.source]"),
            json::parse(R"([9,"quorvi-db://Work.yaml","proxy-nodes-config-order"])"));

  // ---- selection.
  auto events = app.events();
  // One click has to reach several places, and each is checked in turn: the PUT to the core, the
  // node-changed event from the shell, the profile-updated event in the page and the current node
  // that the dashboard reads from the session cache.
  ASSERT_TRUE(press(app, card("PROXY", "JP-01")).contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto r = work.requests();
        return std::find(r.begin(), r.end(), "PUT /proxies/PROXY {\"name\":\"JP-01\"}") != r.end();
      },
      10s))
      << joined(work.requests());
  bool node_event = false;
  for (int i = 0; i < 50 && !node_event; ++i) {
    const auto event = events.read(200ms);
    // The payload is compared as plain json, so the order in which its two keys were written does
    // not matter.
    if (event && event->value("event", "") == "node-changed" &&
        nlohmann::json((*event)["payload"]) == nlohmann::json::parse(R"({"groupName":"PROXY","nodeName":"JP-01"})")) {
      node_event = true;
    }
  }
  EXPECT_TRUE(node_event);
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [window.__profile.some(d => d.source === 'proxy-nodes' && d.action === 'node-changed'"
                   " && d.nodeName === 'JP-01'), JSON.parse(sessionStorage.getItem('dashboardRuntimeCache') || '{}')"
                   ".currentNode]") == json::parse(R"([true,"JP-01"])");
      },
      5s));

  // Going back to HK-01 gives the quick clicks below a known starting point. The pause that
  // follows keeps late requests of this selection out of the count taken before them.
  ASSERT_TRUE(press(app, card("PROXY", "HK-01")).contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelector('" + card("PROXY", "HK-01") + "').dataset.current") == "true";
      },
      5s));
  std::this_thread::sleep_for(500ms);
  auto slow = work_scenario();
  // The core takes 500 ms over a selection, so the second and third clicks come while the first
  // request is still running.
  slow["routes"] = json::parse(R"([{"method":"PUT","path":"/proxies/PROXY","delay_ms":500,"status":204}])");
  work.script.set(slow);
  const size_t before_clicks = work.requests().size();
  // The three clicks happen in one script, with no round trip between them. JP-01 is sent at once,
  // and of the two that wait just the last is kept, so kJp02 is not requested. HK-01 was current
  // before the clicks but still has to be sent, because the first request moves the group to
  // JP-01.
  app.eval("for (const n of ['JP-01', " + json(kJp02).dump() +
           ", 'HK-01'])"
           " document.querySelector(`[data-group-panel=\"PROXY\"] [data-node-card=\"${n}\"]`).click();"
           "return null");
  const auto puts_since = [&] {
    std::vector<std::string> puts;
    const auto all = work.requests();
    for (size_t i = before_clicks; i < all.size(); ++i) {
      if (all[i].starts_with("PUT /proxies/PROXY")) puts.push_back(all[i]);
    }
    return puts;
  };
  EXPECT_TRUE(wait_until([&] { return puts_since().size() >= 2; }, 10s)) << joined(work.requests());
  // The requests are compared as a complete list. A PUT for kJp02 between the two would make it
  // differ even though both expected entries are present.
  const auto puts = puts_since();
  EXPECT_EQ(puts, (std::vector<std::string>{"PUT /proxies/PROXY {\"name\":\"JP-01\"}",
                                            "PUT /proxies/PROXY {\"name\":\"HK-01\"}"}));

  // ---- a group test: polled history first, then the reply.
  auto delays = work_scenario();
  delays["delays"] = {{"HK-01", 120}};
  delays["delay_history"] = {{"HK-01", 300}};
  // The group's reply contains HK-01 alone, so JP-01 and kJp02 count as failures: one succeeded,
  // two failed. The second route serves the test of the single node JP-01 further down, whose
  // message Timeout has to appear in the banner.
  delays["routes"] = json::parse(R"([{"method":"GET","path":"/group/PROXY/delay","delay_ms":4000,"json":{"HK-01":120}},
      {"method":"GET","path":"/proxies/JP-01/delay","status":504,"json":{"message":"Timeout"}}])");
  work.script.set(delays);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(press(app, "[data-test-group=\"PROXY\"]").contains("ok"));
  // The group's reply is held 4 s: the polled delay shown before that came from the poll.
  EXPECT_TRUE(wait_until([&] { return app.eval(delay_of("PROXY", "HK-01")) == "120ms"; }, 3s, 20ms))
      << app.eval(delay_of("PROXY", "HK-01"));
  // The completion banner belongs to the reply, so it must still be missing while the polled value
  // is already on the card.
  EXPECT_TRUE(app.eval(kNodesBanner).is_null()) << app.eval(kNodesBanner);
  EXPECT_TRUE(wait_until(
      [&] { return app.eval(kNodesBanner) == "Proxy group PROXY test completed: 1 succeeded, 2 failed"; }, 15s))
      << app.eval(kNodesBanner);
  // A member the reply leaves out is marked Timeout and does not stay without a result.
  EXPECT_EQ(app.eval(delay_of("PROXY", "JP-01")), "Timeout");
  EXPECT_EQ(app.eval(delay_of("PROXY", kJp02)), "Timeout");

  // The group's summary has to leave the page first, so that the banner read next is the one for
  // the single node.
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(press(app, "[data-test-node=\"JP-01\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval(kNodesBanner) == "Failed to test node JP-01: Timeout"; }, 10s))
      << app.eval(kNodesBanner);
  EXPECT_EQ(app.eval(delay_of("PROXY", "JP-01")), "Timeout");

  // Test all: one group request per loaded group, GLOBAL included.
  work.script.set(work_scenario());
  std::this_thread::sleep_for(300ms);
  const size_t before_all = work.requests().size();
  app.eval("await vindrellAPI.testAllNodes(); return null");
  const auto group_tests = [&] {
    std::vector<std::string> out;
    const auto r = work.requests();
    for (size_t i = before_all; i < r.size(); ++i) {
      if (r[i].starts_with("GET /group/")) out.push_back(r[i]);
    }
    // The requests are sorted because the order in which the groups are asked is not part of the
    // check. Duplicates stay in the list, so a group tested twice would fail the comparison.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return group_tests().size() >= 3; }, 10s)) << joined(group_tests());
  EXPECT_EQ(group_tests(),
            (std::vector<std::string>{"GET /group/Auto/delay", "GET /group/GLOBAL/delay", "GET /group/PROXY/delay"}));

  // A configuration change ends a running group test silently.
  auto stalled = work_scenario();
  // The reply comes after three seconds and the check follows four seconds after the change, so
  // the late answer has arrived by then and must not have brought up a banner.
  stalled["routes"] = json::parse(R"([{"method":"GET","path":"/group/PROXY/delay","delay_ms":3000,"json":{}}])");
  work.script.set(stalled);
  // The last check of this section expects no banner at all, so any earlier one has to expire
  // before the press.
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(press(app, "[data-test-group=\"PROXY\"]").contains("ok"));
  // The spinner proves that the group test is running when the configuration event is sent;
  // without it the section could pass with nothing to interrupt.
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return !!document.querySelector('[data-delay-spinner]')") == true; }, 3s));
  app.request({{"cmd", "emit"}, {"event", "active-config-changed"}, {"payloads", {"quorvi-db://Work.yaml"}}});
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(app.eval("return [!!document.querySelector('[data-delay-spinner]'),"
                     " document.querySelector('[data-test-group=\"PROXY\"]')?.disabled, "
                     "document.querySelector('[data-nodes-banner]')?.textContent ?? null]"),
            json::parse("[false,false,null]"));
  work.script.set(work_scenario());

  // ---- favourites, collapse, layout, sort.
  ASSERT_TRUE(press(app, "[data-group-panel=\"PROXY\"] [data-favourite=\"JP-01\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval(kNodesBanner) == "Added JP-01 to favorites"; }, 5s))
      << app.eval(kNodesBanner);
  // The banner alone does not show that the favourite was saved, so the list is also read back
  // through the API.
  EXPECT_TRUE(wait_until(
      [&] {
        return nlohmann::json(app.eval("return (await vindrellAPI.getFavoriteNodes()).nodes")) ==
               nlohmann::json::array({"JP-01"});
      },
      5s));
  ASSERT_TRUE(press(app, "[data-view=\"favorites\"]").contains("ok"));
  // PROXY has three members, and the favourites view must cut them down to the one just marked.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [...document.querySelectorAll('[data-group-panel=\"PROXY\"] [data-node-card]')]"
                   ".map(c => c.dataset.nodeCard)") == json::parse(R"(["JP-01"])");
      },
      5s));
  ASSERT_TRUE(press(app, "[data-view=\"all\"]").contains("ok"));

  // The cards have to be back after the favourites view, or their absence after collapsing would
  // prove nothing.
  EXPECT_EQ(app.eval("return document.querySelectorAll('[data-group-panel] [data-node-card]').length > 0"), true);
  ASSERT_TRUE(press(app, "[data-group-header=\"PROXY\"]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return nlohmann::json(app.eval("return (await vindrellAPI.getCollapsedGroups()).groups")) ==
               nlohmann::json::array({"PROXY"});
      },
      5s));
  work.reload("/nodes");
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups).size() == 2; }, 15s));
  // The reload makes the page take the collapsed list from where it was stored. PROXY then has no
  // cards in the document, while Auto, still open, has its two.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [document.querySelectorAll('[data-group-panel=\"PROXY\"] [data-node-card]').length,"
                   " document.querySelectorAll('[data-group-panel=\"Auto\"] [data-node-card]').length]") ==
               json::parse("[0,2]");
      },
      5s));
  ASSERT_TRUE(press(app, "[data-layout-button]").contains("ok"));
  // The layout is kept in localStorage and in the settings, and the press has to change both.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [localStorage.getItem('proxyGroupsLayoutMode'),"
                   " (await vindrellAPI.getSetting('proxyGroupsLayoutMode', 'single')).value]") ==
               json::parse(R"(["double","double"])");
      },
      5s));
  // Both places that hold the collapsed list are emptied. PROXY was collapsed above and would
  // otherwise load closed again, with no delays to read and no cards to sort.
  app.eval(R"JS(
    await vindrellAPI.saveCollapsedGroups([]);
    localStorage.setItem('collapsedGroups', '[]');
    return null)JS");
  auto ranked = work_scenario();
  // The delays run against the configured order: JP-01 with 40 has to move ahead of HK-01 with
  // 250. kJp02 has no value in this table and is expected at the end, so the sort also covers a
  // node without a usable delay.
  ranked["delays"] = {{"HK-01", 250}, {"JP-01", 40}};
  ranked["delay"] = 0;
  work.script.set(ranked);
  work.reload("/nodes");
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups).size() == 2; }, 15s));
  ASSERT_TRUE(press(app, "[data-test-group=\"PROXY\"]").contains("ok"));
  // Sorting waits for a measured value, since before the test the cards have no new delays to be
  // ordered by.
  EXPECT_TRUE(wait_until([&] { return app.eval(delay_of("PROXY", "JP-01")) == "40ms"; }, 10s));
  ASSERT_TRUE(press(app, "[data-options]").contains("ok"));
  ASSERT_TRUE(press(app, "[data-menu=\"sort-latency\"]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [...document.querySelectorAll('[data-group-panel=\"PROXY\"] [data-node-card]')]"
                   ".map(c => c.dataset.nodeCard)") == json::array({"JP-01", "HK-01", kJp02});
      },
      5s));
  work.script.set(work_scenario());
  std::this_thread::sleep_for(5500ms);  // banners time out

  // ---- modes.
  app.eval(R"JS(
    window.__profile = [];
    window.addEventListener('profile-updated', e => window.__profile.push(e.detail));
    return null)JS");
  // A disabled tab takes no press, so the test waits until the tabs are enabled again before it
  // chooses the next mode.
  const std::string tabs_idle = "return [...document.querySelectorAll('[data-mode-tab]')].every(t => !t.disabled)";
  const size_t before_global = work.requests().size();
  ASSERT_TRUE(press(app, "[data-mode-tab=\"global\"]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups) == json::parse(R"(["GLOBAL"])"); }, 10s))
      << app.eval(kShownGroups);
  // This page has to keep the same order as the dashboard's switch: exit, mode, connections. The
  // requests get a wait of their own because the GLOBAL panel can be on show before the last of
  // them is logged.
  EXPECT_TRUE(wait_until(
      [&] {
        return in_order(
            work.requests(),
            {"PUT /proxies/GLOBAL {\"name\":\"HK-01\"}", "PATCH /configs {\"mode\":\"global\"}", "DELETE /connections"},
            before_global);
      },
      10s))
      << joined(work.requests());
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return window.__profile.some(d => d.action === 'mode-changed' && d.mode === 'global')") ==
               true;
      },
      5s));
  EXPECT_TRUE(wait_until([&] { return app.eval(tabs_idle) == true; }, 10s));
  ASSERT_TRUE(press(app, "[data-mode-tab=\"direct\"]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [document.querySelector('[data-direct-mode] h2')?.textContent,"
                   " document.querySelector('[data-footer-note]')?.textContent]") ==
               json::parse(R"(["Direct Mode Enabled","All traffic accesses targets directly in direct mode"])");
      },
      10s));
  EXPECT_TRUE(wait_until([&] { return app.eval(tabs_idle) == true; }, 10s));
  ASSERT_TRUE(press(app, "[data-mode-tab=\"rule\"]").contains("ok"));
  // Leaving direct mode has to bring both configured groups back, with GLOBAL no longer shown as a
  // panel.
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups).size() == 2; }, 10s));

  // ---- a group icon from the user's icon rules.
  app.eval(R"JS(
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    await vindrellAPI.proxyIcon.saveConfig({enabled: true, rules: [
      {id: 'proxy-rule', regex: '^PROXY$', iconType: 'BASE64', iconData: png, enabled: true, priority: 1}]});
    return null)JS");
  work.reload("/nodes");
  // The rule's pattern is anchored to the whole name PROXY, so Auto must not appear in the result.
  // The source is cut to 22 characters, the length of "data:image/png;base64,", which checks the
  // kind of image without repeating its data.
  const std::string group_icons =
      "return [...document.querySelectorAll('[data-group-header] img')].map(i =>"
      " [i.closest('[data-group-header]').dataset.groupHeader, i.getAttribute('src').slice(0, 22)])";
  EXPECT_TRUE(
      wait_until([&] { return app.eval(group_icons) == json::parse(R"([["PROXY","data:image/png;base64,"]])"); }, 15s))
      << app.eval(group_icons);

  // ---- screenshots of both pages, both languages.
  for (const auto& [language, heading] :
       std::vector<std::pair<std::string, std::string>>{{"en-US", "Proxy Groups"}, {"zh-CN", "代理组"}}) {
    // The language takes effect with the reload that follows. The heading is checked before the
    // picture is taken, so a screenshot cannot carry the name of one language and show the other.
    app.eval("localStorage.setItem('language', '" + language + "'); return null");
    work.reload("/nodes");
    EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups).size() == 2; }, 15s));
    EXPECT_EQ(app.eval("return document.querySelector('[data-nodes-title]').textContent"), heading);
    json shot;
    std::this_thread::sleep_for(1500ms);  // the last changes painted
    // The picture is taken again every 500 ms until it has at least 16 colours, because a blank or
    // barely drawn window has few. The assignment inside the condition keeps the latest result in
    // shot.
    EXPECT_TRUE(
        wait_until([&] { return (shot = app.screenshot("nodes-" + language)).value("colours", 0) >= 16; }, 20s, 500ms));
    work.reload("/");
    EXPECT_TRUE(wait_until([&] { return app.eval(kBadge) == (language == "en-US" ? "Running" : "运行中"); }, 15s));
    std::this_thread::sleep_for(1500ms);  // the last changes painted
    EXPECT_TRUE(wait_until([&] { return (shot = app.screenshot("dashboard-" + language)).value("colours", 0) >= 16; },
                           20s, 500ms));
    // Customizing is left open at the end of the round; the reload at the start of the next step
    // brings back a page outside the edit mode.
    ASSERT_TRUE(press(app, "[data-action=\"customize\"]").contains("ok"));
    ASSERT_TRUE(wait_until([&] { return press(app, "[data-action=\"add-card\"]").contains("ok"); }, 5s));
    EXPECT_TRUE(wait_until(
        [&] { return app.eval("return !!document.querySelector('[data-library-view=\"gallery\"]')") == true; }, 5s));
    EXPECT_EQ(app.eval("return document.querySelector('[data-widget-library] h2').textContent"),
              language == "en-US" ? "Widget library" : "组件库");
    // the ranking's preview shows sample connections like the other previews
    EXPECT_GE(app.eval("return document.querySelectorAll('[data-widget-library] [data-ranking-row]').length").get<int>(),
              3);
    std::this_thread::sleep_for(1500ms);  // the last changes painted
    EXPECT_TRUE(wait_until(
        [&] { return (shot = app.screenshot("dashboard-edit-" + language)).value("colours", 0) >= 16; }, 20s, 500ms));
  }
  // The texts expected further down are English, and the setting applies from the next reload.
  app.eval("localStorage.setItem('language', 'en-US'); return null");

  // ---- the core stopped: the not-running notice after a refresh.
  work.reload("/nodes");
  EXPECT_TRUE(wait_until([&] { return app.eval(kShownGroups).size() == 2; }, 15s));
  // The groups are already on show when the core stops, so the page has to replace a filled list
  // with the notice and cannot merely start with it.
  app.eval("await vindrellAPI.stopMihomo(); return null");
  // The page may already have seen the core go (a refresh of its own): the button is
  // pressed while it is there.
  app.eval("document.querySelector('[data-refresh-list]')?.click(); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [document.querySelector('[data-not-running] h2')?.textContent,"
                   " document.querySelector('[data-check-connection]')?.textContent]") ==
               json::parse(R"(["Core Service Not Running","Check Connection"])");
      },
      15s))
      << app.eval(kNodesBanner);

  // ---- a group of 500 members is virtualised.
  auto large = work_scenario();
  // The names run from N-0 to N-499. Each needs an entry among the proxies as well as a place in
  // PROXY's member list, and the current node has to be one of them, since HK-01 is no longer a
  // member.
  json members = json::array();
  for (int i = 0; i < 500; ++i) {
    const std::string name = "N-" + std::to_string(i);
    large["proxies"][name] = json{{"type", "Shadowsocks"}};
    members.push_back(name);
  }
  large["proxies"]["PROXY"]["all"] = members;
  large["proxies"]["PROXY"]["now"] = "N-0";
  work.script.set(large);
  // The large scenario is set before the start, so the core and the freshly loaded page meet the
  // long group from the beginning.
  app.eval("await vindrellAPI.startMihomo(); return null");
  work.reload("/nodes");
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelectorAll('[data-group-panel=\"PROXY\"] [data-node-card]').length") > 0;
      },
      20s));
  // PROXY's 500 members and Auto's two would make 502 cards if all were drawn. Fewer than 150
  // shows that just a part of the list is in the document, and the wait for a first card above
  // keeps an empty page from passing.
  EXPECT_LT(app.eval("return document.querySelectorAll('[data-node-card]').length").get<int>(), 150);
  // Scrolling to the end has to bring in N-499, the last member, which shows that the cards left
  // out at first are created when they are reached.
  app.eval("const g = document.querySelector('[data-virtual-grid] > div'); g.scrollTop = g.scrollHeight; return null");
  EXPECT_TRUE(wait_until(
      [&] { return app.eval("return !!document.querySelector('[data-node-card=\"N-499\"]')") == true; }, 5s));
}

}  // namespace
}  // namespace quorvi::test
