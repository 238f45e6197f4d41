/*
 * Adds up traffic per day in the database, and reads, saves and clears the log of the core, with
 * both offered as named methods through one table. Each traffic call opens its own connection with
 * `db()`, so nothing is kept between calls. Log lines are read from the end of the file and parsed
 * into type, payload and time; the `logs` setting stands in when the file yields no entries, so
 * clearing has to empty both. The handlers at the end fill in today's date where an argument is
 * absent and pass errors on unchanged.
 */
#include "storage/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "storage/resources.hpp"
#include "storage/storage.hpp"

namespace quorvi::storage::telemetry {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One row per day: with 100 up and 10 down stored, adding 5 and 1 leaves 105 and 11. `?4` fills
// both time columns on insert, while a conflict changes only `updated_at`, so `created_at` keeps
// the time of the first insert. SQLite accepts this conflict target only if `date` is unique in
// the table.
constexpr const char* kAddTraffic =
    "INSERT INTO traffic_history (date, upload, download, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
    "ON CONFLICT(date) DO UPDATE SET upload = upload + excluded.upload, "
    "download = download + excluded.download, updated_at = excluded.updated_at";
// `row_of` reads columns by position, so both selects must keep the order date, upload, download.
constexpr const char* kTrafficByDate = "SELECT date, upload, download FROM traffic_history WHERE date = ?1";
constexpr const char* kTrafficRows =
    "SELECT date, upload, download FROM traffic_history WHERE date LIKE ?1 ORDER BY date ASC";

// Setting that `get_logs` falls back to and `clear_mihomo_logs` resets to an empty array.
constexpr std::string_view kLogsKey = "logs";
constexpr std::size_t kLogBlock = 64 * 1024;

// Milliseconds since the Unix epoch; a clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

json traffic_row(std::string date, std::int64_t upload, std::int64_t download) {
  return json{{"date", std::move(date)}, {"upload", upload}, {"download", download}};
}

// The date is copied into its own string because SQLite's column text does not outlive the next
// step or the statement.
Result<json> row_of(const base::sqlite_db::Statement& stmt) {
  auto date = stmt.text(0);
  if (!date) return fail(std::move(date.error()));
  return traffic_row(std::string(*date), stmt.column_int64(1), stmt.column_int64(2));
}

// The system's own text for an error number ("Is a directory"): the log viewer shows
// it as it is, without the error number the shared file helpers add.
std::string os_error_text(int err) {
  // This relies on the GNU `strerror_r`, which returns the text and may leave `buf` untouched, so
  // the returned pointer is used and not the buffer.
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

// Cuts the suffix of the shared file helpers: "Is a directory (os error 21)" becomes "Is a
// directory". A text without that ending comes back unchanged.
std::string without_error_number(std::string text) {
  const auto at = text.rfind(" (os error ");
  if (at != std::string::npos && text.ends_with(")")) text.erase(at);
  return text;
}

}  // namespace

// The local calendar day as YYYY-MM-DD, with UTC and then a fixed date as fallbacks. The zero
// padding matters: it makes text order equal date order, and lets the first 7 or 4 characters
// select a month or a year.
std::string today_key() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm) && !::gmtime_r(&now, &tm)) return "1970-01-01";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// --- Traffic history ---------------------------------------------------------------

VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download) {
  // `upload` and `download` are amounts to add, not totals, so passing the same amount twice
  // counts it twice. The day is taken once, before the database is opened.
  const std::string date = today_key();
  const std::int64_t now = now_ms();
  // Declared before the statement, so the statement is destroyed first and the connection closes
  // after it; the readers below keep the same order.
  auto conn = db();
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = conn->prepare(kAddTraffic);
  if (!stmt) return fail(std::move(stmt.error()));
  // Stored as the signed 64-bit integers SQLite holds.
  if (auto r = stmt->bind_all(date, static_cast<std::int64_t>(upload), static_cast<std::int64_t>(download), now); !r) {
    return r;
  }
  return stmt->run();
}

Result<json> traffic_by_date(std::string_view date) {
  auto conn = db();
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = conn->prepare(kTrafficByDate);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, date); !r) return fail(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A day without a row is not an error: it reads as zero traffic under the requested date.
  if (!*row) return traffic_row(std::string(date), 0, 0);
  return row_of(*stmt);
}

// Rows whose date begins with `prefix`, oldest first: "2024-03" becomes the pattern "2024-03%" and
// selects that month. No match gives an empty array.
Result<json> traffic_rows(std::string_view prefix) {
  auto conn = db();
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = conn->prepare(kTrafficRows);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, format_text("{}%", prefix)); !r) return fail(std::move(r.error()));
  json rows = json::array();
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto row = row_of(*stmt);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// --- Core log viewer ---------------------------------------------------------------

std::optional<std::string> extract_quoted_field(std::string_view line, std::string_view name) {
  // Finds `name="` and copies up to the closing quote, dropping each escaping backslash: msg="say
  // \"hi\"" gives say "hi". A missing field and a quote that never closes both give nullopt, so
  // callers never get half a value.
  const std::string marker = format_text("{}=\"", name);
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  bool escaped = false;
  for (std::size_t i = at + marker.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      out.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// The level is looked for in a lower-cased copy, but the fields are taken from the original line
// to keep their case. The line time="t1" level=warning msg="dns slow" gives type warning, payload
// dns slow and time t1.
json parse_mihomo_log_line(std::string_view line) {
  const std::string lowered = base::text_util::ascii_lower(line);
  const auto has = [&lowered](std::initializer_list<std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&lowered](std::string_view m) { return lowered.find(m) != std::string::npos; });
  };
  std::string type = "info";
  // Markers are searched in the whole line and the first match decides, so a line carrying both an
  // error and a debug marker counts as an error. No marker means info.
  if (has({"level=error", "[error]"})) {
    type = "error";
  } else if (has({"level=warning", "level=warn", "[warning]", "[warn]"})) {
    type = "warning";
  } else if (has({"level=debug", "[debug]"})) {
    type = "debug";
  }
  auto payload = extract_quoted_field(line, "msg");
  auto time = extract_quoted_field(line, "time");
  return json{{"type", std::move(type)},
              {"payload", payload ? std::move(*payload) : std::string(base::text_util::trim_unicode_whitespace(line))},
              {"time", time ? std::move(*time) : std::string()}};
}

// Returns up to `limit` of the last non-blank lines, oldest first. `block_size` must be at least
// 1, as the loop advances only by moving `pos` down by the bytes read; it affects the number of
// reads, not the result.
Result<json> read_log_tail(const fs::path& path, std::size_t limit, std::size_t block_size) {
  struct stat st {};
  // A failing stat gives no entries instead of an error, so a log that does not exist yet reads as
  // empty.
  if (::stat(path.c_str(), &st) != 0) return json::array();
  base::fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  // The size of what is open now (the path may have been replaced since the stat).
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  off_t pos = S_ISREG(st.st_mode) ? st.st_size : 0;

  std::vector<std::string> newest_first;
  const auto take = [&](std::string_view raw) {
    // Decoding waits until the line is whole: a multi-byte character split between two blocks
    // would otherwise be replaced as invalid. Blank lines are dropped here and so do not count
    // towards the limit.
    const std::string text = base::json_text::lossy_utf8(raw);
    const std::string_view trimmed = base::text_util::trim_unicode_whitespace(text);
    if (!trimmed.empty()) newest_first.emplace_back(trimmed);
  };

  // Blocks are read from the end backwards. `carry` holds the pieces of the line that
  // begins before the block being read (later pieces first); they are joined only when
  // the LF before that line is found, so a very long line costs no repeated copying.
  std::vector<std::string> carry;
  std::string block;
  std::string line;
  const auto carried_line = [&](std::string_view head) -> const std::string& {
    // Pieces were pushed from the end of the line backwards, hence the reverse walk: "ghi" then
    // "def" in `carry` with head "abc" gives "abcdefghi". The result refers to the shared `line`
    // and holds only until the next call.
    line.assign(head);
    for (auto piece = carry.rbegin(); piece != carry.rend(); ++piece) line += *piece;
    carry.clear();
    return line;
  };
  bool reached_start = pos == 0;
  if (!S_ISREG(st.st_mode)) {
    // Not a plain file (a folder, a pipe): read it as a whole so its error shows.
    char probe[1];
    // One byte is enough to bring out the error, as a folder can be opened for reading but not
    // read. If the read succeeds, the byte is dropped and the result is an empty array, since
    // `pos` is 0.
    if (::read(fd.get(), probe, 1) < 0) return fail(os_error_text(errno));
  }
  while (!reached_start && newest_first.size() < limit) {
    // The last read is shortened to what remains: 150000 bytes in blocks of 65536 are read from
    // offsets 84464, 18928 and 0, the last one 18928 bytes long.
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(block_size)));
    const off_t from = pos - static_cast<off_t>(want);
    block.assign(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      // `pread` may return fewer bytes than asked or be interrupted, so it repeats until the block
      // is full; 0 means the file now ends earlier.
      const ssize_t n = ::pread(fd.get(), block.data() + got, want - got, from + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Lines already taken are still returned. The carried fragment is dropped because the
    // beginning of its line was not read.
    if (got < want) {
      // The file shrank while it was read: what was read stands.
      carry.clear();
      break;
    }
    pos = from;
    reached_start = pos == 0;
    std::size_t end = block.size();
    bool first_lf = true;
    for (;;) {
      // The check for 0 is needed because `end - 1` would wrap to the largest value and search the
      // whole block again.
      const std::size_t lf = end == 0 ? std::string::npos : block.rfind('\n', end - 1);
      if (lf == std::string::npos) break;
      const std::string_view tail = std::string_view(block).substr(lf + 1, end - lf - 1);
      // Only the last LF of a block can have carried text after it; lines before it lie wholly
      // inside the block. With "ab\ncdef\n" and blocks of 4, the first block leaves "def" in
      // `carry`, and the second finds "c" after its LF and takes "cdef".
      if (first_lf && !carry.empty()) {
        take(carried_line(tail));
      } else {
        take(tail);
      }
      first_lf = false;
      end = lf;
      if (newest_first.size() >= limit) break;
    }
    // What remains before the earliest LF found belongs to a line that starts in an earlier block,
    // or is the file's first line. A block without any LF is carried whole.
    block.resize(end);
    carry.push_back(std::move(block));
    block = std::string();
  }
  // The first line of the file has no LF before it, so the loop above never takes it.
  if (reached_start && newest_first.size() < limit && !carry.empty()) take(carried_line({}));

  const std::size_t keep = std::min(limit, newest_first.size());
  json entries = json::array();
  // The lines were collected newest first; counting down turns them back into file order.
  for (std::size_t i = keep; i-- > 0;) entries.push_back(parse_mihomo_log_line(newest_first[i]));
  return entries;
}

Result<json> read_mihomo_logs(std::size_t limit) {
  auto path = resources::core_log_path();
  if (!path) return fail(std::move(path.error()));
  return read_log_tail(*path, limit, kLogBlock);
}

// The time in UTC, unlike `today_key`, with hyphens throughout so that it fits in a file name, as
// in 2024-03-05-07-08-09.
std::string log_file_timestamp() {
  std::time_t now = std::time(nullptr);
  if (now < 0) now = 0;
  std::tm tm{};
  if (!::gmtime_r(&now, &tm)) return "1970-01-01-00-00-00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The order of `names` is the order of preference. Missing, null and blank values fall through to
// the next name, while false and 0 count as values. Other types become JSON text: {"time":"
// ","timestamp":1700} gives "1700" for time, timestamp. Anything but an object gives nullopt.
std::optional<std::string> first_log_field(const json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (base::text_util::is_blank(text)) continue;
      return text;
    }
    return base::json_text::dump(*it);
  }
  return std::nullopt;
}

std::string format_saved_log_entry(const json& entry, std::string_view stamp) {
  if (entry.is_string()) return format_text("{} [INFO] {}", stamp, entry.get_ref<const std::string&>());
  // `parse_mihomo_log_line` leaves the time empty when a line has none; that counts as blank, so
  // the stamp of the save takes its place.
  const std::string time = first_log_field(entry, {"time", "timestamp", "date"}).value_or(std::string(stamp));
  const std::string level = base::text_util::ascii_lower(first_log_field(entry, {"type", "level"}).value_or("info"));
  // Levels outside the three tested below are written as INFO. With stamp S,
  // {"type":"warn","payload":"dns slow"} becomes "S [WARNING] dns slow".
  std::string_view word = "INFO";
  if (level == "warn" || level == "warning") {
    word = "WARNING";
  } else if (level == "error") {
    word = "ERROR";
  } else if (level == "debug") {
    word = "DEBUG";
  }
  auto message = first_log_field(entry, {"payload", "content", "message", "msg", "text"});
  // An entry without any message field is written whole as JSON, so its content is not lost.
  return format_text("{} [{}] {}", time, word, message ? *message : base::json_text::dump(entry));
}

Result<fs::path> save_mihomo_logs(const json& entries) {
  auto data = app_data_dir();
  if (!data) return fail(std::move(data.error()));
  const fs::path folder = *data / "logs";
  if (auto made = base::fs_util::ensure_private_dir(folder); !made) return fail(without_error_number(made.error()));
  // One stamp for the name and every entry without a time: they describe one save.
  const std::string stamp = log_file_timestamp();
  const fs::path file = folder / format_text("mihomo-logs-{}.txt", stamp);
  std::string text;
  bool first = true;
  const auto append = [&](const json& entry) {
    // The LF goes before every entry but the first, so the file does not end with one.
    if (!first) text.push_back('\n');
    first = false;
    text += format_saved_log_entry(entry, stamp);
  };
  // A value that is not an array counts as a single entry; null or an empty array still writes a
  // file, with no text in it.
  if (entries.is_array()) {
    for (const auto& entry : entries) append(entry);
  } else if (!entries.is_null()) {
    append(entries);
  }
  if (auto written = base::fs_util::write_file_atomic(file, text, 0600); !written) {
    return fail(without_error_number(written.error()));
  }
  return file;
}

namespace {

// Empties `path` when it exists; an error text otherwise.
VoidResult empty_file_if_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Truncating keeps the same file in place, so a process that has the log open goes on writing to
  // it; after a removal its output would go to a file without a name.
  if (::truncate(path.c_str(), 0) != 0) return fail(os_error_text(errno));
  return {};
}

// Compares device and inode, so two paths joined by a link count as one file. When either cannot
// be examined, the paths themselves are compared.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

VoidResult clear_mihomo_logs() {
  auto log = resources::core_log_path();
  if (!log) return fail(std::move(log.error()));
  // Failing to empty the current log ends the call before the stored setting is touched; errors on
  // the two older files below are ignored.
  if (auto r = empty_file_if_present(*log); !r) return r;
  auto dir = resources::mihomo_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path legacy = *dir / "mihomo.log";
  if (!same_file(legacy, *log)) (void)empty_file_if_present(legacy);
  // The rotated copy of the log: a cleared log keeps no old output.
  fs::path rotated = *dir / "quorvi-mihomo.log";
  // `+=` extends the file name, giving quorvi-mihomo.log.1, where `/` would add a folder level.
  rotated += ".1";
  (void)empty_file_if_present(rotated);
  // Without this, `get_logs` would find the file empty and show the stored entries again.
  return set_setting(kLogsKey, json::array());
}

// --- Family ------------------------------------------------------------------------

namespace {

using app::compat::arg_string;
using app::compat::CompatCall;
using app::compat::success;

Result<json> with_data(Result<json> data) {
  if (!data) return fail(std::move(data.error()));
  return success(json{{"data", std::move(*data)}});
}

Result<json> get_traffic_today(CompatCall&) { return with_data(traffic_by_date(today_key())); }

Result<json> get_traffic_by_date(CompatCall& call) {
  return with_data(traffic_by_date(arg_string(call.args, 0).value_or(today_key())));
}

Result<json> get_traffic_month(CompatCall& call) {
  auto prefix = arg_string(call.args, 0);
  // The first 7 characters of the day are the month, such as "2024-03"; the yearly handler takes
  // 4.
  return with_data(traffic_rows(prefix ? *prefix : today_key().substr(0, 7)));
}

Result<json> get_traffic_year(CompatCall& call) {
  auto prefix = arg_string(call.args, 0);
  return with_data(traffic_rows(prefix ? *prefix : today_key().substr(0, 4)));
}

// Returns the bare array, without the success object the other handlers build.
Result<json> get_logs(CompatCall&) {
  auto entries = read_mihomo_logs(kLogLimit);
  if (!entries) return fail(std::move(entries.error()));
  if (!entries->empty()) return std::move(*entries);
  return setting(kLogsKey, json::array());
}

Result<json> save_logs(CompatCall& call) {
  auto path = save_mihomo_logs(app::compat::arg_or(call.args, 0, json::array()));
  if (!path) return fail(std::move(path.error()));
  return success(json{{"filePath", base::fs_util::path_string(*path)}});
}

Result<json> clear_logs(CompatCall&) {
  if (auto r = clear_mihomo_logs(); !r) return fail(std::move(r.error()));
  return success(json::object());
}

// Rows must stay in byte order of their names, which the assertion below checks at compile time:
// "clear-logs" precedes "clearLogs" because the hyphen sorts before capital letters. Several names
// may share one handler.
constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"clear-logs", clear_logs},
    {"clearLogs", clear_logs},
    {"getLogs", get_logs},
    {"getTrafficByDate", get_traffic_by_date},
    {"getTrafficMonth", get_traffic_month},
    {"getTrafficToday", get_traffic_today},
    {"getTrafficYear", get_traffic_year},
    {"saveLogs", save_logs},
    {"traffic-history:get-by-date", get_traffic_by_date},
    {"traffic-history:get-month", get_traffic_month},
    {"traffic-history:get-today", get_traffic_today},
    {"traffic-history:get-year", get_traffic_year},
};
static_assert(app::compat::sorted_by_name(kSyncMethods));

constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr app::compat::FamilyTable kFamily{"telemetry", kMethods};

}  // namespace

// The table is a constant with static storage, so the reference stays valid for the whole run.
const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::storage::telemetry
