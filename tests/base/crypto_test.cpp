// The crypto module against published SHA-256 vectors, streaming against one shot, and
// AES-256-GCM sealing that only the right key opens.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/crypto.hpp"

namespace quorvi::base::crypto {
namespace {

TEST(Crypto, Sha256KnownVectorsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string text(100000, 'q');
  Sha256 streamed;
  // 777 is not a multiple of SHA-256's 64-byte block (12 * 64 + 9), so pieces straddle block
  // borders. substr clips the last one to the 544 bytes that remain.
  for (std::size_t i = 0; i < text.size(); i += 777) streamed.update(std::string_view(text).substr(i, 777));
  EXPECT_EQ(streamed.finish(), sha256(text));
}

TEST(Crypto, SealedBytesOpenOnlyWithTheirKey) {
  const std::string key(32, 'k');
  auto sealed = aes_256_gcm_seal(key, "secret text");
  ASSERT_TRUE(sealed);
  // The layout is nonce, ciphertext, tag. GCM adds no padding, so the 11 bytes of text stay 11
  // bytes.
  EXPECT_EQ(sealed->size(), kGcmNonceSize + 11 + kGcmTagSize);
  // The last two arguments are the caller's error texts: the first is returned for input too short
  // to hold a nonce and a tag, the second when authentication fails.
  EXPECT_EQ(*aes_256_gcm_open(key, *sealed, "short", "bad"), "secret text");
  EXPECT_EQ(aes_256_gcm_open(std::string(32, 'x'), *sealed, "short", "bad").error(), "bad");
  std::string damaged = *sealed;
  // Flips one bit in the first ciphertext byte, just past the nonce.
  damaged[kGcmNonceSize] ^= 1;
  EXPECT_EQ(aes_256_gcm_open(key, damaged, "short", "bad").error(), "bad");
  EXPECT_EQ(aes_256_gcm_open(key, sealed->substr(0, kGcmNonceSize), "short", "bad").error(), "short");
  EXPECT_NE(*random_bytes(16), *random_bytes(16));
}

// Pieces of any size give the one-shot form's bytes; a damaged piece or tag fails only
// at the end.
TEST(Crypto, StreamedGcmMatchesTheOneShotFormAndChecksTheTag) {
  const std::string key(32, 'k');
  std::string text;
  // The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes.
  // At 70000 bytes even the largest piece below, 65536, leaves a second update of 4464.
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>(i * 7 + i / 251));
  auto sealed = aes_256_gcm_seal(key, text);
  ASSERT_TRUE(sealed);
  const std::string nonce = sealed->substr(0, kGcmNonceSize);
  const std::string cipher = sealed->substr(kGcmNonceSize, text.size());
  const std::string tag = sealed->substr(kGcmNonceSize + text.size());
  // 1 and 1000 do not line up with the 16-byte AES block, so cipher state must carry over between
  // updates; 16 and 65536 do line up.
  for (std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{1000}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    // The nonce is used again only to reproduce the same bytes. Outside such a comparison, a GCM
    // nonce must not repeat under one key.
    auto seal = Gcm::seal(key, nonce);
    ASSERT_TRUE(seal);
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); i += piece) {
      ASSERT_TRUE(seal->update(std::string_view(text).substr(i, piece), out.data() + i));
    }
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(*seal->finish_seal(), tag);
    auto open = Gcm::open(key, nonce);
    ASSERT_TRUE(open);
    for (std::size_t i = 0; i < out.size(); i += piece) {
      // in place, as a receiver decrypts its buffer
      ASSERT_TRUE(open->update(std::string_view(out).substr(i, piece), out.data() + i));
    }
    EXPECT_EQ(out, text);
    EXPECT_TRUE(open->finish_open(tag));
  }
  std::string damaged = cipher;
  damaged[5000] ^= 1;
  // The three cases are a changed ciphertext, a wrong tag of full length and a right tag cut to 15
  // bytes. update() succeeds in all of them and has already written output, so a caller must not
  // rely on that output until finish_open() returns true.
  for (const auto& [body, mac] :
       {std::pair{damaged, tag}, std::pair{cipher, std::string(16, '\0')}, std::pair{cipher, tag.substr(0, 15)}}) {
    auto open = Gcm::open(key, nonce);
    std::string out(body.size(), '\0');
    ASSERT_TRUE(open->update(body, out.data()));
    EXPECT_FALSE(open->finish_open(mac));
  }
  // A nonce or key one byte short is refused when the object is made, before any data is passed.
  EXPECT_FALSE(Gcm::seal(key, nonce.substr(1)));
  EXPECT_FALSE(Gcm::open(key.substr(1), nonce));
}

}  // namespace
}  // namespace quorvi::base::crypto
