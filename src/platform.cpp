/*
 * Reports the system-proxy status from the stored setting alone; a failed read or a value that is
 * not a boolean counts as disabled.
 */
#include "platform.hpp"

#include "storage.hpp"

namespace quorvi::platform {

nlohmann::json system_proxy_status(App&) {
  auto stored = storage::setting("systemProxyEnabled", false);
  const bool enabled = stored && stored->is_boolean() && stored->get<bool>();
  return nlohmann::json{{"success", true}, {"enabled", enabled}, {"host", nullptr}, {"port", nullptr}, {"source", "stored"}};
}

}  // namespace quorvi::platform
