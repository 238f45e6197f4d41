/*
 * Moves the recorder's pending traffic counts into the two usage tables and deletes rows from them
 * by age or all at once. A flush takes the counts out of memory under the recorder's mutex, writes
 * them with the mutex released, and locks again only to put them back after a failed write. The
 * generation taken with the batch decides whether they may go back. Flushing and pruning build
 * their hour and day keys with the same calendar arithmetic, so the two must change together.
 */
#include "usage/store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "storage/storage.hpp"

namespace quorvi::usage::store {

namespace {

using recorder::Batch;
using recorder::RecorderState;
using recorder::UsageEntry;
using recorder::UsageKey;

// SQLite needs a unique index or primary key on exactly (hour, proxy) for this conflict target.
// `excluded` is the row that could not be inserted, so further flushes within the hour add to one
// row.
constexpr const char* kUpsertHourly =
    "INSERT INTO usage_hourly (hour, proxy, up, down) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hour, proxy) DO UPDATE SET up = up + excluded.up, down = down + excluded.down";
constexpr const char* kUpsertItem =
    "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(day, dim, name, extra, proxy) DO UPDATE SET up = up + excluded.up, down = down + excluded.down, "
    "hits = hits + excluded.hits";

// Two-label suffixes under which a registrable site has three labels; the shared-hosting
// ones close the list (every customer gets a subdomain there).
constexpr std::string_view kThreeLabelSuffixes[] = {
    "co.uk",           "org.uk",    "ac.uk",       "gov.uk",      "me.uk",         "com.cn",      "net.cn",
    "org.cn",          "gov.cn",    "edu.cn",      "com.hk",      "net.hk",        "org.hk",      "com.tw",
    "net.tw",          "org.tw",    "com.mo",      "co.jp",       "ne.jp",         "or.jp",       "ac.jp",
    "co.kr",           "or.kr",     "com.sg",      "com.my",      "com.au",        "net.au",      "org.au",
    "co.nz",           "com.br",    "co.in",       "co.id",       "com.tr",        "com.vn",      "github.io",
    "vercel.app",      "pages.dev", "workers.dev", "netlify.app", "herokuapp.com", "appspot.com", "web.app",
    "firebaseapp.com",
};

// Lets a fully qualified name with its closing dot share a site with the plain name.
std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dimension's (name, extra) for one key.
struct DimRow {
  int dim;
  // References, not copies: the strings must outlive the row, as the key and the locals of
  // `write_batch` do within one pass of its loop.
  const std::string& name;
  const std::string& extra;
};

}  // namespace

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t local_tz_offset_ms() {
  // localtime_r alone keeps the zone it first loaded; tzset picks up a changed zone
  // (TZ or the system's zone file), so a change shows at the next flush or query.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return 0;
  // The local broken-down time read as if it were UTC, minus the epoch seconds.
  const std::time_t as_utc = ::timegm(&local);
  // A difference of 19800 s gives 330 minutes, returned as 19,800,000 ms.
  const double minutes = static_cast<double>(as_utc - now) / 60.0;
  return static_cast<std::int64_t>(std::llround(minutes)) * 60'000;
}

// Years are counted from 1 March, which puts the leap day last; 719468 is the number of days from
// 0000-03-01 to 1970-01-01. Day 0 falls in era 4 at day 135080, which is year 369, day 306, month
// index 10: 1 January, so the year is raised by one to 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Inverse of `civil_from_days`, with the same March-based year: 2000-03-01 starts era 5, so the
// result is 5 * 146097 - 719468 = 11017.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
    return leap ? 29 : 28;
  }
  // `month` must be 1..12, as it indexes the table directly.
  return kDays[month - 1];
}

std::int64_t day_key(std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  // 2024-03-05 becomes 20240305. Such keys sort like dates, which the prune's `<` relies on, but
  // subtracting two does not give a number of days.
  return date.year * 10000 + date.month * 100 + date.day;
}

std::string site_of(std::string_view host) {
  const std::string_view cut = strip_trailing_dots(base::text_util::trim_unicode_whitespace(host));
  if (cut.empty()) return {};
  const std::string text = base::text_util::ascii_lower(cut);
  // Text with a colon, such as an IPv6 address, has no labels to cut and stays whole.
  if (text.find(':') != std::string::npos) return text;
  std::vector<std::string_view> labels;
  std::string_view rest = text;
  for (;;) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() == 4 && std::all_of(labels.begin(), labels.end(), all_digits)) return text;
  if (labels.size() < 3) return text;
  const std::size_t n = labels.size();
  const std::string two = format_text("{}.{}", labels[n - 2], labels[n - 1]);
  // For a.b.co.uk the last two labels are listed, so the site is b.co.uk; a.b.com gives b.com.
  const bool three =
      std::find(std::begin(kThreeLabelSuffixes), std::end(kThreeLabelSuffixes), two) != std::end(kThreeLabelSuffixes);
  return three ? format_text("{}.{}", labels[n - 3], two) : two;
}

Drained drain_pending(RecorderState& state) {
  Drained out;
  std::lock_guard lock(state.mutex);
  // Read under the same lock as the counts, so a clear cannot slip in between the two.
  out.generation = state.generation;
  out.batch.reserve(state.pending.size());
  for (auto& [key, entry] : state.pending) out.batch.emplace_back(key, entry);
  state.pending.clear();
  return out;
}

FlushKeys flush_keys(std::int64_t t, std::int64_t offset) {
  // At 23:00 UTC on day 0 with an offset of two hours, the hour is 23 but the day key is already
  // 19700102.
  return FlushKeys{floor_div(t, kHourMs), day_key(floor_div(t + offset, kDayMs))};
}

VoidResult write_batch(const Batch& batch, bool detail, std::int64_t t, std::int64_t offset) {
  const FlushKeys keys = flush_keys(t, offset);
  const std::int64_t hour = keys.hour;
  const std::int64_t day = keys.day;
  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  auto hourly = conn->prepare(kUpsertHourly);
  if (!hourly) return fail(std::move(hourly.error()));
  auto items = conn->prepare(kUpsertItem);
  if (!items) return fail(std::move(items.error()));
  return conn->transaction([&]() -> VoidResult {
    for (const auto& [key, entry] : batch) {
      const std::int64_t proxy = key.proxy ? 1 : 0;
      // A key with hits but no bytes makes no hourly row; with detail on, its hits still reach the
      // item rows.
      if (entry.up > 0 || entry.down > 0) {
        hourly->reset();
        if (auto r = hourly->bind_all(hour, proxy, entry.up, entry.down); !r) return r;
        if (auto r = hourly->run(); !r) return r;
      }
      if (!detail) continue;
      const std::string site = site_of(key.host);
      const std::string& group_extra = key.chain_second.empty() ? key.chain_first : key.chain_second;
      const DimRow rows[] = {
          {kSite, site, key.chain_last},         {kHost, key.host, site},
          {kApp, key.process, key.process_path}, {kNode, key.chain_first, key.chain_second},
          {kGroup, key.chain_last, group_extra}, {kRule, key.rule, key.chain_last},
      };
      for (const auto& row : rows) {
        // The same bytes go into one row per dimension, so sums make sense only within a
        // dimension. A blank name drops that row alone.
        if (base::text_util::is_blank(row.name)) continue;
        // A statement that has run must be reset before SQLite lets it be bound again.
        items->reset();
        if (auto r = items->bind_all(day, row.dim, row.name, row.extra, proxy, entry.up, entry.down, entry.hits); !r) {
          return r;
        }
        if (auto r = items->run(); !r) return r;
      }
    }
    return {};
  });
}

VoidResult flush_pending_to_db(App& app, bool detail) {
  RecorderState& state = recorder::recorder_state(app);
  Drained drained = drain_pending(state);
  if (drained.batch.empty()) return {};
  // Counts are filed under the time of the flush, so a batch kept after a failure lands in the
  // hour and day of the flush that succeeds.
  VoidResult written = write_batch(drained.batch, detail, now_ms(), local_tz_offset_ms());
  if (!written) {
    // Nothing of the batch was written (the transaction rolled back): keep its counts
    // for the next flush, unless they were meant to be thrown away meanwhile.
    std::lock_guard lock(state.mutex);
    if (state.generation == drained.generation) {
      // Merged rather than assigned, because sampling may have added counts for the same key
      // during the write.
      for (const auto& [key, entry] : drained.batch) recorder::add_pending(state.pending, key, entry);
    }
  }
  return written;
}

PruneCut prune_cut(std::int64_t days, std::int64_t t, std::int64_t offset) {
  const std::int64_t midnight = floor_div(t + offset, kDayMs) * kDayMs;
  // Retention is at most a few hundred days here, so the products stay small.
  const std::int64_t keep = std::clamp<std::int64_t>(days - 1, 0, 1'000'000);
  const std::int64_t cut = midnight - keep * kDayMs;
  // With 7 days kept on local day 100, the cut is day 94, key 19700405. At an offset of 5.5 hours
  // its midnight is UTC hour 2250.5, floored to 2250, so the hour containing midnight is kept
  // whole.
  return PruneCut{floor_div(cut - offset, kHourMs), day_key(floor_div(cut, kDayMs))};
}

VoidResult prune_old_usage(std::int64_t days) {
  const PruneCut keep = prune_cut(days, now_ms(), local_tz_offset_ms());
  const std::int64_t hour_cut = keep.hour;
  const std::int64_t day_cut = keep.day;
  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  auto hourly = conn->prepare("DELETE FROM usage_hourly WHERE hour < ?1");
  if (!hourly) return fail(std::move(hourly.error()));
  auto items = conn->prepare("DELETE FROM usage_items WHERE day < ?1");
  if (!items) return fail(std::move(items.error()));
  return conn->transaction([&]() -> VoidResult {
    if (auto r = hourly->bind(1, hour_cut); !r) return r;
    if (auto r = hourly->run(); !r) return r;
    if (auto r = items->bind(1, day_cut); !r) return r;
    return items->run();
  });
}

VoidResult clear_all_usage(App& app) {
  RecorderState& state = recorder::recorder_state(app);
  {
    std::lock_guard lock(state.mutex);
    // `tracked` stays as it is: its byte counters are the baseline for later growth, and without
    // them open connections would be counted again from their start.
    state.pending.clear();
    // Stops a flush that took its batch earlier from putting it back if its write fails.
    ++state.generation;
  }
  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  return conn->transaction([&]() -> VoidResult {
    if (auto r = conn->exec("DELETE FROM usage_hourly"); !r) return r;
    return conn->exec("DELETE FROM usage_items");
  });
}

}  // namespace quorvi::usage::store
