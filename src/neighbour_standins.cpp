// TEMPORARY stand-ins; see neighbour_standins.hpp.
#include "neighbour_standins.hpp"

#include <algorithm>
#include <set>

#include "fetch.hpp"
#include "profiles.hpp"
#include "storage.hpp"
#include "yaml_text.hpp"

namespace quorvi::runtime_config {

// A non-empty top-level "secret" setting wins. Otherwise the string "secret" inside the "kernel"
// object is taken as it is, even when empty. An empty result therefore means that neither place
// gave a usable value.
std::string controller_secret() {
  auto secret = storage::setting("secret", nullptr);
  if (secret && secret->is_string() && !secret->get<std::string>().empty()) return secret->get<std::string>();
  auto kernel = storage::setting("kernel", nullptr);
  if (kernel && kernel->is_object() && kernel->contains("secret") && (*kernel)["secret"].is_string())
    return (*kernel)["secret"].get<std::string>();
  return "";
}

}  // namespace quorvi::runtime_config

namespace quorvi::config_sections {

// Fails with the read error when the text cannot be had, or with just the parser's message when it
// is not valid YAML.
Result<nlohmann::ordered_json> config_yaml(std::string_view path) {
  auto text = profiles::config_content(path);
  if (!text) return fail(text.error());
  auto parsed = yaml_text::parse(*text);
  if (!parsed) return fail(parsed.error().message);
  return std::move(*parsed);
}

// The text is built before the save is called, so a tree that cannot be written as YAML never
// reaches the stored configuration.
VoidResult save_config_yaml(std::string_view path, const nlohmann::ordered_json& root) {
  auto text = yaml_text::write(root);
  if (!text) return fail(text.error());
  return profiles::save_config_content(path, *text);
}

nlohmann::json normalize_geox_url_patch(const nlohmann::json& value) {
  if (!value.is_object()) return value;
  nlohmann::json out = value;
  // When both spellings are present the unhyphenated one wins: {"geoip": 1, "geo-ip": 2} becomes
  // {"geo-ip": 1}.
  for (const auto& [from, to] : {std::pair{"geoip", "geo-ip"}, std::pair{"geosite", "geo-site"}}) {
    if (!out.contains(from)) continue;
    out[to] = out[from];
    out.erase(from);
  }
  return out;
}

// Gives a body only for a PATCH of exactly /configs whose keys are all geodata keys; anything else
// yields none.
std::optional<nlohmann::json> geodata_config_patch_body(const std::optional<std::string>& path,
                                                        const std::optional<nlohmann::json>& options) {
  auto opts = fetch::read_fetch_options(options ? &*options : nullptr);
  if (!opts) return std::nullopt;
  std::string method = opts->method;
  std::transform(method.begin(), method.end(), method.begin(), ::tolower);
  if (method != "patch") return std::nullopt;
  std::string target = (path && !path->empty()) ? *path : opts->url.value_or("");
  // The query goes first, so a "://" inside it cannot be taken for the scheme. A full URL then
  // shrinks to its path, and one without a path becomes empty and is turned down below.
  target = target.substr(0, target.find('?'));
  if (const auto scheme = target.find("://"); scheme != std::string::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "" : target.substr(slash);
  }
  if (target != "/configs" || !opts->body) return std::nullopt;
  nlohmann::json body = *opts->body;
  if (body.is_string()) {
    // With exceptions off, malformed text gives a discarded value, which the object check below
    // rejects.
    body = nlohmann::json::parse(body.get<std::string>(), nullptr, false);
  }
  if (!body.is_object() || body.empty()) return std::nullopt;
  static const std::set<std::string> keys{"geoxUrl",     "geox-url",        "geodataMode",      "geodata-mode",
                                          "geoAutoUpdate", "geo-auto-update", "geoUpdateInterval", "geo-update-interval"};
  // One foreign key rejects the whole body, so a mixed patch is not treated as a geodata patch.
  for (const auto& [k, v] : body.items()) {
    if (!keys.contains(k)) return std::nullopt;
  }
  return body;
}

}  // namespace quorvi::config_sections

