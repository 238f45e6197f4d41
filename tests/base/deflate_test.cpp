#include "base/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

// zlib's own raw inflate, as the page's DecompressionStream("deflate-raw") reads it.
std::string inflate_raw(const std::string& packed, std::size_t expected) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // the stream ends exactly at the packed text's end
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(Deflate, PackedTextsInflateToTheSameBytes) {
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');  // does not shrink: the output grows past its first room
  for (auto& c : noise) c = static_cast<char>(random());
  std::string proxies = "{";
  for (int i = 0; i < 40000; ++i) proxies += "\"node-" + std::to_string(i) + "\":{\"type\":\"Shadowsocks\",\"udp\":true},";
  proxies += "}";
  for (const std::string& text : {std::string(), std::string("x"), std::string("\0\xff\x80", 3), noise, proxies}) {
    const auto packed = quorvi::base::deflate::pack_raw(text);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(inflate_raw(*packed, text.size()), text);
  }
  EXPECT_LT(quorvi::base::deflate::pack_raw(proxies)->size(), proxies.size() / 8);
}

}  // namespace
