#include "base/base64.hpp"
#include "base/text_format.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvi::base::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string describe_byte(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return format_text("'{}'", static_cast<char>(c));
  static constexpr char hex[] = "0123456789abcdef";
  return format_text("byte 0x{}{}", hex[c >> 4], hex[c & 15]);
}

// The first fault in a group that did not decode cleanly.
std::string group_fault(std::string_view text, std::size_t start, bool last) {
  for (std::size_t k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(text[start + k]);
    if (c == '=') {
      // Padding is allowed only as the last one or two characters of the text.
      const bool tail_ok = last && k >= 2 && (k == 3 || text[start + 3] == '=');
      if (!tail_ok) return format_text("invalid Base64: misplaced padding at offset {}", start + k);
      continue;
    }
    if (kDecode[c] == kInvalid)
      return format_text("invalid Base64: invalid character {} at offset {}", describe_byte(c), start + k);
  }
  return format_text("invalid Base64: non-zero trailing bits at offset {}", start + 3);
}

}  // namespace

void encode_append(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t base = out.size();
  out.resize(base + encoded_size(n));
  char* o = out.data() + base;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::string encode_url_unpadded(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

namespace {

std::string length_fault(std::size_t n) { return format_text("invalid Base64: length {} is not a multiple of 4", n); }

// The number of "=" at the end of a text whose length is a non-zero multiple of 4.
std::size_t padding(const unsigned char* p, std::size_t n) {
  if (p[n - 1] != '=') return 0;
  return p[n - 2] == '=' ? 2 : 1;
}

// Decodes a text whose length is a non-zero multiple of 4 and which ends in `pad` "="
// into `o`, which has room for the decoded bytes.
VoidResult decode_groups(std::string_view text, std::size_t pad, unsigned char* o) {
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());

  // Every full group but the last one: four alphabet characters.
  const std::size_t body = n - 4;
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    // Valid values are 0..63; kInvalid has the two top bits set.
    if (((a | b | c | d) & 0xC0) != 0) return fail(group_fault(text, i, false));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }

  // The last group, with its padding.
  const unsigned char* q = p + body;
  const std::uint32_t a = kDecode[q[0]], b = kDecode[q[1]];
  const std::uint32_t c = pad == 2 ? 0 : kDecode[q[2]];
  const std::uint32_t d = pad >= 1 ? 0 : kDecode[q[3]];
  if (((a | b | c | d) & 0xC0) != 0) return fail(group_fault(text, body, true));
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  const std::uint32_t unused_mask = pad == 2 ? 0xFFFF : pad == 1 ? 0xFF : 0;
  if ((v & unused_mask) != 0) return fail(group_fault(text, body, true));
  o[0] = static_cast<unsigned char>(v >> 16);
  if (pad < 2) o[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) o[2] = static_cast<unsigned char>(v);
  return {};
}

// Whether every byte is one of the 64 alphabet characters. Range tests in fixed blocks
// rather than the table, so the compiler checks a block's bytes side by side.
bool alphabet_only(const unsigned char* p, std::size_t n) {
  constexpr std::size_t kBlock = 32;
  unsigned char bad = 0;
  std::size_t i = 0;
  auto outside = [](unsigned char c) -> unsigned char {
    const bool in = static_cast<unsigned char>(c - 'A') < 26 || static_cast<unsigned char>(c - 'a') < 26 ||
                    static_cast<unsigned char>(c - '0') < 10 || c == '+' || c == '/';
    return in ? 0 : 1;
  };
  for (; i + kBlock <= n; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) bad |= outside(p[i + k]);
  }
  for (; i < n; ++i) bad |= outside(p[i]);
  return bad == 0;
}

}  // namespace

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(length_fault(text.size()));  // before allocating
  std::string out(text.size() / 4 * 3, '\0');
  auto written = decode_into(text, out.data());
  if (!written) return fail(std::move(written.error()));
  out.resize(*written);
  return out;
}

Result<std::size_t> decode_into(std::string_view text, char* out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return fail(length_fault(n));
  if (n == 0) return 0;
  const std::size_t pad = padding(reinterpret_cast<const unsigned char*>(text.data()), n);
  if (auto done = decode_groups(text, pad, reinterpret_cast<unsigned char*>(out)); !done) {
    return fail(std::move(done.error()));
  }
  return n / 4 * 3 - pad;
}

Result<std::size_t> decoded_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return fail(length_fault(n));
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t pad = padding(p, n);
  unsigned char last[3];
  if (alphabet_only(p, n - 4) && decode_groups(text.substr(n - 4), pad, last)) return n / 4 * 3 - pad;
  // Something is wrong: the decoder finds the first fault and names it.
  auto decoded = decode(text);
  if (!decoded) return fail(std::move(decoded.error()));
  return decoded->size();
}

void Encoder::add(std::string_view bytes) {
  if (carried_ > 0) {
    const std::size_t take = std::min(3 - carried_, bytes.size());
    std::memcpy(carry_ + carried_, bytes.data(), take);
    carried_ += take;
    bytes.remove_prefix(take);
    if (carried_ < 3) return;
    encode_append(out_, std::string_view(carry_, 3));
    carried_ = 0;
  }
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  encode_append(out_, bytes.substr(0, whole));
  carried_ = bytes.size() - whole;
  std::memcpy(carry_, bytes.data() + whole, carried_);
}

void Encoder::finish() {
  encode_append(out_, std::string_view(carry_, carried_));
  carried_ = 0;
}

}  // namespace quorvi::base::base64
