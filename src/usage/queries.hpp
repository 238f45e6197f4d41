#pragma once
// Reading the usage aggregates: totals over an interval, a series of local days, the
// heat map of the last seven local days, the ranking of one dimension, and the two
// compat answers built from them (the usage page's period snapshot and the dashboard
// cards).
//
// Local midnights are day number × D − o with the one offset o of the call. Period
// arithmetic is checked: a period that 64-bit milliseconds cannot hold fails with
// `kPeriodOutOfRange` instead of wrapping.
//
// Everything here opens the database: run it on the blocking pool.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"
#include "base/sqlite_db.hpp"

namespace quorvi::usage::queries {

inline constexpr std::string_view kPeriodOutOfRange = "usage period is out of range";

struct Totals {
  std::int64_t up = 0, down = 0, proxy = 0, direct = 0, total = 0;
};
struct Point {
  std::int64_t proxy = 0, direct = 0, total = 0;
};
using Heat = std::array<std::array<std::int64_t, 24>, 7>;  // Monday first, local hours

struct RankItem {
  std::string name;
  std::int64_t up = 0, down = 0, total = 0, proxy_bytes = 0;
  bool mostly_proxy = false;
  std::string extra;
  std::int64_t hits = 0, sub_count = 0;
};

nlohmann::json to_json(const Totals& totals);
nlohmann::json to_json(const Point& point);
nlohmann::json to_json(const Heat& heat);
nlohmann::json to_json(const RankItem& item);

using Connection = base::sqlite_db::Connection;

// Hours overlapping [start, end), in full.
Result<Totals> query_totals(Connection& conn, std::int64_t start, std::int64_t end);
// `n` points, one per local day from the local midnight at or before `start`.
Result<std::vector<Point>> query_daily(Connection& conn, std::int64_t start, int n, std::int64_t offset);
// The seven local days ending with the day of `instant`.
Result<Heat> query_week_heat(Connection& conn, std::int64_t instant, std::int64_t offset);
// Up to `limit` names of `dimension` over the local days from that of `start` to that
// of end − 1, largest first.
Result<std::vector<RankItem>> query_ranking(Connection& conn, std::int64_t dimension, std::int64_t start,
                                            std::int64_t end, std::int64_t limit, std::int64_t offset);

// The snapshot's arguments from the request's array: a missing or non-object argument,
// a non-text `range` and non-integer numbers give the defaults ("day", 0, 1, 6);
// `offset` is clamped to the signed 32-bit range and `rankLimit` to 1..100.
// Months and years that far away have no instant in 64-bit milliseconds: the snapshot
// then takes the furthest month or year that has (`kMaxMonthOffset`, `kMaxYearOffset`).
struct SnapshotArgs {
  std::string range = "day";
  std::int64_t offset = 0;
  std::int64_t rank_dim = 1;
  std::int64_t rank_limit = 6;
};
SnapshotArgs snapshot_args(const nlohmann::json& args);
inline constexpr std::int64_t kMaxMonthOffset = 1'200'000'000;
inline constexpr std::int64_t kMaxYearOffset = 100'000'000;
// `offset` clamped for `range` as above (days and weeks keep the whole 32-bit range).
std::int64_t reachable_offset(std::string_view range, std::int64_t offset);

struct Period {
  std::int64_t start = 0, end = 0;
  int buckets = 24;
};
// The period of `range` shifted by `offset` periods, at time `t` under local offset `o`:
// a day of 24 hourly buckets (any other range text), a week from Monday (7), a month (one
// per day) or a year (12).
Result<Period> period_of(std::string_view range, std::int64_t offset, std::int64_t t, std::int64_t o);
// The local midnights of the first of each month, January of `year` to January after.
Result<std::vector<std::int64_t>> month_boundaries(std::int64_t year, std::int64_t offset);
// The month (0..11) of the year whose boundaries are `bounds` that holds `at`; none
// before the year.
std::optional<std::size_t> year_bucket(const std::vector<std::int64_t>& bounds, std::int64_t at);

// The compat answers ({data, success}); `args` is the request's array.
Result<nlohmann::json> handle_query_snapshot(App& app, const nlohmann::json& args);
Result<nlohmann::json> handle_query_widget(App& app, const nlohmann::json& args);

}  // namespace quorvi::usage::queries
