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

}  // namespace quorvi::base::base64
