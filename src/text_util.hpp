#pragma once
// Text helpers on UTF-8 byte strings.
#include <string_view>

namespace quorvi::text_util {

// True for the code points counted as white space in user input: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// `text` without white space (as above) at either end. Bytes that are not valid UTF-8
// are never white space, so trimming stops at them.
std::string_view trim_unicode_whitespace(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace quorvi::text_util
