#pragma once
// The profile store: every profile is one row of `subscriptions` with its text
// encrypted at rest, at most one quota row in `subscription_info`, and a plain
// exported copy under "exported-configs" for the desktop and the user.
//
// A profile is known by its profile path, the row's `file_path`: a virtual path
// "quorvi-db://<stem>.yaml" (names no file), or for profiles kept from older versions
// the path of a real file. Every operation that takes a path resolves it first, so the
// exported copy's path or another spelling of a legacy file's path name the same
// profile. Stored paths are never trimmed; only arguments are.
//
// Every operation opens its own database connection and keeps nothing in memory.
// Failures are error texts (the database's or the system's own text); foreseen
// refusals are reply objects with `success` false and a Chinese `error`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi {
class App;
struct AppState;
}

namespace quorvi::profiles {

inline constexpr std::string_view kVirtualPrefix = "quorvi-db://";
inline constexpr std::string_view kExportFolder = "exported-configs";
inline constexpr std::string_view kMinimalConfigName = "quorvi-minimal.yaml";
// The fallback configuration the core starts with when no profile can be read.
inline constexpr std::string_view kMinimalConfig =
    "mixed-port: 7890\n"
    "allow-lan: false\n"
    "mode: rule\n"
    "log-level: info\n"
    "ipv6: false\n"
    "find-process-mode: always\n"
    "dns:\n"
    "  enable: false\n"
    "proxies: []\n"
    "proxy-groups: []\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

// Exactly the 12 bytes of the prefix, case-sensitive.
bool is_virtual_path(std::string_view path);

// --- Records ------------------------------------------------------------------------

// One profile as listed.
struct SubscriptionMeta {
  std::string name;
  std::string path;
  std::optional<std::string> url;
  std::optional<std::string> icon_url;
  std::optional<std::string> used_traffic;
  std::optional<std::string> remaining_traffic;
  std::optional<std::string> expiry_date;
  std::optional<std::string> last_updated;
  std::uint64_t order = 0;
  std::vector<std::string> overrides;
  std::uint64_t update_interval = 0;
};

// Every key written, null for an absent value.
nlohmann::json to_json(const SubscriptionMeta& meta);
nlohmann::json to_json(const std::vector<SubscriptionMeta>& list);

// "512 B", "1.50 KB", "1024.00 KB" (the unit is chosen first), up to "TB".
std::string display_size(std::uint64_t bytes);
// A stored expiry (seconds, or milliseconds from 10000000001 on) as a UTC date
// "YYYY-MM-DD".
std::string expiry_date_text(std::uint64_t stored);

// --- Store --------------------------------------------------------------------------

// Every profile: ascending `sort_order`, the most recently created first among equals.
Result<std::vector<SubscriptionMeta>> read_subscriptions();
// The profile text of a stored profile (rewriting its exported copy, re-encrypting a
// text stored under the earlier key form, falling back on a non-blank copy when the
// stored text cannot be decrypted), or of a .yaml/.yml file under the application data
// folder. Any other path: "配置不存在".
Result<std::string> config_content(std::string_view path);
// Replaces a stored profile's text (and rewrites its copy), or writes a .yaml/.yml file
// under the application data folder. Any other path: "订阅不存在".
VoidResult save_config_content(std::string_view path, std::string_view content);
// Unix milliseconds; 0 before 1970.
std::uint64_t now_millis();
// An object gets `success` true unless it has a `success` member; any other value v
// becomes {success: true, value: v}.
using app::compat::success;

// --- Paths and exported copies ------------------------------------------------------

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

// --- Quota --------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SubscriptionQuota {
  std::optional<std::string> used_traffic;
  std::optional<std::string> remaining_traffic;
  std::optional<std::string> expiry;  // Unix seconds in decimal
};

// {usedTraffic, remainingTraffic, expiryDate}, null for absent texts.
nlohmann::json to_json(const SubscriptionQuota& quota);

SubscriptionQuota subscription_info_from_headers(const HeaderList& headers);
std::optional<std::uint64_t> header_u64(const HeaderList& headers, std::string_view name);
std::optional<std::uint64_t> parse_traffic_string(std::string_view text);
std::optional<std::uint64_t> parse_expiry_timestamp(std::string_view text);
std::optional<std::int64_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);
// Replaces the profile's quota row (one transaction) from {usedTraffic,
// remainingTraffic, expiryDate}; a path of no profile writes nothing.
VoidResult save_subscription_info(std::string_view path, const nlohmann::json& info);

// --- Creation, editing and deletion -------------------------------------------------

// {success: true, filePath} or a refusal; the row and its quota in one transaction.
Result<nlohmann::json> save_subscription(const std::optional<std::string>& url, std::string_view content,
                                         const std::optional<std::string>& name, const nlohmann::json* info);
// args {oldPath, newName, newUrl, iconUrl}: {success, oldPath, newPath} or a refusal.
Result<nlohmann::json> edit_subscription(const nlohmann::json& args);
// Text, address and quota in one transaction; false when no stored profile matched.
Result<bool> update_subscription(std::string_view path, std::string_view content,
                                 const std::optional<std::string>& url, const nlohmann::json* info);
// {success, deleted, filePath} or a refusal.
Result<nlohmann::json> delete_subscription(std::string_view path);

// A new profile text and quota stored together (the refresh): nothing is written
// unless both are. `info` null leaves the quota row alone.
VoidResult store_refreshed_subscription(std::string_view resolved_path, std::string_view content,
                                        const nlohmann::json* info);

// The list positions of a reorder: each item {path, order} in one transaction, the
// profile list read once. Items without a text `path` are skipped; unknown paths (and
// rows left unchanged) are listed as missing, the others still written.
struct OrderOutcome {
  std::int64_t updated = 0;
  std::vector<std::string> missing;
};
Result<OrderOutcome> save_subscription_order(const nlohmann::json& items);

// --- User-Agent presets -------------------------------------------------------------


}  // namespace quorvi::profiles
