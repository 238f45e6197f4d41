#pragma once
// The core process: spawning it on the private controller socket, recording it, and
// stopping it.
//
// One lifecycle lock, the reload lock of `AppState`, serialises every start, stop,
// reload and restart of the core: a second start waits for the first, and a stop sent
// during a start answers after it. Inner steps (a start's own stop, a reload's
// rollback) run under the lock their caller holds. The exit clean-up takes no lifecycle
// lock: under the runtime lock it marks the manager as exiting and takes whatever core
// exists or is being started. A start spawns its core and parks it as `starting_child`
// under one hold of that lock, so the clean-up ends every core spawned before it, and no
// start spawns one after it.
//
// Every stop is SIGTERM, up to 5 s, then SIGKILL, and always reaps; the child is taken
// out of `CoreManager` under the runtime lock and signalled after the lock is released.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/fs_util.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::core::lifecycle {

inline constexpr std::uint64_t kLogCapBytes = 10ull * 1024 * 1024;
inline constexpr std::chrono::seconds kLogCapInterval{30};

// --- Outcome of a start ---------------------------------------------------------

struct CoreStartCompletion {
  std::optional<std::string> error_message;  // present on failure
  nlohmann::json reply;                      // the compat reply the start answers
  bool succeeded = false;
};
// {success true, path, filePath, runningMode "sidecar" | "service"}
CoreStartCompletion start_success_completion(const std::string& config_path, bool sidecar);
// {success false, error}
CoreStartCompletion start_failure_completion(std::string message);

// --- Preparation ----------------------------------------------------------------------

struct PreparedCoreStartPaths {
  std::filesystem::path work_config;  // the checked work-config.yaml
  std::filesystem::path data_dir;     // <application data>/mihomo
  std::filesystem::path log_file;     // <data_dir>/quorvi-mihomo.log, whatever executable runs
};

struct CoreStartContext {
  std::string config_path;  // the resolved configuration, reported back and saved
  std::filesystem::path executable;
  PreparedCoreStartPaths paths;
  std::optional<std::filesystem::path> service_executable;  // never on this platform
  bool use_sidecar = true;
};

// A failed preparation: a finished reply the start answers, or a message it fails with.
struct PrepFailure {
  std::optional<nlohmann::json> reply;
  std::string message;
};
using PrepResult = std::expected<CoreStartContext, PrepFailure>;

// The application steps of a preparation, in the order they run. Blocking.
struct CoreStartPrepDeps {
  // The requested text trimmed and resolved to a stored profile (or kept); blank: the
  // start-up configuration. A message failure.
  std::function<Result<std::string>(const std::string& requested)> resolve_config_path;
  // The profile's text can be read. A message failure.
  std::function<VoidResult(const std::string& path)> ensure_config_readable;
  // The checked working configuration, or the configuration-error reply.
  std::function<std::expected<std::filesystem::path, nlohmann::json>(const std::string& path,
                                                                     const std::filesystem::path& executable)>
      prepare_runtime_config;
  // The executable the helper service would run. A message failure.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& executable)> service_compatible_executable;
};

// Resolve, check readable, find the executable, build and check the working
// configuration, then the data folder and the log file; the first failure ends it.
// Touches no running core and no `CoreManager`. Blocking.
PrepResult prepare_core_start_context_with_deps(const CoreStartPrepDeps& deps, const std::string& requested);
// The application's steps: the profile store, the start-up configuration, the runtime
// configuration's checked preparation, the cores folder.
CoreStartPrepDeps app_core_start_prep_deps(App& app);
// The same with the application's steps; a message naming "没有可用的配置文件" becomes
// the reply {success false, error}. Blocking.
PrepResult prepare_core_start_context(App& app, const std::string& requested);

// --- Spawn ------------------------------------------------------------------------

struct SidecarProcess {
  ControllerEndpoint endpoint;
  ChildProcess child;
};

// A core ready to be spawned: its endpoint, its command line, the log it appends to and
// its stdin pipe. Spawning it is then one quick step.
struct SidecarSpawn {
  ControllerEndpoint endpoint;
  std::vector<std::string> argv;
  base::fs_util::UniqueFd log;
  base::fs_util::UniqueFd stdin_read;
  base::fs_util::UniqueFd stdin_write;
};
// Prepares `<exe> -d <data_dir> -f <work_config> -ext-ctl-unix <socket>`: stops a core
// an earlier run left on the socket, removes the socket file, caps the log and opens it
// for appending (0600), and makes the stdin pipe. Fails with the endpoint's text (too
// long, folder unusable), or the system's text when the log cannot be opened. Blocking
// (the earlier core may take a while to end).
Result<SidecarSpawn> prepare_sidecar_spawn(const std::filesystem::path& exe, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& work_config,
                                           const std::filesystem::path& log_file);
// Starts the prepared core with Quorvi's environment and working folder, stdout and
// stderr both to the log; our ends of its stdin and log close when this returns, so the
// core reads end-of-file at once. Fails with the system's text when the program cannot
// be started. Records nothing (see `core::manager::record_core`).
Result<SidecarProcess> spawn_sidecar(SidecarSpawn prepared);

// Records a finished spawn (runtime lock held). Synchronised and ready: the core is the
// running core and `config_path` the active configuration. Otherwise the core is handed
// back in `to_stop` (terminate it after releasing the lock) with the failure:
// "内核已启动但 controller 未在超时时间内就绪", or "同步内核 IPC 控制通道失败: {error or
// unknown}". An exiting manager also gets its core back, with "启动内核失败: 应用正在退出".
struct AfterSpawn {
  CoreStartCompletion completion;
  std::optional<ChildProcess> to_stop;
};
AfterSpawn sidecar_start_after_spawn(CoreManager& manager, SidecarProcess process, const std::string& config_path,
                                     bool synchronised, bool ready, const std::optional<std::string>& sync_error);

inline constexpr std::string_view kNotReadyText = "内核已启动但 controller 未在超时时间内就绪";
inline constexpr std::string_view kExitingText = "应用正在退出";

// --- Start ------------------------------------------------------------------------

inline constexpr int kReadinessAttempts = 100;
inline constexpr std::chrono::milliseconds kReadinessPeriod{250};

// How long a start waits for the controller: `attempts` tries, `period` apart. The
// application keeps the defaults; the headless driver may register another value as
// managed state (`app.manage`) before the first start, so a test of the whole wait stays
// short.
struct ReadinessWait {
  int attempts = kReadinessAttempts;
  std::chrono::milliseconds period = kReadinessPeriod;
};

// Starts the core for a configuration (blank: the start-up configuration), under the
// lifecycle lock: prepares on the blocking pool (a failure answers its reply or text
// and touches nothing), stops whatever core runs, spawns, points the controller plugin
// at the new socket and waits for the controller; then records the core, saves the
// configuration as the last one and announces it. A failure at or after the spawn
// answers {success false, error} and emits `mihomo-start-failed`.
Task<Result<nlohmann::json>> start_mihomo(App& app, AppState& state, std::string requested);

// Polls GET /version up to `wait.attempts` times, `wait.period` apart, re-pointing the
// controller plugin at the endpoint before each try. Ends at once with false when the
// core a start is waiting for has exited (or was taken by the exit clean-up).
// `start_mihomo` passes the application's managed ReadinessWait (the defaults unless one
// was registered).
Task<bool> wait_for_mihomo(App& app, AppState& state, ReadinessWait wait = {});

// --- Hot reload ---------------------------------------------------------------------

// Switches the running core to a configuration under the lifecycle lock: preparation
// on the blocking pool (reload caches, no check), PUT /configs?force=true, and on
// success the configuration becomes the active and last one. A refusal by the core (or
// a failed request) prepares the previous configuration's working file again. Replies
// carry `timing` {prepareMs, reloadMs, totalMs} once the core has answered.
Task<Result<nlohmann::json>> reload_mihomo_config(App& app, AppState& state, std::string input);

// --- Core log -----------------------------------------------------------------------

// When `log` is over `limit` bytes: its content is copied to "<log>.1" (replacing it)
// and the log is truncated in place (the core keeps it open for appending, so a rename
// would not free it). Answers whether it was capped.
Result<bool> cap_core_log(const std::filesystem::path& log, std::uint64_t limit = kLogCapBytes);

// Caps `log` every 30 s while a core recorded by us runs; one such task at a time.
void ensure_log_cap_task(App& app, std::filesystem::path log);

// --- Stop -----------------------------------------------------------------------------

// Reconciles the running state, takes the recorded core out of the manager (a sidecar;
// any other mode is only marked not running), terminates and reaps it, and stores
// "notRunning". No lock of its own: for callers holding the lifecycle lock.
Task<void> stop_core_unlocked(App& app, AppState& state);
// The same under the lifecycle lock. Never fails.
Task<VoidResult> stop_mihomo_process(App& app, AppState& state);
// The exit clean-up's stop: marks the manager exiting, then stops the running core and
// any core a start is still waiting for, without waiting for the lifecycle lock.
Task<void> stop_core_for_exit(App& app, AppState& state);

// --- Hot reload protocol -------------------------------------------------------------

// ("/configs?force=true", {method PUT, headers {Content-Type: application/json},
// body {path: the working configuration as text}}).
std::pair<std::string, nlohmann::json> reload_config_request(const std::filesystem::path& work_config);
// A reply whose `ok` is true applied the configuration: it becomes the active one and
// the answer is {success, reloaded, path, filePath, message "配置已热重载"}. Otherwise
// {success false, reloaded false, error}: the reply's `text` when it is not blank
// (untrimmed), else "内核热重载失败".
std::pair<nlohmann::json, bool> complete_reload_from_response(CoreManager& manager, const std::string& path,
                                                              const nlohmann::json& reply);

}  // namespace quorvi::core::lifecycle
