#pragma once
// Icons for proxy groups and profiles, answered to the page as data URLs: the user's
// icon rules (a regular expression on the group name, an icon address or inline data)
// in the setting `proxyIconConfig`, and a disk cache of downloaded icons in the private
// folders "icon-cache" and "config-icons" of the application data folder.
//
// Downloads only reach public addresses: the address, every redirect hop (followed
// here, not by libcurl) and every address actually connected are judged, so a name
// that resolves to this machine or a private network gets no request.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::desktop::proxy_icons {

inline constexpr std::size_t kMaxIconBytes = 5u * 1024 * 1024;
inline constexpr std::string_view kUnsupported = "Unsupported proxy icon method: ";

// {"enabled": true, "rules": []}
nlohmann::json proxy_icon_default_config();

std::string favicon_url(std::string_view address);
bool is_icon_image_url(std::string_view address);
bool icon_remote_url_allowed(std::string_view address);
// Whether a connection may go to this socket address (IPv4-mapped IPv6 counts as IPv4).
bool socket_address_allowed(const sockaddr* address, socklen_t length);
std::string icon_extension_from_url(std::string_view address);
std::string icon_extension_from_mime(std::string_view content_type);
std::string icon_mime_from_extension(std::string_view extension);
// prefix "_" first 24 hex digits of SHA-256(address ‖ 0x00 ‖ key)
std::string icon_cache_stem(std::string_view prefix, std::string_view address, std::string_view key);

// The icon as a data URL; none for an empty or refused address. Blocking.
Result<std::optional<std::string>> cached_icon_data_url(std::string_view folder, std::string_view prefix,
                                                        std::string_view address, std::string_view key,
                                                        bool favicon_fallback);

// The icon of a proxy group: its own address when given, else the first enabled rule
// (highest priority first) whose pattern is found in the name. Blocking.
Result<nlohmann::json> proxy_group_icon(const std::string& group, const std::optional<std::string>& own_address);

const app::compat::FamilyTable& family();

}  // namespace quorvi::desktop::proxy_icons
