#pragma once
// Small helpers of the converter tests.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base64.hpp"
#include "converter.hpp"
#include "json_text.hpp"

namespace quorvi::converter::test {

inline nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

// A record as compact text, or "none".
inline std::string record_text(const std::optional<nlohmann::json>& record) {
  return record ? json_text::dump(*record) : "none";
}

inline std::string b64(std::string_view bytes) { return base64::encode(bytes); }
inline std::string vmess_link(const nlohmann::json& doc) { return "vmess://" + b64(json_text::dump(doc)); }

}  // namespace quorvi::converter::test
