#pragma once
// The user's download folder: where files the user asks the app to save go when no
// dialog chooses a place.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvi::desktop::download_folder {

// The XDG download folder ($XDG_CONFIG_HOME/user-dirs.dirs) when it names an existing
// folder, else HOME.
std::filesystem::path path();
// The XDG download folder alone: none when the user has not set one up (or it is gone).
std::optional<std::filesystem::path> user_download_dir();

// A path in `folder` for a file the page suggested as `suggested`: its last path
// component only, with control characters and separators made harmless; "download"
// when nothing usable is left. When the name is taken, "name (1).ext", "name (2).ext",
// ... : an existing file is never chosen.
std::filesystem::path unused_name(const std::filesystem::path& folder, std::string_view suggested);

}  // namespace quorvi::desktop::download_folder
