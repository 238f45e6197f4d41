#pragma once
// Where the core's traffic really goes under the current selection (`resolveProxyEntry`):
// the node the selection ends on, the node the core dials first (the end of a
// `dialer-proxy` chain), that entry server's host and public IPv4 address, and how the
// address was learnt: the core's own new TCP connection while it runs a delay test of
// the node ("tcp"), the IPv4 literal of the node's `server` ("config"), or a DNS lookup
// of its host with the core's own nameservers ("dns"). Problems are short codes in
// `error`; the call itself never fails and keeps nothing between calls.
//
// The pure walks over the core's proxies map and its working configuration are here
// too, so they can be tested without a core.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"
#include "controller/tcp_table.hpp"

namespace quorvi::controller::proxy_entry {

// Error codes (the interface maps them to its own texts).
inline constexpr std::string_view kCoreUnavailable = "core_unavailable";
inline constexpr std::string_view kConfigUnavailable = "config_unavailable";
inline constexpr std::string_view kNoSelection = "no_selection";
inline constexpr std::string_view kSelectionCycle = "selection_cycle";
inline constexpr std::string_view kNodeNotFound = "node_not_found";
inline constexpr std::string_view kNoEntry = "no_entry";
inline constexpr std::string_view kNodeConfigUnavailable = "node_config_unavailable";
inline constexpr std::string_view kUnroutableAddress = "unroutable_address";
inline constexpr std::string_view kIpv6Only = "ipv6_only";
inline constexpr std::string_view kDnsFailed = "dns_failed";

// A walk follows at most this many links.
inline constexpr int kMaxLinks = 31;
// Provider files larger than this are not read.
inline constexpr std::uintmax_t kProviderFileLimit = 8'388'608;

inline constexpr std::chrono::milliseconds kProbeLimit{5000};
inline constexpr std::chrono::milliseconds kTick{40};
inline constexpr std::chrono::milliseconds kWatchLimit{5200};
inline constexpr std::chrono::seconds kLookupLimit{10};

// The reply record, in its field order; written with the keys sorted like every reply.
struct ProxyEntry {
  std::optional<std::string> node;
  std::optional<std::string> entry_node;
  std::optional<std::string> host;
  std::optional<std::string> ip;
  bool private_dns = false;
  std::optional<std::string_view> source;
  std::optional<std::string_view> error;

  nlohmann::json to_json() const;
};

// Node name -> definition; the first definition of a name wins.
using ConfiguredNodes = std::unordered_map<std::string, nlohmann::json>;

struct Nameservers {
  std::vector<std::string> servers;
  bool proxy_server = false;  // from the settings for resolving proxy server names
};

// --- The resolver --------------------------------------------------------------------

Task<ProxyEntry> resolve(App& app);

// Watches the core's connections while it runs a delay test of `node`: the public
// address of its new connection, or none.
Task<std::optional<std::uint32_t>> observe_entry(Runtime& runtime, std::optional<std::uint32_t> pid,
                                                 ControllerEndpoint endpoint, std::string node, bool port_known,
                                                 std::uint16_t port, std::optional<std::uint32_t> literal);

// The entry address among the new connections: public ones on the known port; the
// literal when among them, else the only address there is.
std::optional<std::uint32_t> select_candidate(const tcp_table::EndpointSet& candidates, bool port_known,
                                              std::uint16_t port, std::optional<std::uint32_t> literal);

// The delay probe's target for `node`: the test address first, then the time limit.
std::string probe_path(std::string_view node, std::string_view test_address);

// --- The walks -----------------------------------------------------------------------

bool is_builtin(std::string_view name);
std::optional<std::string> primary_group(const nlohmann::json& config, const nlohmann::json& proxies,
                                         std::string_view mode);
// The selected node, or an error code.
Result<std::string> resolve_node(const std::string& start, const nlohmann::json& proxies);
// The configuration's own nodes, then the providers' (key order; inline `payload`
// before the `path` file). A `path` is read only when it lies inside `mihomo_dir`.
ConfiguredNodes configured_nodes(const nlohmann::json& config, const std::filesystem::path& mihomo_dir);
void add_nodes(ConfiguredNodes& nodes, const nlohmann::json& value);
// The first hop of the node's `dialer-proxy` chain, or an error code.
Result<std::string> entry_node(const std::string& node, const nlohmann::json& proxies, const ConfiguredNodes& nodes);
Nameservers nameservers(const nlohmann::json& config, std::string_view host);
std::vector<std::string> strings(const nlohmann::json& value);

// The entry's port as a number: a non-negative integer, or a decimal text with an
// optional "+"; none otherwise (range checks are the caller's).
std::optional<std::uint64_t> read_port(const nlohmann::json& value);
// The entry's host: `server` trimmed, then its leading "[" and trailing "]" removed.
std::optional<std::string> entry_host(const nlohmann::json& definition);

// The compat family: `resolveProxyEntry`, arguments not read.
const app::compat::FamilyTable& family();

}  // namespace quorvi::controller::proxy_entry
