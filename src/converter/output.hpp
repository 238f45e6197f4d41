#pragma once
// Node records to sing-box, Surge, Quantumult X and Shadowrocket configurations.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "converter/converter.hpp"

namespace quorvi::converter {

Result<std::string> converter_sing_box_json(const NodeList& nodes);
std::optional<nlohmann::json> sing_box_outbound(const nlohmann::json& node);
std::optional<nlohmann::json> sing_box_tls(const nlohmann::json& node, bool forced);
std::optional<nlohmann::json> sing_box_transport(const nlohmann::json& node);
Result<std::string> converter_surge_config(const NodeList& nodes);
Result<std::string> converter_quantumult_x_config(const NodeList& nodes);
Result<std::string> converter_shadowrocket_config(const NodeList& nodes);

// The tags of the fixed sing-box outbounds. sing-box refuses a document in which two
// outbounds share a tag, so node names for that target keep clear of these.
inline constexpr std::string_view kSingBoxFixedTags[] = {"proxy", "auto", "direct", "block", "dns-out"};

}  // namespace quorvi::converter
