/*
 * Assembles the back end on one application handle, in an order where the plug-ins' set-ups come
 * last and so find the service slots filled and the IPC command registered. The slots are
 * callables stored in the handle's Services. Most of them point straight at a subsystem's
 * function, and a few are wrapped in a lambda that adapts the signature or adds a check.
 */
#include "wiring/backend.hpp"

#include <optional>
#include <utility>

#include "app/services.hpp"
#include "app/state.hpp"
#include "controller/controller_plugin.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "core/running_state.hpp"
#include "profiles/profiles.hpp"
#include "runconf/config_cache.hpp"
#include "runconf/runtime_config.hpp"
#include "tray/refresh.hpp"
#include "wiring/app_setup.hpp"
#include "wiring/router.hpp"

namespace quorvi::wiring::backend {

void fill_services(App& app) {
  Services& s = services(app);
  s.core.running_core_mixed_port = [](App& a) -> std::optional<std::uint16_t> {
    // Synchronising the running state comes first, so the port is read only when a core is found
    // running; otherwise the caller gets nullopt and not the port of a stopped core.
    if (!core::running_state::sync_core_running_state(a)) return std::nullopt;
    return runconf::runtime_config::mihomo_mixed_port();
  };
  s.core.controller_endpoint = core::running_state::active_runtime_controller_endpoint;
  s.core.refresh_active_config_after_override = core::core_lifecycle_commands::refresh_active_config_after_override;
  s.core.apply_saved_config = core::core_lifecycle_commands::apply_saved_config;
  s.runconf.invalidate_work_config_cache = [] { runconf::config_cache::invalidate_runtime_work_config_cache(); };
  // The slot takes three arguments while the function takes four; the last is fixed to null for
  // everyone who saves through the slot.
  s.profiles.save_subscription = [](const std::optional<std::string>& url, std::string_view content,
                                    const std::optional<std::string>& name) {
    return profiles::save_subscription(url, content, name, nullptr);
  };
  s.tray.refresh_tray_menu_after = tray::refresh::refresh_tray_menu_after;
  s.tray.schedule_tray_proxy_snapshot_refresh = tray::refresh::schedule_tray_proxy_snapshot_refresh;
}

VoidResult install_backend(App& app, const BackendOptions& options) {
  // The managed state comes before every plug-in.
  register_app_state(app);
  app_setup::register_deep_link_plugin(app, options.args);
  if (options.controller_plugin) {
    // On the shared endpoint's socket (which also makes the socket's private folder),
    // with the application's pool limits.
    if (auto registered = controller::controller_plugin::register_controller_plugin(app); !registered)
      return registered;
  }
  // A failed controller registration has returned by now, with no slot filled and no command
  // registered; the state and deep-link plug-in registered before it stay on the handle.
  fill_services(app);
  router::register_command(app);
  return app.run_plugin_setups();
}

}  // namespace quorvi::wiring::backend
