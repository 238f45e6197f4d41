// TEMPORARY stand-ins; see neighbour_standins.hpp.
#include "neighbour_standins.hpp"

#include <algorithm>
#include <set>

#include "fetch.hpp"
#include "storage.hpp"

namespace quorvi::runtime_config {

namespace {
std::optional<std::uint16_t> port_value(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535)
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
    const unsigned long n = std::stoul(s);
    if (n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}
}  // namespace

std::uint16_t mihomo_mixed_port() {
  auto kernel = storage::setting("kernel", nullptr);
  if (kernel && kernel->is_object() && kernel->contains("mixed-port")) {
    if (auto p = port_value((*kernel)["mixed-port"])) return *p;
  }
  auto top = storage::setting("mixed-port", nullptr);
  if (top) {
    if (auto p = port_value(*top)) return *p;
  }
  return 7890;
}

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

Result<nlohmann::ordered_json> config_yaml(std::string_view) { return fail("profile store not available"); }
VoidResult save_config_yaml(std::string_view, const nlohmann::ordered_json&) {
  return fail("profile store not available");
}

nlohmann::json normalize_geox_url_patch(const nlohmann::json& value) {
  if (!value.is_object()) return value;
  nlohmann::json out = value;
  for (const auto& [from, to] : {std::pair{"geoip", "geo-ip"}, std::pair{"geosite", "geo-site"}}) {
    if (!out.contains(from)) continue;
    out[to] = out[from];
    out.erase(from);
  }
  return out;
}

std::optional<nlohmann::json> geodata_config_patch_body(const std::optional<std::string>& path,
                                                        const std::optional<nlohmann::json>& options) {
  auto opts = fetch::read_fetch_options(options ? &*options : nullptr);
  if (!opts) return std::nullopt;
  std::string method = opts->method;
  std::transform(method.begin(), method.end(), method.begin(), ::tolower);
  if (method != "patch") return std::nullopt;
  std::string target = (path && !path->empty()) ? *path : opts->url.value_or("");
  target = target.substr(0, target.find('?'));
  if (const auto scheme = target.find("://"); scheme != std::string::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "" : target.substr(slash);
  }
  if (target != "/configs" || !opts->body) return std::nullopt;
  nlohmann::json body = *opts->body;
  if (body.is_string()) {
    body = nlohmann::json::parse(body.get<std::string>(), nullptr, false);
  }
  if (!body.is_object() || body.empty()) return std::nullopt;
  static const std::set<std::string> keys{"geoxUrl",     "geox-url",        "geodataMode",      "geodata-mode",
                                          "geoAutoUpdate", "geo-auto-update", "geoUpdateInterval", "geo-update-interval"};
  for (const auto& [k, v] : body.items()) {
    if (!keys.contains(k)) return std::nullopt;
  }
  return body;
}

}  // namespace quorvi::config_sections

namespace quorvi::http {
std::string endpoint(std::string_view, std::string_view default_address) { return std::string(default_address); }
}  // namespace quorvi::http

namespace quorvi::fetch {
Result<nlohmann::json> http_fetch(const std::string&, const FetchOptions&, const std::optional<std::string>&) {
  return fail("HTTP client not available yet");
}
}  // namespace quorvi::fetch
