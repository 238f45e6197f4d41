#pragma once
// Share links to node records.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace quorvi::converter {

// One line in, a node record out; nothing when the line is not a share link of the
// schemes ss, vmess, trojan, vless, hysteria2 (hy2) and tuic.
std::optional<nlohmann::json> converter_proxy_from_line(std::string_view line);
std::optional<nlohmann::json> converter_parse_tuic(std::string_view line);

// False for an object whose `port` is present but not a whole number 1..65535. Such
// entries are read, but never converted or imported.
bool converter_port_usable(const nlohmann::json& node);

}  // namespace quorvi::converter
