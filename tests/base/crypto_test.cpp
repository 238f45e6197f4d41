// The crypto module against published SHA-256 vectors, streaming against one shot, and
// AES-256-GCM sealing that only the right key opens.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.hpp"

namespace quorvi::base::crypto {
namespace {

TEST(Crypto, Sha256KnownVectorsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string text(100000, 'q');
  Sha256 streamed;
  for (std::size_t i = 0; i < text.size(); i += 777) streamed.update(std::string_view(text).substr(i, 777));
  EXPECT_EQ(streamed.finish(), sha256(text));
}

TEST(Crypto, SealedBytesOpenOnlyWithTheirKey) {
  const std::string key(32, 'k');
  auto sealed = aes_256_gcm_seal(key, "secret text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kGcmNonceSize + 11 + kGcmTagSize);
  EXPECT_EQ(*aes_256_gcm_open(key, *sealed, "short", "bad"), "secret text");
  EXPECT_EQ(aes_256_gcm_open(std::string(32, 'x'), *sealed, "short", "bad").error(), "bad");
  std::string damaged = *sealed;
  damaged[kGcmNonceSize] ^= 1;
  EXPECT_EQ(aes_256_gcm_open(key, damaged, "short", "bad").error(), "bad");
  EXPECT_EQ(aes_256_gcm_open(key, sealed->substr(0, kGcmNonceSize), "short", "bad").error(), "short");
  EXPECT_NE(*random_bytes(16), *random_bytes(16));
}

}  // namespace
}  // namespace quorvi::base::crypto
