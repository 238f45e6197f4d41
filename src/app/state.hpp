#pragma once
// The application state: one `AppState` for the whole run, holding `RuntimeState` (the
// record of the running core, `CoreManager`, which controller access, the core
// lifecycle and the tray all read) behind the runtime mutex, and the reload lock. The
// record changes only through the core lifecycle. Here too: the shared controller
// endpoint every core start and the controller plugin use.
//
// Lock rules:
// - `runtime_mutex` guards `runtime`. Hold it only for short synchronous sections (read
//   or change a field, copy a value out): never across a co_await, a database or file
//   operation, or a call into another subsystem. `with_runtime` is the usual way.
// - `reload_lock` is asynchronous with one permit: the configuration reload holds it
//   for the whole reload, so reloads never overlap and a waiting one blocks no thread.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_lock.hpp"
#include "base/process.hpp"

namespace quorvi {

class App;

// How the core runs; persisted in the setting `coreRunningMode`.
enum class RunningMode : std::uint8_t { service = 0, sidecar = 1, notRunning = 2 };

std::string_view running_mode_text(RunningMode mode);  // "service", "sidecar", "notRunning"
// The mode of a stored text; any other text counts as notRunning.
RunningMode running_mode_from_text(std::string_view text);

// Where the core's REST controller listens.
struct ControllerEndpoint {
  std::string socket_path;
  std::string socket_arg = "-ext-ctl-unix";
  bool operator==(const ControllerEndpoint&) const = default;
};

// The handle of the core child process Quorvi spawned (pid and pidfd).
using base::process::ChildProcess;

// Where a resolved active configuration came from: the manager's own ("runtime"), the
// saved last configuration ("preferred"), or none ("none").
enum class ActiveConfigSource : std::uint8_t { runtime, preferred, none };
std::string_view active_config_source_label(ActiveConfigSource source);

struct RuntimeStateResolution {
  std::optional<std::string> config_path;
  ActiveConfigSource source = ActiveConfigSource::none;
  bool running = false;
  RunningMode mode = RunningMode::notRunning;
};

// The running core's record (owned by the core lifecycle). Every operation is called
// with the runtime lock held and takes no lock itself; none of them waits for a
// process (stopping one is `core::manager::terminate_and_reap`, after the lock is
// released).
struct CoreManager {
  std::optional<std::string> active_config_path;  // never blank when present
  std::optional<ControllerEndpoint> endpoint;
  std::optional<ChildProcess> child;
  RunningMode mode = RunningMode::notRunning;
  // A core that a start has spawned and is still waiting for: not the running core
  // yet, but the exit clean-up stops it too, so an exit during a start leaves no core.
  std::optional<ChildProcess> starting_child;
  // Set by the exit clean-up; from then on no core is recorded or kept.
  bool exiting = false;

  // Liveness check. Service mode: true without looking. No child: mode notRunning,
  // false. Otherwise asks, without blocking, whether the child has exited: still
  // running gives mode sidecar and true; exited (it is reaped) drops the child and the
  // endpoint, mode notRunning, false; a failed question drops the endpoint but keeps
  // the child, mode notRunning, false. The active configuration is never touched.
  bool is_running();
  // Mode notRunning; drops the child handle without killing the process, and the
  // endpoint. The active configuration stays.
  void mark_not_running();
  // Stores the path trimmed of white space; a blank text or none stores none.
  void set_active_config(const std::optional<std::string>& path);

  // The first half of a stop: takes the child out (the caller terminates and reaps it
  // outside the lock), mode notRunning, no endpoint. The active configuration stays.
  std::optional<ChildProcess> take_sidecar();
  void clear_active_config();
  // Records a freshly spawned core: the previous child handle is dropped (not killed),
  // the endpoint replaced, mode sidecar. The active configuration is the caller's.
  void begin_sidecar_start(ChildProcess new_child, ControllerEndpoint new_endpoint);
  // A core run by the helper service (never on this platform): no child, mode service.
  void begin_service_start(ControllerEndpoint new_endpoint);
  // What the runtime-state report shows; changes nothing.
  RuntimeStateResolution resolve_runtime_state(bool running_flag, bool controller_available,
                                               const std::optional<std::string>& last_config) const;
  // The active configuration when not blank, else the preferred text trimmed, else none.
  std::optional<std::string> prefer_runtime_or_preferred(const std::optional<std::string>& preferred) const;
  // The `CoreState` view {runningMode, activeConfig, pid, socketPath, socketArg} after
  // a liveness check.
  nlohmann::json state();
};

// What every subsystem may read of the run: the record of the running core. Each
// subsystem keeps its own state as a managed value of its own (`App::state_or_create`).
struct RuntimeState {
  CoreManager core_manager;
};

// The one application state, created at start-up and registered as managed state
// before any plugin, command or task (see `register_app_state`).
struct AppState {
  std::mutex runtime_mutex;
  RuntimeState runtime;
  AsyncMutex reload_lock;

  // Runs `fn(runtime)` under the runtime lock and answers its result.
  template <class F>
  decltype(auto) with_runtime(F&& fn) {
    std::lock_guard lk(runtime_mutex);
    return std::forward<F>(fn)(runtime);
  }
};

// Creates the default AppState and registers it with the application handle. Returns
// false when one is registered already.
bool register_app_state(App& app);
// The registered AppState. Reading it before `register_app_state` stops the process
// with a message naming the type (a programming error).
AppState& app_state(App& app);

// The controller endpoint shared by every core start, the controller plugin's set-up
// and the endpoint lookup: "mihomo.sock" in a private folder under the temporary
// directory (TMPDIR when set and not empty, else /tmp), with the switch "-ext-ctl-unix".
// The folder is "quorvi", created with mode 0700; an existing one is used only when it
// is a real directory (not a symlink) owned by the effective user, and its mode is set
// to 0700. Otherwise the folder is "quorvi-<uid>" beside it, treated the same way.
// Never fails: folder problems surface where the socket is used, which also checks the
// path's length against the socket address limit.
ControllerEndpoint shared_endpoint();

// The same choice with its verdict: `usable` is false when neither folder could be
// made or claimed (the endpoint then names the second one).
struct SharedEndpointChoice {
  ControllerEndpoint endpoint;
  std::string folder;
  bool usable = false;
};
SharedEndpointChoice choose_shared_endpoint();

}  // namespace quorvi
