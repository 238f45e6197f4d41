#include "base/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace quorvi::base::deflate {

namespace {

// The output grows by this much at a time, so only the room that is written is ever
// touched (a string resized to a bound up front writes zeros over all of it).
constexpr std::size_t kStep = std::size_t{256} << 10;
// zlib counts in 32-bit units: longer input is handed over in slices of this size.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool pack(z_stream& z, std::string& out, std::string_view input) {
  std::size_t offered = 0;
  for (;;) {
    if (z.avail_in == 0 && offered < input.size()) {
      const std::size_t n = std::min(kSlice, input.size() - offered);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offered));
      z.avail_in = static_cast<uInt>(n);
      offered += n;
    }
    const std::size_t used = out.size();
    out.resize(used + kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(kStep);
    const bool last = offered == input.size() && z.avail_in == 0;
    const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    out.resize(used + (kStep - z.avail_out));
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
  }
}

}  // namespace

std::optional<std::string> pack_raw(std::string_view input) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  const bool ok = pack(z, out, input);
  deflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quorvi::base::deflate
