/*
 * Answers the application's own icon as a PNG data URL when a process name or path matches one of
 * a few fixed names, and nothing otherwise. Length and NUL bytes are checked before any
 * comparison, and the icon is encoded afresh for each call that matches.
 */
#include "desktop/process_icons.hpp"

#include "base/base64.hpp"
#include "base/text_util.hpp"
#include "desktop/app_icon.hpp"

namespace quorvi::desktop::process_icons {

namespace {

constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxPathBytes = 512;

bool names_self(std::string_view text) {
  const std::string lower = base::text_util::ascii_lower(text);
  return lower == "quorvi.exe" || lower == "quorvi" || lower == "mihomo";
}

}  // namespace

bool is_self_process(std::string_view name, std::optional<std::string_view> path) {
  const auto cut = name.find_last_of("/\\");
  // A name such as "C:\Apps\Quorvi.EXE" is cut to "Quorvi.EXE" and lowered to "quorvi.exe", which
  // matches.
  if (names_self(cut == std::string_view::npos ? name : name.substr(cut + 1))) return true;
  return path && names_self(*path);
}

std::optional<std::string> process_icon_data_url(std::string_view name, std::optional<std::string_view> path) {
  if (name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (path && (path->size() > kMaxPathBytes || path->find('\0') != std::string_view::npos)) return std::nullopt;
  if (!is_self_process(name, path)) return std::nullopt;
  std::string url = "data:image/png;base64,";
  base::base64::encode_append(url, app_icon::png());
  return url;
}

}  // namespace quorvi::desktop::process_icons
