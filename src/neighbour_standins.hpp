#pragma once
// TEMPORARY: stand-ins for small owner functions of the runtime-configuration module
// that is being written on another branch. Removed when it lands; the real functions
// keep these names and signatures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace quorvi::runtime_config {
std::string controller_secret();
}  // namespace quorvi::runtime_config

namespace quorvi::config_sections {
Result<nlohmann::ordered_json> config_yaml(std::string_view path);
VoidResult save_config_yaml(std::string_view path, const nlohmann::ordered_json& root);
nlohmann::json normalize_geox_url_patch(const nlohmann::json& value);
std::optional<nlohmann::json> geodata_config_patch_body(const std::optional<std::string>& path,
                                                        const std::optional<nlohmann::json>& options);
}  // namespace quorvi::config_sections

