#pragma once
// Calls that run against the direction of the folder dependencies, each through one
// slot. Subsystems depend on lower folders only (base <- app <- storage, net <- desktop
// <- converter <- profiles <- runconf <- controller <- core <- ...); where a lower
// subsystem must reach a higher one, it calls a slot here, and the wiring fills every
// slot at start-up (wiring/backend). Each slot says which cycle it breaks.
//
// A slot is empty until the wiring fills it (tests that build a bare application
// handle see them empty); callers say what an empty slot means for them.
//
// Blocking: slots returning plain values may touch the database or files; callers run
// them on the blocking pool. `Task` slots are awaited on the runtime.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::app::services {

struct Services {
  // The core lifecycle, for the subsystems below it.
  struct Core {
    // profiles -> core: the mixed port of a running core, for a subscription download
    // routed through it; none while no core runs (the running state is reconciled).
    std::function<std::optional<std::uint16_t>(App&)> running_core_mixed_port;
    // runconf, controller -> core: the controller endpoint of the running core, else
    // the shared one (the running state is reconciled first). Read it through
    // `controller_endpoint` below.
    std::function<ControllerEndpoint(App&)> controller_endpoint;
    // profiles, runconf, controller -> core: hot-reloads the active configuration into
    // a running core after an override, profile or settings change; the refresh report.
    std::function<Task<nlohmann::json>(App&, AppState&)> refresh_active_config_after_override;
    // runconf -> core: restarts a running core after a settings section was saved: a
    // reply object, or an error text.
    std::function<Task<Result<nlohmann::json>>(App&, std::string window, AppState&, std::string label)>
        apply_saved_config;
  } core;

  // profiles -> runconf: empties the working-configuration caches after a profile's
  // overrides changed.
  struct Runconf {
    std::function<void()> invalidate_work_config_cache;
  } runconf;

  // converter -> profiles: stores a converted subscription as a profile: {success,
  // filePath} or a refusal.
  struct Profiles {
    std::function<Result<nlohmann::json>(const std::optional<std::string>& url, std::string_view content,
                                         const std::optional<std::string>& name)>
        save_subscription;
  } profiles;

  // every subsystem -> tray: rebuilds the tray's menu after a change; reports its own
  // failures.
  struct Tray {
    std::function<void(App&, const std::string& reason)> refresh_tray_menu_after;
    // Starts the background refresh of the tray's proxy snapshot and returns at once;
    // empty (nothing to refresh) while there is no tray.
    std::function<void(App&)> schedule_tray_proxy_snapshot_refresh;
  } tray;

  // Calls the tray's refresh, or records the reason while there is no tray.
  void refresh_tray(App& app, const std::string& reason);
  // The reasons recorded while there was no tray, in order.
  std::vector<std::string> recorded_tray_refreshes() const;

 private:
  mutable std::mutex recorded_mutex_;
  std::vector<std::string> recorded_;
};

// The registered Services, made empty on first use.
Services& services(App& app);

// The controller endpoint of the running core; the shared endpoint while the core
// lifecycle is not wired (no core can run then).
ControllerEndpoint controller_endpoint(App& app);

}  // namespace quorvi::app::services

namespace quorvi {
using app::services::Services;
using app::services::services;
}  // namespace quorvi
