#include "base/json_members.hpp"

namespace quorvi::base::json_members {

using nlohmann::json;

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

}  // namespace quorvi::base::json_members
