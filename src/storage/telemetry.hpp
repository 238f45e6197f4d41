#pragma once
// Local records kept in quorvi.db: the calendar-day key that dated records share, and
// the per-day traffic history that the controller's traffic statistics feed.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace quorvi::storage::telemetry {

// Today's local date "YYYY-MM-DD"; the UTC date when the local time is unknown.
std::string today_key();

// Adds the two byte counts to today's `traffic_history` row (local date), inserting
// the row when missing; `updated_at` becomes now (Unix ms). Blocking (database).
VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download);

}  // namespace quorvi::storage::telemetry
