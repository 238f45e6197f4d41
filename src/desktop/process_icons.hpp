#pragma once
// Process icons for the connections page: this application and the core answer the
// application's own icon; every other process answers none.
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::desktop::process_icons {

// Whether the process is this application or the core: the last component of the name
// (split at '/' and '\'), else the whole path, compared in ASCII small letters.
bool is_self_process(std::string_view name, std::optional<std::string_view> path);

// "data:image/png;base64,…" of the application icon for a self process; none for
// others and for names over 4,096 bytes, paths over 512 bytes, or either holding NUL.
std::optional<std::string> process_icon_data_url(std::string_view name, std::optional<std::string_view> path);

}  // namespace quorvi::desktop::process_icons
