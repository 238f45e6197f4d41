// Proxy, group and provider views of the controller family, and its reply helpers.
#include "controller/mihomo_controller_views.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "app/services.hpp"
#include "base/heap_trim.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"
#include "controller/proxies_reader.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"

namespace quorvi::controller::mihomo_controller {

using nlohmann::json;

namespace {

constexpr unsigned kMaxSelectionDepth = 9;

constexpr std::array<std::string_view, 12> kGroupTypes{"Selector", "select",   "URLTest",     "url-test",
                                                       "Fallback", "fallback", "LoadBalance", "load-balance",
                                                       "Relay",    "relay",    "Smart",       "smart"};

using base::text_util::ascii_lower;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::text_util::starts_with_ascii_ci(a, b);
}

const json* member_of(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json& payload_of(const json& reply) {
  const json* data = member_of(reply, "data");
  return data ? *data : reply;
}

// The `proxies` map of a payload, when it is an object.
const json* proxies_map(const json& payload) {
  const json* map = member_of(payload, "proxies");
  return (map && map->is_object()) ? map : nullptr;
}

json copied_or(const json& entry, std::string_view name, json fallback) {
  const json* value = member_of(entry, name);
  return value ? *value : std::move(fallback);
}

std::optional<std::string> current_node_in(const json& proxies, const std::optional<std::string>& mode) {
  const std::string m = mode ? ascii_lower(*mode) : std::string();
  std::vector<std::string_view> candidates;
  if (m == "global") candidates = {"GLOBAL"};
  else if (m != "direct")
    candidates = {"PROXY", "GLOBAL"};
  for (std::string_view name : candidates) {
    if (auto node = resolve_proxy_now(proxies, name)) return node;
  }
  if (m == "global") return std::nullopt;
  for (const auto& [name, entry] : proxies.items()) {
    if (!proxy_is_group(entry)) continue;
    if (auto node = resolve_proxy_now(proxies, name)) return node;
  }
  return std::nullopt;
}

// The active configuration: the running core's configuration, else the last one.
std::optional<std::string> active_config_path(AppState& state) {
  std::optional<std::string> path =
      state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  if (!path) {
    auto last = profiles::read_last_config();
    if (!last || !*last) return std::nullopt;
    path = std::move(**last);
  }
  return path;
}

// The active configuration's text; none when there is none or it cannot be read.
std::optional<std::string> active_config_text(App&, AppState& state) {
  const auto path = active_config_path(state);
  if (!path) return std::nullopt;
  auto text = profiles::config_content(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The reads of the active configuration's text below run one at a time: each holds a
// decrypted copy of the whole text (a megabyte and more for a large profile) and its
// parse, and the pages' first reads come together. On a dashboard's start with a
// 10,000-proxy profile a dozen ran at once, 12 MB of copies at the main process's peak.
struct ActiveTextReads {
  std::mutex mutex;
};

std::unique_lock<std::mutex> one_text_read(App& app) {
  return std::unique_lock(app.state_or_create<ActiveTextReads>().mutex);
}

// One top-level section of the active configuration: absent when the configuration
// cannot be read or parsed; null when the section is missing. With `item_keys`, a list
// section's mapping items are built with those keys only.
std::optional<nlohmann::ordered_json> active_config_section(App& app, AppState& state, std::string_view key,
                                                            std::vector<std::string_view> item_keys = {}) {
  const auto turn = one_text_read(app);
  const auto text = active_config_text(app, state);
  if (!text) return std::nullopt;
  const bool shortened = !item_keys.empty();
  auto root = base::yaml_text::parse_selected(*text, {{key}, shortened ? key : std::string_view(), std::move(item_keys)});
  base::heap_trim::note_large_work(text->size());  // the caller reads the section and lets it go
  if (!root) return std::nullopt;
  if (!root->is_object()) return nlohmann::ordered_json(nullptr);
  const auto it = root->find(std::string(key));
  return it == root->end() ? nlohmann::ordered_json(nullptr) : std::move(*it);
}

}  // namespace

bool proxy_is_group(const json& entry) {
  if (const json* all = member_of(entry, "all"); all && all->is_array() && !all->empty()) return true;
  const json* type = member_of(entry, "type");
  if (!type || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return std::find(kGroupTypes.begin(), kGroupTypes.end(), text) != kGroupTypes.end();
}

bool is_builtin_proxy_name(std::string_view name) {
  return iequals(name, "DIRECT") || iequals(name, "REJECT") || iequals(name, "PASS");
}

std::optional<std::string> resolve_proxy_now(const json& proxies, std::string_view name, unsigned depth) {
  if (depth >= kMaxSelectionDepth || !proxies.is_object()) return std::nullopt;
  const auto it = proxies.find(name);
  if (it == proxies.end()) return std::nullopt;
  const json* now = member_of(*it, "now");
  if (!now || !now->is_string() || now->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& selected = now->get_ref<const std::string&>();
  if (const auto next = proxies.find(selected); next != proxies.end() && proxy_is_group(*next)) {
    if (auto deeper = resolve_proxy_now(proxies, selected, depth + 1)) return deeper;
  }
  return selected;
}

std::optional<std::string> selection_entry_wanted(const json& proxies, std::string_view name, unsigned depth) {
  if (depth >= kMaxSelectionDepth || !proxies.is_object()) return std::nullopt;
  const auto it = proxies.find(name);
  if (it == proxies.end()) return std::string(name);
  const json* now = member_of(*it, "now");
  if (!now || !now->is_string() || now->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& selected = now->get_ref<const std::string&>();
  const auto next = proxies.find(selected);
  if (next == proxies.end()) return selected;
  if (!proxy_is_group(*next)) return std::nullopt;
  return selection_entry_wanted(proxies, selected, depth + 1);
}

namespace {

// The delay of the newest sample: the core keeps `history` oldest first.
json newest_history_delay(const json& entry) {
  const json* history = member_of(entry, "history");
  if (!history || !history->is_array() || history->empty()) return nullptr;
  const json* delay = member_of(history->back(), "delay");
  return delay ? *delay : json(nullptr);
}

}  // namespace

json proxy_group_for_compat(std::string_view name, const json& entry, const json& proxies, const json& addresses) {
  json nodes = json::array();
  if (const json* all = member_of(entry, "all"); all && all->is_array()) {
    for (const json& element : *all) {
      if (!element.is_string()) continue;
      const std::string& node = element.get_ref<const std::string&>();
      const auto found = proxies.find(node);
      if (found == proxies.end()) continue;
      const json* address = member_of(addresses, node);
      const json none = json::object();
      const json& from = address ? *address : none;
      nodes.push_back(json{{"name", element},
                           {"type", copied_or(*found, "type", "")},
                           {"server", copied_or(*found, "server", copied_or(from, "server", ""))},
                           {"port", copied_or(*found, "port", copied_or(from, "port", 0))},
                           {"delay", copied_or(*found, "delay", newest_history_delay(*found))}});
    }
  }
  return json{{"name", name},
              {"type", copied_or(entry, "type", "")},
              {"now", copied_or(entry, "now", nullptr)},
              {"nodes", std::move(nodes)}};
}

json active_proxy_addresses(App& app, AppState& state) {
  json out = json::object();
  // Of each proxy only what is read here is built: the rest is most of a large profile.
  const auto section = active_config_section(app, state, "proxies", {"name", "server", "port"});
  if (!section || !section->is_array()) return out;
  for (const auto& entry : *section) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    const auto server = entry.find("server");
    const auto port = entry.find("port");
    json address = json::object();
    address["server"] = server != entry.end() && server->is_string() ? server->get<std::string>() : std::string();
    address["port"] = port != entry.end() && (port->is_number() || port->is_string()) ? json(*port) : json(0);
    out[name->get<std::string>()] = std::move(address);
  }
  return out;
}

json proxies_payload_for_compat(json reply, const json& addresses) {
  json payload = (reply.is_object() && reply.contains("data")) ? std::move(reply["data"]) : std::move(reply);
  const json* proxies = proxies_map(payload);
  if (!proxies) return payload;
  json groups = json::array();
  std::set<std::string_view> taken;
  for (std::string_view first : {std::string_view("PROXY"), std::string_view("GLOBAL")}) {
    const auto it = proxies->find(first);
    if (it == proxies->end() || !proxy_is_group(*it)) continue;
    taken.insert(first);
    groups.push_back(proxy_group_for_compat(first, *it, *proxies, addresses));
  }
  for (const auto& [name, entry] : proxies->items()) {
    if (taken.contains(name) || !proxy_is_group(entry)) continue;
    groups.push_back(proxy_group_for_compat(name, entry, *proxies, addresses));
  }
  const auto selected = current_node_in(*proxies, std::nullopt);
  payload["groups"] = std::move(groups);
  payload["selected"] = selected ? json(*selected) : json(nullptr);
  return payload;
}

namespace {

// Reads a /proxies body keeping only the selection view: an entry's `now`, `type` and
// whether its `all` has an element.
class SelectionReader final : public ProxiesReader<SelectionReader> {
 public:
  json take() {
    json out = json::object();
    if (proxies()) out["proxies"] = std::move(*proxies());
    return out;
  }

  void begin_entry() { entry_ = {}; }
  void entry_key(std::size_t depth, const std::string& name) {
    if (depth != 3) return;
    field_ = name == "now" ? Field::now : name == "type" ? Field::type : name == "all" ? Field::all : Field::other;
  }
  void entry_value(std::size_t depth) {
    if (depth == 3) {
      if (field_ == Field::now) entry_.now.reset();
      if (field_ == Field::type) entry_.type.reset();
      if (field_ == Field::all) entry_.all.reset();
    }
    if (depth == 4 && field_ == Field::all && entry_.all) entry_.all = true;
  }
  bool entry_string(std::size_t depth, std::string& text) {
    if (depth != 3) return false;
    if (field_ == Field::now) entry_.now = std::move(text);
    if (field_ == Field::type) entry_.type = std::move(text);
    if (field_ == Field::all) entry_.all.reset();
    return true;
  }
  bool entry_number(std::size_t, const json&) { return false; }
  void entry_open(std::size_t depth, bool is_object) {
    if (depth == 4 && !is_object && field_ == Field::all) entry_.all = false;
  }
  void entry_close(std::size_t) {}
  void plain_entry(json& proxies, const std::string& name) { proxies.erase(name); }  // replaced, or not an object
  void finish_entry(json& proxies, const std::string& name) {
    json kept = json::object();
    if (entry_.now) kept["now"] = std::move(*entry_.now);
    if (entry_.type) kept["type"] = std::move(*entry_.type);
    if (entry_.all && *entry_.all) kept["all"] = json::array({nullptr});
    if (kept.contains("now") || proxy_is_group(kept)) proxies[name] = std::move(kept);
  }

 private:
  enum class Field { other, now, type, all };
  struct Entry {
    std::optional<std::string> now, type;
    std::optional<bool> all;  // an array; true once it has an element
  };
  Field field_ = Field::other;
  Entry entry_;
};

}  // namespace

json proxies_selection_view(std::string_view body) {
  SelectionReader reader;
  if (!json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    return json(json::value_t::discarded);
  }
  return reader.take();
}

std::optional<std::string> current_node_from_proxies_response(const json& reply,
                                                              const std::optional<std::string>& mode) {
  const json* proxies = proxies_map(payload_of(reply));
  if (!proxies) return std::nullopt;
  return current_node_in(*proxies, mode);
}

std::optional<std::string> current_node_from_proxies_response_ordered(const json& reply,
                                                                      const std::vector<std::string>& group_names,
                                                                      const std::optional<std::string>& mode) {
  const json* proxies = proxies_map(payload_of(reply));
  if (!proxies) return std::nullopt;
  if (mode && iequals(*mode, "global")) return resolve_proxy_now(*proxies, "GLOBAL");
  std::optional<std::string> builtin;
  for (const std::string& name : group_names) {
    if (iequals(name, "global")) continue;
    auto node = resolve_proxy_now(*proxies, name);
    if (!node) continue;
    if (!is_builtin_proxy_name(*node)) return node;
    if (!builtin) builtin = std::move(node);
  }
  if (auto node = current_node_in(*proxies, mode)) return node;
  return builtin;
}

std::optional<std::string> first_selection_group(const std::vector<std::string>& group_names,
                                                 const std::optional<std::string>& mode) {
  if (mode && iequals(*mode, "global")) return std::string("GLOBAL");
  for (const std::string& name : group_names) {
    if (!iequals(name, "global")) return name;
  }
  return std::nullopt;
}

std::optional<std::string> runtime_mode_from_configs(const json& reply) {
  const json* mode = member_of(payload_of(reply), "mode");
  if (!mode || !mode->is_string()) return std::nullopt;
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(mode->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return ascii_lower(trimmed);
}

namespace {

std::vector<std::string> group_names_of(const nlohmann::ordered_json& section) {
  std::vector<std::string> names;
  if (!section.is_array()) return names;
  for (const auto& group : section) {
    if (!group.is_object()) continue;
    if (const auto hidden = group.find("hidden");
        hidden != group.end() && hidden->is_boolean() && hidden->get<bool>()) {
      continue;
    }
    const auto name = group.find("name");
    if (name == group.end() || !name->is_string()) continue;
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(name->get_ref<const std::string&>());
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  std::vector<std::string> ordered;
  const auto count = [&](std::string_view n) { return std::count(names.begin(), names.end(), n); };
  if (count("PROXY") > 0) ordered.emplace_back("PROXY");
  for (const auto& n : names) {
    if (n != "PROXY" && n != "GLOBAL") ordered.push_back(n);
  }
  for (auto i = count("GLOBAL"); i > 0; --i) ordered.emplace_back("GLOBAL");
  return ordered;
}

// The group names of the last configuration text read. The dashboard's polls ask for
// them every second or two: while a stored profile's stamp stays (its row not written
// since) they are answered without reading the text at all (a large stored
// profile is megabytes read and decrypted each time); otherwise a text that reads the
// same is not parsed again, and one that differs in any way is. Read and written only
// inside a text read's turn (one_text_read), which keeps it to one thread at a time.
struct GroupNamesCache {
  bool filled = false;
  std::optional<std::string> stamp;  // names the row: no two profiles share one
  std::size_t size = 0;
  std::size_t hash = 0;
  std::optional<std::vector<std::string>> names;
};

}  // namespace

std::optional<std::vector<std::string>> active_proxy_group_names(App& app, AppState& state) {
  // The text (and on a change its parse) goes with this call: then its room goes back too.
  base::heap_trim::LargeWork work;
  const auto turn = one_text_read(app);
  const auto path = active_config_path(state);
  if (!path) return std::nullopt;
  GroupNamesCache& cache = app.state_or_create<GroupNamesCache>();
  auto stamp = profiles::config_stamp(*path);
  if (cache.filled && stamp && cache.stamp == stamp) return cache.names;
  const auto text = profiles::config_content(*path);
  if (!text) return std::nullopt;
  work.bytes = text->size();
  const std::size_t hash = std::hash<std::string_view>{}(*text);
  cache.stamp = std::move(stamp);
  if (cache.filled && cache.size == text->size() && cache.hash == hash) return cache.names;
  std::optional<std::vector<std::string>> names;
  if (auto value = base::yaml_text::parse_top_level_value(*text, "proxy-groups")) {
    names = group_names_of(value->value_or(nullptr));
  }
  cache.filled = true;
  cache.size = text->size();
  cache.hash = hash;
  cache.names = names;
  return names;
}

std::optional<std::set<std::string>> active_provider_names(App& app, AppState& state, std::string_view section_key) {
  const auto section = active_config_section(app, state, section_key);
  if (!section) return std::nullopt;
  std::set<std::string> names;
  if (!section->is_object()) return names;
  for (const auto& [key, value] : section->items()) {
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(key);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  return names;
}

namespace {

// What decides whether a provider is kept: its `name`, and its vehicle type (from
// `vehicleType`, or `vehicle_type` when `vehicleType` is absent), each when a string.
struct ProviderFields {
  std::optional<std::string> name;
  bool has_vehicle_type = false;  // `vehicleType` present, whatever its value
  std::optional<std::string> vehicle_type;
  std::optional<std::string> vehicle_type_snake;
};

bool keep_provider(std::string_view key, const ProviderFields& f, const std::optional<std::set<std::string>>& names) {
  const auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return base::text_util::trim_unicode_whitespace(*text);
  };
  if (names) {
    const auto name = trimmed(f.name);
    return !names->empty() && (names->contains(std::string(key)) || (name && !name->empty() && names->contains(std::string(*name))));
  }
  const auto type = trimmed(f.has_vehicle_type ? f.vehicle_type : f.vehicle_type_snake);
  return type && (iequals(*type, "file") || iequals(*type, "http"));
}

ProviderFields provider_fields(const json& entry) {
  ProviderFields f;
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json* value = member_of(entry, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  f.name = text("name");
  f.has_vehicle_type = member_of(entry, "vehicleType") != nullptr;
  f.vehicle_type = text("vehicleType");
  f.vehicle_type_snake = text("vehicle_type");
  return f;
}

// First pass over a provider reply: each entry of its `providers` object in order, with
// the fields that decide whether it is kept. `plain` only for the usual shape (an object
// with one `providers` member, itself an object, and nothing nested too deep); anything
// else is left to the whole parse.
class ProviderScan final : public nlohmann::json_sax<json> {
 public:
  struct Entry {
    std::string key;
    ProviderFields fields;
  };
  std::vector<Entry> entries;
  bool plain() const { return top_object_seen_ && providers_members_ == 1 && providers_object_ && !odd_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      providers_key_ = name == "providers";
      if (providers_key_) ++providers_members_;
    }
    if (depth_ == 2 && in_providers_) entries.push_back({std::move(name), {}});
    if (depth_ == 3 && in_entry_) {
      field_ = name == "name"           ? Field::name
               : name == "vehicleType"  ? Field::vehicle_type
               : name == "vehicle_type" ? Field::vehicle_type_snake
                                        : Field::other;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    value(nullptr);
    if (++depth_ > base::json_text::kMaxDepth) return false;
    if (depth_ == 1) top_object_seen_ = true;
    if (depth_ == 2 && providers_key_) {
      providers_object_ = true;
      in_providers_ = true;
    }
    if (depth_ == 3 && in_providers_) in_entry_ = true;
    return true;
  }
  bool end_object() override {
    if (depth_ == 3) in_entry_ = false;
    if (depth_ == 2) in_providers_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(nullptr);
    if (depth_ == 0) odd_ = true;  // the body is not an object
    return ++depth_ <= base::json_text::kMaxDepth;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field { other, name, vehicle_type, vehicle_type_snake };

  // A value starts at the current depth; `text` when it is a string. As in the whole
  // parse, a later duplicate field replaces the earlier one.
  bool value(const std::string* text) {
    if (depth_ == 0 && !text) return true;  // the body's own object or array: start_* decides
    if (depth_ == 0) odd_ = true;
    if (depth_ == 1 && providers_key_) providers_object_ = false;  // this `providers` is no object (start_object resets it)
    if (depth_ == 3 && in_entry_) {
      ProviderFields& f = entries.back().fields;
      const auto set = [&](std::optional<std::string>& slot) {
        if (text) slot = *text;
        else
          slot.reset();
      };
      if (field_ == Field::name) set(f.name);
      if (field_ == Field::vehicle_type) {
        f.has_vehicle_type = true;
        set(f.vehicle_type);
      }
      if (field_ == Field::vehicle_type_snake) set(f.vehicle_type_snake);
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_seen_ = false;
  bool providers_key_ = false;
  int providers_members_ = 0;
  bool providers_object_ = false;
  bool in_providers_ = false;
  bool in_entry_ = false;
  bool odd_ = false;
  Field field_ = Field::other;
};

// Second pass: the whole value, less the entries of `providers` whose place in `keep`
// is false (never built: their keys and values are read past).
class ProviderBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  ProviderBuilder(json& result, const std::vector<bool>& keep) : Base(result, false), keep_(keep) {}

  bool null() { return skipping_ ? value_ended() : Base::null(); }
  bool boolean(bool v) { return skipping_ ? value_ended() : Base::boolean(v); }
  bool number_integer(number_integer_t v) { return skipping_ ? value_ended() : Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return skipping_ ? value_ended() : Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return skipping_ ? value_ended() : Base::number_float(v, s); }
  bool string(string_t& v) { return skipping_ ? value_ended() : Base::string(v); }
  bool binary(binary_t& v) { return skipping_ ? value_ended() : Base::binary(v); }
  bool key(string_t& name) {
    if (skipping_) return true;
    if (depth_ == 1) providers_key_ = name == "providers";
    if (depth_ == 2 && in_providers_) {
      const std::size_t at = next_++;
      if (at >= keep_.size() || !keep_[at]) {
        skipping_ = true;
        skip_depth_ = depth_;
        return true;
      }
    }
    return Base::key(name);
  }
  bool start_object(std::size_t n) {
    ++depth_;
    if (skipping_) return true;
    if (depth_ == 2 && providers_key_) in_providers_ = true;
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (skipping_) return value_ended();
    if (depth_ == 1) in_providers_ = false;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return skipping_ ? true : Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return skipping_ ? value_ended() : Base::end_array();
  }

 private:
  // A skipped entry's value ends with a scalar at its own depth, or when its object or
  // array closes back to it.
  bool value_ended() {
    if (depth_ == skip_depth_) skipping_ = false;
    return true;
  }

  const std::vector<bool>& keep_;
  std::size_t depth_ = 0;
  std::size_t next_ = 0;
  std::size_t skip_depth_ = 0;
  bool skipping_ = false;
  bool providers_key_ = false;
  bool in_providers_ = false;
};

}  // namespace

json filter_provider_payload(json payload, const std::optional<std::set<std::string>>& names) {
  json* providers = payload.is_object() && payload.contains("providers") ? &payload["providers"] : nullptr;
  if (!providers || !providers->is_object()) return payload;
  for (auto it = providers->begin(); it != providers->end();) {
    const bool keep = keep_provider(it.key(), provider_fields(it.value()), names);
    it = keep ? std::next(it) : providers->erase(it);
  }
  return payload;
}

json filter_provider_body(std::string_view body, const std::optional<std::set<std::string>>& names) {
  if (base::text_util::is_blank(body)) return nullptr;
  const auto whole = [&] {
    json parsed = base::json_text::parse(body);
    return parsed.is_discarded() ? json(std::string(body)) : filter_provider_payload(std::move(parsed), names);
  };
  ProviderScan scan;
  if (!json::sax_parse(body.begin(), body.end(), &scan, nlohmann::detail::input_format_t::json, /*strict=*/true) ||
      !scan.plain()) {
    return whole();
  }
  // Only the last of entries with the same key counts, as in the whole parse.
  std::vector<bool> keep(scan.entries.size(), false);
  std::set<std::string_view> later;
  for (std::size_t i = scan.entries.size(); i-- > 0;) {
    const auto& e = scan.entries[i];
    if (!later.insert(e.key).second) continue;
    keep[i] = keep_provider(e.key, e.fields, names);
  }
  json result;
  ProviderBuilder builder(result, keep);
  if (!json::sax_parse(body.begin(), body.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true) ||
      builder.is_errored()) {
    return whole();
  }
  return result;
}

// --- Replies -----------------------------------------------------------------------

std::optional<std::string> http_failure(const json& reply, std::string_view fallback) {
  if (const json* ok = member_of(reply, "ok"); ok && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  const json* data = member_of(reply, "data");
  const std::array<const json*, 6> candidates{member_of(reply, "error"),
                                              member_of(reply, "errorBody"),
                                              data ? member_of(*data, "error") : nullptr,
                                              data ? member_of(*data, "message") : nullptr,
                                              member_of(reply, "statusText"),
                                              member_of(reply, "text")};
  for (const json* candidate : candidates) {
    if (!candidate || !candidate->is_string()) continue;
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(candidate->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
    break;
  }
  const json* status = member_of(reply, "status");
  if (status && status->is_number_integer() && status->get<std::int64_t>() > 0) {
    return format_text("{} (HTTP {})", fallback, status->get<std::int64_t>());
  }
  if (status && status->is_number_float() && status->get<double>() > 0 &&
      status->get<double>() == static_cast<double>(static_cast<std::int64_t>(status->get<double>()))) {
    return format_text("{} (HTTP {})", fallback, static_cast<std::int64_t>(status->get<double>()));
  }
  return std::string(fallback);
}

}  // namespace quorvi::controller::mihomo_controller
