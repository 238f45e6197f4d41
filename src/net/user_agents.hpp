#pragma once
// The subscription User-Agent presets: the names the settings accept and the header
// each one sends. Subscription servers tailor their answer to the client they see, so
// the user picks one of these by name (setting "subscription-ua").
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::net::user_agents {

inline constexpr std::string_view kSettingKey = "subscription-ua";
inline constexpr std::string_view kDefaultPreset = "MihomoParty";

// True for exactly "MihomoParty", "Mihomo", "Chrome", "Quorvi" and "Clash".
bool allowed_preset(std::string_view key);

// The header of a preset name; any other name sends the default ("clash.meta").
std::string user_agent_for_key(std::string_view key);

// The header for the stored preset (`subscription-ua`, default "MihomoParty"); the
// settings store's error when it cannot be read.
Result<std::string> safe_subscription_user_agent();

}  // namespace quorvi::net::user_agents
