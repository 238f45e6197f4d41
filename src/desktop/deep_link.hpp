#pragma once
// Deep links: the desktop registration of URL schemes as handled by this program (an
// XDG desktop entry plus the MIME defaults), and the links a start carries.
//
// An installed copy (PREFIX/bin/quorvi with the launcher entry in PREFIX/share, where
// the desktop reads entries) makes its launcher entry the default for the schemes that
// entry declares. Otherwise, as from a build folder, registration writes, in the
// `applications` folder of the user's data folder, the hidden entry
// "<identifier>-handler.desktop" naming the running executable, adds the scheme's type
// "x-scheme-handler/<scheme>" to it (types registered before are kept), then runs
// `update-desktop-database` on that folder. Either way `xdg-mime default` names the
// entry. Both tools run as argument vectors with a time limit; they may be missing or
// hang without stopping anything. Blocking: call these on the blocking pool.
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

// The launcher entry's file name, as installed in PREFIX/share/applications.
inline constexpr std::string_view kLauncherEntryName = "com.wexo318.quorvi.desktop";

// "$XDG_DATA_HOME/applications/com.wexo318.quorvi.desktop-handler.desktop".
Result<std::filesystem::path> handler_entry_path();

// The installed launcher entry that belongs to the running executable: for an
// executable in PREFIX/bin, PREFIX/share/applications/<kLauncherEntryName> when it is a
// file and PREFIX/share is among the desktop's data folders ($XDG_DATA_HOME and
// $XDG_DATA_DIRS, by default /usr/local/share and /usr/share). Otherwise nothing: a
// copy unpacked elsewhere or run from a build folder writes its own handler entry.
std::optional<std::filesystem::path> installed_launcher_entry();

// `path` as the program of a desktop entry's Exec line: as it is when it holds no
// reserved character (the form every launcher reads, including xdg-open without a
// desktop), else quoted with '"', '`', '$' and '\' escaped; the value's own escapes
// (a backslash, a line break) and '%' as "%%" applied on top.
std::string exec_program(std::string_view path);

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
