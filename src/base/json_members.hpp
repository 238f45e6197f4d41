#pragma once
// Reading members of JSON objects that came from outside: a value that is not an
// object has no members, and a member of the wrong type counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvi::base::json_members {

// The member `key` of `object`, or none.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The text member `key` of `object` in place, or none (no copy: for hot paths).
const std::string* text_ref(const nlohmann::json& object, std::string_view key);
// The text member `key` of `object`, or none.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// A whole number of 0 or more (JSON parsers keep positive numbers unsigned, JSON made
// in code may hold them signed); none for anything else, floats included.
std::optional<std::uint64_t> whole(const nlohmann::json& value);
// `whole` of the member `key` of `object`, or none.
std::optional<std::uint64_t> whole_member(const nlohmann::json& object, std::string_view key);

}  // namespace quorvi::base::json_members
