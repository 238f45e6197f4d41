/*
 * Condenses the core's replies and the profile's group order into the small model of groups and
 * nodes that the menu shows. fetch_tray_proxy_snapshot drives it: it checks that the core runs,
 * reads the mode from /configs, streams /proxies through SnapshotReader, reads the group order
 * from the configuration and hands the three to build_tray_proxy_snapshot. It returns the result
 * without storing it; the caller compares it with snapshot_changed and stores it. The stored copy
 * is shared state behind snapshot_mutex, and the read and write functions copy or move it under
 * that lock.
 */
#include "tray/snapshot.hpp"

#include <set>
#include <unordered_set>

#include "base/heap_trim.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"
#include "controller/mihomo_transport.hpp"
#include "controller/proxies_reader.hpp"
#include "core/config.hpp"
#include "core/running_state.hpp"
#include "profiles/paths.hpp"
#include "profiles/profiles.hpp"
#include "runconf/overrides.hpp"
#include "tray/state.hpp"
#include "tray/texts.hpp"

namespace quorvi::tray::snapshot {

using nlohmann::json;
using controller::mihomo_transport::kBackEnd;
using controller::mihomo_transport::reply_ok;
using controller::mihomo_transport::reply_payload;
using state::tray_state;

namespace {

std::string string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The core keeps a node's history oldest first: its newest sample is the last entry.
std::optional<std::int64_t> newest_delay(const json& proxy) {
  if (!proxy.is_object()) return std::nullopt;
  auto history = proxy.find("history");
  if (history == proxy.end() || !history->is_array() || history->empty()) return std::nullopt;
  const json& newest = history->back();
  if (!newest.is_object()) return std::nullopt;
  auto delay = newest.find("delay");
  if (delay == newest.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so those are sorted out first and
  // range-checked below; fractions and values beyond int64 give no delay.
  if (delay->is_number_integer() && !delay->is_number_unsigned()) return delay->get<std::int64_t>();
  if (delay->is_number_unsigned()) {
    const auto v = delay->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::vector<std::string> string_elements(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<TrayProxySnapshot> read_tray_proxy_snapshot(App& app) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.snapshot_mutex);
  return s.snapshot;
}

void write_tray_proxy_snapshot(App& app, std::optional<TrayProxySnapshot> value) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.snapshot_mutex);
  s.snapshot = std::move(value);
}

// Accepts three shapes: the proxies under data.proxies, under proxies, or as the object itself.
// The reply is taken by value so that the entries can be moved out of it; anything that is not an
// object gives an empty map.
ProxyMap proxy_map(json reply) {
  ProxyMap out;
  json* value = reply.is_object() && reply.contains("data") ? &reply["data"] : &reply;
  json* source = nullptr;
  if (value->is_object()) {
    auto proxies = value->find("proxies");
    source = (proxies != value->end() && proxies->is_object()) ? &*proxies : value;
  }
  if (!source) return out;
  for (auto it = source->begin(); it != source->end(); ++it) out.emplace(it.key(), std::move(it.value()));
  return out;
}

// A group without a proxies list is kept with no members, since its place still decides the order
// of the groups. Names are trimmed, and a group or member left blank is skipped.
GroupOrder group_order_from_config(const json& config) {
  GroupOrder out;
  if (!config.is_object()) return out;
  auto groups = config.find("proxy-groups");
  if (groups == config.end() || !groups->is_array()) return out;
  for (const auto& item : *groups) {
    if (!item.is_object()) continue;
    const std::string name(base::text_util::trim_unicode_whitespace(string_member(item, "name")));
    if (name.empty()) continue;
    std::vector<std::string> nodes;
    if (auto proxies = item.find("proxies"); proxies != item.end()) {
      for (auto& member : string_elements(*proxies)) {
        std::string trimmed(base::text_util::trim_unicode_whitespace(member));
        if (!trimmed.empty()) nodes.push_back(std::move(trimmed));
      }
    }
    out.emplace_back(name, std::move(nodes));
  }
  return out;
}

GroupOrder load_config_group_order(App&, const std::optional<std::string>& given) {
  // The configuration's tree goes once its groups are read: then its memory goes back too.
  base::heap_trim::LargeWork work;
  // Without a path, or when the configuration cannot be read or parsed, the order is empty and the
  // builder falls back on the core's data alone.
  std::string path;
  if (given && !base::text_util::is_blank(*given)) {
    path = std::string(base::text_util::trim_unicode_whitespace(*given));
  } else {
    auto last = profiles::read_last_config();
    if (!last || !*last) return {};
    path = std::move(**last);
  }
  auto text = profiles::config_content(path);
  if (!text) return {};
  work.bytes = text->size();
  // With no override in play only the groups are built: the proxies are most of a large
  // profile's tree.
  if (auto fingerprint = runconf::overrides::override_fingerprint_for_config(path); fingerprint && fingerprint->empty()) {
    auto groups = base::yaml_text::parse_config_selected(*text, {{"proxy-groups"}, {}});
    if (!groups || !groups->is_object()) return {};
    return group_order_from_config(*groups);
  }
  auto config = core::config::parse_user_config(*text);
  if (!config || !config->is_object()) return {};
  // Only the groups are read afterwards: keep those for a failed override pass instead
  // of a copy of the whole configuration.
  json original_groups = config->value("proxy-groups", json());
  // The configuration is moved into the override pass and cannot be read after it, so a failure
  // falls back on the groups saved above.
  if (auto applied = runconf::overrides::apply_overrides(path, std::move(*config))) {
    return group_order_from_config(*applied);
  }
  return group_order_from_config(json{{"proxy-groups", std::move(original_groups)}});
}

// Selects the groups, orders them and then orders each group's nodes. Candidates sit in a sorted
// set, so groups the configuration does not list follow the listed ones by name: candidates A, B,
// C with a configured order C, A give C, A, B.
TrayProxySnapshot build_tray_proxy_snapshot(const std::string& mode, const ProxyMap& proxies, const GroupOrder& order) {
  const std::string lower_mode = base::text_util::ascii_lower(mode);
  std::set<std::string, std::less<>> candidates;
  for (const auto& [name, proxy] : proxies) {
    if (!texts::is_selector_like(string_member(proxy, "type"))) continue;
    // In rule mode GLOBAL is left out, in global mode it is the one group kept; other modes do not
    // filter by name.
    if (lower_mode == "rule" && name == "GLOBAL") continue;
    if (lower_mode == "global" && name != "GLOBAL") continue;
    if (string_elements(proxy.is_object() ? proxy.value("all", json()) : json()).empty()) continue;
    candidates.insert(name);
  }

  std::vector<std::string> names;
  std::set<std::string, std::less<>> listed;
  for (const auto& [name, members] : order) {
    if (!candidates.contains(name)) continue;
    names.push_back(name);
    listed.insert(name);
  }
  for (const auto& name : candidates) {
    if (!listed.contains(name)) names.push_back(name);
  }
  // Cut after ordering, so the groups the configuration lists are the last to go.
  if (names.size() > kMaxGroups) names.resize(kMaxGroups);

  TrayProxySnapshot out;
  out.mode = mode;
  for (const auto& name : names) {
    // The lookup cannot fail, as the names come from the map itself, and the entry is an object
    // because a candidate needs a filled all list.
    const json& proxy = proxies.find(name)->second;
    const std::vector<std::string> all = string_elements(proxy.value("all", json()));
    const std::vector<std::string>* cfg = nullptr;
    for (const auto& entry : order) {
      if (entry.first == name) {
        cfg = &entry.second;
        break;
      }
    }
    std::vector<std::string> node_names;
    std::unordered_set<std::string> seen;
    const std::unordered_set<std::string> in_all(all.begin(), all.end());
    // Configured members come first in their own order, if the core still reports them, then the
    // rest of all. Configured B, X, A with all holding A, B, C gives B, A, C; seen drops repeats.
    if (cfg) {
      for (const auto& n : *cfg) {
        if (in_all.contains(n) && seen.insert(n).second) node_names.push_back(n);
      }
    }
    for (const auto& n : all) {
      if (seen.insert(n).second) node_names.push_back(n);
    }
    if (node_names.size() > kMaxNodes) node_names.resize(kMaxNodes);

    TrayProxyGroup group;
    group.name = name;
    if (auto now = proxy.find("now"); now != proxy.end() && now->is_string()) group.now = now->get<std::string>();
    for (const auto& n : node_names) {
      auto found = proxies.find(n);
      if (found == proxies.end()) continue;
      group.nodes.push_back(
          TrayProxyNode{n, newest_delay(found->second), texts::is_selector_like(string_member(found->second, "type"))});
    }
    if (group.nodes.empty()) continue;
    out.groups.push_back(std::move(group));
  }

  // The first main group decides the current node, and the search stops there even if it has no
  // choice. In that case the first group's choice is used, which may be empty too.
  for (const auto& group : out.groups) {
    if (texts::is_main_group(group.name)) {
      if (group.now) out.current_node = group.now;
      break;
    }
  }
  if (!out.current_node && !out.groups.empty()) out.current_node = out.groups.front().now;
  return out;
}

namespace {

// Reads a /proxies body keeping the snapshot's fields. Depth 4 is an entry's `all` or
// `history`, 5 a history sample.
class SnapshotReader final : public quorvi::controller::ProxiesReader<SnapshotReader> {
 public:
  // False when the body has no `proxies` object: the caller parses it whole.
  bool complete() { return proxies().has_value(); }
  // Call only after complete() has returned true: proxies() is dereferenced here and its content
  // moved out.
  json take() { return json{{"proxies", std::move(*proxies())}}; }

  void begin_entry() { entry_ = {}; }
  void entry_key(std::size_t depth, const std::string& name) {
    if (depth == 3) {
      field_ = name == "type"      ? Field::type
               : name == "now"     ? Field::now
               : name == "all"     ? Field::all
               : name == "history" ? Field::history
                                   : Field::other;
    }
    // Outside a history sample a key at this depth is ignored, so a delay key nested in another
    // field is not picked up.
    if (depth == 5 && in_sample_) delay_key_ = name == "delay";
  }
  // Drops what the field held, so when a key is repeated an earlier value does not survive a later
  // one of another kind.
  void entry_value(std::size_t depth) {
    if (depth == 3) {
      if (field_ == Field::type) entry_.type.reset();
      if (field_ == Field::now) entry_.now.reset();
      if (field_ == Field::all) entry_.all.reset();
      if (field_ == Field::history) entry_.newest = json();
    }
    // A history element that is not an object has no delay.
    if (depth == 4 && field_ == Field::history) entry_.newest = json();
    if (depth == 5 && in_sample_ && delay_key_) entry_.newest = json();
  }
  bool entry_string(std::size_t depth, std::string& text) {
    if (depth == 3 && (field_ == Field::type || field_ == Field::now)) {
      (field_ == Field::type ? entry_.type : entry_.now) = std::move(text);
      return true;
    }
    if (depth == 4 && field_ == Field::all && entry_.all) {
      entry_.all->push_back(std::move(text));
      return true;
    }
    return false;
  }
  bool entry_number(std::size_t depth, json& number) {
    if (depth != 5 || !in_sample_ || !delay_key_) return false;
    entry_.newest = std::move(number);
    return true;
  }
  // Opening an array starts all afresh, and each new sample clears the delay of the one before, so
  // the last sample counts: delays 120 and then 0 leave 0, which the menu shows as a timeout.
  void entry_open(std::size_t depth, bool is_object) {
    if (depth == 4 && !is_object && field_ == Field::all) entry_.all.emplace();
    if (depth == 4 && !is_object && field_ == Field::history) entry_.newest = json();
    if (depth == 5 && is_object && field_ == Field::history) {
      entry_.newest = json();  // a sample without a whole-number delay has none
      in_sample_ = true;
      delay_key_ = false;
    }
  }
  void entry_close(std::size_t depth) {
    if (depth == 5) in_sample_ = false;
  }
  void plain_entry(json& proxies, const std::string& name) { proxies[name] = nullptr; }  // present, nothing read
  // Writes the kept fields back in the shape of the core's own entry, with the history cut to one
  // sample. proxy_map, newest_delay and the builder therefore read this view and a wholly parsed
  // reply alike.
  void finish_entry(json& proxies, const std::string& name) {
    json kept = json::object();
    if (entry_.type && texts::is_selector_like(*entry_.type)) kept["type"] = std::move(*entry_.type);
    if (entry_.now) kept["now"] = std::move(*entry_.now);
    if (entry_.all) kept["all"] = std::move(*entry_.all);
    if (!entry_.newest.is_null()) kept["history"] = json::array({json{{"delay", std::move(entry_.newest)}}});
    proxies[name] = std::move(kept);
  }

 private:
  enum class Field { other, type, now, all, history };
  struct Entry {
    std::optional<std::string> type, now;
    std::optional<std::vector<std::string>> all;
    json newest;  // the last history sample's delay, when it is a whole number
  };
  bool in_sample_ = false;
  bool delay_key_ = false;
  Field field_ = Field::other;
  Entry entry_;
};

}  // namespace

json tray_proxies_view(std::string_view body) {
  SnapshotReader reader;
  if (!json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    return json(json::value_t::discarded);
  }
  if (!reader.complete()) return base::json_text::parse(body);
  return reader.take();
}

// A new delay alone counts as no change, which spares a rebuild. The refresh stores the fresh
// snapshot either way, so the next build shows the new delays.
bool snapshot_changed(const std::optional<TrayProxySnapshot>& stored, const TrayProxySnapshot& fresh) {
  if (!stored) return true;
  if (stored->mode != fresh.mode) return true;
  if (stored->current_node != fresh.current_node) return true;
  if (stored->groups.size() != fresh.groups.size()) return true;
  for (std::size_t i = 0; i < fresh.groups.size(); ++i) {
    const auto& a = stored->groups[i];
    const auto& b = fresh.groups[i];
    if (a.name != b.name || a.now != b.now || a.nodes.size() != b.nodes.size()) return true;
  }
  return false;
}

// An empty result means the core is stopped or a reply was unusable, and makes the refresh clear
// the stored snapshot.
Task<std::optional<TrayProxySnapshot>> fetch_tray_proxy_snapshot(App& app) {
  const bool running =
      co_await app.runtime().run_blocking([&app] { return core::running_state::sync_core_running_state(app); });
  if (!running) co_return std::nullopt;
  auto configs = co_await controller::mihomo_transport::request_inner(app, "/configs", std::nullopt, kBackEnd);
  if (!configs || !reply_ok(*configs)) co_return std::nullopt;
  std::string mode = "rule";
  if (const json& payload = reply_payload(*configs); payload.is_object()) {
    if (auto m = payload.find("mode"); m != payload.end() && m->is_string()) mode = m->get<std::string>();
  }
  mode = base::text_util::ascii_lower(mode);
  // Direct mode gives a snapshot without groups, not an empty result: once stored it hides the
  // submenu and keeps build_tray_proxy_menu from asking for a fetch on each build.
  if (mode == "direct") co_return TrayProxySnapshot{mode, {}, std::nullopt};
  // Every proxy of the profile is listed (megabytes for a large one): only what the menu
  // shows is kept of it.
  auto proxies_reply = co_await controller::mihomo_transport::request_inner(app, "/proxies", std::nullopt, kBackEnd,
                                                                            tray_proxies_view);
  if (!proxies_reply || !reply_ok(*proxies_reply)) co_return std::nullopt;
  ProxyMap proxies = proxy_map(std::move(*proxies_reply));
  if (proxies.empty()) co_return std::nullopt;
  // Reading the configuration blocks, so the group order is loaded on the blocking pool and not in
  // the coroutine itself.
  GroupOrder order = co_await app.runtime().run_blocking([&app] {
    const auto facts = texts::tray_core_snapshot(app);
    return load_config_group_order(app, facts.config_path);
  });
  co_return build_tray_proxy_snapshot(mode, proxies, order);
}

}  // namespace quorvi::tray::snapshot
