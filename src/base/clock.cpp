/*
 * Reads the system clock as an unsigned count of milliseconds.
 */
#include "base/clock.hpp"

#include <chrono>

namespace quorvi::base::clock {

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without the clamp, -1 would become 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quorvi::base::clock
