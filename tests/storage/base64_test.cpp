#include <gtest/gtest.h>

#include <random>

#include "base/base64.hpp"

using quorvi::base::base64::decode;
using quorvi::base::base64::encode;

TEST(Base64, RfcVectorsAndRoundTrips) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(encode(plain), text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, plain);
  }
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, StrictDecoderNamesEachFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9", "invalid Base64: length 3 is not a multiple of 4"},
      {"Zm9vYg=", "invalid Base64: length 7 is not a multiple of 4"},
      {"AB==", "invalid Base64: non-zero trailing bits at offset 3"},
      {"Zm9vAB==", "invalid Base64: non-zero trailing bits at offset 7"},
      {"ABC=", "invalid Base64: non-zero trailing bits at offset 3"},
      {"Zm9v\nYmFy", "invalid Base64: length 9 is not a multiple of 4"},
      {"Zm9\nYmFy", "invalid Base64: invalid character byte 0x0a at offset 3"},
      {"Zm 9", "invalid Base64: invalid character byte 0x20 at offset 2"},
      {"Zm-_", "invalid Base64: invalid character '-' at offset 2"},
      {"Zg==Zm9v", "invalid Base64: misplaced padding at offset 2"},
      {"A===", "invalid Base64: misplaced padding at offset 1"},
      {"====", "invalid Base64: misplaced padding at offset 0"},
      {"Zm=v", "invalid Base64: misplaced padding at offset 2"},
  };
  for (auto [text, error] : cases) {
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}
