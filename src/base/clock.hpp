#pragma once
// Wall-clock time as the stored records and the pages count it.
#include <cstdint>

namespace quorvi::base::clock {

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_millis();

}  // namespace quorvi::base::clock
