// The speed-test page in the real window, in one application run: stored settings, a
// direct test against a local stand-in for the Cloudflare service, its history, a failing
// service, a stopped test, a test through the fake core's mixed port, and the page drawn
// in both languages.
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

const std::string kTrace = "fl=1\r\nip=203.0.113.7\r\nloc=de\r\ncolo=fra\r\n";

nlohmann::json cloudflare_routes(nlohmann::json down = {{"body_bytes", 25000000}, {"rate", 12500000}}) {
  down["path"] = "/__down";
  down["query"] = "bytes=25000000";
  return nlohmann::json::array({{{"path", "/cdn-cgi/trace"}, {"body", kTrace}},
                                {{"path", "/__down"}, {"query", "bytes=0"}, {"body", ""}},
                                down,
                                {{"path", "/__up"}, {"status", 200}}});
}

std::string text_of(RunningApp& app, const std::string& selector) {
  const auto v =
      app.eval("return document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

// Opens `path` in `language` (a full load: the page's state starts again).
void open(RunningApp& app, const std::string& path, const std::string& language = "en-US") {
  app.eval("localStorage.setItem('language', '" + language +
           "'); window.__leaving = true; setTimeout(() => location.assign('" + path + "'), 0); return null");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.wait_ready(30s));
  ASSERT_TRUE(
      wait_until([&] { return app.eval("return !!document.querySelector('[data-speedtest-page]')") == true; }, 20s));
}

void choose(RunningApp& app, const std::string& selector, int value) {
  app.eval("const s = document.querySelector(" + nlohmann::json(selector).dump() + "); s.value = '" +
           std::to_string(value) + "'; s.dispatchEvent(new Event('change', {bubbles: true})); return null");
}

// Records every distinct state of the stepper while the page stays.
void record_steps(RunningApp& app) {
  app.eval(R"JS(
    window.__steps = new Set();
    setInterval(() => window.__steps.add([...document.querySelectorAll('[data-speed-step]')]
      .map(e => e.dataset.stepState).join(' ')), 50);
    return null)JS");
}

const std::string kHistory = "return JSON.parse(localStorage.getItem('quorvi.speedtest.history') ?? 'null')";

TEST(SpeedTestPage, RunsDirectAndThroughTheCoreKeepsHistoryAndTellsFailures) {
  Standin c(cloudflare_routes());
  FakeCoreScript script;
  ToolStubs stubs;
  AppOptions options;
  options.env = stubs.app_env();
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  options.env["QUORVI_TEST_ENDPOINTS"] =
      nlohmann::json{{"speedTestCloudflare", "http://127.0.0.1:" + std::to_string(c.port())}}.dump();
  // No update check: the start stays quiet.
  const auto quiet = run_tool({program("quorvi-devtool").string(), "setting-set", "autoCheckUpdate", "false"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  RunningApp app(options);
  // A core the launch's own autostart started would make the first tests go through it.
  app.install_core_after_autostart();

  // ---- stored settings are read field by field.
  app.eval(
      R"JS(localStorage.setItem('quorvi.speedtest', '{"provider":"x","duration":20,"streams":4}'); return null)JS");
  open(app, "/tools/speedtest");
  // The stored streams differ from the default, so the page shows them only once it has
  // read what was stored: a choice made before that would be replaced by it.
  const std::string shown =
      "return [document.querySelector('[data-speed-provider][data-selected=\"true\"]')?.dataset.speedProvider,"
      " document.querySelector('[data-speed-duration]').value, document.querySelector('[data-speed-streams]').value]";
  EXPECT_TRUE(wait_until([&] { return app.eval(shown) == json::parse(R"(["cloudflare","10","4"])"); }, 10s))
      << app.eval(shown);
  EXPECT_EQ(text_of(app, "[data-speed-route]"), "Core stopped · Direct");
  EXPECT_EQ(text_of(app, "[data-speed-badge]"), "Ready");

  // ---- a direct test: every phase passes, the badge ends "Done", the history holds it.
  choose(app, "[data-speed-duration]", 5);
  choose(app, "[data-speed-streams]", 1);
  record_steps(app);
  ASSERT_TRUE(app.click("[data-speed-main]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-badge]") == "Done"; }, 60s))
      << text_of(app, "[data-speed-badge]") << " " << text_of(app, "[data-speed-error]");
  // Latency done while the download runs, then the download done while the upload runs.
  const auto stages = app.eval("return [...window.__steps]");
  for (const char* stage : {"complete current pending pending", "complete complete current pending"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage << " in " << stages.dump();
  }
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('[data-speed-step]')].map(e => e.dataset.stepState)"),
            json::parse(R"(["complete","complete","complete","complete"])"));
  EXPECT_EQ(text_of(app, "[data-speed-main]"), "Test Again");
  EXPECT_EQ(nlohmann::json(app.eval("return JSON.parse(localStorage.getItem('quorvi.speedtest'))")),
            nlohmann::json::parse(R"({"provider":"cloudflare","duration":5,"streams":1})"));
  EXPECT_TRUE(wait_until([&] { return app.eval(kHistory).is_array(); }, 5s));
  json history = app.eval(kHistory);
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["provider"], "cloudflare");
  EXPECT_EQ(history[0]["direct"], true);
  EXPECT_GT(history[0]["download"].get<double>(), 0);
  EXPECT_GT(history[0]["upload"].get<double>(), 0);
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return document.querySelectorAll('[data-speed-entry]').length") == 1; }, 5s));

  // Opening the page again picks the finished test up without listing it twice.
  open(app, "/tools/speedtest");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-badge]") == "Done"; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.eval(kHistory).size(), 1u);

  // ---- drawn in both languages, with the history.
  for (const auto& [language, title] :
       std::vector<std::pair<std::string, std::string>>{{"zh-CN", "网速测试"}, {"en-US", "Speed Test"}}) {
    open(app, "/tools/speedtest", language);
    EXPECT_TRUE(wait_until(
        [&] { return text_of(app, "[data-speed-badge]") != "Ready" && text_of(app, "[data-speed-badge]") != "就绪"; },
        10s));
    EXPECT_EQ(text_of(app, "[data-speed-title]"), title);
    app.eval("document.querySelector('[data-speed-history]').scrollIntoView({block: 'end'}); return null");
    const auto shot = app.screenshot("speedtest-" + language);
    EXPECT_GE(shot.value("colours", 0), 16) << shot.dump();
  }

  // ---- the service fails the download: the page names the cause.
  c.set_routes(cloudflare_routes({{"status", 500}}));
  ASSERT_TRUE(app.click("[data-speed-main]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return text_of(app, "[data-speed-error]") ==
               "Couldn't reach the speed test service. Check that the outbound works and try again.";
      },
      30s))
      << text_of(app, "[data-speed-error]");
  c.set_routes(cloudflare_routes());

  // ---- stopped during the download.
  ASSERT_TRUE(app.click("[data-speed-main]").contains("ok"));
  EXPECT_TRUE(wait_until(
      [&] {
        return app.eval("return document.querySelector('[data-speed-step=\"download\"]').dataset.stepState") ==
               "current";
      },
      30s));
  EXPECT_EQ(text_of(app, "[data-speed-main]"), "Stop");
  ASSERT_TRUE(app.click("[data-speed-main]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-badge]") == "Stopped"; }, 10s))
      << text_of(app, "[data-speed-badge]") << " " << app.eval("return await vindrellAPI.speedTestStatus()").dump();
  EXPECT_EQ(app.eval("return document.querySelector('[data-speed-error]')"), nullptr);

  // ---- through the core: the label names the node, the requests pass the mixed port.
  const int mixed = free_port();
  const auto saved = app.eval(
      "const r = await vindrellAPI.saveSubscription('local:imported', 'x-profile: plain\\nrules:\\n  - "
      "MATCH,DIRECT\\n',"
      " 'Plain', null);"
      "await vindrellAPI.setPreferredConfig(r.filePath || 'quorvi-db://Plain.yaml');"
      "await vindrellAPI.saveKernelConfig({'mixed-port': " +
      std::to_string(mixed) + "}); return await vindrellAPI.startMihomo()");
  ASSERT_EQ(saved.value("success", false), true) << saved.dump();
  const auto info = app.eval("return await vindrellAPI.fetchConnectionsInfo()");
  ASSERT_TRUE(info["currentNode"].is_string()) << info.dump();
  const std::string label = "Follow rules › " + info["currentNode"].get<std::string>();
  // What the dashboard writes once it sees the core run.
  app.eval("sessionStorage.setItem('mihomoRunningState', 'true'); return null");
  open(app, "/tools/speedtest");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-route]") == label; }, 10s))
      << text_of(app, "[data-speed-route]");
  ASSERT_TRUE(app.click("[data-speed-main]").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-badge]") == "Done"; }, 60s))
      << text_of(app, "[data-speed-error]");
  EXPECT_EQ(text_of(app, "[data-speed-route]"), label);
  // The history is saved after the badge has turned: the newest entry may still be the
  // direct one for a moment.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto history = app.eval(kHistory);
        return history.is_array() && !history.empty() && history[0]["direct"] == false;
      },
      5s))
      << app.eval(kHistory).dump();
  std::map<std::string, int> seen;
  for (const auto& e : script.log("proxy")) {
    const std::string target = e.value("target", "");
    for (const char* path : {"/cdn-cgi/trace", "/__down?bytes=25000000", "/__up"}) {
      if (target.find(path) != std::string::npos) ++seen[path];
    }
  }
  EXPECT_GT(seen["/cdn-cgi/trace"], 0);
  EXPECT_GT(seen["/__down?bytes=25000000"], 0);
  EXPECT_GT(seen["/__up"], 0);

  // The core stops: the finished test still says it went through the proxy.
  app.eval("await vindrellAPI.stopMihomo(); return null");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(text_of(app, "[data-speed-route]"), label);
  app.eval("sessionStorage.setItem('mihomoRunningState', 'false'); return null");
  open(app, "/tools/speedtest");
  EXPECT_TRUE(wait_until([&] { return text_of(app, "[data-speed-badge]") == "Done"; }, 10s));
  EXPECT_EQ(text_of(app, "[data-speed-route]"), "Follow rules");
}

}  // namespace
}  // namespace quorvi::test
