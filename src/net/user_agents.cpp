/*
 * Maps the stored preset name to the User-Agent text sent for it, passing on a storage error but
 * falling back to a default for unusable values.
 */
#include "net/user_agents.hpp"

#include "base/text_util.hpp"
#include "storage/storage.hpp"

namespace quorvi::net::user_agents {

bool allowed_preset(std::string_view key) {
  return key == "MihomoParty" || key == "Mihomo" || key == "Chrome" || key == "Quorvi" || key == "Clash";
}

std::string user_agent_for_key(std::string_view key) {
  if (key == "Mihomo") return "Mihomo/1.14.0";
  if (key == "Chrome")
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/91.0.4472.124 Safari/537.36";
  // Literal concatenation: QUORVI_VERSION must expand to a string literal.
  if (key == "Quorvi") return "Quorvi/" QUORVI_VERSION;
  if (key == "Clash") return "Clash/2.0.0";
  // MihomoParty has no branch of its own and lands here, as does an unknown or differently cased
  // name.
  return "clash.meta";
}

Result<std::string> safe_subscription_user_agent() {
  auto stored = storage::setting(kSettingKey, std::string(kDefaultPreset));
  if (!stored) return fail(stored.error());
  // A stored value of another JSON type counts as the default preset, not as an error.
  const std::string key = stored->is_string() ? stored->get<std::string>() : std::string(kDefaultPreset);
  return user_agent_for_key(base::text_util::trim_unicode_whitespace(key));
}

}  // namespace quorvi::net::user_agents
