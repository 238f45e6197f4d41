// The settings page in the real window, against the real back end: general and about,
// the override and TUN forms, the WebDAV guard, and pictures of every tab in both languages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// lighttpd serving a WebDAV folder with alice:s3cret on "/", logging "%r %>s".
class Lighttpd {
 public:
  // The order here matters: the configuration quotes the port and the users file, and lighttpd
  // reads both when it starts, so everything is on disk before the child is created.
  Lighttpd() : dir_(env().root / "w") {
    std::filesystem::create_directories(dir_ / "dav");
    port_ = free_port();
    std::ofstream(dir_ / "users") << "alice:s3cret\n";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server opens the file. The same holds for the users file above.
    std::ofstream(dir_ / "lighttpd.conf")
        << "server.document-root = \"" << (dir_ / "dav").string() << "\"\n"
        << "server.port = " << port_ << "\n"
        << "server.bind = \"127.0.0.1\"\n"
           "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
           "webdav.activate = \"enable\"\n"
           "webdav.is-readonly = \"disable\"\n"
           "auth.backend = \"plain\"\n"
        << "auth.backend.plain.userfile = \"" << (dir_ / "users").string() << "\"\n"
        << "auth.require = (\"/\" => (\"method\" => \"basic\", \"realm\" => \"q\", \"require\" => \"valid-user\"))\n"
        << "accesslog.filename = \"" << (dir_ / "access.log").string() << "\"\n"
        << "accesslog.format = \"%r %>s\"\n"
        << "server.errorlog = \"" << (dir_ / "error.log").string() << "\"\n";
    // With -D lighttpd stays in the foreground, so the child process is the server itself and the
    // SIGTERM sent by the destructor reaches it.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()});
    // lighttpd creates its error log while starting, so the file serves as the sign that start-up
    // is under way. The short pause after it leaves time to begin accepting connections.
    wait_until([&] { return std::filesystem::exists(dir_ / "error.log"); }, 5s);
    std::this_thread::sleep_for(100ms);
  }
  // Waiting after the signal reaps the process, so the port and the log files are no longer in use
  // once the object is gone.
  ~Lighttpd() {
    child_->signal(SIGTERM);
    child_->wait();
  }
  // Holds neither credentials nor a trailing slash: user name and password are typed into their
  // own form fields.
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // This is the parent of the served folder. A file uploaded to /x is found under dir() / "dav" /
  // "x".
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Put before every script. The const helpers are local to one evaluation, while anything that must
// outlast it is kept on window. `set` calls the prototype's value setter because a framework such
// as React puts its own value property on the element and would otherwise not take the input event
// for a change. `toast()` joins everything seen so far, so an old message still matches later, and
// the same text twice in a row is logged once.
constexpr const char* kPrelude = R"JS(
  const $ = (s) => { const el = typeof s === 'string' ? document.querySelector(s) : s; if (!el) throw new Error('missing ' + s); return el; };
  const set = (s, v) => {
    const el = $(s);
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
      : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
  };
  const click = (s) => $(s).click();
  // Every text the page's toasts and core banners showed: a later one may replace one
  // within a poll, and a banner goes after 5 s.
  if (!window.__toasts) {
    window.__toasts = [];
    window.__banners = [];
    const seen = () => {
      const text = document.querySelector('[data-settings-toast]')?.textContent;
      if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
      const banner = document.querySelector('[data-core-banner]')?.textContent;
      if (banner && window.__banners.at(-1) !== banner) window.__banners.push(banner);
    };
    new MutationObserver(seen).observe(document.body, {childList: true, subtree: true, characterData: true});
  }
  const toast = () => window.__toasts.join('\n');
  const banners = () => window.__banners.join('\n');
  const api = window.vindrellAPI;
)JS";

// The body needs a return to yield a value, and it may use await. C++ strings are passed into it
// through json(...).dump(), which quotes and escapes them as JavaScript literals.
json js(RunningApp& app, const std::string& body) { return app.eval(std::string(kPrelude) + body); }

// Only a JSON true ends the wait. A string, a number or an element does not count, hence the `!!`
// and `===` in the bodies. The body runs again on each poll, so it should only read state, not
// click or set.
bool wait_js(RunningApp& app, const std::string& body, std::chrono::milliseconds timeout = 15s) {
  return wait_until([&] { return js(app, body) == true; }, timeout, 150ms);
}

// Returns once the tab's body is in the document, so the caller can query its fields straight
// away. Failures are recorded without ending the test.
void tab(RunningApp& app, const std::string& id) {
  // a real click: the tab bar is never covered
  const auto clicked = app.click("[data-tab=\"" + id + "\"]");
  EXPECT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-tab-body=\"" + id + "\"]')", 20s)) << id;
}

// The back end's events seen on `events` during `window`, as {event, payload} lines.
std::vector<json> collect(ControlClient& events, std::chrono::milliseconds window) {
  // Listens for the whole window even after a match, so that a duplicate or an unwanted event is
  // caught as well. Each read gets only the time that is left, so a quiet stream does not stretch
  // the window.
  std::vector<json> found;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (auto line = events.read(left); line && line->contains("event")) found.push_back(*line);
  }
  return found;
}

// Keeps order and duplicates. Comparing the result with a one-element vector therefore checks both
// the payload and that the event came exactly once.
std::vector<json> named(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const auto& l : lines) {
    if (l["event"] == name) out.push_back(l["payload"]);
  }
  return out;
}

// Takes shots until two in a row have the same number of colours, which is taken to mean that the
// page has settled. With counts 40, 210, 210 it stops at the third. The start value -1 matches no
// count, so there are at least two shots, and at most six.
json picture(RunningApp& app, const std::string& name) {
  json taken;
  int previous = -1;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (const auto window = visible_quorvi_window()) {
      // The y position alternates between 700 and 701, so each attempt really moves the pointer
      // instead of setting it where it already is.
      run_tool({"xdotool", "mousemove", "--window", *window, "1100", std::to_string(700 + attempt % 2)});
    }
    std::this_thread::sleep_for(800ms);
    taken = app.screenshot(name);
    const int colours = taken.value("colours", 0);
    if (colours == previous) break;
    previous = colours;
  }
  // A blank or half-drawn window has very few colours, so this lower bound catches a picture that
  // shows nothing.
  EXPECT_GE(taken.value("colours", 0), 16) << name;
  return taken;
}

// One long run over a single app. The steps build on each other's state and cannot be reordered
// freely: the checks without a core come before the fake core is installed, the WebDAV guard
// before the login is saved, and the kernel tab's switches before the core is started.
TEST(SettingsPage, GeneralAboutOverrideTunBackupAndPictures) {
  // Both settings are stored before the app starts. Values are given as JSON, which is why the
  // string below carries its own quotes.
  devtool({"setting-set", "autoCheckUpdate", "false"});
  devtool({"setting-set", "appearanceMode", "\"dynamic\""});
  // Builds the answer for one release tag, so the same server can report the current version first
  // and a newer one later. The Allow-Origin header lets a page from another origin read the
  // answer.
  const auto release_route = [](const std::string& tag) {
    return json::array({{{"path", "/repos/Wexo318/Quorvi/releases/latest"},
                         {"headers", {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}}},
                         {"body", json{{"tag_name", tag}}.dump()}}});
  };
  // The tag equals the version shown on the about tab, so the first update check finds nothing
  // newer. The servers are declared before the app and so outlive it.
  Standin release(release_route("v0.3.7"));
  // Core builds: a listing and one pinned build, a gzip of the fake core.
  const auto archive_dir = env().tmp / "builds";
  std::filesystem::create_directories(archive_dir);
  // The copy already has the asset's name because gzip replaces the file with one of the same name
  // plus ".gz".
  std::filesystem::copy_file(program("fake-core"), archive_dir / "mihomo-linux-amd64-v1.19.0");
  EXPECT_EQ(run_tool({"gzip", "-f", (archive_dir / "mihomo-linux-amd64-v1.19.0").string()}).status, 0);
  // Starts without routes because the release record below has to contain this server's own URL,
  // which is known only once the server exists.
  Standin builds(json::array());
  {
    const std::string base = "/repos/MetaCubeX/mihomo/releases";
    // The middle entry is a prerelease without a date. The kernel tab is later expected to offer
    // the dated releases but not this one.
    const json listing = json::parse(R"([
      {"tag_name": "v1.19.2", "published_at": "2025-03-01T00:00:00Z", "prerelease": false},
      {"tag_name": "Prerelease-Alpha", "prerelease": true},
      {"tag_name": "v1.19.0", "published_at": "2025-01-15T12:00:00Z", "prerelease": false}])");
    const json pinned = {
        {"tag_name", "v1.19.0"},
        {"name", "v1.19.0"},
        {"prerelease", false},
        {"assets", json::array({{{"name", "mihomo-linux-amd64-v1.19.0.gz"},
                                 {"browser_download_url", builds.url("/a/mihomo-linux-amd64-v1.19.0.gz")}}})}};
    builds.set_routes(json::array({{{"path", base}, {"json", listing}},
                                   {{"path", base + "/tags/v1.19.0"}, {"json", pinned}},
                                   {{"path", "/a/mihomo-linux-amd64-v1.19.0.gz"},
                                    {"body_file", (archive_dir / "mihomo-linux-amd64-v1.19.0.gz").string()}}}));
  }
  ToolStubs stubs;
  AppOptions options;
  // Points the app at the replaced command-line tools, whose calls are logged. The permission
  // steps further down compare that log with full command lines.
  for (const auto& [k, v] : stubs.app_env()) options.env[k] = v;
  // The environment is read from the options when the app is launched, so the addresses must be
  // set before RunningApp is constructed. The web address is only compared as text later, not
  // opened.
  options.env["QUORVI_TEST_ENDPOINTS"] = json{
      {"appReleaseApi", release.url("")},
      {"appReleaseWeb", "https://release.test"},
      {"coreReleaseApi", builds.url("")}}.dump();
  RunningApp app(options);
  app.wait_autostart_over();

  // ---- no core installed: the dashboard's start says so once and leads to the kernel tab,
  // which shows no core as no core.
  js(app, R"JS(
    const r = await api.saveSubscription('local:imported',
      'proxies: []\nproxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,P\n', 'Plain', null);
    await api.setPreferredConfig(r.filePath || 'quorvi-db://Plain.yaml');
    await api.navigateTo('/'); return null)JS");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"start\"]')", 20s));
  // the launch's own failed start was announced: those notices are closed first
  EXPECT_TRUE(wait_until(
      [&] {
        js(app, "document.querySelectorAll('[data-notice-layer] .notice-close').forEach(b => b.click()); return null");
        // The pause is inside the predicate, between closing and counting, so a notice that
        // arrives a little late is still counted and closed on the next round. That is why the
        // poll interval itself is 0 ms.
        std::this_thread::sleep_for(1500ms);
        return js(app, "return document.querySelectorAll('[data-notice-layer] .notice').length") == 0;
      },
      20s, 0ms));
  // The button stays disabled until the page knows whether the core runs, which a loaded
  // machine can delay: a click before that does nothing.
  ASSERT_TRUE(wait_js(app, "return $('[data-action=\"start\"]').disabled === false", 20s));
  js(app, "click('[data-action=\"start\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-start-failure]')", 20s));
  // Gives a second copy of the message time to appear before the occurrences are counted.
  std::this_thread::sleep_for(1s);
  const auto failure = js(app, "return $('[data-start-failure] pre').textContent").get<std::string>();
  EXPECT_NE(failure.find("Quorvi Core"), std::string::npos) << failure;
  // Splitting a text at n occurrences gives n + 1 pieces, so the length minus 1 is the count. The
  // needle runs from the start of the message through "Quorvi Core", whose 11 characters are the
  // number added to the found position.
  EXPECT_EQ(js(app, "return document.body.innerText.split(" + json(failure.substr(0, failure.find("Quorvi Core") + 11)).dump() +
                        ").length - 1"),
            1)
      << js(app, "return document.body.innerText");
  js(app, "click('[data-action=\"open-core-settings\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-tab-body=\"kernel\"] [data-no-core]')", 20s));
  std::this_thread::sleep_for(1s);
  // textContent joins the label and the value without a space, so "Current core" runs straight
  // into "No core is configured yet".
  EXPECT_EQ(js(app, "return [$('[data-core-manager]').textContent.includes('Currently in use'),"
                    " !!document.querySelector('[data-kernel-missing]'), $('[data-current-core]').textContent]"),
            json::parse(R"([false,false,"Current coreNo core is configured yet"])"));
  js(app, "await api.navigateTo('/'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"start\"]')", 20s));

  // Installed while the dashboard is showing, so the settings page opened next finds a core from
  // the start. The path is made canonical because it is later compared character by character with
  // the logged setcap commands.
  const std::string core = std::filesystem::canonical(install_fake_core()).string();
  // A free port keeps the core that is started later from colliding with something already
  // listening on the machine.
  js(app, "await api.saveKernelConfig({'mixed-port': " + std::to_string(free_port()) + "}); return null");
  js(app, "await api.navigateTo('/settings'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-tab-body=\"general\"]')", 20s));

  // ---- a stored "dynamic" shows and stores "solid" here.
  EXPECT_TRUE(wait_js(app, "return $('[data-mode=\"solid\"]').getAttribute('aria-pressed') === 'true'"));
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'solid'"));
  // writes start once the page counts as loaded
  EXPECT_TRUE(wait_js(app, "return !$('[data-setting=\"autoCheckUpdate\"] [role=switch]').disabled"));
  std::this_thread::sleep_for(500ms);

  // ---- accent colour: an incomplete text applies nothing, a full one applies everywhere.
  js(app, R"JS(window.__colors = []; addEventListener('theme-color-updated', e => window.__colors.push(e.detail));
    set('[data-field="custom-color"]', '#12345'); return null)JS");
  // Nothing is expected to happen, so there is nothing to wait for: the pause gives a wrong update
  // time to show.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(js(app, "return window.__colors.length"), 0);
  // Subscribed before the change, so the event cannot be missed. The same order is used for the
  // slider burst and the restart below.
  auto colour_events = app.events();
  js(app, "set('[data-field=\"custom-color\"]', '#123456'); return null");
  // #123456 is 18, 52, 86. Lightness is (86 + 18) / 510 = 20%, saturation is 68 / 104 = 65%, and
  // with blue the largest the hue is 60 * (4 + (18 - 52) / 68) = 210.
  EXPECT_TRUE(wait_js(app, "return document.documentElement.style.getPropertyValue('--primary') === '210 65% 20%'"));
  EXPECT_TRUE(wait_js(app, "return (await api.getThemeColor()).color === '#123456'"));
  EXPECT_TRUE(wait_js(app, "return window.__colors.some(d => d.color === '#123456')"));
  // The full two seconds are awaited, so a second announcement of the same colour would fail the
  // comparison.
  EXPECT_EQ(named(collect(colour_events, 2s), "theme-color-changed"), std::vector<json>{json("#123456")});

  // ---- lightweight delay: clamped and defaulted.
  js(app, "click('[data-setting=\"lightweight\"] [role=switch]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"lightweight-delay\"]')"));
  // The limits are 10 and 600 and an empty field gives 60. Each expected value differs from the
  // one before, so a wait cannot pass on the result of the previous case.
  for (const auto& [typed, stored] : std::vector<std::pair<std::string, int>>{{"5", 10}, {"1000", 600}, {"", 60}}) {
    // `set` only sends an input event, so leaving the field is simulated as well. The event is
    // focusout because, unlike blur, it is one that bubbles by nature.
    js(app, "set('[data-field=\"lightweight-delay\"]', " + json(typed).dump() +
                "); $('[data-field=\"lightweight-delay\"]').dispatchEvent(new FocusEvent('focusout', {bubbles: true}));"
                "return null");
    EXPECT_TRUE(wait_js(
        app, "const r = await api.getLightweightModeSettings(); return r.settings.delay === " + std::to_string(stored)))
        << typed << " " << js(app, "return await api.getLightweightModeSettings()").dump();
  }

  // ---- start with system writes and removes the autostart entry.
  const auto entry = env().home / ".config" / "autostart" / "quorvi.desktop";
  js(app, "click('[data-setting=\"autoLaunch\"] [role=switch]'); return null");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }, 10s));
  EXPECT_TRUE(wait_js(app, "return toast().includes('Launch-at-login settings updated')"));
  js(app, "click('[data-setting=\"autoLaunch\"] [role=switch]'); return null");
  // The file itself is the proof here: the toast log still holds the message from switching on, so
  // it could not show that the second click worked.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(entry); }, 10s));

  // ---- User-Agent, tray, theme.
  js(app, "set('[data-setting=\"subscriptionUA\"] select', 'Chrome'); return null");
  EXPECT_TRUE(wait_js(app, "return (await api.getProxySettings()).settings['subscription-ua'] === 'Chrome'"));
  js(app, "click('[data-setting=\"minimizeToTray\"] [role=switch]'); return null");
  // The fallback passed to getSetting is true, so false can only come from a stored value.
  EXPECT_TRUE(wait_js(app, "return (await api.getSetting('minimizeToTray', true)).value === false"));
  js(app, "click('[data-theme-choice=\"dark\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return document.documentElement.classList.contains('dark')"));
  js(app, "click('[data-theme-choice=\"light\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return document.documentElement.classList.contains('light')"));

  // ---- "custom" without an image sends nothing and says what to do.
  js(app, "click('[data-mode=\"custom\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return toast().includes('Choose a background image and adjust its appearance')"));
  // Read after the toast has appeared, so the click has been handled by the time the mode is
  // checked.
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'solid'"));

  // ---- a picked picture is stored and applied; a slider burst applies once, with its last values.
  const auto picture_file = env().tmp / "bg.png";
  {
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // sizeof gives the byte count because kPng is an array, not a pointer. The temporary stream
    // closes at the end of the statement, so the file is complete before the app is asked to load
    // it.
    std::ofstream(picture_file, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  // The answer is handed over before the click that opens the file dialog, since no one is there
  // to operate it.
  app.request({{"cmd", "dialog"}, {"answer", picture_file.string()}});
  js(app, "click('[data-action=\"select-image\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'custom'"));
  // The `?.` lets the poll run while no background configuration exists yet.
  EXPECT_TRUE(wait_js(
      app, "return (await api.getCustomBackground()).config?.imagePath === " + json(picture_file.string()).dump()))
      << js(app, "return await api.getCustomBackground()").dump();
  EXPECT_TRUE(wait_js(app, "return !!document.getElementById('custom-background-style')"));
  auto burst_events = app.events();
  // The replacement records each call and still passes it on, so the back end applies the values
  // for real. All three changes are made in one evaluation: opacity 40, blur 20, opacity 30 must
  // end as the single call [30,20].
  js(app, R"JS(window.__applied = []; const apply = api.setCustomBackground;
    api.setCustomBackground = (c) => { window.__applied.push(c); return apply.call(api, c); };
    set('[data-slider="opacity"]', '40'); set('[data-slider="blur"]', '20'); set('[data-slider="opacity"]', '30');
    return null)JS");
  EXPECT_TRUE(wait_js(app, "return window.__applied.length === 1"));
  // The wait above ends at the first call. This pause leaves room for a second one, which the
  // exact comparison would then show.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(js(app, "return window.__applied.map(c => [c.opacity, c.blur])"), json::parse("[[30,20]]"));
  {
    const auto lines = collect(burst_events, 2s);
    EXPECT_EQ(named(lines, "appearance-mode-changed"), std::vector<json>{json("custom")}) << json(lines).dump();
    // Several of these events are allowed, unlike the mode event above, but each must carry the
    // final values. An event with the intermediate opacity 40 would fail, and so would one without
    // the field, which reads as -1.
    const auto applied = named(lines, "apply-custom-background");
    EXPECT_FALSE(applied.empty()) << json(lines).dump();
    for (const auto& a : applied) {
      EXPECT_EQ(a.value("opacity", -1), 30) << a.dump();
      EXPECT_EQ(a.value("blur", -1), 20) << a.dump();
    }
  }
  js(app, "click('[data-mode=\"solid\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return !document.getElementById('custom-background-style')"));
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'solid'"));

  // ---- about: the project link goes through openExternal.
  tab(app, "about");
  // The replacement keeps a browser from being launched and records the address instead. It stays
  // in place for the rest of the run.
  js(app,
     "window.__opened = []; api.openExternal = async (u) => { window.__opened.push(u); return {success: true}; };"
     "click('[data-action=\"project\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__opened.length === 1"));
  // The address is the configured web base followed by the repository path, which shows that the
  // endpoint setting is honoured.
  EXPECT_EQ(js(app, "return window.__opened"), json::parse(R"(["https://release.test/Wexo318/Quorvi"])"));
  js(app, "click('[data-action=\"check-update\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return toast().includes(\"You're already on the latest version.\")"));
  // Changes the answer of the running server, so the same button now finds a newer version without
  // restarting the app.
  release.set_routes(release_route("v9.9.9"));
  js(app, "click('[data-action=\"check-update\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-update-dialog]')"));
  // Closes the dialog so that it does not cover the tab bar, which is clicked with the real
  // pointer next.
  app.key({"Escape"});
  EXPECT_TRUE(wait_js(app, "return $('[data-version]').textContent.includes('v0.3.7')"));

  // ---- override: DNS with hosts saved together, the switch read back on reopening.
  tab(app, "override");
  js(app, "click('[data-subtab=\"dns\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-setting=\"dnsOverride\"] [role=switch]')"));
  js(app, "click('[data-setting=\"dnsOverride\"] [role=switch]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"nameserver\"]')"));
  // The blank line between the two servers must be dropped: the stored list is expected to hold
  // exactly two entries.
  js(app,
     "set('[data-field=\"nameserver\"]', '1.1.1.1\\n\\n8.8.8.8'); click('[data-setting=\"useHosts\"] [role=switch]');"
     "return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"hostsMapping\"]')"));
  // One line maps a name to several addresses. The part before "=" becomes the key and the
  // comma-separated rest an array, with the spaces trimmed.
  js(app,
     "set('[data-field=\"hostsMapping\"]', 'a.example = 1.1.1.1, 2.2.2.2'); click('[data-action=\"save-all\"]');"
     "return null");
  EXPECT_TRUE(wait_js(
      app, "return toast().includes('All configurations were saved. Some changes may require a manual core restart')"))
      << js(app, "return toast()").dump();
  // Read back through the API rather than from the form, so this checks what was stored.
  const auto dns = js(app, "return await api.getDnsConfig()");
  EXPECT_EQ(dns.value("dnsOverrideEnabled", false), true) << dns.dump();
  EXPECT_EQ(dns["config"].value("enable", false), true) << dns.dump();
  EXPECT_EQ(dns["config"]["nameserver"], json::parse(R"(["1.1.1.1","8.8.8.8"])")) << dns.dump();
  EXPECT_EQ(dns["hosts"], json::parse(R"({"a.example":["1.1.1.1","2.2.2.2"]})")) << dns.dump();
  tab(app, "general");
  tab(app, "override");
  js(app, "click('[data-subtab=\"dns\"]'); return null");
  EXPECT_TRUE(
      wait_js(app, "return $('[data-setting=\"dnsOverride\"] [role=switch]').getAttribute('aria-checked') === 'true'"));
  // generated secrets
  js(app, "click('[data-subtab=\"controller\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"generate-secret\"]')"));
  js(app, "click('[data-action=\"generate-secret\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return /^[A-Za-z0-9]{32}$/.test($('[data-field=\"secret\"]').value)"));

  // ---- TUN: the form's parsing rules reach the stored record.
  tab(app, "tun");
  EXPECT_TRUE(wait_js(app, "return $('[data-permission]').textContent === 'Not authorised (the core needs root privileges)'"))
      << js(app, "return $('[data-permission]').textContent").dump();
  js(app, "click('[data-action=\"permission\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return toast().includes('Kernel authorized')"));
  EXPECT_TRUE(wait_js(app, "return $('[data-permission]').textContent === 'Authorised (the core has root privileges)'"));
  // The log holds whole command lines, so the expected text has the full paths of both tools and
  // of the core. The revoke line below differs only in its setcap arguments.
  const auto grant =
      stubs.tool("pkexec") + " " + stubs.tool("setcap") + " cap_net_admin,cap_net_bind_service=+eip " + core;
  const auto revoke = stubs.tool("pkexec") + " " + stubs.tool("setcap") + " -r " + core;
  // Fetches the log anew on each call and compares whole lines, so a count of 1 also rules out a
  // repeated command.
  const auto count_line = [&](const std::string& line) {
    const auto log = stubs.log();
    return std::count(log.begin(), log.end(), line);
  };
  EXPECT_EQ(count_line(grant), 1) << json(stubs.log()).dump();
  js(app, "click('[data-action=\"permission\"]'); return null");
  // Waits for the status text, not a toast, because it changes back with the revoke and so cannot
  // match too early.
  EXPECT_TRUE(wait_js(app, "return $('[data-permission]').textContent === 'Not authorised (the core needs root privileges)'"));
  EXPECT_EQ(count_line(revoke), 1) << json(stubs.log()).dump();
  // "abc" is no number, so the stored MTU is expected to be 1500. The hijack list is split at
  // commas and its blank middle part dropped, leaving two entries. The listener is added before
  // saving so that the event is caught.
  js(app, R"JS(window.__pu = []; addEventListener('profile-updated', e => window.__pu.push(e.detail));
    set('[data-field="mtu"]', 'abc'); set('[data-field="dns-hijack"]', 'any:53, ,tcp://8.8.8.8:53');
    click('[data-action="add-exclude"]'); return null)JS");
  ASSERT_TRUE(wait_js(app, "return document.querySelectorAll('[data-field=\"exclude\"]').length === 1"));
  js(app, "set('[data-field=\"exclude\"]', '10.0.0.0/8'); return null");
  // Makes sure the row has taken the value before it is cleared: emptying a filled row is what
  // removes it.
  ASSERT_TRUE(wait_js(app, "return $('[data-field=\"exclude\"]').value === '10.0.0.0/8'"));
  js(app, "set('[data-field=\"exclude\"]', ''); return null");
  EXPECT_TRUE(wait_js(app, "return document.querySelectorAll('[data-field=\"exclude\"]').length === 0"));
  js(app, "click('[data-action=\"save-tun\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__pu.some(d => d.source === 'tun-settings')"));
  const auto tun = js(app, "return (await api.getTunConfig()).config");
  EXPECT_EQ(tun.value("mtu", 0), 1500) << tun.dump();
  EXPECT_EQ(tun["dnsHijack"], json::parse(R"(["any:53","tcp://8.8.8.8:53"])")) << tun.dump();

  // ---- backup: listing without the whole WebDAV login calls nothing.
  tab(app, "backup");
  // `__listed` counts the calls that get past the form's own check. `__n` keeps each toast with
  // its type and message. It is emptied before later steps, so that an earlier message cannot
  // satisfy a new wait.
  js(app,
     R"JS(window.__listed = 0; const list = api.backupWebDAVList; api.backupWebDAVList = (...a) => { window.__listed++; return list(...a); };
    if (!window.__n) { window.__n = []; addEventListener('quorvi:toast', e => window.__n.push(e.detail)); }
    click('[data-action="webdav-list"]'); return null)JS");
  EXPECT_TRUE(wait_js(
      app, "return $('[data-list-error]').textContent.includes('Please fill in and save WebDAV configuration first')"));
  // The error text is already on the page at this point, so the click has been dealt with and the
  // count is final.
  EXPECT_EQ(js(app, "return window.__listed"), 0);

  // ---- WebDAV against lighttpd: save, test, upload (the AI settings flushed first), list, restore.
  Lighttpd dav;
  // updatedAt starts at 1, so any later write with a current time stamp is recognisable. The check
  // after the upload relies on this.
  js(app, R"JS(await api.setSetting('ai_assistant_settings',
      {configs: [{id: 'a', provider: 'openai', apiKey: 'k', baseUrl: '', model: 'm'}], updatedAt: 1});
    click('[data-action="webdav-settings"]'); return null)JS");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"webdav-uri\"]')"));
  js(app, "set('[data-field=\"webdav-uri\"]', " + json(dav.uri()).dump() +
              "); set('[data-field=\"webdav-username\"]', 'alice'); set('[data-field=\"webdav-password\"]', 's3cret');"
              "window.__n.length = 0; click('[data-action=\"webdav-save\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__n.some(n => n.message === 'WebDAV settings saved')"))
      << js(app, "return window.__n").dump();
  {
    // Looks into the database directly: the row must exist and must not contain the password as
    // typed. The check for non-empty output matters because a missing row would also lack the
    // password.
    const auto stored = run_tool({"sqlite3", (app_data_dir() / "config" / "quorvi.db").string(),
                                  "SELECT value FROM settings WHERE key = 'webdav_password'"});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_FALSE(stored.out.empty());
    EXPECT_EQ(stored.out.find("s3cret"), std::string::npos) << stored.out;
  }
  js(app, "click('[data-action=\"webdav-test\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__n.some(n => n.message === 'Connection successful')"))
      << js(app, "return window.__n").dump();
  // The restore listeners are added here already, well before the restore is started. Progress
  // calls are only counted, as their number depends on the transfer.
  js(app, R"JS(window.__up = 0; api.onBackupUploadProgress(() => window.__up++);
    window.__restore = []; addEventListener('profile-updated', e => window.__restore.push(['profile-updated', e.detail]));
    addEventListener('backup-restored', e => window.__restore.push(['backup-restored', e.detail]));
    click('[data-action="webdav-upload"]'); return null)JS");
  EXPECT_TRUE(wait_js(app, "return window.__n.some(n => n.message === 'Backup uploaded')", 60s))
      << js(app, "return window.__n").dump();
  // Checks the server's own folder, so the upload is proved by the file and not just by the
  // message.
  EXPECT_TRUE(std::filesystem::exists(dav.dir() / "dav" / "Quorvi" / "quorvi_backup.zip"));
  EXPECT_GT(js(app, "return window.__up").get<int>(), 0);
  EXPECT_TRUE(wait_js(app, "return (await api.getSetting('ai_assistant_settings', null)).value.updatedAt > 1"));
  // click() on a disabled button does nothing, so the list button must be usable again before it
  // is pressed.
  ASSERT_TRUE(wait_js(app, "return !$('[data-action=\"webdav-list\"]').disabled"));
  // the list is still shown from the check above: hide it, then show it again
  js(app, "click('[data-action=\"webdav-list\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !document.querySelector('[data-backup-list]')"));
  js(app, "click('[data-action=\"webdav-list\"]'); return null");
  EXPECT_TRUE(wait_js(app,
                      "return !!document.querySelector('[data-backup-row=\"quorvi_backup.zip\"]') && "
                      "$('[data-backup-row=\"quorvi_backup.zip\"]').textContent.includes(' MB')",
                      20s))
      << js(app, "return $('[data-backup-list]').textContent").dump();
  js(app, "click('[data-action=\"webdav-download\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[role=alertdialog]')"));
  // The last button of the dialog is the one that confirms. Deleting a core further down uses the
  // same rule.
  js(app, "[...document.querySelectorAll('[role=alertdialog] button')].at(-1).click(); return null");
  EXPECT_TRUE(wait_js(app, "return window.__restore.some(e => e[0] === 'backup-restored')", 60s))
      << js(app, "return [window.__restore, window.__n]").dump();
  EXPECT_TRUE(wait_js(
      app, "return window.__restore.some(e => e[0] === 'profile-updated' && e[1].source === 'backup-restore')"));
  // Only the start of the message is compared, so text that follows it does not matter.
  EXPECT_TRUE(wait_js(app, "return window.__n.some(n => n.message.startsWith('Backup restored'))"));

  // ---- local backup: the chosen file is written and named; a cancelled dialog is silent.
  const auto archive = env().home / "b.zip";
  app.request({{"cmd", "dialog"}, {"answer", archive.string()}});
  js(app, "window.__n.length = 0; click('[data-action=\"create-backup\"]'); return null");
  EXPECT_TRUE(wait_js(
      app,
      "return window.__n.some(n => n.type === 'success' && n.message.includes(" + json(archive.string()).dump() + "))",
      30s))
      << js(app, "return window.__n").dump();
  // The message names the file, but only this shows that it was written.
  EXPECT_TRUE(std::filesystem::exists(archive));
  app.request({{"cmd", "dialog"}, {"answer", nullptr}});
  js(app, "window.__n.length = 0; click('[data-action=\"create-backup\"]'); return null");
  // The button being enabled again marks the end of the cancelled action. The extra second lets a
  // late toast show up before the list is required to be empty.
  EXPECT_TRUE(wait_js(app, "return !$('[data-action=\"create-backup\"]').disabled"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(js(app, "return window.__n"), json::array());

  // ---- kernel: a pinned download with live progress, switching to it and back, deleting it.
  tab(app, "kernel");
  // The expected date is formatted by the page itself, so it uses the same time zone and locale
  // data as the option's label.
  const auto date = js(app, "return new Date('2025-01-15T12:00:00Z').toLocaleDateString('en-US')").get<std::string>();
  EXPECT_TRUE(wait_js(app, "return [...$('[data-field=\"core-version\"]').options].some(o => o.textContent === " +
                               json("v1.19.0 (" + date + ")").dump() + ")"))
      << js(app, "return [...$('[data-field=\"core-version\"]').options].map(o => o.textContent)").dump();
  EXPECT_EQ(
      js(app, "return [...$('[data-field=\"core-version\"]').options].some(o => o.textContent.includes('Alpha'))"),
      false);
  // The option's value has no leading "v", though its label does. The progress listener is
  // registered before the click so that the first reports are not lost.
  js(app, R"JS(window.__progress = []; api.onCoreDownloadProgress(p => window.__progress.push(p));
    set('[data-field="core-version"]', '1.19.0'); click('[data-action="download-core"]'); return null)JS");
  EXPECT_TRUE(wait_js(app, "return banners().includes('Core downloaded and installed')", 60s))
      << js(app, "return banners()").dump();
  EXPECT_EQ(js(app, "return window.__progress.at(-1)?.phase"), "done");
  const auto installed = js(app, "return (await api.coreGetInstalledCores()).cores");
  std::string pinned_path;
  for (const auto& c : installed) {
    // Other kinds of core are in the list too, such as the one installed earlier, so the pinned
    // build is picked by its type.
    if (c.value("type", "") == "mihomo-specific") {
      pinned_path = c.value("path", "");
      EXPECT_EQ(c.value("managed", false), true) << c.dump();
      EXPECT_EQ(c.value("source", ""), "managed") << c.dump();
      EXPECT_EQ(c.value("version", ""), "1.19.0") << c.dump();
    }
  }
  ASSERT_FALSE(pinned_path.empty()) << installed.dump();
  // dump() puts the path in double quotes, as the attribute selector needs, and these fit inside
  // the single-quoted JavaScript strings below.
  const std::string row = "[data-core-row=" + json(pinned_path).dump() + "]";
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('" + row + "')"));
  js(app, "click('" + row + " [data-action=\"switch-row\"]'); return null");
  EXPECT_TRUE(wait_js(app,
                      "const c = (await api.coreGetCurrentConfig()).config; "
                      "return c.coreType === 'mihomo-specific' && c.specificVersion === '1.19.0'",
                      60s));
  // The core in use cannot be deleted, so the test has to switch back to the other one before it
  // can remove this build.
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('" + row + " [data-core-active]') && $('" + row +
                               " [data-action=\"delete-row\"]').disabled"));
  js(app, "click('[data-core-type=\"mihomo\"] [data-action=\"switch-row\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return (await api.coreGetCurrentConfig()).config.coreType === 'mihomo'", 60s));
  EXPECT_TRUE(wait_js(app, "return !$('" + row + " [data-action=\"delete-row\"]').disabled"));
  js(app, "click('" + row + " [data-action=\"delete-row\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[role=alertdialog]')"));
  js(app, "[...document.querySelectorAll('[role=alertdialog] button')].at(-1).click(); return null");
  EXPECT_TRUE(wait_js(app, "return banners().includes('Core deleted')", 20s)) << js(app, "return banners()").dump();
  // The banner reports the deletion, and this confirms that the file has gone from disk.
  EXPECT_FALSE(std::filesystem::exists(pinned_path));

  // ---- with the core running: the runtime block, a custom core path, and a save that restarts it.
  ASSERT_EQ(js(app, "return (await api.startMihomo()).success").get<bool>(), true);
  // The badge is awaited because a successful start does not yet mean that the page shows the
  // controller as ready.
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-runtime-badge=\"core.controllerReady\"]')", 20s));
  EXPECT_TRUE(wait_js(app, "return $('[data-socket-path]').textContent.endsWith(" +
                               json((env().tmp / "quorvi" / "mihomo.sock").string()).dump() + ")"))
      << js(app, "return $('[data-socket-path]').textContent").dump();
  // A copy under another path is enough: what counts is that the path differs from the default
  // one, not that the program does.
  const auto custom_core = env().tmp / "custom-core";
  std::filesystem::copy_file(program("fake-core"), custom_core);
  app.request({{"cmd", "dialog"}, {"answer", custom_core.string()}});
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"select-kernel\"]')", 20s));
  js(app, "click('[data-action=\"select-kernel\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return toast().includes('Core path updated. Restart the core to apply it.')"))
      << js(app, "return toast()").dump();
  EXPECT_TRUE(wait_js(app, "return (await api.getKernelPath()).isDefault === false"));
  EXPECT_TRUE(wait_js(app, "return !$('[data-action=\"reset-kernel\"]').disabled"));
  js(app, "click('[data-action=\"reset-kernel\"]'); return null");
  // The default path is back before the save below restarts the core, so the restart does not use
  // the custom copy.
  EXPECT_TRUE(wait_js(app, "return (await api.getKernelPath()).isDefault === true"));
  tab(app, "override");
  auto restarts = app.events();
  // The same button as in the DNS step, but the core is running now, so the message must report a
  // restart instead of asking for a manual one.
  js(app, "click('[data-action=\"save-all\"]'); return null");
  EXPECT_TRUE(wait_js(
      app, "return toast().includes('All configurations saved successfully, kernel restarted automatically')", 30s))
      << js(app, "return toast()").dump();
  // one restart for every section saved
  EXPECT_EQ(named(collect(restarts, 3s), "service-restarted").size(), 1u);
  // The core was needed only for the runtime steps and the automatic restart, so the pictures are
  // taken with it stopped.
  js(app, "await api.stopMihomo(); return null");

  // ---- pictures of every tab in both languages.
  for (const std::string language : {"en-US", "zh-CN"}) {
    // The language selector is on this tab, and the previous round ended on the about tab.
    tab(app, "general");
    js(app, "set('[data-setting=\"language\"] select', '" + language + "'); return null");
    EXPECT_TRUE(wait_js(app, "return localStorage.getItem('language') === '" + language + "'"));
    if (language == "zh-CN") {
      EXPECT_TRUE(wait_js(app, "return toast().includes('语言设置已保存')"));
    }
    for (const auto& [id, en, zh] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"general", "General", "通用"},
                                                                        {"kernel", "Kernel", "内核"},
                                                                        {"override", "Override", "覆写"},
                                                                        {"tun", "TUN", "TUN"},
                                                                        {"backup", "Backup", "备份"},
                                                                        {"about", "About", "关于"}}) {
      tab(app, id);
      // The label proves that the language really changed before the picture is taken. "TUN" reads
      // the same in both, so that row alone could not tell.
      EXPECT_EQ(js(app, "return $('[data-tab=\"" + id + "\"]').textContent"), language == "en-US" ? en : zh);
      // Six tabs in two languages give twelve pictures, with names such as settings-kernel-zh-CN.
      // The returned record is not needed, since the colour check is made inside the helper.
      picture(app, "settings-" + id + "-" + language);
    }
  }
}

}  // namespace
}  // namespace quorvi::test
