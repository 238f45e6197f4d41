/*
 * Keeps override items in the database and applies them to a profile's configuration. Writes go
 * through `save_items`, which checks and encrypts first, commits one transaction and then tells
 * the shared `config_cache`; item lists and contents are looked up in that cache before the
 * database. `apply_overrides` loads the contents enabled for a profile, hashes them with the input
 * configuration and, unless that hash is cached, runs YAML merges and scripts one after another on
 * the growing result. A step that fails is skipped, so the others still apply.
 */
#include "runconf/overrides.hpp"
#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "runconf/override_remote.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "runconf/config_cache.hpp"
#include "base/json_text.hpp"
#include "runconf/override_script.hpp"
#include "base/siphash.hpp"
#include "storage/storage.hpp"
#include "storage/telemetry.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::runconf::overrides {
namespace {

using nlohmann::json;
using base::json_members::text_member;
using base::json_members::member;
using base::clock::now_millis;

// The numbers match the binds in `save_items`. On a conflict `sort_order` and `created_at` stay as
// they were, and a null cipher keeps the stored content, so an item can be saved without its
// content at hand.
constexpr const char* kUpsert =
    "INSERT INTO overrides (id, item_json, content_cipher, sort_order, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
    "ON CONFLICT(id) DO UPDATE SET item_json = excluded.item_json, "
    "content_cipher = COALESCE(excluded.content_cipher, overrides.content_cipher), "
    "updated_at = excluded.updated_at";

bool is_true(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string id_or_empty(const json& item) { return text_member(item, "id").value_or(""); }

bool is_enabled_global(const json& item) { return is_true(item, "global") && is_true(item, "enabled"); }

std::string hex_id(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

// A time id (lowercase hex Unix ms) that no earlier id of this run and no stored row
// has: an id already taken in the same millisecond moves on to the next free value.
std::string new_time_id() {
  static std::atomic<std::uint64_t> next_free{0};
  // Declared before `taken`, so the statement is destroyed before its connection. Without a
  // database, ids are still unique within this run.
  auto conn = storage::db();
  std::optional<base::sqlite_db::Statement> taken;
  if (conn) {
    if (auto stmt = conn->prepare("SELECT 1 FROM overrides WHERE id = ?1")) taken = std::move(*stmt);
  }
  for (;;) {
    // Each candidate is reserved atomically, so two threads never share one.
    std::uint64_t floor = next_free.load();
    std::uint64_t candidate = 0;
    do {
      // With the clock at 1000 and nothing reserved, the first caller gets 1000 ("3e8") and leaves
      // 1001; a second in the same millisecond gets 1001 ("3e9"). A failed exchange reloads
      // `floor`, and a clock set back continues from the reserved value.
      candidate = std::max(now_millis(), floor);
    } while (!next_free.compare_exchange_weak(floor, candidate + 1));
    std::string id = hex_id(candidate);
    if (!taken) return id;
    taken->reset();
    if (!taken->bind(1, id)) return id;
    auto row = taken->step();
    if (!row || !*row) return id;
  }
}

// A one-parameter query on its own connection, stepped to its first row.
struct FirstRow {
  // Members are destroyed in reverse order, so the statement goes before its connection. Both
  // travel together because columns are read after `first_row` has returned.
  base::sqlite_db::Connection conn;
  base::sqlite_db::Statement stmt;
  bool found = false;
};

Result<FirstRow> first_row(const char* sql, std::string_view param) {
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, param); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return FirstRow{std::move(*conn), std::move(*stmt), *row};
}

struct PendingSave {
  json item;
  // None leaves the stored content alone; an empty string replaces it with empty content.
  std::optional<std::string> content;
};

// Stores every pending item in one transaction (all or nothing), then updates the
// caches for each.
// Why an override's content cannot be stored, or none: too large, or (a YAML one) a
// text the YAML reader refuses, which every later application would only skip.
std::optional<std::string> content_refusal(const json& item, std::string_view content) {
  if (content.size() > kContentLimit) return std::string(kContentTooLarge);
  // An item without `ext` counts as YAML, as in `fill_item_defaults`. Blank YAML is accepted
  // because it applies as nothing, and a text of another kind is stored unparsed.
  if (text_member(item, "ext").value_or("yaml") != "yaml" || base::text_util::is_blank(content)) return std::nullopt;
  auto doc = base::yaml_text::parse_config(content);
  if (doc) return std::nullopt;
  return format_text("YAML覆写解析失败: {}", doc.error().message);
}

VoidResult save_items(const std::vector<PendingSave>& saves) {
  // `ids` and `ciphers` run parallel to `saves` and share its index below. One refused item
  // returns before the transaction starts, so nothing of the batch is stored.
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> ciphers;
  for (const auto& save : saves) {
    auto id = text_member(save.item, "id");
    if (!id) return fail("missing override id");
    if (base::text_util::has_control_char(*id)) return fail("覆写项 ID 不能包含控制字符");
    ids.push_back(std::move(*id));
    if (save.content) {
      if (auto refused = content_refusal(save.item, *save.content)) return fail(std::move(*refused));
      // Encrypted before the transaction: no key-file work while it is open.
      auto cipher = storage::encrypt_text(*save.content);
      if (!cipher) return fail(cipher.error());
      ciphers.emplace_back(std::move(*cipher));
    } else {
      ciphers.emplace_back(std::nullopt);
    }
  }
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto order = conn->prepare("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM overrides");
  if (!order) return fail(order.error());
  auto upsert = conn->prepare(kUpsert);
  if (!upsert) return fail(upsert.error());
  auto written = conn->transaction([&]() -> VoidResult {
    for (std::size_t i = 0; i < saves.size(); ++i) {
      // Asked again for each item, because rows inserted earlier in this transaction count too:
      // two new items in an empty table get 0 and 1. For an existing id the value goes unused.
      order->reset();
      std::int64_t next = 0;
      if (auto row = order->step(); row && *row) next = order->column_int64(0);
      upsert->reset();
      const std::string item_text = base::json_text::dump(saves[i].item);
      if (auto r = upsert->bind_all(ids[i], item_text); !r) return r;
      if (auto r = upsert->bind(3, ciphers[i]); !r) return r;
      if (auto r = upsert->bind(4, next); !r) return r;
      if (auto r = upsert->bind(5, static_cast<std::int64_t>(now_millis())); !r) return r;
      if (auto r = upsert->run(); !r) return r;
    }
    return {};
  });
  if (!written) return written;
  // Runs after the commit, so the caches do not take on an item whose write was rolled back.
  for (std::size_t i = 0; i < saves.size(); ++i) runconf::config_cache::note_override_saved(ids[i], saves[i].content);
  return {};
}

// Members that restored backup records carry for the other device only.
constexpr std::string_view kRestoreDropped[] = {
    "content", "scope", "selectedProfiles", "isLinkedOverride", "linkedProfileUuid", "linkedProfileName"};

void fill_default(json& item, const char* key, json value) {
  if (!item.contains(key)) item[key] = std::move(value);
}

// The members a new or restored item gets where it lacks them.
void fill_item_defaults(json& item, const char* name, const std::string& date) {
  fill_default(item, "name", name);
  fill_default(item, "type", "local");
  fill_default(item, "ext", "yaml");
  fill_default(item, "enabled", false);
  fill_default(item, "global", false);
  fill_default(item, "createdAt", date);
}

// --- Application helpers ----------------------------------------------------------------

struct Step {
  std::string ext;
  std::string label;
  std::string content;
};

// The ids that apply to a profile, in order, from the enabled items.
std::vector<std::string> applicable_ids(const std::vector<const json*>& enabled, std::string_view profile_path) {
  // The first enabled global item with a string id leads, then the profile's linked ids in stored
  // order, without repeats or disabled items. Global g with linked [a, g, b], where b is disabled,
  // gives [g, a].
  std::vector<std::string> ids;
  for (const json* item : enabled) {
    if (is_true(*item, "global")) {
      if (auto id = text_member(*item, "id")) {
        ids.push_back(std::move(*id));
        break;
      }
    }
  }
  // A failed lookup counts as no linked ids, so the global item still applies.
  auto linked = subscription_override_ids(profile_path);
  if (linked) {
    for (const auto& id : *linked) {
      const bool enabled_item = std::any_of(enabled.begin(), enabled.end(), [&](const json* item) {
        const json* v = member(*item, "id");
        return v && v->is_string() && v->get_ref<const std::string&>() == id;
      });
      if (enabled_item) push_unique_id(ids, id);
    }
  }
  return ids;
}

// Ids from `applicable_ids` were found in the same enabled list, so for them the result is not
// null; the callers dereference it untested.
const json* first_enabled_with_id(const std::vector<const json*>& enabled, std::string_view id) {
  for (const json* item : enabled) {
    const json* v = member(*item, "id");
    if (v && v->is_string() && v->get_ref<const std::string&>() == id) return item;
  }
  return nullptr;
}

// The pointers refer into `items`, which must outlive them and must not grow or shrink meanwhile.
std::vector<const json*> enabled_items(const std::vector<json>& items) {
  std::vector<const json*> out;
  for (const auto& item : items) {
    if (is_true(item, "enabled")) out.push_back(&item);
  }
  return out;
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  char buf[48];
  if (us < 1000) {
    std::snprintf(buf, sizeof buf, "%.3fµs", us);
  } else if (us < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fms", us / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", us / 1e6);
  }
  return buf;
}

}  // namespace

// --- Store ------------------------------------------------------------------------------

Result<std::vector<json>> all_overrides() {
  if (auto cached = runconf::config_cache::override_items()) return std::move(*cached);
  // Read before the query and handed back with the rows, so the cache can compare and see whether
  // a change came in between.
  const std::uint64_t noted = runconf::config_cache::override_generation();
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT item_json FROM overrides ORDER BY sort_order ASC, created_at ASC");
  if (!stmt) return fail(stmt.error());
  std::vector<json> items;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto text = stmt->text(0);
    if (!text) return fail(text.error());
    json parsed = base::json_text::parse(*text);
    // A row whose JSON can't be read stays in the list as null, so one bad row doesn't fail the
    // whole list.
    items.push_back(parsed.is_discarded() ? json(nullptr) : std::move(parsed));
  }
  runconf::config_cache::store_override_items(items, noted);
  return items;
}

Result<std::string> override_content(std::string_view id) {
  if (auto cached = runconf::config_cache::override_content(id)) return std::move(*cached);
  const std::uint64_t noted = runconf::config_cache::override_generation();
  auto row = first_row("SELECT content_cipher FROM overrides WHERE id = ?1", id);
  if (!row) return fail(row.error());
  if (!row->found) return fail(std::string(kNotFound));
  std::string content;
  // A null column is an item stored without content and reads as empty text; a missing row is an
  // error.
  if (!row->stmt.is_null(0)) {
    auto plain = storage::decrypt_text_with_status(row->stmt.column_view(0));
    if (!plain) return fail(plain.error());
    content = std::move(plain->text);
  }
  runconf::config_cache::store_override_content(id, content, noted);
  return content;
}

VoidResult save_override_item(const json& item, const std::optional<std::string>& content) {
  return save_items({PendingSave{item, content}});
}

// Changes the list in memory only; the caller has to find the changed items and save them. Items
// that are not both global and enabled stay as they are.
void enforce_single_enabled_global(std::vector<json>& items, std::string_view keep_id) {
  const std::string date = storage::telemetry::today_key();
  for (auto& item : items) {
    if (!item.is_object() || id_or_empty(item) == keep_id) continue;
    if (is_enabled_global(item)) {
      item["enabled"] = false;
      item["updatedAt"] = date;
    }
  }
}

Result<json> override_add(const json& input) {
  json item = input.is_object() ? input : json::object();
  const std::string id = text_member(item, "id").value_or(std::string());
  // An id that is not a string is treated as missing and replaced by a time id. An id that already
  // exists makes this an update of that row.
  const bool given_id = member(item, "id") && member(item, "id")->is_string();
  const std::string date = storage::telemetry::today_key();
  item["id"] = given_id ? id : new_time_id();
  fill_item_defaults(item, "Untitled", date);
  item["updatedAt"] = date;

  std::optional<std::string> content = text_member(item, "file");
  // Content handed over in `file` saves the download. Fetching comes before the write, so a failed
  // download stores nothing.
  if (text_member(item, "type") == "remote" && !content) {
    auto url = text_member(item, "url");
    if (!url) return fail(std::string(kMissingUrl));
    auto fetched = override_remote::fetch_override_remote_content(*url);
    if (!fetched) return fail(fetched.error());
    content = std::move(*fetched);
  }
  item.erase("file");

  std::vector<PendingSave> saves{{item, content}};
  const bool single_global = is_enabled_global(item);
  if (single_global) {
    auto list = all_overrides();
    if (!list) return fail(list.error());
    std::vector<json> changed = *list;
    enforce_single_enabled_global(changed, item["id"].get<std::string>());
    // The items switched off join the same batch, so the old global item goes and the new one
    // comes in a single commit.
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (changed[i] != (*list)[i] && id_or_empty(changed[i]) != item["id"].get<std::string>()) {
        saves.push_back({changed[i], std::nullopt});
      }
    }
  }
  if (auto r = save_items(saves); !r) return fail(r.error());
  if (single_global) runconf::config_cache::invalidate_override_caches();
  return item;
}

Result<json> override_update(std::string_view id, const json& patch) {
  auto listed = all_overrides();
  if (!listed) return fail(listed.error());
  std::vector<json> list = std::move(*listed);
  auto found = std::find_if(list.begin(), list.end(), [&](const json& item) {
    const json* v = member(item, "id");
    return v && v->is_string() && v->get_ref<const std::string&>() == id;
  });
  if (found == list.end()) return fail(std::string(kNotFound));
  const std::size_t index = static_cast<std::size_t>(found - list.begin());

  // The ids that are global and enabled before the patch. Those no longer enabled afterwards need
  // saving too: enabling global B while A is active saves B and A, and nothing else.
  std::vector<std::string> noted;
  for (const auto& item : list) {
    if (auto item_id = text_member(item, "id"); item_id && is_enabled_global(item)) noted.push_back(*item_id);
  }
  if (list[index].is_object() && patch.is_object()) {
    // A shallow patch: a nested object or list replaces the old one whole, and null is stored as
    // null rather than removing the member.
    for (const auto& [key, value] : patch.items()) list[index][key] = value;
    list[index]["updatedAt"] = storage::telemetry::today_key();
  }
  if (is_enabled_global(list[index])) enforce_single_enabled_global(list, id);

  std::vector<PendingSave> saves;
  for (const auto& item : list) {
    const std::string item_id = id_or_empty(item);
    const bool was_noted = std::find(noted.begin(), noted.end(), item_id) != noted.end();
    if (item_id == id || (was_noted && !is_true(item, "enabled"))) saves.push_back({item, std::nullopt});
  }
  if (auto r = save_items(saves); !r) return fail(r.error());
  runconf::config_cache::invalidate_override_caches();
  return list[index];
}

Result<std::vector<std::string>> subscription_override_ids(std::string_view profile_path) {
  auto row = first_row("SELECT overrides FROM subscriptions WHERE file_path = ?1", profile_path);
  if (!row) return fail(row.error());
  // A profile without a row has no linked overrides. Text that is not a JSON array gives an empty
  // list as well, and non-string elements are dropped.
  std::string text = "[]";
  if (row->found) {
    auto column = row->stmt.text(0);
    if (!column) return fail(column.error());
    text = std::string(*column);
  }
  const json parsed = base::json_text::parse(text);
  std::vector<std::string> ids;
  if (parsed.is_array()) {
    for (const auto& v : parsed) {
      if (v.is_string()) ids.push_back(v.get<std::string>());
    }
  }
  return ids;
}

void push_unique_id(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
}

Result<json> override_update_remote(std::string_view id) {
  auto list = all_overrides();
  if (!list) return fail(list.error());
  auto found = std::find_if(list->begin(), list->end(), [&](const json& item) {
    const json* v = member(item, "id");
    return v && v->is_string() && v->get_ref<const std::string&>() == id;
  });
  if (found == list->end()) return fail(std::string(kNotFound));
  auto url = text_member(*found, "url");
  if (!url) return fail(std::string(kMissingUrl));
  auto fetched = override_remote::fetch_override_remote_content(*url);
  if (!fetched) return fail(fetched.error());
  // Only the content changes: the item is written back as listed, so its `updatedAt` member stays
  // while the row's own date moves on.
  if (auto r = save_override_item(*found, *fetched); !r) return fail(r.error());
  return *found;
}

Result<std::vector<json>> backup_items() {
  auto list = all_overrides();
  if (!list) return fail(list.error());
  std::vector<json> records;
  for (auto item : *list) {
    auto id = text_member(item, "id");
    if (!id) return fail("覆写项缺少 id");
    // One item without an id or with unreadable content fails the whole backup rather than leaving
    // a gap in it.
    auto content = override_content(*id);
    if (!content) return fail(content.error());
    if (item.is_object()) {
      item["content"] = std::move(*content);
      if (!item.contains("scope")) item["scope"] = is_true(item, "global") ? "GLOBAL" : "CURRENT_ONLY";
    }
    records.push_back(std::move(item));
  }
  return records;
}

Result<std::size_t> restore_backup_items(const std::vector<json>& records) {
  std::vector<PendingSave> saves;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    // A record without content becomes an empty string, not none, so restoring over an existing id
    // clears the content stored there.
    std::string content = text_member(record, "content").value_or(std::string());
    json item = record;
    for (auto key : kRestoreDropped) item.erase(std::string(key));
    auto id = text_member(item, "id");
    // Keeping the id makes a restore replace the row of the same id; a blank or missing one gets a
    // new id.
    item["id"] = id && !base::text_util::is_blank(*id) ? *id : new_time_id();
    const std::string date = storage::telemetry::today_key();
    fill_item_defaults(item, "Imported override", date);
    fill_default(item, "updatedAt", date);
    saves.push_back({std::move(item), std::move(content)});
  }
  if (auto r = save_items(saves); !r) return fail(r.error());
  runconf::config_cache::invalidate_override_caches();
  return saves.size();
}

// --- Application ------------------------------------------------------------------------

std::string unwrap_override_key(std::string_view key) {
  // The brackets let a key carry a marker as plain text: `<a+>` ends in '>', so `merge_into` sees
  // no marker and writes to `a+`, while `<a>+` appends to `a`.
  if (key.size() >= 2 && key.front() == '<' && key.back() == '>') return std::string(key.substr(1, key.size() - 2));
  return std::string(key);
}

namespace {

// The merge of `merge_yaml_override`, done in place on an object.
void merge_into(json& result, const json& patch) {
  if (!patch.is_object()) return;
  // nlohmann::json walks keys in sorted order, so one patch applies `+rules` first, then `rules`,
  // `rules!` and `rules+`. A plain `rules` list therefore replaces what `+rules` put in front,
  // while `rules+` still adds to it.
  for (const auto& [key, value] : patch.items()) {
    if (!key.empty() && key.back() == '!') {
      result[unwrap_override_key(std::string_view(key).substr(0, key.size() - 1))] = value;
    } else if (!key.empty() && key.front() == '+' && value.is_array()) {
      // `+rules: [x]` over [a, b] gives [x, a, b]. A missing key starts as null, and a target that
      // is no array is dropped, so the patch's list then stands alone.
      json& target = result[unwrap_override_key(std::string_view(key).substr(1))];
      json merged = value;
      if (target.is_array()) {
        auto& from = target.get_ref<json::array_t&>();
        auto& into = merged.get_ref<json::array_t&>();
        into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
      }
      target = std::move(merged);
    } else if (!key.empty() && key.back() == '+' && value.is_array()) {
      // `rules+: [x]` over [a, b] gives [a, b, x]. Both '+' forms need an array value; `rules+: 5`
      // falls through and is stored under the key `rules+` as written.
      json& target = result[unwrap_override_key(std::string_view(key).substr(0, key.size() - 1))];
      if (!target.is_array()) target = json::array();
      target.insert(target.end(), value.begin(), value.end());
    } else if (value.is_object()) {
      // An absent target starts as {} and is merged into, not assigned, so markers inside the
      // patch still work: {"a": {"b+": [1]}} over {} gives {"a": {"b": [1]}}.
      json& target = result[unwrap_override_key(key)];
      if (!target.is_object()) target = json::object();
      merge_into(target, value);
    } else {
      // Scalars, plain lists and null land here and replace the target; null does not delete the
      // key.
      result[unwrap_override_key(key)] = value;
    }
  }
}

}  // namespace

json merge_yaml_override(const json& base, const json& patch) {
  json result = base.is_object() ? base : json::object();
  merge_into(result, patch);
  return result;
}

Result<json> apply_overrides(std::string_view profile_path, json config) {
  auto listed = all_overrides();
  if (!listed) return fail(listed.error());
  const std::vector<const json*> enabled = enabled_items(*listed);
  if (enabled.empty()) return config;

  std::vector<Step> steps;
  for (const auto& id : applicable_ids(enabled, profile_path)) {
    const json* item = first_enabled_with_id(enabled, id);
    auto content = override_content(id);
    // Content that can't be read or is blank drops the step without failing the call, as does an
    // `ext` other than yaml or js below.
    if (!content || base::text_util::is_blank(*content)) continue;
    auto ext = text_member(*item, "ext");
    if (ext != "yaml" && ext != "js") continue;
    steps.push_back({*ext, text_member(*item, "name").value_or(id), std::move(*content)});
  }
  if (steps.empty()) return config;

  base::siphash::Hasher13 hasher;
  hasher.update(base::json_text::dump(config));
  // 0xFF does not occur in UTF-8 text, so it keeps neighbouring parts apart: "ab", "c" and "a",
  // "bc" feed different bytes. Hashing the input configuration makes a changed profile miss the
  // cache.
  hasher.update_byte(0xFF);
  for (const auto& step : steps) {
    for (std::string_view part :
         {std::string_view(step.ext), std::string_view(step.label), std::string_view(step.content)}) {
      hasher.update(part);
      hasher.update_byte(0xFF);
    }
  }
  const std::uint64_t fingerprint = hasher.finish();
  if (auto cached = runconf::config_cache::applied_overrides(profile_path, fingerprint)) return std::move(*cached);

  const auto started = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    if (step.ext == "yaml") {
      auto doc = base::yaml_text::parse_config(step.content);
      if (!doc) {
        // Other error kinds are skipped without a log line. Either way `config` keeps the result
        // of the earlier steps.
        if (doc.error().kind == base::yaml_text::ErrorKind::syntax) {
          std::fprintf(stderr, "[overrides] YAML覆写解析失败 [%s]: %s\n", step.label.c_str(),
                       doc.error().message.c_str());
        }
        continue;
      }
      if (!doc->is_object()) continue;
      if (!config.is_object()) config = json::object();
      merge_into(config, *doc);
    } else {
      // The default limits apply to one call, so three scripts may take up to 60 seconds together.
      // `config` is replaced only on success, so a failed script leaves the earlier result intact.
      auto result = runconf::override_script::run_script_step(step.label, step.content, config);
      if (!result) {
        std::fprintf(stderr, "[overrides] %s\n", result.error().c_str());
        continue;
      }
      config = std::move(*result);
    }
  }
  std::fprintf(stderr, "[overrides] applied %zu override step(s) in %s\n", steps.size(),
               elapsed_text(std::chrono::steady_clock::now() - started).c_str());
  // Stored even when a step was skipped, so the same input doesn't run a failing script again
  // while the entry is held.
  runconf::config_cache::store_applied_overrides(profile_path, config, fingerprint);
  return config;
}

// Unlike the hash in `apply_overrides`, this one takes in ids but neither the configuration nor
// the names, so renaming an item does not change it. The result is empty only when nothing is
// enabled; enabled items that don't apply give the hash of no input.
Result<std::string> override_fingerprint_for_config(std::string_view profile_path) {
  auto listed = all_overrides();
  if (!listed) return fail(listed.error());
  const std::vector<const json*> enabled = enabled_items(*listed);
  if (enabled.empty()) return std::string();
  base::siphash::Hasher13 hasher;
  for (const auto& id : applicable_ids(enabled, profile_path)) {
    hasher.update(id);
    hasher.update_byte(0xFF);
    const json* item = first_enabled_with_id(enabled, id);
    hasher.update(text_member(*item, "ext").value_or(""));
    hasher.update_byte(0xFF);
    if (auto content = override_content(id)) {
      hasher.update_u64_le(content->size());
      hasher.update(*content);
      hasher.update_byte(0xFF);
    } else {
      // Unreadable content leaves one zero byte, while empty content leaves a length of eight zero
      // bytes and 0xFF, so the two differ.
      hasher.update_byte(0x00);
    }
  }
  return base::siphash::hex16(hasher.finish());
}

}  // namespace quorvi::runconf::overrides
