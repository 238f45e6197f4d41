#pragma once
// The controller compat family behind the pages' proxy, provider,
// connection and configuration views, the proxy and group views the tray shares, the
// connection summary and traffic statistics, and the GeoData patch that is written into
// the active profile instead of being sent to the core.
//
// Every controller request goes through `request_inner` (mihomo_transport.hpp). Replies
// reach the page unchanged: several methods answer bare values (getProxies' payload,
// testNodeDelay's number, the summary, the traffic reply, requestMihomoAPI's
// ControllerReply). Error texts of `request_inner` end a method unchanged.
//
// Events, emitted to every listener: node-changed {groupName, nodeName},
// test-all-nodes {}, connections-update (the summary), connections-closed {},
// traffic-update (the traffic reply).
//
// The family keeps the node last selected in the main group and the last traffic
// totals in a managed state of its own. The views of proxies, groups and providers the
// methods build on are declared in mihomo_controller_views.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::controller::mihomo_controller {

// --- Connections and traffic -------------------------------------------------------

// {activeConnections, connections, currentNode, downloadTotal, statsValid,
// uploadTotal}; never fails (failed requests give empty members).
Task<nlohmann::json> fetch_connections_info(App& app, AppState& state);
// The controller-access members of a probe reply that it has.
nlohmann::json controller_probe_payload(const nlohmann::json& probe);

// The node last known to be selected in the main group ("GLOBAL" or "PROXY"), shared
// with the tray.
std::optional<std::string> selected_node(App& app);
void set_selected_node(App& app, std::string node);

// --- GeoData patch -----------------------------------------------------------------

// What the patch needs of the profile store and the core lifecycle.
struct GeodataStore {
  // The running core's configuration, else the last one; none when there is none.
  std::function<Task<std::optional<std::string>>()> active_config;
  std::function<Task<Result<nlohmann::ordered_json>>(std::string path)> config_yaml;
  std::function<Task<VoidResult>(std::string path, nlohmann::ordered_json root)> save_config_yaml;
  // refresh_active_config_after_override's report.
  std::function<Task<nlohmann::json>()> refresh;
};
// The real operations of the application.
GeodataStore geodata_store(App& app, AppState& state);

// Applies the members in byte order (camelCase names become the core's keys; null
// removes a key, the last entry taking its place; a set keeps the key's place).
void apply_geodata_patch(nlohmann::ordered_json& root, const nlohmann::json& patch);
// Saves the patch into the active profile, then reloads: a reply shaped like a
// ControllerReply ({data, ok, status, statusText, text}), or an error text.
Task<Result<nlohmann::json>> patch_geodata_config(GeodataStore store, nlohmann::json patch);
Task<Result<nlohmann::json>> patch_active_geodata_config(App& app, AppState& state, nlohmann::json patch);

// --- The family --------------------------------------------------------------------

// One method by name, outside the router. Unknown names fail with "Unsupported Mihomo
// controller method: {name}".
Task<Result<Reply>> dispatch_compat_call(std::string method, nlohmann::json args, App& app, AppState& state);
// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::controller::mihomo_controller
