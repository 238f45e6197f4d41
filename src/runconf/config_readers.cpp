// The order reader (groups, proxies and providers as the configuration declares them,
// overrides applied), the proxy-node reader of a profile and the controller view.
#include "runconf/config_readers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "runconf/config_cache.hpp"
#include "base/heap_trim.hpp"
#include "base/fs_util.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "storage/resources.hpp"
#include "app/services.hpp"
#include "runconf/runtime_config.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::runconf::config_readers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using app::compat::success;

constexpr std::uintmax_t kProviderFileLimit = 16 * 1024 * 1024;

const ordered_json* get(const ordered_json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

json texts_of(const ordered_json* list) {
  json out = json::array();
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

json names_of(const ordered_json* list) {
  json out = json::array();
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (const ordered_json* name = get(entry, "name"); name && name->is_string())
      out.push_back(name->get<std::string>());
  }
  return out;
}

bool flag(const ordered_json& entry, std::string_view key) {
  const ordered_json* v = get(entry, key);
  return v && v->is_boolean() && v->get<bool>();
}

json trimmed_or_null(const ordered_json& entry, std::string_view key) {
  const ordered_json* v = get(entry, key);
  if (!v || !v->is_string()) return nullptr;
  const std::string_view t = base::text_util::trim_unicode_whitespace(v->get_ref<const std::string&>());
  return t.empty() ? json(nullptr) : json(std::string(t));
}

// The group object both readers share.
json group_object(const ordered_json& entry, const json& type) {
  const ordered_json* icon = get(entry, "icon");
  return json{{"name", get(entry, "name")->get<std::string>()},
              {"type", type},
              {"proxies", texts_of(get(entry, "proxies"))},
              {"use", texts_of(get(entry, "use"))},
              {"includeAll", flag(entry, "include-all")},
              {"includeAllProviders", flag(entry, "include-all-providers")},
              {"filter", trimmed_or_null(entry, "filter")},
              {"excludeFilter", trimmed_or_null(entry, "exclude-filter")},
              {"hidden", flag(entry, "hidden")},
              {"icon", icon && icon->is_string() ? json(icon->get<std::string>()) : json(nullptr)}};
}

json mapping_names(const ordered_json* mapping) {
  json out = json::array();
  if (!mapping || !mapping->is_object()) return out;
  for (const auto& [key, value] : mapping->items()) {
    (void)value;
    const std::string_view t = base::text_util::trim_unicode_whitespace(key);
    if (!t.empty()) out.push_back(std::string(t));
  }
  return out;
}

// What the orders of `path` are read from: the working file when it was generated from
// this profile, else the profile's text (and the fingerprint of its overrides).
struct OrderSource {
  bool work = false;
  std::string text;
  std::string overrides;
  // The overrides were listed and none applies to this profile.
  bool no_overrides = false;
};

OrderSource profile_source(const std::string& path) {
  auto fingerprint = runconf::overrides::override_fingerprint_for_config(path);
  const bool none = fingerprint && fingerprint->empty();
  return {false, profiles::config_content(path).value_or(""), std::move(fingerprint).value_or(""), none};
}

OrderSource order_source(const std::string& path) {
  if (auto source = runconf::config_cache::work_config_source(); source && *source == path) {
    if (auto dir = storage::resources::mihomo_dir()) {
      if (auto text = base::fs_util::read_file(*dir / config_cache::kWorkConfigName)) return {true, std::move(*text), {}};
    }
  }
  return profile_source(path);
}

// What the orders read of a configuration: the providers and the groups, and the proxies
// by name only (their other fields are most of a large profile's tree, megabytes of it).
const base::yaml_text::RootSelection kOrderParts{{"proxies", "proxy-groups", "proxy-providers", "rule-providers"},
                                                 "proxies"};

// The root the core sees: the working file's tree, else the profile with its overrides
// (mappings then in key order). `text_alone` tells whether the root came from the given
// text and nothing else (no override ran on it).
ordered_json order_root(const std::string& path, OrderSource source, bool& text_alone) {
  text_alone = source.work || source.no_overrides;
  if (source.work) {
    if (auto root = base::yaml_text::parse_selected(source.text, kOrderParts)) return std::move(*root);
    source = profile_source(path);
    text_alone = false;
  }
  const std::string& text = source.text;
  if (source.no_overrides) {
    // No override can reach into the tree: only the orders' parts are built.
    auto parsed = base::yaml_text::parse_config_selected(text, kOrderParts);
    return ordered_json(parsed ? std::move(*parsed) : json(nullptr));
  }
  auto parse = [&text] {
    auto parsed = base::yaml_text::parse_config(text);
    return parsed ? std::move(*parsed) : json(nullptr);
  };
  json config = parse();
  if (config.is_object()) {
    // The tree goes into the override pass whole, not as a copy (a large profile's tree
    // is megabytes); a pass that could not run answers the profile as it stands.
    auto applied = runconf::overrides::apply_overrides(path, std::move(config));
    config = applied ? std::move(*applied) : parse();
  }
  return ordered_json(config);
}

// A provider's local file, only when it lies (after resolving links) inside the core's
// working folder and is at most 16 MiB; anything else is skipped.
std::optional<fs::path> provider_file(const std::string& config_path, std::string_view raw) {
  const fs::path rel(raw);
  fs::path chosen;
  std::error_code ec;
  auto dir = storage::resources::mihomo_dir();
  if (rel.is_absolute()) {
    chosen = rel;
  } else {
    std::optional<fs::path> folder;
    if (config_path.starts_with(profiles::kVirtualPrefix)) {
      if (auto copy = profiles::exported_config_path(config_path)) folder = copy->parent_path();
    } else if (!config_path.empty()) {
      folder = fs::path(config_path).parent_path();
    }
    if (folder && fs::exists(*folder / rel, ec)) {
      chosen = *folder / rel;
    } else if (dir) {
      chosen = *dir / rel;
    } else {
      return std::nullopt;
    }
  }
  if (!dir) return std::nullopt;
  const auto within = base::fs_util::canonical_within(chosen, *dir);
  if (!within) return std::nullopt;
  const fs::path& real = *within;
  if (!fs::is_regular_file(real, ec) || fs::file_size(real, ec) > kProviderFileLimit || ec) return std::nullopt;
  return real;
}

json provider_proxies(const ordered_json* providers, const std::string& config_path) {
  json out = json::object();
  if (!providers || !providers->is_object()) return out;
  for (const auto& [name, provider] : providers->items()) {
    const ordered_json* path = get(provider, "path");
    if (!path || !path->is_string()) continue;
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    auto file = provider_file(config_path, trimmed);
    if (!file) continue;
    auto text = base::fs_util::read_file(*file);
    if (!text) continue;
    auto root = base::yaml_text::parse_selected(*text, {{"proxies"}, "proxies"});
    if (!root) continue;
    json names = names_of(get(*root, "proxies"));
    if (!names.empty()) out[name] = std::move(names);
  }
  return out;
}

constexpr std::string_view kNodeGroupTypes[] = {"select",       "selector",    "url-test", "urltest", "fallback",
                                                "load-balance", "loadbalance", "relay",    "smart"};

std::optional<json> node_group(const ordered_json& entry) {
  const ordered_json* name = get(entry, "name");
  if (!name || !name->is_string()) return std::nullopt;
  json type = "select";
  if (const ordered_json* t = get(entry, "type"); t && t->is_string()) {
    if (t->get_ref<const std::string&>().empty()) return std::nullopt;
    type = t->get<std::string>();
  }
  const std::string lowered = base::text_util::ascii_lower(type.get<std::string>());
  if (std::find(std::begin(kNodeGroupTypes), std::end(kNodeGroupTypes), lowered) == std::end(kNodeGroupTypes)) {
    return std::nullopt;
  }
  json group = group_object(entry, type);
  if (group["proxies"].empty() && group["use"].empty() && !group["includeAll"].get<bool>() &&
      !group["includeAllProviders"].get<bool>()) {
    return std::nullopt;
  }
  return group;
}

}  // namespace

namespace {

// `text_alone` is set when the orders follow from the source's text alone: no override
// ran and no provider file was read.
Result<json> read_config_order(const std::string& path, OrderSource source, bool& text_alone) {
  // The configuration's tree goes with this call: then its memory goes back too.
  base::heap_trim::LargeWork work;
  work.bytes = source.text.size();
  const ordered_json root = order_root(path, std::move(source), text_alone);
  if (const ordered_json* providers = get(root, "proxy-providers");
      providers && providers->is_object() && !providers->empty()) {
    text_alone = false;
  }
  json groups = json::array();
  if (const ordered_json* list = get(root, "proxy-groups"); list && list->is_array()) {
    for (const auto& entry : *list) {
      const ordered_json* name = get(entry, "name");
      if (!name || !name->is_string()) continue;
      const ordered_json* type = get(entry, "type");
      groups.push_back(
          group_object(entry, type && type->is_string() ? json(type->get<std::string>()) : json("select")));
    }
  }
  json data{{"configPath", path},
            {"providerProxies", provider_proxies(get(root, "proxy-providers"), path)},
            {"proxies", names_of(get(root, "proxies"))},
            {"proxyGroups", std::move(groups)},
            {"proxyProviders", mapping_names(get(root, "proxy-providers"))},
            {"ruleProviders", mapping_names(get(root, "rule-providers"))}};
  return success(json{{"data", std::move(data)}});
}

// The reads under way, by path and source. The pages ask for the orders from several
// places at once as they open: a call whose source reads the same as that of a read under
// way waits for its answer instead of parsing the whole configuration again beside it.
// The orders of the last read that followed from its text alone are kept too: the pages
// ask again each time one opens, and a large profile's parse takes tens of megabytes
// for an answer of a few hundred kilobytes. A text that differs in any way (or an
// override or a provider file in play) is read anew.
struct OrderReads {
  std::mutex mutex;
  std::map<std::string, std::shared_future<Result<json>>, std::less<>> under_way;
  std::string kept_key;
  std::optional<json> kept;
};

OrderReads& order_reads() {
  static OrderReads reads;
  return reads;
}

}  // namespace

Result<json> parse_config_order(const std::optional<std::string>& path) {
  if (!path) return json{{"success", true}, {"data", {{"proxyGroups", json::array()}}}};
  OrderSource source = order_source(*path);
  std::string key = *path;
  key += '\0';
  key += source.work ? 'w' : 'p';
  key += std::to_string(source.text.size()) + ':' + std::to_string(std::hash<std::string_view>{}(source.text));
  key += '\0';
  key += source.overrides;
  OrderReads& reads = order_reads();
  std::promise<Result<json>> promise;
  {
    std::unique_lock lock(reads.mutex);
    if (reads.kept && reads.kept_key == key) {
      json answer = *reads.kept;
      lock.unlock();
      base::heap_trim::note_large_work(source.text.size());
      return answer;
    }
    if (auto it = reads.under_way.find(key); it != reads.under_way.end()) {
      const std::shared_future<Result<json>> answer = it->second;
      lock.unlock();
      // Its text goes before the wait: only the read under way holds one.
      base::heap_trim::note_large_work(source.text.size());
      source = {};
      return answer.get();
    }
    reads.under_way.emplace(key, promise.get_future().share());
  }
  // Whatever the read ends with, the waiting calls get it too, and the next call reads anew.
  struct Settle {
    OrderReads& reads;
    const std::string& path;
    std::promise<Result<json>>& promise;
    bool set = false;
    ~Settle() {
      {
        std::lock_guard lock(reads.mutex);
        reads.under_way.erase(path);
      }
      if (!set) promise.set_exception(std::make_exception_ptr(std::runtime_error("the configuration order was not read")));
    }
  } settle{reads, key, promise};
  bool text_alone = false;
  Result<json> answer = read_config_order(*path, std::move(source), text_alone);
  if (text_alone && answer) {
    std::lock_guard lock(reads.mutex);
    reads.kept_key = key;
    reads.kept = *answer;
  }
  promise.set_value(answer);
  settle.set = true;
  return answer;
}

json parse_proxy_nodes_config(App& app, std::string_view path) {
  auto text = profiles::config_content(path);
  if (!text) return nullptr;
  auto root = base::yaml_text::parse(*text);
  if (!root || root->is_null()) return nullptr;
  json groups = json::array();
  if (const ordered_json* list = get(*root, "proxy-groups"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (auto group = node_group(entry)) groups.push_back(std::move(*group));
    }
  }
  json proxies = json::array();
  if (const ordered_json* list = get(*root, "proxies"); list && list->is_array()) {
    for (const auto& entry : *list) {
      const ordered_json* name = get(entry, "name");
      if (!name || !name->is_string()) continue;
      auto text_or_empty = [&](std::string_view key) {
        const ordered_json* v = get(entry, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
      };
      const ordered_json* port = get(entry, "port");
      proxies.push_back(json{{"name", name->get<std::string>()},
                             {"type", text_or_empty("type")},
                             {"server", text_or_empty("server")},
                             {"port", port ? json(*port) : json(0)}});
    }
  }
  json api = controller_api_config(app);
  // The node view names the core's own key too, empty: the controller is reached
  // through the socket only.
  api["external-controller"] = nullptr;
  return json{{"proxyGroups", std::move(groups)}, {"proxies", std::move(proxies)}, {"apiConfig", std::move(api)}};
}

json controller_api_config(App& app) {
  const ControllerEndpoint endpoint = app::services::controller_endpoint(app);
  return json{{"controllerHost", nullptr},
              {"controllerMode", "ipc"},
              {"controllerPort", nullptr},
              {"httpFallback", false},
              {"secret", runtime_config::controller_secret()},
              {"socketArg", endpoint.socket_arg},
              {"socketPath", endpoint.socket_path}};
}

}  // namespace quorvi::runconf::config_readers
