#pragma once
// Start-up's registration of the controller plugin "mihomo" (step 4 of the start): the
// Unix socket of the shared controller endpoint, with the application's pool limits.
// The desktop shell and the headless driver both call it before running the plugin
// set-ups; it also connects the endpoint re-sync (`sync_mihomo_plugin_endpoint`).
#include "app/app.hpp"
#include "plugin/ipc.hpp"
#include "base/result.hpp"

namespace quorvi {

// Wait without limit for a free permit, keep 3 idle connections, 32 permits, close
// connections idle for 60 s, clean up every 60 s.
plugin::IpcPoolConfig application_pool_config();

// Builds the plugin with protocol Ipc and the shared endpoint's socket path (making its
// folder), registers it, and fills the services' socket-path slot.
VoidResult register_controller_plugin(App& app);

}  // namespace quorvi
