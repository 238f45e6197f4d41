#pragma once
// The running-state bookkeeping that keeps the stored running mode (`coreRunningMode`)
// in step with the core's live record, the controller endpoint lookup, the re-pointing
// of the controller plugin, and the runtime family of compat methods.
//
// Runtime family (exact names): isMihomoRunning, getAppVersion, debugLog,
// startMihomo, stopMihomo, restartService / restart-service, reloadMihomoConfig /
// reload-mihomo-config, getActiveConfig, setPreferredConfig / saveLastConfig.
// Replies are returned unchanged (no `success` wrapper): isMihomoRunning a bare
// boolean, getAppVersion a bare text, debugLog null. A method whose neighbouring
// operations (services.hpp) are not installed yet answers the unsupported reply.
//
// The bookkeeping functions touch the database: call them from the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::core::runtime_commands {

inline constexpr std::string_view kRunningModeKey = "coreRunningMode";

// The mode stored in `coreRunningMode`: exactly "service" or "sidecar", anything else
// (another text, another type, a failed read) is notRunning.
RunningMode runtime_running_mode(App& app);
// Writes `coreRunningMode`; a failed write is ignored.
void set_runtime_running_mode(App& app, RunningMode mode);
// Reconciles the stored mode with the record: true while a sidecar core is alive. A
// stored or recorded "service" is always cleared (marked not running, stored
// "notRunning"); a dead sidecar is stored "notRunning". Takes the runtime lock twice.
bool sync_core_running_state(App& app);
// The recorded endpoint of the running core, else the shared endpoint (after
// `sync_core_running_state`).
ControllerEndpoint active_runtime_controller_endpoint(App& app);
// Points the controller plugin at `socket_path` and empties its connection pool; fails
// with "Connection pool not initialized" when there is no pool.
Task<VoidResult> sync_mihomo_plugin_endpoint(App& app, std::string socket_path);

// The element at `index` when it is a JSON string (untrimmed), else none.
std::optional<std::string> arg_string(const nlohmann::json& args, std::size_t index);

// setPreferredConfig / saveLastConfig: a reply value or an error text.
Task<Result<nlohmann::json>> set_preferred_config(App& app, AppState& state, const nlohmann::json& args);

// The family's entry for the router.
Task<Result<Reply>> compat_entry(app::compat::CompatCall& call);

}  // namespace quorvi::core::runtime_commands
