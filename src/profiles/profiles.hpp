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
//
// Paths, exported copies and the active profile are declared in paths.hpp, quota
// figures in quota.hpp.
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
#include "base/sqlite_db.hpp"

namespace quorvi {
class App;
struct AppState;
}  // namespace quorvi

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

// A profile text is bounded as a download is (a profile, also one saved from the page
// or restored from an archive, is never larger than a download may be).
inline constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kProfileTooLarge = "配置内容超过 16 MiB，无法保存";
inline constexpr std::string_view kNameHasControl = "配置名称不能包含控制字符";
inline constexpr std::string_view kAddressHasControl = "订阅地址不能包含控制字符";

// Why a profile text cannot be stored, or none: larger than kMaxProfileBytes, or
// refused by the YAML reader that every later start reads it with (its own text, as
// the start words it: "配置 YAML 解析失败: …" for a syntax error).
std::optional<std::string> profile_text_refusal(std::string_view content);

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
// The same with the profile list already read (`read_subscriptions`): reading every
// profile this way lists them once, not once per profile (a listing walks past every
// stored text).
Result<std::string> config_content_in(const std::vector<SubscriptionMeta>& list, std::string_view path);
// For a stored profile, a text that changes whenever its text can have changed, read
// without the text: its row and its last write (each write of the text moves
// `updated_at` on, by at least a millisecond). None for anything else (a file's times
// move in steps too coarse to tell two quick writes apart).
std::optional<std::string> config_stamp(std::string_view path);
// Replaces a stored profile's text (and rewrites its copy), or writes a .yaml/.yml file
// under the application data folder. Any other path: "订阅不存在".
VoidResult save_config_content(std::string_view path, std::string_view content);
// An object gets `success` true unless it has a `success` member; any other value v
// becomes {success: true, value: v}.
using app::compat::success;

// --- Creation, editing and deletion -------------------------------------------------

// {success: true, filePath} or a refusal; the row and its quota in one transaction.
Result<nlohmann::json> save_subscription(const std::optional<std::string>& url, std::string_view content,
                                         const std::optional<std::string>& name, const nlohmann::json* info);
// args {oldPath, newName, newUrl, iconUrl}: {success, oldPath, newPath} or a refusal.
Result<nlohmann::json> edit_subscription(const nlohmann::json& args);
// Text, address and quota in one transaction; false when no stored profile matched.
Result<bool> update_subscription(std::string_view path, std::string_view content, const std::optional<std::string>& url,
                                 const nlohmann::json* info);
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

// --- For the store's own source files ----------------------------------------------

namespace detail {
// The `id` of the row with this exact `file_path`, or nothing.
Result<std::optional<std::int64_t>> profile_id(base::sqlite_db::Connection& conn, std::string_view file_path);
}  // namespace detail

}  // namespace quorvi::profiles
