#pragma once
// The controller family's views of the core's replies: groups and their selected
// nodes, the proxies payload the pages show, the providers the active configuration
// declares, and the failure text of a reply.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/state.hpp"

namespace quorvi::controller::mihomo_controller {

// --- Proxy and group views (plain functions; none fails) ---------------------------

// A group: a non-empty `all` array, or one of the twelve group type names.
bool proxy_is_group(const nlohmann::json& entry);
// DIRECT, REJECT and PASS in any ASCII case; the name is not trimmed.
bool is_builtin_proxy_name(std::string_view name);
// The node the named group finally selects, following groups up to depth 9.
std::optional<std::string> resolve_proxy_now(const nlohmann::json& proxies, std::string_view name, unsigned depth = 0);
// For a table read entry by entry: the name whose entry `resolve_proxy_now` of `name`
// still has to look up, or none once the table holds every entry it looks at (it then
// answers what it would for the whole table).
std::optional<std::string> selection_entry_wanted(const nlohmann::json& proxies, std::string_view name,
                                                  unsigned depth = 0);
// {name, now, nodes: [{delay, name, port, server, type}], type}. The core sends no
// server, port or delay: a node's address comes from `addresses` (name to {server,
// port}, the configuration's proxies) and its delay from its newest history sample.
nlohmann::json proxy_group_for_compat(std::string_view name, const nlohmann::json& entry,
                                      const nlohmann::json& proxies,
                                      const nlohmann::json& addresses = nlohmann::json::object());
// The /proxies payload with `groups` (PROXY, GLOBAL, then the others in byte order)
// and `selected`.
nlohmann::json proxies_payload_for_compat(nlohmann::json reply,
                                          const nlohmann::json& addresses = nlohmann::json::object());
// Name to {server, port} of the active configuration's `proxies` list; empty when it
// cannot be read. Blocking (profile store).
nlohmann::json active_proxy_addresses(App& app, AppState& state);
// What the two functions below read of a /proxies body, read without building the
// whole body: {proxies: {NAME: {now, type, all}}} with, of each entry, `now` and `type`
// when they are texts and `all` (as one element) when it is a non-empty array; entries
// with none of `now`, a group type or such an `all` are left out. The functions answer
// the same for this view as for the whole body. A body that is not JSON (or nests too
// deep) gives a discarded value; one without a `proxies` object gives an empty object.
nlohmann::json proxies_selection_view(std::string_view body);
std::optional<std::string> current_node_from_proxies_response(const nlohmann::json& reply,
                                                              const std::optional<std::string>& mode);
std::optional<std::string> current_node_from_proxies_response_ordered(const nlohmann::json& reply,
                                                                      const std::vector<std::string>& group_names,
                                                                      const std::optional<std::string>& mode);
// The group that function tries first: GLOBAL in global mode, else the first name that
// is not GLOBAL (in any case); none when there is no such name.
std::optional<std::string> first_selection_group(const std::vector<std::string>& group_names,
                                                 const std::optional<std::string>& mode);
// The trimmed, lower-case `mode` of a /configs reply.
std::optional<std::string> runtime_mode_from_configs(const nlohmann::json& reply);

// Read from the active configuration (the running core's, else the last one); absent
// when it cannot be found, read or parsed. Blocking (profile store).
std::optional<std::vector<std::string>> active_proxy_group_names(App& app, AppState& state);
std::optional<std::set<std::string>> active_provider_names(App& app, AppState& state, std::string_view section);
// Keeps the configuration's own providers, or without names the file and http ones.
nlohmann::json filter_provider_payload(nlohmann::json payload, const std::optional<std::set<std::string>>& names);
// The same for a reply body's text: `filter_provider_payload` of its parse (null for a
// blank body, the text itself where it is not JSON), without ever building the entries
// it drops. A large profile's core lists every proxy in its built-in providers, which
// are dropped: built whole, they held tens of megabytes for the moment of the filter.
nlohmann::json filter_provider_body(std::string_view body, const std::optional<std::set<std::string>>& names);

// --- Replies -----------------------------------------------------------------------

// Absent for an ok reply; else the first text of error, errorBody, data.error,
// data.message, statusText, text (trimmed), or "{fallback} (HTTP {status})", or the
// fallback.
std::optional<std::string> http_failure(const nlohmann::json& reply, std::string_view fallback);

}  // namespace quorvi::controller::mihomo_controller
