// The tools page, the service reachability panel and the dashboard's traffic, rules,
// subscription, connectivity, media and picture cards in the real window, against the
// real back end, the fake core and one HTTPS stand-in that plays every outside service
// (reached through the fake core's mixed port). One application run, checks in turn.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// The profile saved below as Work. PROXY is a select group that lists JP-1 directly, so the later
// selectNode('JP-1', 'PROXY') names a real choice. The rule counts checked on the dashboard come
// from scenario(), not from the MATCH line here.
constexpr std::string_view kWork =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 11.22.33.44, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-1, type: ss, server: 11.200.2.2, port: 1002, cipher: aes-128-gcm, password: x}\n"
    "  - {name: US-1, type: ss, server: 198.51.100.7, port: 1003, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: Auto, type: url-test, proxies: [HK-1, JP-1, US-1], url: 'http://127.0.0.1:9/', interval: 300}\n"
    "  - {name: PROXY, type: select, proxies: [Auto, HK-1, JP-1, US-1, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// The page's check addresses and the back end's service entries, each under its own path.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"connectivityGoogle", "google"},
    {"connectivityYoutube", "youtube"},
    {"connectivityGithub", "github"},
    {"connectivityChatgpt", "chatgpt"},
    {"connectivityTelegram", "telegram"},
    {"connectivityCloudflare", "cloudflare"},
    {"mediaNetflix", "netflix"},
    {"mediaYoutube", "yt"},
    {"mediaBbc", "bbc"},
    {"mediaAbema", "abema"},
    {"mediaDisney", "disney"},
    {"mediaChatgptApi", "openai"},
    {"mediaChatgptIos", "ios"},
    {"mediaCheckUnext", "m/unext"},
    {"mediaCheckWowow", "m/wowow"},
    {"mediaCheckAbema", "m/abema"},
    {"mediaCheckNiconico", "m/niconico"},
    {"mediaCheckHulu", "m/hulu"},
    {"mediaCheckHboMax", "m/hbo"},
    {"mediaCheckPrimeVideo", "m/prime"},
    {"mediaCheckParamountPlus", "m/paramount"},
    {"mediaCheckItv", "m/itv"},
    {"mediaCheckChannel4", "m/c4"},
    {"mediaCheckBritbox", "m/britbox"},
    {"mediaCheckMetaAi", "m/meta"},
    {"mediaCheckBing", "m/bing"},
    {"mediaCheckTvbAnywhere", "m/tvb"},
    {"mediaCheckViu", "m/viu"},
    {"mediaCheckPeacock", "m/peacock"},
    {"mediaCheckHotstar", "m/hotstar"},
    {"mediaCheckViaplay", "m/viaplay"},
    {"mediaCheckDazn", "m/dazn"},
    {"mediaCheckShowmax", "m/showmax"},
    {"mediaCheckKktv", "m/kktv"},
    {"mediaCheckHamiVideo", "m/hami"},
    {"mediaCheckMytvsuper", "m/mytvsuper"},
    {"mediaCheckBilibili", "m/bilibili"},
    {"mediaCheckNetflix", "m/netflix"},
    {"mediaCheckDisneyPlus", "m/disney"},
    {"mediaCheckYoutubePremium", "m/ytp"},
    {"mediaCheckBbcIplayer", "m/bbc"},
    {"mediaCheckChatgpt", "m/chatgpt"},
};

json routes() {
  return json::array({
      // Just past the fast level's 300 ms, so a loaded machine's extra time stays well
      // inside the normal level's 800 ms.
      {{"prefix", "/github"}, {"delay_ms", 320}, {"status", 204}},
      {{"prefix", "/telegram"}, {"close", true}},
      {{"prefix", "/m/wowow"}, {"close", true}},
      {{"prefix", "/"}, {"status", 200}, {"body", "<html>ok</html>"}},
  });
}

// What the fake core reports: four rules and two connections. With rule_stats, two of the rules
// carry hit counts and the card is expected to list those two by hits; without it, no rule has
// `extra` and the card is expected to count per type: DOMAIN-SUFFIX 2, DOMAIN 1, MATCH 1.
json scenario(bool rule_stats) {
  json rules = json::array({{{"type", "DOMAIN"}, {"payload", "a.example"}, {"proxy", "PROXY"}},
                            {{"type", "DOMAIN-SUFFIX"}, {"payload", "b.example"}, {"proxy", "DIRECT"}},
                            {{"type", "DOMAIN-SUFFIX"}, {"payload", "c.example"}, {"proxy", "DIRECT"}},
                            {{"type", "MATCH"}, {"payload", ""}, {"proxy", "PROXY"}}});
  // c.example (index 2) gets more hits than a.example (index 0), so the expected order 11, 4 is
  // the reverse of the rule order. A card that merely kept the rule order would fail the check.
  if (rule_stats) {
    rules[0]["extra"] = {{"hitCount", 4}, {"missCount", 0}};
    rules[2]["extra"] = {{"hitCount", 11}, {"missCount", 1}};
  }
  // Both connections belong to curl but have different source addresses: ranked by process they
  // make the single row curl:2, ranked by source they would make two rows.
  return json{
      {"rules", rules},
      {"connections",
       {{"items",
         json::array(
             {{{"upload", 1000}, {"download", 9000}, {"metadata", {{"process", "curl"}, {"sourceIP", "10.0.0.2"}}}},
              {{"upload", 500}, {"download", 500}, {"metadata", {{"process", "curl"}, {"sourceIP", "10.0.0.3"}}}}})}}}};
}

std::string text_of(RunningApp& app, const std::string& selector) {
  // Dumping the selector as JSON turns it into a quoted JavaScript string with its inner quotes
  // escaped, so selectors such as [data-tool-open="media"] can be passed as they are.
  const auto v = app.eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

// Looks once and does not wait; callers wrap it in wait_until when the element may still be on its
// way.
bool exists(RunningApp& app, const std::string& selector) {
  return app.eval("return !!document.querySelector(" + json(selector).dump() + ")") == true;
}

// Loads a page afresh in the given language. The language is stored before the navigation so that
// the new document starts with it, and since the default is stored too, a call without a language
// returns to English after a Chinese round. The navigation is deferred with setTimeout so that the
// eval can answer before its document goes away.
void open(RunningApp& app, const std::string& path, const std::string& language = "en-US") {
  app.eval("localStorage.setItem('language', '" + language +
           "'); window.__leaving = true; setTimeout(() => location.assign('" + path + "'), 0); return null");
  // Gives the deferred navigation time to begin, so that wait_ready is asked about the new
  // document and not the one being left.
  std::this_thread::sleep_for(500ms);
  // ASSERT in a helper returns from the helper only: a page that never gets ready is recorded as a
  // failure, but the calling test goes on to its next line.
  ASSERT_TRUE(app.wait_ready(30s));
}

std::vector<std::string> notices(RunningApp& app) {
  const auto v =
      app.eval("return [...document.querySelectorAll('[data-notice-layer] .notice-body')].map(n => n.textContent)");
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.get<std::string>());
  return out;
}

// The local date, not UTC, in the form the report's file name is expected to carry. Ten characters
// and the terminator fit the 16-byte buffer.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

// Request paths the stand-in saw from `from` on, outside the connectivity probes.
std::vector<std::string> service_paths(const Standin& standin, size_t from) {
  std::vector<std::string> out;
  // `from` is an index into this log, taken by the caller as the log's size before the action
  // under test. If nothing was added since, the result is empty.
  const auto log = standin.log("request");
  // An entry without a path is kept as an empty string, so it still counts when the caller checks
  // the number of requests.
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].value("path", ""));
  return out;
}

// True when the start button is there and enabled and no service is still "checking". The first
// test also guards the read of `disabled` on a missing button. The same state holds before a run
// has begun, so a caller needs a further sign that the run took place.
const char* kPanelDone =
    "return !!document.querySelector('[data-media-start]') && !document.querySelector('[data-media-start]').disabled"
    " && !document.querySelector('[data-media-service][data-status=\"checking\"]')";

// The steps share one application and build on each other: the dialog is read before a core is
// installed, the full media run supplies the results the dashboard card is compared with, and the
// fake core's answers are swapped only after the checks that need rule statistics.
TEST(NetworkTools, ToolsPageReachabilityPanelAndDashboardCards) {
  const auto downloads = env().home / "Downloads";
  std::filesystem::create_directories(downloads);
  // Written before the application starts, so that its download folder is the one where the report
  // is looked for later.
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  Standin standin(routes(), {.http = false, .https = true});
  const std::string base = "https://127.0.0.1:" + std::to_string(standin.tls_port());
  // One port number used in three places that must agree: the fake core's scenario, the
  // application's mixed-port setting, and the second scenario near the end.
  const int mixed = free_port();
  json fake = scenario(true);
  fake["run"] = {{"mixed_port", mixed}};
  FakeCoreScript script(fake);
  ToolStubs stubs;
  // Keeps the start from looking for a new release, whose dialog could cover the page.
  devtool({"setting-set", "autoCheckUpdate", "false"});
  AppOptions options;
  options.env = stubs.app_env();
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  json table = json::object();
  for (const auto& [name, path] : kEntries) table[name] = base + "/" + path;
  options.env["QUORVI_TEST_ENDPOINTS"] = table.dump();
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  RunningApp app(options);
  app.wait_settled();

  // ---- 6: before the core runs, the dialog names no node (the core is installed only
  // afterwards, so the launch's own autostart cannot run it).
  open(app, "/tools/");
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-tool-open=\"media\"]"); }, 20s));
  EXPECT_EQ(text_of(app, "[data-page-heading]"), "Tools");
  ASSERT_TRUE(press(app, "[data-tool-open=\"media\"]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-panel-node]"); }, 20s));
  EXPECT_EQ(text_of(app, "[data-panel-node]"), "Current node: Unknown Node");

  // The profile Work with its quota, the layout of our cards, the core started.
  install_fake_core();
  // The port is set before the core starts. Dumping the YAML as JSON makes its line breaks and
  // quotes fit a JavaScript string. The card list enables just the cards checked below, in a fixed
  // order. The used and remaining amounts are what the quota check is worked out from.
  const auto saved =
      app.eval("await vindrellAPI.setSetting('kernel', {'mixed-port': " + std::to_string(mixed) +
               "});"
               "const r = await vindrellAPI.saveSubscription('local:imported', " +
               json(std::string(kWork)).dump() +
               ", 'Work', {usedTraffic: '32 GB', remainingTraffic: '468 GB'});"
               "await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Work.yaml');"
               "await vindrellAPI.setSetting('quorvi-dashboard-config', ["
               " {id: 'connectivity-check', type: 'connectivity-check', enabled: true, order: 0, variant: 'grid'},"
               " {id: 'media-test', type: 'media-test', enabled: true, order: 1, variant: 'standard'},"
               " {id: 'traffic-chart', type: 'traffic-chart', enabled: true, order: 2, variant: 'standard'},"
               " {id: 'ip-address', type: 'ip-address', enabled: true, order: 3},"
               " {id: 'image', type: 'image', enabled: true, order: 4, variant: 'medium'},"
               " {id: 'subscription-info', type: 'subscription-info', enabled: true, order: 5, variant: 'standard'},"
               " {id: 'traffic-ranking', type: 'traffic-ranking', enabled: true, order: 6},"
               " {id: 'rules-overview', type: 'rules-overview', enabled: true, order: 7},"
               " {id: 'route-trace', type: 'route-trace', enabled: true, order: 8, variant: 'full'}]);"
               "const started = await vindrellAPI.startMihomo(r.filePath || 'quorvi-db://Work.yaml');"
               "return {r, started}");
  // Stops the test here if the core did not start, since the node, connectivity and rule checks
  // below all depend on it.
  ASSERT_EQ(saved["started"].value("success", false), true) << saved.dump();

  // ---- 6: with the core running, a node change reaches the open dialog.
  open(app, "/tools/");
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-tool-open=\"media\"]"); }, 20s));
  ASSERT_TRUE(press(app, "[data-tool-open=\"media\"]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-panel-node]"); }, 20s));
  // Waits for the core's own selection first, so that the change to JP-1 below is seen as an
  // update of a dialog that already had a node. The dialog is not reopened in between.
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-panel-node]") != "Current node: Unknown Node"; }, 15s));
  app.eval("await vindrellAPI.selectNode('JP-1', 'PROXY'); return null");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-panel-node]") == "Current node: JP-1"; }, 15s))
      << text_of(app, "[data-panel-node]");

  // ---- 7: the Japan filter tests its four services, in order, with no report.
  ASSERT_TRUE(press(app, "[data-media-filter=\"日本\"]").contains("ok"));
  // Taken just before the start button is pressed, so requests from earlier steps stay out of the
  // four expected.
  size_t from = standin.log("request").size();
  ASSERT_TRUE(press(app, "[data-media-start]").contains("ok"));
  // kPanelDone could already hold before the run gets going. The error status, which WOWOW gets
  // from its cut connection, shows that the run has really happened.
  ASSERT_TRUE(wait_until(
      [&] { return app.eval(kPanelDone) == true && exists(app, "[data-media-service][data-status=\"error\"]"); }, 60s));
  const auto japan = service_paths(standin, from);
  // ASSERT, because the lines below index the four paths.
  ASSERT_EQ(japan.size(), 4u) << nlohmann::json(japan).dump();
  EXPECT_EQ(japan[0], "/m/unext");
  EXPECT_EQ(japan[1], "/m/wowow");
  // Abema is tested through the mediaAbema address with more path after it; the mediaCheckAbema
  // address would show up as /m/abema.
  EXPECT_TRUE(japan[2].starts_with("/abema/")) << japan[2];
  EXPECT_EQ(japan[3], "/m/niconico");
  const auto japan_status = app.eval(
      "return Object.fromEntries([...document.querySelectorAll('[data-media-service]')].map(s => "
      "[s.dataset.mediaService, "
      "s.dataset.status]))");
  EXPECT_EQ(japan_status.size(), 4u) << japan_status.dump();
  EXPECT_EQ(japan_status.value("WOWOW", ""), "error") << japan_status.dump();
  for (const char* name : {"U-NEXT", "Niconico"}) {
    const std::string status = japan_status.value(name, "");
    EXPECT_TRUE(status == "success" || status == "partial") << japan_status.dump();
  }
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : notices(app)) {
          if (n.starts_with("Media tests complete:")) return true;
        }
        return false;
      },
      5s));
  // A filtered run offers no report. This also makes the button usable as the sign that the full
  // run below has ended.
  EXPECT_FALSE(exists(app, "[data-media-share]"));

  // ---- 7: a full run, the report downloaded at twice its 720 px.
  ASSERT_TRUE(press(app, "[data-media-filter=\"全部\"]").contains("ok"));
  ASSERT_TRUE(press(app, "[data-media-start]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-media-share]"); }, 90s));
  // Keeps status and message for each service; expected_status below needs both.
  const auto statuses = app.eval(
      "return Object.fromEntries([...document.querySelectorAll('[data-media-service]')].map(s => "
      "[s.dataset.mediaService, "
      "[s.dataset.status, s.dataset.message]]))");
  EXPECT_EQ(statuses.size(), 30u);
  std::this_thread::sleep_for(1s);  // the progress bar's last transition
  const auto panel_shot = app.screenshot("media-panel-en-US");
  // A blank or half-drawn window has few colours, so a minimum count tells a painted page from an
  // empty one.
  EXPECT_GE(panel_shot.value("colours", 0), 16) << panel_shot.dump();
  ASSERT_TRUE(press(app, "[data-media-share]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-report-download]"); }, 30s));
  ASSERT_TRUE(press(app, "[data-report-download]").contains("ok"));
  const auto report = downloads / ("Quorvi_media_report_" + today() + ".png");
  ASSERT_TRUE(
      wait_until([&] { return std::filesystem::exists(report) && std::filesystem::file_size(report) > 0; }, 20s))
      << report;
  // The file can stand under its name before its last bytes are in.
  ProcessResult size;
  EXPECT_TRUE(wait_until(
      [&] {
        // Prints format and width: a 720 px report drawn at double scale reads "PNG 1440". The
        // result lives outside the lambda so that the check after the wait can show the last
        // output and error text.
        size = run_tool({"identify", "-format", "%m %w", report.string()});
        return size.out == "PNG 1440";
      },
      10s, 200ms));
  EXPECT_EQ(size.out, "PNG 1440") << size.err;

  // ---- 7: the dashboard's media card shows that run's headline results.
  app.key({"Escape"});
  // Two layers are open, the report above the panel, so Escape is sent twice with time for the
  // first to close.
  std::this_thread::sleep_for(300ms);
  app.key({"Escape"});
  // Moves with the page's own router instead of open(), so the document that did the run is not
  // reloaded.
  app.eval("window.__quorviRouterNavigate('/'); return null");
  ASSERT_TRUE(wait_until([&] { return exists(app, "[data-media-entry=\"netflix\"]"); }, 20s));
  const auto headline = app.eval(
      "return Object.fromEntries([...document.querySelectorAll('[data-media-entry]')].map(e => [e.dataset.mediaEntry, "
      "e.dataset.status]))");
  // The store's reading of a panel result.
  auto expected_status = [&](const std::string& name) -> std::string {
    // `name` must be a service the panel listed, as a const json does not accept a missing key
    // here. Success and partial are decided before the message is looked at. Otherwise the message
    // chooses: an error saying "Request timeout" gives "failed", one saying "Not available" gives
    // "restricted".
    const std::string status = statuses[name][0];
    std::string message = statuses[name][1];
    // The cast matters because messages may hold UTF-8 Chinese text, whose bytes can be negative
    // as char, and tolower is undefined for such values.
    for (auto& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (status == "success") return "supported";
    if (status == "partial") return "partial";
    for (const char* word : {"失败", "超时", "failed", "timeout"}) {
      // A "timeout" status counts as failed whatever the message says; it is met on the first pass
      // of the loop.
      if (status == "timeout" || message.find(word) != std::string::npos) return "failed";
    }
    return "restricted";
  };
  EXPECT_EQ(headline.value("netflix", ""), expected_status("Netflix")) << headline.dump() << statuses.dump();
  EXPECT_EQ(headline.value("chatgpt", ""), expected_status("ChatGPT")) << headline.dump();
  EXPECT_EQ(headline.value("disney", ""), expected_status("Disney+")) << headline.dump();

  // ---- 5: connectivity through the core, github slowed down, telegram cut off.
  ASSERT_TRUE(press(app, "[data-connectivity-check]").contains("ok"));
  // Six services are checked and telegram's connection is cut, hence 5/6. Only the start is
  // compared, as what follows the dot is not fixed.
  ASSERT_TRUE(wait_until([&] { return text_of(app, "[data-connectivity-summary]").starts_with("5/6 · "); }, 40s))
      << text_of(app, "[data-connectivity-summary]");
  const auto github = app.eval(
      "const g = document.querySelector('[data-connectivity=\"github\"]');"
      "return [g.dataset.status, g.querySelector('[data-level-dot]').dataset.levelDot]");
  // Github's answer is held back 320 ms, past the fast level's 300 ms and well below 800 ms, so it
  // is expected at the middle level.
  EXPECT_EQ(github, json::parse(R"(["Normal","#FFCC00"])"));
  EXPECT_EQ(app.eval("return document.querySelector('[data-connectivity=\"telegram\"]').dataset.status"),
            "Unreachable");

  // ---- 8: rules by hits, the quota of Work, the ranking by process.
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [...document.querySelectorAll('[data-rule-row]')].map(r => r.dataset.ruleRow + ':' + "
                   "r.dataset.count)") == json::parse(R"(["c.example:11","a.example:4"])");
      },
      20s))
      << app.eval("return document.querySelector('[data-card-id=\"rules-overview\"]')?.textContent");
  // The switch between hits and misses is expected while the rules carry `extra`; the round
  // without statistics checks that it is gone.
  EXPECT_TRUE(exists(app, "[data-mode-option=\"rules:miss\"]"));
  // 32 GB used and 468 GB remaining make 500 GB, and 32 / 500 is 6.4 %, shown as 6%. The total is
  // checked in the line after.
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-quota-percent]") == "6%"; }, 20s))
      << text_of(app, "[data-card-id=\"subscription-info\"]");
  EXPECT_NE(text_of(app, "[data-card-id=\"subscription-info\"]").find("500.00 GB"), std::string::npos);
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "return [...document.querySelectorAll('[data-ranking-row]')].map(r => r.dataset.rankingRow + ':' "
                   "+ r.dataset.count)") == json::parse(R"(["curl:2"])");
      },
      20s))
      << text_of(app, "[data-card-id=\"traffic-ranking\"]");

  // Each round loads the dashboard anew, so both checks are started again to have results in the
  // picture.
  for (const auto& [language, heading] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "连通性检测"}, {"en-US", "Connectivity"}}) {
    open(app, "/", language);
    ASSERT_TRUE(wait_until([&] { return exists(app, "[data-connectivity-check]"); }, 20s));
    EXPECT_TRUE(wait_until([&] { return exists(app, "[data-ranking-row]"); }, 20s));
    ASSERT_TRUE(press(app, "[data-connectivity-check]").contains("ok"));
    ASSERT_TRUE(press(app, "[data-media-check]").contains("ok"));
    // Both checks are over when the summary is drawn, the connectivity button is enabled again and
    // no media entry is still "testing".
    EXPECT_TRUE(wait_until(
        [&] {
          return exists(app, "[data-connectivity-summary]") && !exists(app, "[data-connectivity-check]:disabled") &&
                 !exists(app, "[data-media-entry][data-status=\"testing\"]");
        },
        40s));
    EXPECT_EQ(text_of(app, "[data-card-id=\"connectivity-check\"] [data-card-title]"), heading);
    std::this_thread::sleep_for(2s);  // a loaded machine paints late
    const auto shot = app.screenshot("dashboard-network-cards-" + language);
    EXPECT_GE(shot.value("colours", 0), 16) << shot.dump();
  }
  for (const auto& [language, heading] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "实用工具"}, {"en-US", "Tools"}}) {
    open(app, "/tools/", language);
    ASSERT_TRUE(wait_until([&] { return exists(app, "[data-tool-open=\"media\"]"); }, 20s));
    EXPECT_EQ(text_of(app, "[data-page-heading]"), heading);
    std::this_thread::sleep_for(1s);
    const auto shot = app.screenshot("tools-" + language);
    EXPECT_GE(shot.value("colours", 0), 16) << shot.dump();
  }

  // ---- 8: without statistics (a core of the older era sends no rule `extra`) the rules
  // are counted per type, with no switch.
  script.set([&] {
    // The scenario is built whole, so the mixed port has to be given again with the same value as
    // at the start.
    json s = scenario(false);
    s["era"] = "v1.19";
    s["run"] = {{"mixed_port", mixed}};
    return s;
  }());
  open(app, "/");
  EXPECT_TRUE(wait_until(
      [&] {
        // The two DOMAIN-SUFFIX rules lead with a count of 2; DOMAIN and MATCH tie at 1 and stand
        // in the order of the rule list.
        return app.eval(
                   "return [...document.querySelectorAll('[data-rule-row]')].map(r => r.dataset.ruleRow + ':' + "
                   "r.dataset.count)") == json::parse(R"(["DOMAIN-SUFFIX:2","DOMAIN:1","MATCH:1"])");
      },
      20s))
      << text_of(app, "[data-card-id=\"rules-overview\"]");
  EXPECT_FALSE(exists(app, "[data-mode-option=\"rules:hit\"]"));

  // ---- 9: a picture is stored at 1600 px and removed again.
  const auto picture = env().home / "wide.png";
  ASSERT_EQ(run_tool({"convert", "-size", "4000x2000", "gradient:red-blue", picture.string()}).status, 0);
  // The file dialog's answer is set before the button is pressed, so it is ready when the dialog
  // is asked for.
  ASSERT_TRUE(app.request(json{{"cmd", "dialog"}, {"answer", picture.string()}}).contains("ok"));
  ASSERT_TRUE(press(app, "[data-image-pick]").contains("ok"));
  const auto folder = app_data_dir() / "dashboard-images";
  std::filesystem::path stored;
  // Either image format is accepted, and the path found is kept for the size and removal checks.
  // The picture must also be shown on the card, so the file alone is not enough.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const char* name : {"image.webp", "image.jpg"}) {
          if (std::filesystem::exists(folder / name)) stored = folder / name;
        }
        return !stored.empty() && exists(app, "[data-image-shown]");
      },
      30s));
  // The width goes from 4000 to 1600, a factor of 0.4, so the height goes from 2000 to 800 and the
  // proportions are kept.
  EXPECT_EQ(run_tool({"identify", "-format", "%w %h", stored.string()}).out, "1600 800");
  ASSERT_TRUE(press(app, "[data-image-remove]").contains("ok"));
  // Removal has to show in both places: the file is gone from the folder and the card offers the
  // pick button again.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(stored) && exists(app, "[data-image-pick]"); }, 15s));
}

}  // namespace
}  // namespace quorvi::test
