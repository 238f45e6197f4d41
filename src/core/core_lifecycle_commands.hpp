#pragma once
// The core lifecycle's operations around the start and the hot reload (core/lifecycle):
//  - `apply_saved_config` after a settings section (dns, hosts, kernel, sniffer, proxy)
//    was saved: restarts a running core on its configuration;
//  - `refresh_active_config_after_override` after overrides, the active profile's text
//    or restored settings changed: hot-reloads the active configuration;
//  - `startup_mihomo_config`: the configuration a start without one uses;
//  - `schedule_mihomo_autostart`: the one start attempt 1 s after launch;
//  - `apply_tun_runtime_change`: makes a stored TUN switch take effect.
// The configuration to restart or reload is the run's active path, else the saved
// active profile (`CoreManager::prefer_runtime_or_preferred`).
//
// Replies of this module go through `app::compat::success_with_data` (an object gets
// `success` true; another value is wrapped under `data`).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::core::core_lifecycle_commands {

// {success, restarted, message}; an error text only when the saved active profile
// cannot be read. Emits `service-restarted` after a restart attempt that answered.
Task<Result<nlohmann::json>> apply_saved_config(App& app, std::string window, AppState& state, std::string label);

// {reloaded false, skipped true, reason "mihomo-not-running" | "no-active-config"},
// {reloaded false, configPath, error}, or {reloaded, configPath, result}. Never fails.
Task<nlohmann::json> refresh_active_config_after_override(App& app, AppState& state);

// The saved active configuration when its text can be read, else the first readable
// profile, else the minimal configuration written for the purpose. Blocking.
Result<std::string> startup_mihomo_config(App& app);

// Starts the task that, 1 s later, adopts a running core or starts one on the start-up
// configuration, restores the system-proxy choice, and reports `mihomo-autostart`.
void schedule_mihomo_autostart(App& app);
// With `systemProxyEnabled` true and a core running: asks the switch to enable the
// system proxy (on this platform it refuses; the refusal is one diagnostic line).
// Blocking.
void restore_system_proxy_preference(App& app);

// Restarts a running core after `tunModeEnabled` was stored (or reports that the
// change waits for the next start), with `tun-status` and `service-restarted`. A
// failed enable from off with `rollback` puts `tunModeEnabled` back to false.
Task<Result<nlohmann::json>> apply_tun_runtime_change(App& app, std::string window, AppState& state, bool enable,
                                                      bool previous, bool rollback);

}  // namespace quorvi::core::core_lifecycle_commands
