#pragma once
// The tray's proxy snapshot: a cached copy of the core's mode and its selectable
// groups, so that building the menu never waits for the core.
//
// The store, the refresh token and the in-flight flag live in the tray's managed state
// (tray/state.hpp). A reader always gets its own copy; the store's mutex is held only to
// copy a value in or out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"

namespace quorvi::tray::snapshot {

inline constexpr std::size_t kMaxGroups = 12;
inline constexpr std::size_t kMaxNodes = 40;

struct TrayProxyNode {
  std::string name;
  std::optional<std::int64_t> delay;  // the first `history` entry's delay
  bool is_group = false;
  bool operator==(const TrayProxyNode&) const = default;
};

struct TrayProxyGroup {
  std::string name;
  std::optional<std::string> now;  // an empty text counts as present
  std::vector<TrayProxyNode> nodes;
  bool operator==(const TrayProxyGroup&) const = default;
};

struct TrayProxySnapshot {
  std::string mode;  // ASCII lower case
  std::vector<TrayProxyGroup> groups;
  std::optional<std::string> current_node;
  bool operator==(const TrayProxySnapshot&) const = default;
};

using ProxyMap = std::map<std::string, nlohmann::json, std::less<>>;
using GroupOrder = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::optional<TrayProxySnapshot> read_tray_proxy_snapshot(App& app);
void write_tray_proxy_snapshot(App& app, std::optional<TrayProxySnapshot> value);

// The members of the reply's `proxies` object (under `data` when it has one), else of
// the object itself.
ProxyMap proxy_map(nlohmann::json reply);
// A /proxies body read for the snapshot alone: each entry keeps only what the menu reads
// (a selector-like `type`, `now`, the texts of `all`, the newest `history` delay), so
// that `build_tray_proxy_snapshot` over its `proxy_map` gives what it gives over the
// whole parse. A body without a `proxies` object is parsed whole; one that is not JSON
// is discarded (the reply then carries the text, as for the whole parse).
nlohmann::json tray_proxies_view(std::string_view body);
// The current configuration's `proxy-groups` after overrides, as (trimmed name, member
// names); any failure gives an empty list. Blocking.
GroupOrder load_config_group_order(App& app, const std::optional<std::string>& path);
GroupOrder group_order_from_config(const nlohmann::json& config);
TrayProxySnapshot build_tray_proxy_snapshot(const std::string& mode, const ProxyMap& proxies, const GroupOrder& order);
// Whether a new snapshot changes what the menu shows; node names, delays and group
// markers are not compared.
bool snapshot_changed(const std::optional<TrayProxySnapshot>& stored, const TrayProxySnapshot& fresh);
// Reads `/configs` and (unless the mode is "direct") `/proxies`; none when the core is
// not running or cannot be read.
Task<std::optional<TrayProxySnapshot>> fetch_tray_proxy_snapshot(App& app);

}  // namespace quorvi::tray::snapshot
