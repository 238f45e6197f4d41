/*
 * Creates and converts the values two devices pair with. `new_pairing` draws the receiver's
 * session id, key pair and code; `derive_transfer_keys` and `pairing_proof` must get identical
 * bytes on both ends, or the keys and proofs differ. `hex_bytes` and `public_key_bytes` therefore
 * turn text into raw bytes and refuse a wrong length. No state is kept here.
 */
#include "backup/lan_pairing.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/base64.hpp"

namespace quorvi::backup::lan_pairing {

using nlohmann::json;
namespace crypto = base::crypto;

namespace {

// Upper-case digits are refused too, which lets `hex_bytes` treat any character above '9' as a to
// f.
bool is_session_id(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> hex_bytes(std::string_view text) {
  if (!is_session_id(text)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // Two digits make one byte: "a3" is 10 * 16 + 3 = 163, so 32 digits give 16 bytes.
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

std::optional<std::string> public_key_bytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = base::base64::decode(value.get<std::string>());
  if (!bytes || bytes->size() != crypto::kX25519KeySize) return std::nullopt;
  return std::move(*bytes);
}

std::string pairing_code_text(std::uint32_t drawn) {
  char text[8];
  // Leading zeros are kept: 42 gives "000042", and 1234567 gives "234567".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(drawn % 1000000u));
  return text;
}

Result<TransferKeys> derive_transfer_keys(std::string_view shared_secret, std::string_view session_id,
                                          std::string_view code, std::string_view label) {
  // One 64-byte output is split in half, encryption key first; both ends must split it the same
  // way.
  auto okm = crypto::hkdf_sha256(shared_secret, session_id, std::string(code) + std::string(label), 64);
  if (!okm) return fail(std::move(okm.error()));
  return TransferKeys{okm->substr(0, 32), okm->substr(32, 32)};
}

std::string pairing_proof(std::string_view mac_key, std::string_view session_id, std::string_view receiver_public,
                          std::string_view sender_public) {
  std::string data;
  // Joined without separators, so the order and the fixed lengths of the parts define the message.
  data.append(session_id).append(receiver_public).append(sender_public);
  return crypto::hex(crypto::hmac_sha256(mac_key, data));
}

Result<Pairing> new_pairing() {
  Pairing p;
  auto session = crypto::random_bytes(16);
  if (!session) return fail(std::move(session.error()));
  p.session_id = std::move(*session);
  auto keys = crypto::x25519_keypair();
  if (!keys) return fail(std::move(keys.error()));
  p.keys = std::move(*keys);
  unsigned char drawn[4];
  // The code comes from the same random source as the session id; any failed draw returns an error
  // instead of a partly filled pairing.
  if (auto r = crypto::random_bytes(drawn, sizeof drawn); !r) return fail(std::move(r.error()));
  std::uint32_t value = 0;
  std::memcpy(&value, drawn, sizeof value);
  p.code = pairing_code_text(value);
  return p;
}

}  // namespace quorvi::backup::lan_pairing
