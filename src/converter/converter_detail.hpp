#pragma once
// Helpers shared by the converter's source files; not for use outside the converter.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "converter/converter.hpp"

namespace quorvi::converter::detail {

// Unicode white space (the White_Space property) at both ends removed.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The text of a JSON text value that is not blank.
std::optional<std::string_view> non_blank(const nlohmann::json* value);
// An optional "+", then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The member of an object, or null (also for a value that is not an object).
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The boolean true (a text "true" or the number 1 are not).
bool is_true(const nlohmann::json* value);

// The tags of the fixed sing-box outbounds. sing-box refuses a document in which two
// outbounds share a tag, so node names for that target keep clear of these.
inline constexpr std::string_view kSingBoxFixedTags[] = {"proxy", "auto", "direct", "block", "dns-out"};

// Unique node names: a base name is used as it is while free, otherwise followed by
// " 2", " 3", ... The next number to try is kept per base name, so a long list of equal
// names costs linear time.
class UniqueNames {
 public:
  UniqueNames();  // the group and policy names are taken from the start
  // The same, with further names taken from the start.
  explicit UniqueNames(std::span<const std::string_view> also_reserved);
  std::string claim(std::string base);

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, std::uint64_t> next_;
};

// Whether YAML reading of this text can find a node list: false when the first
// significant character is an ASCII letter or digit (so the root is a scalar or a
// mapping) and no `proxies` key can be spelled (no "proxies", no escapes). Saves
// running the YAML reader over long link lists.
bool may_hold_yaml_list(std::string_view text);
// Whether the root of this YAML text can be a sequence.
bool may_hold_yaml_sequence(std::string_view text);

// The core's YAML configuration of `nodes`, which are moved into the document for the
// write and handed back unchanged (saves copying every record).
Result<std::string> mihomo_yaml_borrowing(NodeList& nodes);

}  // namespace quorvi::converter::detail
