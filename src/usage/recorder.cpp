/*
 * Samples the core's connection list about every two seconds and turns its running byte counters
 * into usage increments, summed per key in memory. The tracked map remembers each open
 * connection's last counters and key, and the pending map holds increments until a flush to the
 * database. Sampling and reset change both maps under the state's mutex. The settings are read
 * again on each pass, so switching recording off takes effect without a restart and empties both
 * maps. Flushes and pruning run on the blocking pool at slower intervals.
 */
#include "usage/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "app/runtime.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "controller/mihomo_transport.hpp"
#include "core/running_state.hpp"
#include "storage/storage.hpp"
#include "usage/store.hpp"

namespace quorvi::usage::recorder {

using nlohmann::json;
using base::json_members::text_member;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kPrunePeriodMs = 3'600'000;
// Counted in passes: with the two-second sleep, a flush comes about every ten seconds.
constexpr std::uint64_t kFlushEvery = 5;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow upwards stays at the maximum; overflow downwards gives 0.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return out;
}

// A counter of a record: a signed 64-bit integer, else 0.
std::int64_t counter(const json& record, std::string_view name) {
  const auto it = record.find(name);
  if (it == record.end()) return 0;
  // Tested before the signed case because the JSON library reports unsigned numbers as integers
  // too. A value beyond the signed range gives 0 rather than a wrapped negative. Negative numbers
  // pass through, and the sampling code deals with them.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string trimmed(std::string_view text) { return std::string(base::text_util::trim_unicode_whitespace(text)); }

// Missing or not a boolean means true, so only a stored false switches the option off.
bool stored_bool(const json& stored, std::string_view key) {
  const auto it = stored.find(key);
  return it != stored.end() && it->is_boolean() ? it->get<bool>() : true;
}

// The settings a pass reads, in one read.
constexpr std::string_view kPassKeys[] = {kEnabledKey, kDetailKey, kRetentionKey,
                                          core::running_state::kRunningModeKey};

}  // namespace

std::size_t UsageKeyHash::operator()(const UsageKey& key) const noexcept {
  std::size_t h = std::hash<bool>{}(key.proxy);
  for (const std::string* part :
       {&key.host, &key.process, &key.process_path, &key.chain_first, &key.chain_second, &key.chain_last, &key.rule}) {
    // Each part is folded into the running value, so position matters: the same text as host or as
    // process normally leads to different hashes.
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

RecorderState& recorder_state(App& app) { return app.state_or_create<RecorderState>(); }

// Pending usage is discarded, not written. The generation changes under the same lock, so code
// that remembered the old number can tell that the maps were emptied in between.
void reset(RecorderState& state) {
  std::lock_guard lock(state.mutex);
  state.tracked.clear();
  state.pending.clear();
  ++state.generation;
}

void add_pending(PendingMap& pending, const UsageKey& key, const UsageEntry& entry) {
  // Indexing creates a zeroed entry for a new key. No lock is taken here; sample_connections calls
  // this while holding the state's mutex.
  UsageEntry& slot = pending[key];
  slot.up = saturating_add(slot.up, entry.up);
  slot.down = saturating_add(slot.down, entry.down);
  slot.hits = saturating_add(slot.hits, entry.hits);
}

json to_json(const UsageSettings& settings) {
  return json{{"enabled", settings.enabled}, {"detail", settings.detail}, {"retentionDays", settings.retention_days}};
}

std::optional<std::int64_t> retention_from(const json& value) {
  std::int64_t days = 0;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // A number too large for the signed type gives none, and so the default, whereas a
    // representable one outside the limits is clamped to the nearest.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    days = static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    days = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return std::clamp(days, kMinRetentionDays, kMaxRetentionDays);
}

UsageSettings usage_settings_from(const json& stored) {
  UsageSettings settings;
  // A failed read arrives here as a null value and yields the defaults.
  if (!stored.is_object()) return settings;
  settings.enabled = stored_bool(stored, kEnabledKey);
  settings.detail = stored_bool(stored, kDetailKey);
  if (const auto it = stored.find(kRetentionKey); it != stored.end()) {
    settings.retention_days = retention_from(*it).value_or(kDefaultRetentionDays);
  }
  return settings;
}

UsageSettings read_usage_settings() {
  const std::string_view keys[] = {kEnabledKey, kDetailKey, kRetentionKey};
  auto stored = storage::settings_of(keys);
  return usage_settings_from(stored ? *stored : json());
}

bool is_proxy_node(std::string_view name) {
  // Trims and upper-cases ASCII letters first, so " direct " is recognised as DIRECT. An empty
  // name is not a proxy either, which covers records without a chain.
  const std::string upper = [&] {
    std::string out(base::text_util::trim_unicode_whitespace(name));
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }();
  if (upper.empty()) return false;
  return upper != "DIRECT" && upper != "REJECT" && upper != "REJECT-DROP" && upper != "PASS";
}

UsageKey build_key(const json& record, bool detail) {
  std::vector<std::string> chains;
  if (const auto it = record.find("chains"); it != record.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) chains.push_back(element.get<std::string>());
    }
  }
  UsageKey key;
  const std::string first = chains.empty() ? std::string() : chains.front();
  key.proxy = is_proxy_node(first);
  // Without detail the key holds only the proxy flag, so the whole traffic falls into at most two
  // entries.
  if (!detail) return key;
  key.chain_first = first;
  // Chains A, B, C give first A, second B and last C. A single A is both first and last, with
  // second left empty.
  if (chains.size() >= 2) {
    key.chain_second = chains[1];
    key.chain_last = chains.back();
  } else {
    key.chain_last = first;
  }
  const std::string rule = text_member(record, "rule").value_or("");
  const std::string payload = text_member(record, "rulePayload").value_or("");
  // Rule and payload are joined with a comma; a payload without a rule is ignored.
  if (!rule.empty()) key.rule = payload.empty() ? rule : rule + "," + payload;
  const auto meta = record.find("metadata");
  if (meta != record.end() && meta->is_object()) {
    const std::string host = text_member(*meta, "host").value_or("");
    // A view into host, which must stay alive while it is used. "Example.COM." becomes
    // "example.com", so spellings of one name share a key; a host that is empty after trimming is
    // replaced by the destination address.
    std::string_view cut = base::text_util::trim_unicode_whitespace(host);
    while (!cut.empty() && cut.back() == '.') cut.remove_suffix(1);
    key.host = cut.empty() ? trimmed(text_member(*meta, "destinationIP").value_or("")) : base::text_util::ascii_lower(cut);
    key.process = trimmed(text_member(*meta, "process").value_or(""));
    key.process_path = trimmed(text_member(*meta, "processPath").value_or(""));
  }
  return key;
}

void sample_connections(RecorderState& state, const json& records, bool detail) {
  std::lock_guard lock(state.mutex);
  std::unordered_set<std::string> seen;
  seen.reserve(records.size());
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    const auto id_it = record.find("id");
    if (id_it == record.end() || !id_it->is_string()) continue;
    const std::string& id = id_it->get_ref<const std::string&>();
    const std::int64_t up = counter(record, "upload");
    const std::int64_t down = counter(record, "download");
    // Recorded for known and new connections alike; the clean-up at the end removes whatever is
    // not in this set.
    seen.insert(id);
    if (auto known = state.tracked.find(id); known != state.tracked.end()) {
      TrackedConn& conn = known->second;
      // The counters are running totals, so only growth is added. From 100 to 150 adds 50; a drop
      // to 20 adds nothing but becomes the new base, so 30 afterwards adds 10.
      const std::int64_t du = up > conn.up ? up - conn.up : 0;
      const std::int64_t dd = down > conn.down ? down - conn.down : 0;
      conn.up = up;
      conn.down = down;
      // Uses the key from the first sighting, so a connection stays under one key while it is
      // tracked. Hits is 0 because the connection was counted then.
      if (du != 0 || dd != 0) add_pending(state.pending, conn.key, UsageEntry{du, dd, 0});
      continue;
    }
    UsageKey key = build_key(record, detail);
    // A new connection brings all it has carried so far and one hit. This must precede the emplace
    // below, which moves the key away.
    add_pending(state.pending, key, UsageEntry{std::max<std::int64_t>(up, 0), std::max<std::int64_t>(down, 0), 1});
    state.tracked.emplace(id, TrackedConn{std::move(key), up, down});
  }
  // Forgets closed connections, whose increments are already pending. An empty list therefore
  // clears the map.
  std::erase_if(state.tracked, [&seen](const auto& item) { return !seen.contains(item.first); });
}

namespace {

// The connection records of a controller reply, when it has them.
const json* connections_of(const json& reply) {
  // A null result means no list at all and skips the sample; an empty list is valid and reaches
  // the clean-up above.
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return nullptr;
  const auto list = data->find("connections");
  if (list == data->end() || !list->is_array()) return nullptr;
  return &*list;
}

// Of the core's snapshot only the connection list: the reply carries no copy of the
// body's text, and the totals are left unread.
json connection_list_view(std::string_view body) {
  json parsed = base::json_text::parse(body);
  if (!parsed.is_object()) return json(json::value_t::discarded);
  const auto list = parsed.find("connections");
  if (list == parsed.end()) return json::object();
  // Moves the list out of the parsed document, so a long one is not copied.
  return json{{"connections", std::move(*list)}};
}

}  // namespace

Task<bool> sample_core(App& app, bool detail) {
  auto reply = co_await controller::mihomo_transport::request_inner(app, std::string("/connections"), std::nullopt,
                                                                    controller::mihomo_transport::kBackEnd,
                                                                    connection_list_view);
  // Tracked counters stay as they are on failure, so the next good reply also picks up what open
  // connections carried in the gap.
  if (!reply) co_return false;
  const json* records = connections_of(*reply);
  if (!records) co_return false;
  sample_connections(recorder_state(app), *records, detail);
  co_return true;
}

namespace {

Task<void> run_recorder(App& app) {
  RecorderState& state = recorder_state(app);
  std::uint64_t passes = 0;
  // Zero makes the first pass with recording on prune at once.
  std::int64_t last_prune = 0;
  for (;;) {
    co_await sleep_for(2s);
    ++passes;
    // One trip to the blocking pool and one read of the database for the pass's
    // settings: each trip wakes a pool thread and a worker again, and each read takes
    // the database's lock and scans the settings.
    const auto [settings, running] = co_await app.runtime().run_blocking([&app] {
      auto stored = storage::settings_of(kPassKeys);
      const json values = stored ? std::move(*stored) : json();
      const UsageSettings read = usage_settings_from(values);
      // With recording off the core's state is not looked at, since the pass ends right after the
      // reset.
      if (!read.enabled) return std::pair{read, false};
      // As `runtime_running_mode` reads it: a missing or failed read is "notRunning".
      const auto mode = values.find(core::running_state::kRunningModeKey);
      const RunningMode persisted =
          mode == values.end() ? RunningMode::notRunning : core::running_state::stored_running_mode(*mode);
      return std::pair{read, core::running_state::sync_core_running_state(app, persisted)};
    });
    if (!settings.enabled) {
      reset(state);
      continue;
    }
    // A core that cannot be asked, or a reply without a connection list, only means
    // nothing is sampled this pass.
    if (running) (void)co_await sample_core(app, settings.detail);
    // Runs even when the core is stopped, so what was gathered before still gets written. The job
    // may refer to settings because it is awaited before the pass ends.
    if (passes % kFlushEvery == 0) {
      co_await app.runtime().run_blocking(
          [&app, &settings] { (void)store::flush_pending_to_db(app, settings.detail); });
    }
    const std::int64_t now = store::now_ms();
    if (now - last_prune > kPrunePeriodMs) {
      // Set before the pruning runs, so a failed attempt also waits out the full period.
      last_prune = now;
      co_await app.runtime().run_blocking([&settings] { (void)store::prune_old_usage(settings.retention_days); });
    }
  }
}

}  // namespace

// The task loops without end and keeps a reference to app, which must outlive it.
void start_usage_recorder(App& app) { app.runtime().spawn(run_recorder(app), "usage recorder"); }

}  // namespace quorvi::usage::recorder
