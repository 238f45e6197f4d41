#pragma once
// Pairing and keys. The receiver shows a six-digit code and offers an X25519 public key
// and a session id. Per transfer the sender makes its own key pair; both ends derive
// the AES-256-GCM key and a MAC key with HKDF-SHA256 from the shared secret, salted
// with the session id and bound to the code, and the sender proves the code with an
// HMAC over both public keys. A listener on the network never sees a key; three wrong
// codes draw a new code, session and key pair. (Someone who rewrites offers and
// intercepts the connection can still stand in the middle: that would need a
// password-authenticated exchange.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/result.hpp"

namespace quorvi::backup::lan_pairing {

// "%06u" of a drawn value modulo one million.
std::string pairing_code_text(std::uint32_t drawn);

struct TransferKeys {
  std::string enc;  // AES-256-GCM key
  std::string mac;  // HMAC key of the proof
};
// HKDF-SHA256 of the shared secret, salted with the 16 session-id bytes, bound to the
// code and the label.
Result<TransferKeys> derive_transfer_keys(std::string_view shared_secret, std::string_view session_id,
                                          std::string_view code, std::string_view label);
// Lower-case hex HMAC-SHA256(mac key, session id ‖ receiver key ‖ sender key).
std::string pairing_proof(std::string_view mac_key, std::string_view session_id, std::string_view receiver_public,
                          std::string_view sender_public);

// One pairing: session id, key pair, code and the wrong-code count. Renewed after the
// third wrong code; the responder and the acceptor read it under its own mutex.
struct Pairing {
  std::string session_id;  // 16 bytes
  base::crypto::X25519KeyPair keys;
  std::string code;
  int wrong = 0;
};
// A fresh session id, key pair and code.
Result<Pairing> new_pairing();

// The 16 bytes of a session id written as 32 lower-case hex digits, or none.
std::optional<std::string> hex_bytes(std::string_view text);
// The bytes of a Base64 X25519 public key, or none.
std::optional<std::string> public_key_bytes(const nlohmann::json& value);

}  // namespace quorvi::backup::lan_pairing
