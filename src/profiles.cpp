/*
 * Checks a User-Agent preset key by exact comparison with a fixed list, so empty text or another
 * letter case is refused.
 */
#include "profiles.hpp"

#include <array>

namespace quorvi::profiles {

bool allowed_subscription_ua_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kPresets = {"Clash", "Mihomo", "Chrome", "Quorvi", "MihomoParty"};
  for (auto preset : kPresets) {
    if (key == preset) return true;
  }
  return false;
}

}  // namespace quorvi::profiles
