#pragma once
// The operations of neighbouring subsystems that the shell's own commands call (core
// start, stop and reload; the active profile; the tray's menu refresh; the controller
// plugin's socket path), reached through one registered `Services` object so that
// each subsystem plugs its functions in where it lands and tests can script them.
//
// Each slot is empty until its owner fills it in `install_services` (services.cpp;
// one line per operation). A command that needs an empty slot is not served yet: it
// answers the unsupported reply, never a fake success. The tray refresh is the one
// exception: without a tray it only records its reason (no reply depends on it).
//
// Blocking: slots returning plain values may touch the database or files; callers run
// them on the blocking pool. `Task` slots are awaited on the runtime.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi {

struct Services {
  // Core lifecycle.
  struct Core {
    // Starts the core with a configuration path (possibly empty; a running core is
    // replaced): a reply object with `success` (and `error`), or an error text.
    std::function<Task<Result<nlohmann::json>>(App&, AppState&, std::string path)> start_mihomo;
    // Stops the core and records it as not running.
    std::function<Task<VoidResult>(App&)> stop_mihomo_process;
    // Hot-reloads the running core under the reload lock: a reply object, or an error
    // text.
    std::function<Task<Result<nlohmann::json>>(App&, AppState&, std::string path)> reload_mihomo_config;
    // The configuration path the core would start with at launch (blocking).
    std::function<Result<std::optional<std::string>>(App&)> startup_mihomo_config;
    // Reloads the active configuration into a running core after an override change:
    // the refresh report object.
    std::function<Task<nlohmann::json>(App&, AppState&)> refresh_active_config_after_override;
  } core;

  // Profiles and subscriptions (all blocking).
  struct Profiles {
    std::function<Result<std::optional<std::string>>(App&)> read_last_config;
    std::function<VoidResult(App&, const std::string& path)> save_last_config;
    std::function<Result<std::optional<std::string>>(App&, const std::string& text)> resolve_subscription_path;
    std::function<Result<std::string>(App&, const std::string& path)> config_content;
    std::function<std::optional<std::string>(App&, AppState&)> current_active_config;
    std::function<void(App&, const std::string& path)> emit_active_config_changed;
  } profiles;

  // Tray: rebuilds the menu after a change; reports its own failures.
  struct Tray {
    std::function<void(App&, const std::string& reason)> refresh_tray_menu_after;
    // Starts the background refresh of the tray's proxy snapshot and returns at once;
    // empty (nothing to refresh) while there is no tray.
    std::function<void(App&)> schedule_tray_proxy_snapshot_refresh;
  } tray;

  // Controller plugin: replaces its socket path (under its write lock) and empties its
  // connection pool; fails with "Connection pool not initialized" when there is none.
  struct Plugin {
    std::function<Task<VoidResult>(App&, std::string socket_path)> set_socket_path;
  } plugin;

  // Calls the tray's refresh, or records the reason while there is no tray.
  void refresh_tray(App& app, const std::string& reason);
  // The reasons recorded while there was no tray, in order.
  std::vector<std::string> recorded_tray_refreshes() const;

 private:
  mutable std::mutex recorded_mutex_;
  std::vector<std::string> recorded_;
};

// Registers a `Services` with every operation of the landed subsystems filled in.
// Returns the registered object (for tests that script more slots).
Services& install_services(App& app);
// The registered Services (a programming error, fatal, when there are none).
Services& services(App& app);

}  // namespace quorvi
