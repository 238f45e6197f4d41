// The application's life in its own desktop session: set-up, second starts and links,
// silent start, closing, lightweight mode, exits and the desktop entries.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <thread>

#include "desktop/deep_link.hpp"
#include "gui_harness.hpp"
#include "storage/storage.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void seed(std::string_view key, const json& value) { ASSERT_TRUE(storage::set_setting(key, value)); }

json stored(std::string_view key) {
  auto value = storage::setting(key, "<never written>");
  return value ? *value : json("<read failed>");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every event of one name arriving on `events` within `window`.
std::vector<json> collect(ControlClient& events, const std::string& name, std::chrono::milliseconds window) {
  std::vector<json> found;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = events.read(left);
    if (!line) continue;
    if ((*line)["event"] == name) found.push_back(json::parse((*line)["payload"].dump()));
  }
  return found;
}

bool visible(RunningApp& app) { return app.state()["visible"] == true; }

// The environment of the page's process (a descendant of `root` running the web engine's
// web process), or nothing while there is none.
std::optional<std::string> page_process_environment(pid_t root) {
  std::map<pid_t, ProcessStat> stats;
  for (const pid_t pid : process_ids()) {
    if (auto stat = process_stat(pid)) stats.emplace(pid, std::move(*stat));
  }
  for (const auto& [pid, stat] : stats) {
    if (stat.name != "WebKitWebProces") continue;
    for (pid_t p = stat.parent; p > 1; p = stats.count(p) ? stats.at(p).parent : 0) {
      if (p == root) return read_file("/proc/" + std::to_string(pid) + "/environ");
    }
  }
  return std::nullopt;
}

TEST(ShellLifecycle, SetUpSkipsNothingAndMakesThePrivateSocketFolder) {
  RunningApp app;
  // The page's process starts with two allocator heaps (its painting threads would each
  // keep a heap of their own that nobody else reuses).
  std::optional<std::string> page_env;
  ASSERT_TRUE(wait_until([&] { return (page_env = page_process_environment(app.pid())).has_value(); }));
  EXPECT_NE((std::string(1, '\0') + *page_env).find(std::string("\0MALLOC_ARENA_MAX=2\0", 20)), std::string::npos);
  // The first appearance line comes after every set-up step has run.
  ASSERT_TRUE(wait_until([&] { return app.err().find("[appearance] ") != std::string::npos; }));
  const std::string err = app.err();
  // The tray and the controller plugin are set up, not skipped.
  EXPECT_EQ(count_of(err, "[setup] skipped until built"), 0u) << err;
  EXPECT_EQ(file_mode(env().tmp / "quorvi"), 0700u);
}

TEST(ShellLifecycle, TheCompatCommandAnswersThroughTheRouter) {
  RunningApp app;
  EXPECT_EQ(app.eval("const r = await window.__BRASK__.invoke('brask_compat_call',"
                     " {request: {method: 'noSuchMethod', args: []}});"
                     "return [JSON.stringify(r), Object.keys(r)]"),
            nlohmann::ordered_json::array(
                {R"({"error":"noSuchMethod is not implemented in the Brask runtime yet","success":false})",
                 {"error", "success"}}));
  struct Case {
    const char* args;
    const char* rejection;
  };
  for (const Case& c : std::vector<Case>{
           {"{request: {args: []}}", "invalid args `request` for command `brask_compat_call`: missing field `method`"},
           {"{request: []}",
            "invalid args `request` for command `brask_compat_call`: invalid length 0, expected struct CompatRequest "
            "with 2 elements"},
           {"{}", "command brask_compat_call missing required key request"},
       }) {
    EXPECT_EQ(app.eval("try { await window.__BRASK__.invoke('brask_compat_call', " + std::string(c.args) +
                       "); return 'resolved'; } catch (e) { return [typeof e, e]; }"),
              nlohmann::ordered_json::array({"string", c.rejection}))
        << c.args;
  }
  // The bridge reaches the same router.
  EXPECT_EQ(app.eval("return await vindrellAPI.getAppVersion()"), "0.3.7");
}

TEST(ShellLifecycle, ASecondStartHandsItsLinkToTheRunningInstance) {
  RunningApp app;
  app.eval("window.__early = []; vindrellAPI.onImportSubscription(u => window.__early.push(u)); return null");
  auto events = app.events();
  const auto started = std::chrono::steady_clock::now();
  const auto second = run({program("quorvi").string(),
                           "quorvi://install-config?url=https%3A%2F%2F127.0.0.1%3A8443%2Fs%3Fa%3D1%26b%3D2&name=x"},
                          RunOptions{.input = {}, .env = {{"NO_AT_BRIDGE", "1"}}, .timeout = 10s, .cwd = {}});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const auto imports = collect(events, "import-subscription", 3s);
  EXPECT_EQ(imports, std::vector<json>{json("https://127.0.0.1:8443/s?a=1&b=2")});
  EXPECT_EQ(app.eval("return window.__early"),
            nlohmann::ordered_json::parse(R"(["https://127.0.0.1:8443/s?a=1&b=2"])"));
  // The address was handed over: a page part that subscribes later does not get it again.
  EXPECT_EQ(app.eval("return await new Promise(r => { vindrellAPI.onImportSubscription(r);"
                     " setTimeout(() => r(null), 1000); })"),
            nullptr);

  // Without an address the second start brings the hidden window back.
  app.wait_settled();
  app.request({{"cmd", "window"}, {"action", "hide"}});
  ASSERT_TRUE(wait_until([&] { return !visible(app); }));
  const auto plain = run({program("quorvi").string()}, RunOptions{.input = {}, .env = {}, .timeout = 10s, .cwd = {}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(wait_until([&] { return visible(app); }));
}

TEST(ShellLifecycle, ACrashedInstanceLeavesNothingBehind) {
  {
    RunningApp first;
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(30s).status, 128 + SIGKILL);
  }
  // The next start is the primary instance again, not a hand-over to a dead one.
  RunningApp next;
  EXPECT_EQ(next.eval("return document.title"), "Quorvi");
  EXPECT_FALSE(next.exited());
}

TEST(ShellLifecycle, AStartLinkIsImportedOnceAfterThePageHadTimeToLoad) {
  const auto launched = std::chrono::steady_clock::now();
  RunningApp app({.args = {"clash://x?url=http%3A%2F%2F127.0.0.1%2Fa%20"}, .env = {}, .wait_ready = false});
  std::optional<ControlClient> events;
  ASSERT_TRUE(wait_until(
      [&] {
        try {
          events.emplace(app.events());
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s, 20ms));
  // Other start-up events (the core autostart's) may come first.
  auto line = events->read(30s);
  while (line && (*line)["event"] != "import-subscription") line = events->read(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["payload"], "http://127.0.0.1/a");
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 1200ms);
  EXPECT_TRUE(collect(*events, "import-subscription", 2s).empty());
}

TEST(ShellLifecycle, ASilentStartStaysHiddenUntilASecondStartShowsIt) {
  seed("silentStart", true);
  {
    RunningApp app;
    std::this_thread::sleep_for(2500ms);  // past the settling passes: nothing may have shown it
    EXPECT_FALSE(run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quorvi$"}).status == 0);
    EXPECT_FALSE(visible(app));
  }
  RunningApp app({.args = {}, .env = {}, .wait_ready = false});
  ASSERT_TRUE(wait_until([&] { return ControlClient::connect(app.control_path()).has_value(); }, 60s, 20ms));
  const auto launched = std::chrono::steady_clock::now();
  EXPECT_EQ(run({program("quorvi").string()}, RunOptions{.input = {}, .env = {}, .timeout = 10s, .cwd = {}}).status, 0);
  EXPECT_TRUE(wait_until([&] { return visible(app); }));
  std::this_thread::sleep_until(launched + 2500ms);  // every settling pass has run by now
  EXPECT_TRUE(visible(app));
  EXPECT_TRUE(visible_quorvi_window(5s).has_value());
}

TEST(ShellLifecycle, ClosingHidesTheWindowAndResizesAreReportedEvenWhenHidden) {
  RunningApp app;
  const auto id = visible_quorvi_window();
  ASSERT_TRUE(id);
  app.wait_settled();
  auto events = app.events();
  const json state_event =
      json::parse(R"({"fullScreen":false,"isFullscreen":false,"isMaximized":false,"maximized":false,"success":true})");

  run_tool({"xdotool", "windowsize", *id, "1200", "800"});
  EXPECT_EQ(collect(events, "window-state-changed", 3s).front(), state_event);

  app.request({{"cmd", "window"}, {"action", "close"}});
  ASSERT_TRUE(wait_until([&] { return !visible(app); }));
  EXPECT_FALSE(app.exited());

  run_tool({"xdotool", "windowsize", *id, "1250", "820"});
  const auto hidden_events = collect(events, "window-state-changed", 3s);
  ASSERT_FALSE(hidden_events.empty());
  EXPECT_EQ(hidden_events.front(), state_event);
  EXPECT_FALSE(visible(app));
}

TEST(ShellLifecycle, AClosedWindowEntersLightweightModeAfterTheDelay) {
  seed("autoEnterLightweightMode", true);
  seed("lightweightModeDelay", 10);
  RunningApp app;
  app.wait_settled();
  EXPECT_EQ(stored("lightweightModeActive"), false);
  app.request({{"cmd", "window"}, {"action", "close"}});
  ASSERT_TRUE(wait_until([&] { return !visible(app); }));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([] { return stored("lightweightModeActive") == true; }, 30s, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 9s);
  EXPECT_LE(std::chrono::steady_clock::now() - closed, 11s + 5s);
}

TEST(ShellLifecycle, WithMinimizeToTrayOffClosingEndsTheProcess) {
  seed("minimizeToTray", false);
  RunningApp app;
  app.request({{"cmd", "window"}, {"action", "close"}});
  const auto result = app.wait_exit(60s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stored("coreRunningMode"), "notRunning");
}

TEST(ShellLifecycle, LightweightModeKeepsTheCoreOnExitButTheTrayQuitDoesNot) {
  // A start that shows the window leaves lightweight mode; a silent one keeps it.
  seed("silentStart", true);
  seed("lightweightModeActive", true);
  seed("coreRunningMode", "sidecar");
  {
    RunningApp app;
    app.signal(SIGTERM);
    const auto result = app.wait_exit(60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(count_of(result.err, "[exit] lightweight service-exit: keep core and system proxy\n"), 1u) << result.err;
    // The stored mode is not looked at here: a second after launch the core autostart
    // reconciles the seeded "sidecar" (no core of ours runs) to "notRunning".
  }
  RunningApp app;
  app.request({{"cmd", "quit"}});
  const auto result = app.wait_exit(60s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(count_of(result.err, "lightweight service-exit"), 0u) << result.err;
  EXPECT_EQ(stored("coreRunningMode"), "notRunning");
  EXPECT_EQ(stored("lightweightModeActive"), false);
}

TEST(ShellLifecycle, ExitsStopTheCoreBookkeeping) {
  for (int sig : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    seed("coreRunningMode", "service");
    RunningApp app;
    if (sig == 0) {
      app.request({{"cmd", "exit"}, {"code", 1}});
    } else {
      app.signal(sig);
    }
    const auto result = app.wait_exit(60s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(stored("coreRunningMode"), "notRunning");
  }
}

TEST(ShellLifecycle, DesktopEntriesForLinksAndAutostart) {
  const fs::path legacy = env().home / ".config/autostart/pernwick.desktop";
  write_file(legacy, "[Desktop Entry]\nName=Pernwick\n");
  RunningApp app;
  const fs::path handler = env().data / "applications/com.wexo318.quorvi.desktop-handler.desktop";
  const fs::path autostart = env().home / ".config/autostart/quorvi.desktop";
  ASSERT_TRUE(wait_until([&] {
    const auto query = run_tool({"xdg-mime", "query", "default", "x-scheme-handler/quorvi"});
    return fs::exists(autostart) && query.out.find(handler.filename().string()) != std::string::npos;
  }));
  const std::string exe = fs::canonical(program("quorvi")).string();
  EXPECT_EQ(read_file(handler), "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=" +
                                    desktop::deep_link::exec_program(exe) +
                                    " %u\nTerminal=false\nMimeType=x-scheme-handler/clash;x-scheme-handler/quorvi\n"
                                    "NoDisplay=true\n");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read_file(autostart), "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=\"" + exe +
                                      "\" --autostart\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(stored("autoStart"), true);
}

// The link opener of a session without a desktop (xdg-open's generic mode, which runs
// the Exec line's first word as it is) starts the registered handler, and that start
// hands the link to the running instance.
TEST(ShellLifecycle, XdgOpenWithoutADesktopReachesTheRunningInstance) {
  RunningApp app;
  auto events = app.events();
  ASSERT_TRUE(wait_until([&] {
    return run_tool({"xdg-mime", "query", "default", "x-scheme-handler/quorvi"}).out ==
           "com.wexo318.quorvi.desktop-handler.desktop\n";
  }));
  const auto opened = run({"/usr/bin/xdg-open", "quorvi://install-config?url=https%3A%2F%2F127.0.0.1%3A8443%2Fsub%3Fa%3D1"},
                          RunOptions{.input = {},
                                     .env = {{"XDG_CURRENT_DESKTOP", std::nullopt},
                                             {"DESKTOP_SESSION", std::nullopt},
                                             {"BROWSER", std::nullopt},
                                             {"NO_AT_BRIDGE", "1"}},
                                     .timeout = 30s,
                                     .cwd = {}});
  EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
  EXPECT_EQ(collect(events, "import-subscription", 3s), std::vector<json>{json("https://127.0.0.1:8443/sub?a=1")});
}

TEST(ShellLifecycle, AFailingDesktopToolIsReportedOnceAndTheStartGoesOn) {
  const fs::path bin = env().root / "bin";
  write_file(bin / "xdg-mime", "#!/bin/sh\necho 'xdg-mime: broken' >&2\nexit 1\n", 0755);
  RunningApp app({.args = {}, .env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}});
  EXPECT_EQ(app.eval("return document.title"), "Quorvi");
  ASSERT_TRUE(
      wait_until([&] { return app.err().find("Failed to register deep link protocols:") != std::string::npos; }));
  std::this_thread::sleep_for(1s);  // a second scheme would have been tried by now
  EXPECT_EQ(count_of(app.err(), "Failed to register deep link protocols:"), 1u) << app.err();
}

TEST(ShellLifecycle, QueuedDialogAnswersAndSolidAppearance) {
  RunningApp app;
  app.wait_settled();
  const std::string path = (env().tmp / "bg.PNG").string();
  app.request({{"cmd", "dialog"}, {"answer", path}});
  app.request({{"cmd", "dialog"}, {"answer", nullptr}});
  const std::string call =
      "const r = await window.__BRASK__.invoke('brask_compat_call',"
      " {request: {method: 'selectBackgroundImage', args: []}}); return JSON.stringify(r)";
  EXPECT_EQ(app.eval(call),
            nlohmann::ordered_json(R"({"path":)" + nlohmann::json(path).dump() + R"(,"success":true})"));
  EXPECT_EQ(app.eval(call), nlohmann::ordered_json(R"({"canceled":true,"success":true})"));
  // Applying the appearance never triggers itself: once settled, no further line comes.
  const auto lines = count_of(app.err(), "[appearance] ");
  EXPECT_GE(lines, 5u) << app.err();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_of(app.err(), "[appearance] "), lines);
  EXPECT_EQ(count_of(app.err(), "skipped until built: apply_appearance_mode_for_theme"), 0u);
}

TEST(ShellLifecycle, SystemThemeFollowsTheSettingsPortal) {
  Child portal({program("fake-portal").string(), "0"});
  ASSERT_EQ(portal.read_line(10s), std::optional<std::string>("ready")) << portal.err();
  RunningApp app;
  app.wait_settled();
  EXPECT_EQ(app.eval("const r = await window.__BRASK__.invoke('brask_compat_call',"
                     " {request: {method: 'setTheme', args: ['system']}}); return r.theme"),
            "system");
  EXPECT_EQ(count_of(app.err(), "[appearance] dynamic-dark"), 0u) << app.err();
  portal.signal(SIGUSR1);
  EXPECT_TRUE(wait_until([&] { return app.err().find("[appearance] dynamic-dark") != std::string::npos; }))
      << app.err();
}

TEST(ShellLifecycle, OpenedAddressesCarryNoProxyVariablesAfterTheSwitchIsOff) {
  // A stub opener, the desktop's default for web addresses: it logs its argument and
  // environment.
  const fs::path log = env().tmp / "opened.log";
  const fs::path script = env().tmp / "stub-open.sh";
  write_file(script, "#!/bin/sh\n{ echo \"ARG $1\"; env; } >> '" + log.string() + "'\n", 0755);
  write_file(env().data / "applications/stub-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Stub opener\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;text/plain;\n");
  write_file(env().config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=stub-open.desktop\n"
             "x-scheme-handler/https=stub-open.desktop\ninode/directory=stub-open.desktop\n"
             "text/plain=stub-open.desktop\n");
  RunningApp app({.args = {},
                  .env = {{"HTTP_PROXY", "http://127.0.0.1:9"},
                          {"https_proxy", "http://127.0.0.1:9"},
                          {"ALL_PROXY", "socks5://127.0.0.1:9"}}});
  const auto call = [&](const std::string& method, const std::string& args) {
    return app.eval("const r = await window.__BRASK__.invoke('brask_compat_call', {request: {method: '" + method +
                    "', args: " + args + "}}); return JSON.stringify(r)");
  };
  call("toggleSystemProxy", "[false]");
  EXPECT_EQ(call("openExternal", "['https://a.test/']"), nlohmann::ordered_json(R"({"success":true})"));
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(log) && read_file(log).find("ARG https://a.test/") != std::string::npos; }));
  std::this_thread::sleep_for(500ms);
  const std::string logged = read_file(log);
  for (const char* name : {"HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "http_proxy=", "https_proxy=", "all_proxy="}) {
    EXPECT_EQ(logged.find(std::string("\n") + name), std::string::npos) << name << "\n" << logged;
  }
}

// The page's window calls under a window manager, in one run: a resize applies the
// appearance again, maximise, minimise, hide and show reach the real window, the real
// file dialog is dismissed with Escape, and closing with minimise-to-tray off exits cleanly.
TEST(ShellLifecycle, PageWindowCallsReachTheRealWindowUnderAWindowManager) {
  Child wm({"/usr/bin/openbox", "--sm-disable"});
  RunningApp app;
  const auto id = visible_quorvi_window();
  ASSERT_TRUE(id);
  app.wait_settled();
  const auto call = [&](const std::string& method, const std::string& args = "[]") {
    return app.eval("const r = await window.__BRASK__.invoke('brask_compat_call', {request: {method: '" + method +
                    "', args: " + args + "}}); return JSON.stringify(r)");
  };

  const auto lines = count_of(app.err(), "[appearance] ");
  run_tool({"xdotool", "windowsize", *id, "1100", "700"});
  EXPECT_TRUE(wait_until([&] { return count_of(app.err(), "[appearance] ") > lines; }, 10s)) << app.err();

  // The answer waits for the window manager to maximise the real window.
  auto events = app.events();
  const json maximized =
      json::parse(R"({"fullScreen":false,"isFullscreen":false,"isMaximized":true,"maximized":true,"success":true})");
  EXPECT_EQ(json::parse(call("maximizeWindow").get<std::string>()), maximized);
  EXPECT_EQ(app.state()["maximized"], true) << app.state().dump();
  const auto changes = collect(events, "window-state-changed", 3s);
  ASSERT_FALSE(changes.empty());
  // The call's own event, and the one the window's resize reports when the window
  // manager maximises it, both with the new record.
  EXPECT_LE(changes.size(), 2u) << json(changes).dump();
  for (const auto& change : changes) EXPECT_EQ(change, maximized);

  struct Step {
    const char* method;
    const char* field;
    bool expected;
  };
  for (const Step& step : {Step{"minimizeWindow", "minimized", true}, Step{"hideWindow", "visible", false},
                           Step{"showWindow", "visible", true}}) {
    SCOPED_TRACE(step.method);
    call(step.method);
    EXPECT_TRUE(wait_until([&] { return app.state()[step.field] == step.expected; })) << app.state().dump();
  }

  // No answer queued: a real dialog opens, and Escape cancels it.
  auto answer = std::async(std::launch::async, [&] { return call("selectBackgroundImage"); });
  std::string dialog;
  ASSERT_TRUE(wait_until([&] {
    const auto found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Select background image$"});
    if (found.status != 0 || found.out.empty()) return false;
    dialog = found.out.substr(0, found.out.find('\n'));
    return true;
  })) << app.err();
  ASSERT_TRUE(wait_until(
      [&] {
        run_tool({"xdotool", "windowactivate", "--sync", dialog});
        run_tool({"xdotool", "key", "--clearmodifiers", "Escape"});
        return answer.wait_for(1s) == std::future_status::ready;
      },
      30s, 100ms));
  EXPECT_EQ(answer.get(), nlohmann::ordered_json(R"({"canceled":true,"success":true})"));

  EXPECT_EQ(call("setMinimizeToTray", "[false]"), nlohmann::ordered_json("false"));
  // Called after the eval has answered: the application may be gone before a later answer.
  app.eval(
      "setTimeout(() => window.__BRASK__.invoke('brask_compat_call', {request: {method: 'closeWindow', args: []}})"
      ".catch(() => {}), 200); return true");
  const auto result = app.wait_exit(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace quorvi::test

namespace quorvi::test {
namespace {

// Storage that cannot be opened (the configuration folder is a plain file) does not end
// the program: the window opens and names the fault in a notice as soon as its page is
// up, whenever that is.
TEST(ShellLifecycle, StorageThatCannotBeOpenedIsShownInTheWindow) {
  const fs::path config = env().data / "com.wexo318.quorvi.desktop" / "config";
  fs::create_directories(config.parent_path());
  write_file(config, "");
  RunningApp app;
  const char* notices =
      "return [...document.querySelectorAll('[data-notice-layer] .notice')].map(n =>"
      " n.querySelector('.notice-body').textContent)";
  const std::string expected = "Brask API storage failed: cannot create folder " + config.string() + ": Not a directory";
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : app.eval(notices)) {
          if (n.get<std::string>().find(expected) != std::string::npos) return true;
        }
        return false;
      },
      20s))
      << app.eval(notices).dump() << app.err();
  EXPECT_TRUE(wait_until([&] { return app.eval("return !!document.querySelector('[data-sidebar] [data-route]')") == true; }));
  app.screenshot("storage-error");
  EXPECT_FALSE(app.exited());
}

}  // namespace
}  // namespace quorvi::test
