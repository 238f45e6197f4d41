#include "backup/lan_protocol.hpp"

namespace quorvi::backup::lan_protocol {

using nlohmann::json;

bool is_known_magic(const std::optional<std::string>& magic) {
  return magic && (*magic == kMagic || *magic == kLegacyMagic);
}

std::optional<std::uint64_t> whole(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> whole_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : whole(*it);
}

bool is_unsigned(const json& object, const char* key, std::uint64_t value) {
  return whole_member(object, key) == value;
}

bool has_text(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace quorvi::backup::lan_protocol
