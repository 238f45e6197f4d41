// The profiles page, the configuration editor, overrides, converter and icon rules in the
// real window, against the real back end, the fake core and a local subscription server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// Page helpers installed in front of every body: set a field the way typing does, click,
// and the notices seen since the document loaded.
constexpr const char* kPrelude = R"JS(
  if (!window.__n) { window.__n = []; addEventListener('quorvi:toast', e => window.__n.push(e.detail)); }
  const $ = (s) => { const el = typeof s === 'string' ? document.querySelector(s) : s; if (!el) throw new Error('missing ' + s); return el; };
  const set = (s, v) => {
    const el = $(s);
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
      : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
  };
  const click = (s) => $(s).click();
  const card = (path) => [...document.querySelectorAll('[data-profile-path]')].find(c => c.dataset.profilePath === path);
  const api = window.vindrellAPI;
)JS";

// Every script body runs with kPrelude pasted in front, so the helpers are declared afresh on each
// call while `window.__n` lives on in the document. The prelude's guard adds the notice listener
// only once per document. A reload drops both, and the next call here puts them back; notices
// shown before that first call are not recorded.
json js(RunningApp& app, const std::string& body) { return app.eval(std::string(kPrelude) + body); }

// The body has to return exactly `true`: the reply is compared with the JSON value, so an element,
// a text or a number does not count, however truthy. This is why the bodies passed here turn a
// found element into a boolean with `!!`. A script that returns nothing simply keeps the wait
// going until the timeout.
bool wait_js(RunningApp& app, const std::string& body, std::chrono::milliseconds timeout = 15s) {
  return wait_until([&] { return js(app, body) == true; }, timeout, 150ms);
}

// The first notice holding `part` (an empty text when none came in time).
std::string wait_notice(RunningApp& app, const std::string& part, std::chrono::milliseconds timeout = 15s) {
  // Filled in by the polling lambda below. It doubles as the sign of success, because the result
  // of `wait_until` itself is not used.
  std::string found;
  wait_until(
      [&] {
        // Each poll reads the whole list again, so a notice that came before this call matches as
        // well. A caller that expects a text already seen has to empty the list before the action
        // that should bring it.
        const auto list = js(app, "return window.__n.map(n => n.message)");
        for (const auto& m : list) {
          // The type is tested first because `get<std::string>` throws on a message that is null
          // or an object.
          if (m.is_string() && m.get<std::string>().find(part) != std::string::npos) {
            found = m.get<std::string>();
            return true;
          }
        }
        return false;
      },
      timeout, 150ms);
  // The failure is recorded without ending the test, and everything seen is printed with it. The
  // caller goes on with an empty text, so checks made on the returned notice may fail after this
  // one.
  if (found.empty()) ADD_FAILURE() << "no notice with \"" << part << "\"; seen " << js(app, "return window.__n").dump();
  return found;
}

// Belongs before the action whose notice is awaited. Otherwise `wait_notice` can be satisfied by
// the same text left from an earlier step, and the new action would go unchecked.
void clear_notices(RunningApp& app) { js(app, "window.__n.length = 0; return null"); }

// Both names are pasted unescaped into quoted script text, so they must hold no quotes or
// backslashes. The route is where to go and `page` is the `data-page` value that proves the
// arrival; they are given apart because nothing here derives one from the other.
void go(RunningApp& app, const std::string& route, const std::string& page) {
  js(app, "await api.navigateTo('" + route + "'); return null");
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-page=\"" + page + "\"]')", 20s)) << route;
}

// Counts over the whole log of the session, so a caller takes the count before an action and
// compares it with the count after, as in `puts_slow + 1`. The target must match in full, query
// included: `/configs` does not count as `/configs?force=true`.
std::size_t count_requests(const FakeCoreScript& script, const std::string& method, const std::string& target) {
  std::size_t n = 0;
  for (const auto& line : script.log("request")) {
    if (line.value("method", "") == method && line.value("target", "") == target) ++n;
  }
  return n;
}

// The log can hold starts in other modes, so the mere presence of a start line says nothing. Only
// one whose mode is `run` means that the core was really put to work.
bool core_started_to_run(const FakeCoreScript& script) {
  for (const auto& line : script.log("start")) {
    if (line.value("mode", "") == "run") return true;
  }
  return false;
}

// One node A, named in group G, which both rules point at. The editor test needs that chain:
// renaming A to B must change the member list of G as well. The same text is served as `/sub` and
// saved as profile K.
constexpr const char* kProfileK =
    "proxies:\n"
    "  - {name: A, type: ss, server: 127.0.0.2, port: 443, cipher: aes-256-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: G, type: select, proxies: [A]}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,G\n"
    "  - MATCH,G\n";

// The name is written twice, as the node and as the only member of group P, so the two agree and
// the profile holds together. It goes into the YAML unquoted, so it has to be a plain word.
std::string profile_named(const std::string& name) {
  return std::string("proxies:\n  - {name: ") + name +
         ", type: ss, server: 127.0.0.2, port: 443, cipher: aes-256-gcm, password: pw}\n"
         "proxy-groups:\n  - {name: P, type: select, proxies: [" +
         name + "]}\nrules:\n  - MATCH,P\n";
}

// The order of the entries is part of the contract: the update-all step replaces entry 0 and entry
// 1 by index to change `/sub` and `/sub2`. New routes belong at the end.
json subscription_routes(long long expire) {
  // The numbers are chosen for the card: 1073741824 of 10737418240 bytes is 1 GiB of 10 GiB, which
  // must show as 10%. The expiry is in seconds since the epoch.
  const std::string info = "upload=0; download=1073741824; total=10737418240; expire=" + std::to_string(expire);
  return json::array({
      {{"path", "/sub"}, {"headers", {{"subscription-userinfo", info}}}, {"body", kProfileK}},
      {{"path", "/sub2"}, {"body", profile_named("S2")}},
      {{"path", "/bad"}, {"status", 500}, {"body", "boom"}},
      {{"path", "/x/patch%20one.js"}, {"body", "function main(config) { return config; }\n"}},
      {{"path", "/c1"}, {"body", "ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#C1\n"}},
      {{"path", "/c2"}, {"body", "ss://YWVzLTI1Ni1nY206cHc=@127.0.0.3:8388#C2\n"}},
      {{"path", "/c404"}, {"status", 404}, {"body", "nope"}},
  });
}

// There is no `routes` entry here. The slow activation step adds one to a copy and later sets this
// text again, which takes the delay away.
constexpr const char* kScenario =
    R"({"proxies":{"HK-01":{},"JP-01":{},"PROXY":{"all":["HK-01","JP-01"]},"GLOBAL":{"all":["PROXY"]}}})";

// The core's controller log lines from `from` on.
std::vector<nlohmann::json> requests_since(const FakeCoreScript& script, std::size_t from) {
  // The log is copied once and both the size check and the iterators use that copy, so lines
  // written meanwhile cannot upset the range. With 5 lines, `from` 3 gives the last two, and
  // `from` 5 or more gives an empty list.
  auto lines = script.log("request");
  return from < lines.size() ? std::vector<nlohmann::json>(lines.begin() + static_cast<long>(from), lines.end())
                             : std::vector<nlohmann::json>{};
}

// The order of the members matters. The script and the server are built before the app and, as
// members are destroyed in reverse, outlive it, so the app has its core script and its downloads
// for as long as it runs.
struct Session {
  FakeCoreScript script{json::parse(kScenario)};
  // The expiry lies 20 days ahead of now (20 * 86400 = 1728000 seconds). It is worked out at run
  // time so that the card shows the `expiring` tag whenever the test is run, and not an expired
  // profile.
  Standin server{subscription_routes(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      20 * 86400)};
  // Held by pointer because the app can only be made once the options have been filled in the
  // constructor's body.
  std::unique_ptr<RunningApp> app;

  explicit Session(std::vector<std::string> args = {}) {
    // Done before the app is made, so the setting is already stored when it starts.
    devtool({"setting-set", "autoCheckUpdate", "false"});
    AppOptions options;
    options.args = std::move(args);
    // Hands the fake core's settings to the app's environment, which ties the core that the app
    // launches to this script and its log.
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    app = std::make_unique<RunningApp>(options);
    app->install_core_after_autostart();
    // The core gets a port that was free a moment ago, so that the tests do not depend on a fixed
    // port being unused on the machine.
    const int mixed = free_port();
    js(*app, "await api.saveKernelConfig({'mixed-port': " + std::to_string(mixed) + "}); return null");
  }
  std::string url(const std::string& path) const { return server.url(path); }
};

std::string read_config(RunningApp& app, const std::string& path) {
  const auto reply = js(app, "return await api.readConfigFile(" + json(path).dump() + ")");
  return reply.value("content", std::string("<none>"));
}

json subscriptions(RunningApp& app) { return js(app, "return await api.getSubscriptions()"); }

// Returns the path of the first profile with that address, or an empty text when there is none.
// Callers poll on the empty text to learn when an import has landed. Pasted profiles all carry
// `local:imported`, so the address tells them apart only while there is one of them.
std::string path_with_url(RunningApp& app, const std::string& url) {
  for (const auto& s : subscriptions(app)) {
    if (s.value("url", "") == url) return s.value("path", "");
  }
  return {};
}

// Works only on the profiles page with the card already drawn, since `card` searches the document.
// An ASSERT leaves just this helper, not the test that called it, and needs the `void` return
// type.
void open_editor(RunningApp& app, const std::string& path) {
  // The menu is opened with a made-up event, which has to bubble so that a handler on a parent of
  // the card gets it too.
  js(app, "const c = card(" + json(path).dump() +
              "); c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: 200}));"
              "return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-menu=\"visual\"]')"));
  js(app, "click('[data-menu=\"visual\"]'); return null");
  // The editor counts as open only when its first tab is there and no spinner is left. Fields
  // touched earlier could still be replaced by the content being loaded.
  ASSERT_TRUE(wait_js(app,
                      "return !!document.querySelector('[data-config-editor] [data-tab=\"general\"]') && "
                      "!document.querySelector('[data-config-editor] .animate-spin')"));
}

// A screenshot once the window shows the page's latest state: under a busy Xvfb the view
// paints late, and pointer motion over the window makes it paint. Pictures are taken
// until two in a row agree.
json picture(RunningApp& app, const std::string& name) {
  json taken;
  // No colour count equals -1, so the first picture can never end the loop and at least two are
  // taken.
  int previous = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (const auto window = visible_quorvi_window()) {
      // The height alternates between 700 and 701, because moving the pointer to where it already
      // stands would give no motion. Without a visible window the move is skipped and the picture
      // is still taken.
      run_tool({"xdotool", "mousemove", "--window", *window, "1100", std::to_string(700 + attempt % 2)});
    }
    std::this_thread::sleep_for(1s);
    taken = app.screenshot(name);
    // Agreement is judged by the number of colours and not pixel by pixel. Two pictures with 40
    // colours each end the loop; if the count keeps changing, the last of the eight is kept.
    const int colours = taken.value("colours", 0);
    if (colours == previous) break;
    previous = colours;
  }
  // A window that has not drawn its page has few colours, so fewer than 16 is reported as a
  // failure.
  EXPECT_GE(taken.value("colours", 0), 16) << name;
  return taken;
}

// The wait is needed as much as the key: `open_editor` looks for the editor's fields, and a dialog
// still closing would satisfy it with the old content.
void close_dialog(RunningApp& app) {
  app.key({"Escape"});
  EXPECT_TRUE(wait_js(app, "return !document.querySelector('[role=\"dialog\"]')"));
}

// The steps form one story in one app, and each relies on what the last one left: `k` is the
// downloaded profile, `pasted` the typed one and `a` the dropped one. Later steps depend on which
// of them is active and on the order of the cards, so a step cannot be moved or removed alone.
TEST(ProfilePages, ProfilesActivationFilesAndTheEditor) {
  Session s;
  RunningApp& app = *s.app;
  go(app, "/subscriptions", "subscriptions");
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-empty]')"));

  // ---- add from an address carrying a token: preferred at once, quota on the card.
  const std::string sub_url = s.url("/sub?token=SEKRET");
  js(app, "click('[data-action=\"add\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"import\"]')"));
  js(app, "set('[data-field=\"import\"]', " + json(sub_url).dump() +
              "); click('[data-action=\"submit-add\"]'); return null");
  wait_notice(app, "Subscription saved and set as the current configuration");
  // The page does not tell the path it stored under, so it is looked up by address. The address is
  // stored whole, token included, or this lookup would find nothing.
  const std::string k = path_with_url(app, sub_url);
  ASSERT_EQ(k.rfind("quorvi-db://", 0), 0u) << subscriptions(app).dump();
  EXPECT_EQ(js(app, "return await api.getActiveConfig()"), k);
  // The percent follows from the served header (1 GiB of 10 GiB) and the `expiring` tag from an
  // end 20 days away.
  EXPECT_TRUE(wait_js(app, "const c = card(" + json(k).dump() +
                               "); return !!c && !!c.querySelector('[data-tag=\"current\"]') && "
                               "!!c.querySelector('[data-tag=\"expiring\"]') && "
                               "c.querySelector('[data-percent]')?.textContent === '10%'"))
      << js(app, "return card(" + json(k).dump() + ")?.textContent");
  // Making a profile the preferred one must not launch the core by itself.
  EXPECT_FALSE(core_started_to_run(s.script));

  // ---- pasted text is saved as a local import and not activated.
  clear_notices(app);
  js(app, "click('[data-action=\"add\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"import\"]')"));
  // The same field takes an address or the profile's text; here it gets several lines of YAML. As
  // a preferred profile already exists, this one must only be stored.
  js(app, "set('[data-field=\"import\"]', " + json(profile_named("Pasted")).dump() +
              "); click('[data-action=\"submit-add\"]'); return null");
  wait_notice(
      app, "Subscription saved and the list has been refreshed. It is not active yet; click the card to activate it");
  const std::string pasted = path_with_url(app, "local:imported");
  EXPECT_FALSE(pasted.empty()) << subscriptions(app).dump();

  // ---- a failing download: the back end's text, and never the token.
  clear_notices(app);
  js(app, "click('[data-action=\"add\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"import\"]')"));
  js(app, "set('[data-field=\"import\"]', " + json(s.url("/bad?token=SEKRET")).dump() +
              "); click('[data-action=\"submit-add\"]'); return null");
  const auto failure = wait_notice(app, "500");
  // The found notice is checked first, then the whole list in the next line, as the token could
  // also slip out in another notice of the same failure.
  EXPECT_EQ(failure.find("SEKRET"), std::string::npos) << failure;
  EXPECT_EQ(js(app, "return window.__n.some(n => n.message.includes('SEKRET'))"), false);
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-dialog=\"add\"]')"));  // the dialog stays
  close_dialog(app);

  // ---- files: a window drop of a profile and a picture imports the profile only.
  const auto home = env().home;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before they are dropped.
  std::ofstream(home / "a.yml") << profile_named("FromA");
  std::ofstream(home / "b.png") << "\x89PNG";
  std::ofstream(home / "e.yaml") << "";
  clear_notices(app);
  app.request(
      {{"cmd", "drop"}, {"uris", {"file://" + (home / "a.yml").string(), "file://" + (home / "b.png").string()}}});
  EXPECT_TRUE(wait_until([&] { return !path_with_url(app, "local:a.yml").empty(); }, 15s)) << subscriptions(app).dump();
  const std::string a = path_with_url(app, "local:a.yml");
  // Checked only after the profile from the same drop has arrived, so that the absence of the
  // picture is not just a matter of being early.
  for (const auto& p : subscriptions(app)) EXPECT_NE(p.value("url", ""), "local:b.png");
  app.request({{"cmd", "drop"}, {"uris", {"file://" + (home / "b.png").string()}}});
  wait_notice(app, "Select a YAML, JSON, TXT, or CONF configuration file");
  // Script cannot build a file list directly, so a `DataTransfer` provides one for the hidden
  // input. The `change` event has to be sent by hand, because setting `files` from script does not
  // raise it. The file made here has no bytes, which is what the notice must name.
  js(app, R"JS(
    const input = $('[data-page="subscriptions"] [data-file-input]');
    const files = new DataTransfer();
    files.items.add(new File([''], 'e.yaml', {type: 'application/x-yaml'}));
    input.files = files.files;
    input.dispatchEvent(new Event('change', {bubbles: true}));
    return null)JS");
  wait_notice(app, "Failed to import e.yaml: the file is empty");

  // ---- activation with the core stopped only sets the preferred profile.
  clear_notices(app);
  js(app, "click(card(" + json(a).dump() + ")); return null");
  wait_notice(app, "Preferred configuration saved. It will be used the next time the service starts.");
  EXPECT_EQ(js(app, "return await api.getActiveConfig()"), a);
  EXPECT_FALSE(core_started_to_run(s.script));
  // The notice can draw before the cards do: a click on the card that still shows as
  // active is one the page rightly ignores.
  ASSERT_TRUE(wait_js(app, "return card(" + json(a).dump() + ")?.dataset.active === 'true'"));
  // Goes back to `k` so that the core starts with it below, and the later click on the pasted
  // profile is a real switch.
  js(app, "click(card(" + json(k).dump() + ")); return null");
  EXPECT_TRUE(wait_until([&] { return js(app, "return await api.getActiveConfig()") == k; }, 10s));

  // ---- with the core running: reload, then close the connections; the page announces it.
  ASSERT_EQ(js(app, "return (await api.startMihomo()).success").get<bool>(), true);
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-chip=\"running\"]')", 20s));
  // The listener has to be in place before the click, or the event could pass unheard.
  js(app, R"JS(window.__E = []; addEventListener('profile-updated', e => window.__E.push(e.detail)); return null)JS");
  // Marks the end of the log after the start, so that the requests made while the core came up are
  // left out of the order check.
  const auto log_mark = s.script.log("request").size();
  js(app, "click(card(" + json(pasted).dump() + ")); return null");
  // Walks the new requests and keeps their positions. For GET, PUT, DELETE it finds the PUT at 1
  // and the DELETE at 2 and is satisfied. Two reloads, or connections closed before the reload, do
  // not pass.
  const auto put_then_delete = [&] {
    long put_at = -1, delete_at = -1, i = 0, puts = 0;
    for (const auto& line : requests_since(s.script, log_mark)) {
      if (line.value("target", "") == "/configs?force=true" && line.value("method", "") == "PUT") {
        put_at = i;
        ++puts;
      }
      // Only the first DELETE is kept. A DELETE before the PUT therefore fails the check even when
      // another follows it.
      if (line.value("target", "") == "/connections" && line.value("method", "") == "DELETE" && delete_at < 0) {
        delete_at = i;
      }
      ++i;
    }
    return puts == 1 && put_at >= 0 && delete_at > put_at;
  };
  EXPECT_TRUE(wait_until(put_then_delete, 15s)) << json(requests_since(s.script, log_mark)).dump();
  EXPECT_TRUE(wait_js(
      app, "return window.__E.some(d => d.action === 'switch-config' && d.filePath === " + json(pasted).dump() + ")"));

  // ---- a click during a slow activation changes nothing.
  ASSERT_TRUE(wait_until([&] { return js(app, "return await api.getActiveConfig()") == pasted; }, 10s));
  // The back end can know the new profile before the cards show it, so the next clicks wait for
  // the drawn state too.
  ASSERT_TRUE(wait_js(app, "return !!card(" + json(pasted).dump() + ").querySelector('[data-tag=\"current\"]')"));
  {
    // The usual scenario with one route added: the reload is answered after 1500 ms, which leaves
    // a window for clicking during an activation.
    auto slow = json::parse(kScenario);
    slow["routes"] = json::parse(R"([{"method":"PUT","path":"/configs","delay_ms":1500,"status":204}])");
    s.script.set(slow);
  }
  const auto puts_slow = count_requests(s.script, "PUT", "/configs?force=true");
  // The second click comes 300 ms after the first, well inside the 1500 ms the core takes to
  // answer. The timer runs in the page, so the gap does not depend on how long a call from the
  // test takes.
  js(app,
     "click(card(" + json(a).dump() + ")); setTimeout(() => click(card(" + json(k).dump() + ")), 300); return null");
  // Twelve rounds of 250 ms cover at least 3 seconds, past the end of the slow reload, so a late
  // switch to `k` would be caught as well as an early one.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(js(app, "return !!card(" + json(k).dump() + ").querySelector('[data-tag=\"current\"]')"), false);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(wait_js(app, "return !!card(" + json(a).dump() + ").querySelector('[data-tag=\"current\"]')"));
  // One more PUT than before means that the second click was dropped, not queued until the first
  // had finished.
  EXPECT_EQ(count_requests(s.script, "PUT", "/configs?force=true"), puts_slow + 1);
  s.script.set(json::parse(kScenario));
  std::this_thread::sleep_for(300ms);
  // Makes `k` active again, since the editor steps below expect saving it to reload the core.
  js(app, "click(card(" + json(k).dump() + ")); return null");
  ASSERT_TRUE(wait_js(app, "return !!card(" + json(k).dump() + ").querySelector('[data-tag=\"current\"]')"));
  ASSERT_TRUE(wait_until([&] { return js(app, "return await api.getActiveConfig()") == k; }, 10s));

  // ---- the editor on the active profile: a rename follows into the group, saved and applied.
  open_editor(app, k);
  js(app, "click('[data-tab=\"proxies\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-proxy-row=\"A\"]')"));
  js(app, "click(document.querySelector('[data-proxy-row=\"A\"] button')); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-proxy-row=\"A\"] input[data-key=\"name\"]')"));
  clear_notices(app);
  const auto puts_editor = count_requests(s.script, "PUT", "/configs?force=true");
  js(app, "set('[data-proxy-row=\"A\"] input[data-key=\"name\"]', 'B'); return null");
  js(app, "click('[data-action=\"save-all\"]'); return null");
  wait_notice(app, "Configuration saved and applied");
  const auto groups = js(app, "return await api.getProxyGroupsConfig(" + json(k).dump() + ")");
  EXPECT_EQ(groups["groups"][0]["proxies"], json::parse(R"(["B"])")) << groups.dump();
  // However many sections the editor writes, the core is reloaded once per save.
  EXPECT_EQ(count_requests(s.script, "PUT", "/configs?force=true"), puts_editor + 1);

  // ---- refused forms never reach the file.
  const std::string before = read_config(app, k);
  clear_notices(app);
  // A row is found by the name it holds at the moment, saved or not, so typing changes its
  // selector: B becomes X here, and the added proxy starts as the row with the empty name.
  js(app,
     "set('[data-proxy-row=\"B\"] input[data-key=\"name\"]', 'X'); click('[data-action=\"add-proxy\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-proxy-row=\"\"] input[data-key=\"name\"]')"));
  // The trailing space is deliberate: `X ` must count as the same name as `X`, so names that
  // differ only in outer spaces are duplicates.
  js(app,
     "set('[data-proxy-row=\"\"] input[data-key=\"name\"]', 'X '); click('[data-action=\"save-all\"]'); return null");
  wait_notice(app, "Duplicate proxy name: X");
  js(app, "set('[data-proxy-row=\"X \"] input[data-key=\"name\"]', 'Y'); return null");
  // The name is now unique and a server is given, so the port is what is left to refuse: 70000
  // lies above 65535.
  js(app,
     "set('[data-proxy-row=\"Y\"] input[data-key=\"server\"]', '127.0.0.9');"
     "set('[data-proxy-row=\"Y\"] input[data-key=\"port\"]', '70000'); click('[data-action=\"save-all\"]'); return "
     "null");
  wait_notice(app, "Node Y has an invalid port (must be 1-65535)");
  EXPECT_EQ(read_config(app, k), before);
  // Closing throws away the names typed above; the next `open_editor` starts from the unchanged
  // file.
  close_dialog(app);

  // ---- a section that fails takes back the sections written before it.
  open_editor(app, k);
  js(app, "click('[data-tab=\"rules\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-rules-area] .font-mono')"));
  js(app, "click('[data-rules-area] .font-mono'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-rules-area] input')"));
  // Leaving the field is what ends the edit of the rule, so the blur has to come before the save.
  js(app,
     "set('[data-rules-area] input', 'DOMAIN-SUFFIX,example.org,G'); $('[data-rules-area] input').blur(); return null");
  // Replaces the page's call for saving proxies with one that reports failure without reaching the
  // back end. The changed rule gives the save something to write, so there is something to take
  // back.
  js(app,
     "window.__saveProxies = api.saveProxiesConfig; api.saveProxiesConfig = async () => ({success: false, error: "
     "'refused'});"
     "click('[data-action=\"save-all\"]'); return null");
  clear_notices(app);
  const auto rolled = wait_notice(app, "refused");
  // `rfind` with position 0 tests the beginning only: the notice must open with the page's own
  // words and carry the reason after them.
  EXPECT_EQ(rolled.rfind("Failed to save", 0), 0u) << rolled;
  EXPECT_EQ(read_config(app, k), before);
  // The document is not reloaded, so the replacement would stay and make the later saves of
  // proxies fail.
  js(app, "api.saveProxiesConfig = window.__saveProxies; return null");

  // ---- the source tab refuses text that is no YAML.
  js(app, "click('[data-tab=\"source\"]'); return null");
  // Waits until the field holds the file's text. Text set before that could be overwritten when
  // the content arrives.
  ASSERT_TRUE(wait_js(app, "return ($('[data-code-field]').value || '').includes('proxies')"));
  clear_notices(app);
  // An opening bracket without its end is no complete YAML list, so the text cannot be parsed.
  js(app, "set('[data-code-field]', 'a: ['); click('[data-action=\"save-all\"]'); return null");
  const auto bad_yaml = wait_notice(app, "Failed to save");
  EXPECT_FALSE(bad_yaml.empty());
  EXPECT_EQ(read_config(app, k), before);
  close_dialog(app);

  // ---- share links: two parse, one does not; the secret is generated masked.
  open_editor(app, k);
  js(app, "click('[data-tab=\"proxies\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"import-links\"]')"));
  clear_notices(app);
  js(app, "click('[data-action=\"import-links\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"links\"]')"));
  // In the raw literal `\n` reaches the page as an escape, and script turns it into a line break,
  // so the field gets three links on three lines.
  js(app,
     R"JS(set('[data-field="links"]', 'ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#A2\nhy2://pw@127.0.0.3:20000-30000#H\nvless://bad');
               click('[data-action="run-import"]'); return null)JS");
  wait_notice(app, "Imported 2 proxies");
  js(app, "click('[data-tab=\"general\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"generate-secret\"]')"));
  js(app, "click('[data-action=\"generate-secret\"]'); return null");
  // A field of type `password` hides its value on screen while script can still read it, so one
  // call can check both the masking and the generated text.
  const auto secret = js(app, "const f = $('input[data-key=\"secret\"]'); return [f.type, f.value]");
  EXPECT_EQ(secret[0], "password");
  EXPECT_TRUE(std::regex_match(secret[1].get<std::string>(), std::regex("[A-Za-z0-9]{32}"))) << secret.dump();
  clear_notices(app);
  js(app, "click('[data-action=\"save-all\"]'); return null");
  wait_notice(app, "Configuration saved and applied");
  const auto proxies = js(app, "return (await api.getProxiesConfig(" + json(k).dump() + ")).proxies");
  ASSERT_GE(proxies.size(), 2u) << proxies.dump();
  // The imported proxies stand at the front of the list, in the order of their links, ahead of the
  // node the profile had before.
  EXPECT_EQ(proxies[0]["name"], "A2");
  EXPECT_EQ(proxies[0]["port"], 8388);
  EXPECT_EQ(proxies[0]["cipher"], "aes-256-gcm");
  EXPECT_EQ(proxies[1]["name"], "H");
  // A link with a port range fills two fields: the first port, 20000, becomes `port` and the whole
  // range is kept in `ports`.
  EXPECT_EQ(proxies[1]["port"], 20000);
  EXPECT_EQ(proxies[1]["ports"], "20000-30000");
  picture(app, "profiles-editor-general-en");
  js(app, "click('[data-tab=\"proxies\"]'); return null");
  picture(app, "profiles-editor-proxies-en");
  close_dialog(app);

  // ---- a profile that is not active saves without a reload.
  const auto puts_inactive = count_requests(s.script, "PUT", "/configs?force=true");
  open_editor(app, a);
  clear_notices(app);
  js(app, "click('[data-action=\"save-all\"]'); return null");
  wait_notice(app, "Configuration saved and will take effect the next time it is activated");
  EXPECT_EQ(count_requests(s.script, "PUT", "/configs?force=true"), puts_inactive);
  close_dialog(app);

  // ---- update all: one of two remote profiles fails.
  js(app, "click('[data-action=\"add\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"import\"]')"));
  clear_notices(app);
  js(app, "set('[data-field=\"import\"]', " + json(s.url("/sub2")).dump() +
              "); click('[data-action=\"submit-add\"]'); return null");
  wait_notice(app, "It is not active yet");
  // The fresh list is changed by index: entry 1, `/sub2`, now fails, and entry 0, `/sub`, still
  // answers but without the quota header.
  auto routes = subscription_routes(0);
  routes[1] = json{{"path", "/sub2"}, {"status", 500}, {"body", "down"}};
  routes[0]["headers"] = json::object();
  s.server.set_routes(routes);
  clear_notices(app);
  js(app, "click('[data-action=\"update-all\"]'); return null");
  // Four profiles exist, but the pasted and the dropped one have no remote address and are not
  // counted. That leaves `/sub` as the success and `/sub2` as the failure.
  wait_notice(app, "Update finished: 1 succeeded, 1 failed", 30s);

  // ---- cards reordered by a long press and a drag.
  const auto before_order = subscriptions(app);
  const auto window = visible_quorvi_window();
  ASSERT_TRUE(window);
  // The points are the middle of each card's width, 30 pixels below its top, rounded because the
  // pointer tool is given whole numbers. They are page coordinates used as window coordinates, so
  // the page must begin at the window's top left corner.
  const auto spots = js(app, R"JS(
    const cards = [...document.querySelectorAll('[data-profile-path]')];
    return cards.slice(0, 2).map(c => { const r = c.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + 30)]; }))JS");
  const auto xy = [&](int i) { return std::vector<std::string>{spots[i][0].dump(), spots[i][1].dump()}; };
  clear_notices(app);
  // Real pointer input is used here, and not made-up events, so the press lasts as long as the
  // page needs to take it for a long press.
  run_tool({"xdotool", "mousemove", "--window", *window, xy(1)[0], xy(1)[1]});
  run_tool({"xdotool", "mousedown", "1"});
  // The long press has made the card the dragged one (drawn faded) before the pointer
  // moves, and the pointer has made the first card the target (outlined) before the
  // release: on a loaded machine either can come well after a fixed pause.
  EXPECT_TRUE(wait_js(app, "return document.querySelectorAll('[data-profile-path].opacity-50').length === 1", 10s));
  run_tool({"xdotool", "mousemove", "--window", *window, xy(0)[0], xy(0)[1]});
  std::this_thread::sleep_for(200ms);
  // Four pixels to the right gives the page one more motion while the pointer is over the first
  // card.
  run_tool({"xdotool", "mousemove", "--window", *window, std::to_string(std::stoi(xy(0)[0]) + 4), xy(0)[1]});
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-profile-path].outline-dashed')", 10s));
  run_tool({"xdotool", "mouseup", "1"});
  wait_notice(app, "Order saved");
  const auto after_order = subscriptions(app);
  ASSERT_GE(after_order.size(), 2u);
  // The second card was dropped on the first, so the two have changed places in the stored list,
  // not just on the page.
  EXPECT_EQ(after_order[0]["path"], before_order[1]["path"]);
  EXPECT_EQ(after_order[1]["path"], before_order[0]["path"]);

  // ---- renaming the active profile keeps it active under its new path.
  js(app,
     "const c = card(" + json(k).dump() +
         "); c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: 200})); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-menu=\"edit\"]')"));
  js(app, "click('[data-menu=\"edit\"]'); return null");
  // `data-loaded` shows that the dialog has its stored values. Typing earlier could be undone when
  // they arrive.
  ASSERT_TRUE(
      wait_js(app, "return !!document.querySelector('[data-dialog=\"edit\"][data-loaded] [data-field=\"interval\"]')"));
  js(app,
     "set('[data-dialog=\"edit\"] [data-field=\"name\"]', 'Home'); set('[data-dialog=\"edit\"] "
     "[data-field=\"interval\"]', '60');"
     "click('[data-action=\"save-edit\"]'); return null");
  EXPECT_TRUE(wait_until([&] { return js(app, "return await api.getActiveConfig()") == "quorvi-db://Home.yaml"; }, 15s))
      << js(app, "return await api.getActiveConfig()");
  // The interval is saved after the rename.
  EXPECT_TRUE(wait_until(
      [&] {
        return js(app, "return (await api.getSubscriptionUpdateInterval('quorvi-db://Home.yaml')).interval") == 60;
      },
      15s))
      << js(app, "return await api.getSubscriptionUpdateInterval('quorvi-db://Home.yaml')");

  picture(app, "profiles-cards-en");
}

// A PNG of one pixel, as Base64.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Read after a page is opened to tell the language it is drawn in. `$` throws when there is no
// heading, so a page without one ends in an error and not in an empty text.
std::string headline(RunningApp& app) {
  return js(app, "return $('[data-page-heading]').textContent").get<std::string>();
}

// One app and one session serve all the steps, so later ones build on earlier ones: the link steps
// need a server that has not been asked for anything yet, and the overrides need the active
// profile and the running core set up before them.
TEST(ProfilePages, OverridesConverterIconRulesAndLanguages) {
  const auto downloads = env().home / "Downloads";
  std::filesystem::create_directories(downloads);
  // Written before the session starts the app, so that exported files land in the folder that the
  // converter step searches.
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  Session s;
  RunningApp& app = *s.app;

  // ---- profiles made elsewhere, none active: deleting them all leaves the empty state.
  for (const auto* name : {"One", "Two", "Three"}) {
    // All three share the address `local:imported`, so they are told apart by name, and saving
    // them this way makes none of them active.
    js(app, std::string("await api.saveSubscription('local:imported', ") + json(profile_named(name)).dump() + ", '" +
                name + "', null); return null");
  }
  go(app, "/subscriptions", "subscriptions");
  ASSERT_TRUE(wait_js(app, "return document.querySelectorAll('[data-profile-path]').length === 3"));
  // Deletes whichever card is first and waits for the count to drop, to 2, then 1, then 0. Without
  // the wait, the next click could hit a card that is already on its way out.
  for (int left = 3; left > 0; --left) {
    js(app, "click(document.querySelector('[data-profile-path] [data-action=\"delete\"]')); return null");
    EXPECT_TRUE(
        wait_js(app, "return document.querySelectorAll('[data-profile-path]').length === " + std::to_string(left - 1)));
  }
  EXPECT_TRUE(
      wait_js(app, "return document.querySelector('[data-empty]')?.textContent.includes('No configurations yet')"));

  // ---- a second start hands its address over: the add dialog opens holding it, nothing is fetched.
  const auto second = run({program("quorvi").string(), "quorvi://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                                                           std::to_string(s.server.port()) + "%2Fsub"},
                          RunOptions{.input = {}, .env = {{"NO_AT_BRIDGE", "1"}}, .timeout = 10s, .cwd = {}});
  // The second process has to end by itself with status 0 within 10 seconds: it passes the link to
  // the running app and opens no window of its own to stay in.
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(
      wait_js(app, "return document.querySelector('[data-dialog=\"add\"] [data-field=\"import\"]')?.value === " +
                       json(s.url("/sub")).dump()));
  // This looks at the whole log since the server started. It holds because nothing before this
  // step downloads anything, so a download added above would break it.
  EXPECT_TRUE(s.server.log("request").empty());
  close_dialog(app);
  // The address is handed over once: the dialog does not come back on a later visit.
  go(app, "/overrides", "overrides");
  go(app, "/subscriptions", "subscriptions");
  // There is no event to wait for when something must not happen, so the dialog gets a second in
  // which it could wrongly appear.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(js(app, "return !!document.querySelector('[data-dialog=\"add\"]')"), false);
  // A link arriving while another page is open takes the window to Configurations.
  go(app, "/overrides", "overrides");
  // Uses `/sub2`, unlike the link before, so that the value found in the dialog cannot be the old
  // one.
  const auto third = run({program("quorvi").string(), "quorvi://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                                                          std::to_string(s.server.port()) + "%2Fsub2"},
                         RunOptions{.input = {}, .env = {{"NO_AT_BRIDGE", "1"}}, .timeout = 10s, .cwd = {}});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(
      wait_js(app, "return document.querySelector('[data-dialog=\"add\"] [data-field=\"import\"]')?.value === " +
                       json(s.url("/sub2")).dump()))
      << js(app, "return location.pathname");
  EXPECT_EQ(js(app, "return location.pathname.replace(/\\/$/, '')"), "/subscriptions");
  close_dialog(app);

  // ---- the active profile, with the core running.
  const auto saved = js(app, "return await api.saveSubscription('local:imported', " +
                                 json(std::string(kProfileK)).dump() + ", 'K', null)");
  const std::string k = saved.value("filePath", std::string("quorvi-db://K.yaml"));
  // Chosen before the core is started, so the core runs with this profile and the overrides below
  // have something to apply to.
  js(app, "await api.setPreferredConfig(" + json(k).dump() + "); return null");
  ASSERT_EQ(js(app, "return (await api.startMihomo()).success").get<bool>(), true);

  // ---- overrides.
  go(app, "/overrides", "overrides");
  clear_notices(app);
  // The name is taken from the last part of the address with the escape undone: `patch%20one.js`
  // becomes `patch one.js`, the name the card is then looked up by.
  js(app, "set('[data-page=\"overrides\"] [data-field=\"import\"]', " + json(s.url("/x/patch%20one.js")).dump() +
              "); click('[data-action=\"import\"]'); return null");
  wait_notice(app, "Override imported");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-override-name=\"patch one.js\"]')"));
  EXPECT_EQ(js(app,
               "const c = $('[data-override-name=\"patch one.js\"]');"
               "return [c.querySelector('[data-badge=\"ext\"]').textContent, "
               "c.querySelector('[data-badge=\"kind\"]').textContent]"),
            json::parse(R"(["JS","Remote"])"));
  // The back end stamps the day only: the card shows that day, not a count of hours.
  EXPECT_EQ(js(app,
               "const d = new Date(); return $('[data-override-name=\"patch one.js\"] [data-age]').textContent === "
               "new Date(d.getFullYear(), d.getMonth(), d.getDate()).toLocaleDateString('en-US')"),
            true)
      << js(app, "return $('[data-override-name=\"patch one.js\"] [data-age]').textContent");
  clear_notices(app);
  js(app, "click('[data-override-name=\"patch one.js\"] [data-switch] button'); return null");
  const auto hot = wait_notice(app, "Override enabled");
  // The second sentence of the notice depends on the state set up above: an active profile and a
  // running core that can take the change at once.
  EXPECT_TRUE(hot.ends_with("The current runtime config was hot reloaded")) << hot;

  // two global overrides: enabling the second turns the first off
  js(app, R"JS(
    for (const name of ['g1.yaml', 'g2.yaml']) await api.addOverride({name, type: 'local', file: '# g', ext: 'yaml'});
    const list = (await api.getOverrides());
    const items = Array.isArray(list) ? list : (list.items || list.overrides || list.data);
    for (const o of items.filter(o => o.name.startsWith('g'))) await api.updateOverride(o.id, {global: true});
    await api.updateOverride(items.find(o => o.name === 'g1.yaml').id, {enabled: true});
    window.dispatchEvent(new CustomEvent('profile-updated', {detail: {source: 'test'}}));
    return null)JS");
  // The overrides were changed behind the page's back, and the event sent above makes it read them
  // again. The switch has to show g1 as on before g2 is clicked.
  ASSERT_TRUE(wait_js(app,
                      "return document.querySelector('[data-override-name=\"g1.yaml\"] "
                      "[role=switch]')?.getAttribute('aria-checked') === 'true'"));
  clear_notices(app);
  js(app, "click('[data-override-name=\"g2.yaml\"] [data-switch] button'); return null");
  wait_notice(app, "Global override enabled (other global overrides were turned off)");
  // Asks the back end and not the page, so a switch that is merely drawn as off would not pass.
  EXPECT_TRUE(wait_until(
      [&] {
        return js(app,
                  "const l = await api.getOverrides(); const items = Array.isArray(l) ? l : (l.items || l.overrides || "
                  "l.data);"
                  "return items.find(o => o.name === 'g1.yaml').enabled") == false;
      },
      10s));

  // a refused address: the back end's text, nothing fetched
  const auto requests_before = s.server.log("request").size();
  clear_notices(app);
  js(app, "set('[data-page=\"overrides\"] [data-field=\"import\"]', 'http://0.0.0.0:" +
              std::to_string(s.server.port()) + "/a.yaml'); click('[data-action=\"import\"]'); return null");
  wait_notice(app, "远程覆写 URL 必须使用 https://，http:// 仅允许本机地址");
  EXPECT_EQ(s.server.log("request").size(), requests_before);

  // the script template in English
  js(app, "click('[data-action=\"add-menu\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-menu=\"new-js\"]')"));
  js(app, "click('[data-menu=\"new-js\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-override-name=\"New script.js\"]')"));

  // deleting asks first
  const auto menu = [&](const std::string& name, const std::string& item) {
    // The menu item exists only after the card's menu has been opened, hence the wait between the
    // two clicks.
    js(app, "click('[data-override-name=\"" + name + "\"] [data-action=\"card-menu\"]'); return null");
    EXPECT_TRUE(wait_js(
        app, "return !!document.querySelector('[data-override-name=\"" + name + "\"] [data-menu=\"" + item + "\"]')"));
    js(app, "click('[data-override-name=\"" + name + "\"] [data-menu=\"" + item + "\"]'); return null");
  };
  // A real confirm box would hold up the page until somebody answers it. The replacement notes the
  // question and answers no, which must leave the script in place.
  js(app, "window.__asked = []; window.confirm = (m) => { window.__asked.push(m); return false; }; return null");
  menu("New script.js", "delete");
  // Gives a wrong deletion the time to show before the card is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js(app, "return [window.__asked, !!document.querySelector('[data-override-name=\"New script.js\"]')]"),
            json::parse(R"([["Are you sure you want to delete this override?"],true])"));
  // The same question is now answered with yes. The replacement lasts until the document is
  // reloaded.
  js(app, "window.confirm = (m) => { window.__asked.push(m); return true; }; return null");
  menu("New script.js", "delete");
  EXPECT_TRUE(wait_js(app, "return !document.querySelector('[data-override-name=\"New script.js\"]')"));

  // editing the file in the code view
  menu("g1.yaml", "edit-file");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-dialog=\"file\"] [data-code-field]')"));
  // The doubled backslashes leave `\n` for the script, which makes real line breaks of them; the
  // stored text is then compared with true line breaks below.
  js(app,
     "set('[data-dialog=\"file\"] [data-code-field]', 'dns:\\n  enable: true\\n'); "
     "click('[data-action=\"save-file\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !document.querySelector('[data-dialog=\"file\"]')"));
  EXPECT_EQ(
      js(app,
         "const l = await api.getOverrides(); const items = Array.isArray(l) ? l : (l.items || l.overrides || l.data);"
         "const c = await api.getOverrideFileContent(items.find(o => o.name === 'g1.yaml').id);"
         "return typeof c === 'string' ? c : c.content"),
      "dns:\n  enable: true\n");

  // a drag puts the last card first, and the store keeps the shown order
  js(app, R"JS(
    const cards = [...document.querySelectorAll('[data-override-id]')];
    const from = cards[cards.length - 1].querySelector('[data-drag-handle]');
    const a = from.getBoundingClientRect(), b = cards[0].getBoundingClientRect();
    from.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, clientX: a.left + 2, clientY: a.top + 2}));
    window.dispatchEvent(new PointerEvent('pointermove', {clientX: b.left + 40, clientY: b.top + b.height / 2}));
    window.dispatchEvent(new PointerEvent('pointerup', {clientX: b.left + 40, clientY: b.top + b.height / 2}));
    return null)JS");
  wait_notice(app, "Order saved");
  // Compares the ids in the stored order with those of the cards from top to bottom. A page that
  // only moved the card without saving would differ here.
  EXPECT_EQ(
      js(app,
         "const l = await api.getOverrides(); const items = Array.isArray(l) ? l : (l.items || l.overrides || l.data);"
         "return items.map(o => o.id).join() === [...document.querySelectorAll('[data-override-id]')].map(c => "
         "c.dataset.overrideId).join()"),
      true);
  // g2 was added after g1 and the imported script, and the script made from the template is gone,
  // so g2 was the last card and must now be first.
  EXPECT_EQ(js(app, "return document.querySelector('[data-override-id]').dataset.overrideName"), "g2.yaml");
  picture(app, "overrides-en");

  // files dropped on the window: a script is added, another kind is refused
  const auto home = env().home;
  std::ofstream(home / "dropped.js") << "function main(config) { return config; }\n";
  std::ofstream(home / "dropped.yml") << "a: 1\n";
  clear_notices(app);
  // The ending is compared as written: `.yml` is refused here although `.yaml` is accepted.
  app.request({{"cmd", "drop"}, {"uris", {"file://" + (home / "dropped.yml").string()}}});
  wait_notice(app, "Only .yaml and .js files are supported");
  app.request({{"cmd", "drop"}, {"uris", {"file://" + (home / "dropped.js").string()}}});
  wait_notice(app, "Override added");
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-override-name=\"dropped.js\"]')"));
  EXPECT_EQ(js(app,
               "const l = await api.getOverrides(); const items = Array.isArray(l) ? l : (l.items || l.overrides || "
               "l.data); const o = items.find(o => o.name === 'dropped.js');"
               "if (!o) return null; const c = await api.getOverrideFileContent(o.id);"
               "return [o.type, o.ext, typeof c === 'string' ? c : c.content]"),
            json::parse(R"(["local","js","function main(config) { return config; }\n"])"));

  // ---- converter.
  const int port = free_port();
  // Stored before the page is opened, with a port known to the test, so that the link made by the
  // conversion can be checked against it.
  ASSERT_EQ(js(app, "return (await api.converter.saveSettings({port: " + std::to_string(port) +
                        ", autoStart: false, userAgent: 'Quorvi-Converter/1.0'})).success"),
            true);
  go(app, "/converter", "converter");
  clear_notices(app);
  js(app, "click('[data-mode=\"content\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"content\"]')"));
  js(app,
     "set('[data-field=\"content\"]', 'ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#C0'); "
     "click('[data-action=\"convert\"]'); return null");
  wait_notice(app, "Converted: 1 nodes in, 1 out");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"link\"]')"));
  const std::string link = js(app, "return $('[data-field=\"link\"]').value").get<std::string>();
  EXPECT_TRUE(std::regex_match(link, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) + "/sub/sub_\\d+")))
      << link;
  // Fetches the link from outside the page, which proves that the server really listens on that
  // port and serves the converted text.
  const auto served = run_tool({"curl", "-s", "--max-time", "5", link});
  EXPECT_NE(served.out.find("type: ss"), std::string::npos) << served.out;

  // Kept to compare with the exported file, which must hold the same text as the output field.
  const std::string output = js(app, "return $('[data-field=\"output\"]').value").get<std::string>();
  js(app, "click('[data-action=\"export\"]'); return null");
  std::filesystem::path exported;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
          if (std::regex_match(entry.path().filename().string(), std::regex(R"(quorvi_clash-meta_\d{13}\.yaml)"))) {
            exported = entry.path();
            return true;
          }
        }
        return false;
      },
      15s));
  // When no file was found the wait above has already failed, and there is no path to read.
  if (!exported.empty()) {
    // The file is named before its text is in.
    EXPECT_TRUE(wait_until([&] { return read_file(exported) == output; }, 10s)) << read_file(exported);
  }

  js(app, "click('[data-action=\"add-to-config\"]'); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& p : subscriptions(app)) {
          // The name ends in a number that the test cannot know, so it is matched by pattern.
          if (std::regex_match(p.value("name", ""), std::regex(R"(Converter_clash-meta_\d+)"))) return true;
        }
        return false;
      },
      15s))
      << subscriptions(app).dump();
  // Adding the converted profile must not take the place of the active one.
  EXPECT_EQ(js(app, "return await api.getActiveConfig()"), k);
  picture(app, "converter-en");

  clear_notices(app);
  js(app, "click('[data-mode=\"url\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"url\"]')"));
  // Three addresses, one on each line, with the failing one in the middle. `/c1` and `/c2` give
  // one node each, so the result is 2 in and 2 out: a failed source is skipped and does not stop
  // those after it.
  js(app, "set('[data-field=\"url\"]', " + json(s.url("/c1") + "\n" + s.url("/c404") + "\n" + s.url("/c2")).dump() +
              "); click('[data-action=\"convert\"]'); return null");
  wait_notice(app, "Converted: 2 nodes in, 2 out", 30s);

  const int port2 = free_port();
  js(app, "click('[data-action=\"settings\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-dialog=\"settings\"] [data-field=\"port\"]')"));
  clear_notices(app);
  js(app, "set('[data-field=\"port\"]', '" + std::to_string(port2) +
              "'); click('[data-action=\"save-settings\"]'); return null");
  wait_notice(app, "Settings saved");
  const auto old_port = run_tool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                                  "http://127.0.0.1:" + std::to_string(port) + "/list"});
  // curl ends with a non-zero status when it cannot connect, which shows that the old port was
  // given up and not just joined by the new one.
  EXPECT_NE(old_port.status, 0);
  const auto new_port = run_tool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                                  "http://127.0.0.1:" + std::to_string(port2) + "/list"});
  EXPECT_EQ(new_port.out, "200");
  const std::string chip = "return $('[data-server-chip]').textContent";
  EXPECT_TRUE(wait_until([&] { return js(app, chip) == "Server running · " + std::to_string(port2); }, 10s))
      << js(app, chip);

  // a port outside 1024-65535 is refused in the field and nothing is stored
  js(app, "click('[data-action=\"settings\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-dialog=\"settings\"] [data-field=\"port\"]')"));
  EXPECT_EQ(js(app, "return [...document.querySelectorAll('[data-dialog=\"settings\"] button')].some(b => "
                    "b.textContent === 'Dovav Evuve')"),
            true);
  clear_notices(app);
  js(app, "set('[data-field=\"port\"]', '70000'); click('[data-action=\"save-settings\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return document.querySelector('[data-port-error]')?.textContent === "
                           "'The port must be a whole number from 1024 to 65535'"));
  wait_notice(app, "The port must be a whole number from 1024 to 65535");
  // The stored port is still the one saved before, so the refusal comes ahead of the write.
  EXPECT_EQ(js(app, "return (await api.converter.getSettings()).settings.port"), port2);
  app.key({"Escape"});
  EXPECT_TRUE(wait_js(app, "return !document.querySelector('[data-dialog=\"settings\"]')"));
  // the chip names the port the server listens on, not a stored one it does not use
  js(app, "await api.converter.saveSettings({port: " + std::to_string(free_port()) +
              ", autoStart: false, userAgent: 'Quorvi-Converter/1.0'}); return null");
  go(app, "/overrides", "overrides");
  go(app, "/converter", "converter");
  EXPECT_TRUE(wait_until([&] { return js(app, chip) == "Server running · " + std::to_string(port2); }, 10s))
      << js(app, chip);
  EXPECT_EQ(js(app, "return [...document.querySelectorAll('[data-page=\"converter\"] select option')].some(o => "
                    "o.textContent === 'Mihomo default template')"),
            true);

  // ---- icon rules.
  go(app, "/proxy-icon-settings", "proxy-icon-settings");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"add-rule\"]')", 20s));
  // Adds one rule through the dialog and returns when the rule is listed and the dialog is gone,
  // so calls can follow one another. The type is picked in one script call and the data typed in
  // the next, which lets the page react to the type in between. An ASSERT here leaves only the
  // lambda.
  const auto add_rule = [&](const std::string& name, const std::string& regex, const std::string& type,
                            const std::string& data, int priority) {
    js(app, "click('[data-action=\"add-rule\"]'); return null");
    ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-dialog=\"rule\"] [data-field=\"name\"]')"));
    js(app, "set('[data-field=\"name\"]', " + json(name).dump() + "); set('[data-field=\"regex\"]', " +
                json(regex).dump() + "); click('[data-field=\"type-" + type + "\"]'); return null");
    js(app, "set('[data-field=\"data\"]', " + json(data).dump() + "); set('[data-field=\"priority\"]', '" +
                std::to_string(priority) + "'); click('[data-action=\"save-rule\"]'); return null");
    ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-rule-name=\"" + name +
                                 "\"]') && !document.querySelector('[data-dialog=\"rule\"]')"));
  };
  add_rule("Low", "HK", "URL", "https://127.0.0.1/i.png", 5);
  add_rule("High", "PROXY", "BASE64", kPixel, 10);
  // Low was added first but has priority 5 against 10, so the list is ordered by priority, highest
  // first, and not by age.
  EXPECT_EQ(js(app, "return [...document.querySelectorAll('[data-rule-name]')].map(r => r.dataset.ruleName)"),
            json::parse(R"(["High","Low"])"));
  const auto icon = js(app, "return await api.proxyIcon.getGroupIcon('PROXY', null)");
  // The group PROXY matches the rule High, whose bare Base64 text must come back with the prefix
  // that makes it usable as an image address.
  EXPECT_EQ(icon.value("iconPath", std::string()).rfind("data:image/png;base64,", 0), 0u) << icon.dump();
  // The button names what it will do next: with both rules on, it offers to turn them off.
  EXPECT_EQ(js(app, "return $('[data-action=\"select-all\"]').textContent"), "Select none");
  js(app, "click('[data-action=\"select-all\"]'); return null");
  EXPECT_TRUE(wait_until(
      [&] {
        return js(app, "return (await api.proxyIcon.getConfig()).config.rules.every(r => r.enabled === false)") == true;
      },
      10s));
  picture(app, "proxy-icon-settings-en");
  // Turns the rules on again, so that the missing icon below is the work of the master switch and
  // not of disabled rules.
  js(app, "click('[data-action=\"select-all\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return $('[data-action=\"select-all\"]').textContent === 'Select none'"));
  js(app, "click('[data-master] button'); return null");
  EXPECT_TRUE(
      wait_until([&] { return js(app, "return (await api.proxyIcon.getConfig()).config.enabled") == false; }, 10s));
  EXPECT_TRUE(js(app, "return (await api.proxyIcon.getGroupIcon('PROXY', null)).iconPath")["iconPath"].is_null() ||
              js(app, "return (await api.proxyIcon.getGroupIcon('PROXY', null)).iconPath").is_null());

  // ---- the same pages in Chinese.
  js(app,
     "localStorage.setItem('language', 'zh-CN'); window.__leaving = true; setTimeout(() => location.reload(), 0); "
     "return null");
  std::this_thread::sleep_for(500ms);
  // The new document has neither the notice list nor the replaced functions; the next `js` call
  // installs the helpers again.
  ASSERT_TRUE(app.wait_ready(30s));
  const auto shot = [&](const std::string& name) { picture(app, name); };
  go(app, "/subscriptions", "subscriptions");
  ASSERT_TRUE(wait_js(app, "return document.querySelectorAll('[data-profile-path]').length > 0"));
  // The heading proves that the language has changed; the selectors used here rest on data
  // attributes and so work in either language.
  EXPECT_EQ(headline(app), "配置管理");
  shot("profiles-cards-zh");
  open_editor(app, k);
  shot("profiles-editor-general-zh");
  js(app, "click('[data-tab=\"proxies\"]'); return null");
  shot("profiles-editor-proxies-zh");
  close_dialog(app);
  go(app, "/overrides", "overrides");
  EXPECT_EQ(headline(app), "覆写");
  shot("overrides-zh");
  go(app, "/converter", "converter");
  EXPECT_EQ(headline(app), "订阅转换");
  js(app, "click('[data-mode=\"content\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"content\"]')"));
  js(app,
     "set('[data-field=\"content\"]', 'ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#C0'); "
     "click('[data-action=\"convert\"]'); return null");
  // Waits for the result itself and not for a notice, whose text would depend on the language.
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-result]')", 20s));
  shot("converter-zh");
  go(app, "/proxy-icon-settings", "proxy-icon-settings");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-rule-list]')", 20s));
  EXPECT_EQ(headline(app), "代理组图标");
  shot("proxy-icon-settings-zh");
}

}  // namespace
}  // namespace quorvi::test
