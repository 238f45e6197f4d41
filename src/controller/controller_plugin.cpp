#include "controller/controller_plugin.hpp"

#include "plugin/lib.hpp"
#include "app/services.hpp"
#include "app/state.hpp"

namespace quorvi {

plugin::IpcPoolConfig application_pool_config() {
  plugin::IpcPoolConfig config;
  config.when_full = plugin::PoolFullPolicy::wait_forever();
  config.min_idle = 3;
  config.max_connections = 32;
  config.idle_timeout = std::chrono::seconds(60);
  config.cleanup_interval = std::chrono::seconds(60);
  return config;
}

VoidResult register_controller_plugin(App& app) {
  const ControllerEndpoint endpoint = shared_endpoint();
  auto registered = app.register_plugin(plugin::Builder()
                                            .protocol(plugin::Protocol::Ipc)
                                            .socket_path(endpoint.socket_path)
                                            .pool_config(application_pool_config())
                                            .build());
  if (!registered) return registered;
  install_services(app).plugin.set_socket_path = [](App& a, std::string socket_path) {
    return plugin::sync_endpoint(a, std::move(socket_path));
  };
  return {};
}

}  // namespace quorvi
