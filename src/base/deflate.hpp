#pragma once
// Raw deflate (RFC 1951, no zlib or gzip wrapper) of a text, for handing large texts to
// a reader that inflates them itself, such as a page's DecompressionStream("deflate-raw").
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::base::deflate {

// `input` packed at the fastest level: a large JSON text shrinks to a tenth or less at
// a fraction of the cost of the slower levels. None when zlib fails (out of memory).
std::optional<std::string> pack_raw(std::string_view input);

}  // namespace quorvi::base::deflate
