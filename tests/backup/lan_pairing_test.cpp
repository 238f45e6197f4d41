// Pairing codes, transfer keys and proofs against known answers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "backup/lan_pairing.hpp"
#include "backup/lan_protocol.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"

namespace quorvi::test {
namespace {

using nlohmann::json;

// Gives 32 consecutive byte values, the length of an X25519 key: 0x01 yields 01 to 20 and 0x21
// yields 21 to 40, so the two private keys share no byte.
std::string bytes_from(int first) {
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

// Reads two digits per byte, so the input must have an even number of hex digits; stoi throws if a
// pair does not start with one.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(LanPairing, KnownAnswer) {
  namespace crypto = base::crypto;
  namespace lan = backup::lan_pairing;
  auto receiver = crypto::x25519_keypair_from_private(bytes_from(0x01));
  auto sender = crypto::x25519_keypair_from_private(bytes_from(0x21));
  ASSERT_TRUE(receiver && sender);
  EXPECT_EQ(base::base64::encode(receiver->public_key), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
  EXPECT_EQ(base::base64::encode(sender->public_key), "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns=");
  const std::string session = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // Each side combines its own private key with the other's public key. Both must reach the same
  // secret, so the steps below use only z.
  auto z = crypto::x25519_shared_secret(sender->private_key, receiver->public_key);
  auto z2 = crypto::x25519_shared_secret(receiver->private_key, sender->public_key);
  ASSERT_TRUE(z && z2);
  EXPECT_EQ(*z, *z2);
  auto keys = lan::derive_transfer_keys(*z, session, "004213", backup::lan_protocol::kLabel);
  ASSERT_TRUE(keys);
  EXPECT_EQ(crypto::hex(keys->enc), "e535377f3f35ee7eb814ebe6f602a1eef61c50c3e3d81412f81174432609230c");
  EXPECT_EQ(lan::pairing_proof(keys->mac, session, receiver->public_key, sender->public_key),
            "542d509010c161f21cb51fd804571c77ac445599ca95ee34d4f51d4d40da04e2");
  // Only the label differs from the derivation above, and that alone leads to another proof.
  auto legacy = lan::derive_transfer_keys(*z, session, "004213", backup::lan_protocol::kLegacyLabel);
  EXPECT_EQ(lan::pairing_proof(legacy->mac, session, receiver->public_key, sender->public_key),
            "acd4ae22aeaf92a0676a3026ac2e72f714fe04e3aa5aed98b348284bf748edb4");
  // A low-order peer key gives the all-zero secret, which is refused.
  EXPECT_FALSE(crypto::x25519_shared_secret(sender->private_key, std::string(32, '\0')));
  // The code has exactly six digits: 4213 is padded with zeros in front, and 4294967295 keeps its
  // last six, 967295.
  EXPECT_EQ(lan::pairing_code_text(4213), "004213");
  EXPECT_EQ(lan::pairing_code_text(4294967295u), "967295");
  // The label goes into the key derivation, so one byte more or less would change the keys.
  EXPECT_EQ(backup::lan_protocol::kLabel.size(), 15u);
  EXPECT_EQ(backup::lan_protocol::kLegacyLabel.size(), 17u);
}

}  // namespace
}  // namespace quorvi::test
