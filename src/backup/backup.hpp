#pragma once
// Backups of the installation: the backup folder and the WebDAV settings, writing an
// archive of the live installation, restoring one (merged into what is there, or the
// whole database and key of an archive without metadata), and the family of backup
// methods (local archives through the native dialogs, and the WebDAV target in
// webdav.hpp).
//
// Blocking: every operation here except `finalize_backup_restore` touches files or the
// database; callers on the runtime hand them to the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::backup {

inline constexpr std::string_view kDefaultWebdavDir = "Quorvi";
inline constexpr std::string_view kDefaultWebdavFile = "quorvi_backup.zip";
inline constexpr std::string_view kCanceled = "用户取消";

// --- Folder, clock, replies and settings --------------------------------------------

// `backups` in the application data folder, created (0700).
Result<std::filesystem::path> backup_dir();
// Unix milliseconds, later than every earlier answer of this process: names built from
// it never clash.
std::uint64_t unique_millis();
using app::compat::success;
// {uri, username, password (plain), backupDirectory, fileName} as stored.
Result<nlohmann::json> webdav_config();
// Stores the password (encrypted by the settings store when it is a text).
VoidResult store_webdav_password(const nlohmann::json& password);

// --- Creation ----------------------------------------------------------------------------

// "quorvi_backup_{ms}.zip".
std::string backup_file_name();
// Writes an archive of `backup_type` ("FULL_BACKUP" for the full content) to `path`:
// {filePath, skippedProfiles, success: true}, or the first failure's text (nothing is
// left at `path` then, and an existing file stays as it was).
Result<nlohmann::json> create_backup_zip_at(std::string_view backup_type, const std::filesystem::path& path);
// The same under a generated name in the backup folder.
Result<nlohmann::json> create_backup_zip(std::string_view backup_type);
// The database without the usage rows, compacted: the snapshot's bytes.
Result<std::string> database_backup_bytes();

// --- Restore -----------------------------------------------------------------------------

// Merges the archive at `path` into the installation: the restore reply ({success,
// stats: {restored, failed, errors}} or a refusal with `error`), or an error text when
// the archive cannot be read (nothing changed then).
Result<nlohmann::json> restore_backup_zip(const std::filesystem::path& path);
// After a successful restore: the active profile is read back into the run, the tray
// refreshed and a running core reloaded; adds `activeConfig` and `runtimeReload`.
Task<Result<nlohmann::json>> finalize_backup_restore(App& app, AppState& state, nlohmann::json reply);
// The trimmed name, or "缺少备份文件名", "备份文件名无效", "备份文件必须使用 .zip 扩展名".
Result<std::string> validate_backup_file_name(std::string_view name);

// --- Commands ----------------------------------------------------------------------------

// {done_key: done, percentage, total}: done / total rounded, at most 100; with no total,
// 100 once anything is done.
nlohmann::json progress_payload(std::string_view done_key, std::uint64_t done, std::uint64_t total);
void emit_backup_progress(App& app, std::string_view event, std::string_view done_key, std::uint64_t done,
                          std::uint64_t total);

// The family of backup methods (camelCase names and their kebab-case aliases).
const app::compat::FamilyTable& family();
// Runs the method of `call.method`; any other name fails with
// "Unsupported backup method: {name}".
Task<Result<Reply>> dispatch_compat_call(app::compat::CompatCall& call);

}  // namespace quorvi::backup
