/*
 * Reconciles two records of how the core runs: the one in the runtime state, read under the
 * runtime lock, and the stored setting, which outlives the process. A live record that names a
 * mode wins over the setting. The setting is written outside the lock, and in the sidecar case
 * only when it would change.
 */
#include "core/running_state.hpp"

#include <utility>

#include "controller/controller_plugin.hpp"
#include "storage/storage.hpp"

namespace quorvi::core::running_state {

RunningMode stored_running_mode(const nlohmann::json& value) {
  // get_ref throws on a value of another type, so the type is tested first.
  if (!value.is_string()) return RunningMode::notRunning;
  return running_mode_from_text(value.get_ref<const std::string&>());
}

RunningMode runtime_running_mode(App&) {
  auto value = storage::setting(kRunningModeKey, "notRunning");
  return value ? stored_running_mode(*value) : RunningMode::notRunning;
}

void set_runtime_running_mode(App&, RunningMode mode) {
  (void)storage::set_setting(kRunningModeKey, std::string(running_mode_text(mode)));
}

bool sync_core_running_state(App& app) { return sync_core_running_state(app, runtime_running_mode(app)); }

bool sync_core_running_state(App& app, RunningMode persisted) {
  AppState& state = app_state(app);
  const RunningMode recorded = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.mode; });
  // After a restart the record can be notRunning while the setting still says sidecar. Taking the
  // stored mode leads to the sidecar branch, where the liveness check can clear the stale setting.
  const RunningMode effective = recorded == RunningMode::notRunning ? persisted : recorded;
  switch (effective) {
    case RunningMode::notRunning: return false;
    case RunningMode::service:
      state.with_runtime([](RuntimeState& rt) { rt.core_manager.mark_not_running(); });
      if (persisted != RunningMode::notRunning) set_runtime_running_mode(app, RunningMode::notRunning);
      return false;
    case RunningMode::sidecar: {
      const bool alive = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.is_running(); });
      // Every reload and readiness attempt asks: store only a change.
      const RunningMode now = alive ? RunningMode::sidecar : RunningMode::notRunning;
      if (now != persisted) set_runtime_running_mode(app, now);
      return alive;
    }
  }
  return false;
}

ControllerEndpoint active_runtime_controller_endpoint(App& app) {
  (void)sync_core_running_state(app);
  auto recorded = app_state(app).with_runtime([](RuntimeState& rt) { return rt.core_manager.endpoint; });
  if (recorded) return std::move(*recorded);
  return shared_endpoint();  // folder work stays outside the runtime lock
}

Task<VoidResult> sync_mihomo_plugin_endpoint(App& app, std::string socket_path) {
  co_return co_await controller::controller_plugin::sync_socket_path(app, std::move(socket_path));
}

}  // namespace quorvi::core::running_state
