#pragma once
// Pieces the profile store's source files share; not for use outside them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sqlite_db.hpp"

namespace quorvi::profiles::detail {

// Quota figures in bytes (and the expiry as stored), read from a quota object
// {usedTraffic, remainingTraffic, expiryDate}; non-text members count as absent.
struct QuotaNumbers {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> expiry;
  bool any() const { return used || total || expiry; }
};
QuotaNumbers quota_numbers(const nlohmann::json* info);

// The `id` of the row with this exact `file_path`, or nothing.
Result<std::optional<std::int64_t>> profile_id(base::sqlite_db::Connection& conn, std::string_view file_path);
// Deletes the profile's quota row and, when `numbers.total` or `numbers.expiry` is
// present, inserts the new one.
VoidResult replace_quota_row(base::sqlite_db::Connection& conn, std::int64_t id, const QuotaNumbers& numbers);
// UPDATE of `config_cipher` and `updated_at`: the number of rows changed.
Result<int> store_cipher(base::sqlite_db::Connection& conn, std::string_view file_path, std::string_view cipher);

// A file path that names no stored profile may only be read or written inside the
// application data folder, and only as a .yaml or .yml file (judged after resolving
// links): the canonical target there, or nothing.
std::optional<std::filesystem::path> data_folder_file(std::string_view path, bool for_write);
// Writes a profile's own file (a legacy profile or a file of the data folder),
// replacing it atomically and keeping its mode (0600 for a new file).
VoidResult write_profile_file(const std::filesystem::path& path, std::string_view content);

void log_line(std::string_view prefix, std::string_view error);

}  // namespace quorvi::profiles::detail
