#pragma once
// Readers of a profile as the core sees it: the order reader (groups, proxies and
// providers as the configuration declares them, overrides applied), the proxy-node
// reader, and the controller connection view both the node reader and the
// controller family answer.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi {
class App;
}

namespace quorvi::runconf::config_readers {

// {success, data: {configPath, providerProxies, proxies, proxyGroups, proxyProviders,
// ruleProviders}}: the orders the configuration declares, read from the working file
// when it was generated from this profile, else from the profile with its overrides.
// Without a path {success, data: {proxyGroups: []}}. Provider files are read only from
// inside the core's working folder (links resolved, at most 16 MiB). Blocks (overrides).
Result<nlohmann::json> parse_config_order(const std::optional<std::string>& path);
// The profile's groups and proxies in compact form with the controller connection
// (`apiConfig`: the view below plus `external-controller` null), or null when the
// profile cannot be read or is empty.
nlohmann::json parse_proxy_nodes_config(App& app, std::string_view path);

// How the pages reach the core's controller: {controllerHost: null, controllerMode:
// "ipc", controllerPort: null, httpFallback: false, secret, socketArg, socketPath}.
// Blocks (reads the settings store).
nlohmann::json controller_api_config(App& app);

}  // namespace quorvi::runconf::config_readers
