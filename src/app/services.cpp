/*
 * Serves calls through the slots of the managed Services object: while a slot is empty, a tray
 * refresh is recorded under a mutex and an endpoint request gets the shared endpoint.
 */
#include "app/services.hpp"

#include <memory>

namespace quorvi::app::services {

void Services::refresh_tray(App& app, const std::string& reason) {
  // Returning here keeps the slot's call outside the mutex below.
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

Services& services(App& app) { return app.state_or_create<Services>(); }

ControllerEndpoint controller_endpoint(App& app) {
  const auto& endpoint = services(app).core.controller_endpoint;
  return endpoint ? endpoint(app) : shared_endpoint();
}

}  // namespace quorvi::app::services
