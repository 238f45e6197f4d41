#pragma once
// Driver-only requests of quorvi-compat (never routed by the compat router):
//   driver.prepareRuntimeConfig [path, coreExe]   the working file's path, or the
//                                                 error reply of the preparation
//   driver.prepareRuntimeConfigForReload [path]   the same for a reload ("reloaded" false)
//   driver.applyOverrides [path]                  the profile with its overrides applied
//   driver.trayState                              {applied, menu, tooltip, window:
//                                                 {exists, visible}}; each menu node
//                                                 {id, kind, text, enabled, checked,
//                                                 children}
//   driver.trayMenuEvent [ID]                     the tray's menu handler with ID
//   driver.trayIconEvent [{kind, button, pressed}] the tray's icon handler
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "recording_app.hpp"

namespace quorvi::driver {

bool is_driver_request(const nlohmann::json& input);
// The whole output line ({"ok":…} or {"err":…}).
Task<std::string> serve_driver_request(recording::RecordingApp& app, nlohmann::json input);

}  // namespace quorvi::driver
