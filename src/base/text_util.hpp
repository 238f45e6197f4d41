#pragma once
// Text helpers on UTF-8 byte strings from outside: Unicode white space (what "trim"
// means everywhere in this code base), byte-order marks, ASCII case and strict decimal
// numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::base::text_util {

// True for the code points counted as white space in user input: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// The UTF-8 length of the white-space character at the start of `text`, or 0. Bytes
// that are not valid UTF-8 are never white space.
std::size_t leading_space_length(std::string_view text);

// `text` without white space (as above) at either end, or at one end.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// Trims, removes every leading byte-order mark (U+FEFF), and trims again.
std::string_view strip_edges(std::string_view text);

// The pieces of `text` between runs of white space, without empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Every white-space character removed.
std::string remove_spaces(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// An optional "+" and decimal digits only (no spaces), without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// An optional "+" or "-" and decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text);

// A file name from a user's name: the ten characters "%*/:<>?\| replaced by "_",
// trimmed, then every control character left (U+0000..U+001F, U+007F) replaced by "_"
// too, so that a NUL can never cut the name short where the system reads it; empty
// gives "subscription_<Unix ms>". Profiles and converted subscriptions are stored under
// such names.
std::string sanitize_file_name(std::string_view name);

// True when the text holds a NUL byte: such a text cannot name a file (the system
// would read only the part before the NUL).
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// True when the text holds a control character (U+0000..U+001F or U+007F), as no
// name or id of ours may.
bool has_control_char(std::string_view text);

}  // namespace quorvi::base::text_util
