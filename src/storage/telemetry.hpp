#pragma once
// Local records: the calendar-day key that dated records share.
#include <string>

namespace quorvi::storage::telemetry {

// Today's local date "YYYY-MM-DD"; the UTC date when the local time is unknown.
std::string today_key();

}  // namespace quorvi::storage::telemetry
