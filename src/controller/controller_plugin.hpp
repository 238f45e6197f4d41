#pragma once
// Start-up's registration of the controller plugin "mihomo": the Unix socket of the
// shared controller endpoint, with the application's pool limits, and the re-pointing
// of the plugin when a core starts on a socket.
#include <string>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "base/result.hpp"
#include "plugin/ipc.hpp"

namespace quorvi::controller::controller_plugin {

// Wait without limit for a free permit, keep 3 idle connections, 32 permits, close
// connections idle for 60 s, clean up every 60 s.
plugin::IpcPoolConfig application_pool_config();

// Builds the plugin with protocol Ipc and the shared endpoint's socket path (making its
// folder) and registers it.
VoidResult register_controller_plugin(App& app);

// Points the plugin at `socket_path` and empties its connection pool; fails with
// "Connection pool not initialized" when the plugin was never set up.
Task<VoidResult> sync_socket_path(App& app, std::string socket_path);

}  // namespace quorvi::controller::controller_plugin
