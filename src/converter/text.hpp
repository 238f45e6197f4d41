#pragma once
// Text operations of the converter: Base64 and percent escapes, link splitting, the
// node readers and the query writer of written share links; and the small text and
// JSON helpers the converter's source files share.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_members.hpp"

namespace quorvi::converter {

// ---- Text operations ----------------------------------------------------------------

// Strict Base64 of UTF-8 text: whitespace removed, "-" read as "+", "_" as "/",
// padding added; canonical padding and zero unused bits required.
std::optional<std::string> decode_base64_text(std::string_view text);
// "%XX" escapes decoded ("+" stays "+"); the input unchanged when the result is not UTF-8.
std::string decode_url_text(std::string_view text);
// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

using QueryMap = std::unordered_map<std::string, std::string>;

struct SplitUri {
  std::string main;  // before the query and the fragment
  QueryMap query;
  std::string name;  // the decoded fragment, empty without one
};
std::optional<SplitUri> converter_split_uri(std::string_view link, std::string_view prefix);
QueryMap converter_query_map(std::string_view query);

struct UserHostPort {
  std::string user;  // percent-decoded
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
};
std::optional<UserHostPort> converter_split_user_host_port(std::string_view text);

// ---- Node readers ---------------------------------------------------------------------

std::optional<std::string_view> proxy_str(const nlohmann::json& node, std::string_view key);
std::optional<std::uint64_t> proxy_u64(const nlohmann::json& node, std::string_view key);
std::optional<std::string_view> converter_sni(const nlohmann::json& node);
std::optional<std::string_view> converter_ws_host(const nlohmann::json& node);
std::optional<std::string_view> converter_ws_path(const nlohmann::json& node);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs with a blank value are dropped; the rest percent-encoded and joined with "&".
std::string converter_join_query(const QueryPairs& pairs);
// sni, allowInsecure, type, and for WebSocket path and host.
std::string converter_uri_query(const nlohmann::json& node);

}  // namespace quorvi::converter

// Helpers for the converter's own source files.
namespace quorvi::converter::detail {

// Unicode white space (the White_Space property) at both ends removed.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The text of a JSON text value that is not blank.
std::optional<std::string_view> non_blank(const nlohmann::json* value);
// An optional "+", then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The member of an object, or null (also for a value that is not an object).
using base::json_members::member;
// The boolean true (a text "true" or the number 1 are not).
bool is_true(const nlohmann::json* value);

// Unique node names: a base name is used as it is while free, otherwise followed by
// " 2", " 3", ... The next number to try is kept per base name, so a long list of equal
// names costs linear time.
class UniqueNames {
 public:
  UniqueNames();  // the group and policy names are taken from the start
  // The same, with further names taken from the start.
  explicit UniqueNames(std::span<const std::string_view> also_reserved);
  std::string claim(std::string base);
  // Room for `count` more names, so a long list is not rehashed as it grows.
  void reserve(std::size_t count);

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

}  // namespace quorvi::converter::detail
