#pragma once
// The usage aggregates in quorvi.db: `usage_hourly` (UTC hour × proxy flag: up, down)
// and `usage_items` (local day × dimension × name × extra × proxy flag: up, down,
// hits), the time keys both use, writing the recorder's pending counts, pruning to the
// retention and clearing.
//
// Time: every division floors toward minus infinity. Hours are UTC; day keys are
// local calendar dates (Y×10000 + M×100 + D) under the offset in force at each use.
//
// Every operation opens its own connection and blocks: call it from the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/result.hpp"
#include "usage/recorder.hpp"

namespace quorvi::usage::store {

inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kWeekMs = 7 * kDayMs;

// Dimensions of `usage_items`.
enum Dimension : int { kSite = 1, kHost = 2, kApp = 3, kNode = 4, kGroup = 5, kRule = 6 };

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
constexpr std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// Now in Unix milliseconds; 0 for a clock before 1970.
std::int64_t now_ms();
// The local offset from UTC now, in ms rounded to whole minutes; 0 when unknown.
std::int64_t local_tz_offset_ms();

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
// Day number (days since 1970-01-01) <-> proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, int month, int day);
int days_in_month(std::int64_t year, int month);
// Y×10000 + M×100 + D of a day number.
std::int64_t day_key(std::int64_t days);

// The registrable site of a host name: the last two labels, or three under the listed
// two-label suffixes; an IP address (or fewer than three labels) is its own site.
std::string site_of(std::string_view host);

// The keys a flush at `t` (Unix ms, local offset `offset`) writes under: the UTC hour
// and the local day key.
struct FlushKeys {
  std::int64_t hour = 0;
  std::int64_t day = 0;
};
FlushKeys flush_keys(std::int64_t t, std::int64_t offset);

// What a prune at `t` keeps of `days` days: hours from `hour` on, day keys from `day` on.
struct PruneCut {
  std::int64_t hour = 0;
  std::int64_t day = 0;
};
PruneCut prune_cut(std::int64_t days, std::int64_t t, std::int64_t offset);

// Moves the pending counts out, leaving them empty; with the generation they belong to.
struct Drained {
  recorder::Batch batch;
  std::uint64_t generation = 0;
};
Drained drain_pending(recorder::RecorderState& state);

// Writes the pending counts in one transaction. When the write fails the counts go back
// into `pending`, unless recording was switched off or the statistics were cleared
// since they were taken.
VoidResult flush_pending_to_db(App& app, bool detail);
// Writes one batch as a flush at `t` under `offset` would: the hourly rows, and with
// `detail` the item rows of every dimension whose name is not blank; one transaction.
VoidResult write_batch(const recorder::Batch& batch, bool detail, std::int64_t t, std::int64_t offset);
// Deletes rows older than `days` local days (today and the days - 1 before it stay),
// both tables in one transaction.
VoidResult prune_old_usage(std::int64_t days);
// Empties the pending counts and both tables (one transaction).
VoidResult clear_all_usage(App& app);

}  // namespace quorvi::usage::store
