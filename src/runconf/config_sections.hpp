#pragma once
// Single top-level sections of a profile's configuration, for the configuration pages
// and the geodata settings of controller requests: read a profile as its ordered YAML
// tree, pick sections as JSON, set one section, rewrite the core-settings keys of a
// file. Edited mappings keep their order: a key set in place stays, a new key is
// appended, and a removed key's place is taken by the mapping's last entry. Saves
// write the whole text anew from the tree (comments and layout are not kept).
//
// Profile texts go through the profile store (`config_content`, `save_config_content`),
// which confines page-given paths.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::runconf::config_sections {

// The profile's text as one YAML document (ordered tree; an empty text is null). The
// store's or the reader's error text unchanged.
Result<nlohmann::ordered_json> config_yaml(std::string_view path);
// Writes the tree as YAML and stores it as the profile's text.
VoidResult save_config_yaml(std::string_view path, const nlohmann::ordered_json& root);

// {success: true, config: the section as JSON, or null}.
Result<nlohmann::json> yaml_section(std::string_view path, std::string_view name);
// {success: true, config: {the listed keys the source has}}; without a path the source
// is the effective core settings.
Result<nlohmann::json> yaml_root_pick(const std::optional<std::string>& path,
                                      const std::vector<std::string_view>& keys);
// One section into the file, or without a path into the setting of the same name.
Result<nlohmann::json> yaml_save_section(const std::optional<std::string>& path, std::string_view name,
                                         const nlohmann::json& value);
// The file half of `yaml_save_section`: a root that is not a mapping becomes one.
VoidResult save_yaml_section_value(std::string_view path, std::string_view name, const nlohmann::json& value);
// Sets or removes each of the 24 core-settings keys (in list order) from the patch:
// a key the patch omits, or gives as null or "", disappears. A patch that is not an
// object removes all of them.
VoidResult save_kernel_yaml(std::string_view path, const nlohmann::json& patch);

// The pages' hosts list [{domain, value}] as the core's map (trimmed domains, later
// entries win, a missing value is ""). An object passes unchanged; anything else is {}.
nlohmann::json hosts_to_map(const nlohmann::json& value);
// `geoip` -> `geo-ip`, `geosite` -> `geo-site` (the unhyphenated form wins when both
// are there); other values unchanged.
nlohmann::json normalize_geox_url_patch(const nlohmann::json& value);
// The body of a controller request that patches only geodata settings on "/configs"
// (method PATCH in any case, the route from the path or the options' `url`), or
// nothing.
std::optional<nlohmann::json> geodata_config_patch_body(const std::optional<std::string>& path,
                                                        const std::optional<nlohmann::json>& options);

}  // namespace quorvi::runconf::config_sections
