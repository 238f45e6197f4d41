// Every route as a user meets it in the real window, one application run per language:
// at the default size and at the smallest the window allows, each page (and each settings
// tab) is checked for texts that spill, are cut or overlap, for controls under the
// title-bar buttons, for misplaced fading bands and for raw keys or unfilled
// placeholders, before and after scrolling to its end, and drawn to artifacts/pages.
// The English run first sets a theme colour and reads it back from the accents.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>
#include <sstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// The names HK-01, JP-01 and PROXY appear again in scenario(), so the imported profile and the
// proxies the fake core reports describe the same set. Rename a node or group in both places.
constexpr std::string_view kProfile =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-01, type: ss, server: 127.0.0.1, port: 1002, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-01, JP-01]}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,PROXY\n"
    "  - MATCH,DIRECT\n";

// Parsed afresh at each call, so each Session hands its fake core its own copy. DIRECT, REJECT and
// GLOBAL come only from here, since the profile does not define them as proxies or groups.
json scenario() {
  return json::parse(R"({"run":{"mixed_port":-1},
      "proxies":{"DIRECT":{"type":"Direct"},"REJECT":{"type":"Reject"},
                 "HK-01":{"type":"Shadowsocks"},"JP-01":{"type":"Shadowsocks"},
                 "PROXY":{"type":"Selector","now":"HK-01","all":["HK-01","JP-01"]},
                 "GLOBAL":{"type":"Selector","now":"DIRECT","all":["PROXY","HK-01","JP-01","DIRECT"]}},
      "connections":{"items":[{},{}]}})");
}

// check() derives picture names from these paths, and visit_all() compares against "/settings"
// literally to branch into its tabs.
const std::vector<std::string> kRoutes = {
    "/",      "/nodes",         "/subscriptions",    "/connections",     "/usage",      "/match-rules",
    "/overrides", "/external-resources", "/providers", "/tools",        "/tools/mtr",  "/tools/iperf",
    "/tools/speedtest", "/logs",   "/ai-assistant",     "/ai-settings",     "/converter",  "/proxy-icon-settings",
    "/settings"};
// A dashboard holding every card type, and a second instance in each other size.
json every_card() {
  // Each row is id, type, variant. Ids must differ, so a second card of one type carries a suffix
  // after '#', as in "media-test" and "media-test#small001".
  const std::vector<std::tuple<std::string, std::string, std::string>> cards = {
      {"network-info", "network-info", ""},         {"network-info#metric01", "network-info", "download"},
      {"network-control", "network-control", ""},   {"proxy-mode", "proxy-mode", ""},
      {"ip-address", "ip-address", ""},             {"traffic-chart", "traffic-chart", ""},
      {"traffic-chart#speed001", "traffic-chart", "speed"},
      {"connectivity-check", "connectivity-check", ""},
      {"connectivity-check#small001", "connectivity-check", "small"},
      {"media-test", "media-test", ""},             {"media-test#small001", "media-test", "small"},
      {"route-trace", "route-trace", ""},           {"route-trace#small001", "route-trace", "small"},
      {"traffic-ranking", "traffic-ranking", ""},   {"usage-overview", "usage-overview", ""},
      {"usage-overview#today001", "usage-overview", "today"},
      {"subscription-info", "subscription-info", ""},
      {"rules-overview", "rules-overview", ""},     {"image", "image", "medium"}};
  json layout = json::array();
  for (const auto& [id, type, variant] : cards) {
    // The size is read before the push, so the order equals the card's index in the array: 0 for
    // the first card, 18 for the last of the nineteen.
    json card = {{"id", id}, {"type", type}, {"enabled", true}, {"order", layout.size()}};
    // A card with a blank variant leaves the key out altogether instead of storing an empty
    // string.
    if (!variant.empty()) card["variant"] = variant;
    layout.push_back(card);
  }
  return layout;
}

// These ids are pasted unescaped into quoted attribute selectors in visit_all(), so they must stay
// free of quotes and backslashes.
const std::vector<std::string> kSettingsTabs = {"general", "kernel", "override", "tun", "backup", "about"};

// A file that cannot be opened raises no error here and gives an empty string. The script then
// yields no array of findings, which record() reports as a check that did not run.
std::string checker() {
  std::ifstream in(std::string(QUORVI_TESTS_DIR) + "/shell/page_layout_check.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page at `route` has drawn and stopped changing: no route placeholder, and the same
// text and size of the content over two reads a few frames apart.
constexpr const char* kSettled = R"JS(
  const content = document.querySelector('[data-content]');
  if (!content || content.querySelector('.route-placeholder, [data-route-placeholder]')) return false;
  const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  const read = () => content.innerText.length + ':' + content.scrollHeight + ':' + content.innerText.slice(0, 4000);
  const first = read();
  await frames(); await new Promise(r => setTimeout(r, 250)); await frames();
  return first === read() && content.innerText.trim().length > 0;
)JS";

// One running app in one language, driven by a fake core. Call resize() before visit_all(). Layout
// findings pile up in problems() instead of failing at once, so a single run lists them across all
// pages; failed waits are reported directly as test failures.
class Session {
 public:
  explicit Session(const std::string& language) : language_(language) {
    // Both settings are written before the app is created, so it starts with them already in
    // place.
    devtool({"setting-set", "autoCheckUpdate", "false"});
    devtool({"setting-set", "quorvi-dashboard-config", every_card().dump()});
    AppOptions options;
    options.env = stubs_.app_env();
    // Laid over the stubs' environment, so where both set the same variable the script's value
    // wins.
    for (const auto& [k, v] : script_.env()) options.env[k] = v;
    app_ = std::make_unique<RunningApp>(options);
    app_->install_core_after_autostart();
    // Dumping the profile as JSON turns its line breaks and quotes into escapes, which makes the
    // multi-line text a valid JavaScript string literal. The core is stopped and started again to
    // run on the saved file.
    const auto saved = app_->eval("const r = await vindrellAPI.saveSubscription('local:imported', " +
                                  json(std::string(kProfile)).dump() +
                                  ", 'Work', null); await vindrellAPI.setPreferredConfig(r.filePath);"
                                  "await vindrellAPI.stopMihomo(); await vindrellAPI.startMihomo(r.filePath); return r");
    // An EXPECT, because a fatal ASSERT cannot be used in a constructor. A reply without the field
    // counts as a failure, and the whole reply is printed.
    EXPECT_EQ(saved.value("success", false), true) << saved.dump();
    // The page is loaded anew so that it starts with the stored language. The zero timeout lets
    // this script return its null before the navigation tears down the document it runs in.
    app_->eval("localStorage.setItem('language', '" + language + "'); window.__leaving = true;"
               "setTimeout(() => location.assign('/'), 0); return null");
    // Gives the navigation time to begin; otherwise the wait below could be satisfied by the old
    // page, which is still ready.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app_->wait_ready(30s));
    window_ = visible_quorvi_window();
    EXPECT_TRUE(window_);
  }

  RunningApp& app() { return *app_; }

  // A missing window ends only this method, not the calling test, and size_ then keeps its earlier
  // value.
  void resize(int width, int height) {
    ASSERT_TRUE(window_);
    run_tool({"xdotool", "windowsize", *window_, std::to_string(width), std::to_string(height)});
    const std::string wanted = std::to_string(width) + "x" + std::to_string(height);
    // The resize takes effect some time after the tool returns, so the page's own viewport is
    // polled. The comparison relies on the page filling the whole window, with no frame counted
    // in.
    EXPECT_TRUE(wait_until([&] { return app_->eval("return innerWidth + 'x' + innerHeight") == wanted; }, 10s))
        << app_->eval("return innerWidth + 'x' + innerHeight").dump();
    size_ = wanted;
  }

  void open(const std::string& route) {
    app_->eval("await vindrellAPI.navigateTo(" + json(route).dump() + "); return null");
    EXPECT_TRUE(wait_until(
        [&] {
          // Trailing slashes are stripped before comparing, so "/tools/" matches "/tools", and "/"
          // becomes an empty string, which is why that route is compared with "".
          return app_->eval("return location.pathname.replace(/\\/+$/, '') === " +
                            json(route == "/" ? "" : route).dump()) == true;
        },
        15s))
        << route;
    // The path can change before the new page has drawn, so the content is waited for separately.
    settle(route);
  }

  void settle(const std::string& where) {
    // One probe alone takes over 250 ms, as it reads the content twice. A page whose text or
    // height keeps changing never passes and fails after 20 seconds.
    EXPECT_TRUE(wait_until([&] { return app_->eval(kSettled) == true; }, 20s, 100ms)) << where;
  }

  // The checks before and after scrolling to the end, and the page's picture.
  void check(const std::string& where) {
    const std::string label = language_ + " " + size_ + " " + where;
    // The checker script expects a constant named scrolled, so the declaration is put in front of
    // its text.
    record(label, app_->eval("const scrolled = false;\n" + checker_));
    // The leading slash is dropped and the rest made fit for a file name: "/tools/mtr" gives
    // "tools-mtr", "/settings tun" gives "settings-tun".
    std::string file = where == "/" ? "dashboard" : where.substr(1);
    for (auto& c : file) {
      if (c == '/' || c == ' ') c = '-';
    }
    app_->screenshot("layout-" + language_ + "-" + size_ + "-" + file);
    // The browser caps scrollTop at the furthest position, so it stays 0 when the content fits.
    // Such a page is still checked a second time but gets no second picture. The event is sent by
    // hand so that scroll handlers have run before the two frames pass.
    const bool moved = app_->eval(R"JS(
      const content = document.querySelector('[data-content]');
      content.scrollTop = content.scrollHeight;
      content.dispatchEvent(new Event('scroll'));
      await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
      return content.scrollTop > 0)JS") == true;
    record(label + " scrolled", app_->eval("const scrolled = true;\n" + checker_));
    if (moved) app_->screenshot("layout-" + language_ + "-" + size_ + "-" + file + "-end");
    // Back to the top, so that a following check in the same container, such as the next settings
    // tab, truly starts unscrolled.
    app_->eval(R"JS(
      const content = document.querySelector('[data-content]');
      content.scrollTop = 0;
      content.dispatchEvent(new Event('scroll'));
      await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
      return null)JS");
  }

  // Every route, and every tab of the settings page.
  void visit_all() {
    for (const auto& route : kRoutes) {
      open(route);
      if (route != "/settings") {
        check(route);
        continue;
      }
      for (const auto& id : kSettingsTabs) {
        app_->eval("document.querySelector('[data-tab=\"" + id + "\"]').click(); return null");
        EXPECT_TRUE(wait_until(
            [&] { return app_->eval("return !!document.querySelector('[data-tab-body=\"" + id + "\"]')") == true; },
            15s))
            << id;
        // The tab's body existing does not mean it has finished drawing, so it must settle before
        // it is measured.
        settle("/settings " + id);
        check("/settings " + id);
      }
      app_->eval("document.querySelector('[data-tab=\"general\"]').click(); return null");
    }
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void record(const std::string& where, const json& found) {
    // Anything but an array means the script gave no verdict; it is recorded as a problem so that
    // it cannot pass for a page without findings. An empty array adds nothing.
    if (!found.is_array()) {
      problems_.push_back(where + ": the check did not run: " + found.dump());
      return;
    }
    for (const auto& p : found) problems_.push_back(where + ": " + p.get<std::string>());
  }

  std::string language_;
  std::string size_ = "1180x780";
  std::string checker_ = checker();
  FakeCoreScript script_{scenario()};
  ToolStubs stubs_;
  // Declared after script_ and stubs_, so it is destroyed before them and the app never outlives
  // the helpers its environment came from.
  std::unique_ptr<RunningApp> app_;
  std::optional<std::string> window_;
  std::vector<std::string> problems_;
};

std::string lines(const std::vector<std::string>& all) {
  std::string out;
  for (const auto& l : all) out += l + "\n";
  return out;
}

// The computed background of the first match of `selector`, once it exists.
std::string background(RunningApp& app, const std::string& selector) {
  // Keeps the last value read, so after a timeout a still transparent element returns its
  // transparent colour and an absent one returns "missing" with the selector. Either shows up
  // readably in the caller's comparison.
  json found;
  wait_until(
      [&] {
        found = app.eval("const el = document.querySelector(" + json(selector).dump() +
                         "); return el ? getComputedStyle(el).backgroundColor : null");
        return found.is_string() && found != "rgba(0, 0, 0, 0)";
      },
      15s, 150ms);
  return found.is_string() ? found.get<std::string>() : "missing " + selector;
}

TEST(PagesLayout, EveryRouteInEnglishAndTheThemeColourOnEveryAccent) {
  Session s("en-US");
  RunningApp& app = s.app();

  // ---- the theme colour reaches the accents of the pages
  // Stored and announced, as the settings page does: pages that read the stored colour
  // when they load agree with the announced one.
  EXPECT_EQ(app.eval("return (await vindrellAPI.setThemeColor('#FF0000')).success"), true);
  // The accents are read only once the variable holds the new colour, #FF0000 written as decimal
  // channels. The trim is there because a custom property's value may carry surrounding spaces.
  EXPECT_TRUE(wait_until([&] {
    return app.eval("return getComputedStyle(document.documentElement).getPropertyValue('--theme-color-rgb').trim()") ==
           "255, 0, 0";
  }));
  const std::string red = "rgb(255, 0, 0)";
  s.open("/");
  EXPECT_EQ(background(app, "[data-action=\"start\"]"), red);
  EXPECT_EQ(background(app, "[data-proxy-mode][aria-pressed=\"true\"]"), red);
  s.open("/nodes");
  const std::string selected = background(app, "[data-node-card][data-current=\"true\"]");
  // The selected card is tinted, not filled: the same red at 15 percent opacity, so its computed
  // value takes the rgba form.
  EXPECT_EQ(selected, "rgba(255, 0, 0, 0.15)");
  s.open("/settings");
  EXPECT_EQ(background(app, "[role=\"tab\"][aria-selected=\"true\"]"), red);
  EXPECT_EQ(background(app, "[data-setting=\"minimizeToTray\"] [role=\"switch\"][aria-checked=\"true\"]"), red);

  // The theme stays red for this whole walk, as the colour is not set back.
  for (const auto& [w, h] : {std::pair{1180, 780}, std::pair{980, 640}}) {
    s.resize(w, h);
    s.visit_all();
  }
  EXPECT_TRUE(s.problems().empty()) << lines(s.problems());
}

TEST(PagesLayout, EveryRouteInChinese) {
  Session s("zh-CN");
  for (const auto& [w, h] : {std::pair{1180, 780}, std::pair{980, 640}}) {
    s.resize(w, h);
    s.visit_all();
  }
  EXPECT_TRUE(s.problems().empty()) << lines(s.problems());
}

}  // namespace
}  // namespace quorvi::test
