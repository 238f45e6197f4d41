// The route-trace page and the dashboard's IP and route-trace cards in the real window, on
// a small routed network of three namespaces made for this run:
//
//   A 10.200.1.2 -- 10.200.1.1 R 11.200.2.1 -- 11.200.2.2 T      R: 10.200.9.0/24 via T
//
// The application (in its own desktop session), the fake core and the IP-service
// stand-in run in A; the real `ping` probes through R to T. T does not forward, so
// 10.200.9.9 is never answered past R. Needs root; the namespaces are removed at the end.
//
// The test program starts itself again inside A under scripts/gui-session.sh; that inner
// run (marked by QUORVI_ROUTE_TRACE_INNER) drives everything in one application run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "netns.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kInnerVariable = "QUORVI_ROUTE_TRACE_INNER";

class RoutedNetwork {
 public:
  RoutedNetwork() {
    const std::string id = std::to_string(::getpid());
    a_ = "qv-ta-" + id;
    r_ = "qv-tr-" + id;
    t_ = "qv-tt-" + id;
    for (const auto& ns : {a_, r_, t_}) {
      ip({"netns", "add", ns});
      ip({"-n", ns, "link", "set", "lo", "up"});
    }
    const std::string ar = "ta" + id, ra = "at" + id, rt = "rt" + id, tr = "tr" + id;
    ip({"link", "add", ar, "netns", a_, "type", "veth", "peer", "name", ra, "netns", r_});
    ip({"link", "add", rt, "netns", r_, "type", "veth", "peer", "name", tr, "netns", t_});
    const std::vector<std::vector<std::string>> steps = {
        {"-n", a_, "addr", "add", "10.200.1.2/24", "dev", ar},
        {"-n", a_, "link", "set", ar, "up"},
        {"-n", a_, "route", "add", "default", "via", "10.200.1.1"},
        {"-n", r_, "addr", "add", "10.200.1.1/24", "dev", ra},
        {"-n", r_, "addr", "add", "11.200.2.1/24", "dev", rt},
        {"-n", r_, "link", "set", ra, "up"},
        {"-n", r_, "link", "set", rt, "up"},
        {"-n", r_, "route", "add", "10.200.9.0/24", "via", "11.200.2.2"},
        {"-n", t_, "addr", "add", "11.200.2.2/24", "dev", tr},
        {"-n", t_, "link", "set", tr, "up"},
        {"-n", t_, "route", "add", "default", "via", "11.200.2.1"},
    };
    for (const auto& step : steps) ip(step);
    // Quick probes of one TTL would otherwise meet the ICMP rate limit.
    sysctl(r_, {"net.ipv4.ip_forward=1", "net.ipv4.icmp_ratelimit=0"});
    sysctl(t_, {"net.ipv4.ip_forward=0", "net.ipv4.icmp_ratelimit=0"});
  }
  ~RoutedNetwork() {
    // Whatever the inner run left behind (a core it started when it ended early) ends
    // with the namespace: by the ids the namespace lists.
    const auto pids = run({kIp, "netns", "pids", a_});
    std::istringstream list(pids.out);
    for (pid_t pid; list >> pid;) ::kill(pid, SIGKILL);
    for (const auto& ns : {a_, r_, t_}) run({kIp, "netns", "del", ns});
  }
  const std::string& a() const { return a_; }

 private:
  static void sysctl(const std::string& ns, std::vector<std::string> settings) {
    std::vector<std::string> args{"netns", "exec", ns, "sysctl", "-q", "-w"};
    args.insert(args.end(), settings.begin(), settings.end());
    ip(args);
  }
  std::string a_, r_, t_;
};

// ---- the inner run

const std::string kWho = R"({"success":true,"country":"Testland","country_code":"TL","city":"Testville",)"
                         R"("connection":{"isp":"Test ISP","org":"Test Org","asn":64500},"timezone":{"id":"UTC"},)"
                         R"("latitude":1.5,"longitude":2.5)";

// Service 1 answers with `first` (a reply of the stand-in's language); service 2 describes
// every address asked of it; services 3 and 4 fail.
nlohmann::json ip_routes(nlohmann::json first) {
  first["path"] = "/s1/";
  first["query"] = "format=json";
  nlohmann::json routes = nlohmann::json::array({first});
  for (const char* address : {"11.200.2.2", "203.0.113.9", "11.22.33.44"}) {
    routes.push_back({{"path", std::string("/s2/") + address},
                      {"json", nlohmann::json::parse(kWho + R"(,"ip":")" + address + "\"}")}});
  }
  return {{"routes", routes}, {"default", {{"status", 404}}}};
}

nlohmann::json echo(const std::string& address) { return {{"json", {{"ip", address}}}}; }

std::string text_of(RunningApp& app, const std::string& selector) {
  const auto v =
      app.eval("return document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

bool present(RunningApp& app, const std::string& selector) {
  return app.eval("return !!document.querySelector(" + nlohmann::json(selector).dump() + ")") == true;
}

std::string status_of(RunningApp& app) { return text_of(app, "[data-mtr-status]"); }

// Records every value the trace's status mark takes in this document, in order
// (window.__mtrSeen), however briefly it holds: a poll can miss a state a loaded page
// passes through. window.__mtrRead is how far settled_status has read.
void watch_status(RunningApp& app) {
  app.eval(R"JS(
    if (window.__mtrWatch) return null;
    window.__mtrSeen = [];
    window.__mtrRead = 0;
    let last = null;
    const note = () => {
      const mark = document.querySelector('[data-mtr-status]');
      const value = mark ? mark.dataset.mtrStatus : null;
      if (value && value !== last) window.__mtrSeen.push(value);
      last = value;
    };
    window.__mtrWatch = new MutationObserver(note);
    window.__mtrWatch.observe(document.documentElement,
        {subtree: true, childList: true, attributes: true, attributeFilter: ['data-mtr-status']});
    note();
    window.__mtrRead = window.__mtrSeen.length;
    return null)JS");
}

// Clicks a control that starts a trace once the store is idle (a start while it still
// prepares the last one is ignored), the states seen so far counting as read, so
// settled_status waits for this trace's own states.
void click_trace(RunningApp& app, const std::string& selector) {
  watch_status(app);
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval(
                   "const now = document.querySelector('[data-mtr-status]')?.dataset.mtrStatus;"
                   "return now !== 'preparing' && now !== 'running'") == true;
      },
      30s))
      << status_of(app);
  app.eval("window.__mtrRead = window.__mtrSeen.length; return null");
  ASSERT_TRUE(app.click(selector).contains("ok")) << selector;
}

// A full load of `path` in `language`: the page's state starts again.
void open(RunningApp& app, const std::string& path, const std::string& mark, const std::string& language = "en-US") {
  app.eval("localStorage.setItem('language', '" + language +
           "'); window.__leaving = true; setTimeout(() => location.assign('" + path + "'), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  ASSERT_TRUE(wait_until([&] { return present(app, mark); }, 20s)) << path;
  watch_status(app);
}

// A move inside the page, keeping the page load's modules and stores.
void navigate(RunningApp& app, const std::string& path) {
  app.eval("await vindrellAPI.loadPage(" + nlohmann::json(path).dump() + "); return null");
  ASSERT_TRUE(wait_until([&] { return app.eval("return location.pathname.replace(/\\/$/, '')") == path; }, 20s))
      << path;
}

void choose(RunningApp& app, const std::string& selector, int value) {
  app.eval("const s = document.querySelector(" + nlohmann::json(selector).dump() + "); s.value = '" +
           std::to_string(value) + "'; s.dispatchEvent(new Event('change', {bubbles: true})); return null");
}

// Types `text` into the target field with real input. Keys sent while a freshly loaded
// page still moves its focus can be lost: the field is then written again. The window
// hands keys to the page one after another, and on a loaded machine they can still be
// arriving seconds later: a retry waits until every key of the last try has reached the
// page (each one's release counted), or a late key of the try before could complete the
// text just before the retry's own keys clear it again, and a click that comes between
// them (clicks do not wait behind keys) would read half a target.
void enter_target(RunningApp& app, const std::string& text) {
  const auto written = [&] { return app.eval("return document.querySelector('[data-mtr-target]').value") == text; };
  const auto released = [&] {
    const auto count = app.eval(
        "if (window.__keysUp === undefined) {"
        " window.__keysUp = 0; window.addEventListener('keyup', () => ++window.__keysUp, true); }"
        "return window.__keysUp");
    return count.is_number() ? count.get<int>() : -1;
  };
  const int keys = 2 + static_cast<int>(text.size());  // ctrl+a, BackSpace, the text (ASCII)
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int before = released();
    ASSERT_TRUE(app.click("[data-mtr-target]").contains("ok"));
    app.key({"ctrl+a", "BackSpace"});
    if (!text.empty()) app.type(text);
    wait_until([&] { return released() >= before + keys; }, 20s);
    if (wait_until(written, 3s)) return;
  }
  FAIL() << "the target field does not hold " << text;
}

// Waits for the trace click_trace asked for to end: until the status mark has changed
// since the click (every trace passes through preparing, so even one that fails at once
// changes it) and holds a state that is not a running one; answers its text.
std::string settled_status(RunningApp& app, std::chrono::milliseconds limit = 30s) {
  watch_status(app);
  wait_until(
      [&] {
        return app.eval(
                   "const fresh = window.__mtrSeen.slice(window.__mtrRead);"
                   "const now = window.__mtrSeen[window.__mtrSeen.length - 1];"
                   "return fresh.length > 0 && now !== 'preparing' && now !== 'running'") == true;
      },
      limit);
  return status_of(app);
}

json hop_rows(RunningApp& app) {
  return app.eval(
      "return [...document.querySelectorAll('[data-mtr-hop]')].map(r => [r.querySelector('[data-col=ip]')"
      ".textContent, r.querySelector('[data-col=loss]').textContent, r.querySelector('[data-col=location] div')"
      ".textContent])");
}

// A screenshot once the page has shown itself: under load a fresh document with the globe
// reaches the window only seconds after it loaded.
json shot(RunningApp& app, const std::string& name) {
  app.eval("await new Promise(r => setTimeout(r, Math.max(0, 5000 - performance.now()))); return null");
  json taken;
  for (int attempt = 0; attempt < 4; ++attempt) {
    taken = app.screenshot(name);
    if (taken.value("colours", 0) >= 16) break;
    std::this_thread::sleep_for(2s);
  }
  return taken;
}

std::string clipboard() {
  const auto r = run_tool({"xclip", "-o", "-selection", "clipboard"}, 10s);
  return r.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

const std::string kProfile = R"YAML(proxies:
  - {name: HK-1, type: ss, server: 11.22.33.44, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: JP-1, type: ss, server: 11.200.2.2, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: US-1, type: ss, server: 198.51.100.7, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [HK-1, JP-1, US-1], url: 'http://127.0.0.1:9/', interval: 300}
  - {name: PROXY, type: select, proxies: [Auto, HK-1, JP-1, US-1, DIRECT]}
rules:
  - MATCH,PROXY
)YAML";

void inside_the_namespace() {
  const auto quiet = run_tool({program("quorvi-devtool").string(), "setting-set", "autoCheckUpdate", "false"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  StandinOptions tls;
  tls.http = false;
  tls.https = true;
  Standin services(ip_routes(echo("11.200.2.2")), tls);
  const auto base = [&](const char* prefix) { return services.tls_url(prefix); };
  FakeCoreScript script;
  AppOptions options;
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  options.env["QUORVI_TEST_ENDPOINTS"] = nlohmann::json{
      {"ipService1", base("/s1")},
      {"ipService2", base("/s2")},
      {"ipService3", base("/s3")},
      {"ipService4", base("/s4")}}.dump();
  RunningApp app(options);
  app.install_core_after_autostart();

  const int mixed = free_port();
  const auto started =
      app.eval("const r = await vindrellAPI.saveSubscription('local:imported', " + nlohmann::json(kProfile).dump() +
               ", 'Work', null); await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Work.yaml');"
               "await vindrellAPI.saveKernelConfig({'mixed-port': " +
               std::to_string(mixed) + "}); return await vindrellAPI.startMihomo()");
  ASSERT_EQ(started.value("success", false), true) << started.dump();

  // ---- the land dots are served with the pages.
  const auto dots = app.eval(
      "const b = await (await fetch('/dashboard/globe-land-dots.bin')).arrayBuffer();"
      "return [b.byteLength, new DataView(b).getInt32(0, false)]");
  const int count = dots[1].get<int>();
  EXPECT_EQ(dots[0].get<int>(), 4 + 4 * count);
  EXPECT_GT(count, 2000);
  EXPECT_LT(count, 3000);

  open(app, "/tools/mtr", "[data-mtr-page]");

  // ---- invalid targets never reach the store.
  for (const auto& [target, message] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.3.4:80", "Enter a valid domain or IPv4 address without a scheme, path or port."},
           {"https://a.example/x", "Enter a valid domain or IPv4 address without a scheme, path or port."},
           {"256.1.1.1", "Enter a valid domain or IPv4 address without a scheme, path or port."},
           {"fe80::1", "Hop probing currently supports IPv4 only. Use an IPv4 target."},
       }) {
    SCOPED_TRACE(target);
    enter_target(app, target);
    ASSERT_TRUE(app.click("[data-mtr-start]").contains("ok"));
    EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-mtr-error]") == message; }, 5s))
        << text_of(app, "[data-mtr-error]");
    EXPECT_EQ(status_of(app), "Failed");
    EXPECT_FALSE(present(app, "[data-mtr-hop]"));
  }

  // ---- a trace to a typed target, copied with real input.
  enter_target(app, "11.200.2.2.");
  click_trace(app, "[data-mtr-start]");
  EXPECT_EQ(settled_status(app), "Target reached") << text_of(app, "[data-mtr-error]");
  EXPECT_FALSE(present(app, "[data-mtr-error]"));
  EXPECT_TRUE(wait_until(
      [&] {
        return hop_rows(app) ==
               json::parse(R"([["10.200.1.1","0%","Local network"],["11.200.2.2","0%","Testland · Testville"]])");
      },
      15s))
      << hop_rows(app).dump();
  EXPECT_TRUE(present(app, "[data-mtr-hop=\"2\"][data-reached]"));
  ASSERT_TRUE(app.click("[data-mtr-copy]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-mtr-copy]") == "Copied"; }, 5s));
  const auto copied = lines_of(clipboard());
  ASSERT_EQ(copied.size(), 4u) << clipboard();
  EXPECT_EQ(copied[0], "MTR: 11.200.2.2 (11.200.2.2)");
  EXPECT_EQ(copied[1], "Hop\tIP address\tSent\tReceived\tLoss\tAvg\tMin\tMax\tLocation / ISP");
  EXPECT_EQ(copied[2].rfind("1\t10.200.1.1\t3\t3\t0%\t", 0), 0u) << copied[2];
  EXPECT_EQ(copied[3].rfind("2\t11.200.2.2\t3\t3\t0%\t", 0), 0u) << copied[3];
  EXPECT_TRUE(copied[3].ends_with("\tTestland / Testville / Test ISP")) << copied[3];
  for (const auto& [language, title] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "路由追踪"}, {"en-US", "Route Trace"}}) {
    open(app, "/tools/mtr", "[data-mtr-page]", language);
    enter_target(app, "11.200.2.2");
    ASSERT_TRUE(app.click("[data-mtr-start]").contains("ok"));
    EXPECT_TRUE(
        wait_until([&] { return app.eval("return document.querySelectorAll('[data-mtr-hop]').length") == 2; }, 30s));
    EXPECT_TRUE(wait_until(
        [&] { return app.eval("return document.querySelector('[data-mtr-status]').dataset.mtrStatus") == "reached"; },
        30s));
    std::this_thread::sleep_for(1500ms);  // the globe's flight to the route
    EXPECT_EQ(text_of(app, "[data-mtr-title]"), title);
    const auto picture = shot(app, "route-trace-" + language);
    EXPECT_GE(picture.value("colours", 0), 16) << picture.dump();
  }

  // ---- six silent hops end the trace.
  ASSERT_TRUE(app.click("[data-mtr-settings]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return present(app, "[data-mtr-probe-count]"); }, 5s));
  choose(app, "[data-mtr-probe-count]", 1);
  choose(app, "[data-mtr-timeout]", 500);
  enter_target(app, "10.200.9.9");
  click_trace(app, "[data-mtr-start]");
  EXPECT_EQ(settled_status(app), "Finished") << text_of(app, "[data-mtr-error]");
  EXPECT_FALSE(present(app, "[data-mtr-error]"));
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('[data-mtr-hop] [data-col=ip]')].map(e => e.textContent)"),
            json::parse(R"(["10.200.1.1","*","*","*","*","*","*"])"));
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('[data-mtr-hop] [data-col=loss]')].slice(1).every(e => "
                     "e.textContent === '100%')"),
            true);

  // ---- leading zeros are dropped.
  enter_target(app, "011.200.002.002");
  click_trace(app, "[data-mtr-start]");
  EXPECT_EQ(settled_status(app), "Target reached") << text_of(app, "[data-mtr-error]");
  EXPECT_EQ(text_of(app, "[data-mtr-shown-target]"), "11.200.2.2");

  // ---- the node's entry.
  auto select = [&](const std::string& node) {
    const auto r = app.eval("return await vindrellAPI.selectNode(" + nlohmann::json(node).dump() + ", 'PROXY')");
    ASSERT_NE(r.value("success", true), false) << r.dump();
  };
  select("JP-1");
  click_trace(app, "[data-mtr-entry]");
  EXPECT_EQ(settled_status(app, 45s), "Target reached") << text_of(app, "[data-mtr-error]");
  EXPECT_EQ(text_of(app, "[data-mtr-shown-target]"), "11.200.2.2");
  EXPECT_EQ(text_of(app, "[data-mtr-node]"), "Node: JP-1");

  select("DIRECT");
  ASSERT_TRUE(app.click("[data-mtr-clear]").contains("ok"));
  ASSERT_TRUE(app.click("[data-mtr-entry]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return text_of(app, "[data-mtr-error]") == "No node entry is available. Start the core and select a node.";
      },
      30s))
      << text_of(app, "[data-mtr-error]");
  EXPECT_FALSE(present(app, "[data-mtr-hop]"));
  select("Auto");

  // ---- the exit IP: written into the field and traced; a failed lookup says so.
  click_trace(app, "[data-mtr-exit]");
  EXPECT_EQ(settled_status(app, 45s), "Target reached") << text_of(app, "[data-mtr-error]");
  EXPECT_EQ(app.eval("return document.querySelector('[data-mtr-target]').value"), "11.200.2.2");
  services.set_routes({{"routes", json::array()}, {"default", {{"close", true}}}});
  ASSERT_TRUE(app.click("[data-mtr-exit]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return text_of(app, "[data-mtr-error]") == "Could not retrieve the exit IP. Check the core and connection.";
      },
      45s))
      << text_of(app, "[data-mtr-error]");

  // Leaving the page while the lookup waits starts no trace: the last one stays shown.
  enter_target(app, "10.200.9.9");
  click_trace(app, "[data-mtr-start]");
  ASSERT_EQ(settled_status(app), "Finished") << text_of(app, "[data-mtr-error]");
  // The answer comes late enough that the page is surely left first, even on a loaded
  // machine (at three seconds, two busy cores were still leaving when it came), and the
  // page is entered again only after it has come.
  constexpr auto kLookupDelay = 10s;
  nlohmann::json slow = echo("11.200.2.2");
  slow["delay_ms"] = std::chrono::milliseconds(kLookupDelay).count();
  services.set_routes(ip_routes(slow));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.click("[data-mtr-exit]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return status_of(app) == "Preparing"; }, 5s)) << status_of(app);
  navigate(app, "/tools");
  EXPECT_TRUE(wait_until([&] { return !present(app, "[data-mtr-page]"); }, 10s));
  ASSERT_LT(std::chrono::steady_clock::now() - asked, kLookupDelay) << "the page was left after the answer came";
  std::this_thread::sleep_until(asked + kLookupDelay + 1s);
  navigate(app, "/tools/mtr");
  ASSERT_TRUE(wait_until([&] { return present(app, "[data-mtr-page]"); }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status_of(app), "Finished");
  EXPECT_EQ(text_of(app, "[data-mtr-shown-target]"), "10.200.9.9");
  services.set_routes(ip_routes(echo("203.0.113.9")));

  // ---- the IP card and its details dialog.
  app.eval(R"JS(await vindrellAPI.setSetting('quorvi-dashboard-config', [
      {id: 'ip-address', type: 'ip-address', enabled: true, order: 0},
      {id: 'route-trace', type: 'route-trace', enabled: true, order: 1, variant: 'full'}]);
      localStorage.removeItem('quorvi-dashboard-config'); sessionStorage.clear(); return null)JS");
  open(app, "/", "[data-ip-card]");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-ip-address]") == "203.0.113.9"; }, 30s))
      << text_of(app, "[data-ip-card]");
  EXPECT_EQ(text_of(app, "[data-ip-provider]"), "Test ISP");
  ASSERT_TRUE(app.click("[data-ip-eye]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-ip-address]") == "•••.•••.•••.•••"; }, 5s));
  ASSERT_TRUE(app.click("[data-ip-eye]").contains("ok"));

  const auto row = [&](const std::string& key) {
    return text_of(app, "[data-ip-row=\"" + key + "\"] [data-ip-value]");
  };
  ASSERT_TRUE(app.click("[data-ip-address]").contains("ok"));
  ASSERT_TRUE(wait_until([&] { return present(app, "[data-ip-dialog]"); }, 5s));
  // The entry's own location comes from a lookup of its own, after its source is shown.
  EXPECT_TRUE(wait_until(
      [&] { return row("entrySource") != "<none>" && row("asn") != "<none>" && row("entryCountry") != "<none>"; }, 30s))
      << text_of(app, "[data-ip-dialog]");
  EXPECT_EQ(row("source"), "Proxy exit");
  EXPECT_EQ(row("asn"), "AS64500");
  EXPECT_EQ(row("org"), "Test Org");
  EXPECT_EQ(row("node"), "HK-1");
  EXPECT_EQ(row("entryHost"), "11.22.33.44");
  EXPECT_EQ(row("entryIp"), "11.22.33.44");
  EXPECT_EQ(row("entryCountry"), "Testland");
  EXPECT_EQ(row("entrySource"), "Node configuration (fallback)");
  EXPECT_FALSE(script.log("proxy").empty()) << "no CONNECT passed the core's mixed port";
  for (const auto& [language, dialog_title] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "IP 详情"}, {"en-US", "IP details"}}) {
    open(app, "/", "[data-ip-card]", language);
    EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-ip-address]") == "203.0.113.9"; }, 30s));
    ASSERT_TRUE(app.click("[data-route-trace-toggle]").contains("ok"));
    EXPECT_TRUE(wait_until(
        [&] { return app.eval("return document.querySelector('[data-route-trace-details]').disabled") == false; },
        30s));
    std::this_thread::sleep_for(1500ms);
    const auto cards = shot(app, "dashboard-network-cards-" + language);
    EXPECT_GE(cards.value("colours", 0), 16) << cards.dump();
    ASSERT_TRUE(app.click("[data-ip-address]").contains("ok"));
    ASSERT_TRUE(wait_until([&] { return present(app, "[data-ip-row=\"entrySource\"]"); }, 30s));
    EXPECT_EQ(text_of(app, "[data-ip-dialog] h2"), dialog_title);
    // Under software GL the dialog's blurred overlay reaches the window seconds after the
    // page has it.
    std::this_thread::sleep_for(8s);
    const auto picture = shot(app, "ip-details-" + language);
    EXPECT_GE(picture.value("colours", 0), 16) << picture.dump();
    app.key({"Escape"});
  }

  // ---- a direct selection: only the exit rows, as a direct exit.
  select("DIRECT");
  open(app, "/", "[data-ip-card]");
  ASSERT_TRUE(wait_until([&] { return text_of(app, "[data-ip-address]") == "203.0.113.9"; }, 30s));
  ASSERT_TRUE(app.click("[data-ip-address]").contains("ok"));
  EXPECT_TRUE(
      wait_until([&] { return row("source") == "Direct exit" && !present(app, "[data-ip-entry-section]"); }, 30s))
      << text_of(app, "[data-ip-dialog]");
  app.key({"Escape"});
  select("Auto");

  // ---- with the core stopped the entry names the stopped core. Both bridge routes go
  // through the core's mixed port, and the page itself does not trust the test CA, so the
  // exit part fails with its retry.
  ASSERT_EQ(app.eval("return (await vindrellAPI.stopMihomo()).success"), true);
  open(app, "/", "[data-ip-card]");
  ASSERT_TRUE(wait_until([&] { return text_of(app, "[data-ip-address]") == "203.0.113.9"; }, 30s));
  ASSERT_TRUE(app.click("[data-ip-address]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] { return text_of(app, "[data-ip-entry-error]") == "Core is stopped or its controller is unavailable"; }, 30s))
      << text_of(app, "[data-ip-dialog]");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-ip-exit-error]") == "Failed to fetch IP information"; }, 45s))
      << text_of(app, "[data-ip-dialog]");
  app.key({"Escape"});

  // ---- after a reload with nothing cached, an entry trace names the stopped core.
  open(app, "/tools/mtr", "[data-mtr-page]");
  ASSERT_TRUE(app.click("[data-mtr-entry]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return text_of(app, "[data-mtr-error]") ==
               "The core is unavailable. You can still enter a domain or IPv4 address directly.";
      },
      30s))
      << text_of(app, "[data-mtr-error]");
}

TEST(RouteTracePage, TracesTargetsEntriesAndExitsAndShowsTheIpCards) {
  if (std::getenv(kInnerVariable)) {
    inside_the_namespace();
    return;
  }
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root to make network namespaces";
  RoutedNetwork network;
  RunOptions options;
  options.timeout = 290s;
  options.env[kInnerVariable] = "1";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto inner = run({kIp, "netns", "exec", network.a(), source_path("scripts/gui-session.sh").string(),
                          self.string(), "--gtest_filter=RouteTracePage.*"},
                         options);
  EXPECT_EQ(inner.status, 0) << inner.out << "\n" << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
}

}  // namespace
}  // namespace quorvi::test
