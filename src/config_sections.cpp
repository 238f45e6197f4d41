/*
 * Reshapes JSON pieces of a core configuration: a hosts list becomes an object keyed by domain, a
 * geodata URL object gets hyphenated member names, and a controller request is tested for being a
 * pure geodata patch. The functions share no state and return new values, so the caller's input
 * stays as it was. The patch test answers nullopt for whatever it does not fully recognise, which
 * leaves such a request to be handled as an ordinary one.
 */
#include "config_sections.hpp"

#include <algorithm>

#include "text_util.hpp"

namespace quorvi::config_sections {
namespace {

using nlohmann::json;

constexpr std::string_view kGeodataKeys[] = {"geoxUrl",        "geox-url",        "geodataMode",       "geodata-mode",
                                             "geoAutoUpdate", "geo-auto-update", "geoUpdateInterval", "geo-update-interval"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// An object passes through unchanged, and a value that is neither object nor array gives an empty
// object. In a list, entries without a non-blank text `domain` are skipped; of two entries with
// the same trimmed domain, the later one wins.
json hosts_to_map(const json& value) {
  if (value.is_object()) return value;
  json out = json::object();
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    auto domain = entry.find("domain");
    if (domain == entry.end() || !domain->is_string()) continue;
    const std::string_view trimmed = text_util::trim_unicode_whitespace(domain->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    auto v = entry.find("value");
    out[std::string(trimmed)] = v == entry.end() ? json("") : *v;
  }
  return out;
}

json normalize_geox_url_patch(const json& value) {
  if (!value.is_object()) return value;
  json out = json::object();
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

std::optional<json> geodata_config_patch_body(const std::optional<std::string>& path,
                                              const std::optional<json>& options) {
  // The request options as the controller requests carry them: an object whose
  // `method` and `url` are texts when present.
  if (!options || !options->is_object()) return std::nullopt;
  auto method = options->find("method");
  auto url = options->find("url");
  if (method == options->end() || !method->is_string()) return std::nullopt;
  if (url != options->end() && !url->is_null() && !url->is_string()) return std::nullopt;
  if (ascii_lower(method->get_ref<const std::string&>()) != "patch") return std::nullopt;

  std::string target;
  if (path && !text_util::trim_unicode_whitespace(*path).empty()) {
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
  if (body.is_string()) {
    body = json::parse(body.get<std::string>(), nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return std::nullopt;
  }
  if (!body.is_object() || body.empty()) return std::nullopt;
  // One foreign key rejects the whole body, so a mixed patch is never applied in part.
  for (const auto& [key, v] : body.items()) {
    (void)v;
    if (std::find(std::begin(kGeodataKeys), std::end(kGeodataKeys), key) == std::end(kGeodataKeys)) return std::nullopt;
  }
  return body;
}

}  // namespace quorvi::config_sections
