#include "backup/lan_protocol.hpp"

#include "base/json_members.hpp"

namespace quorvi::backup::lan_protocol {

using nlohmann::json;
using base::json_members::whole_member;

bool is_known_magic(const std::optional<std::string>& magic) {
  return magic && (*magic == kMagic || *magic == kLegacyMagic);
}

bool is_unsigned(const json& object, const char* key, std::uint64_t value) {
  return whole_member(object, key) == value;
}

bool has_text(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace quorvi::backup::lan_protocol
