/*
 * Collects the plugin's settings in a builder and packs them into a plugin whose set-up runs
 * later, against the app. The set-up installs the process-wide connection pool first, then hands
 * the app a state holding the endpoint settings. The re-sync changes the socket path in that state
 * and empties the same pool, so the set-up must have run before it.
 */
#include "plugin/lib.hpp"

namespace quorvi::plugin {

Builder& Builder::protocol(Protocol value) {
  protocol_ = value;
  return *this;
}
Builder& Builder::socket_path(std::string value) {
  socket_path_ = std::move(value);
  return *this;
}
Builder& Builder::pool_config(IpcPoolConfig value) {
  pool_config_ = value;
  return *this;
}
Builder& Builder::host(std::optional<std::string> value) {
  host_ = std::move(value);
  return *this;
}
Builder& Builder::port(std::optional<std::uint16_t> value) {
  port_ = value;
  return *this;
}
Builder& Builder::secret(std::optional<std::string> value) {
  secret_ = std::move(value);
  return *this;
}

namespace {

struct SetupValues {
  std::optional<std::string> host;
  std::optional<std::string> secret;
  std::optional<std::string> socket_path;
  IpcPoolConfig pool_config;
  std::optional<std::uint16_t> port;
  Protocol protocol;
};

VoidResult setup(App& app, const SetupValues& v) {
  IpcConnectionPool pool(v.pool_config);
  pool.start_clear_idle_conns_task(app.runtime().executor());
  // When a pool is installed already, the set-up ends here, before it creates or manages a state.
  if (!install_connection_pool(std::move(pool))) return fail(std::string(kPoolInitFailedText));
  auto state = std::make_shared<MihomoState>();
  state->mihomo.host = v.host;
  state->mihomo.secret = v.secret;
  state->mihomo.socket_path = v.socket_path;
  state->mihomo.port = v.port;
  state->mihomo.protocol = v.protocol;
  state->mihomo.connection_manager = plugin::models::ConnectionManager::create();
  app.manage(std::move(state));
  return {};
}

}  // namespace

Plugin Builder::build() {
  Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.commands = plugin_commands();
  // Moves the strings out of the builder, so build() is good for one call; an unset pool
  // configuration becomes the default one.
  SetupValues values{
      std::move(host_), std::move(secret_), std::move(socket_path_), pool_config_.value_or(IpcPoolConfig{}), port_,
      protocol_};
  plugin.setup = [values = std::move(values)](App& app) { return setup(app, values); };
  return plugin;
}

Task<VoidResult> sync_endpoint(App& app, std::string socket_path) {
  MihomoState& state = app.state<MihomoState>();
  auto guard = co_await state.lock.write();
  state.mihomo.socket_path = std::move(socket_path);
  IpcConnectionPool* pool = connection_pool();
  if (!pool) co_return fail(plugin::models::Error::pool_not_initialized().text());
  // Idle connections still lead to the previous socket, and a request would take one of them
  // before opening a new one.
  pool->clear_pool();
  co_return VoidResult{};
}

}  // namespace quorvi::plugin
