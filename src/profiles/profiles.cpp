// The profile store: listing, reading and replacing profile texts, creating, editing,
// updating and deleting profiles.
#include "profiles/profiles.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "app/compat.hpp"
#include "base/clock.hpp"
#include "base/fs_util.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/yaml_text.hpp"
#include "net/http_client.hpp"
#include "profiles/paths.hpp"
#include "profiles/quota.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::profiles {
namespace fs = std::filesystem;
using nlohmann::json;
using app::compat::failure;
using base::json_members::text_member;
using base::json_members::member;
using base::clock::now_millis;

namespace {

// read_meta takes the columns by position, so the order here and the numbers there must change
// together. The LEFT JOIN keeps profiles without a quota row; their last three columns are then
// NULL. Among equal sort orders the newest profile comes first.
constexpr const char* kListQuery =
    "SELECT s.name, s.file_path, s.url, s.icon_url, s.updated_at, s.sort_order, s.overrides, "
    "s.update_interval, i.used_traffic, i.total_traffic, i.expiry_timestamp "
    "FROM subscriptions s LEFT JOIN subscription_info i ON s.id = i.subscription_id "
    "ORDER BY s.sort_order ASC, s.created_at DESC";

// Reading a text answers with the first refusal; saving, editing and deleting answer with the
// second.
constexpr std::string_view kNoConfig = "配置不存在";
constexpr std::string_view kNoSubscription = "订阅不存在";

std::string column_name(const base::sqlite_db::Statement& st, int col) {
  const char* name = sqlite3_column_name(st.handle(), col);
  // SQLite may return null here when memory runs out, and a std::string must not be built from
  // null.
  return name ? name : "?";
}

// Returns a copy, because the text SQLite hands out lasts only until the statement moves on.
Result<std::string> required_text(const base::sqlite_db::Statement& st, int col) {
  auto t = st.text(col);
  if (!t) return fail(t.error());
  return std::string(*t);
}

Result<std::optional<std::string>> optional_text(const base::sqlite_db::Statement& st, int col) {
  if (st.is_null(col)) return std::optional<std::string>();
  auto t = st.text(col);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::string(*t));
}

// Strict: a value of another type or a negative number is an error, and through read_meta it fails
// the whole listing. Only NULL counts as absent.
Result<std::optional<std::uint64_t>> optional_u64(const base::sqlite_db::Statement& st, int col) {
  const auto type = st.column_type(col);
  if (type == base::sqlite_db::ColumnType::Null) return std::optional<std::uint64_t>();
  if (type != base::sqlite_db::ColumnType::Integer)
    return fail(
        format_text("column \"{}\" holds {}, not INTEGER", column_name(st, col), base::sqlite_db::type_name(type)));
  const std::int64_t v = st.column_int64(col);
  if (v < 0)
    return fail(format_text("column \"{}\" holds {}, out of range for an unsigned value", column_name(st, col), v));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

// The forgiving counterpart for time, order and interval: whatever is not an integer counts as
// absent, and the caller picks the substitute.
std::optional<std::int64_t> lenient_i64(const base::sqlite_db::Statement& st, int col) {
  if (st.column_type(col) != base::sqlite_db::ColumnType::Integer) return std::nullopt;
  return st.column_int64(col);
}

// All or nothing: ["a","b"] gives both ids, while ["a",3] gives none, as does JSON that is not an
// array.
std::vector<std::string> override_ids(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  json parsed = base::json_text::parse(*text);
  if (!parsed.is_array()) return ids;
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// Column numbers follow kListQuery. The strict columns are checked before the record is filled, so
// an error returns no half-filled record.
Result<SubscriptionMeta> read_meta(const base::sqlite_db::Statement& st) {
  SubscriptionMeta m;
  auto name = required_text(st, 0);
  if (!name) return fail(name.error());
  auto path = required_text(st, 1);
  if (!path) return fail(path.error());
  auto url = optional_text(st, 2);
  if (!url) return fail(url.error());
  auto icon = optional_text(st, 3);
  if (!icon) return fail(icon.error());
  auto overrides = optional_text(st, 6);
  if (!overrides) return fail(overrides.error());
  auto used = optional_u64(st, 8);
  if (!used) return fail(used.error());
  auto total = optional_u64(st, 9);
  if (!total) return fail(total.error());
  auto expiry = optional_u64(st, 10);
  if (!expiry) return fail(expiry.error());

  m.name = std::move(*name);
  m.path = std::move(*path);
  m.url = std::move(*url);
  m.icon_url = std::move(*icon);
  if (*used) m.used_traffic = display_size(**used);
  // Needs both numbers and stops at 0: with 150 used of 100 the unsigned difference would wrap to
  // a huge value.
  if (*used && *total) m.remaining_traffic = display_size(**total > **used ? **total - **used : 0);
  if (*expiry) m.expiry_date = expiry_date_text(**expiry);
  if (auto updated = lenient_i64(st, 4)) m.last_updated = std::to_string(*updated);
  // A negative order or interval can only come from outside edits; it lists as 0.
  m.order = static_cast<std::uint64_t>(std::max<std::int64_t>(lenient_i64(st, 5).value_or(0), 0));
  m.update_interval = static_cast<std::uint64_t>(std::max<std::int64_t>(lenient_i64(st, 7).value_or(0), 0));
  m.overrides = override_ids(*overrides);
  return m;
}

// Absent values are written as null, so a record has the same keys whatever it holds.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years that start in March the leap day is
  // the last day of the year and needs no special case. Example: day 19723 becomes 739191.
  z += 719468;
  // An era is 400 years, or 146097 days. The correction for negative values makes the division
  // round down. In the example the era is 5 and the day within it 8706.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // The year within the era, 0 to 399, after taking out the leap days: 8701 / 365 gives 23 in the
  // example.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year. The example has day-of-year 306 and month index 10, which gives 2024-01-01.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The base name of a new profile: the name, else the address's host, else
// "subscription_<ms>".
std::string base_name(const std::optional<std::string>& url, const std::optional<std::string>& name) {
  if (name && !base::text_util::is_blank(*name)) return std::string(base::text_util::trim_unicode_whitespace(*name));
  if (url) {
    if (auto host = net::http_client::url_host(*url)) return *host;
  }
  return format_text("subscription_{}", now_millis());
}

// UPDATE of `config_cipher` and `updated_at`: the number of rows changed.
Result<int> store_cipher(base::sqlite_db::Connection& conn, std::string_view file_path, std::string_view cipher) {
  // `updated_at` always moves on: two writes within a millisecond still tell apart (see
  // config_stamp).
  auto st = conn.prepare(
      "UPDATE subscriptions SET config_cipher = ?1, updated_at = MAX(?2, updated_at + 1) WHERE file_path = ?3");
  if (!st) return fail(st.error());
  // The MAX in the statement also covers a clock set back: with 5000 stored and 4000 now, the row
  // gets 5001.
  if (auto r = st->bind_all(cipher, static_cast<std::int64_t>(now_millis()), file_path); !r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  // Zero rows means that no profile has this path; the callers turn that into their refusal. The
  // count belongs to the latest statement of the connection, so read it before running another.
  return conn.changes();
}

void log_line(std::string_view prefix, std::string_view error) {
  std::string line;
  line.reserve(prefix.size() + error.size() + 1);
  line.append(prefix).append(error).push_back('\n');
  // One write for the whole line, so that lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The decrypted text of a stored profile, or the decryption's error.
Result<std::string> stored_profile_text(std::string_view target) {
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto st = conn->prepare("SELECT config_cipher FROM subscriptions WHERE file_path = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, target); !r) return fail(r.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoConfig));
  auto cipher = st->text(0);
  if (!cipher) return fail(cipher.error());
  // Opened from the row's own text: a large profile is read every second or two while
  // the dashboard is open, and a copy of its cipher text was megabytes each time. The
  // database is let go before anything below writes.
  auto plain = storage::decrypt_text_with_status(*cipher);
  // The statement goes before the connection it was prepared on. `cipher` refers to the row's text
  // and must not be used from here on.
  st = base::sqlite_db::Statement();
  *conn = base::sqlite_db::Connection();

  if (plain) {
    if (plain->legacy) {
      // Saving again encrypts the text anew and refreshes the exported copy as well. The text is
      // already in hand, so a failure here is logged and the read still succeeds.
      if (auto r = save_config_content(target, plain->text); !r)
        log_line("[subscription-crypto] failed to migrate legacy config key: ", r.error());
    } else if (auto r = sync_exported_config(target, plain->text); !r) {
      log_line("[subscription-export] failed to refresh exported config: ", r.error());
    }
    return std::move(plain->text);
  }

  // The stored text cannot be opened (damaged, another installation's key, or a row
  // from before encryption): the exported copy stands in when it holds something.
  auto copy = exported_config_path(target);
  if (!copy) return fail(copy.error());
  std::error_code ec;
  // From here on the caller gets the decryption's error, not the copy's, because that is why the
  // profile could not be read.
  if (!fs::is_regular_file(*copy, ec)) return fail(plain.error());
  auto text = base::fs_util::read_file(*copy);
  if (!text) {
    log_line("[subscription-export] failed to read exported config fallback: ", text.error());
    return fail(plain.error());
  }
  if (base::text_util::is_blank(*text)) return fail(plain.error());
  // Puts the recovered text back into the row, so the next read can decrypt it again. A copy that
  // fails the configuration check is not stored, yet its text is still returned.
  if (auto r = save_config_content(target, *text); !r)
    log_line("[subscription-crypto] failed to recover exported config: ", r.error());
  return std::move(*text);
}

}  // namespace

// --- Records ------------------------------------------------------------------------

json to_json(const SubscriptionMeta& m) {
  json overrides = json::array();
  for (const auto& id : m.overrides) overrides.push_back(id);
  return json{{"name", m.name},
              {"path", m.path},
              {"url", optional_json(m.url)},
              {"iconUrl", optional_json(m.icon_url)},
              {"usedTraffic", optional_json(m.used_traffic)},
              {"remainingTraffic", optional_json(m.remaining_traffic)},
              {"expiryDate", optional_json(m.expiry_date)},
              {"lastUpdated", optional_json(m.last_updated)},
              {"order", m.order},
              {"overrides", std::move(overrides)},
              {"updateInterval", m.update_interval}};
}

json to_json(const std::vector<SubscriptionMeta>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

std::string display_size(std::uint64_t bytes) {
  // Examples: 1023 gives "1023 B" and 1536 gives "1.50 KB".
  if (bytes < 1024) return format_text("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1048576 bytes start as 1024.0 KB and take one more step to "1.00 MB". TB is the last unit, so
  // 1024 TB stays "1024.00 TB" instead of running past the table.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  return buf;
}

std::string expiry_date_text(std::uint64_t stored) {
  // The stored time may be in seconds or in milliseconds; values from 10000000001 up are taken as
  // milliseconds. 1704067200 and 1704067200000 both give "2024-01-01". The date is the UTC day.
  const std::uint64_t seconds = stored >= 10000000001ULL ? stored / 1000 : stored;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(static_cast<std::int64_t>(seconds / 86400), y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u", y, m, d);
  return buf;
}

// --- Store --------------------------------------------------------------------------

Result<std::vector<SubscriptionMeta>> read_subscriptions() {
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto st = conn->prepare(kListQuery);
  if (!st) return fail(st.error());
  std::vector<SubscriptionMeta> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto meta = read_meta(*st);
    // One unreadable row fails the listing. A shortened list would make an existing profile look
    // missing to the code that resolves paths against it.
    if (!meta) return fail(meta.error());
    out.push_back(std::move(*meta));
  }
  return out;
}

std::optional<std::string> profile_text_refusal(std::string_view content) {
  // The size comes first, so an oversized text is never handed to the parser.
  if (content.size() > kMaxProfileBytes) return std::string(kProfileTooLarge);
  auto parsed = base::yaml_text::parse_config(content);
  if (parsed) return std::nullopt;
  // Syntax errors get a prefix saying that the YAML could not be parsed; other messages are passed
  // on unchanged.
  if (parsed.error().kind == base::yaml_text::ErrorKind::syntax) {
    return format_text("配置 YAML 解析失败: {}", parsed.error().message);
  }
  return std::move(parsed.error().message);
}

Result<std::string> config_content(std::string_view path) {
  // A blank path matches no profile, so the empty list gives the same "does not exist" answer
  // without a database read.
  if (base::text_util::is_blank(path)) return config_content_in({}, path);
  auto list = read_subscriptions();
  if (!list) return fail(list.error());
  return config_content_in(*list, path);
}

Result<std::string> config_content_in(const std::vector<SubscriptionMeta>& list, std::string_view path) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  auto resolved = resolve_subscription_path_in(list, trimmed);
  if (!resolved) return fail(resolved.error());
  // Three sources follow. A virtual path reads the database row, a file path that a profile lists
  // is read wherever it lies, and any other path must be a YAML file inside the data folder.
  const std::string target = resolved->value_or(std::string(trimmed));
  if (is_virtual_path(target)) return stored_profile_text(target);
  if (*resolved) return base::fs_util::read_file(target);  // a legacy profile's own file
  auto file = detail::data_folder_file(target, /*for_write=*/false);
  if (!file) return fail(std::string(kNoConfig));
  return base::fs_util::read_file(*file);
}

namespace {

// Looks at the row without decrypting anything, which makes it a cheap way to ask whether a
// profile changed. Errors and a missing row both give none.
std::optional<std::string> row_stamp(std::string_view file_path) {
  auto conn = storage::db();
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT id, updated_at FROM subscriptions WHERE file_path = ?1");
  if (!st || !st->bind(1, file_path)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // Row 7 updated at 5000 gives "7:5000". The id keeps two profiles with the same time apart.
  return format_text("{}:{}", st->column_int64(0), st->column_int64(1));
}

}  // namespace

// None means that no stamp can be given, not that the text is unchanged; the caller then has to
// read the content.
std::optional<std::string> config_stamp(std::string_view path) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  // A stored profile's own path, as the application keeps it, needs no listing.
  if (is_virtual_path(trimmed)) {
    // Without a row under exactly this path the listing below still gets its turn.
    if (auto stamp = row_stamp(trimmed)) return stamp;
  }
  auto list = read_subscriptions();
  if (!list) return std::nullopt;
  auto resolved = resolve_subscription_path_in(*list, trimmed);
  if (!resolved) return std::nullopt;
  const std::string target = resolved->value_or(std::string(trimmed));
  // A file's times move in steps of several milliseconds: two writes of the same size
  // within one would not tell apart.
  if (!is_virtual_path(target)) return std::nullopt;
  return row_stamp(target);
}

VoidResult save_config_content(std::string_view path, std::string_view content) {
  // Refused before anything is written, so a text that does not parse leaves both the row and the
  // file as they were.
  if (auto refused = profile_text_refusal(content)) return fail(std::move(*refused));
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  auto resolved = resolve_subscription_path(trimmed);
  if (!resolved) return fail(resolved.error());
  const std::string target = resolved->value_or(std::string(trimmed));
  if (!is_virtual_path(target)) {
    // A listed profile's file is written wherever it lies; an unlisted path has to pass the
    // data-folder check first.
    if (*resolved) return detail::write_profile_file(target, content);
    auto file = detail::data_folder_file(target, /*for_write=*/true);
    if (!file) return fail(std::string(kNoSubscription));
    return detail::write_profile_file(*file, content);
  }
  // Encrypted before a connection is taken, so the database is not held during that work.
  auto cipher = storage::encrypt_text(content);
  if (!cipher) return fail(cipher.error());
  {
    auto conn = storage::db();
    if (!conn) return fail(conn.error());
    auto changed = store_cipher(*conn, target, *cipher);
    if (!changed) return fail(changed.error());
    // A virtual path without a row: saving changes existing profiles and does not create one.
    if (*changed == 0) return fail(std::string(kNoSubscription));
  }
  // The database row is what counts and is stored by now. A copy that could not be written is
  // logged and gets another chance at the next read of the profile.
  if (auto r = sync_exported_config(target, content); !r)
    log_line("[subscription-export] failed to export updated config: ", r.error());
  return {};
}

// --- Creation, editing and deletion -------------------------------------------------

Result<json> save_subscription(const std::optional<std::string>& url, std::string_view content,
                               const std::optional<std::string>& name, const json* info) {
  // What the user can correct is answered with a failure value, and all of it is checked before
  // encryption and the database are touched.
  if (base::text_util::is_blank(content)) return failure("订阅内容为空，无法保存");
  if (name && base::text_util::has_control_char(*name)) return failure(kNameHasControl);
  if (url && base::text_util::has_control_char(*url)) return failure(kAddressHasControl);
  if (auto refused = profile_text_refusal(content)) return failure(*refused);
  const std::string base = base_name(url, name);
  const detail::QuotaNumbers quota = detail::quota_numbers(info);

  auto cipher = storage::encrypt_text(content);
  if (!cipher) return fail(cipher.error());
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  const auto now = static_cast<std::int64_t>(now_millis());
  const std::string stem = base::text_util::sanitize_file_name(base);

  std::string chosen;
  // Choosing the free path, inserting the row and storing the quota form one transaction, so a
  // failed step leaves no profile without its quota row.
  auto saved = conn->transaction([&]() -> VoidResult {
    std::int64_t order = 0;
    // The row count serves as the position: with three profiles stored the new one gets 3. If the
    // count fails, the position stays 0 and the save goes on.
    if (auto st = conn->prepare("SELECT COUNT(*) FROM subscriptions"); st) {
      if (auto row = st->step(); row && *row) order = st->column_int64(0);
    }
    auto lookup = conn->prepare("SELECT 1 FROM subscriptions WHERE file_path = ?1");
    if (!lookup) return fail(lookup.error());
    chosen = format_text("{}{}.yaml", kVirtualPrefix, stem);
    // Tries "Work.yaml", then "Work-2.yaml", "Work-3.yaml" and so on until a path is free.
    for (std::uint64_t n = 2;; ++n) {
      // SQLite refuses new bindings on a statement that was stepped and not reset.
      lookup->reset();
      if (auto r = lookup->bind(1, chosen); !r) return r;
      auto row = lookup->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      chosen = format_text("{}{}-{}.yaml", kVirtualPrefix, stem, n);
    }
    auto insert = conn->prepare(
        "INSERT INTO subscriptions (name, file_path, url, config_cipher, created_at, updated_at, sort_order) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return fail(insert.error());
    // The display name stays without the number, so two profiles may both be called "Work" while
    // their paths differ.
    if (auto r = insert->bind_all(base, chosen, url, *cipher, now, now, order); !r) return r;
    if (auto r = insert->run(); !r) return r;
    auto id = detail::profile_id(*conn, chosen);
    if (!id) return fail(id.error());
    if (!*id) return fail("the new profile row cannot be read back");
    // The id read back inside the transaction ties the quota row to the new profile.
    return detail::replace_quota_row(*conn, **id, quota);
  });
  if (!saved) return fail(saved.error());
  *conn = base::sqlite_db::Connection();

  // Runs after the commit and with the connection released; the profile is saved even if the copy
  // is not.
  if (auto r = sync_exported_config(chosen, content); !r)
    log_line("[subscription-export] failed to export saved config: ", r.error());
  return json{{"success", true}, {"filePath", chosen}};
}

Result<json> edit_subscription(const json& args) {
  const auto old_path = text_member(args, "oldPath");
  if (!old_path) return fail("missing oldPath");
  auto resolved = resolve_subscription_path(*old_path);
  if (!resolved) return fail(resolved.error());
  if (!*resolved) return failure(kNoSubscription);
  const std::string& from = **resolved;

  std::string new_name = "subscription";
  if (auto n = text_member(args, "newName"); n && !base::text_util::is_blank(*n))
    new_name = std::string(base::text_util::trim_unicode_whitespace(*n));
  if (base::text_util::has_control_char(new_name)) return failure(kNameHasControl);
  if (auto u = text_member(args, "newUrl"); u && base::text_util::has_control_char(*u)) {
    return failure(kAddressHasControl);
  }

  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  // Asked again on this connection: the list was read earlier, and the profile may have been
  // deleted since.
  auto exists = detail::profile_id(*conn, from);
  if (!exists) return fail(exists.error());
  if (!*exists) return failure(kNoSubscription);

  // The path always follows the new name and is always virtual, so editing a legacy file profile
  // turns it into a stored one.
  const std::string to = format_text("{}{}.yaml", kVirtualPrefix, base::text_util::sanitize_file_name(new_name));
  if (to != from) {
    // A taken path is refused here, whereas saving a new profile adds a number. An edit that keeps
    // the path skips this check, or it would collide with itself.
    auto taken = detail::profile_id(*conn, to);
    if (!taken) return fail(taken.error());
    if (*taken) return failure("该配置名称已存在");
  }
  // A legacy profile kept its text in its own file; with a virtual path the row holds
  // it, so the file's text moves into the row (the file itself stays).
  std::optional<std::string> legacy_text, legacy_cipher;
  if (!is_virtual_path(from)) {
    if (auto text = base::fs_util::read_file(from)) {
      auto cipher = storage::encrypt_text(*text);
      if (!cipher) return fail(cipher.error());
      legacy_text = std::move(*text);
      legacy_cipher = std::move(*cipher);
    }
  }
  // ?7 is none unless a legacy file was read above, and COALESCE then keeps the cipher already in
  // the row. Path and text change in one statement, so the row does not get its virtual path ahead
  // of the text just read.
  auto st = conn->prepare(
      "UPDATE subscriptions SET name = ?1, file_path = ?2, url = ?3, icon_url = ?4, updated_at = MAX(?5, updated_at + 1), "
      "config_cipher = COALESCE(?7, config_cipher) WHERE file_path = ?6");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(new_name, to, text_member(args, "newUrl"), text_member(args, "iconUrl"),
                            static_cast<std::int64_t>(now_millis()), from, legacy_cipher);
      !r)
    return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  if (conn->changes() == 0) return failure("订阅未更新");
  st = base::sqlite_db::Statement();
  *conn = base::sqlite_db::Connection();

  // A legacy profile has no earlier copy to rename, so a first one is written; a stored profile's
  // copy moves along with its path.
  if (legacy_text) {
    if (auto r = sync_exported_config(to, *legacy_text); !r)
      log_line("[subscription-export] failed to export updated config: ", r.error());
  } else if (auto r = rename_exported_config(from, to); !r) {
    log_line("[subscription-export] failed to rename exported config: ", r.error());
  }
  return success(json{{"oldPath", from}, {"newPath", to}});
}

Result<bool> update_subscription(std::string_view path, std::string_view content, const std::optional<std::string>& url,
                                 const json* info) {
  // False means that nothing was updated: a blank path or text, or no such profile. A text or
  // address that is refused comes back as an error instead.
  if (base::text_util::is_blank(path) || base::text_util::is_blank(content)) return false;
  if (url && base::text_util::has_control_char(*url)) return fail(std::string(kAddressHasControl));
  if (auto refused = profile_text_refusal(content)) return fail(std::move(*refused));
  auto resolved = resolve_subscription_path(path);
  if (!resolved) return fail(resolved.error());
  if (!*resolved) return false;
  const std::string& target = **resolved;

  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto id = detail::profile_id(*conn, target);
  if (!id) return fail(id.error());
  if (!*id) return false;

  std::optional<std::string> cipher;
  // From here on an empty `cipher` marks a legacy profile, whose text goes to its own file and
  // which has no exported copy.
  if (is_virtual_path(target)) {
    auto c = storage::encrypt_text(content);
    if (!c) return fail(c.error());
    cipher = std::move(*c);
  }
  std::optional<std::string> address;
  // The url column is written in either case, so a blank or missing address replaces the stored
  // one with none.
  if (url && !base::text_util::is_blank(*url)) address = std::string(base::text_util::trim_unicode_whitespace(*url));

  auto stored = conn->transaction([&]() -> VoidResult {
    if (cipher) {
      auto changed = store_cipher(*conn, target, *cipher);
      if (!changed) return fail(changed.error());
      if (*changed == 0) return fail(std::string(kNoSubscription));
    }
    auto st = conn->prepare("UPDATE subscriptions SET url = ?1, updated_at = ?2 WHERE file_path = ?3");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(address, static_cast<std::int64_t>(now_millis()), target); !r) return r;
    if (auto r = st->run(); !r) return r;
    // Without quota information the numbers stored earlier stay.
    if (info) {
      if (auto r = detail::replace_quota_row(*conn, **id, detail::quota_numbers(info)); !r) return r;
    }
    // A legacy profile keeps its text in its own file: written last, so that a failed
    // write leaves the row as it was.
    if (!cipher) return detail::write_profile_file(target, content);
    return {};
  });
  if (!stored) return fail(stored.error());
  *conn = base::sqlite_db::Connection();

  if (cipher) {
    if (auto r = sync_exported_config(target, content); !r)
      log_line("[subscription-export] failed to export updated config: ", r.error());
  }
  return true;
}

// For callers that have resolved the path already: no profile list is read, and the stored address
// is left alone, unlike in update_subscription.
VoidResult store_refreshed_subscription(std::string_view resolved_path, std::string_view content, const json* info) {
  if (auto refused = profile_text_refusal(content)) return fail(std::move(*refused));
  const std::string target(resolved_path);
  std::optional<std::string> cipher;
  if (is_virtual_path(target)) {
    auto c = storage::encrypt_text(content);
    if (!c) return fail(c.error());
    cipher = std::move(*c);
  }
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stored = conn->transaction([&]() -> VoidResult {
    if (cipher) {
      auto changed = store_cipher(*conn, target, *cipher);
      if (!changed) return fail(changed.error());
      // The profile may have been deleted while its new text was on the way. It is then refused,
      // not created again, and the error undoes the transaction.
      if (*changed == 0) return fail(std::string(kNoSubscription));
    }
    if (info) {
      auto id = detail::profile_id(*conn, target);
      if (!id) return fail(id.error());
      if (*id) {
        if (auto r = detail::replace_quota_row(*conn, **id, detail::quota_numbers(info)); !r) return r;
      }
    }
    // The file comes after the quota row, so an error in the database stops before the file is
    // touched, and a failed write undoes the quota change.
    if (!cipher) return detail::write_profile_file(target, content);
    return {};
  });
  if (!stored) return stored;
  *conn = base::sqlite_db::Connection();
  if (cipher) {
    if (auto r = sync_exported_config(target, content); !r)
      log_line("[subscription-export] failed to export updated config: ", r.error());
  }
  return {};
}

Result<json> delete_subscription(std::string_view path) {
  auto resolved = resolve_subscription_path(path);
  if (!resolved) return fail(resolved.error());
  if (!*resolved) return failure(kNoSubscription);
  const std::string& target = **resolved;
  {
    auto conn = storage::db();
    if (!conn) return fail(conn.error());
    auto st = conn->prepare("DELETE FROM subscriptions WHERE file_path = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, target); !r) return fail(r.error());
    if (auto r = st->run(); !r) return fail(r.error());
    // Another call may have removed the row after the path was resolved; only the call that really
    // deleted it reports success.
    if (conn->changes() == 0) return failure(kNoSubscription);
  }
  // Only the exported copy goes; a legacy profile's own file is never removed.
  if (is_virtual_path(target)) {
    // The copy goes after the row: if deleting the row fails, the copy is still there. A copy that
    // cannot be removed does not turn the deletion into a failure.
    if (auto copy = exported_config_path(target)) {
      std::error_code ec;
      if (fs::is_regular_file(*copy, ec)) fs::remove(*copy, ec);
    }
  }
  return success(json{{"deleted", true}, {"filePath", target}});
}

Result<OrderOutcome> save_subscription_order(const json& items) {
  OrderOutcome outcome;
  // Anything but a filled array counts as nothing to do: success with zero updates.
  if (!items.is_array() || items.empty()) return outcome;
  auto list = read_subscriptions();
  if (!list) return fail(list.error());
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  // One transaction for the whole order: an error at a later item undoes the earlier ones, so no
  // half-applied order remains.
  auto done = conn->transaction([&]() -> VoidResult {
    auto st = conn->prepare("UPDATE subscriptions SET sort_order = ?1 WHERE file_path = ?2");
    if (!st) return fail(st.error());
    for (const auto& item : items) {
      const auto path = text_member(item, "path");
      if (!path) continue;
      auto resolved = resolve_subscription_path_in(*list, *path);
      if (!resolved) return fail(resolved.error());
      // A non-negative whole number, else 0.
      std::int64_t order = 0;
      if (const json* o = member(item, "order")) {
        // Tested before the general integer case, which is also true for unsigned numbers and
        // would misread very large ones. SQLite integers are signed, so 18446744073709551615 is
        // cut to 9223372036854775807. -5 becomes 0, and 1.5 or a text matches neither branch and
        // stays 0.
        if (o->is_number_unsigned())
          order = static_cast<std::int64_t>(
              std::min<std::uint64_t>(o->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        else if (o->is_number_integer())
          order = std::max<std::int64_t>(o->get<std::int64_t>(), 0);
      }
      if (!*resolved) {
        // Reported with the path as the caller wrote it, so the entry can be found again; the
        // other items are still stored.
        outcome.missing.push_back(*path);
        continue;
      }
      st->reset();
      if (auto r = st->bind_all(order, **resolved); !r) return r;
      if (auto r = st->run(); !r) return r;
      if (const int changed = conn->changes(); changed > 0) {
        outcome.updated += changed;
      } else {
        // The list was read before the transaction, so a profile resolved from it can be gone by
        // now; it is reported as missing as well.
        outcome.missing.push_back(*path);
      }
    }
    return {};
  });
  if (!done) return fail(done.error());
  return outcome;
}

// --- Shared pieces ------------------------------------------------------------------

namespace detail {

// Matches the path exactly, without resolving it. It works on the caller's connection, so inside a
// transaction it sees a row that is inserted but not yet committed, as save_subscription needs.
Result<std::optional<std::int64_t>> profile_id(base::sqlite_db::Connection& conn, std::string_view file_path) {
  auto st = conn.prepare("SELECT id FROM subscriptions WHERE file_path = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, file_path); !r) return fail(r.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->column_int64(0));
}

}  // namespace detail
}  // namespace quorvi::profiles
