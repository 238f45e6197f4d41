// The platform services the shell uses: window state and repaint nudge, autostart,
// lightweight settings, the system-proxy switch and the exit clean-up, with the
// recording application handle and the real settings store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "wiring/app_exit.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/platform.hpp"
#include "recording_app.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two fallbacks differ so that a failed check tells an absent key from a read that gave no
// value. Neither string equals a value the tests below expect.
json stored(std::string_view key) { return storage::setting(key, "<never written>").value_or("<read failed>"); }

TEST(MainWindow, StateRecordAndRepaintNudge) {
  recording::RecordingApp app;
  app.add_window("main");
  // Maximising first puts one true state next to a false one. The payload carries each state under
  // two names that must agree, and comparing parsed JSON leaves key order out of it.
  app.runtime().block_on(app.window_action("main", WindowAction::maximize));
  EXPECT_EQ(app.runtime().block_on(desktop::platform::window_state_payload(app, "main")),
            json::parse(R"({"fullScreen":false,"isFullscreen":false,"isMaximized":true,"maximized":true,
                           "success":true})"));
  // A query that fails counts as false.
  EXPECT_EQ(app.runtime().block_on(desktop::platform::window_state_payload(app, "other"))["maximized"], false);

  app.runtime().block_on(app.window_action("main", WindowAction::minimize));
  // The log may already hold earlier actions, so this count marks where the calls made by the
  // paint nudge begin.
  const auto before = app.calls().size();
  app.runtime().block_on(desktop::platform::kick_window_paint(app, "main", true));
  // One copy is taken so that both iterators below belong to the same vector. The expected entry
  // identifies the script by its byte length, not by its text.
  const auto calls = app.calls();
  // Minimised: no show or focus, only the script.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            std::vector<std::string>{"window main eval " +
                                     std::to_string(desktop::platform::window_paint_script().size()) + " bytes"});
}

TEST(Autostart, EntryFollowsTheSwitchAndTheSettingMirrorsIt) {
  recording::RecordingApp app;
  const fs::path entry = test::env().home / ".config/autostart/quorvi.desktop";
  ASSERT_TRUE(desktop::platform::set_autostart(app, true));
  EXPECT_EQ(test::read_file(entry), desktop::platform::autostart_entry_text(*desktop::deep_link::current_executable()));
  EXPECT_EQ(desktop::platform::autostart_entry_text("/opt/q q/quorvi"),
            "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=\"/opt/q q/quorvi\" --autostart\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(stored("autoStart"), true);
  ASSERT_TRUE(desktop::platform::set_autostart(app, false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(desktop::platform::set_autostart(app, false));  // nothing to remove: still fine
  // This content is no valid entry, yet the query answers true: the presence of the file decides.
  // The last switch call was off, so the true setting read afterwards comes from the query
  // bringing the setting in line with the file, which is why the two checks stand in this order.
  test::write_file(entry, "by hand");
  EXPECT_TRUE(desktop::platform::autostart_enabled(app));
  EXPECT_EQ(stored("autoStart"), true);

  // The pointer from getenv may not survive unsetenv, so the value is copied first. It is put back
  // at the end because later tests in this process share the environment.
  const std::string home = std::getenv("HOME");
  unsetenv("HOME");
  auto failed = desktop::platform::set_autostart(app, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "environment variable not found");
  EXPECT_TRUE(desktop::platform::autostart_enabled(app));  // the stored value answers
  setenv("HOME", home.c_str(), 1);
}

// The handler's Exec program: plain paths stay bare (xdg-open without a desktop takes
// the first word as it is), others are quoted by the desktop-entry rules. GLib's own
// launcher is the reader for each quoted form ('%' aside: GLib looks for the program
// before it expands "%%").
TEST(DeepLink, ExecProgramQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The right column uses raw strings, so its backslashes are literal. A quote, dollar, backtick
  // or backslash is escaped once for the quoted argument, and that escape is escaped again for the
  // key's string value: a"b becomes a\\"b, and a single backslash becomes four. Tab and newline
  // turn into the two-character forms \t and \n, while a percent sign is doubled and needs no
  // quotes.
  const std::vector<Case> cases{
      {"/usr/bin/quorvi", "/usr/bin/quorvi"},
      {"/opt/q-1.0/bin/quorvi_x+y=z,@:", "/opt/q-1.0/bin/quorvi_x+y=z,@:"},
      {"/opt/q q/quorvi", R"("/opt/q q/quorvi")"},
      {"/opt/a\"b/quorvi", R"("/opt/a\\"b/quorvi")"},
      {"/opt/a$b`c/quorvi", R"("/opt/a\\$b\\`c/quorvi")"},
      {"/opt/a\\b/quorvi", R"("/opt/a\\\\b/quorvi")"},
      {"/opt/it's (new)/#1;&|<>~*?", R"("/opt/it's (new)/#1;&|<>~*?")"},
      {"/opt/a\tb\nc/quorvi", R"("/opt/a\tb\nc/quorvi")"},
      {"/opt/100%/quorvi", "/opt/100%%/quorvi"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::deep_link::exec_program(c.path), c.exec) << c.path;

  const fs::path log = test::env().tmp / "launched";
  for (const auto& c : cases) {
    // The filter drops the last two cases, so seven of the nine go through gio. The newline case
    // is checked as text only, by the loop above.
    if (c.path.find('%') != std::string::npos || c.path.find('\n') != std::string::npos) continue;
    SCOPED_TRACE(c.path);
    // Appending an absolute path with / discards the left side, so without relative_path the
    // script for /usr/bin/quorvi would be written to that very system path instead of below progs.
    const fs::path program = test::env().tmp / "progs" / fs::path(c.path).relative_path();
    // The script writes to a side file and renames it into place, so the waiting loop cannot find
    // a log that is only half written.
    test::write_file(program,
                     "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$1\" > '" + log.string() + ".new' && mv '" + log.string() +
                         ".new' '" + log.string() + "'\n",
                     0755);
    const fs::path entry = test::env().tmp / "launch.desktop";
    test::write_file(entry, "[Desktop Entry]\nType=Application\nName=Launch\nExec=" +
                                desktop::deep_link::exec_program(program.string()) + " %u\n");
    // A log left by the previous case would end the wait at once and be compared with this case's
    // path.
    fs::remove(log);
    // The launched program stays in gio's process group: it must outlive gio (which
    // returns once it has started it) to write the log, so the group is not ended.
    test::RunOptions detached;
    detached.end_group = false;
    const auto launched =
        test::run({"/usr/bin/gio", "launch", entry.string(), "quorvi://install-config?url=x"}, detached);
    ASSERT_EQ(launched.status, 0) << launched.err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A timeout compares as an empty string and fails the check, instead of reading a missing
    // file. $0 shows that the path survived quoting and unquoting, and $1 that %u was replaced by
    // the address.
    EXPECT_EQ(fs::exists(log) ? test::read_file(log) : "", program.string() + "|quorvi://install-config?url=x");
  }
}

TEST(Platform, SchemesAndLightweightDelays) {
  EXPECT_EQ(desktop::platform::normalized_protocol_scheme("  Quorvi:: "), "quorvi");
  EXPECT_EQ(desktop::platform::normalized_protocol_scheme("clash//"), "clash");
  EXPECT_EQ(desktop::platform::normalized_protocol_scheme("web+app.x-1"), "web+app.x-1");
  for (const char* refused : {"quorvi://", "a_b", "", " : ", "a b"}) {
    EXPECT_FALSE(desktop::platform::normalized_protocol_scheme(refused)) << refused;
  }
  struct Case {
    json stored;
    std::uint64_t seconds;
  };
  // Whole numbers are pulled into 10 to 600, so 5 gives 10 and 1000 gives 600. A negative number
  // or another type gives the default of 60, not the nearest bound; 120.0 parses as a float and so
  // counts as another type.
  for (const auto& c : std::vector<Case>{{5, 10},
                                         {10, 10},
                                         {1000, 600},
                                         {30.5, 60},
                                         {-20, 60},
                                         {"30", 60},
                                         {nullptr, 60},
                                         {true, 60},
                                         {json::parse("120.0"), 60}}) {
    EXPECT_EQ(desktop::platform::lightweight_delay_seconds(c.stored), c.seconds) << c.stored.dump();
  }
}

TEST(Platform, EnteringLightweightModeHidesTheWindowAndShowingLeavesIt) {
  recording::RecordingApp app;
  app.add_window("main");
  auto reply = app.runtime().block_on(desktop::platform::enter_lightweight_mode(app));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["mode"], "tray");
  EXPECT_EQ(stored("lightweightModeActive"), true);
  EXPECT_FALSE(app.window("main")->visible);
  app.runtime().block_on(desktop::platform::show_main_window(app));
  EXPECT_EQ(stored("lightweightModeActive"), false);
  EXPECT_TRUE(app.window("main")->visible);
}

TEST(SystemProxy, OnIsRefusedAndOffClearsOnlyTheProcessEnvironment) {
  recording::RecordingApp app;
  // The preference starts as true to show which call changes it. The last argument decides: with
  // false, switching off clears the variables while the status still reports the stored true; with
  // true, it also writes false.
  ASSERT_TRUE(storage::set_setting("systemProxyEnabled", true));
  auto on = desktop::platform::set_system_proxy_with_options(app, true, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "当前平台暂不支持自动设置系统代理");

  for (const char* name : {"HTTP_PROXY", "https_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:7890", 1);
  ASSERT_TRUE(desktop::platform::set_system_proxy_with_options(app, false, false));
  for (const char* name : {"HTTP_PROXY", "https_proxy", "ALL_PROXY"}) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_EQ(desktop::platform::system_proxy_status(app),
            json::parse(R"({"enabled":true,"host":null,"port":null,"source":"stored","success":true})"));
  ASSERT_TRUE(desktop::platform::set_system_proxy_with_options(app, false, true));
  EXPECT_EQ(stored("systemProxyEnabled"), false);
}

TEST(ExitCleanup, RunsOnceStopsTheBookkeepingAndKeepsTheProxyPreference) {
  recording::RecordingApp app;
  register_app_state(app);
  ASSERT_TRUE(storage::set_setting("coreRunningMode", "service"));
  ASSERT_TRUE(storage::set_setting("systemProxyEnabled", true));
  setenv("http_proxy", "http://127.0.0.1:7890", 1);
  int exits = 0;
  wiring::app_exit::on_exit_requested(app, [&] { ++exits; });
  EXPECT_TRUE(wiring::app_exit::exit_cleanup_started());
  EXPECT_EQ(stored("coreRunningMode"), "notRunning");
  EXPECT_EQ(stored("systemProxyEnabled"), true);
  EXPECT_EQ(std::getenv("http_proxy"), nullptr);
  EXPECT_EQ(app_state(app).with_runtime([](RuntimeState& rt) { return rt.core_manager.mode; }),
            RunningMode::notRunning);
  // The handler's own follow-up request goes through without a second clean-up.
  ASSERT_TRUE(storage::set_setting("coreRunningMode", "sidecar"));
  // The "sidecar" value is a marker: a second clean-up would overwrite it with notRunning, as the
  // first did with "service". The counter reaches 2 because the callback runs on both calls.
  wiring::app_exit::on_exit_requested(app, [&] { ++exits; });
  EXPECT_EQ(exits, 2);
  EXPECT_EQ(stored("coreRunningMode"), "sidecar");
}

TEST(ExitCleanup, LightweightModeLeavesCoreAndProxyAlone) {
  recording::RecordingApp app;
  register_app_state(app);
  ASSERT_TRUE(storage::set_setting("lightweightModeActive", true));
  ASSERT_TRUE(storage::set_setting("coreRunningMode", "sidecar"));
  setenv("HTTPS_PROXY", "http://127.0.0.1:7890", 1);
  testing::internal::CaptureStderr();
  // The clean-up is called directly, since on_exit_requested performs it once and the test above
  // may have used that up in this process. The whole captured text is compared, so extra output on
  // stderr fails too.
  wiring::app_exit::cleanup_on_exit(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[exit] lightweight service-exit: keep core and system proxy\n");
  EXPECT_EQ(stored("coreRunningMode"), "sidecar");
  EXPECT_NE(std::getenv("HTTPS_PROXY"), nullptr);

  // The tray's quit clears the flag first, so a later start's exit stops the core.
  wiring::app_exit::request_app_quit(app);
  EXPECT_EQ(stored("lightweightModeActive"), false);
  EXPECT_EQ(app.calls().back(), "exit 0");
}

}  // namespace
}  // namespace quorvi
