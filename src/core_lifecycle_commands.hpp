#pragma once
// Carrying stored changes into a running core:
//  - `apply_saved_config` after a settings section (dns, hosts, kernel, sniffer, proxy)
//    was saved: restarts a running core on its configuration;
//  - `refresh_active_config_after_override` after overrides, the active profile's text
//    or restored settings changed: hot-reloads the active configuration.
// Both choose the configuration the same way: the run's active path, else the saved
// active profile. Starts and reloads go through the core lifecycle's slots in
// `Services`; while those are not plugged in, they answer the unsupported text and
// nothing is reported as applied.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace quorvi::core_lifecycle_commands {

// {success, restarted, message}; an error text only when the saved active profile
// cannot be read.
Task<Result<nlohmann::json>> apply_saved_config(App& app, std::string window, AppState& state, std::string label);

// {reloaded false, skipped true, reason "mihomo-not-running" | "no-active-config"},
// {reloaded false, configPath, error}, or {reloaded, configPath, result}. Never fails.
Task<nlohmann::json> refresh_active_config_after_override(App& app, AppState& state);

// An object gets `success` true unless it has `success`; another value v becomes
// {"success": true, "data": v}.
nlohmann::json success(nlohmann::json value);

}  // namespace quorvi::core_lifecycle_commands
