/*
 * Answers the interface's calls that read, edit, check and save configuration sections, working
 * either on a YAML file or on the settings store. Handlers take positional JSON arguments, and for
 * the DNS, sniffer, hosts and kernel calls the presence of a path argument is what selects the
 * file. Most handlers are plain functions wrapped by `blocking`. The four `settings_save` methods
 * are coroutines: they store on the blocking pool, then have the core apply the saved setting,
 * unless the value went into a file or the caller asked to store only. `kMethods` binds the public
 * names to all of these.
 */
#include "runconf/config_commands.hpp"

#include <optional>
#include <string_view>

#include "runconf/config_readers.hpp"
#include "runconf/config_sections.hpp"
#include "app/services.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "runconf/runtime_config.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::runconf::config_commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace cs = runconf::config_sections;
namespace rc = runconf::runtime_config;

constexpr std::string_view kMissingPath = "missing config path";
constexpr std::string_view kNoActive = "没有当前配置";

using app::compat::arg_or;
using app::compat::arg_string;
using app::compat::blocking;
using app::compat::CompatCall;

// Only an absent path is refused here; a blank one is passed on, unlike in `path_or_active`.
Result<std::string> required_path(const json& args, std::size_t index) {
  auto path = arg_string(args, index);
  if (!path) return fail(std::string(kMissingPath));
  return std::move(*path);
}

// A blank argument counts as absent, so the active configuration is used; the call fails only when
// there is none.
Result<std::string> path_or_active(const json& args, std::size_t index, AppState& state) {
  if (auto path = arg_string(args, index); path && !base::text_util::is_blank(*path)) return std::move(*path);
  if (auto active = profiles::current_active_config(state)) return std::move(*active);
  return fail(std::string(kNoActive));
}

// A member of a YAML root mapping, if present.
const ordered_json* root_member(const ordered_json& root, std::string_view key) {
  // A root that is not a mapping, such as a list or an empty document, is treated as having no
  // members. The returned pointer points into `root`, so it must not be used after `root` is
  // changed or destroyed.
  if (!root.is_object()) return nullptr;
  auto it = root.find(key);
  return it == root.end() ? nullptr : &*it;
}

// `restarted` is false because a save into a file leaves the running core alone.
json file_saved(std::string_view section) {
  return json{{"success", true}, {"restarted", false}, {"message", std::string(section) + " config saved to YAML"}};
}

// `key` is the name in the YAML file and `reply_key` the name in the answer, as with
// `proxy-groups` and `groups`. The fallback stands in only for an absent key; a key present with a
// null value is returned as null.
Result<json> get_section(const json& args, std::string_view key, std::string_view reply_key, json fallback) {
  auto path = required_path(args, 0);
  if (!path) return fail(path.error());
  auto root = cs::config_yaml(*path);
  if (!root) return fail(root.error());
  const ordered_json* value = root_member(*root, key);
  return rc::success(json{{reply_key, value ? json(*value) : std::move(fallback)}});
}

Result<json> get_providers(const json& args) {
  auto path = required_path(args, 0);
  if (!path) return fail(path.error());
  auto root = cs::config_yaml(*path);
  if (!root) return fail(root.error());
  const ordered_json* proxy = root_member(*root, "proxy-providers");
  const ordered_json* rule = root_member(*root, "rule-providers");
  return rc::success(json{{"proxyProviders", proxy ? json(*proxy) : json::object()},
                          {"ruleProviders", rule ? json(*rule) : json::object()}});
}

// The arguments are the proxy providers, the rule providers, then the path. Both sections are
// changed in one tree and saved once.
Result<json> save_providers(const json& args) {
  auto path = required_path(args, 2);
  if (!path) return fail(path.error());
  auto root = cs::config_yaml(*path);
  if (!root) return fail(root.error());
  // Entries can only be set on a mapping, so any other root is replaced by an empty one.
  if (!root->is_object()) *root = ordered_json::object();
  for (const auto& [index, key] :
       {std::pair<std::size_t, std::string_view>{0, "proxy-providers"}, {1, "rule-providers"}}) {
    const json value = arg_or(args, index, json::object());
    // An empty value is written only over an existing section, which clears it. Example: `{}` for
    // `rule-providers` empties that section if the file has it, and adds nothing if it does not.
    if ((value.is_object() && !value.empty()) || root_member(*root, key))
      base::yaml_text::set_entry(*root, key, ordered_json(value));
  }
  if (auto r = cs::save_config_yaml(*path, *root); !r) return fail(r.error());
  return json{{"success", true}};
}

// With a path, the answer describes that file: absent sections come back as empty objects and
// `sectionExists` tells whether `dns` was there. Without one, it describes the settings store,
// where the real override switch is reported and `sectionExists` is left out.
Result<json> get_dns(const json& args) {
  if (auto path = arg_string(args, 0)) {
    auto root = cs::config_yaml(*path);
    if (!root) return fail(root.error());
    const ordered_json* dns = root_member(*root, "dns");
    const ordered_json* hosts = root_member(*root, "hosts");
    return rc::success(json{{"config", dns ? json(*dns) : json::object()},
                            {"hosts", hosts ? json(*hosts) : json::object()},
                            {"dnsOverrideEnabled", true},
                            {"sectionExists", dns != nullptr}});
  }
  auto dns = storage::setting("dns", rc::default_dns_config());
  if (!dns) return fail(dns.error());
  // A stored value that is empty or not an object is answered with the defaults; the store itself
  // is not changed.
  if (!dns->is_object() || dns->empty()) *dns = rc::default_dns_config();
  auto hosts = storage::setting("hosts", json::object());
  if (!hosts) return fail(hosts.error());
  return rc::success(json{
      {"config", std::move(*dns)}, {"hosts", std::move(*hosts)}, {"dnsOverrideEnabled", rc::dns_override_enabled()}});
}

// The file half of the DNS and hosts saves: nothing is written when the file has no
// such section and the value is empty.
Result<json> save_section_to_file(const std::string& path, std::string_view section, const json& value) {
  auto root = cs::config_yaml(path);
  if (!root) return fail(root.error());
  // The tree is read only to learn whether the section exists; the write below goes by path. An
  // empty value must still be written over an existing section, or the user could not clear it.
  const bool has = root_member(*root, section) != nullptr;
  if (has || (value.is_object() && !value.empty())) {
    if (auto r = cs::save_yaml_section_value(path, section, value); !r) return fail(r.error());
  }
  return file_saved(section);
}

Result<json> get_sniffer(const json& args) {
  if (auto path = arg_string(args, 0)) {
    auto section = cs::yaml_section(*path, "sniffer");
    // Any failure to get the section from the file is answered with the default sniffer
    // configuration, not with an error.
    if (!section) return json{{"success", true}, {"config", rc::default_sniffer_config()}};
    return std::move(*section);
  }
  auto sniffer = storage::setting("sniffer", rc::default_sniffer_config());
  if (!sniffer) return fail(sniffer.error());
  return rc::success(json{{"config", std::move(*sniffer)}});
}

// An empty text to find matches at every character boundary.
std::size_t count_matches(std::string_view text, std::string_view find) {
  if (find.empty()) {
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so characters are counted,
    // not bytes. Example: "aé" is three bytes but two characters, which gives three boundaries
    // with the one at the end.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars + 1;
  }
  std::size_t count = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" is found twice in
  // "aaaa" and once in "aaa".
  for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++count;
  return count;
}

// Returns the parser's message, or nothing when the text parses. Only the YAML syntax is checked,
// not what the configuration means.
std::optional<std::string> yaml_error(std::string_view text) {
  auto parsed = base::yaml_text::parse(text);
  if (parsed) return std::nullopt;
  return parsed.error().message;
}

// Replaces the first match in the active configuration, while `matchCount` reports how many there
// were, so the caller can tell when the text to find was ambiguous. No match and broken YAML are
// ordinary replies with `success` false; errors are kept for a missing active configuration and
// for failed reads or writes.
Result<json> edit_config_atomic(const json& args, AppState& state) {
  const std::string find = arg_string(args, 0).value_or("");
  const std::string replacement = arg_string(args, 1).value_or("");
  auto path = profiles::current_active_config(state);
  if (!path) return fail(std::string(kNoActive));
  auto text = profiles::config_content(*path);
  if (!text) return fail(text.error());
  const std::size_t count = count_matches(*text, find);
  if (count == 0) return json{{"success", false}, {"matchCount", 0}, {"error", "未找到匹配内容"}};
  std::string edited = *text;
  // An empty text to find inserts the replacement at the very start. Otherwise the count above has
  // proved that a match exists, so `find` cannot return `npos` here, which would make `replace`
  // throw.
  edited.replace(find.empty() ? 0 : edited.find(find), find.size(), replacement);
  // The edited text is parsed before it is saved, so an edit that breaks the syntax leaves the
  // file untouched.
  if (auto error = yaml_error(edited)) return json{{"success", false}, {"matchCount", count}, {"yamlError", *error}};
  if (auto r = profiles::save_config_content(*path, edited); !r) return fail(r.error());
  return json{{"success", true}, {"matchCount", count}, {"content", std::move(edited)}};
}

// The running configuration's path (copied under the runtime lock, which is released
// before any database or file work), else the saved active profile.
Result<std::optional<std::string>> running_or_saved(AppState& state) {
  auto running = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  // The saved profile is read even when a path is running, so a failure of that read fails the
  // call in both cases.
  auto saved = profiles::read_last_config();
  if (!saved) return fail(saved.error());
  if (running) return running;
  return std::move(*saved);
}

Result<json> get_proxies_config(CompatCall& c) { return get_section(c.args, "proxies", "proxies", json::array()); }
Result<json> get_proxy_groups_config(CompatCall& c) {
  return get_section(c.args, "proxy-groups", "groups", json::array());
}
Result<json> get_rules_config(CompatCall& c) { return get_section(c.args, "rules", "rules", json::array()); }
Result<json> get_providers_config(CompatCall& c) { return get_providers(c.args); }
// The section saves take the value first and the path second, the reverse of what the name order
// might suggest. A missing path is handed on as an empty optional for `yaml_save_section` to deal
// with, and a missing value becomes an empty list.
Result<json> save_proxies_config(CompatCall& c) {
  return cs::yaml_save_section(arg_string(c.args, 1), "proxies", arg_or(c.args, 0, json::array()));
}
Result<json> save_proxy_groups_config(CompatCall& c) {
  return cs::yaml_save_section(arg_string(c.args, 1), "proxy-groups", arg_or(c.args, 0, json::array()));
}
Result<json> save_rules_config(CompatCall& c) {
  return cs::yaml_save_section(arg_string(c.args, 1), "rules", arg_or(c.args, 0, json::array()));
}
Result<json> save_providers_config(CompatCall& c) { return save_providers(c.args); }
// Picks only the keys listed in `kCoreSettingsKeys` from the file's root, so a new core setting
// has to be added to that list to appear here.
Result<json> get_kernel_config(CompatCall& c) {
  return cs::yaml_root_pick(arg_string(c.args, 0),
                            std::vector<std::string_view>(rc::kCoreSettingsKeys.begin(), rc::kCoreSettingsKeys.end()));
}
Result<json> get_dns_config(CompatCall& c) { return get_dns(c.args); }
Result<json> get_sniffer_config(CompatCall& c) { return get_sniffer(c.args); }

Result<json> read_config_file(CompatCall& c) {
  auto path = path_or_active(c.args, 0, c.state);
  if (!path) return fail(path.error());
  auto content = profiles::config_content(*path);
  if (!content) return fail(content.error());
  return rc::success(json{{"path", *path}, {"content", std::move(*content)}});
}

// The text comes first and the path second. Without a usable path, the active configuration is the
// one overwritten.
Result<json> write_config_file(CompatCall& c) {
  auto path = path_or_active(c.args, 1, c.state);
  if (!path) return fail(path.error());
  if (auto r = profiles::save_config_content(*path, arg_string(c.args, 0).value_or("")); !r) return fail(r.error());
  return rc::success(json{{"path", *path}});
}

// Invalid YAML is a normal answer with `valid` false and the parser's message, so the call itself
// succeeds.
Result<json> validate_config(CompatCall& c) {
  if (auto error = yaml_error(arg_string(c.args, 0).value_or(""))) return json{{"valid", false}, {"error", *error}};
  return json{{"valid", true}};
}

Result<json> edit_config(CompatCall& c) { return edit_config_atomic(c.args, c.state); }

Result<json> get_config_order(CompatCall& c) {
  auto path = running_or_saved(c.state);
  if (!path) return fail(path.error());
  return config_readers::parse_config_order(*path);
}

Result<json> get_current_config_name(CompatCall&) {
  auto saved = profiles::read_last_config();
  if (!saved) return fail(saved.error());
  std::optional<std::string> name = *saved ? profiles::config_display_name(**saved) : std::nullopt;
  // The name is null when no profile is saved or when the saved one has no display name.
  return rc::success(json{{"configName", name ? json(*name) : json(nullptr)}});
}

// The path is chosen in this order: a non-blank argument, the running configuration, the saved
// profile. With none of them the answer is null, not an error.
Result<json> get_proxy_nodes(CompatCall& c) {
  std::optional<std::string> path = arg_string(c.args, 0);
  if (path && base::text_util::is_blank(*path)) path.reset();
  if (!path) path = c.state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  auto saved = profiles::read_last_config();
  if (!saved) return fail(saved.error());
  if (!path) path = *saved;
  if (!path) return json(nullptr);
  return config_readers::parse_proxy_nodes_config(c.app, *path);
}

// --- The core-settings saves: into a file (nothing restarts), or into the settings
// store followed by the core's `apply_saved_config`.

using Stored = Result<std::optional<json>>;

// The stores share a three-way result: an error, a finished reply when the value went into a file,
// or an empty optional when it went into the settings and the core still has to apply it.
// `settings_save` branches on exactly this. Here the settings path merges the patch into the
// stored object instead of replacing it.
Stored store_kernel(const json& args) {
  const auto path = arg_string(args, 1);
  const json patch = arg_or(args, 0, json::object());
  if (path) {
    if (auto r = cs::save_kernel_yaml(*path, patch); !r) return fail(r.error());
    return file_saved("kernel");
  }
  if (auto r = rc::merge_object_setting("kernel", patch); !r) return fail(r.error());
  return std::optional<json>();
}

// The second argument has two roles: a string is the path of a file, and an object holds options
// for a save into the settings.
Stored store_dns(const json& args) {
  const auto path = arg_string(args, 1);
  const json value = arg_or(args, 0, json::object());
  if (path) return save_section_to_file(*path, "dns", value);
  const json options = arg_or(args, 1, nullptr);
  json entries{{"dns", value}};
  if (options.is_object()) {
    // Only a real boolean changes the override switch. Otherwise its key stays out of `entries`,
    // and the stored switch is not written.
    if (auto it = options.find("overrideEnabled"); it != options.end() && it->is_boolean()) {
      entries["dnsOverrideEnabled"] = *it;
    }
  }
  // Both settings together or neither.
  if (auto r = storage::write_settings(entries); !r) return fail(r.error());
  return std::optional<json>();
}

Stored store_hosts(const json& args) {
  const auto path = arg_string(args, 1);
  // The conversion comes before the choice of target, so the file and the settings store receive
  // the same map form.
  const json map = cs::hosts_to_map(arg_or(args, 0, json::array()));
  if (path) return save_section_to_file(*path, "hosts", map);
  if (auto r = storage::set_setting("hosts", map); !r) return fail(r.error());
  return std::optional<json>();
}

Stored store_sniffer(const json& args) {
  const auto path = arg_string(args, 1);
  // A save without a value stores the default configuration, which acts as a reset.
  const json value = arg_or(args, 0, rc::default_sniffer_config());
  if (path) {
    if (auto r = cs::save_yaml_section_value(*path, "sniffer", value); !r) return fail(r.error());
    return file_saved("sniffer");
  }
  if (auto r = storage::set_setting("sniffer", value); !r) return fail(r.error());
  return std::optional<json>();
}

// The labels are named arrays because a string literal cannot be a template argument. Each appears
// in the reply message and is also passed to the core's apply step.
constexpr char kKernel[] = "kernel";
constexpr char kDns[] = "dns";
constexpr char kHosts[] = "hosts";
constexpr char kSniffer[] = "sniffer";

// A save that is one of several in a row leaves applying to the last of them, so that
// saving every section restarts the core once: an options object after the section
// (the DNS save's own options object included) with `apply` false stores only.
bool apply_after_save(const json& args) {
  // The scan starts after the section value, so an `apply` key inside the section itself is not
  // mistaken for an option. Path strings and objects without a boolean `apply` are passed over,
  // and the first boolean found decides. Example: `[dns, {"overrideEnabled": true, "apply":
  // false}]` stores without applying.
  if (!args.is_array()) return true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].is_object()) continue;
    if (auto it = args[i].find("apply"); it != args[i].end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

// Runs one store and then the core's part of the save. The store does file or database work, so it
// goes to the blocking pool while this coroutine waits. `c` is held by reference across every
// suspension, so the caller must keep it alive until the task has finished.
template <Stored (*Store)(const json&), const char* Label>
Task<Result<Reply>> settings_save(CompatCall& c) {
  auto stored = co_await c.app.runtime().run_blocking([&c] { return Store(c.args); });
  if (!stored) co_return fail(stored.error());
  // A file save is complete here. Its reply is returned before the `apply` option is even looked
  // at, since there is nothing for the core to apply.
  if (*stored) co_return Reply(std::move(**stored));
  if (!apply_after_save(c.args)) {
    co_return Reply(json{{"message", std::string(Label) + " config saved"},
                         {"restarted", false},
                         {"success", true}});
  }
  // The setting is already stored at this point, so an error from here on means that it was saved
  // but not applied.
  const auto& apply = services(c.app).core.apply_saved_config;
  if (!apply) co_return fail("the core lifecycle is not wired");
  auto applied = co_await apply(c.app, c.window, c.state, Label);
  if (!applied) co_return fail(std::move(applied.error()));
  co_return Reply(std::move(*applied));
}

// Entries must stay in name order, which the assertion below enforces at build time. A new save
// that the core has to apply belongs under `settings_save`; under `blocking` it would only be
// stored.
constexpr app::compat::Method kMethods[] = {
    {"editConfigAtomic", blocking<edit_config>},
    {"getConfigOrder", blocking<get_config_order>},
    {"getCurrentConfigName", blocking<get_current_config_name>},
    {"getDnsConfig", blocking<get_dns_config>},
    {"getKernelConfig", blocking<get_kernel_config>},
    {"getProvidersConfig", blocking<get_providers_config>},
    {"getProxiesConfig", blocking<get_proxies_config>},
    {"getProxyGroupsConfig", blocking<get_proxy_groups_config>},
    {"getProxyNodes", blocking<get_proxy_nodes>},
    {"getRulesConfig", blocking<get_rules_config>},
    {"getSnifferConfig", blocking<get_sniffer_config>},
    {"readConfigFile", blocking<read_config_file>},
    {"saveDnsConfig", settings_save<store_dns, kDns>},
    {"saveHostsConfig", settings_save<store_hosts, kHosts>},
    {"saveKernelConfig", settings_save<store_kernel, kKernel>},
    {"saveProvidersConfig", blocking<save_providers_config>},
    {"saveProxiesConfig", blocking<save_proxies_config>},
    {"saveProxyGroupsConfig", blocking<save_proxy_groups_config>},
    {"saveRulesConfig", blocking<save_rules_config>},
    {"saveSnifferConfig", settings_save<store_sniffer, kSniffer>},
    {"validateConfig", blocking<validate_config>},
    {"writeConfigFile", blocking<write_config_file>},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"config_commands", kMethods};

}  // namespace

// The table is a constant with static storage, so the reference stays valid for the whole run.
const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::runconf::config_commands
