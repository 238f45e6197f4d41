/*
 * Writes backups as zip archives, restores them and answers the commands for both.
 * create_backup_zip_at gathers profiles, metadata, a database snapshot and the key file into one
 * archive. restore_backup_zip looks for the metadata entry: with it, restore_enhanced brings back
 * settings and then profiles one by one; without it, restore_legacy replaces database and key as a
 * pair. finalize_backup_restore must follow a restore, since it carries the active profile into
 * the running core. The local commands put the archive work on the blocking pool and await the
 * rest on the runtime.
 */
#include "backup/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include "base/clock.hpp"
#include "base/text_format.hpp"
#include <limits>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "app/services.hpp"
#include "backup/zip_archive.hpp"
#include "backup/webdav.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/sqlite_db.hpp"
#include "base/text_util.hpp"
#include "desktop/download_folder.hpp"
#include "desktop/proxy_icons.hpp"
#include "profiles/paths.hpp"
#include "profiles/profiles.hpp"
#include "profiles/quota.hpp"
#include "runconf/config_cache.hpp"
#include "runconf/overrides.hpp"
#include "storage/storage.hpp"

namespace quorvi::backup {

using nlohmann::json;
using base::clock::now_millis;
namespace fs = std::filesystem;
namespace fs_util = base::fs_util;
using app::compat::CompatCall;
using base::sqlite_db::Connection;

namespace {

constexpr std::string_view kMetadataName = "enhanced_backup_metadata.json";
constexpr std::string_view kFullBackup = "FULL_BACKUP";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Compared before adding, since the sum itself would wrap: the largest value less 1, plus 5, gives
// the largest value and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// The test of b against 0 guards the division; a product with 0 is 0 and cannot overflow.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

// SQLite keeps signed 64-bit integers: larger counts are stored as the largest one.
std::int64_t to_db_int(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

}  // namespace

// --- Folder, clock, replies and settings ------------------------------------------------

Result<fs::path> backup_dir() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  fs::path dir = *data / "backups";
  // Repeated on each call, so a caller gets a path only after the folder check has passed.
  if (auto r = fs_util::ensure_private_dir(dir); !r) return fail(std::move(r.error()));
  return dir;
}

std::uint64_t unique_millis() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = now_millis();
  std::uint64_t seen = last.load();
  for (;;) {
    // Two calls in millisecond 1000 give 1000 and 1001, and a clock set back still gives the last
    // value plus 1. The numbers therefore rise strictly within one run, which keeps names built
    // from them apart.
    const std::uint64_t next = now > seen ? now : seen + 1;
    // On failure the exchange loads the current value into seen, so the next round computes from
    // what another thread has just stored.
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

// A full backup stores this object as webDAVSettings, and restore_settings reads the same member
// names back; a renamed member must change in both places.
Result<json> webdav_config() {
  const std::pair<const char*, const char*> keys[] = {
      {"uri", "webdav_uri"},
      {"username", "webdav_username"},
      {"password", "webdav_password"},
      {"backupDirectory", "webdav_backup_dir"},
      {"fileName", "webdav_backup_filename"},
  };
  json out = json::object();
  for (const auto& [member, key] : keys) {
    std::string fallback;
    // The member is a plain character pointer; the string_view makes this a comparison of text,
    // not of addresses.
    if (member == std::string_view("backupDirectory")) fallback = kDefaultWebdavDir;
    if (member == std::string_view("fileName")) fallback = kDefaultWebdavFile;
    auto value = storage::setting(key, json(fallback));
    if (!value) return fail(std::move(value.error()));
    out[member] = std::move(*value);
  }
  return out;
}

VoidResult store_webdav_password(const json& password) { return storage::set_setting("webdav_password", password); }

// --- Creation ------------------------------------------------------------------------------

std::string backup_file_name() { return format_text("quorvi_backup_{}.zip", unique_millis()); }

// The snapshot is taken through SQLite and not by copying the file, so it is consistent even while
// other connections write. The usage tables are emptied in the copy alone; the live database keeps
// its rows.
Result<std::string> database_backup_bytes() {
  auto dir = backup_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path snapshot = *dir / format_text(".db-snapshot-{}.tmp", unique_millis());
  // Wrapped in a lambda so that each early return still passes the removal of the snapshot below.
  auto take = [&]() -> Result<std::string> {
    {
      // Made empty and private first: VACUUM INTO fills an empty file with our mode.
      fs_util::UniqueFd fd(::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      // O_EXCL makes an existing file of this name an error, so nothing is overwritten.
      if (!fd) return fail(fs_util::os_error_text(errno));
    }
    {
      // The inner scope lets go of the statement and the connection before the snapshot is opened
      // as a database of its own.
      auto conn = storage::db();
      if (!conn) return fail(std::move(conn.error()));
      auto stmt = conn->prepare("VACUUM INTO ?1");
      if (!stmt) return fail(std::move(stmt.error()));
      // Bound as a parameter, so a quote character in the path needs no escaping.
      if (auto r = stmt->bind(1, snapshot.string()); !r) return fail(std::move(r.error()));
      if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    }
    {
      auto copy = Connection::open(snapshot.string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
      if (!copy) return fail(std::move(copy.error()));
      if (auto r = copy->exec("DELETE FROM usage_hourly; DELETE FROM usage_items;"); !r) {
        return fail(std::move(r.error()));
      }
      // VACUUM INTO wrote a compact copy already: only freed pages need another pass.
      auto freed = copy->prepare("PRAGMA freelist_count");
      if (!freed) return fail(std::move(freed.error()));
      auto row = freed->step();
      if (!row) return fail(std::move(row.error()));
      // A count of 0 means that the deletes freed no page, as when both tables were empty already.
      // A missing row counts as not compact, which costs one more pass at worst.
      const bool compact = *row && freed->column_int64(0) == 0;
      *freed = base::sqlite_db::Statement();
      // Freed pages can still hold the deleted rows, and VACUUM rebuilds the file without them. It
      // fails while another statement is in progress on the connection, hence the release of the
      // count statement before it.
      if (!compact) {
        if (auto r = copy->exec("VACUUM;"); !r) return fail(std::move(r.error()));
      }
    }
    return fs_util::read_file(snapshot);
  };
  auto bytes = take();
  // The bytes are in memory by now; a failed removal leaves a stray file but does not turn a good
  // snapshot into an error.
  std::error_code ec;
  fs::remove(snapshot, ec);
  return bytes;
}

namespace {

// The theme is the one stored setting used here; the other members are fixed values that complete
// the format, and restore_settings reads back darkMode alone.
Result<json> backup_ui_settings() {
  auto theme = storage::setting("theme", json("system"));
  if (!theme) return fail(std::move(theme.error()));
  // A theme stored as something other than text counts as "system", which becomes "Auto" below and
  // "system" again on restore.
  const std::string t = theme->is_string() ? theme->get<std::string>() : "system";
  return json{
      {"appLockBiometricEnabled", false},
      {"appLockEnabled", false},
      {"appLockPassword", ""},
      {"appLockTimeout", 300000},
      {"darkMode", t == "light"  ? "Light"
                   : t == "dark" ? "Dark"
                                 : "Auto"},
      {"enableVpn", true},
      {"hideAppIcon", false},
      {"proxyExcludeNotSelectable", false},
      {"proxyLine", 2},
      {"proxySort", "Default"},
      {"userAgent", format_text("Quorvi/Desktop/{}", QUORVI_VERSION)},
  };
}

Result<json> backup_override_settings() {
  json out = json::object();
  const std::tuple<const char*, const char*, json> keys[] = {
      {"jsOverrideEnabled", "js_override_enabled", json(false)},
      {"jsOverrideContent", "js_override_content", json("")},
      {"yamlOverrideEnabled", "yaml_override_enabled", json(false)},
      {"yamlOverrideContent", "yaml_override_content", json("")},
  };
  // The fallback gives a setting that was never stored its default, so all four members are
  // present; a failed read ends the backup.
  for (const auto& [member, key, fallback] : keys) {
    auto value = storage::setting(key, fallback);
    if (!value) return fail(std::move(value.error()));
    out[member] = std::move(*value);
  }
  auto items = runconf::overrides::backup_items();
  if (!items) return fail(std::move(items.error()));
  out["items"] = json(std::move(*items));
  return out;
}

json profile_record(const profiles::SubscriptionMeta& meta, const std::string& id, const std::string& content,
                    std::uint64_t created_at) {
  const bool is_url = meta.url && (meta.url->starts_with("http://") || meta.url->starts_with("https://"));
  // A missing or unreadable traffic text counts as 0, so it cannot fail the backup.
  const std::uint64_t upload = meta.used_traffic ? profiles::parse_traffic_string(*meta.used_traffic).value_or(0) : 0;
  // The profile keeps used and remaining traffic, the archive used and total: 3 used and 7
  // remaining become upload 3, download 0, total 10. Without a readable remainder the total equals
  // the used amount.
  std::uint64_t total = upload;
  if (meta.remaining_traffic) {
    if (auto remaining = profiles::parse_traffic_string(*meta.remaining_traffic)) {
      total = saturating_add(upload, *remaining);
    }
  }
  // The interval goes from minutes to milliseconds: 60 becomes 3600000, and restore_enhanced
  // divides by 60000 again. The uuid must be the id used in the entry name, because restore finds
  // the content and the active profile by it.
  return json{
      {"configContent", content},
      {"createdAt", created_at},
      {"download", 0},
      {"expire", zip_archive::expire_seconds(meta.expiry_date)},
      {"iconUrl", meta.icon_url.value_or("")},
      {"interval", saturating_mul(meta.update_interval, 60000)},
      {"name", meta.name},
      {"providersContent", json::object()},
      {"source", meta.url ? *meta.url : meta.path},
      {"total", total},
      {"type", is_url ? "Url" : "File"},
      {"upload", upload},
      {"uuid", id},
  };
}

}  // namespace

Result<json> create_backup_zip_at(std::string_view backup_type, const fs::path& path) {
  zip_archive::Writer writer;
  if (auto r = writer.open(path, now_millis()); !r) return fail(std::move(r.error()));
  auto list = profiles::read_subscriptions();
  if (!list) return fail(std::move(list.error()));
  auto active = profiles::read_last_config();
  if (!active) return fail(std::move(active.error()));
  // Taken once, so the metadata and each profile record carry the same time.
  const std::uint64_t created_at = now_millis();

  json imported = json::array();
  json active_id = nullptr;
  std::uint64_t skipped = 0;
  for (const auto& meta : *list) {
    auto content = profiles::config_content_in(*list, meta.path);
    if (!content) {
      std::fprintf(stderr, "[backup] 跳过无法读取的订阅 %s: %s\n", meta.path.c_str(), content.error().c_str());
      // One unreadable profile is left out and counted, so the others are still saved; the count
      // reaches the caller as skippedProfiles. A failure to write an entry, by contrast, ends the
      // backup.
      ++skipped;
      continue;
    }
    const std::string id = zip_archive::profile_archive_id(meta.path);
    // Stays null when no active configuration is stored, or when its profile is not in the list or
    // was skipped; restore then leaves the active configuration alone.
    if (*active && **active == meta.path) active_id = id;
    if (auto r = writer.add(format_text("profiles/{}.yaml", id), *content); !r) return fail(std::move(r.error()));
    // The content goes in twice, as an entry of its own and inside the record. Restore takes the
    // record's text first and turns to the entry when the record has none.
    imported.push_back(profile_record(meta, id, *content, created_at));
  }

  // Exact match: another type text is written to the metadata as given but gets the reduced
  // content, with the members filled below left null.
  const bool full = backup_type == kFullBackup;
  json proxy_icons = desktop::proxy_icons::proxy_icon_default_config();
  // A failed read keeps the default icon settings, whereas a failed read in the full part below
  // ends the backup.
  if (auto stored = storage::setting("proxyIconConfig", proxy_icons)) proxy_icons = std::move(*stored);
  // Members without content are written as null and not left out; present() treats both alike on
  // restore. The version member matters: without it restore_backup_zip takes the archive for a
  // configuration-only one.
  json metadata{
      {"activeProfile", active_id},
      {"aiAssistantSettings", nullptr},
      {"appLockSettings", nullptr},
      {"backupType", backup_type},
      {"dashboardConfig", nullptr},
      {"importedProfiles", std::move(imported)},
      {"overrideSettings", nullptr},
      {"pendingProfiles", json::array()},
      {"proxyIconConfig", std::move(proxy_icons)},
      {"selections", json::array()},
      {"serviceSettings", nullptr},
      {"timestamp", created_at},
      {"trafficData", nullptr},
      {"uiSettings", nullptr},
      {"version", "2.1"},
      {"webDAVSettings", nullptr},
  };
  if (full) {
    auto ui = backup_ui_settings();
    if (!ui) return fail(std::move(ui.error()));
    metadata["uiSettings"] = std::move(*ui);
    auto webdav = webdav_config();
    if (!webdav) return fail(std::move(webdav.error()));
    metadata["webDAVSettings"] = std::move(*webdav);
    auto dashboard = storage::setting(
        "dashboard_config",
        json{{"cardOrder", json::array()}, {"cardSettings", json::object()}, {"enabledCards", json::array()}});
    if (!dashboard) return fail(std::move(dashboard.error()));
    metadata["dashboardConfig"] = std::move(*dashboard);
    auto overrides = backup_override_settings();
    if (!overrides) return fail(std::move(overrides.error()));
    metadata["overrideSettings"] = std::move(*overrides);
    auto ai = storage::setting("ai_assistant_settings", nullptr);
    if (!ai) return fail(std::move(ai.error()));
    metadata["aiAssistantSettings"] = std::move(*ai);
  }
  // Written after the full part, since the entry is a finished text and later changes to the
  // object would not reach it.
  if (auto r = writer.add(kMetadataName, base::json_text::dump_pretty(metadata)); !r) return fail(std::move(r.error()));

  // Database and key go into both backup types. restore_backup_zip turns to them only when the
  // archive has no metadata entry.
  auto db_path = storage::database_path();
  if (!db_path) return fail(std::move(db_path.error()));
  std::error_code ec;
  // With the error code passed, a failed check counts as "not there" instead of throwing, and the
  // entry is left out.
  if (fs::exists(*db_path, ec)) {
    auto bytes = database_backup_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto r = writer.add("quorvi.db", *bytes); !r) return fail(std::move(r.error()));
  }
  auto key_path = storage::encryption_key_path();
  if (!key_path) return fail(std::move(key_path.error()));
  if (fs::exists(*key_path, ec)) {
    auto key = fs_util::read_file(*key_path);
    if (!key) return fail(std::move(key.error()));
    if (auto r = writer.add(".runtime-key", *key); !r) return fail(std::move(r.error()));
  }
  const json manifest{
      {"app", "Quorvi"}, {"backupType", backup_type}, {"createdAt", now_millis()}, {"runtime", "brask"}};
  if (auto r = writer.add("manifest.json", base::json_text::dump(manifest)); !r) return fail(std::move(r.error()));
  // Comes after the last entry; success is reported only once the archive has been finished
  // without error.
  if (auto r = writer.finish(); !r) return fail(std::move(r.error()));
  return json{{"filePath", fs_util::path_string(path)}, {"skippedProfiles", skipped}, {"success", true}};
}

Result<json> create_backup_zip(std::string_view backup_type) {
  auto dir = backup_dir();
  if (!dir) return fail(std::move(dir.error()));
  return create_backup_zip_at(backup_type, *dir / backup_file_name());
}

// --- Restore -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPairMissing = "备份包缺少数据库或密钥文件，无法安全恢复（db 与 .runtime-key 必须成对）";
constexpr std::string_view kBadKeyFile = "备份中的密钥文件无效：长度必须是 32 字节";
// A key entry is read only this far: anything longer is refused by its length anyway.
constexpr std::uint64_t kKeyEntryLimit = 1024 * 1024;

std::uint64_t whole_number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // Tested first because the library calls an unsigned number an integer too; read as signed, a
  // value above the signed maximum would change. Negative numbers, fractions such as 5.0, texts
  // and missing members give 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// A member of the wrong type is treated like a missing one, so a damaged archive yields the
// fallback and not an exception.
std::string text_or(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool present(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

json member_or(const json& object, const char* key, json fallback) {
  auto it = object.find(key);
  // A member that is there is returned as it stands, null included; the fallback is for a missing
  // one alone.
  return it != object.end() ? *it : std::move(fallback);
}

// The online backup API copies `from` into the live database page by page under
// SQLite's own locks, so other connections see the old or the new database, never a mix.
VoidResult copy_database_into_live(const fs::path& from) {
  auto live = storage::db();
  if (!live) return fail(std::move(live.error()));
  auto source = Connection::open(from.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!source) return fail(std::move(source.error()));
  sqlite3_backup* backup = sqlite3_backup_init(live->handle(), "main", source->handle(), "main");
  // SQLite leaves the error of a failed start on the destination connection, which is why the live
  // one is asked.
  if (!backup) return fail(live->error_text());
  // The argument -1 asks for all pages in one step. There is no retry: a busy database gives a
  // code other than SQLITE_DONE and fails the copy.
  const int step = sqlite3_backup_step(backup, -1);
  // Called even after a failed step, because it releases the backup object and rolls back an
  // unfinished copy. The step's own code is looked at first, as it names the cause.
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return fail(sqlite3_errstr(step));
  if (finish != SQLITE_OK) return fail(live->error_text());
  return {};
}

// The tables every database of ours (and of the earlier product) holds; the others
// are added by the next open when missing.
constexpr std::string_view kRequiredTables[] = {"settings", "subscriptions"};

// Why a restored database file may not replace the live one, or none: it must open
// as SQLite, pass the full integrity check and hold our tables.
Result<std::optional<std::string>> database_file_refusal(const fs::path& path) {
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::optional<std::string>(format_text("备份中的数据库无法打开: {}", conn.error()));
  auto stmt = conn->prepare("PRAGMA integrity_check");
  if (!stmt) return std::optional<std::string>(format_text("备份中的数据库无法打开: {}", stmt.error()));
  auto row = stmt->step();
  if (!row) return std::optional<std::string>(format_text("备份中的数据库未通过完整性检查: {}", row.error()));
  // A sound database answers with the single row "ok"; otherwise the first row already names a
  // problem and is enough for the message.
  const std::string verdict = *row ? std::string(stmt->column_view(0)) : "database disk image is malformed";
  if (verdict != "ok") return std::optional<std::string>(format_text("备份中的数据库未通过完整性检查: {}", verdict));
  auto tables = conn->prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  // From here a failure is an error of the check itself and not a verdict on the file, so it goes
  // out as a failure instead of a refusal text.
  if (!tables) return fail(std::move(tables.error()));
  for (const std::string_view table : kRequiredTables) {
    // SQLite accepts new bindings only on a statement that has been reset, and this one was
    // stepped in the round before.
    tables->reset();
    if (auto r = tables->bind(1, std::string(table)); !r) return fail(std::move(r.error()));
    auto found = tables->step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<std::string>(format_text("备份中的数据库缺少 Quorvi 的数据表: {}", table));
  }
  return std::optional<std::string>();
}

// Database and key of an archive without metadata. Neither live file is written in
// place: the database is checked as a temp, the key renamed in (the old one kept aside
// until the database copy has succeeded), then the database copied in online.
Result<json> restore_legacy(const zip_archive::Reader& reader) {
  // The second name is tried only when the first cannot be opened, so an archive holding both uses
  // the first.
  const std::string db_entry = reader.opens("quorvi.db") ? "quorvi.db" : "pernwick.db";
  const bool has_db = reader.opens(db_entry);
  const bool has_key = reader.opens(".runtime-key");
  // Refused before anything is written: stored secrets can be read only with the key they were
  // written with. An archive with neither file passes this test and is answered below as a success
  // with 0 restored.
  if (has_db != has_key) return json{{"error", kPairMissing}, {"success", false}};
  auto db_path = storage::database_path();
  if (!db_path) return fail(std::move(db_path.error()));
  auto key_path = storage::encryption_key_path();
  if (!key_path) return fail(std::move(key_path.error()));
  if (!has_db) return json{{"stats", {{"errors", json::array()}, {"failed", 0}, {"restored", 0}}}, {"success", true}};
  // Faults of the archive become a reply with success false, which finalize_backup_restore hands
  // on unchanged; failures of the machine go out as errors.
  auto refused = [](std::string text) { return json{{"error", std::move(text)}, {"success", false}}; };
  if (!reader.is_regular(db_entry)) return refused(format_text("备份中的数据库不是普通文件: {}", db_entry));
  if (!reader.is_regular(".runtime-key")) return refused("备份中的密钥文件不是普通文件: .runtime-key");
  auto db_bytes = reader.read(db_entry, zip_archive::kDatabaseLimit);
  if (!db_bytes) return fail(std::move(db_bytes.error()));
  auto key_bytes = reader.read(".runtime-key", kKeyEntryLimit);
  if (!key_bytes) return fail(std::move(key_bytes.error()));
  if (!*db_bytes || !*key_bytes) return json{{"error", kPairMissing}, {"success", false}};
  // Any other length would be hashed into a key (an empty file into a known one).
  if ((*key_bytes)->size() != base::crypto::kGcmKeySize) return refused(std::string(kBadKeyFile));

  const fs::path db_temp = fs_util::temp_path_beside(*db_path);
  auto pending = storage::pending_key_path();
  if (!pending) return fail(std::move(pending.error()));
  bool copied = false;  // the live database is the archive's
  // Three outcomes: if all went well or the copy was not made, the pending key is removed; if the
  // database was copied but the key could not be written, it stays. The override caches are
  // emptied in each case, since the settings under them may be new.
  auto cleanup = [&](bool key_written) {
    std::error_code ec;
    fs::remove(db_temp, ec);
    // Once the database is copied, only its key settles the pending one (else the
    // next start does).
    if (!copied || key_written) fs::remove(*pending, ec);
    runconf::config_cache::invalidate_override_caches();
  };
  std::string refusal;  // set when the database may not replace the live one
  auto run = [&]() -> VoidResult {
    if (auto r = fs_util::write_file_atomic(db_temp, **db_bytes, 0600); !r) return r;
    auto verdict = database_file_refusal(db_temp);
    if (!verdict) return fail(std::move(verdict.error()));
    if (*verdict) {
      // Returned as success, so that the clean-up runs as usual; the text is turned into a reply
      // after it.
      refusal = std::move(**verdict);
      return {};
    }
    // The pair is stamped: a start after a kill tells from the live database whether
    // the copy was done, and so which key belongs to it.
    auto random = base::crypto::random_bytes(4);
    if (!random) return fail(std::move(random.error()));
    std::uint32_t stamp = 0;
    // The first byte is the lowest: 01 02 03 04 gives 0x04030201. The cast through unsigned char
    // keeps a byte such as 0xff from spreading its sign into the higher bits.
    for (int i = 0; i < 4; ++i) stamp |= static_cast<std::uint32_t>(static_cast<unsigned char>((*random)[i])) << (8 * i);
    // Clearing the top bit keeps the number positive in the signed 32-bit user_version; a draw of
    // 0x80000000 becomes 1.
    stamp = (stamp & 0x7fffffffu) | 1u;  // never 0, the value of an unstamped database
    {
      // The stamp is put into the temp, so the copy below carries it into the live database
      // together with the content.
      auto copy = Connection::open(db_temp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      if (!copy) return fail(std::move(copy.error()));
      // No journal beside the temp: a kill leaves nothing but the temp itself.
      if (auto r = copy->exec(format_text("PRAGMA journal_mode = OFF; PRAGMA user_version = {}", stamp).c_str()); !r) {
        return r;
      }
    }
    // The waiting file is the 32 key bytes followed by the 4 stamp bytes, lowest first: 36 bytes
    // in all.
    std::string waiting = **key_bytes;
    for (int i = 0; i < 4; ++i) waiting.push_back(static_cast<char>((stamp >> (8 * i)) & 0xff));
    // Must be on disk before the live database changes; otherwise a kill between copy and key
    // write would leave the new database without its key.
    if (auto r = fs_util::write_file_atomic(*pending, waiting, 0600); !r) return r;
    // A failed copy leaves the database as it was, and so the key.
    if (auto r = copy_database_into_live(db_temp); !r) return r;
    // Set before the key is written, since cleanup keeps the pending key exactly when this is true
    // and the write then fails.
    copied = true;
    return fs_util::write_file_atomic(*key_path, **key_bytes, 0600);
  };
  VoidResult r = run();
  cleanup(r.has_value());
  if (!r) return fail(std::move(r.error()));
  if (!refusal.empty()) return refused(std::move(refusal));
  // The 2 counts the database and the key.
  return json{{"stats", {{"errors", json::array()}, {"failed", 0}, {"restored", 2}}}, {"success", true}};
}

VoidResult restore_settings(const json& metadata) {
  // Values are gathered here and written by one call at the end, so an early failure leaves these
  // settings as they were.
  json writes = json::object();
  if (present(metadata, "proxyIconConfig")) writes["proxyIconConfig"] = metadata["proxyIconConfig"];
  // For another type, or a type that is not text, nothing but the icon settings is taken.
  const bool full = metadata.contains("backupType") && metadata["backupType"].is_string() &&
                    metadata["backupType"].get<std::string>() == kFullBackup;
  if (full) {
    if (present(metadata, "uiSettings")) {
      const json& ui = metadata["uiSettings"];
      const std::string mode = ui.is_object() ? text_or(ui, "darkMode", "") : "";
      // "Auto", an unknown word and a missing mode all give "system".
      writes["theme"] = mode == "Dark" ? "dark" : mode == "Light" ? "light" : "system";
    }
    if (present(metadata, "webDAVSettings")) {
      // A value that is not an object is read as an empty one, so each setting below gets its
      // default. The conditional makes a temporary, which the reference keeps alive.
      const json& w = metadata["webDAVSettings"].is_object() ? metadata["webDAVSettings"] : json::object();
      writes["webdav_uri"] = member_or(w, "uri", "");
      writes["webdav_username"] = member_or(w, "username", "");
      // The settings store keeps a password text encrypted.
      writes["webdav_password"] = member_or(w, "password", "");
      writes["webdav_backup_dir"] = member_or(w, "backupDirectory", std::string(kDefaultWebdavDir));
      writes["webdav_backup_filename"] = member_or(w, "fileName", std::string(kDefaultWebdavFile));
    }
    if (present(metadata, "dashboardConfig")) writes["dashboard_config"] = metadata["dashboardConfig"];
    if (present(metadata, "overrideSettings")) {
      const json& o = metadata["overrideSettings"].is_object() ? metadata["overrideSettings"] : json::object();
      json items = zip_archive::cross_platform_override_items(o);
      if (!items.empty()) {
        std::vector<json> list(items.begin(), items.end());
        // The items go to their own store at once, ahead of the gathered settings; if that fails,
        // none of the gathered ones is written.
        auto saved = runconf::overrides::restore_backup_items(list);
        if (!saved) return fail(std::move(saved.error()));
      }
      writes["js_override_enabled"] = member_or(o, "jsOverrideEnabled", false);
      writes["js_override_content"] = member_or(o, "jsOverrideContent", "");
      writes["yaml_override_enabled"] = member_or(o, "yamlOverrideEnabled", false);
      writes["yaml_override_content"] = member_or(o, "yamlOverrideContent", "");
    }
    if (present(metadata, "aiAssistantSettings")) writes["ai_assistant_settings"] = metadata["aiAssistantSettings"];
  }
  if (writes.empty()) return {};
  return storage::write_settings(writes);
}

// The statements of one restored profile, in one transaction.
VoidResult restore_profile_rows(const std::string& path, const std::string& icon, std::uint64_t interval_minutes,
                                std::uint64_t used, std::uint64_t total, std::uint64_t expire) {
  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  return conn->transaction([&]() -> VoidResult {
    // An UPDATE that matches no row still succeeds in SQLite; the SELECT after it is what notices
    // a missing profile.
    auto update = conn->prepare("UPDATE subscriptions SET icon_url = ?1, update_interval = ?2 WHERE file_path = ?3");
    if (!update) return fail(std::move(update.error()));
    if (auto r = update->bind_all(icon, to_db_int(interval_minutes), path); !r) return r;
    if (auto r = update->run(); !r) return r;
    auto select = conn->prepare("SELECT id FROM subscriptions WHERE file_path = ?1");
    if (!select) return fail(std::move(select.error()));
    if (auto r = select->bind(1, path); !r) return r;
    auto row = select->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("Query returned no rows");
    const std::int64_t id = select->column_int64(0);
    // The old usage row goes first, so restoring over an existing profile replaces its figures. If
    // all three new figures are 0, the profile is left without a row.
    auto remove = conn->prepare("DELETE FROM subscription_info WHERE subscription_id = ?1");
    if (!remove) return fail(std::move(remove.error()));
    if (auto r = remove->bind(1, id); !r) return r;
    if (auto r = remove->run(); !r) return r;
    if (used == 0 && total == 0 && expire == 0) return {};
    auto insert = conn->prepare(
        "INSERT INTO subscription_info (subscription_id, used_traffic, total_traffic, expiry_timestamp) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return fail(std::move(insert.error()));
    // In the archive 0 stands for "not known", so it is stored as NULL, each figure for itself:
    // used 0 and total 100 become NULL and 100.
    auto nullable = [](std::uint64_t v) { return v == 0 ? std::optional<std::int64_t>() : to_db_int(v); };
    if (auto r = insert->bind(1, id); !r) return r;
    if (auto r = insert->bind(2, nullable(used)); !r) return r;
    if (auto r = insert->bind(3, nullable(total)); !r) return r;
    if (auto r = insert->bind(4, nullable(expire)); !r) return r;
    return insert->run();
  });
}

// Profiles are restored independently: one that cannot be read or saved is counted with its
// message and the loop goes on. A database failure after the save ends the whole restore, and what
// was saved before it stays.
Result<json> restore_enhanced(const zip_archive::Reader& reader, const json& metadata) {
  if (metadata.is_object()) {
    // Settings come before profiles, so a failure here stops the restore before a profile is
    // touched.
    if (auto r = restore_settings(metadata); !r) return fail(std::move(r.error()));
  }
  std::optional<std::string> active;
  json elements = json::array();
  if (metadata.is_object()) {
    if (auto it = metadata.find("activeProfile"); it != metadata.end() && it->is_string()) {
      active = it->get<std::string>();
    }
    if (auto it = metadata.find("importedProfiles"); it != metadata.end() && it->is_array()) elements = *it;
  }
  std::uint64_t restored = 0;
  std::uint64_t failed = 0;
  json errors = json::array();
  for (const auto& element : elements) {
    // An element that is not an object is read as an empty one: it gets the name "Imported", has
    // no content, and is counted as failed below.
    const json item = element.is_object() ? element : json::object();
    const std::string uuid = text_or(item, "uuid", "");
    std::string name = text_or(item, "name", "");
    if (base::text_util::trim_unicode_whitespace(name).empty()) name = "Imported";
    std::optional<std::string> content;
    if (auto it = item.find("configContent"); it != item.end() && it->is_string()) {
      content = it->get<std::string>();
    } else if (!uuid.empty()) {
      // A missing entry leaves the content empty and is reported by the check below; only a failed
      // read carries its own message.
      auto entry = zip_archive::zip_entry_string(reader, {format_text("profiles/{}.yaml", uuid)},
                                                 zip_archive::kProfileEntryLimit);
      if (entry && *entry) content = std::move(**entry);
      if (!entry) {
        // A refused entry (too large, damaged) is this profile's failure, in its words.
        ++failed;
        errors.push_back({{"message", std::move(entry.error())}, {"name", name}});
        continue;
      }
    }
    if (!content || base::text_util::trim_unicode_whitespace(*content).empty()) {
      ++failed;
      errors.push_back({{"message", "configContent 为空，配置文件无法落地"}, {"name", name}});
      continue;
    }
    const std::string source = text_or(item, "source", "");
    // Lowered because profile_record writes "Url", while the comparison below is with "url".
    const std::string type = base::text_util::ascii_lower(text_or(item, "type", ""));
    std::optional<std::string> address;
    // Either sign makes it a subscription with an address; otherwise the profile is saved without
    // one, and the source text is not used.
    if (type == "url" || source.starts_with("http://") || source.starts_with("https://")) address = source;
    auto saved = profiles::save_subscription(address, *content, name, nullptr);
    // Saving can fail in two ways, as an error or as a reply with success false; a reply without
    // that member counts as saved.
    if (!saved || (saved->is_object() && saved->value("success", true) == false)) {
      ++failed;
      std::string message = !saved ? saved.error() : text_or(*saved, "error", "未知错误");
      errors.push_back({{"message", std::move(message)}, {"name", name}});
      continue;
    }
    const std::string path = saved->is_object() ? text_or(*saved, "filePath", "") : "";
    if (!path.empty()) {
      // Upload and download are added because the table has one used figure: 3 and 4 give 7.
      const std::uint64_t used = saturating_add(whole_number(item, "upload"), whole_number(item, "download"));
      // Milliseconds back to whole minutes, rounded down: 3600000 gives 60 and 90000 gives 1.
      if (auto r = restore_profile_rows(path, text_or(item, "iconUrl", ""), whole_number(item, "interval") / 60000,
                                        used, whole_number(item, "total"), whole_number(item, "expire"));
          !r) {
        return fail(std::move(r.error()));
      }
      if (active && *active == uuid) {
        // The archive names the active profile by id; what is stored is the path the profile has
        // just received here, which need not be the old one.
        if (auto r = profiles::save_last_config(path); !r) return fail(std::move(r.error()));
      }
    }
    ++restored;
  }
  // The list of errors is copied, not moved, because its first message is still read below.
  json stats{{"errors", errors}, {"failed", failed}, {"restored", restored}};
  // Failure is reported only when errors arose and nothing was restored. One of three restored is
  // still a success with failed 2, and an archive without profiles is a success with 0.
  if (!errors.empty() && restored == 0) {
    const json& first = errors.front()["message"];
    return json{{"error", format_text("所有 {} 个配置都未能还原（首条错误：{}）", failed,
                                      first.is_string() ? first.get<std::string>() : "未知错误")},
                {"stats", std::move(stats)},
                {"success", false}};
  }
  return json{{"stats", std::move(stats)}, {"success", true}};
}

}  // namespace

Result<json> restore_backup_zip(const fs::path& path) {
  auto reader = zip_archive::Reader::open(path);
  if (!reader) return fail(std::move(reader.error()));
  // The two further names are alternatives for archives that do not use ours.
  auto text =
      zip_archive::zip_entry_string(*reader, {std::string(kMetadataName), "backup_metadata.json", "backup.json"},
                                    zip_archive::kMetadataLimit);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return restore_legacy(*reader);
  std::string error;
  json metadata = base::json_text::parse(**text, &error);
  if (metadata.is_discarded()) return fail(std::move(error));
  // Metadata without a version is marked as configuration-only, replacing a type it may carry, so
  // restore_settings takes no full settings from it.
  if (metadata.is_object() && !metadata.contains("version") && metadata.contains("importedProfiles")) {
    metadata["version"] = "2.0";
    metadata["backupType"] = "CONFIG_ONLY";
  }
  return restore_enhanced(*reader, metadata);
}

// Expects the reply of a restore and adds activeConfig and runtimeReload to it. It has to run
// after the restore has ended, because it reads the active configuration from the settings just
// written.
Task<Result<json>> finalize_backup_restore(App& app, AppState& state, json reply) {
  auto flag = reply.find("success");
  // A refused restore, or a reply without a true success member, goes back unchanged: no tray
  // refresh and no reload.
  if (flag == reply.end() || !flag->is_boolean() || !flag->get<bool>()) co_return reply;
  // Reads the settings, so it runs on the blocking pool; the references stay valid because this
  // coroutine waits for it.
  auto active = co_await app.runtime().run_blocking(
      [&] { return profiles::sync_runtime_active_config_from_settings(app, state); });
  if (!active) co_return fail(std::move(active.error()));
  services(app).refresh_tray(app, "backupRestore");
  // Stands when no configuration is active, in which case no reload is asked for.
  json report{{"reason", "no-active-config"}, {"reloaded", false}, {"skipped", true}};
  if (*active) {
    auto& refresh = services(app).core.refresh_active_config_after_override;
    // An empty slot means that the core lifecycle is not wired, which is reported as a core that
    // does not run.
    if (refresh) {
      report = co_await refresh(app, state);
    } else {
      report = json{{"reason", "mihomo-not-running"}, {"reloaded", false}, {"skipped", true}};
    }
  }
  reply["activeConfig"] = *active ? json(**active) : json(nullptr);
  reply["runtimeReload"] = std::move(report);
  co_return reply;
}

Result<std::string> validate_backup_file_name(std::string_view input) {
  const std::string_view name = base::text_util::trim_unicode_whitespace(input);
  if (name.empty()) return fail("缺少备份文件名");
  // The size is counted in bytes, so a name in Chinese reaches 255 with fewer characters. The
  // length 4 given with the forbidden characters is needed to include the zero byte, where a plain
  // text would end; separators are refused so that the name cannot lead into another folder.
  if (name.size() > 255 || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return fail("备份文件名无效");
  }
  // Lowered for the test only: "A.ZIP" is accepted and returned with its capitals.
  if (!base::text_util::ascii_lower(name).ends_with(".zip")) return fail("备份文件必须使用 .zip 扩展名");
  return std::string(name);
}

// --- Commands ------------------------------------------------------------------------------

json progress_payload(std::string_view done_key, std::uint64_t done, std::uint64_t total) {
  std::uint64_t percentage = 0;
  if (total > 0) {
    // Rounded to the nearest whole number: 1 of 3 gives 33, 2 of 3 gives 67. More done than the
    // total is held at 100.
    const double p = std::round(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    percentage = p <= 0 ? 0 : p >= 100 ? 100 : static_cast<std::uint64_t>(p);
  } else {
    // Without a known total there is no ratio: 0 until something has been done, then 100.
    percentage = done > 0 ? 100 : 0;
  }
  json payload = json::object();
  payload[std::string(done_key)] = done;
  payload["percentage"] = percentage;
  payload["total"] = total;
  return payload;
}

void emit_backup_progress(App& app, std::string_view event, std::string_view done_key, std::uint64_t done,
                          std::uint64_t total) {
  app.emit(event, progress_payload(done_key, done, total));
}

namespace {

std::string backup_type_arg(const json& args) { return app::compat::arg_string(args, 0).value_or("CONFIG_ONLY"); }

std::vector<FileFilter> zip_filters() { return {{"ZIP文件", {"zip"}}, {"所有文件", {"*"}}}; }

json canceled_reply() { return json{{"canceled", true}, {"error", kCanceled}, {"success", false}}; }

Task<Result<Reply>> create_local(CompatCall& call) {
  const std::string type = backup_type_arg(call.args);
  FileDialog dialog;
  dialog.mode = FileDialog::Mode::save_file;
  dialog.title = "保存备份";
  dialog.filters = zip_filters();
  // If the folder cannot be found, the dialog opens without a starting folder; the backup does not
  // fail for it.
  if (auto folder = desktop::download_folder::user_download_dir()) dialog.initial_folder = folder->string();
  dialog.initial_name = backup_file_name();
  auto chosen = co_await call.app.file_dialog(std::move(dialog));
  if (!chosen) co_return fail(std::move(chosen.error()));
  // An empty choice means that the user closed the dialog; it is answered with a reply, not an
  // error.
  if (!*chosen) co_return Reply(canceled_reply());
  // Applied to the answer of the dialog, since the user can change the proposed name.
  const fs::path target = zip_archive::ensure_zip_extension(fs::path(**chosen));
  // The references held by the lambda stay valid, because this coroutine is suspended until the
  // blocking work has ended.
  auto created = co_await call.app.runtime().run_blocking([&] { return create_backup_zip_at(type, target); });
  if (!created) co_return fail(std::move(created.error()));
  co_return Reply(std::move(*created));
}

Task<Result<Reply>> restore_local(CompatCall& call) {
  FileDialog dialog;
  dialog.mode = FileDialog::Mode::open_file;
  dialog.title = "选择备份文件";
  dialog.filters = zip_filters();
  auto chosen = co_await call.app.file_dialog(std::move(dialog));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Reply(canceled_reply());
  const fs::path picked(**chosen);
  auto restored = co_await call.app.runtime().run_blocking([&] { return restore_backup_zip(picked); });
  if (!restored) co_return fail(std::move(restored.error()));
  // Awaited on the runtime after the blocking part, as it may call the core's reload; it also
  // receives refused restores and returns them unchanged.
  auto finalized = co_await finalize_backup_restore(call.app, call.state, std::move(*restored));
  if (!finalized) co_return fail(std::move(finalized.error()));
  co_return Reply(std::move(*finalized));
}

using app::compat::Method;

// Each handler has two names, one with hyphens and one in mixed case. Entries stand in byte order,
// where the hyphen comes before the letters, so all "backup-" names precede "backupCreateLocal".
constexpr Method kMethods[] = {
    {"backup-create-local", create_local},
    {"backup-restore-local", restore_local},
    {"backup-webdav-delete", webdav::delete_backup},
    {"backup-webdav-download", webdav::download},
    {"backup-webdav-get-config", webdav::get_config},
    {"backup-webdav-list", webdav::list},
    {"backup-webdav-save-config", webdav::save_config},
    {"backup-webdav-test", webdav::test},
    {"backup-webdav-upload", webdav::upload},
    {"backupCreateLocal", create_local},
    {"backupRestoreLocal", restore_local},
    {"backupWebDAVDelete", webdav::delete_backup},
    {"backupWebDAVDownload", webdav::download},
    {"backupWebDAVGetConfig", webdav::get_config},
    {"backupWebDAVList", webdav::list},
    {"backupWebDAVSaveConfig", webdav::save_config},
    {"backupWebDAVTest", webdav::test},
    {"backupWebDAVUpload", webdav::upload},
};
// An entry added out of order stops the build here.
static_assert(app::compat::sorted_by_name(kMethods));
constexpr app::compat::FamilyTable kFamily{"backup", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

Task<Result<Reply>> dispatch_compat_call(CompatCall& call) {
  return app::compat::dispatch(kFamily, call, "Unsupported backup method: ");
}

}  // namespace quorvi::backup
