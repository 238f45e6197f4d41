#pragma once
// The running-state bookkeeping: keeps the stored running mode (`coreRunningMode`) in
// step with the core's live record, answers the controller endpoint of the running
// core, and re-points the controller plugin at a new socket.
//
// The bookkeeping functions touch the database: call them from the blocking pool.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::core::running_state {

inline constexpr std::string_view kRunningModeKey = "coreRunningMode";

// The mode stored in `coreRunningMode`: exactly "service" or "sidecar", anything else
// (another text, another type, a failed read) is notRunning.
RunningMode runtime_running_mode(App& app);
// The same, of a value already read from `coreRunningMode`.
RunningMode stored_running_mode(const nlohmann::json& value);
// Writes `coreRunningMode`; a failed write is ignored.
void set_runtime_running_mode(App& app, RunningMode mode);
// Reconciles the stored mode with the record: true while a sidecar core is alive. A
// stored or recorded "service" is always cleared (marked not running, stored
// "notRunning"); a dead sidecar is stored "notRunning". Takes the runtime lock twice.
bool sync_core_running_state(App& app);
// The same, with the stored mode already read (`runtime_running_mode`).
bool sync_core_running_state(App& app, RunningMode persisted);
// The recorded endpoint of the running core, else the shared endpoint (after
// `sync_core_running_state`).
ControllerEndpoint active_runtime_controller_endpoint(App& app);
// Points the controller plugin at `socket_path` and empties its connection pool; fails
// with "Connection pool not initialized" when there is no pool.
Task<VoidResult> sync_mihomo_plugin_endpoint(App& app, std::string socket_path);

}  // namespace quorvi::core::running_state
