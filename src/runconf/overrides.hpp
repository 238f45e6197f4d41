#pragma once
// The user's overrides: YAML documents merged into a profile's configuration, and
// ECMAScript programs whose `main(config)` returns the new configuration. Each is one
// row of the table `overrides`: the item (a JSON object: id, name, type local/remote,
// ext yaml/js, enabled, global, url, createdAt, updatedAt, and whatever else the page
// stored) and its content, encrypted at rest. Global overrides apply to every profile
// (at most one is enabled), others to the profiles that link them.
//
// The list and the contents are cached (config_cache.hpp); every change goes through
// a save or an invalidation that keeps the caches true. Multi-row changes are one
// transaction. Everything here blocks (database, HTTP, scripts): callers on the
// asynchronous runtime use the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::runconf::overrides {

inline constexpr std::string_view kNotFound = "覆写项不存在";
inline constexpr std::string_view kMissingUrl = "远程覆写缺少 URL";
inline constexpr std::size_t kRemoteBodyLimit = 16 * 1024 * 1024;
// A stored override's content is bounded as a remote one is, whatever brought it.
inline constexpr std::size_t kContentLimit = kRemoteBodyLimit;
inline constexpr std::string_view kContentTooLarge = "覆写内容超过 16 MiB，无法保存";

// --- Store ------------------------------------------------------------------------------

// Every item in list order (sort_order, then creation). An item_json that does not parse
// lists as null.
Result<std::vector<nlohmann::json>> all_overrides();
// The plain content ("" for a row without one); "覆写项不存在" for an unknown id.
Result<std::string> override_content(std::string_view id);
// Inserts or replaces the row of `item` (its `id` must be a text: "missing override
// id"). A given content replaces the stored one; without one the stored content stays.
// A new row goes to the end of the list; an existing row keeps its place and
// creation time.
VoidResult save_override_item(const nlohmann::json& item, const std::optional<std::string>& content);

// Fills the defaults, takes `file` as the content (a remote item without one is
// fetched), stores it and, for an enabled global item, disables every other enabled
// global one, all in one transaction. Answers the stored item.
Result<nlohmann::json> override_add(const nlohmann::json& item);
// Copies the patch's members over the item, stamps `updatedAt`, keeps a single enabled
// global; the changed rows are saved in one transaction.
Result<nlohmann::json> override_update(std::string_view id, const nlohmann::json& patch);
// Disables (and stamps) every enabled global item other than `keep_id`.
void enforce_single_enabled_global(std::vector<nlohmann::json>& items, std::string_view keep_id);

// The ids linked to a profile (its row's `overrides` array; texts only, duplicates
// kept). No row: none.
Result<std::vector<std::string>> subscription_override_ids(std::string_view profile_path);
void push_unique_id(std::vector<std::string>& ids, std::string_view id);

// Fetches a remote item's content again and stores it (the item itself unchanged).
Result<nlohmann::json> override_update_remote(std::string_view id);

// Backup records: each item with `content` and `scope` ("GLOBAL" or "CURRENT_ONLY").
Result<std::vector<nlohmann::json>> backup_items();
// Stores the records (non-objects skipped) in one transaction, all or nothing, and
// answers how many were stored.
Result<std::size_t> restore_backup_items(const std::vector<nlohmann::json>& records);

// --- Application ------------------------------------------------------------------------

// The configuration after the overrides that apply to the profile: the first enabled
// global one, then the profile's linked enabled ones, each once, in that order. A
// failing override is reported on stderr by its label and skipped. Results are cached
// per profile under a fingerprint of the input and the steps.
Result<nlohmann::json> apply_overrides(std::string_view profile_path, nlohmann::json config);
// The patch merged into a copy of the base: `k!` replaces, `+k` prepends and `k+`
// appends array values, objects merge recursively, anything else replaces; `<k>` makes
// a key literal.
nlohmann::json merge_yaml_override(const nlohmann::json& base, const nlohmann::json& patch);
std::string unwrap_override_key(std::string_view key);
// Changes whenever the set, order, extension or content of the applicable overrides
// changes: "" with nothing enabled, else 16 hex digits.
Result<std::string> override_fingerprint_for_config(std::string_view profile_path);

}  // namespace quorvi::runconf::overrides
