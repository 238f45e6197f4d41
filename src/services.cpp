/*
 * Keeps one Services object per App and routes tray refreshes: to the installed hook when there is
 * one, else into a mutex-guarded list of reasons that is read back as a copy.
 */
#include "services.hpp"

#include <memory>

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
  // A repeated call returns the object already managed, so references handed out earlier stay
  // current.
  if (Services* existing = app.try_state<Services>()) return *existing;
  auto services = std::make_shared<Services>();
  // Each subsystem fills its slots here as it lands.
  app.manage(services);
  return *services;
}

Services& services(App& app) { return app.state<Services>(); }

}  // namespace quorvi
