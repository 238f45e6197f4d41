#pragma once
// The subscription converter: share links, Base64 subscriptions and YAML node lists
// become node records (JSON objects with the core's proxy keys), and node records
// become configurations for the core (YAML), sing-box, Surge, Quantumult X and
// Shadowrocket. Everything here is pure and may run on any thread.
//
// Every JSON object the converter writes keeps its keys in ascending byte order
// (`nlohmann::json`, never `ordered_json`).
//
// This header holds the conversion itself and the converter's settings; the pieces it
// is built from have their own headers: text.hpp (escapes, link splitting, node
// readers), links.hpp (share links), nodes.hpp (node lists, the core's YAML) and
// output.hpp (the other clients' formats).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::converter {

using NodeList = std::vector<nlohmann::json>;

// Public services written into converted configurations for other clients to use.
// Quorvi itself never contacts them.
namespace defaults {
inline constexpr std::string_view kResolvers[3] = {"223.5.5.5", "119.29.29.29", "8.8.8.8"};
inline constexpr std::string_view kDohResolvers[2] = {"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
inline constexpr std::string_view kCheckUrlHttp = "http://www.gstatic.com/generate_204";
inline constexpr std::string_view kCheckUrlHttps = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kDnsExclusionList[4] = {"*.cmpassport.com", "*.jegotrip.com.cn", "*.icitymobile.mobi",
                                                          "id6.me"};
inline constexpr std::string_view kCaptivePortalHost = "captive.apple.com";
}  // namespace defaults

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
// A saved port must be one a program without privileges may listen on.
inline constexpr std::int64_t kMinSettingsPort = 1024;
inline constexpr std::string_view kPortOutOfRange = "端口必须是 1024 到 65535 之间的整数";

nlohmann::json converter_default_settings();
// The server port of a stored settings value: `port` when a whole number 1..65535.
std::uint16_t converter_port_from(const nlohmann::json& settings);
// The User-Agent of the converter's downloads: `userAgent` when not blank (untrimmed).
std::string converter_user_agent(const nlohmann::json& settings);
nlohmann::json converter_templates();
// The template with this id, or {id, name} both set to the id.
nlohmann::json converter_template(std::string_view id);

}  // namespace quorvi::converter
