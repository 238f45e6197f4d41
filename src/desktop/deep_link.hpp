#pragma once
// Deep links: the desktop registration of URL schemes as handled by this program (an
// XDG desktop entry plus the MIME defaults), and the links a start carries.
//
// Registration writes, in the `applications` folder of the user's data folder, the
// hidden entry "<identifier>-handler.desktop" naming the running executable, adds the
// scheme's type "x-scheme-handler/<scheme>" to it (types registered before are kept),
// then runs `update-desktop-database` on that folder and `xdg-mime default`. Both tools
// run as argument vectors with a time limit; they may be missing or hang without
// stopping anything. Blocking: call these on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvi::desktop::deep_link {

// The schemes the application handles, registered in this order.
inline constexpr std::string_view kSchemes[] = {"clash", "quorvi"};
inline constexpr std::chrono::milliseconds kToolTimeLimit{10000};

// "$XDG_DATA_HOME/applications/com.wexo318.quorvi.desktop-handler.desktop".
Result<std::filesystem::path> handler_entry_path();

VoidResult register_scheme(std::string_view scheme);
// Whether our entry declares the scheme's type and the user's own mimeapps.list names
// it first among the scheme's "[Default Applications]".
Result<bool> is_scheme_registered(std::string_view scheme);
// Removes the scheme's type from "[Default Applications]" of the user's mimeapps.list.
VoidResult unregister_scheme(std::string_view scheme);

// The links among a start's arguments (after the program path) that use one of our
// schemes, in order.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& args);

// The running executable's path as text (lossy UTF-8).
Result<std::string> current_executable();

}  // namespace quorvi::desktop::deep_link
