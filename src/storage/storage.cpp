#include "storage/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"

namespace quorvi::storage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// --- Schema ------------------------------------------------------------------------

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS subscriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  file_path TEXT NOT NULL UNIQUE,
  url TEXT,
  config_cipher TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  update_interval INTEGER DEFAULT 0,
  overrides TEXT DEFAULT '[]',
  icon_url TEXT DEFAULT '',
  sort_order INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS subscription_info (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  subscription_id INTEGER NOT NULL,
  used_traffic INTEGER,
  total_traffic INTEGER,
  expiry_timestamp INTEGER,
  FOREIGN KEY (subscription_id) REFERENCES subscriptions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  type TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traffic_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  date TEXT NOT NULL UNIQUE,
  upload INTEGER NOT NULL DEFAULT 0,
  download INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS overrides (
  id TEXT PRIMARY KEY,
  item_json TEXT NOT NULL,
  content_cipher TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS usage_hourly (
  hour INTEGER NOT NULL,
  proxy INTEGER NOT NULL,
  up INTEGER NOT NULL DEFAULT 0,
  down INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, proxy)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS usage_items (
  day INTEGER NOT NULL,
  dim INTEGER NOT NULL,
  name TEXT NOT NULL,
  extra TEXT NOT NULL,
  proxy INTEGER NOT NULL,
  up INTEGER NOT NULL DEFAULT 0,
  down INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, dim, name, extra, proxy)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_subscriptions_file_path ON subscriptions(file_path);
CREATE INDEX IF NOT EXISTS idx_subscription_info_subscription_id ON subscription_info(subscription_id);
CREATE INDEX IF NOT EXISTS idx_traffic_history_date ON traffic_history(date);
CREATE INDEX IF NOT EXISTS idx_overrides_sort_order ON overrides(sort_order);
CREATE INDEX IF NOT EXISTS idx_usage_items_dim_day ON usage_items(dim, day);
)sql";

// Columns that databases of earlier versions lack; on an up-to-date database each
// fails with "duplicate column name", which is expected and ignored.
constexpr const char* kColumnUpgrades[] = {
    "ALTER TABLE subscriptions ADD COLUMN config_cipher TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE subscriptions ADD COLUMN overrides TEXT DEFAULT '[]'",
    "ALTER TABLE subscriptions ADD COLUMN update_interval INTEGER DEFAULT 0",
    "ALTER TABLE subscriptions ADD COLUMN icon_url TEXT DEFAULT ''",
    "ALTER TABLE subscriptions ADD COLUMN sort_order INTEGER DEFAULT 0",
};

// The earlier product stored virtual profile paths under "pernwick-db://" (14
// characters). Profile paths match without regard to ASCII case and keep the text
// from the 15th character; inside settings values and override items only the exact
// lower-case prefix is replaced (rows that hold it in another case are not rewritten
// again and again).
constexpr const char* kLegacyRewrites[] = {
    "UPDATE subscriptions SET file_path = 'quorvi-db://' || substr(file_path, 15) "
    "WHERE file_path LIKE 'pernwick-db://%'",
    "UPDATE settings SET value = replace(value, 'pernwick-db://', 'quorvi-db://') "
    "WHERE instr(value, 'pernwick-db://') > 0",
    "UPDATE overrides SET item_json = replace(item_json, 'pernwick-db://', 'quorvi-db://') "
    "WHERE instr(item_json, 'pernwick-db://') > 0",
};

constexpr const char* kUpsertSetting = "INSERT OR REPLACE INTO settings (key, value, type) VALUES (?1, ?2, ?3)";

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Which file a path named when it was opened: device, inode and, where the file
// system records it, the birth time (an inode number freed by a deleted database is
// often handed straight to the next file made in the same folder).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_seconds = 0;
  std::uint32_t birth_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Creates the database file owner-only before SQLite opens it (never truncating an
// existing one) and narrows a wider mode; SQLite gives its journal the same mode.
// Failures are left for SQLite to report with its own text. Answers the file's
// identity when it could be read.
std::optional<FileIdentity> prepare_database_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::optional<FileIdentity> identity;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &stx) == 0 &&
      S_ISREG(stx.stx_mode)) {
    if ((stx.stx_mode & 0177) != 0) ::fchmod(fd, stx.stx_mode & 0600);
    identity = FileIdentity{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, 0, 0};
    if (stx.stx_mask & STATX_BTIME) {
      identity->birth_seconds = stx.stx_btime.tv_sec;
      identity->birth_nanoseconds = stx.stx_btime.tv_nsec;
    }
  }
  ::close(fd);
  return identity;
}

// --- Schema once per database file ------------------------------------------------
//
// Creating the schema, the column upgrades and the legacy rewrites cost more than the
// work of most storage operations, and after the first open of a file they find
// nothing to do. They run again only when the file is another one (deleted and made
// again, or moved into place) or its schema changed since (a restore copies a whole
// database into the live file, which SQLite marks by changing the schema cookie).

struct EnsuredSchema {
  FileIdentity file;
  std::int64_t schema_cookie = 0;
};

std::mutex g_schema_mutex;
std::unordered_map<std::string, EnsuredSchema> g_ensured;

// The database's schema cookie; 0 for an empty file (and on failure: never trusted).
std::int64_t schema_cookie(base::sqlite_db::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA schema_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

bool schema_already_ensured(const std::string& path, const FileIdentity& file, std::int64_t cookie) {
  if (cookie == 0) return false;
  std::lock_guard lock(g_schema_mutex);
  auto it = g_ensured.find(path);
  return it != g_ensured.end() && it->second.file == file && it->second.schema_cookie == cookie;
}

// Records the cookie read before the schema work: when that work (or anyone else)
// changed the schema meanwhile, the next open runs it once more and settles.
void remember_ensured_schema(const std::string& path, const FileIdentity& file, std::int64_t cookie) {
  std::lock_guard lock(g_schema_mutex);
  if (cookie == 0) {
    g_ensured.erase(path);
  } else {
    g_ensured[path] = EnsuredSchema{file, cookie};
  }
}

// --- Settings ----------------------------------------------------------------------

json decode_number(std::string_view text) {
  std::string_view body = text;
  // An optional "+" (which std::from_chars does not take) before digits or a fraction.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return nullptr;
  }
  if (body.empty()) return nullptr;
  const char* end = body.data() + body.size();
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(body.data(), end, i); ec == std::errc() && p == end) return i;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), end, d, std::chars_format::general);
  if (p != end) return nullptr;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (of its sign); overflow is not finite.
    const std::string copy(body);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return nullptr;
  }
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The secrets the store keeps encrypted: `apiKey` texts in `configs` of the AI
// assistant's settings, and the WebDAV password.
constexpr std::string_view kAiSettingsKey = "ai_assistant_settings";
constexpr std::string_view kWebdavPasswordKey = "webdav_password";

bool holds_secrets(std::string_view key) { return key == kAiSettingsKey || key == kWebdavPasswordKey; }

// Calls `fn(std::string&)` on every secret text inside the value of `key`.
template <class F>
VoidResult for_each_secret(std::string_view key, json& value, F&& fn) {
  if (key == kWebdavPasswordKey) {
    if (value.is_string()) return fn(value.get_ref<std::string&>());
    return {};
  }
  if (key != kAiSettingsKey || !value.is_object()) return {};
  auto configs = value.find("configs");
  if (configs == value.end() || !configs->is_array()) return {};
  for (auto& item : *configs) {
    if (!item.is_object()) continue;
    auto api_key = item.find("apiKey");
    if (api_key == item.end() || !api_key->is_string()) continue;
    if (auto r = fn(api_key->get_ref<std::string&>()); !r) return r;
  }
  return {};
}

// Key material loaded at most once per store operation.
class KeyCache {
 public:
  Result<std::string_view> get() {
    if (!material_) {
      auto m = load_or_create_key_material();
      if (!m) return fail(m.error());
      material_ = std::move(*m);
    }
    return std::string_view(*material_);
  }

 private:
  std::optional<std::string> material_;
};

Result<DecryptedText> decrypt_with_material(std::string_view material, std::string_view stored);
Result<std::string> encrypt_with_material(std::string_view material, std::string_view plain);

// Encrypts every non-empty secret text that is not already an encrypted text.
VoidResult protect_secrets(std::string_view key, json& value, KeyCache& keys) {
  return for_each_secret(key, value, [&](std::string& text) -> VoidResult {
    if (text.empty()) return {};
    auto material = keys.get();
    if (!material) return fail(material.error());
    if (decrypt_with_material(*material, text)) return {};  // stored as given: never twice
    auto sealed = encrypt_with_material(*material, text);
    if (!sealed) return fail(sealed.error());
    text = std::move(*sealed);
    return {};
  });
}

// Replaces every secret text that opens by its plain text; others stay as stored.
void reveal_secrets(std::string_view key, json& value, KeyCache& keys) {
  (void)for_each_secret(key, value, [&](std::string& text) -> VoidResult {
    // A text shorter than an encrypted empty text cannot open; skip the key file.
    if (text.size() < base::base64::encoded_size(28)) return {};
    auto material = keys.get();
    if (!material) return {};
    if (auto opened = decrypt_with_material(*material, text)) text = std::move(opened->text);
    return {};
  });
}

constexpr const char* kScanSettings = "SELECT key, value, type FROM settings";

// Reads every row of a prepared `kScanSettings`, checking that each column is text.
// With keys in `only`, decodes just their values (the answer holds at most them);
// otherwise every row.
Result<json> scan_settings_with(base::sqlite_db::Statement& scan, std::span<const std::string_view> only) {
  json out = json::object();
  KeyCache keys;
  for (;;) {
    auto row = scan.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = scan.text(0);
    auto value = scan.text(1);
    auto type = scan.text(2);
    if (!key) return fail(format_text("settings table: {}", key.error()));
    if (!value) return fail(format_text("settings row \"{}\": {}", base::json_text::lossy_utf8(*key), value.error()));
    if (!type) return fail(format_text("settings row \"{}\": {}", base::json_text::lossy_utf8(*key), type.error()));
    if (!only.empty() && std::find(only.begin(), only.end(), *key) == only.end()) continue;
    json decoded = deserialize_setting_value(*value, *type);
    if (holds_secrets(*key)) reveal_secrets(*key, decoded, keys);
    out[std::string(*key)] = std::move(decoded);
  }
  return out;
}

Result<json> scan_settings(std::span<const std::string_view> only) {
  auto conn = db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(kScanSettings);
  if (!stmt) return fail(stmt.error());
  return scan_settings_with(*stmt, only);
}

// --- Single settings reads on a kept connection --------------------------------------
//
// Background tasks read a few settings on every pass of their clock (the usage recorder
// reads four every 2 s, in one read). A fresh connection for each read opened the file,
// ran its pragmas and parsed the whole schema before the one statement it prepared:
// most of what such a pass cost. These reads share one connection and its prepared
// scan, under a lock, and open again when the database path names another file (deleted
// and made again, moved into place, or another data folder). Between reads the statement is
// reset, so no lock on the database is held; SQLite drops its page cache by itself when
// another connection changed the file.

struct KeptSettingsScan {
  std::mutex mutex;
  std::string path;
  FileIdentity file;
  std::optional<base::sqlite_db::Connection> conn;
  base::sqlite_db::Statement version;
  base::sqlite_db::Statement scan;
};

// The kept connection's schema cookie; 0 on failure (never trusted).
std::int64_t kept_schema_cookie(KeptSettingsScan& kept) {
  auto row = kept.version.step();
  const std::int64_t cookie = row && *row ? kept.version.column_int64(0) : 0;
  kept.version.reset();
  return cookie;
}

// Never destroyed: a blocking job may still read a setting while the process exits.
KeptSettingsScan& kept_settings_scan() {
  static auto* kept = new KeptSettingsScan;
  return *kept;
}

Result<json> scan_kept_settings(std::span<const std::string_view> keys) {
  auto path = database_path();
  if (!path) return fail(path.error());
  // As `db()` does on every open: the file is made owner-only when missing.
  const std::optional<FileIdentity> file = prepare_database_file(*path);
  if (!file) return scan_settings(keys);
  KeptSettingsScan& kept = kept_settings_scan();
  std::lock_guard lock(kept.mutex);
  // A schema changed since it was brought up to date (a restore) is brought up to date
  // again by `db()` before it is read, as every other operation does.
  const bool same = kept.conn && kept.path == path->string() && kept.file == *file &&
                    schema_already_ensured(kept.path, kept.file, kept_schema_cookie(kept));
  if (!same) {
    kept.scan = {};
    kept.version = {};
    kept.conn.reset();
    auto conn = db();
    if (!conn) return fail(conn.error());
    auto version = conn->prepare("PRAGMA schema_version");
    if (!version) return fail(version.error());
    auto stmt = conn->prepare(kScanSettings);
    if (!stmt) return fail(stmt.error());
    kept.conn.emplace(std::move(*conn));
    kept.version = std::move(*version);
    kept.scan = std::move(*stmt);
    kept.path = path->string();
    kept.file = *file;
  }
  struct ResetAfter {
    base::sqlite_db::Statement& stmt;
    ~ResetAfter() { stmt.reset(); }
  } reset_after{kept.scan};
  return scan_settings_with(kept.scan, keys);
}

// --- Encryption --------------------------------------------------------------------

constexpr std::size_t kKeySize = base::crypto::kGcmKeySize;
constexpr const char* kKeyFileName = ".runtime-key";

using base::crypto::random_bytes;
using base::crypto::sha256;

// 32 bytes of material are the key; any other length is hashed.
std::string derive_key(std::string_view material) {
  if (material.size() == kKeySize) return std::string(material);
  return sha256(material);
}

Result<std::string> encrypt_with_material(std::string_view material, std::string_view plain) {
  auto payload = base::crypto::aes_256_gcm_seal(derive_key(material), plain);
  if (!payload) return fail(std::move(payload.error()));
  return base::base64::encode(*payload);
}

// Opens decoded payload bytes: the current key derivation first, then the earlier one
// (SHA-256 of the material) when it is a different key. A double failure answers the
// first attempt's text.
Result<DecryptedText> open_payload(std::string_view material, std::string_view payload) {
  const std::string primary = derive_key(material);
  auto first = decrypt_payload_with_key(primary, payload);
  if (first) return DecryptedText{std::move(*first), false};
  const std::string digest = sha256(material);
  if (digest == primary) return fail(first.error());
  auto second = decrypt_payload_with_key(digest, payload);
  if (second) return DecryptedText{std::move(*second), true};
  return fail(first.error());
}

Result<DecryptedText> decrypt_with_material(std::string_view material, std::string_view stored) {
  auto payload = base::base64::decode(stored);
  if (!payload) return fail(payload.error());
  return open_payload(material, *payload);
}

std::mutex g_key_mutex;

}  // namespace

// --- Folders and database ----------------------------------------------------------

Result<fs::path> base_dir_from_env(const char* variable, std::string_view fallback_below_home) {
  if (const char* v = std::getenv(variable); v && *v) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return fail(format_text("cannot locate the user's folders: neither {} nor HOME is set", variable));
  }
  return fs::path(home) / fallback_below_home;
}

Result<fs::path> data_base_dir() { return base_dir_from_env("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> app_data_dir() {
  auto base = data_base_dir();
  if (!base) return base;
  fs::path dir = *base / kAppIdentifier;
  if (auto r = base::fs_util::ensure_private_dir(dir); !r) return fail(r.error());
  return dir;
}

Result<fs::path> config_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  fs::path dir = *data / "config";
  if (auto r = base::fs_util::ensure_private_dir(dir); !r) return fail(r.error());
  return dir;
}

Result<fs::path> database_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  fs::path path = *dir / "quorvi.db";
  const fs::path legacy = *dir / "pernwick.db";
  if (!exists_no_follow(path) && exists_no_follow(legacy)) {
    // A hot journal belongs to its database: both move or neither. The journal goes
    // first, so an interruption in between leaves it where the database will follow.
    const fs::path legacy_journal = *dir / "pernwick.db-journal";
    const fs::path journal = *dir / "quorvi.db-journal";
    bool journal_moved = false;
    bool blocked = false;
    if (exists_no_follow(legacy_journal)) {
      journal_moved = base::fs_util::rename_no_replace(legacy_journal, journal) == 0;
      blocked = !journal_moved;
    }
    if (!blocked && base::fs_util::rename_no_replace(legacy, path) != 0 && journal_moved) {
      ::rename(journal.c_str(), legacy_journal.c_str());
    }
  }
  return path;
}

Result<base::sqlite_db::Connection> db() {
  auto path = database_path();
  if (!path) return fail(path.error());
  const std::optional<FileIdentity> file = prepare_database_file(*path);
  const std::string name = path->string();
  auto conn = base::sqlite_db::Connection::open(
      name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  (void)conn->exec("PRAGMA journal_mode = DELETE");
  sqlite3_busy_timeout(conn->handle(), 3000);
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return fail(r.error());
  const std::int64_t cookie = file ? schema_cookie(*conn) : 0;
  if (file && schema_already_ensured(name, *file, cookie)) return conn;
  if (auto r = conn->exec(kSchema); !r) return fail(r.error());
  for (const char* sql : kColumnUpgrades) (void)conn->exec(sql);
  for (const char* sql : kLegacyRewrites) (void)conn->exec(sql);
  if (file) remember_ensured_schema(name, *file, cookie);
  return conn;
}

// --- Settings store ----------------------------------------------------------------

std::pair<std::string, std::string> serialize_setting_value(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return {value.get<bool>() ? "true" : "false", "boolean"};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return {base::json_text::dump(value), "number"};
    case json::value_t::string: return {value.get<std::string>(), "string"};
    default: return {base::json_text::dump(value), "json"};
  }
}

json deserialize_setting_value(std::string_view value, std::string_view type) {
  if (type == "json") {
    json parsed = base::json_text::parse(value);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
  }
  if (type == "boolean") return value == "true";
  if (type == "number") return decode_number(value);
  return std::string(value);
}

Result<json> read_settings() { return scan_settings({}); }

Result<json> settings_of(std::span<const std::string_view> keys) {
  if (keys.empty()) return json::object();
  return scan_kept_settings(keys);
}

Result<json> setting(std::string_view key, const json& default_value) {
  auto found = scan_kept_settings(std::span(&key, 1));
  if (!found) return found;
  auto it = found->find(key);
  if (it == found->end()) return default_value;
  return std::move(*it);
}

VoidResult set_setting(std::string_view key, const json& value) {
  json stored = value;
  if (holds_secrets(key)) {
    KeyCache keys;
    if (auto r = protect_secrets(key, stored, keys); !r) return r;
  }
  auto [text, type] = serialize_setting_value(stored);
  auto conn = db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(kUpsertSetting);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind_all(key, text, type); !r) return r;
  return stmt->run();
}

VoidResult write_settings(const json& values) {
  if (!values.is_object()) return fail("settings must be a JSON object");
  // Encrypt first: nothing may reach the table in plain, and no key-file work runs
  // inside the transaction.
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> keys;
  rows.reserve(values.size());
  KeyCache key_cache;
  for (const auto& [key, value] : values.items()) {
    json stored = value;
    if (holds_secrets(key)) {
      if (auto r = protect_secrets(key, stored, key_cache); !r) return r;
    }
    keys.push_back(key);
    rows.push_back(serialize_setting_value(stored));
  }
  auto conn = db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(kUpsertSetting);
  if (!stmt) return fail(stmt.error());
  return conn->transaction([&]() -> VoidResult {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      stmt->reset();
      if (auto r = stmt->bind_all(keys[i], rows[i].first, rows[i].second); !r) return r;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

// --- At-rest encryption ------------------------------------------------------------

Result<fs::path> encryption_key_path() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / kKeyFileName;
}

Result<fs::path> pending_key_path() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / ".runtime-key.restore";
}

VoidResult settle_pending_key() {
  auto pending = pending_key_path();
  if (!pending) return fail(pending.error());
  struct stat st {};
  if (::lstat(pending->c_str(), &st) != 0) return {};
  auto bytes = base::fs_util::read_file(*pending);
  std::optional<std::int32_t> stamp;
  if (bytes && bytes->size() == kKeySize + 4 && S_ISREG(st.st_mode)) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[kKeySize + i])) << (8 * i);
    stamp = static_cast<std::int32_t>(v);
  }
  bool copied = false;
  if (stamp) {
    auto path = database_path();
    if (!path) return fail(path.error());
    if (auto conn = base::sqlite_db::Connection::open(path->string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
      if (auto version = conn->prepare("PRAGMA user_version")) {
        if (auto row = version->step(); row && *row) copied = version->column_int64(0) == *stamp;
      }
    }
  }
  if (copied) {
    auto key = encryption_key_path();
    if (!key) return fail(key.error());
    if (auto r = base::fs_util::write_file_atomic(*key, std::string_view(*bytes).substr(0, kKeySize), 0600); !r) {
      return r;
    }
  }
  std::error_code ec;
  fs::remove(*pending, ec);
  return {};
}

Result<std::string> load_or_create_key_material() {
  auto path = encryption_key_path();
  if (!path) return fail(path.error());
  // Threads of this process queue here; other processes are kept apart by link(),
  // which never replaces the key file another process made first.
  std::lock_guard lock(g_key_mutex);
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return base::fs_util::read_file(*path);
  if (errno != ENOENT) {
    return fail(format_text("cannot read the key file {}: {}", base::fs_util::path_string(*path),
                            base::fs_util::os_error_text(errno)));
  }

  unsigned char material[kKeySize];
  if (auto r = random_bytes(material, sizeof material); !r) return fail(r.error());
  const fs::path temp = base::fs_util::temp_path_beside(*path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(format_text("cannot create the key file {}: {}", base::fs_util::path_string(temp),
                            base::fs_util::os_error_text(errno)));
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  int err = 0;
  while (written < sizeof material) {
    const ssize_t n = ::write(fd, material + written, sizeof material - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(temp.c_str(), path->c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return base::fs_util::read_file(*path);  // another process won
  if (err != 0) {
    return fail(format_text("cannot create the key file {}: {}", base::fs_util::path_string(*path),
                            base::fs_util::os_error_text(err)));
  }
  if (const int dfd = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::string(reinterpret_cast<const char*>(material), sizeof material);
}

Result<std::string> encrypt_text(std::string_view plain) {
  auto material = load_or_create_key_material();
  if (!material) return material;
  return encrypt_with_material(*material, plain);
}

Result<DecryptedText> decrypt_text_with_status(std::string_view stored) {
  // The decoder's verdict comes before any key-file work.
  auto payload = base::base64::decode(stored);
  if (!payload) return fail(payload.error());
  auto material = load_or_create_key_material();
  if (!material) return fail(material.error());
  return open_payload(*material, *payload);
}

Result<std::string> decrypt_payload_with_key(std::string_view key32, std::string_view payload) {
  auto opened = base::crypto::aes_256_gcm_open(key32, payload, kPayloadTooShort, kAuthenticationFailed);
  if (!opened) return fail(std::move(opened.error()));
  std::string plain = std::move(*opened);
  if (!base::json_text::is_valid_utf8(plain)) return fail(std::string(kNotUtf8));
  return plain;
}

}  // namespace quorvi::storage
