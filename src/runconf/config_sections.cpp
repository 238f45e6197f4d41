/*
 * Turns page requests into reads and edits of single top-level sections of a profile. Each profile
 * edit is a full round trip: `config_yaml` loads and parses the text, one or more entries change
 * in the ordered tree, and `save_config_yaml` writes the tree back. A failed load or parse returns
 * before anything is stored. Without a path, the pick and save-section functions work on the
 * settings instead. The remaining functions are pure reshaping of JSON input and touch neither
 * store.
 */
#include "runconf/config_sections.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "profiles/profiles.hpp"
#include "runconf/runtime_config.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::runconf::config_sections {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both spellings of each setting count as geodata; matching is exact and case-sensitive, and the
// accepted keys are passed on as they came.
constexpr std::string_view kGeodataKeys[] = {"geoxUrl",           "geox-url",           "geodataMode",
                                             "geodata-mode",      "geoAutoUpdate",      "geo-auto-update",
                                             "geoUpdateInterval", "geo-update-interval"};

}  // namespace

json hosts_to_map(const json& value) {
  if (value.is_object()) return value;
  json out = json::object();
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    auto domain = entry.find("domain");
    if (domain == entry.end() || !domain->is_string()) continue;
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(domain->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    auto v = entry.find("value");
    out[std::string(trimmed)] = v == entry.end() ? json("") : *v;
  }
  return out;
}

json normalize_geox_url_patch(const json& value) {
  if (!value.is_object()) return value;
  json out = json::object();
  // `json` objects iterate in sorted key order, and "geo-ip" sorts before "geoip" because '-'
  // precedes letters. The renamed key is therefore written last and replaces the hyphenated one.
  for (const auto& [key, v] : value.items()) {
    if (key == "geoip") {
      out["geo-ip"] = v;
    } else if (key == "geosite") {
      out["geo-site"] = v;
    } else {
      out[key] = v;
    }
  }
  return out;
}

// Every check that fails answers nothing, so a caller gets a body only when the whole request is a
// geodata patch.
std::optional<json> geodata_config_patch_body(const std::optional<std::string>& path,
                                              const std::optional<json>& options) {
  // The request options as the controller requests carry them: an object whose
  // `method` and `url` are texts when present.
  if (!options || !options->is_object()) return std::nullopt;
  auto method = options->find("method");
  auto url = options->find("url");
  if (method == options->end() || !method->is_string()) return std::nullopt;
  if (url != options->end() && !url->is_null() && !url->is_string()) return std::nullopt;
  if (base::text_util::ascii_lower(method->get_ref<const std::string&>()) != "patch") return std::nullopt;

  std::string target;
  // A blank path counts as absent and the url is used; with neither, the target stays empty and
  // fails the route comparison.
  if (path && !base::text_util::trim_unicode_whitespace(*path).empty()) {
    target = *path;
  } else if (url != options->end() && url->is_string()) {
    target = url->get<std::string>();
  }
  if (const auto q = target.find('?'); q != std::string::npos) target.erase(q);
  std::string route = target;
  if (const auto scheme = target.find("://"); scheme != std::string::npos) {
    const std::string rest = target.substr(scheme + 3);
    const auto slash = rest.find('/');
    route = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  if (route != "/configs") return std::nullopt;

  auto body_it = options->find("body");
  if (body_it == options->end()) return std::nullopt;
  json body = *body_it;
  // The body may arrive as JSON text or as an object already; text that does not parse ends the
  // match.
  if (body.is_string()) {
    body = base::json_text::parse(body.get<std::string>());
    if (body.is_discarded()) return std::nullopt;
  }
  if (!body.is_object() || body.empty()) return std::nullopt;
  // One key outside the list rejects the whole body, so a mixed patch is never split.
  for (const auto& [key, v] : body.items()) {
    (void)v;
    if (std::find(std::begin(kGeodataKeys), std::end(kGeodataKeys), key) == std::end(kGeodataKeys)) return std::nullopt;
  }
  return body;
}

Result<ordered_json> config_yaml(std::string_view path) {
  auto text = profiles::config_content(path);
  if (!text) return fail(text.error());
  auto root = base::yaml_text::parse(*text);
  if (!root) return fail(root.error().message);
  return std::move(*root);
}

VoidResult save_config_yaml(std::string_view path, const ordered_json& root) {
  auto text = base::yaml_text::write(root);
  if (!text) return fail(text.error());
  return profiles::save_config_content(path, *text);
}

Result<json> yaml_section(std::string_view path, std::string_view name) {
  auto root = config_yaml(path);
  if (!root) return fail(root.error());
  json section = nullptr;
  if (root->is_object()) {
    // Converting to plain `json` sorts the section's keys; a missing section and one set to null
    // both answer null.
    if (auto it = root->find(name); it != root->end()) section = json(*it);
  }
  return json{{"success", true}, {"config", std::move(section)}};
}

Result<json> yaml_root_pick(const std::optional<std::string>& path, const std::vector<std::string_view>& keys) {
  json picked = json::object();
  if (path) {
    auto root = config_yaml(*path);
    if (!root) return fail(root.error());
    for (auto key : keys) {
      if (!root->is_object()) break;
      if (auto it = root->find(key); it != root->end()) picked[std::string(key)] = json(*it);
    }
  } else {
    auto source = runconf::runtime_config::kernel_config_from_settings();
    if (!source) return fail(source.error());
    for (auto key : keys) {
      if (auto it = source->find(key); it != source->end()) picked[std::string(key)] = *it;
    }
  }
  return json{{"success", true}, {"config", std::move(picked)}};
}

VoidResult save_yaml_section_value(std::string_view path, std::string_view name, const json& value) {
  auto root = config_yaml(path);
  if (!root) return fail(root.error());
  // An empty text parses to null, so it starts as an empty mapping here; a list or scalar root is
  // replaced entirely.
  if (!root->is_object()) *root = ordered_json::object();
  base::yaml_text::set_entry(*root, name, ordered_json(value));
  return save_config_yaml(path, *root);
}

Result<json> yaml_save_section(const std::optional<std::string>& path, std::string_view name, const json& value) {
  if (!path) {
    if (auto r = storage::set_setting(name, value); !r) return fail(r.error());
  } else if (auto r = save_yaml_section_value(*path, name, value); !r) {
    return fail(r.error());
  }
  return json{{"success", true}};
}

VoidResult save_kernel_yaml(std::string_view path, const json& patch) {
  auto root = config_yaml(path);
  if (!root) return fail(root.error());
  if (!root->is_object()) *root = ordered_json::object();
  // Walking the fixed list, not the patch, means unlisted patch keys are ignored and other entries
  // of the file survive.
  for (auto key : runconf::runtime_config::kCoreSettingsKeys) {
    const auto it = patch.is_object() ? patch.find(key) : patch.end();
    // Only null and "" count as unset: false, 0 and empty lists are written.
    const bool keep = patch.is_object() && it != patch.end() && !it->is_null() &&
                      !(it->is_string() && it->get_ref<const std::string&>().empty());
    if (keep) {
      base::yaml_text::set_entry(*root, key, ordered_json(*it));
    } else {
      base::yaml_text::remove_entry(*root, key);
    }
  }
  return save_config_yaml(path, *root);
}

}  // namespace quorvi::runconf::config_sections
