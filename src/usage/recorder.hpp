#pragma once
// The usage recorder: a background task that, while a core we started runs, asks the
// core for its open connections every 2 s, turns the growth of each connection's
// cumulative byte counters into pending counts per attribution key, and writes them
// to the usage tables every fifth pass (store.hpp). It also owns the three usage
// settings.
//
// The recorder's memory (`RecorderState`) is one per application, behind one mutex
// that is held only for in-memory work: never across the controller call or the
// database.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"

namespace quorvi::usage::recorder {

inline constexpr std::string_view kEnabledKey = "usageEnabled";
inline constexpr std::string_view kDetailKey = "usageDetail";
inline constexpr std::string_view kRetentionKey = "usageRetentionDays";
inline constexpr std::int64_t kDefaultRetentionDays = 30;
inline constexpr std::int64_t kMinRetentionDays = 7;
inline constexpr std::int64_t kMaxRetentionDays = 365;

// What traffic is attributed to. With detail off every text is empty and only `proxy`
// tells keys apart.
struct UsageKey {
  std::string host;          // normalised host name, else the destination IP
  std::string process;       // local process name
  std::string process_path;  // its executable
  std::string chain_first;   // the outbound used
  std::string chain_second;  // the group that chose it (empty for a chain of one)
  std::string chain_last;    // the policy the rule selected
  std::string rule;          // "RULE,PAYLOAD", "RULE" or empty
  bool proxy = false;        // through a proxy node
  bool operator==(const UsageKey&) const = default;
};

struct UsageKeyHash {
  std::size_t operator()(const UsageKey& key) const noexcept;
};

// Counts not yet written: bytes, and connections first seen with the key.
struct UsageEntry {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t hits = 0;
};

struct TrackedConn {
  UsageKey key;  // fixed at the first sighting
  std::int64_t up = 0;
  std::int64_t down = 0;
};

using PendingMap = std::unordered_map<UsageKey, UsageEntry, UsageKeyHash>;
using Batch = std::vector<std::pair<UsageKey, UsageEntry>>;

struct RecorderState {
  std::mutex mutex;
  std::unordered_map<std::string, TrackedConn> tracked;
  PendingMap pending;
  // Raised whenever the pending counts are thrown away on purpose (recording switched
  // off, statistics cleared), so a flush that failed knows whether its batch may go
  // back into `pending`.
  std::uint64_t generation = 0;
};

// The application's recorder state, made empty on first use.
RecorderState& recorder_state(App& app);

// Empties `tracked` and `pending` (recording switched off).
void reset(RecorderState& state);

// Adds `entry` to the pending counts of `key` (sums saturate instead of wrapping).
void add_pending(PendingMap& pending, const UsageKey& key, const UsageEntry& entry);

struct UsageSettings {
  bool enabled = true;
  bool detail = true;
  std::int64_t retention_days = kDefaultRetentionDays;
};
nlohmann::json to_json(const UsageSettings& settings);  // {detail, enabled, retentionDays}

// The three settings with their defaults; never fails (a failed read is the default).
// Opens the database: blocking.
UsageSettings read_usage_settings();
// The same, of the stored values read already (an object of settings by key).
UsageSettings usage_settings_from(const nlohmann::json& stored);

// A retention value as the settings take it: an integer within the signed 64-bit
// range, clamped to 7..365; none for anything else.
std::optional<std::int64_t> retention_from(const nlohmann::json& value);

// False for an empty name and for DIRECT, REJECT, REJECT-DROP and PASS (any case).
bool is_proxy_node(std::string_view name);

// The key of a connection record seen for the first time.
UsageKey build_key(const nlohmann::json& record, bool detail);

// One pass over the core's connection records: deltas of known connections, whole
// totals and one hit for new ones, forgetting connections no longer listed.
void sample_connections(RecorderState& state, const nlohmann::json& records, bool detail);

// One sampling of a pass: asks the core for its open connections and samples them;
// false (nothing sampled) when the core could not be asked or its reply holds no
// connection list.
Task<bool> sample_core(App& app, bool detail);

// Spawns the recorder task on the runtime and returns at once.
void start_usage_recorder(App& app);

}  // namespace quorvi::usage::recorder
