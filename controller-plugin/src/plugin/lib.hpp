#pragma once
// The controller plugin "mihomo": its builder, its set-up and the endpoint re-sync.
//
//   app.register_plugin(plugin::Builder()
//                           .protocol(plugin::Protocol::Ipc)
//                           .socket_path(endpoint.socket_path)
//                           .pool_config(config)
//                           .build());
//   app.run_plugin_setups();  // creates CONNECTION_POOL and the managed MihomoState
//
// The set-up opens no socket: the first request opens the first connection.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "plugin/commands.hpp"
#include "plugin/ipc.hpp"
#include "plugin/mihomo.hpp"

namespace quorvi::plugin {

class Builder {
 public:
  // Defaults: host "127.0.0.1", port 9090, no secret, no socket path, protocol Tcp, and
  // the default pool configuration (AddPermit, 3, 20, 60 s, 60 s).
  Builder() = default;

  Builder& protocol(Protocol value);
  Builder& socket_path(std::string value);
  Builder& pool_config(IpcPoolConfig value);
  // Not used by the application; test hosts talk to a TCP controller with them.
  Builder& host(std::optional<std::string> value);
  Builder& port(std::optional<std::uint16_t> value);
  Builder& secret(std::optional<std::string> value);

  // The plugin: its commands and its set-up.
  Plugin build();

 private:
  std::optional<std::string> host_ = "127.0.0.1";
  std::optional<std::string> secret_;
  std::optional<std::string> socket_path_;
  std::optional<IpcPoolConfig> pool_config_;
  std::optional<std::uint16_t> port_ = 9090;
  Protocol protocol_ = Protocol::Tcp;
};

// The set-up's failure when a pool exists already in this process.
inline constexpr std::string_view kPoolInitFailedText =
    "Failed to initialize IPC connection pool: Connection pool init failed";

// The endpoint re-sync at core start: under the write lock of `MihomoState`, points the
// plugin at `socket_path` and empties the pool. "Connection pool not initialized" when
// there is no pool (the new path stays set). `MihomoState` must be managed.
Task<VoidResult> sync_endpoint(App& app, std::string socket_path);

}  // namespace quorvi::plugin
