#pragma once
// The runtime family of compat methods (exact names): isMihomoRunning, getAppVersion,
// debugLog, startMihomo, stopMihomo, restartService / restart-service,
// reloadMihomoConfig / reload-mihomo-config, getActiveConfig, setPreferredConfig /
// saveLastConfig. Replies are returned unchanged (no `success` wrapper):
// isMihomoRunning a bare boolean, getAppVersion a bare text, debugLog null.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::core::runtime_commands {

// setPreferredConfig / saveLastConfig: a reply value or an error text.
Task<Result<nlohmann::json>> set_preferred_config(App& app, AppState& state, const nlohmann::json& args);

// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::core::runtime_commands
