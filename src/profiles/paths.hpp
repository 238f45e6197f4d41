#pragma once
// Profile paths, exported copies, the active profile and the fallback configuration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "profiles/profiles.hpp"

namespace quorvi::profiles {

// Exactly the 12 bytes of the prefix, case-sensitive.
bool is_virtual_path(std::string_view path);

// "Work.yaml" for the virtual path of Work, the file name for a file path.
std::optional<std::string> config_display_name(std::string_view path);
// Backslashes as slashes (invalid UTF-8 replaced); nothing else changes.
std::string normalized_path_key(std::string_view path);
bool path_matches_candidate(std::string_view input, const std::optional<std::filesystem::path>& canonical_input,
                            std::string_view candidate);
// The stored profile path that `path` designates, or nothing.
Result<std::optional<std::string>> resolve_subscription_path(std::string_view path);
// The same against a list already read (one list for many paths).
Result<std::optional<std::string>> resolve_subscription_path_in(const std::vector<SubscriptionMeta>& list,
                                                                std::string_view path);
// The copy's file for a path; creates the folder (0700).
Result<std::filesystem::path> exported_config_path(std::string_view path);
// Writes the copy of a virtual path (0600, atomically); a file path writes nothing.
VoidResult sync_exported_config(std::string_view path, std::string_view content);
VoidResult rename_exported_config(std::string_view old_path, std::string_view new_path);

// --- Active profile -----------------------------------------------------------------

// The setting `active_config` resolved; nothing when no profile is active.
Result<std::optional<std::string>> read_last_config();
VoidResult save_last_config(std::string_view path);
// Stores a profile path that resolution has just given (a listed profile's own path,
// which resolves to itself), without reading the profile list again.
VoidResult save_resolved_last_config(std::string_view profile_path);
// The run's active path (CoreManager) first, else the stored one, resolved. Never
// fails. The runtime lock is held only to copy the run's path.
std::optional<std::string> current_active_config(AppState& state);
// Copies the stored active profile into the run's record (none clears it) and
// announces it.
Result<std::optional<std::string>> sync_runtime_active_config_from_settings(App& app, AppState& state);
// Emits "active-config-changed" with the path as given, or null.
void emit_active_config_changed(App& app, const std::optional<std::string>& path);
// Writes the stored profile's text to its exported copy and returns the copy's path;
// a file path is returned unchanged; a blank path gives "".
Result<std::string> materialize_config_for_open(std::string_view path);
// Writes `quorvi-minimal.yaml` (173 bytes, 0600, atomically) into the configuration
// folder and returns its path.
Result<std::string> ensure_minimal_mihomo_config();

namespace detail {

// A file path that names no stored profile may only be read or written inside the
// application data folder, and only as a .yaml or .yml file (judged after resolving
// links): the canonical target there, or nothing.
std::optional<std::filesystem::path> data_folder_file(std::string_view path, bool for_write);
// Writes a profile's own file (a legacy profile or a file of the data folder),
// replacing it atomically and keeping its mode (0600 for a new file).
VoidResult write_profile_file(const std::filesystem::path& path, std::string_view content);

}  // namespace detail
}  // namespace quorvi::profiles
