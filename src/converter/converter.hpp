#pragma once
// The subscription converter: share links, Base64 subscriptions and YAML node lists
// become node records (JSON objects with the core's proxy keys), and node records
// become configurations for the core (YAML), sing-box, Surge, Quantumult X and
// Shadowrocket. Everything here is pure and may run on any thread.
//
// Every JSON object the converter writes keeps its keys in ascending byte order
// (`nlohmann::json`, never `ordered_json`).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::converter {

using NodeList = std::vector<nlohmann::json>;

// Public services written into converted configurations for other clients to use.
// Quorvi itself never contacts them.
namespace defaults {
inline constexpr std::string_view kResolvers[3] = {"223.5.5.5", "119.29.29.29", "8.8.8.8"};
inline constexpr std::string_view kDohResolvers[2] = {"https://doh.pub/dns-query",
                                                      "https://dns.alidns.com/dns-query"};
inline constexpr std::string_view kCheckUrlHttp = "http://www.gstatic.com/generate_204";
inline constexpr std::string_view kCheckUrlHttps = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kDnsExclusionList[4] = {"*.cmpassport.com", "*.jegotrip.com.cn",
                                                          "*.icitymobile.mobi", "id6.me"};
inline constexpr std::string_view kCaptivePortalHost = "captive.apple.com";
}  // namespace defaults

// ---- Text operations ----------------------------------------------------------------

// Strict Base64 of UTF-8 text: whitespace removed, "-" read as "+", "_" as "/",
// padding added; canonical padding and zero unused bits required.
std::optional<std::string> decode_base64_text(std::string_view text);
// "%XX" escapes decoded ("+" stays "+"); the input unchanged when the result is not UTF-8.
std::string decode_url_text(std::string_view text);
// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

using QueryMap = std::unordered_map<std::string, std::string>;

struct SplitUri {
  std::string main;  // before the query and the fragment
  QueryMap query;
  std::string name;  // the decoded fragment, empty without one
};
std::optional<SplitUri> converter_split_uri(std::string_view link, std::string_view prefix);
QueryMap converter_query_map(std::string_view query);

struct UserHostPort {
  std::string user;  // percent-decoded
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
};
std::optional<UserHostPort> converter_split_user_host_port(std::string_view text);

// ---- Node readers ---------------------------------------------------------------------

std::optional<std::string_view> proxy_str(const nlohmann::json& node, std::string_view key);
std::optional<std::uint64_t> proxy_u64(const nlohmann::json& node, std::string_view key);
std::optional<std::string_view> converter_sni(const nlohmann::json& node);
std::optional<std::string_view> converter_ws_host(const nlohmann::json& node);
std::optional<std::string_view> converter_ws_path(const nlohmann::json& node);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs with a blank value are dropped; the rest percent-encoded and joined with "&".
std::string converter_join_query(const QueryPairs& pairs);
// sni, allowInsecure, type, and for WebSocket path and host.
std::string converter_uri_query(const nlohmann::json& node);

// ---- Share links ----------------------------------------------------------------------

// One line in, a node record out; nothing when the line is not a share link of the
// schemes ss, vmess, trojan, vless, hysteria2 (hy2) and tuic.
std::optional<nlohmann::json> converter_proxy_from_line(std::string_view line);
std::optional<nlohmann::json> converter_parse_tuic(std::string_view line);

// False for an object whose `port` is present but not a whole number 1..65535. Such
// entries are read, but never converted or imported.
bool converter_port_usable(const nlohmann::json& node);

// ---- Node lists -----------------------------------------------------------------------

// The text to read nodes from: a Base64 body is decoded when it holds links or a list.
std::string converter_source_text(std::string_view text);
// The lenient reader: a YAML node list (root sequence or `proxies`), else every line
// that is a share link. Never fails.
NodeList converter_parse_proxies(std::string_view text);
// Reply of the node preview: {content, count, proxies: [{name, port, server, type}], success}.
nlohmann::json parse_proxy_names(std::string_view text);
// The strict import: every entry must be a node; names made unique and kept clear of
// the group and policy names; the result is a complete core configuration.
Result<std::string> convert_import_nodes(std::string_view text);

// ---- Output builders ------------------------------------------------------------------

Result<std::string> converter_mihomo_yaml(const NodeList& nodes);
Result<std::string> converter_sing_box_json(const NodeList& nodes);
std::optional<nlohmann::json> sing_box_outbound(const nlohmann::json& node);
std::optional<nlohmann::json> sing_box_tls(const nlohmann::json& node, bool forced);
std::optional<nlohmann::json> sing_box_transport(const nlohmann::json& node);
Result<std::string> converter_surge_config(const NodeList& nodes);
Result<std::string> converter_quantumult_x_config(const NodeList& nodes);
Result<std::string> converter_shadowrocket_config(const NodeList& nodes);

// ---- Conversion -----------------------------------------------------------------------

// The reply helper of the converter: objects get `success` true unless they hold one;
// any other value becomes {success: true, value}.
using app::compat::success;

// Converts a source text to a target format; every problem is reported in the reply
// ({errorMessage, inputProxyCount, output, outputProxyCount, success, ...}).
nlohmann::json converter_conversion_payload(std::string_view source, const std::optional<std::string>& target,
                                            const std::optional<std::string>& filter,
                                            const std::optional<nlohmann::json>& options,
                                            const std::optional<std::string>& template_id);
// The same, with the parameters read from a request object (`content` or `input`,
// `targetFormat`, `filterRegex`, `options`, and `templateId` when `with_template`).
nlohmann::json converter_convert_request(const nlohmann::json& request, bool with_template);

// ---- Settings and templates -----------------------------------------------------------

inline constexpr std::uint16_t kDefaultPort = 59999;
inline constexpr std::string_view kDefaultUserAgent = "Quorvi-Converter/1.0";
inline constexpr std::string_view kSettingsKey = "converterSettings";

nlohmann::json converter_default_settings();
// The server port of a stored settings value: `port` when a whole number 1..65535.
std::uint16_t converter_port_from(const nlohmann::json& settings);
// The User-Agent of the converter's downloads: `userAgent` when not blank (untrimmed).
std::string converter_user_agent(const nlohmann::json& settings);
nlohmann::json converter_templates();
// The template with this id, or {id, name} both set to the id.
nlohmann::json converter_template(std::string_view id);

}  // namespace quorvi::converter
