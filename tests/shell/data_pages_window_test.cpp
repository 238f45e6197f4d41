// The pages over the running core's data (connections, providers, match rules, logs,
// external resources) and over the local usage records, in the real window against the
// fake core. One application run per test: every page is checked in turn against it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The start's update check stays off; this also creates the database with its tables.
AppOptions quiet(AppOptions options = {}) {
  // The options come back untouched; what counts is this side effect. Session's constructor
  // evaluates quiet(options) as the argument of RunningApp, so the setting is stored before the
  // application starts and reads it.
  devtool({"setting-set", "autoCheckUpdate", "false"});
  return options;
}

// The profile names p1, p2 and r1, while the core data in scenario() also lists p3 and r2. The
// provider checks depend on that difference: a page that listed everything the core reports would
// show five entries instead of three.
constexpr const char* kWork =
    "proxy-providers:\n"
    "  p1:\n"
    "    type: file\n"
    "    path: ./p1.yaml\n"
    "  p2:\n"
    "    type: file\n"
    "    path: ./p2.yaml\n"
    "rule-providers:\n"
    "  r1:\n"
    "    type: file\n"
    "    behavior: domain\n"
    "    path: ./r1.yaml\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

// The quotes inside msg are escaped, so the logs page has to undo the escaping and show hi "x".
// The level is lower case here and is expected as WARNING both on the page and in the exported
// file.
constexpr const char* kLogLine = R"(time="2026-01-02T03:04:05Z" level=warning msg="hi \"x\"")";

// The numbers are chosen so that each check can tell right from wrong. Uploads of 100, 300 and 200
// put the rows in a different order for each sort direction, the id c/1 holds a slash that must be
// escaped in a URL path, and each source address is unique for the search. Several checks set the
// script back to this scenario, so changing a value here touches many expectations.
json scenario() {
  json s = json::parse(R"({
    "run": {"mixed_port": -1},
    "connections": {"items": [
      {"id": "c/1", "upload": 100, "download": 1000, "start": "2026-01-01T00:00:03Z",
       "metadata": {"type": "HTTPS", "network": "tcp", "host": "a.example", "sourceIP": "127.0.0.9",
                    "process": "mihomo", "processPath": "/usr/bin/mihomo"}},
      {"id": "c2", "upload": 300, "download": 2000, "start": "2026-01-01T00:00:02Z",
       "metadata": {"type": "HTTP", "network": "tcp", "host": "b.example", "sourceIP": "127.0.0.2"}},
      {"id": "c3", "upload": 200, "download": 3000, "start": "2026-01-01T00:00:01Z",
       "metadata": {"type": "Socks5", "network": "udp", "host": "c.example", "sourceIP": "127.0.0.3"}}]},
    "providers": {
      "p1": {"vehicleType": "File",
             "subscriptionInfo": {"Upload": 1073741824, "Download": 1073741824, "Total": 10737418240, "Expire": 0}},
      "p2": {"vehicleType": "File"},
      "p3": {"vehicleType": "File"}},
    "rule_providers": {"r1": {"vehicleType": "File"}, "r2": {"vehicleType": "File"}},
    "rules": [
      {"type": "DOMAIN", "payload": "a.example", "proxy": "PROXY", "index": null},
      {"type": "DOMAIN-SUFFIX", "payload": "b.example", "proxy": "DIRECT", "index": null},
      {"type": "MATCH", "payload": "", "proxy": "PROXY", "index": null}],
    "configs": {"geox-url": null}
  })");
  // Added through the library rather than written into the literal above, so that the quotes and
  // backslashes of the line are escaped for JSON without a second layer written by hand.
  s["run"]["stdout_lines"] = json::array({kLogLine});
  return s;
}

// One fake core script, one set of tool stubs and one running application, with helpers that drive
// the page through eval and through real input. The order of the members matters: they are
// destroyed in reverse, so the application goes away while the script and the stubs it was started
// with still exist.
struct Session {
  FakeCoreScript script;
  ToolStubs stubs;
  std::unique_ptr<RunningApp> app;

  explicit Session(const json& s, bool with_core) : script(s) {
    AppOptions options;
    options.env = stubs.app_env();
    // The script's variables are assigned after the stubs' own, so the script wins where both
    // define the same name.
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    app = std::make_unique<RunningApp>(quiet(options));
    // The core is put in place only on request, after the application has started. The usage test
    // passes false because it reads stored records and needs no running core.
    if (with_core) {
      app->install_core_after_autostart();
    }
  }

  // The body is run as the body of an async function: it may use await, and it has to return what
  // the caller wants to see. Calls made only for their effect end in "return null".
  json eval(const std::string& body) { return app->eval(body); }

  // Counts over all the requests the script has logged, not since the last call. A caller either
  // takes the count before its action and compares, or relies on no earlier check having sent the
  // same request. The path is matched exactly as logged, so an escaped character must be written
  // escaped, as in /connections/c%2F1.
  std::size_t requests(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& line : script.log("request")) {
      if (line.value("method", "") == method && line.value("path", "") == path) ++n;
    }
    return n;
  }
  std::vector<json> bodies(std::string_view method, std::string_view path) const {
    std::vector<json> out;
    for (const auto& line : script.log("request")) {
      if (line.value("method", "") == method && line.value("path", "") == path) {
        // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
        // comparison in the caller fails instead of the test being thrown out of. A request logged
        // without a body counts as null.
        out.push_back(json::parse(line.value("body", "null"), nullptr, false));
      }
    }
    return out;
  }

  // Goes to a route and waits for its body.
  void go(const std::string& route, const std::string& page) {
    // A fatal assertion leaves just this function, not the test that called it. After a failed
    // navigation the caller goes on, and its next checks run against whatever page is shown.
    eval("await vindrellAPI.navigateTo('" + route + "'); return null");
    ASSERT_TRUE(wait_until(
        [&] { return eval("return !!document.querySelector('[data-page=\"" + page + "\"]')") == true; }, 20s))
        << route;
  }

  // Waits until the value of `expression` equals `expected`.
  bool becomes(const std::string& expression, const json& expected, std::chrono::milliseconds timeout = 10s) {
    // "return " is put in front, so the argument must be a single expression, not a list of
    // statements. The whole JSON value is compared: 3 and "3" differ, and the order of an array
    // counts.
    return quorvi::test::becomes(*app, "return " + expression, expected, timeout, 100ms);
  }

  // Notices as their texts, from now on.
  void watch_notices() {
    // The listener is added once per loaded document, guarded by __watching, so repeated calls do
    // not record a notice twice. A reload discards the window together with the listener and the
    // list, so this has to be called again after each one.
    eval(
        "window.__notices = window.__notices || [];"
        "if (!window.__watching) { window.__watching = true;"
        " window.addEventListener('quorvi:toast', e => window.__notices.push([e.detail.type, e.detail.message])); }"
        "window.__notices.length = 0; return null");
  }
  // Looks through everything recorded since the last watch_notices, with type and text both equal.
  // An older notice with the same text would satisfy it, which is why the list is emptied before
  // the action under test.
  bool notice(const std::string& type, const std::string& message, std::chrono::milliseconds timeout = 10s) {
    const json wanted = json::array({type, message});
    return wait_until(
        [&] {
          const json all = eval("return window.__notices");
          return std::find(all.begin(), all.end(), wanted) != all.end();
        },
        timeout, 100ms);
  }
  json notices() { return eval("return window.__notices"); }

  // Reloads the page (after `before` ran in it) and waits for the frame to mount again.
  void reload(const std::string& before = {}) {
    // The reload is put off by 50 ms so that this eval can still return its answer from the old
    // document. The 800 ms pause then outlasts that delay; without it wait_ready could be answered
    // by the page that is about to go.
    eval(before + "; window.__leaving = true; setTimeout(() => location.reload(), 50); return null");
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(app->wait_ready());
  }

  // A real click at the centre of the element, brought into view first, with the
  // notices (drawn over the page's lower right corner) closed.
  json click(const std::string& selector) {
    // Dumping the selector as JSON gives a quoted and escaped script string, so selectors may hold
    // double quotes. A missing element is passed over here by ?. and shows up in the result of the
    // click below, which callers test for "ok". The instant scroll and the two animation frames
    // let the layout settle before the click needs the element's position.
    eval(
        "document.querySelectorAll('[data-notice-layer] .notice-close').forEach(b => b.click());"
        "document.querySelector(" +
        json(selector).dump() +
        ")?.scrollIntoView({block: 'center', behavior: 'instant'});"
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
    return app->click(selector);
  }

  // Cleared again when a reload of what the field shows put its value back between the
  // keys (the field then lost its selection).
  void clear_field(const std::string& selector) {
    // Here the selector stands between single quotes in the script, so it must not contain one
    // itself. After three failed attempts the function returns without an assertion, and the
    // caller's next check on the field or the rows has to notice it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_TRUE(click(selector).contains("ok")) << selector;
      app->key({"ctrl+a", "BackSpace"});
      if (becomes("document.querySelector('" + selector + "').value", "", 2s)) return;
    }
  }

  // Real typing into a field, typed again when the page put its own value back while the
  // keys arrived (a reload of what the field shows that lands meanwhile).
  bool type_into(const std::string& selector, const std::string& text) {
    // Each attempt starts from a cleared field, otherwise the text would be appended to what a
    // reload put back. False after the third attempt is left for the caller to assert on.
    for (int attempt = 0; attempt < 3; ++attempt) {
      clear_field(selector);
      app->type(text);
      if (becomes("document.querySelector('" + selector + "').value", text, 5s)) return true;
    }
    return false;
  }
};

// The ids in document order, so the same expression serves for counting, filtering and sorting. It
// is a complete member expression, which lets callers append .length to it directly.
constexpr const char* kRowIds =
    "[...document.querySelectorAll('[data-connection-id]')].map(r => r.dataset.connectionId)";

// Expects the three connections of scenario() at the start and puts them back before it ends,
// since closing connections changes what the fake core lists.
void check_connections(Session& s) {
  RunningApp& app = *s.app;
  // The wrapper goes in before the navigation, because the page may ask for its icons as soon as
  // it draws the first rows. It passes this and all arguments on, so the page still gets real
  // icons.
  s.eval(
      "window.__icons = []; const get = vindrellAPI.getIconDataURL;"
      "vindrellAPI.getIconDataURL = function (...a) { window.__icons.push(a); return get.apply(this, a); };"
      "return null");
  s.go("/connections", "connections");
  ASSERT_TRUE(s.becomes(std::string(kRowIds) + ".length", 3)) << s.eval(std::string("return ") + kRowIds);
  // Worked out from the scenario: three rows, uploads 100 + 300 + 200 = 600 B, downloads 1000 +
  // 2000 + 3000 = 6000 B, which is 5.86 KB at 1024 bytes each, and together 6600 B, which is 6.45
  // KB.
  EXPECT_EQ(s.eval("return [...document.querySelectorAll('[data-summary] [data-value]')].map(e => e.textContent)"),
            json::parse(R"(["3","600 B","5.86 KB","6.45 KB"])"));
  EXPECT_EQ(s.eval("return document.querySelector('[data-count-line] strong').textContent"), "3");
  // The core resolved none of these targets itself: the row names the host.
  EXPECT_EQ(s.eval("return document.querySelector('[data-connection-id=\"c/1\"] [data-host]')"
                   ".nextElementSibling.textContent"),
            "127.0.0.9:50000 → a.example:443");
  // Icons were asked for by [name, path].
  EXPECT_TRUE(s.becomes("window.__icons.some(a => a[0] === 'mihomo' && a[1] === '/usr/bin/mihomo')", true));
  EXPECT_TRUE(
      s.becomes("(document.querySelector('[data-connection-id=\"c/1\"] img[data-process-icon]')?.src || '')"
                ".startsWith('data:image/png;base64,iVBORw0KGgo')",
                true));

  // One row has the type HTTPS, another has HTTP. The filter must therefore tell the two apart and
  // not match on their common beginning.
  ASSERT_TRUE(s.click("[data-filter=\"https\"]").contains("ok"));
  EXPECT_TRUE(s.becomes(kRowIds, json::array({"c/1"})));
  ASSERT_TRUE(s.click("[data-filter=\"all\"]").contains("ok"));
  // The text typed is a source address and not a host, which shows that the search covers that
  // column too. The other rows end in .2 and .3, so one row remains.
  ASSERT_TRUE(s.click("[data-search=\"connections\"]").contains("ok"));
  app.type("127.0.0.9");
  EXPECT_TRUE(s.becomes(kRowIds, json::array({"c/1"})));
  s.clear_field("[data-search=\"connections\"]");
  ASSERT_TRUE(s.becomes(std::string(kRowIds) + ".length", 3));

  // The first click sorts upwards, 100, 200, 300, giving c/1, c3, c2; the second turns the order
  // round. Neither result equals the order in which the scenario lists the rows, so an ignored
  // click cannot pass.
  ASSERT_TRUE(s.click("[data-sort=\"upload\"]").contains("ok"));
  EXPECT_TRUE(s.becomes(kRowIds, json::array({"c/1", "c3", "c2"})));
  ASSERT_TRUE(s.click("[data-sort=\"upload\"]").contains("ok"));
  EXPECT_TRUE(s.becomes(kRowIds, json::array({"c2", "c3", "c/1"})));
  EXPECT_EQ(s.eval("return document.querySelector('[data-sort=\"upload\"]').dataset.direction"), "desc");

  s.watch_notices();
  ASSERT_TRUE(s.click("[data-connection-id=\"c/1\"] [data-action=\"close\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Disconnected: a.example"));
  // The slash in the id must arrive as %2F. Sent as it is, the path would have one segment more
  // and would name a different resource.
  EXPECT_EQ(s.requests("DELETE", "/connections/c%2F1"), 1u);
  ASSERT_TRUE(s.becomes(std::string(kRowIds) + ".length", 2));
  // One connection was closed just before, hence 2 in the notice. The single DELETE on the
  // collection shows that the page does not close the rows one by one.
  ASSERT_TRUE(s.click("[data-action=\"disconnect-all\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Disconnected 2 connection(s)"));
  EXPECT_EQ(s.requests("DELETE", "/connections"), 1u);

  // The back end's event empties the table without asking the core: the core still lists
  // three connections, so an empty table cannot have come from it. (The page's own 5 s poll
  // may still ask the core meanwhile, so the number of requests proves nothing.)
  s.script.set(scenario());
  // The page learns of the restored list through its own poll, so the wait is longer than one 5 s
  // period.
  ASSERT_TRUE(s.becomes(std::string(kRowIds) + ".length", 3, 15s));
  // The emptied table lasts only until the page's next poll, which may come at once: an
  // observer in the page notes the drawing that shows no rows and "No connections"
  // together, however soon the poll fills the table again.
  const std::string emptied = std::string(kRowIds) +
                              ".length === 0 && document.querySelector('[data-count-line]')?.textContent === "
                              "'No connections'";
  // The flag is only ever switched on by the observer, so the state it saw stays readable after
  // the table has filled again; polling from here every 100 ms could miss it. The observer itself
  // is kept on the window so that it can be disconnected at the end.
  s.eval("window.__emptied = false; window.__emptiedWatch = new MutationObserver(() => { if (" + emptied +
         ") window.__emptied = true; }); window.__emptiedWatch.observe(document.body, {subtree: true, childList: "
         "true, characterData: true}); return null");
  app.request({{"cmd", "emit"}, {"event", "connections-closed"}, {"payloads", {json::object()}}});
  EXPECT_TRUE(s.becomes("window.__emptied", true, 5s))
      << s.eval("return [" + std::string(kRowIds) + ".length, document.querySelector('[data-count-line]').textContent]");
  s.eval("window.__emptiedWatch.disconnect(); return null");
}

void check_providers(Session& s) {
  // The listener is added before the page opens and records the detail of each event, so that the
  // later comparison also proves that one update raises exactly one event.
  s.eval(
      "window.__updates = []; window.addEventListener('profile-updated', e => window.__updates.push(e.detail));"
      "return null");
  s.go("/providers", "providers");
  const std::string names = "[...document.querySelectorAll('[data-provider]')].map(e => e.dataset.provider)";
  // The core lists p3 and r2 as well, but the running profile does not name them, so they must
  // stay out. Proxy providers come before rule providers in the document.
  ASSERT_TRUE(s.becomes(names, json::array({"p1", "p2", "r1"}), 15s)) << s.eval("return " + names);
  // Upload and download are 1 GiB each, so 2 GB of 10 GB are used, which is 20%. An expiry of 0
  // means no end date and must not be shown as a day in 1970.
  EXPECT_EQ(
      s.eval("const c = document.querySelector('[data-provider=\"p1\"]');"
             "return [c.querySelector('[data-used-traffic]').textContent, c.querySelector('[data-expire]').textContent,"
             " c.querySelector('[data-traffic-usage]').textContent]"),
      json::parse(R"(["Used Traffic: 2 GB / 10 GB","Expiry: Never expires","Traffic Usage20%"])"));

  s.watch_notices();
  // Taken before the click: opening the page has already fetched the rule providers, so only a
  // count above this one proves a reload caused by the event.
  const auto rule_gets = s.requests("GET", "/providers/rules");
  ASSERT_TRUE(s.click("[data-provider=\"p1\"] [data-action=\"update\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Proxy provider p1 updated"));
  EXPECT_EQ(s.requests("PUT", "/providers/proxies/p1"), 1u);
  EXPECT_TRUE(s.becomes("!!document.querySelector('[data-provider=\"p1\"] [data-just-updated]')", true, 2s));
  EXPECT_EQ(s.eval("return window.__updates"), json::parse(R"([{"source":"proxy-providers"}])"));
  // The rule section reloads on the event at once.
  EXPECT_TRUE(wait_until([&] { return s.requests("GET", "/providers/rules") > rule_gets; }, 2s));

  json with_route = scenario();
  // Only p2 fails, while p1 still updates, so the mixed result must come out as a warning. The
  // total of two also shows that p3, known to the core but not in the profile, is not updated
  // along with them.
  with_route["routes"] = json::parse(R"([{"method": "PUT", "path": "/providers/proxies/p2", "status": 500,
                                          "json": {"message": "down"}}])");
  s.script.set(with_route);
  ASSERT_TRUE(s.click("[data-provider-section=\"proxy\"] [data-action=\"update-all\"]").contains("ok"));
  EXPECT_TRUE(s.notice("warning", "Proxy provider update finished: 1 succeeded, 1 failed")) << s.notices();
  s.script.set(scenario());
}

constexpr const char* kSwitch = "document.querySelector('[data-rule-switch=\"%d\"]').getAttribute('aria-checked')";

// Fills the index into the expression that reads a switch's state. The finished text stays under
// 90 characters even for the longest int, so it fits the buffer; snprintf would cut a longer
// template short without an error here.
std::string rule_switch(int index) {
  char buf[160];
  std::snprintf(buf, sizeof buf, kSwitch, index);
  return buf;
}

void check_rules(Session& s) {
  RunningApp& app = *s.app;
  s.go("/match-rules", "match-rules");
  ASSERT_TRUE(s.becomes("document.querySelectorAll('[data-rule-index]').length", 3, 15s));
  s.watch_notices();
  // Counted before the click, since the page has already fetched the list once to draw it.
  const auto gets = s.requests("GET", "/rules");
  ASSERT_TRUE(s.click("[data-rule-switch=\"1\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Rule disabled: b.example"));
  const auto bodies = s.bodies("PATCH", "/rules/disable");
  ASSERT_EQ(bodies.size(), 1u);
  // The key is the rule's position as a string and true stands for disabled, so the value is the
  // opposite of what the switch then shows: the body says true and aria-checked reads "false".
  EXPECT_EQ(bodies[0], json::parse(R"({"1":true})"));
  // The reload leaves the flag out; the switch stays off.
  EXPECT_TRUE(wait_until([&] { return s.requests("GET", "/rules") > gets; }, 5s));
  // The request is logged before its answer has been drawn. Without this pause the check could
  // read the switch before the reloaded list, which lacks the flag, had a chance to turn it on
  // again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.eval("return " + rule_switch(1)), "false");

  json failing = scenario();
  // Only the toggle fails; reading the rules still works. The error line and the switch going back
  // therefore come from the failed toggle and not from a failed reload.
  failing["routes"] = json::parse(R"([{"method": "PATCH", "path": "/rules/disable", "status": 500,
                                       "json": {"message": "nope"}}])");
  s.script.set(failing);
  ASSERT_TRUE(s.click("[data-rule-switch=\"0\"]").contains("ok"));
  // The core's own error body reaches the page as text (the back end does not parse it).
  const std::string toggle_error = R"(Failed to toggle rule status: API request failed: 500 {"message":"nope"})";
  EXPECT_TRUE(s.notice("error", toggle_error)) << s.notices();
  // Rule 0 was on before the click, so "true" means that the change was taken back after the core
  // refused it.
  EXPECT_TRUE(s.becomes(rule_switch(0), "true"));
  EXPECT_EQ(s.eval("return document.querySelector('[data-error-line]').textContent"), toggle_error);
  s.script.set(scenario());

  // The lower-case text matches the target DIRECT of the second rule. The payload and the type of
  // that rule do not contain it, so the search has to cover the target and ignore case.
  ASSERT_TRUE(s.click("[data-search=\"rules\"]").contains("ok"));
  app.type("direct");
  EXPECT_TRUE(s.becomes("[...document.querySelectorAll('[data-rule-payload]')].map(e => e.textContent)",
                        json::array({"b.example"})));
  s.clear_field("[data-search=\"rules\"]");

  // A long list draws only the rows in view.
  json many = scenario();
  // The footer must give the full count of 100000 while the document holds fewer than 50 rows. The
  // lower bound matters as well: a list that drew nothing would otherwise pass.
  json rules = json::array();
  for (int i = 0; i < 100000; ++i)
    rules.push_back({{"type", "DOMAIN"}, {"payload", "r" + std::to_string(i)}, {"proxy", "P"}});
  many["rules"] = rules;
  // Without the newer era's per-rule extra: with it this list is over the 10 MiB that the
  // back end takes of one controller answer.
  many["era"] = "v1.19";
  s.script.set(many);
  ASSERT_TRUE(s.click("[data-action=\"refresh\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-rules-footer]').textContent", "Total 100000 rules", 30s))
      << s.eval("return document.querySelector('[data-page]').textContent");
  const auto rows = s.eval("return document.querySelectorAll('[data-rule-index]').length");
  // The type is tested first because get would throw on a value that is not a number, and the &&
  // stops before it is reached.
  EXPECT_TRUE(rows.is_number() && rows.get<int>() > 0 && rows.get<int>() < 50) << rows;
  // Refreshing is an explicit step, as it is for the long list above. It leaves the page and the
  // fake core on the small scenario again for the checks that follow.
  s.script.set(scenario());
  ASSERT_TRUE(s.click("[data-action=\"refresh\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-rules-footer]').textContent", "Total 3 rules", 15s));
}

void check_logs(Session& s) {
  RunningApp& app = *s.app;
  s.go("/logs", "logs");
  // Level and text are matched within the same row. Testing them separately over the whole list
  // could pass on two different lines.
  const std::string row =
      "[...document.querySelectorAll('[data-log-row]')].some(r => r.querySelector('[data-log-level]').textContent === "
      "'WARNING' && r.querySelector('[data-log-payload]').textContent === 'hi \"x\"')";
  ASSERT_TRUE(s.becomes(row, true, 15s)) << s.eval("return document.querySelector('[data-logs-list]').textContent");

  s.watch_notices();
  ASSERT_TRUE(s.click("[data-action=\"export\"]").contains("ok"));
  // Waits for any notice rather than for the expected one, because the path in it is not known
  // beforehand. If the export fails, the assertions below print the actual error text instead of a
  // timeout.
  ASSERT_TRUE(wait_until([&] { return s.notices().size() > 0; }, 10s));
  const json first = s.notices()[0];
  EXPECT_EQ(first[0], "success") << first;
  const std::string message = first[1].get<std::string>();
  const std::string prefix = "Logs exported to ";
  // rfind with position 0 tests whether the message starts with the prefix. It is an assertion
  // because the path is cut out behind the prefix, and everything below reads that file.
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  const std::string path = message.substr(prefix.size());
  // Four digits and then five groups of two, that is date and time down to the second, for example
  // logs/mihomo-logs-2026-01-02-03-04-05.txt.
  EXPECT_TRUE(std::regex_search(path, std::regex(R"(logs/mihomo-logs-\d{4}(-\d{2}){5}\.txt$)"))) << path;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[WARNING]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("hi \"x\""), std::string::npos) << text.str();

  ASSERT_TRUE(s.click("[data-search=\"logs\"]").contains("ok"));
  app.type("zzz-nothing");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-logs-empty]')?.textContent", "No matching logs"));
  // With no row left by the search there is nothing to export, so the button is disabled although
  // the log itself is not empty.
  EXPECT_EQ(s.eval("return document.querySelector('[data-action=\"export\"]').disabled"), true);
  s.clear_field("[data-search=\"logs\"]");

  s.watch_notices();
  ASSERT_TRUE(s.click("[data-action=\"clear\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Logs cleared"));
  const fs::path log = json::parse(devtool({"core-log-path"})).get<std::string>();
  // Clearing has to empty the file in place: it must still exist and have length 0. Checking
  // existence first also keeps file_size from throwing on a missing file.
  EXPECT_TRUE(fs::exists(log)) << log;
  EXPECT_EQ(fs::file_size(log), 0u);
  // The next poll shows what the back end then reports.
  const auto shown = [&] { return s.eval("return document.querySelectorAll('[data-log-row]').length"); };
  // An answer that is not an array gives -1, which no row count can equal, so an error from the
  // back end cannot pass for an empty log. Lines may have been added since the clearing, so the
  // two counts are compared with each other and not with 0.
  const auto reported = [&] {
    return s.eval("const r = await vindrellAPI.getLogs(); return Array.isArray(r) ? r.length : -1");
  };
  EXPECT_TRUE(wait_until([&] { return shown() == reported(); }, 10s));
  EXPECT_EQ(shown(), reported());
}

void check_resources(Session& s) {
  RunningApp& app = *s.app;
  s.go("/external-resources", "external-resources");
  ASSERT_TRUE(s.becomes("!!document.querySelector('[data-geo-input]')", true, 15s));
  const json base = s.eval("return window.__BRASK__.endpoints.geodataBase");
  ASSERT_TRUE(base.is_string());
  std::string folder = base.get<std::string>();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const std::string release = "/MetaCubeX/meta-rules-dat/releases/download/latest";
  // The base may already end in the release path or may stop before it, and trailing slashes have
  // been removed so that both forms compare alike. The size is compared first because the
  // subtraction is unsigned and would wrap round for a base shorter than the release path.
  if (folder.size() < release.size() || folder.compare(folder.size() - release.size(), release.size(), release) != 0) {
    folder += release;
  }
  folder += "/";
  // The scenario's geox-url is null, so the four fields must show the default files under that
  // folder, in this order.
  EXPECT_EQ(s.eval("return [...document.querySelectorAll('[data-geo-input]')].map(e => e.value)"),
            json::array({folder + "geoip-lite.dat", folder + "geosite.dat", folder + "geoip.metadb",
                         folder + "GeoLite2-ASN.mmdb"}));
  // A confirm button belongs to an edited field, so none may be there before anything has been
  // typed.
  EXPECT_EQ(s.eval("return document.querySelectorAll('[data-geo-confirm]').length"), 0);

  const auto read_profile = [&] {
    // Accepts the content at either of two places in the answer and falls back to an empty string,
    // so that get receives a string and the searches for a key simply fail.
    return s.eval("const r = await vindrellAPI.readConfigFile(); return r.content || r.data?.content || ''")
        .get<std::string>();
  };
  // The fake core answers GET /configs from its scenario, not from the reloaded file: the
  // scenario follows each save the way a core applies the reloaded profile.
  json configs = scenario();
  // The patches add up in one object: when the automatic update is set later, geodata-mode is
  // still true. Building each state from a fresh scenario would make the page see the earlier
  // setting undone.
  const auto applied = [&](const json& patch) {
    configs["configs"].update(patch);
    s.script.set(configs);
  };
  s.watch_notices();
  const auto puts = s.requests("PUT", "/configs");
  ASSERT_TRUE(s.click("[data-geo-mode=\"dat\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "GeoData mode switched to DAT")) << s.notices();
  applied({{"geodata-mode", true}});
  // The mode is changed through the profile followed by one PUT that reloads it, not by patching
  // the running core. That way the setting is in the file as well, which the search below
  // confirms.
  EXPECT_EQ(s.requests("PATCH", "/configs"), 0u);
  EXPECT_EQ(s.requests("PUT", "/configs"), puts + 1);
  EXPECT_NE(read_profile().find("geodata-mode: true"), std::string::npos) << read_profile();

  ASSERT_TRUE(s.type_into("[data-geo-input=\"geoip\"]", "http://127.0.0.1:9/ip.dat"))
      << s.eval("return document.querySelector('[data-geo-input=\"geoip\"]').value");
  ASSERT_TRUE(s.becomes("!!document.querySelector('[data-geo-confirm=\"geoip\"]')", true));
  ASSERT_TRUE(s.click("[data-geo-confirm=\"geoip\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "GEOIP URL saved")) << s.notices();
  const std::string profile = read_profile();
  // Changing one URL writes the whole geox-url block, so the three untouched entries must appear
  // along with the new geo-ip. Only the edited one is checked with its value.
  for (const auto* key : {"geox-url:", "geo-ip: http://127.0.0.1:9/ip.dat", "geo-site:", "mmdb:", "asn:"}) {
    EXPECT_NE(profile.find(key), std::string::npos) << key << "\n" << profile;
  }

  ASSERT_TRUE(s.becomes("document.querySelector('[data-geo-auto]').getAttribute('aria-checked')", "false"));
  ASSERT_TRUE(s.click("[data-geo-auto]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "GeoData auto update enabled")) << s.notices();
  // The fake core has to report the new value before the event makes the page read the
  // configuration again; in the other order the page would see the old state. The interval field
  // is expected only once the automatic update is on.
  applied({{"geo-auto-update", true}});
  s.eval("window.dispatchEvent(new CustomEvent('profile-updated', {detail: {source: 'test'}})); return null");
  ASSERT_TRUE(s.becomes("!!document.querySelector('[data-geo-interval]')", true));
  std::this_thread::sleep_for(1s);  // the reload's notices and layout settle
  s.watch_notices();
  // Each save reloads the page's data, and the fake core keeps its scenario's interval: the
  // field keeps what is typed while it has the focus, and what was typed is read from its
  // input events.
  s.eval(
      "window.__typed = []; document.querySelector('[data-geo-interval]')"
      ".addEventListener('input', e => window.__typed.push(e.target.value)); return null");
  s.clear_field("[data-geo-interval]");
  app.type("120");
  EXPECT_TRUE(s.becomes("window.__typed.at(-1)", "120")) << s.eval("return window.__typed");
  // Compares the last notice rather than searching all of them, because a save of a partly typed
  // number may have been announced before the one for 120.
  EXPECT_TRUE(wait_until(
      [&] {
        const json all = s.notices();
        return !all.empty() && all.back() == json::array({"success", "GeoData update interval set to 120 hour(s)"});
      },
      20s))
      << s.notices();
  EXPECT_TRUE(wait_until([&] { return read_profile().find("geo-update-interval: 120") != std::string::npos; }, 5s))
      << read_profile();
  // Lets a late save or notice of the last value finish, so that it is not counted against the
  // letter typed next.
  std::this_thread::sleep_for(1s);
  s.watch_notices();
  const auto before_x = s.requests("PUT", "/configs");
  // The field still has the focus, so the key goes there. A letter is no valid interval: within
  // 1.5 s it must cause neither a reload of the core nor a notice, not even an error.
  app.type("x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.requests("PUT", "/configs"), before_x);
  EXPECT_EQ(s.notices(), json::array());

  ASSERT_TRUE(s.click("[data-action=\"update-database\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "GeoData updated successfully!"));
  EXPECT_EQ(s.requests("POST", "/configs/geo"), 1u);
}

// A drawn page (text, icons, cards) has hundreds of colours; the first frames after a
// navigation may still be an earlier, half-drawn one.
constexpr int kDrawnColours = 200;

// A core of the older era: the pages show its data; the rule switch, whose route that
// core lacks, shows the core's text and goes back.
void check_older_core(Session& s) {
  json older = scenario();
  older["era"] = "v1.19";
  // The older era's rules come without an index, so the page has to number the rows itself for
  // rule_switch to find them. The reference is needed, since erasing from a copy would change
  // nothing.
  for (json& rule : older["rules"]) rule.erase("index");
  s.script.set(older);
  s.go("/connections", "connections");
  ASSERT_TRUE(s.becomes(std::string(kRowIds) + ".length", 3, 15s));
  // The row shows an address as its target here, where check_connections expects a host name under
  // the other era. Neither that address nor the ports are written in scenario().
  EXPECT_TRUE(s.becomes("document.querySelector('[data-connection-id=\"c2\"] [data-host]').nextElementSibling.textContent",
                        "127.0.0.2:50001 → 93.184.216.34:443"));
  std::this_thread::sleep_for(800ms);
  // A screenshot result without a colour count is read as 0, so it is simply tried again every 500
  // ms until the time is up.
  EXPECT_TRUE(wait_until([&] { return s.app->screenshot("older-core-connections").value("colours", 0) >= kDrawnColours; },
                         20s, 500ms));
  s.go("/providers", "providers");
  ASSERT_TRUE(s.becomes("[...document.querySelectorAll('[data-provider]')].map(e => e.dataset.provider)",
                        json::array({"p1", "p2", "r1"}), 15s));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(wait_until([&] { return s.app->screenshot("older-core-providers").value("colours", 0) >= kDrawnColours; },
                         20s, 500ms));
  s.go("/match-rules", "match-rules");
  ASSERT_TRUE(s.becomes("document.querySelector('[data-rules-footer]').textContent", "Total 3 rules", 15s));
  // check_rules clicked the switches 0 and 1, so this one is still untouched. It must be on before
  // the click, otherwise finding it on afterwards would not show that the page took the change
  // back.
  ASSERT_TRUE(s.becomes(rule_switch(2), "true"));
  s.watch_notices();
  // check_rules has already sent requests to this route in the same run, so the count is compared
  // with a starting value.
  const auto patches = s.requests("PATCH", "/rules/disable");
  ASSERT_TRUE(s.click("[data-rule-switch=\"2\"]").contains("ok"));
  const std::string toggle_error = "Failed to toggle rule status: API request failed: 404 page not found";
  EXPECT_TRUE(s.notice("error", toggle_error)) << s.notices();
  EXPECT_TRUE(s.becomes(rule_switch(2), "true"));
  EXPECT_EQ(s.requests("PATCH", "/rules/disable"), patches + 1);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(wait_until([&] { return s.app->screenshot("older-core-match-rules").value("colours", 0) >= kDrawnColours; },
                         20s, 500ms));
  s.script.set(scenario());
}

// Nothing here starts the core again, so this has to remain the last check of the run.
void check_stopped_core(Session& s) {
  // The core is stopped from the old document, before it is left. Clearing the session storage and
  // reloading removes what the pages could still show from the time when the core was running.
  s.reload("await vindrellAPI.stopMihomo(); sessionStorage.clear()");
  s.go("/external-resources", "external-resources");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-config-unavailable] h2')?.textContent",
                        "Unable to read external resource configuration", 15s));
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-config-unavailable] [data-action=\"retry\"]')"), true);
  s.go("/match-rules", "match-rules");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-rules-error] p')?.textContent",
                        "Failed to fetch rule list: Core service is not running or cannot be reached", 15s))
      << s.eval("return document.querySelector('[data-page]').textContent");
  s.go("/connections", "connections");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-count-line]').textContent", "No connections", 15s));
  // The error line is to stay absent, so the page gets a second in which it could appear. For
  // connections a stopped core counts as an empty list and not as a failure.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.eval("return document.querySelector('[data-error-line]')"), nullptr);
  // Providers and Proxy Groups say it in the same words, never with the socket's text.
  s.go("/providers", "providers");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-provider-section=\"proxy\"][data-error] p')?.textContent",
                        "Failed to load proxy providers: Core service is not running or cannot be reached", 15s))
      << s.eval("return document.querySelector('[data-page]').textContent");
  // The observer is installed before the navigation so that a banner shown only for a moment at
  // the start is caught too. A text is recorded when it differs from the last one, so a change of
  // wording adds an entry while a redraw does not.
  s.eval(R"JS(
    window.__nodeBanners = [];
    new MutationObserver(() => {
      const b = document.querySelector('[data-nodes-banner="error"]');
      if (b && window.__nodeBanners.at(-1) !== b.textContent) window.__nodeBanners.push(b.textContent);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
    await vindrellAPI.navigateTo('/nodes'); return null)JS");
  EXPECT_TRUE(s.becomes("window.__nodeBanners.length > 0", true, 15s))
      << s.eval("return document.querySelector('[data-nodes-footer]')?.parentElement?.textContent ?? null");
  // Every recorded wording is checked, not just the final one. The wait above makes sure that
  // there is at least one, since the loop would pass on an empty list.
  for (const auto& banner : s.eval("return window.__nodeBanners")) {
    EXPECT_EQ(banner, "Failed to fetch proxies: Core service is not running or cannot be reached");
  }
}

// The heading in the page's language and a drawn screenshot of each page.
void screenshots(Session& s, const std::string& language, const std::vector<std::pair<std::string, std::string>>& pages,
                 const std::map<std::string, std::string>& headings) {
  // Each page name needs an entry in headings, because at throws for a missing one. The name also
  // selects the page to wait for and becomes part of the screenshot's name together with the
  // language, so the two languages do not overwrite each other.
  for (const auto& [route, page] : pages) {
    s.go(route, page);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(s.eval("return document.querySelector('[data-page-heading]')?.textContent"), headings.at(page)) << route;
    const std::string name = "data-" + page + "-" + language;
    EXPECT_TRUE(wait_until([&] { return s.app->screenshot(name).value("colours", 0) >= kDrawnColours; }, 20s, 500ms))
        << name;
  }
}

// Pairs of route and data-page value. The second value is also the key into the headings passed to
// screenshots, so a page added here needs a heading in both language maps.
const std::vector<std::pair<std::string, std::string>> kCorePages = {{"/connections", "connections"},
                                                                     {"/providers", "providers"},
                                                                     {"/match-rules", "match-rules"},
                                                                     {"/logs", "logs"},
                                                                     {"/external-resources", "external-resources"}};

// All the checks share one run, and their order is part of the test: the older era and the stopped
// core come last because they change what the pages before them rely on.
TEST(DataPages, CorePagesAgainstTheRunningCore) {
  Session s(scenario(), true);
  // Dumping the profile as JSON turns its line breaks and quotes into a valid script string. It is
  // saved and made the preferred one before the core starts, so that the core and the provider
  // page use this profile.
  const auto saved =
      s.eval("const r = await vindrellAPI.saveSubscription('local:imported', " + json(std::string(kWork)).dump() +
             ", 'Work', null); await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Work.yaml'); return r");
  ASSERT_EQ(saved.value("success", false), true) << saved.dump();
  const auto started = s.eval("return await vindrellAPI.startMihomo()");
  ASSERT_EQ(started.value("success", false), true) << started.dump();

  // A fatal assertion inside one of these functions ends that function only, and the next one
  // still runs. A failure in an early check can therefore bring on further failures later, so the
  // first one reported is the one to look at.
  check_connections(s);
  check_providers(s);
  check_rules(s);
  check_logs(s);
  check_resources(s);
  screenshots(s, "en-US", kCorePages,
              {{"connections", "Connection Management"},
               {"providers", "Providers"},
               {"match-rules", "Match Rules"},
               {"logs", "Logs"},
               {"external-resources", "External Resources"}});
  // The language is stored before the reload, so the freshly loaded page starts with it. It is set
  // back to English afterwards because the remaining checks compare English texts.
  s.reload("localStorage.setItem('language', 'zh-CN')");
  screenshots(s, "zh-CN", kCorePages,
              {{"connections", "连接管理"},
               {"providers", "提供者"},
               {"match-rules", "匹配规则"},
               {"logs", "日志"},
               {"external-resources", "外部资源"}});
  s.reload("localStorage.setItem('language', 'en-US')");
  check_older_core(s);
  check_stopped_core(s);
}

// The page can still be reached by its route although the sidebar has no entry for it, so both are
// checked: the panel on the page and the missing entry.
TEST(DataPages, AProfileWithoutProvidersShowsThePanelAndNoEntry) {
  Session s(json::parse(R"({"run": {"mixed_port": -1}})"), true);
  s.eval(
      "const r = await vindrellAPI.saveSubscription('local:imported', 'rules:\\n  - MATCH,DIRECT\\n', 'Plain', null);"
      "await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Plain.yaml');"
      "await vindrellAPI.startMihomo(); return null");
  s.go("/providers", "providers");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-no-providers]')?.textContent",
                        "Current configuration does not contain any Provider", 15s));
  EXPECT_EQ(s.eval("return document.querySelectorAll('[data-provider]').length"), 0);
  EXPECT_EQ(s.eval("return [...document.querySelectorAll('[data-sidebar] .nav-entry')]"
                   ".some(a => a.textContent.trim() === 'Providers')"),
            false);
}

// Seeds today's usage while Quorvi is stopped: 3 GiB proxied (site a.example, app chrome)
// and 1 GiB direct.
void seed_usage() {
  // Hour and day both come from this one reading of the clock, so they cannot fall on different
  // sides of midnight.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char day[16];
  // The day is the local date as a number, for example 20260102, while the hour below counts whole
  // hours since the epoch and does not depend on the time zone. The two tables use different keys,
  // and mixing them up would put the records outside the queried day.
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  const std::string hour = std::to_string(now_ms / 3600000);
  // LL is needed because 3 x 1073741824 = 3221225472 does not fit a 32-bit int.
  const std::string gib3 = std::to_string(3LL * 1073741824);
  const std::string gib1 = std::to_string(1073741824LL);
  // The hourly rows feed the totals, 3 GiB proxied and 1 GiB direct. The item rows feed the
  // rankings and cover dimension 1 with the site and dimension 3 with the application; dimension 4
  // is left out on purpose for the check of the empty ranking.
  const std::string sql = "INSERT INTO usage_hourly (hour, proxy, up, down) VALUES (" + hour + ", 1, 0, " + gib3 +
                          "), (" + hour + ", 0, 0, " + gib1 +
                          ");"
                          "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (" +
                          day + ", 1, 'a.example', '', 1, 0, " + gib3 + ", 3), (" + day + ", 3, 'chrome', '', 1, 0, " +
                          gib3 + ", 3);";
  const auto result = run_tool({"sqlite3", (app_data_dir() / "config" / "quorvi.db").string(), sql});
  ASSERT_EQ(result.status, 0) << result.err;
}

// The dashboard holding usage cards: a heatmap first (scrolled out of view later), two
// application rankings, and enough others that the page scrolls.
constexpr const char* kUsageLayout = R"JS(
  const card = (suffix, order, variant) => ({
    id: suffix ? 'usage-overview#' + suffix : 'usage-overview', type: 'usage-overview', enabled: true, order,
    ...(variant ? {variant} : {})});
  const cards = [card('heat0001', 0, 'heatmap'), card('', 1, 'today'), card('appsaaaa', 2, 'apps'),
    card('appsbbbb', 3, 'apps'), card('month001', 4), card('trend001', 5, 'trend'), card('node0001', 6, 'nodes'),
    card('dest0001', 7, 'destinations'), card('dest0002', 8, 'destinations'), card('dest0003', 9, 'destinations'),
    card('dest0004', 10, 'destinations')];
  await vindrellAPI.setSetting('quorvi-dashboard-config', cards);
  localStorage.setItem('quorvi-dashboard-config', JSON.stringify(cards));)JS";

// Every usage query and icon request from now on, as [method, first argument].
constexpr const char* kCountUsageCalls = R"JS(
  window.__calls = [];
  for (const name of ['usageQueryWidget', 'getIconDataURL']) {
    const original = vindrellAPI[name];
    vindrellAPI[name] = function (...a) { window.__calls.push([name, a[0]]); return original.apply(this, a); };
  }
  return null)JS";

// The argument is empty for the card without a suffix, or the suffix with its # as in "#appsaaaa".
// The result contains double quotes only, so it can be placed between single quotes in a script.
std::string usage_card(const std::string& id) { return "[data-usage-card=\"usage-overview" + id + "\"]"; }

// Expects the seeded records to be present and the language to be English, as it compares the
// labels Week and Month.
void check_usage_cards(Session& s) {
  RunningApp& app = *s.app;
  s.eval(std::string(kUsageLayout) + "; return null");
  s.reload();
  ASSERT_TRUE(
      s.becomes("typeof window.vindrellAPI === 'object' && !!document.querySelector('[data-sidebar]')", true, 20s));
  // Comes after the reload, which would have dropped the wrappers, and before the navigation to
  // the dashboard, so that the queries the cards make there are recorded. The wait above ensures
  // that the API object exists to be wrapped.
  s.eval(kCountUsageCalls);
  s.eval("await vindrellAPI.navigateTo('/'); return null");
  ASSERT_TRUE(s.becomes("document.querySelectorAll('[data-card-grid] [data-usage-card]').length", 11, 20s));
  // Data reaches the cards: the seeded application is ranked.
  EXPECT_TRUE(s.becomes("document.querySelector('" + usage_card("#appsaaaa") + " [data-usage-item]')?.textContent",
                        "chrome3.00GB"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-card-id=\"usage-overview\"] [data-variant]')?.dataset.variant",
                        "today"));

  // Two cards of one variant keep their own ranges, and each change queries again.
  ASSERT_TRUE(s.click(usage_card("#appsaaaa") + " [data-usage-range-chip]").contains("ok"));
  // The second card is clicked twice and the first once, so they must end on different ranges,
  // month and week. If they shared one setting, both would show the same label.
  ASSERT_TRUE(s.click(usage_card("#appsbbbb") + " [data-usage-range-chip]").contains("ok"));
  ASSERT_TRUE(s.click(usage_card("#appsbbbb") + " [data-usage-range-chip]").contains("ok"));
  const std::string ranges =
      "return ['appsaaaa', 'appsbbbb'].map(id => [localStorage.getItem('quorvi-usage-widget-range:usage-overview#' + "
      "id), document.querySelector(`[data-usage-card=\"usage-overview#${id}\"] [data-usage-range-chip]`).textContent])";
  // becomes adds "return " itself, so the first seven characters are cut off here; the full text
  // is used for the failure message.
  EXPECT_TRUE(s.becomes(ranges.substr(7), json::parse(R"([["week","Week"],["month","Month"]])"))) << s.eval(ranges);
  EXPECT_TRUE(
      s.becomes("['week', 'month'].map(r => window.__calls.some(c => c[0] === 'usageQueryWidget' &&"
                " c[1].kind === 'apps' && c[1].range === r))",
                json::array({true, true})));

  // Scrolled out of view, the heatmap asks for nothing through more than one poll period.
  s.eval(
      "const c = document.querySelector('[data-content]'); c.scrollTop = c.scrollHeight;"
      "await new Promise(r => setTimeout(r, 300)); window.__calls.length = 0; return null");
  // Makes sure that the heatmap really lies above the visible area. If the page did not scroll far
  // enough, the silence checked below would prove nothing.
  ASSERT_EQ(
      s.eval("return document.querySelector('" + usage_card("#heat0001") + "').getBoundingClientRect().bottom <= 0"),
      true);
  // The 35 s are counted from here, just after the record of calls was emptied, so the time spent
  // in the library is part of them.
  const auto quiet_since = std::chrono::steady_clock::now();

  // Meanwhile the library: the applications preview shows its sample and asks for nothing.
  s.eval("document.querySelector('[data-action=\"customize\"]').click(); return null");
  ASSERT_TRUE(s.becomes("!!document.querySelector('[data-action=\"add-card\"]')", true));
  // The steps in the library use the element's own click(). Session::click scrolls its target into
  // view, which could bring the heatmap back and end the quiet period.
  s.eval("document.querySelector('[data-action=\"add-card\"]').click(); return null");
  ASSERT_TRUE(s.becomes("!!document.querySelector('[data-library-item=\"usage-overview\"]')", true));
  s.eval("document.querySelector('[data-library-item=\"usage-overview\"]').click(); return null");
  ASSERT_TRUE(
      s.becomes("document.querySelectorAll('[data-library-view=\"detail\"] [role=\"group\"] button').length", 7));
  // The fifth of the seven variant buttons selects the applications preview. It is picked by
  // position, so a new variant placed before it would move the index.
  s.eval("document.querySelectorAll('[data-library-view=\"detail\"] [role=\"group\"] button')[4].click(); return null");
  // The sample is called chrome.exe and the seeded record chrome, so this text can only come from
  // the preview's built-in data.
  EXPECT_TRUE(
      s.becomes("document.querySelector('[data-library-view=\"detail\"] [data-usage-item]')?.textContent"
                ".startsWith('chrome.exe')",
                true));
  app.key({"Escape"});
  EXPECT_TRUE(s.becomes("!!document.querySelector('[data-widget-library]')", false));
  s.eval("document.querySelector('[data-action=\"done\"]')?.click(); return null");

  std::this_thread::sleep_until(quiet_since + 35s);
  // Queries by the other cards are allowed, as some of them are in view. What must not occur is a
  // heatmap query or any icon request, the latter because the preview has to draw its sample
  // without asking for an icon.
  EXPECT_EQ(s.eval("return window.__calls.filter(c => c[0] !== 'usageQueryWidget' || c[1].kind === 'heatmap')"),
            json::array());

  // A click on a card opens the usage page.
  ASSERT_TRUE(s.click(usage_card("")).contains("ok"));
  EXPECT_TRUE(s.becomes("!!document.querySelector('[data-page=\"usage\"]')", true));
}

// The dashboard with its usage cards, as drawn, its heading in the language.
void dashboard_screenshot(Session& s, const std::string& language, const std::string& heading) {
  // Called after a reload, so it waits for the API object and the sidebar before it uses the API
  // to navigate.
  ASSERT_TRUE(
      s.becomes("typeof window.vindrellAPI === 'object' && !!document.querySelector('[data-sidebar]')", true, 20s));
  s.eval("await vindrellAPI.navigateTo('/'); return null");
  ASSERT_TRUE(s.becomes("document.querySelectorAll('[data-card-grid] [data-usage-card]').length", 11, 20s));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-dashboard-title]').textContent", heading));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(wait_until(
      [&] { return s.app->screenshot("data-dashboard-usage-" + language).value("colours", 0) >= kDrawnColours; }, 20s,
      500ms));
}

TEST(DataPages, UsagePageOverSeededRecords) {
  // This has to come before the seeding, which inserts into tables that must exist by then. The
  // seeding in turn comes before Session, which starts the application. The same setting is
  // written again by quiet, to no further effect.
  devtool({"setting-set", "autoCheckUpdate", "false"});
  seed_usage();
  Session s(json::parse(R"({"run": {"mixed_port": -1}})"), false);
  RunningApp& app = *s.app;
  s.go("/usage", "usage");
  // 3 GiB proxied and 1 GiB direct make 4.00 GB, and the shares are 3/4 and 1/4.
  EXPECT_TRUE(s.becomes("document.querySelector('[data-total-num]').textContent", "4.00", 15s));
  EXPECT_EQ(s.eval("return document.querySelector('[data-total-unit]').textContent"), "GB");
  EXPECT_EQ(s.eval("return [...document.querySelectorAll('[data-share] strong')].map(e => e.textContent)"),
            json::parse(R"(["75%","25%"])"));
  EXPECT_TRUE(s.becomes("[...document.querySelectorAll('[data-rank-name]')].map(e => e.textContent)",
                        json::array({"a.example"})));
  EXPECT_TRUE(
      wait_until([&] { return app.screenshot("data-usage-en-US").value("colours", 0) >= kDrawnColours; }, 20s, 500ms));

  ASSERT_TRUE(s.click("[data-range=\"week\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("localStorage.getItem('quorvi-usage-range')", "week"));
  // The current week is the newest period, so there is nothing to step forward to.
  EXPECT_EQ(s.eval("return document.querySelector('[data-action=\"next-period\"]').disabled"), true);

  ASSERT_TRUE(s.click("[data-range=\"year\"]").contains("ok"));
  // Five years back there are no records. The shares must then read 0%, although the total they
  // would be divided by is zero.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.click("[data-action=\"prev-period\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("[...document.querySelectorAll('[data-share] strong')].map(e => e.textContent)",
                        json::parse(R"(["0%","0%"])")));
  ASSERT_TRUE(s.click("[data-range=\"day\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("localStorage.getItem('quorvi-usage-range')", "day"));
  // Returning to the day shows today's total again, so choosing a range also drops the five steps
  // back made in the year view.
  EXPECT_TRUE(s.becomes("document.querySelector('[data-total-num]').textContent", "4.00"));

  s.watch_notices();
  ASSERT_TRUE(s.click("[data-retention=\"90\"]").contains("ok"));
  EXPECT_TRUE(s.notice("success", "Retention period updated"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-retention=\"90\"]').getAttribute('aria-pressed')", "true"));

  // Nodes were never recorded: with detail off the empty ranking says why.
  ASSERT_TRUE(s.click("[data-setting=\"detail\"]").contains("ok"));
  // The next click waits for this one's answer: the page redraws the section meanwhile.
  ASSERT_TRUE(s.becomes("document.querySelector('[data-setting=\"detail\"]').getAttribute('aria-checked')", "false"));
  // The seeded items have no entry of dimension 4, so this ranking is empty whatever the setting
  // says. The point is the explanation shown in its place.
  ASSERT_TRUE(s.click("[data-dimension=\"4\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-rank-empty]')?.textContent",
                        "Detailed tracking is off — only proxy/direct totals are recorded"))
      << s.eval("return [document.querySelector('[data-rank-empty]')?.textContent,"
                " document.querySelector('[data-setting=\"detail\"]').getAttribute('aria-checked'),"
                " await vindrellAPI.usageQuerySnapshot({range: 'day', offset: 0, rankDim: 4, rankLimit: 6}).then(r => JSON.stringify(r.settings ?? r.data?.settings ?? r).slice(0, 300))]");
  ASSERT_TRUE(s.click("[data-setting=\"detail\"]").contains("ok"));

  // Pausing the recording must leave the history visible. The banner's own button switches it on
  // again, which also restores the state for the checks below.
  ASSERT_TRUE(s.click("[data-setting=\"enabled\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("document.querySelector('[data-disabled-banner] span')?.textContent",
                        "Usage recording is paused. Showing historical records only."));
  ASSERT_TRUE(s.click("[data-action=\"enable-now\"]").contains("ok"));
  EXPECT_TRUE(s.becomes("!!document.querySelector('[data-disabled-banner]')", false));

  s.reload("localStorage.setItem('language', 'zh-CN')");
  s.go("/usage", "usage");
  EXPECT_EQ(s.eval("return document.querySelector('[data-page-heading]').textContent"), "使用统计");
  EXPECT_TRUE(s.becomes("document.querySelector('[data-total-num]').textContent", "4.00", 15s));
  EXPECT_TRUE(
      wait_until([&] { return app.screenshot("data-usage-zh-CN").value("colours", 0) >= kDrawnColours; }, 20s, 500ms));
  // Back to English first, because the card checks and the dashboard heading that follow are
  // compared in that language.
  s.reload("localStorage.setItem('language', 'en-US')");
  check_usage_cards(s);
  dashboard_screenshot(s, "en-US", "Dashboard");
  s.reload("localStorage.setItem('language', 'zh-CN')");
  dashboard_screenshot(s, "zh-CN", "仪表盘");
  s.reload("localStorage.setItem('language', 'en-US')");
  s.go("/usage", "usage");

  s.watch_notices();
  ASSERT_TRUE(s.click("[data-action=\"clear-usage\"]").contains("ok"));
  ASSERT_TRUE(s.becomes("!!document.querySelector('[role=\"alertdialog\"]')", true));
  // The last button of the dialog is the one that confirms; the click on the page alone only opens
  // the dialog.
  ASSERT_TRUE(s.click("[role=\"alertdialog\"] button:last-of-type").contains("ok"));
  EXPECT_TRUE(s.notice("success", "All usage records cleared")) << s.notices();
  // Asks the back end directly, so a total of 0 shows that the records are gone and not merely
  // that the page has emptied its display.
  const auto totals = s.eval(
      "const r = await vindrellAPI.usageQuerySnapshot({range: 'day', offset: 0, rankDim: 1,"
      " rankLimit: 6}); return r.data.totals.total");
  EXPECT_EQ(totals, 0);
}

}  // namespace
}  // namespace quorvi::test
