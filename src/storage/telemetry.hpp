#pragma once
// Local records kept beside the database: the calendar-day key that dated records
// share, the per-day traffic history that the controller's traffic statistics feed,
// and the viewer of the core's log file (read its tail, save entries, empty it).
//
// Nothing here keeps state in memory. Every operation is blocking (database or files):
// run it on the blocking pool. The family's methods do so.
//
// Names (exact): getTrafficToday / traffic-history:get-today, getTrafficByDate /
// traffic-history:get-by-date, getTrafficMonth / traffic-history:get-month,
// getTrafficYear / traffic-history:get-year, getLogs, saveLogs, clearLogs / clear-logs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::storage::telemetry {

// Today's local date "YYYY-MM-DD"; the UTC date when the local time is unknown.
std::string today_key();

// --- Traffic history ---------------------------------------------------------------

// Adds the two byte counts to today's `traffic_history` row (local date), inserting
// the row when missing; `updated_at` becomes now (Unix ms).
VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download);

// {date, upload, download} of that date; a zero row with the date given when none is
// stored.
Result<nlohmann::json> traffic_by_date(std::string_view date);
// The rows whose date matches the SQL LIKE pattern `prefix` + "%" (the prefix is used
// unchanged, so "_" and "%" in it are wildcards), oldest first.
Result<nlohmann::json> traffic_rows(std::string_view prefix);

// --- Core log viewer ---------------------------------------------------------------

inline constexpr std::size_t kLogLimit = 500;

// {type, payload, time} of one line of the core's output; never fails.
nlohmann::json parse_mihomo_log_line(std::string_view line);
// The unescaped value after the first `name="` in the line, up to its closing quote
// (a backslash takes the next character as it is); none without a closing quote.
std::optional<std::string> extract_quoted_field(std::string_view line, std::string_view name);

// The last `limit` non-blank lines of the core's log file as entries, oldest first.
// The file is read backwards from its end in blocks only as far as needed; lines are
// split at LF bytes, decoded lossily as UTF-8 and trimmed. A missing file gives [].
Result<nlohmann::json> read_mihomo_logs(std::size_t limit);
// The same for a given file.
Result<nlohmann::json> read_log_tail(const std::filesystem::path& path, std::size_t limit, std::size_t block_size);

// The current UTC time "YYYY-MM-DD-HH-MM-SS" (the epoch for a clock before 1970).
std::string log_file_timestamp();
// The text of the first member among `names` that is usable: not missing, not null,
// and not a blank text.
std::optional<std::string> first_log_field(const nlohmann::json& value, std::initializer_list<std::string_view> names);
// "{time} [{LEVEL}] {message}"; `stamp` stands in for a missing time.
std::string format_saved_log_entry(const nlohmann::json& entry, std::string_view stamp);
// Writes the entries to logs/mihomo-logs-{stamp}.txt in the application data folder
// (folder 0700, file 0600, written atomically); answers the file's path.
Result<std::filesystem::path> save_mihomo_logs(const nlohmann::json& entries);
// Empties the core's log file, `mihomo.log` (when it is another file) and the rotated
// copy `quorvi-mihomo.log.1`, then stores [] under `logs`.
VoidResult clear_mihomo_logs();

// The family's method table (each method runs on the blocking pool).
const app::compat::FamilyTable& family();

}  // namespace quorvi::storage::telemetry
