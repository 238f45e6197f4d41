#pragma once
// Driver-only requests of quorvi-compat (never routed by the compat router):
//   driver.prepareRuntimeConfig [path, coreExe]   the working file's path, or the
//                                                 error reply of the preparation
//   driver.prepareRuntimeConfigForReload [path]   the same for a reload ("reloaded" false)
//   driver.applyOverrides [path]                  the profile with its overrides applied
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"

namespace quorvi::driver {

bool is_driver_request(const nlohmann::json& input);
// The whole output line ({"ok":…} or {"err":…}).
Task<std::string> serve_driver_request(App& app, nlohmann::json input);

}  // namespace quorvi::driver
