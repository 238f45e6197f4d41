#include "text_util.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvi::text_util {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// White space occupies one to three bytes; these decode exactly the forms that can be
// white space (other sequences answer 0 and so never match).
std::size_t space_len_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (b(i) < 0x80) return is_unicode_whitespace(b(i)) ? 1 : 0;
  if (b(i) == 0xC2 && i + 1 < s.size()) {
    const char32_t c = b(i + 1);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  if ((b(i) == 0xE1 || b(i) == 0xE2 || b(i) == 0xE3) && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    const char32_t c = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return is_unicode_whitespace(c) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t space_len_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_len_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_len_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t n = space_len_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

}  // namespace quorvi::text_util
