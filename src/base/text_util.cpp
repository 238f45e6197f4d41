/*
 * Trims, splits, folds, parses and sanitizes UTF-8 text byte by byte, without a locale. White
 * space is recognized by decoding one to three bytes at an edge and asking is_unicode_whitespace;
 * the trimming, splitting and space-removing functions all build on that test. Functions that
 * return views point into the caller's text, which must outlive them, while those that change
 * bytes return new strings. The number parsers share one digit routine and answer nullopt instead
 * of a partial or clipped value.
 */
#include "base/text_util.hpp"

#include <charconv>
#include <chrono>

namespace quorvi::base::text_util {
namespace {

// Decodes one well-formed UTF-8 sequence of exactly `n` bytes at `p`.
std::optional<char32_t> decode(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
  for (std::size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
  if (n == 2 && (p[0] & 0xE0) == 0xC0) return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (n == 3 && (p[0] & 0xF0) == 0xE0) return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return std::nullopt;  // White_Space has nothing beyond three bytes
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Checks the shape first, then lets from_chars convert and detect overflow. A leading "+" is
// removed because from_chars does not accept it, while "-" stays in `text` so that the value is
// read as negative and -2147483648 still fits 32 bits. "+-5" fails, since after the "+" the "-"
// counts as a non-digit.
template <class T>
std::optional<T> parse_digits(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  } else if (allow_minus && !text.empty() && text[0] == '-') {
    negative = true;
  }
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The UTF-8 length of the white-space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  // Tries the last one, two, then three bytes as one whole character. For U+3000 (E3 80 80) the
  // first two tries fail, as 80 cannot start a character, and the third matches.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + text.size() - n);
    if (auto c = decode(p, n); c && is_unicode_whitespace(*c)) return n;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t leading_space_length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (auto c = decode(p, n); c && is_unicode_whitespace(*c)) return n;
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view strip_edges(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return trim_unicode_whitespace(text);
}

std::string remove_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (std::size_t n = leading_space_length(text)) {
      text.remove_prefix(n);
      continue;
    }
    // Copy up to the next byte that could start a space character.
    std::size_t i = 1;
    // The four lead bytes cover the non-ASCII white space: C2 for U+0085 and U+00A0, E1 for
    // U+1680, E2 for U+2000 to U+205F, E3 for U+3000. A new entry in is_unicode_whitespace with
    // another lead byte must be added here, or it would be copied. A false stop, as at the euro
    // sign (E2 82 AC), only ends this chunk; the next one starts with that byte.
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3) break;
      ++i;
    }
    out.append(text.substr(0, i));
    text.remove_prefix(i);
  }
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    if (std::size_t n = leading_space_length(text)) {
      text.remove_prefix(n);
      continue;
    }
    // The first byte is known not to begin white space, so each piece has at least one byte.
    // Testing at every later byte cannot cut a valid character, because a continuation byte never
    // begins a match.
    std::size_t i = 1;
    while (i < text.size() && leading_space_length(text.substr(i)) == 0) ++i;
    pieces.push_back(text.substr(0, i));
    text.remove_prefix(i);
  }
  return pieces;
}

// Bytes of multi-byte characters lie outside A to Z, so they pass unchanged and the length stays
// the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_digits<std::uint64_t>(text, false); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_digits<std::uint32_t>(text, false); }
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_digits<std::int32_t>(text, true); }

namespace {

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20 without
  // this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '"':
      case '%':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': c = '_'; break;
      default: break;
    }
  }
  // Trimming comes before the control characters are replaced: a tab or newline at an edge is
  // dropped, while one inside becomes "_". Tab, "a/b", newline gives "a_b". The other way round
  // the edges would turn into underscores and stay. A name of slashes alone is not empty here, as
  // it has already become underscores.
  std::string trimmed(base::text_util::trim_unicode_whitespace(out));
  if (trimmed.empty()) return "subscription_" + std::to_string(unix_millis_now());
  for (char& c : trimmed) {
    if (is_control(c)) c = '_';
  }
  return trimmed;
}

bool has_control_char(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

}  // namespace quorvi::base::text_util
