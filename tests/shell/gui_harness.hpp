#pragma once
// Running the real application in the test's desktop session (each test process runs
// inside its own D-Bus session and Xvfb display, see scripts/gui-session.sh) and
// driving it through its control socket. Waits poll with generous limits; nothing
// asserts on a fixed sleep.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_client.hpp"
#include "support/process.hpp"

namespace quorvi::test {

using namespace std::chrono_literals;

// Polls `done` every `interval` until it is true or `timeout` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds interval = 50ms);

// Runs a desktop tool (xdotool, xprop, import, ...) from PATH.
ProcessResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);
// quorvi-devtool with `args` (on the test's own data folders): its standard output
// without the final line break; a failing run fails the test.
std::string devtool(const std::vector<std::string>& args);

// The folder for artefacts kept after the run (screenshots): build/artifacts/shell.
std::filesystem::path artifacts_dir();
// The folder for the pages' screenshots: build/artifacts/pages.
std::filesystem::path page_artifacts_dir();

// QUORVI_TEST_ENDPOINTS for an application under test: every entry of the outside-
// address table points at a closed port on 127.0.0.1, except those `overrides` (a JSON
// object text, name to address; empty for none) sets.
std::string safe_endpoints(const std::string& overrides = {});

struct AppOptions {
  std::vector<std::string> args;  // after the program path
  // Extra environment. QUORVI_TEST_ENDPOINTS given here is merged over the closed-port
  // defaults of safe_endpoints(); nothing a test starts reaches outside 127.0.0.1.
  // WEBKIT_DISABLE_COMPOSITING_MODE is "1" unless given here (nullopt: WebKit's own
  // choice, the software GL of the test session's display).
  std::map<std::string, std::optional<std::string>> env;
  bool wait_ready = true;  // wait for the control socket and the page's bridge
};

class RunningApp {
 public:
  explicit RunningApp(AppOptions options = {});
  // Ends an application still running the way a desktop session does (SIGTERM: its exit
  // clean-up stops the core it started), then whatever it left in its process group.
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // The control socket answers and the page has loaded with the bridge installed and
  // its shell mounted (the page's mark "quorvi-shell-mounted"). A test that makes the
  // page leave sets `window.__leaving` first, so the document it leaves never counts.
  bool wait_ready(std::chrono::milliseconds timeout = 60s);
  // One request on a fresh connection: the whole answer ({"ok":…} or {"err":…}).
  nlohmann::ordered_json request(const nlohmann::json& request, std::chrono::milliseconds timeout = 60s);
  // `body` as an async function in the page: its value; a rejection fails the test.
  nlohmann::ordered_json eval(const std::string& body);
  // `body`'s rejection text; a value fails the test.
  std::string eval_error(const std::string& body);
  nlohmann::ordered_json state();
  // Real input through the control socket: a click at the centre of the first match of
  // `selector` ({"x","y"}, or the error text in {"err":…}); key combos; typed text. The
  // click lands where the element was measured, so it first waits (up to 2 s) until the
  // element stands still with nothing over its centre: after a resize, a route change or
  // a card sliding in, a loaded machine lays the page out again a while later.
  nlohmann::ordered_json click(const std::string& selector, int button = 1, const std::string& mods = {});
  void key(const std::vector<std::string>& combos);
  void type(const std::string& text);
  // The window as drawn once the page's last changes are painted, kept as
  // page_artifacts_dir()/NAME.png: {"width","height","colours"}.
  nlohmann::ordered_json screenshot(const std::string& name);
  // A connection streaming every emitted event from now on.
  ControlClient events();

  pid_t pid() const { return child_->pid(); }
  void signal(int sig) { child_->signal(sig); }
  bool exited() { return child_->exited(); }
  ProcessResult wait_exit(std::chrono::milliseconds timeout = 60s);
  // Standard error so far.
  std::string err();
  // Returns once the start-up's settling passes are over: they show a window that is
  // not silent again during the first ~1.9 s after the set-up prepared it (which the
  // set-up's line about the appearance marks), so this waits well beyond that.
  void wait_settled();
  // Returns once the launch's own core start has ended. Started without a core installed,
  // it fails and says so: a core installed after this is started only by the test, so
  // the autostart cannot replace the test's profile with the one it chose at launch.
  void wait_autostart_over(std::chrono::milliseconds timeout = 30s);
  // Waits for that failure, then installs the fake core: from then on only the test
  // starts a core.
  void install_core_after_autostart();
  const std::string& control_path() const { return control_path_; }

 private:
  std::string control_path_;
  std::unique_ptr<Child> child_;
};

// The one visible top-level window named "Quorvi": its X id, or nullopt.
std::optional<std::string> visible_quorvi_window(std::chrono::milliseconds timeout = 30s);
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> window_geometry(const std::string& window_id);

// A real click on `selector` once the notices that may lie over the page are closed and
// the element stands still with nothing over its centre, waiting longer than `click`
// does: on a loaded machine a card can still be sliding into its place (or a notice
// fading out) a while after the change that moved it. A press meant for a covered or
// missing element goes ahead after 5 s. The click's answer.
nlohmann::ordered_json press(RunningApp& app, const std::string& selector);

// Whether the page's `script` answers `expected` within `limit`, asked every `interval`.
bool becomes(RunningApp& app, const std::string& script, const nlohmann::ordered_json& expected,
             std::chrono::milliseconds limit = 10s, std::chrono::milliseconds interval = 50ms);

}  // namespace quorvi::test
