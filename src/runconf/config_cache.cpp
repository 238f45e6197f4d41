/*
 * Keeps what the configuration pipeline has already read or built, so that a repeated request can
 * skip that work. Accessors lock the one cache they need and hand out copies, so no caller ever
 * holds a reference into a cache. A fill of the override list or contents calls
 * `override_generation` first, does its reading, then passes that number to the store function,
 * which drops the value if the counter has moved. Applied results are matched by fingerprint
 * instead, and prepared texts by reload key. Changes to overrides also empty the reload caches,
 * because those are built on top of them.
 */
#include "runconf/config_cache.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "base/json_text.hpp"

namespace quorvi::runconf::config_cache {
namespace {

using nlohmann::json;

// Each cache is a value behind its own mutex. Function-local statics: created on first
// use, alive for the whole run.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// An empty optional means the list has not been read yet, while a stored empty list is a valid
// answer.
Guarded<std::optional<std::vector<json>>>& items_cache() {
  static Guarded<std::optional<std::vector<json>>> cache;
  return cache;
}

// `std::less<>` lets a `string_view` be looked up without building a `std::string` first.
Guarded<std::map<std::string, std::string, std::less<>>>& content_cache() {
  static Guarded<std::map<std::string, std::string, std::less<>>> cache;
  return cache;
}

Guarded<std::map<std::string, AppliedOverridesCacheEntry, std::less<>>>& applied_cache() {
  static Guarded<std::map<std::string, AppliedOverridesCacheEntry, std::less<>>> cache;
  return cache;
}

Guarded<std::optional<WorkConfigCacheEntry>>& work_cache() {
  static Guarded<std::optional<WorkConfigCacheEntry>> cache;
  return cache;
}

Guarded<PreparedRuntimeCache>& prepared_cache() {
  static Guarded<PreparedRuntimeCache> cache;
  return cache;
}

Guarded<std::optional<std::string>>& source_record() {
  static Guarded<std::optional<std::string>> record;
  return record;
}

void clear_items() {
  auto& c = items_cache();
  std::lock_guard lock(c.mutex);
  c.value.reset();
}

void clear_applied() {
  auto& c = applied_cache();
  std::lock_guard lock(c.mutex);
  c.value.clear();
}

}  // namespace

std::uint64_t override_generation() { return generation().load(); }

std::optional<std::vector<json>> override_items() {
  auto& c = items_cache();
  std::lock_guard lock(c.mutex);
  return c.value;
}

void store_override_items(std::vector<json> items, std::uint64_t noted) {
  auto& c = items_cache();
  std::lock_guard lock(c.mutex);
  // The comparison must happen under the lock. A writer bumps the counter before it locks to
  // clear, so a fill that still sees the old number here is wiped by that later clear. Example:
  // noted 5, a change makes it 6, and the late fill is dropped.
  if (generation().load() == noted) c.value = std::move(items);
}

std::optional<std::string> override_content(std::string_view id) {
  auto& c = content_cache();
  std::lock_guard lock(c.mutex);
  auto it = c.value.find(id);
  if (it == c.value.end()) return std::nullopt;
  return it->second;
}

void store_override_content(std::string_view id, std::string content, std::uint64_t noted) {
  auto& c = content_cache();
  std::lock_guard lock(c.mutex);
  if (generation().load() == noted) c.value.insert_or_assign(std::string(id), std::move(content));
}

void note_override_saved(std::string_view id, const std::optional<std::string>& content) {
  // The bump comes before any clearing; otherwise a fill could pass its check after the clear and
  // leave an outdated list behind.
  generation().fetch_add(1);
  clear_items();
  if (content) {
    auto& c = content_cache();
    std::lock_guard lock(c.mutex);
    c.value.insert_or_assign(std::string(id), *content);
  }
  clear_applied();
  invalidate_runtime_work_config_cache();
}

std::optional<json> applied_overrides(std::string_view path, std::uint64_t fingerprint) {
  // Only the pointer is copied under the lock. Parsing a large configuration then blocks nobody,
  // and the text stays alive even if the entry is replaced meanwhile.
  std::shared_ptr<const std::string> text;
  {
    auto& c = applied_cache();
    std::lock_guard lock(c.mutex);
    auto it = c.value.find(path);
    if (it == c.value.end() || it->second.fingerprint != fingerprint) return std::nullopt;
    text = it->second.config_json;
  }
  json config = base::json_text::parse(*text);
  // Text that does not parse counts as a miss, so the caller computes the configuration again.
  if (config.is_discarded()) return std::nullopt;
  return config;
}

// Serialises before locking to keep the lock short. Each path has one entry, so a result for a new
// fingerprint replaces the previous one.
void store_applied_overrides(std::string_view path, const json& config, std::uint64_t fingerprint) {
  auto text = std::make_shared<const std::string>(base::json_text::dump(config));
  auto& c = applied_cache();
  std::lock_guard lock(c.mutex);
  c.value.insert_or_assign(std::string(path), AppliedOverridesCacheEntry{std::move(text), fingerprint});
}

void invalidate_override_caches(std::optional<std::string_view> id) {
  generation().fetch_add(1);
  {
    auto& c = content_cache();
    std::lock_guard lock(c.mutex);
    if (id) {
      if (auto it = c.value.find(*id); it != c.value.end()) c.value.erase(it);
    } else {
      c.value.clear();
    }
  }
  clear_items();
  clear_applied();
  invalidate_runtime_work_config_cache();
}

// --- Reload caches --------------------------------------------------------------------

std::optional<WorkConfigCacheEntry> work_config_entry() {
  auto& c = work_cache();
  std::lock_guard lock(c.mutex);
  return c.value;
}

void set_work_config_entry(WorkConfigCacheEntry entry) {
  auto& c = work_cache();
  std::lock_guard lock(c.mutex);
  c.value = std::move(entry);
}

void PreparedRuntimeCache::insert(std::uint64_t key, std::string text) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == key) {
      // The size has to be subtracted before the erase destroys the text.
      bytes_ -= it->second.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Checked after the removal above, so an oversized text still displaces the older one under its
  // key. It also guarantees that the loop below ends with enough room.
  if (text.size() > kMaxBytes) return;
  // Example: with 10 and 4 MiB held, a 5 MiB text would make 19, so the 10 MiB pair goes and the
  // total becomes 9 MiB.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes)) {
    bytes_ -= entries_.front().second.size();
    entries_.pop_front();
  }
  // Counted before the move, after which `text` no longer has a dependable size.
  bytes_ += text.size();
  entries_.emplace_back(key, std::move(text));
}

std::optional<std::string> PreparedRuntimeCache::find(std::uint64_t key) const {
  for (const auto& [k, text] : entries_) {
    if (k == key) return text;
  }
  return std::nullopt;
}

void PreparedRuntimeCache::clear() {
  entries_.clear();
  bytes_ = 0;
}

std::vector<std::uint64_t> PreparedRuntimeCache::keys() const {
  std::vector<std::uint64_t> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

std::optional<std::string> prepared_text(std::uint64_t key) {
  auto& c = prepared_cache();
  std::lock_guard lock(c.mutex);
  return c.value.find(key);
}

void insert_prepared_text(std::uint64_t key, std::string text) {
  auto& c = prepared_cache();
  std::lock_guard lock(c.mutex);
  c.value.insert(key, std::move(text));
}

// The inner block releases the first mutex before the second is taken. The source record is left
// as it is.
void invalidate_runtime_work_config_cache() {
  {
    auto& c = work_cache();
    std::lock_guard lock(c.mutex);
    c.value.reset();
  }
  auto& c = prepared_cache();
  std::lock_guard lock(c.mutex);
  c.value.clear();
}

void record_work_config_source(std::string_view path) {
  auto& c = source_record();
  std::lock_guard lock(c.mutex);
  c.value = std::string(path);
}

std::optional<std::string> work_config_source() {
  auto& c = source_record();
  std::lock_guard lock(c.mutex);
  return c.value;
}

}  // namespace quorvi::runconf::config_cache
