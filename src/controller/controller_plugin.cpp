/*
 * Registers the controller plugin over Ipc with the application's pool limits, and later points it
 * at another socket. The second step needs the plugin's managed state, so it comes after set-up.
 */
#include "controller/controller_plugin.hpp"

#include <utility>

#include "app/state.hpp"
#include "plugin/lib.hpp"

namespace quorvi::controller::controller_plugin {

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
  return app.register_plugin(plugin::Builder()
                                 .protocol(plugin::Protocol::Ipc)
                                 .socket_path(endpoint.socket_path)
                                 .pool_config(application_pool_config())
                                 .build());
}

Task<VoidResult> sync_socket_path(App& app, std::string socket_path) {
  if (!app.try_state<plugin::MihomoState>()) co_return fail(plugin::models::Error::pool_not_initialized().text());
  // The path was taken by value, so it lives in this coroutine's frame while the sync is awaited;
  // `app` is a reference and has to outlive the call.
  co_return co_await plugin::sync_endpoint(app, std::move(socket_path));
}

}  // namespace quorvi::controller::controller_plugin
