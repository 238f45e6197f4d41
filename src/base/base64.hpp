#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
// The decoder is strict: the length must be a multiple of 4, padding canonical, the
// unused bits of the last group zero, and nothing else (no white space, no line
// breaks) may appear. Each fault has its own text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::base::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encode_append(std::string& out, std::string_view bytes);
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// The URL-safe alphabet ("-" and "_") without "=" padding, as DNS over HTTPS and other
// URL parameters carry bytes.
std::string encode_url_unpadded(std::string_view bytes);

Result<std::string> decode(std::string_view text);

// What decode(text) answers, without keeping the bytes: the decoded length, or decode's
// own error text. Lets a caller check a large text before it starts writing anything.
Result<std::size_t> decoded_length(std::string_view text);

// decode() into `out`, which has room for text.size() / 4 * 3 bytes; the number of bytes
// written, or decode's error text (with `out` then left in an unspecified state). A text
// cut into slices whose lengths are multiples of 4 decodes slice by slice.
Result<std::size_t> decode_into(std::string_view text, char* out);

// Encodes bytes that arrive in pieces: after finish(), `out` has gained exactly
// encode() of all the pieces joined.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void add(std::string_view bytes);
  // The last group, padded; nothing may be added afterwards.
  void finish();

 private:
  std::string& out_;
  char carry_[3] = {};  // a group still short of its third byte
  std::size_t carried_ = 0;
};

}  // namespace quorvi::base::base64
