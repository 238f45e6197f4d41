#include "app/services.hpp"

#include <memory>

#include "core/lifecycle.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "profiles/profiles.hpp"

namespace quorvi {

void Services::refresh_tray(App& app, const std::string& reason) {
  if (tray.refresh_tray_menu_after) {
    tray.refresh_tray_menu_after(app, reason);
    return;
  }
  std::lock_guard lk(recorded_mutex_);
  recorded_.push_back(reason);
}

std::vector<std::string> Services::recorded_tray_refreshes() const {
  std::lock_guard lk(recorded_mutex_);
  return recorded_;
}

Services& install_services(App& app) {
  if (Services* existing = app.try_state<Services>()) return *existing;
  auto services = std::make_shared<Services>();
  // Each subsystem fills its slots here as it lands.
  auto& c = services->core;
  c.start_mihomo = core::lifecycle::start_mihomo;
  c.stop_mihomo_process = [](App& app) { return core::lifecycle::stop_mihomo_process(app, app_state(app)); };
  c.reload_mihomo_config = core::lifecycle::reload_mihomo_config;
  c.startup_mihomo_config = [](App& app) -> Result<std::optional<std::string>> {
    auto path = core::core_lifecycle_commands::startup_mihomo_config(app);
    if (!path) return fail(std::move(path.error()));
    return std::optional<std::string>(std::move(*path));
  };
  c.refresh_active_config_after_override = core::core_lifecycle_commands::refresh_active_config_after_override;
  auto& p = services->profiles;
  p.read_last_config = [](App&) { return profiles::read_last_config(); };
  p.save_last_config = [](App&, const std::string& path) { return profiles::save_last_config(path); };
  p.resolve_subscription_path = [](App&, const std::string& text) { return profiles::resolve_subscription_path(text); };
  p.config_content = [](App&, const std::string& path) { return profiles::config_content(path); };
  p.current_active_config = [](App&, AppState& state) { return profiles::current_active_config(state); };
  p.emit_active_config_changed = [](App& app, const std::string& path) {
    profiles::emit_active_config_changed(app, path);
  };
  app.manage(services);
  return *services;
}

Services& services(App& app) { return app.state<Services>(); }

}  // namespace quorvi
