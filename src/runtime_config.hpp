#pragma once
// The runtime settings overlay of the core's working configuration. For now it holds
// the core's mixed port and the reload caches' invalidation that the profile methods
// call; the rest of the working-configuration pipeline joins it here.
#include <cstdint>

namespace quorvi::runtime_config {

inline constexpr std::uint16_t kDefaultMixedPort = 7890;

// The core's mixed (HTTP and SOCKS) port: the `mixed-port` of the stored `kernel`
// settings when it is a usable port (a number, or a decimal text with an optional
// "+"), else the top-level `mixed-port` setting judged the same way, else 7890.
// Never fails; 0 is returned when a source holds it.
std::uint16_t mihomo_mixed_port();

// Drops the prepared working configurations so that the next start or reload builds
// them again. (No reload cache exists yet.)
void invalidate_runtime_work_config_cache();

}  // namespace quorvi::runtime_config
