/*
 * Checks the Base64 code through its public calls: encode and decode on fixed pairs and random
 * bytes, the exact error texts, decoded_length and decode_into against decode, and the piecewise
 * Encoder against encode. The later tests take encode or decode as their reference, so a fault
 * there can show in several tests. Fixed seeds give the same random input in every run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"

using quorvi::base::base64::decode;
using quorvi::base::base64::encode;

TEST(Base64, RfcVectorsAndRoundTrips) {
  // The last two pairs reach the non-alphanumeric digits: fb ff splits into the six-bit values 62,
  // 63 and 60, written "+/8" plus one "=".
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
  // Lengths 0 to 199 pass through each remainder modulo 3, so no, one and two padding characters
  // all come up.
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, StrictDecoderNamesEachFault) {
  // The length is judged before the characters: nine characters with a newline report the length,
  // eight report the newline. In "AB==" the B is 000001 and only its top two bits carry data, so
  // the leftover 0001 is an error, reported at the group's last character.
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

// The checking and slice-by-slice forms answer exactly what decode() answers, wherever
// the fault sits: in the first group, in the blocks checked side by side, in the tail
// after them, or in the padded last group.
TEST(Base64, LengthAndIntoAgreeWithDecode) {
  std::mt19937 rng(11);
  std::string bytes(749, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  const std::string good = encode(bytes);  // 1000 characters, one "=" at the end
  std::vector<std::string> texts = {"", "Zg==", "Zm8=", "Zm9v", "Zm9", "AB==", "Zg==Zm9v", "====", good};
  // Offset 999 already holds "=", so that one variant stays valid and takes the success branch
  // below.
  for (std::size_t at : {0u, 1u, 31u, 32u, 63u, 500u, 991u, 995u, 996u, 998u, 999u}) {
    for (char bad : {'=', '-', '\n', '\0', '\x80'}) {
      std::string text = good;
      text[at] = bad;
      texts.push_back(std::move(text));
    }
  }
  for (const auto& text : texts) {
    const auto want = decode(text);
    const auto length = quorvi::base::base64::decoded_length(text);
    // Three bytes per group, ignoring padding: 750 for the 1000 characters of good, of which 749
    // count.
    std::string into(text.size() / 4 * 3, '\0');
    const auto written = quorvi::base::base64::decode_into(text, into.data());
    if (want) {
      ASSERT_TRUE(length) << text << ": " << length.error();
      ASSERT_TRUE(written) << text << ": " << written.error();
      EXPECT_EQ(*length, want->size());
      EXPECT_EQ(into.substr(0, *written), *want);
    } else {
      ASSERT_FALSE(length) << text;
      ASSERT_FALSE(written) << text;
      EXPECT_EQ(length.error(), want.error());
      EXPECT_EQ(written.error(), want.error());
    }
  }
}

TEST(Base64, EncoderJoinsPiecesOfAnySize) {
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1001u}) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string out = "head,";
    quorvi::base::base64::Encoder encoder(out);
    for (std::size_t at = 0; at < n;) {
      const std::size_t piece = std::min<std::size_t>(rng() % 5, n - at);  // empty pieces too
      encoder.add(std::string_view(bytes).substr(at, piece));
      at += piece;
    }
    // A last group of one or two bytes can be padded only once no more input can come, so out is
    // complete only after this call.
    encoder.finish();
    EXPECT_EQ(out, "head," + encode(bytes)) << n;
  }
}
