/*
 * Looks up object members so that a missing key or a wrong type gives none instead of an
 * exception; the getters by key start from member and add their own type test.
 */
#include "base/json_members.hpp"

namespace quorvi::base::json_members {

using nlohmann::json;

// The pointer leads into object, so it holds only while that member stays in place.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_ref(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (const std::string* text = text_ref(object, key)) return *text;
  return std::nullopt;
}

std::optional<std::uint64_t> whole(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed 5 gives 5 and a signed -1 gives none, so the cast cannot wrap.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> whole_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value ? whole(*value) : std::nullopt;
}

}  // namespace quorvi::base::json_members
