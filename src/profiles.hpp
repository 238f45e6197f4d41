#pragma once
// Profiles and subscriptions: the profile store, the active profile, imports and
// downloads. For now only the User-Agent preset check that the settings commands use.
#include <string_view>

namespace quorvi::profiles {

// True exactly for the preset keys "Clash", "Mihomo", "Chrome", "Quorvi" and
// "MihomoParty" (whole text, case-sensitive; the caller trims).
bool allowed_subscription_ua_key(std::string_view key);

}  // namespace quorvi::profiles
