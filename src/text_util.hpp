#pragma once
// Small text helpers for UTF-8 input from outside: Unicode white space (the
// White_Space property, as "trim" means everywhere in this code base), byte-order
// marks, ASCII case and strict decimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::text {

// The UTF-8 length of the White_Space character at the start of `text`, or 0.
std::size_t leading_space_length(std::string_view text);
// The UTF-8 length of the White_Space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// Trims, removes every leading byte-order mark (U+FEFF), and trims again.
std::string_view strip_edges(std::string_view text);

// Every White_Space character removed.
std::string remove_spaces(std::string_view text);

std::string ascii_lower(std::string_view text);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// An optional "+" and decimal digits only (no spaces), without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// An optional "+" or "-" and decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace quorvi::text
