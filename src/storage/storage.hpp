#pragma once
// Everything Quorvi keeps on disk for the user: the application data folder and its
// `config` folder, the SQLite database `quorvi.db` (schema, column upgrades and
// legacy rewrites), the typed settings store, and the at-rest encryption of stored
// texts with the installation key `.runtime-key`.
//
// Every operation opens its own connection with `db()`, and SQLite's locking (busy
// time-out 3000 ms) serialises writers. The one exception is the read of a few named
// settings (`setting`, `settings_of`), which background tasks do on their clocks: those
// share one kept connection and prepared statement, under a lock, opened again when the
// path names another file.
// The process also remembers which database files it has already brought up to date.
// Paths come from the environment (XDG_DATA_HOME, else HOME).
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sqlite_db.hpp"

namespace quorvi::storage {

inline constexpr std::string_view kAppIdentifier = "com.wexo318.quorvi.desktop";
inline constexpr std::string_view kLegacyAppIdentifier = "com.pernwick.desktop";

// --- Folders and database ----------------------------------------------------------

// A base folder from the environment: the variable's value when it is set and not
// empty, else $HOME joined with `fallback_below_home`. Fails when neither is usable.
Result<std::filesystem::path> base_dir_from_env(const char* variable, std::string_view fallback_below_home);
// The user's data base folder (XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> data_base_dir();

// The application data folder, created (0700) with its missing parents.
Result<std::filesystem::path> app_data_dir();
// The `config` folder of the application data folder, created (0700).
Result<std::filesystem::path> config_dir();
// `quorvi.db` in the configuration folder; an earlier `pernwick.db` (with its
// journal) is first moved to that name when no `quorvi.db` exists.
Result<std::filesystem::path> database_path();
// A new connection with the pragmas, schema, column upgrades and legacy rewrites in
// place. The schema work runs on the first open of a database file in this process,
// and again whenever the file was replaced or its schema changed since. The caller
// owns the connection; it is closed when dropped.
Result<base::sqlite_db::Connection> db();

// --- Settings store ----------------------------------------------------------------

// The (value text, type tag) pair a JSON value is stored as.
std::pair<std::string, std::string> serialize_setting_value(const nlohmann::json& value);
// The JSON value of a stored (value text, type tag) pair; never fails.
nlohmann::json deserialize_setting_value(std::string_view value, std::string_view type);

// Every setting, as a JSON object (keys in byte order).
Result<nlohmann::json> read_settings();
// The stored values of `keys`, read together: an object with those of them that were
// ever written (a stored null included). No keys, an empty object.
Result<nlohmann::json> settings_of(std::span<const std::string_view> keys);
// The stored value of `key` (a stored null included), or `default_value` when the key
// was never written. The default is not stored.
Result<nlohmann::json> setting(std::string_view key, const nlohmann::json& default_value);
VoidResult set_setting(std::string_view key, const nlohmann::json& value);
// Stores every member of the object `values` in one transaction: all or nothing.
VoidResult write_settings(const nlohmann::json& values);

// --- At-rest encryption ------------------------------------------------------------

struct DecryptedText {
  std::string text;
  bool legacy = false;  // opened only with the earlier key derivation: encrypt it again
};

inline constexpr std::string_view kPayloadTooShort = "encrypted payload is too short";
inline constexpr std::string_view kAuthenticationFailed = "encrypted payload failed authentication";
inline constexpr std::string_view kNotUtf8 = "decrypted text is not valid UTF-8";

// `.runtime-key` in the application data folder (it need not exist).
Result<std::filesystem::path> encryption_key_path();
// The key material, creating the key file (32 random bytes, 0600) when there is none.
Result<std::string> load_or_create_key_material();
// A restore that replaces both the database and the key file cannot do so in one
// step, and the data of either one is lost with the other's wrong partner. The new key
// first waits in `.runtime-key.restore` (its 32 bytes, then a 4-byte stamp, little
// endian) while the database, carrying the same stamp as its user_version, is copied
// in; then the key file is written and the pending file removed.
Result<std::filesystem::path> pending_key_path();
// Finishes or drops a pending key that a killed restore left: written as the key file
// when the live database carries its stamp (the copy was done), else removed. Called
// by the start routine before anything reads the key.
VoidResult settle_pending_key();

// Base64 of nonce (12) ‖ AES-256-GCM ciphertext ‖ tag (16).
Result<std::string> encrypt_text(std::string_view plain);
Result<DecryptedText> decrypt_text_with_status(std::string_view stored);
// Opens decoded payload bytes under a 32-byte key.
Result<std::string> decrypt_payload_with_key(std::string_view key32, std::string_view payload);

}  // namespace quorvi::storage
