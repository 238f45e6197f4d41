#pragma once
// The backup archive: one ZIP file with the profiles' texts, the metadata, a database
// snapshot, the at-rest key and a manifest. Writing (Deflate level 6, mode 0644, one
// UTC modification time for every entry) and reading named entries, plus the pure
// pieces of the metadata: profile ids, expiry seconds, override items of older layouts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

struct archive;  // libarchive

namespace quorvi::backup::zip_archive {

// What an entry may inflate to, counted as it inflates (a header's size is never
// trusted to accept one, only to refuse it early). A refusal names the entry and the
// limit: "备份文件中的条目超过 {N} MiB 限制: {entry}".
// The database snapshot (the largest entry a backup writes: profile texts encrypted,
// the settings, the traffic history).
inline constexpr std::uint64_t kDatabaseLimit = 256ull * 1024 * 1024;
// The metadata, which carries every profile's text again and the override items.
inline constexpr std::uint64_t kMetadataLimit = 128ull * 1024 * 1024;
// A profile's own entry: as large as a profile may be.
inline constexpr std::uint64_t kProfileEntryLimit = 16ull * 1024 * 1024;
// Any other entry.
inline constexpr std::uint64_t kEntryLimit = kDatabaseLimit;

// --- Writing ---------------------------------------------------------------------------

// Writes the entries to `path` through a temp file beside it (0600, fsync, rename): on
// failure the temp is gone and an existing `path` untouched. Every entry gets the DOS
// time of `started_ms` in UTC (1980-01-01 00:00 outside the DOS range).
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  VoidResult open(const std::filesystem::path& path, std::uint64_t started_ms);
  VoidResult add(std::string_view name, std::string_view bytes);
  // Finishes the archive and renames it into place.
  VoidResult finish();

 private:
  void discard();
  ::archive* archive_ = nullptr;
  std::filesystem::path path_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::uint64_t started_ms_ = 0;
};

// Rewrites the DOS time and date of every local and central header of the ZIP file at
// `path` (the file descriptor `fd`); the CRCs cover only data, so they stay valid.
VoidResult set_dos_times(int fd, std::uint16_t dos_time, std::uint16_t dos_date);
// The DOS (time, date) of a Unix time in UTC; 1980-01-01 00:00 outside the DOS range.
std::pair<std::uint16_t, std::uint16_t> dos_time_utc(std::int64_t unix_seconds);

// --- Reading ---------------------------------------------------------------------------

// An opened archive: its entry names are read once and checked (an absolute name or one
// with a ".." component refuses the archive); entries are read by name.
class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& path);

  bool has(std::string_view name) const;
  // Present and not encrypted.
  bool opens(std::string_view name) const;
  // Present and a regular file (not a link, a folder or a device).
  bool is_regular(std::string_view name) const;
  // The bytes of an entry that opens; none when it is absent or does not open. More
  // than `limit` bytes refuse it.
  Result<std::optional<std::string>> read(std::string_view name, std::uint64_t limit = kEntryLimit) const;

 private:
  struct Entry {
    std::string name;
    bool encrypted = false;
    bool regular = true;
    std::int64_t size = -1;  // declared uncompressed size; -1 when unknown
  };
  const Entry* find(std::string_view name) const;
  std::filesystem::path path_;
  std::vector<Entry> entries_;
};

// The whole text of the first name that exists and opens, as UTF-8; none when no name
// qualifies. A read failure (or bytes that are not UTF-8) ends the call.
Result<std::optional<std::string>> zip_entry_string(const Reader& reader, const std::vector<std::string>& names,
                                                    std::uint64_t limit = kEntryLimit);

// --- Metadata pieces -------------------------------------------------------------------

// The UUID-shaped id of a profile path (the first 32 hex digits of its SHA-256).
std::string profile_archive_id(std::string_view path);
// Unix seconds of an expiry text: digits as they are, else a "Y-M-D" date; 0 otherwise.
std::uint64_t expire_seconds(const std::optional<std::string>& text);
// The path with the extension "zip" (replaced or added).
std::filesystem::path ensure_zip_extension(const std::filesystem::path& path);
// The override items of an archive's `overrideSettings` (also from the layout that
// keeps scripts in `yamlOverrideContent`).
nlohmann::json cross_platform_override_items(const nlohmann::json& override_settings);

}  // namespace quorvi::backup::zip_archive
