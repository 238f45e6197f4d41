/*
 * Reads the aggregated usage rows and shapes them into JSON for a period snapshot or a single
 * dashboard card. A request first flushes pending usage, then fixes one instant and one local
 * offset, works out its interval from them and runs grouped SQL on one connection. Hour rows go
 * through for_each_hour to a callback that adds them to totals, buckets or heat cells in memory,
 * while rankings read day rows instead. Byte sums saturate, but period bounds outside the
 * permitted range fail. A failed query ends the request with its error, except for the ranking's
 * companion lookups.
 */
#include "usage/queries.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text_format.hpp"
#include "storage/storage.hpp"
#include "usage/recorder.hpp"
#include "usage/store.hpp"

namespace quorvi::usage::queries {

using nlohmann::json;
using store::ceil_div;
using store::floor_div;
using store::floor_mod;
using store::kDayMs;
using store::kHourMs;
using store::kWeekMs;

namespace {

// The hour column counts whole hours since the epoch, not the hour of a day. Rows come back in no
// promised order, so callers place each one by its hour value.
constexpr const char* kHourRows =
    "SELECT hour, proxy, SUM(up), SUM(down) FROM usage_hourly WHERE hour >= ?1 AND hour < ?2 GROUP BY hour, proxy";
// Both day bounds are inclusive here, unlike the half-open hour range above. Names with equal
// bytes are ordered by hits.
constexpr const char* kRanking =
    "SELECT name, SUM(up), SUM(down), SUM(CASE WHEN proxy = 1 THEN up + down ELSE 0 END), SUM(hits) "
    "FROM usage_items WHERE dim = ?1 AND day >= ?2 AND day <= ?3 "
    "GROUP BY name ORDER BY SUM(up + down) DESC, SUM(hits) DESC LIMIT ?4";
// Picks the companion text that carried the most bytes for one name over the same days as the
// ranking.
constexpr const char* kTopExtra =
    "SELECT extra FROM usage_items WHERE dim = ?1 AND name = ?2 AND day >= ?3 AND day <= ?4 "
    "GROUP BY extra ORDER BY SUM(up + down) DESC LIMIT 1";
// DISTINCT is needed because one name can have rows on several days and must count once.
constexpr const char* kSubCount =
    "SELECT COUNT(DISTINCT name) FROM usage_items WHERE dim = 2 AND extra = ?1 AND day >= ?2 AND day <= ?3";

// Instants are kept within this bound so that the hour and day arithmetic on them
// (a day or an hour either side) can never overflow.
constexpr std::int64_t kInstantBound = 4'000'000'000'000'000'000;

// Signed overflow is undefined in C++, hence the builtin. A sum overflows only when both operands
// have the same sign, so the sign of b alone tells which limit was passed.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A NULL or non-integer column reads as 0, so an odd row adds nothing instead of failing the
// query.
std::int64_t int_column(const base::sqlite_db::Statement& stmt, int col) {
  return stmt.column_type(col) == base::sqlite_db::ColumnType::Integer ? stmt.column_int64(col) : 0;
}

// Copies the text so that it outlives the current row; a column without text becomes an empty
// string.
std::string text_column(const base::sqlite_db::Statement& stmt, int col) {
  auto text = stmt.text(col);
  return text ? std::string(*text) : std::string();
}

// Local midnight of a day number: days × D − o, checked.
Result<std::int64_t> midnight(std::int64_t days, std::int64_t offset) {
  std::int64_t ms = 0;
  // The tests short-circuit, so the bound is compared only with a value that was computed without
  // overflow. Day 1 at an offset of two hours gives 86,400,000 − 7,200,000 = 79,200,000.
  if (__builtin_mul_overflow(days, kDayMs, &ms) || __builtin_sub_overflow(ms, offset, &ms) || ms > kInstantBound ||
      ms < -kInstantBound) {
    return fail(std::string(kPeriodOutOfRange));
  }
  return ms;
}

// Fails where add_sat would saturate: a byte count stuck at its limit is still a usable figure,
// but a period edge moved to a limit would be a different date.
Result<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out) || out > kInstantBound || out < -kInstantBound) {
    return fail(std::string(kPeriodOutOfRange));
  }
  return out;
}

struct HourRow {
  std::int64_t hour, proxy, up, down;
};

// Every hour row with h0 <= hour < h1, summed per hour and proxy flag.
template <class F>
VoidResult for_each_hour(Connection& conn, std::int64_t h0, std::int64_t h1, F&& fn) {
  // An empty interval (h0 >= h1) succeeds without calling fn. When a step fails midway, fn has
  // already seen some rows, so callers must drop what they gathered and return the error, as those
  // below do.
  auto stmt = conn.prepare(kHourRows);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind_all(h0, h1); !r) return r;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    fn(HourRow{int_column(*stmt, 0), int_column(*stmt, 1), int_column(*stmt, 2), int_column(*stmt, 3)});
  }
}

// A flag other than 1 counts as direct. The total is recomputed from the two parts after each row,
// so the three fields agree however many rows share a bucket.
void add_row(Point& point, const HourRow& row) {
  const std::int64_t bytes = add_sat(row.up, row.down);
  if (row.proxy == 1) {
    point.proxy = add_sat(point.proxy, bytes);
  } else {
    point.direct = add_sat(point.direct, bytes);
  }
  point.total = add_sat(point.proxy, point.direct);
}

// Array position is the bucket number, so empty buckets are written as zeros rather than left out.
json points_json(const std::vector<Point>& points) {
  json out = json::array();
  for (const auto& p : points) out.push_back(to_json(p));
  return out;
}

json totals_of_points(const std::vector<Point>& points) {
  json out = json::array();
  for (const auto& p : points) out.push_back(p.total);
  return out;
}

json ranking_json(const std::vector<RankItem>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The argument object: the first element of the request's array when it is an object.
const json& argument_object(const json& args) {
  // Static because a reference to it is returned. The result otherwise points into args, which
  // must therefore outlive it. The emptiness and array tests have to come before args[0], which is
  // not valid on other values.
  static const json empty = json::object();
  return !args.empty() && args.is_array() && args[0].is_object() ? args[0] : empty;
}

// A member of the wrong type is treated like a missing one.
std::string text_arg(const json& object, std::string_view name, std::string_view fallback) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// An integer member, saturated into the signed 64-bit range; none when not an integer.
std::optional<std::int64_t> int_arg(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // The unsigned test must come first: the JSON library also reports unsigned numbers as integers,
  // and reading 9223372036854775808 as signed would turn it negative instead of giving the
  // maximum. A fraction such as 1.5 is neither, so the caller's default applies.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Flushes what the recorder holds when recording is on (its failure is not the
// reader's) and answers the settings as read.
recorder::UsageSettings settings_after_flush(App& app) {
  // Must run before the queries, so that usage still held in memory is in the tables they read.
  const recorder::UsageSettings settings = recorder::read_usage_settings();
  if (settings.enabled) (void)store::flush_pending_to_db(app, settings.detail);
  return settings;
}

}  // namespace

Result<std::vector<std::int64_t>> month_boundaries(std::int64_t year, std::int64_t offset) {
  std::vector<std::int64_t> out;
  for (int i = 0; i <= 12; ++i) {
    // Counts months from year 0, so the thirteenth step rolls over by itself: for 2024 and i = 12
    // the index is 24300, which divides into year 2025 and month 1.
    const std::int64_t index = year * 12 + i;
    auto b =
        midnight(store::days_from_civil(floor_div(index, 12), static_cast<int>(floor_mod(index, 12)) + 1, 1), offset);
    if (!b) return fail(std::move(b.error()));
    out.push_back(*b);
  }
  return out;
}

std::optional<std::size_t> year_bucket(const std::vector<std::int64_t>& bounds, std::int64_t at) {
  // The loop stops at 11, so an instant after the last boundary would also land in December; the
  // caller's query range ends at that boundary. Any vector that does not hold 13 bounds gives
  // none.
  if (bounds.size() != 13 || at < bounds[0]) return std::nullopt;
  std::size_t c = 0;
  while (c + 1 < 12 && bounds[c + 1] <= at) ++c;
  return c;
}

SnapshotArgs snapshot_args(const json& args) {
  const json& arg = argument_object(args);
  SnapshotArgs out;
  out.range = text_arg(arg, "range", "day");
  // int_arg has already saturated huge numbers, so the clamp sees a valid value: an offset of
  // 5,000,000,000 becomes 2,147,483,647.
  out.offset = std::clamp<std::int64_t>(int_arg(arg, "offset").value_or(0), std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
  // Not clamped: a dimension that has no rows yields an empty ranking, not an error.
  out.rank_dim = int_arg(arg, "rankDim").value_or(1);
  out.rank_limit = std::clamp<std::int64_t>(int_arg(arg, "rankLimit").value_or(6), 1, 100);
  return out;
}

std::int64_t reachable_offset(std::string_view range, std::int64_t offset) {
  // The limits keep the dates inside kInstantBound: 1.2 billion months are 100 million years,
  // about 3.2e18 ms. Days and weeks need no tighter limit, since 2^31 weeks are only about 1.3e18
  // ms.
  if (range == "month") return std::clamp(offset, -kMaxMonthOffset, kMaxMonthOffset);
  if (range == "year") return std::clamp(offset, -kMaxYearOffset, kMaxYearOffset);
  return offset;
}

Result<Period> period_of(std::string_view range, std::int64_t offset, std::int64_t t, std::int64_t o) {
  // Floor division, not truncation, keeps an instant before 1970 on its own day instead of moving
  // it to the next. The branches below all return a half-open interval of local midnights.
  const std::int64_t today = floor_div(t + o, kDayMs);
  const store::CivilDate date = store::civil_from_days(today);
  if (range == "week") {
    // Day 0 was a Thursday, so adding 3 makes Monday 0. For today = 0 the remainder is 3 and the
    // week starts on day −3, Monday 29 December 1969.
    const std::int64_t monday = today - floor_mod(today + 3, 7);
    auto base = midnight(monday, o);
    if (!base) return fail(std::move(base.error()));
    std::int64_t shift = 0;
    if (__builtin_mul_overflow(offset, kWeekMs, &shift)) return fail(std::string(kPeriodOutOfRange));
    auto start = checked_add(*base, shift);
    if (!start) return fail(std::move(start.error()));
    auto end = checked_add(*start, kWeekMs);
    if (!end) return fail(std::move(end.error()));
    return Period{*start, *end, 7};
  }
  if (range == "month") {
    // Works on one running month number, so a shift crosses years without special cases. January
    // 2024 with offset −1 gives 24288 − 1 = 24287, that is year 2023 and remainder 11, December.
    std::int64_t index = 0;
    if (__builtin_mul_overflow(date.year, 12, &index) || __builtin_add_overflow(index, date.month - 1, &index) ||
        __builtin_add_overflow(index, offset, &index)) {
      return fail(std::string(kPeriodOutOfRange));
    }
    const std::int64_t year = floor_div(index, 12);
    const int month = static_cast<int>(floor_mod(index, 12)) + 1;
    const std::int64_t first = store::days_from_civil(year, month, 1);
    auto start = midnight(first, o);
    if (!start) return fail(std::move(start.error()));
    // The end comes from the month's real length, so it is the first of the next month, and the
    // same length sets the number of buckets.
    auto end = midnight(first + store::days_in_month(year, month), o);
    if (!end) return fail(std::move(end.error()));
    return Period{*start, *end, store::days_in_month(year, month)};
  }
  if (range == "year") {
    std::int64_t year = 0;
    if (__builtin_add_overflow(date.year, offset, &year)) return fail(std::string(kPeriodOutOfRange));
    auto start = midnight(store::days_from_civil(year, 1, 1), o);
    if (!start) return fail(std::move(start.error()));
    auto end = midnight(store::days_from_civil(year + 1, 1, 1), o);
    if (!end) return fail(std::move(end.error()));
    return Period{*start, *end, 12};
  }
  // Reached by "day" and by any text not matched above.
  std::int64_t day = 0;
  if (__builtin_add_overflow(today, offset, &day)) return fail(std::string(kPeriodOutOfRange));
  auto start = midnight(day, o);
  if (!start) return fail(std::move(start.error()));
  auto end = checked_add(*start, kDayMs);
  if (!end) return fail(std::move(end.error()));
  return Period{*start, *end, 24};
}

json to_json(const Totals& t) {
  return json{{"up", t.up}, {"down", t.down}, {"proxy", t.proxy}, {"direct", t.direct}, {"total", t.total}};
}

json to_json(const Point& p) { return json{{"proxy", p.proxy}, {"direct", p.direct}, {"total", p.total}}; }

json to_json(const Heat& heat) {
  json out = json::array();
  for (const auto& row : heat) out.push_back(json(row));
  return out;
}

json to_json(const RankItem& item) {
  return json{{"name", item.name},
              {"up", item.up},
              {"down", item.down},
              {"total", item.total},
              {"proxyBytes", item.proxy_bytes},
              {"mostlyProxy", item.mostly_proxy},
              {"extra", item.extra},
              {"hits", item.hits},
              {"subCount", item.sub_count}};
}

Result<Totals> query_totals(Connection& conn, std::int64_t start, std::int64_t end) {
  Totals totals;
  // Rounds outwards to whole hours, since the table has nothing finer: 01:30 to 03:10 reads hours
  // 1, 2 and 3 in full.
  auto r = for_each_hour(conn, floor_div(start, kHourMs), ceil_div(end, kHourMs), [&](const HourRow& row) {
    totals.up = add_sat(totals.up, row.up);
    totals.down = add_sat(totals.down, row.down);
    const std::int64_t bytes = add_sat(row.up, row.down);
    if (row.proxy == 1) {
      totals.proxy = add_sat(totals.proxy, bytes);
    } else {
      totals.direct = add_sat(totals.direct, bytes);
    }
  });
  if (!r) return fail(std::move(r.error()));
  totals.total = add_sat(totals.up, totals.down);
  return totals;
}

Result<std::vector<Point>> query_daily(Connection& conn, std::int64_t start, int n, std::int64_t offset) {
  // Moves to local time, cuts to the day and moves back, so a start in the middle of a day still
  // gives a first bucket that covers that whole day.
  const std::int64_t a = floor_div(start + offset, kDayMs) * kDayMs - offset;
  // A negative n would become a huge size when cast, so it is raised to 0.
  std::vector<Point> points(static_cast<std::size_t>(std::max(n, 0)));
  auto r = for_each_hour(conn, floor_div(a, kHourMs), ceil_div(a + n * kDayMs, kHourMs), [&](const HourRow& row) {
    // An hour belongs to the day in which it starts. With an offset of 5 h 30 min, midnight is at
    // 18:30 UTC, so the first hour read starts at 18:00, gets index −1 and is skipped by the range
    // test.
    const std::int64_t index = floor_div(row.hour * kHourMs - a, kDayMs);
    if (index >= 0 && index < n) add_row(points[static_cast<std::size_t>(index)], row);
  });
  if (!r) return fail(std::move(r.error()));
  return points;
}

Result<Heat> query_week_heat(Connection& conn, std::int64_t instant, std::int64_t offset) {
  const std::int64_t a = floor_div(instant + offset, kDayMs) * kDayMs - offset;
  Heat heat{};
  auto r =
      for_each_hour(conn, floor_div(a - 6 * kDayMs, kHourMs), ceil_div(a + kDayMs, kHourMs), [&](const HourRow& row) {
        // Adding the offset turns the hour's start into local clock time. Hour 0 at an offset of
        // two hours gives 7,200,000: day 0, weekday (0 + 3) mod 7 = 3, Thursday, and hour 2. The
        // floored remainder is never negative, so the casts give valid indexes.
        const std::int64_t local = row.hour * kHourMs + offset;
        const auto weekday = static_cast<std::size_t>(floor_mod(floor_div(local, kDayMs) + 3, 7));
        const auto hour = static_cast<std::size_t>(floor_mod(local, kDayMs) / kHourMs);
        heat[weekday][hour] = add_sat(heat[weekday][hour], add_sat(row.up, row.down));
      });
  if (!r) return fail(std::move(r.error()));
  return heat;
}

Result<std::vector<RankItem>> query_ranking(Connection& conn, std::int64_t dimension, std::int64_t start,
                                            std::int64_t end, std::int64_t limit, std::int64_t offset) {
  const std::int64_t first = store::day_key(floor_div(start + offset, kDayMs));
  // The end is exclusive but the SQL bound is inclusive. Taking off 1 ms keeps a period that ends
  // at midnight from pulling in the following day. Days are counted in full even when start or end
  // falls inside one.
  const std::int64_t last = store::day_key(floor_div(end + offset - 1, kDayMs));
  auto stmt = conn.prepare(kRanking);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind_all(dimension, first, last, limit); !r) return fail(std::move(r.error()));
  std::vector<RankItem> items;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    RankItem item;
    item.name = text_column(*stmt, 0);
    item.up = int_column(*stmt, 1);
    item.down = int_column(*stmt, 2);
    // The test below compares twice the proxy bytes with this total, so exactly half counts as
    // mostly proxy: 50 of 100 gives 100 >= 100.
    item.total = add_sat(item.up, item.down);
    item.proxy_bytes = int_column(*stmt, 3);
    item.hits = int_column(*stmt, 4);
    // Compared in 128 bits: doubling a large count must not wrap.
    item.mostly_proxy = static_cast<__int128>(item.proxy_bytes) * 2 >= static_cast<__int128>(item.total);
    items.push_back(std::move(item));
  }
  // The lookups below only fill in companions: a failure leaves them empty.
  auto extra = conn.prepare(kTopExtra);
  auto sub = conn.prepare(kSubCount);
  for (auto& item : items) {
    if (extra) {
      // One prepared statement serves all items, and SQLite requires a reset before new values can
      // be bound to a statement that has been stepped.
      extra->reset();
      if (extra->bind_all(dimension, item.name, first, last)) {
        // The first test is for an error, the second for the end of the rows; either leaves extra
        // empty.
        if (auto row = extra->step(); row && *row) item.extra = text_column(*extra, 0);
      }
    }
    // Only sites have a sub count; items of other dimensions keep 0.
    if (dimension == store::kSite && sub) {
      sub->reset();
      if (sub->bind_all(item.name, first, last)) {
        if (auto row = sub->step(); row && *row) item.sub_count = int_column(*sub, 0);
      }
    }
  }
  return items;
}

Result<json> handle_query_snapshot(App& app, const json& args) {
  const recorder::UsageSettings settings = settings_after_flush(app);
  const SnapshotArgs a = snapshot_args(args);
  const std::string& range = a.range;
  // The instant and the offset are read once and handed to each part, so period, series, heat map
  // and ranking agree even if midnight passes during the request.
  const std::int64_t t = store::now_ms();
  const std::int64_t o = store::local_tz_offset_ms();
  auto computed = period_of(range, reachable_offset(range, a.offset), t, o);
  if (!computed) return fail(std::move(computed.error()));
  const Period period = *computed;

  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  auto totals = query_totals(*conn, period.start, period.end);
  if (!totals) return fail(std::move(totals.error()));

  std::vector<Point> series;
  if (range == "week" || range == "month") {
    // The bucket count comes from the period, so the series has 7 points for a week and one per
    // day for a month.
    auto daily = query_daily(*conn, period.start, period.buckets, o);
    if (!daily) return fail(std::move(daily.error()));
    series = std::move(*daily);
  } else if (range == "year") {
    // The period starts at the local midnight of 1 January of its year.
    const std::int64_t year = store::civil_from_days(floor_div(period.start + o, kDayMs)).year;
    auto bounds = month_boundaries(year, o);
    if (!bounds) return fail(std::move(bounds.error()));
    series.resize(12);
    const auto& b = *bounds;
    // One read covers the twelve months, and rows are sorted into them here, because months differ
    // in length and cannot be found by division.
    auto r = for_each_hour(*conn, floor_div(b[0], kHourMs), ceil_div(b[12], kHourMs), [&](const HourRow& row) {
      if (const auto c = year_bucket(b, row.hour * kHourMs)) add_row(series[*c], row);
    });
    if (!r) return fail(std::move(r.error()));
  } else {
    series.resize(24);
    const std::int64_t h0 = floor_div(period.start, kHourMs);
    auto r = for_each_hour(*conn, h0, ceil_div(period.start + kDayMs, kHourMs), [&](const HourRow& row) {
      // Buckets count from the hour that holds local midnight. When the offset is not a whole
      // number of hours, the rounded range spans 25 hours and the last one, bucket 24, is dropped.
      const std::int64_t bucket = row.hour - h0;
      if (bucket >= 0 && bucket < 24) add_row(series[static_cast<std::size_t>(bucket)], row);
    });
    if (!r) return fail(std::move(r.error()));
  }

  // Uses the present instant, not the period, so the heat map shows the latest seven days even
  // while an older period is being viewed.
  auto heat = query_week_heat(*conn, t, o);
  if (!heat) return fail(std::move(heat.error()));
  auto ranking = query_ranking(*conn, a.rank_dim, period.start, period.end, a.rank_limit, o);
  if (!ranking) return fail(std::move(ranking.error()));

  json data{{"totals", to_json(*totals)},
            {"series", points_json(series)},
            {"heat", to_json(*heat)},
            {"ranking", ranking_json(*ranking)},
            {"settings", recorder::to_json(settings)},
            {"period", {{"startMs", period.start}, {"endMs", period.end}, {"buckets", period.buckets}}}};
  return json{{"data", std::move(data)}, {"success", true}};
}

Result<json> handle_query_widget(App& app, const json& args) {
  (void)settings_after_flush(app);
  const json& arg = argument_object(args);
  const std::string kind = text_arg(arg, "kind", "today");
  const std::string range = text_arg(arg, "range", "day");

  const std::int64_t t = store::now_ms();
  const std::int64_t o = store::local_tz_offset_ms();
  const std::int64_t today = floor_div(t + o, kDayMs);
  // Local midnight of today. No checked arithmetic is needed, since the date comes from the clock
  // and not from the request.
  const std::int64_t x = today * kDayMs - o;
  const store::CivilDate date = store::civil_from_days(today);
  const std::int64_t month_first = store::days_from_civil(date.year, date.month, 1);

  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));

  // Only the ranking cards use range; the other kinds have fixed spans. An unknown range means
  // today.
  const auto range_start = [&]() -> std::int64_t {
    if (range == "week") return (today - floor_mod(today + 3, 7)) * kDayMs - o;
    if (range == "month") return month_first * kDayMs - o;
    if (range == "year") return store::days_from_civil(date.year, 1, 1) * kDayMs - o;
    return x;
  };
  const auto ranking = [&](std::int64_t dim, std::int64_t limit) {
    // The end is exclusive, so t + 1 includes the present millisecond.
    return query_ranking(*conn, dim, range_start(), t + 1, limit, o);
  };

  json data;
  if (kind == "today") {
    auto now_totals = query_totals(*conn, x, t + 1);
    if (!now_totals) return fail(std::move(now_totals.error()));
    // Both ends move back by one day. Since hours are read in full, at 10:20 under a whole-hour
    // offset yesterday's figure includes its complete 10:00 hour.
    auto before = query_totals(*conn, x - kDayMs, t + 1 - kDayMs);
    if (!before) return fail(std::move(before.error()));
    data = json{{"today", to_json(*now_totals)}, {"yesterdaySameTime", before->total}};
  } else if (kind == "month") {
    // Covers the whole month, so days still to come appear as zeros; today is a day of the month
    // counted from 1, while the array counts from 0.
    const int n = store::days_in_month(date.year, date.month);
    const std::int64_t start = month_first * kDayMs - o;
    auto days = query_daily(*conn, start, n, o);
    if (!days) return fail(std::move(days.error()));
    data = json{{"days", totals_of_points(*days)}, {"today", date.day}, {"monthStartMs", start}};
  } else if (kind == "trend") {
    auto days = query_daily(*conn, x - 6 * kDayMs, 7, o);
    if (!days) return fail(std::move(days.error()));
    // The seven days just before those above: x − 13 to x − 7 days, next to x − 6 to x, without
    // overlap.
    auto previous = query_daily(*conn, x - 13 * kDayMs, 7, o);
    if (!previous) return fail(std::move(previous.error()));
    data =
        json{{"days", totals_of_points(*days)}, {"previous", totals_of_points(*previous)}, {"startMs", x - 6 * kDayMs}};
  } else if (kind == "nodes") {
    // Asks for 14 so that ten can still remain after names such as DIRECT and REJECT are filtered
    // out below. The ranking order is kept.
    auto items = ranking(store::kNode, 14);
    if (!items) return fail(std::move(items.error()));
    std::vector<RankItem> nodes;
    for (auto& item : *items) {
      if (nodes.size() < 10 && recorder::is_proxy_node(item.name)) nodes.push_back(std::move(item));
    }
    data = json{{"items", ranking_json(nodes)}};
  } else if (kind == "apps") {
    auto items = ranking(store::kApp, 10);
    if (!items) return fail(std::move(items.error()));
    data = json{{"items", ranking_json(*items)}};
  } else if (kind == "destinations") {
    auto items = ranking(store::kGroup, 6);
    if (!items) return fail(std::move(items.error()));
    data = json{{"items", ranking_json(*items)}};
  } else if (kind == "heatmap") {
    auto heat = query_week_heat(*conn, t, o);
    if (!heat) return fail(std::move(heat.error()));
    data = json{{"heat", to_json(*heat)}};
  } else {
    // An unknown kind is an error, unlike an unknown range, which falls back to a day.
    return fail(format_text("Unsupported usage widget kind: {}", kind));
  }
  return json{{"data", std::move(data)}, {"success", true}};
}

}  // namespace quorvi::usage::queries
