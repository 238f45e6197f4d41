#pragma once
// The in-memory caches of the working-configuration pipeline, process-wide, each
// behind its own mutex (held only for one lookup, store or clearing; never two at
// once, never across database, file or override work):
//  - override items: the list `all_overrides` last read, or nothing;
//  - override contents: id -> plain content (no size bound);
//  - override generation: a counter bumped by every override change, so that a cache
//    fill that read the database before the change never stores its stale result
//    (readers note it before reading and store only if it has not moved; writers bump
//    it before they touch a cache);
//  - applied overrides: profile path -> (configuration after its overrides, step
//    fingerprint);
//  - the working file last prepared for a reload (path, reload key);
//  - prepared working texts: up to four (reload key, YAML text) pairs, 16 MiB in all;
//  - the profile path the current working file was generated from.
// Nothing is persisted.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvi::runconf::config_cache {

// The core's working configuration in its data folder, and the copy the core checks
// before it replaces the working one.
inline constexpr std::string_view kWorkConfigName = "work-config.yaml";
inline constexpr std::string_view kCheckConfigName = "work-config.check.yaml";

// --- Override caches ------------------------------------------------------------------

std::uint64_t override_generation();

std::optional<std::vector<nlohmann::json>> override_items();
// Stores the list when the generation is still `noted`.
void store_override_items(std::vector<nlohmann::json> items, std::uint64_t noted);

std::optional<std::string> override_content(std::string_view id);
// Stores when the generation is still `noted`.
void store_override_content(std::string_view id, std::string content, std::uint64_t noted);

// After a successful save of one override: bump the generation, forget the list,
// remember the saved content (when one was saved), forget the applied results and
// the reload caches.
void note_override_saved(std::string_view id, const std::optional<std::string>& content);

// An entry keeps the configuration as compact JSON text: a sixth of the tree's memory
// and one allocation instead of one per node (the map has no size bound).
struct AppliedOverridesCacheEntry {
  std::shared_ptr<const std::string> config_json;
  std::uint64_t fingerprint = 0;
};
// The cached configuration of `path` when it was computed for `fingerprint`.
std::optional<nlohmann::json> applied_overrides(std::string_view path, std::uint64_t fingerprint);
void store_applied_overrides(std::string_view path, const nlohmann::json& config, std::uint64_t fingerprint);

// Bumps the generation; drops the content of `id` (all contents without one), the
// list, the applied results and the reload caches.
void invalidate_override_caches(std::optional<std::string_view> id = std::nullopt);

// --- Reload caches --------------------------------------------------------------------

struct WorkConfigCacheEntry {
  std::string path;
  std::uint64_t key = 0;
};
std::optional<WorkConfigCacheEntry> work_config_entry();
void set_work_config_entry(WorkConfigCacheEntry entry);

// The queue of prepared working texts, oldest first. Lookups never move a pair.
class PreparedRuntimeCache {
 public:
  static constexpr std::size_t kMaxEntries = 4;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Drops pairs with this key; a text over kMaxBytes is then dropped; otherwise the
  // oldest pairs go while there are kMaxEntries or the texts would pass kMaxBytes,
  // and the pair joins at the newest end.
  void insert(std::uint64_t key, std::string text);
  // A copy of the oldest pair's text with this key.
  std::optional<std::string> find(std::uint64_t key) const;
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t total_bytes() const { return bytes_; }
  std::vector<std::uint64_t> keys() const;  // oldest first

 private:
  std::deque<std::pair<std::uint64_t, std::string>> entries_;
  std::size_t bytes_ = 0;
};

std::optional<std::string> prepared_text(std::uint64_t key);
void insert_prepared_text(std::uint64_t key, std::string text);

// Forgets the prepared working file and every prepared text, so that the next reload
// builds `work-config.yaml` again.
void invalidate_runtime_work_config_cache();

// The profile the current `work-config.yaml` was generated from.
void record_work_config_source(std::string_view path);
std::optional<std::string> work_config_source();

}  // namespace quorvi::runconf::config_cache
