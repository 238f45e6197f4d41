#pragma once
// The application's own icon: a 64x64 RGBA PNG held inside the program. The process
// icons answer it for this application and the core; the tray shows it.
#include <string_view>

namespace quorvi::desktop::app_icon {

// The PNG file's bytes.
std::string_view png();

}  // namespace quorvi::desktop::app_icon
