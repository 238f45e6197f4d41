#pragma once
// The cryptographic primitives, once: SHA-256 (one shot and streaming), random bytes
// from the kernel, AES-256-GCM sealing with a random 96-bit nonce, and the pieces of a
// key agreement (X25519, HKDF-SHA256, HMAC-SHA256). Base64 forms are in base64.hpp
// (strict decoder).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::base::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The 32 digest bytes.
std::string sha256(std::string_view bytes);
// The digest in small hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 32 digest bytes; the hasher is spent afterwards.
  std::string finish();

 private:
  void* ctx_;
};

// Fills `out` from the kernel's random source; "random source failed: …" on failure.
VoidResult random_bytes(unsigned char* out, std::size_t n);
Result<std::string> random_bytes(std::size_t n);

// nonce ‖ ciphertext ‖ tag under a 32-byte key.
Result<std::string> aes_256_gcm_seal(std::string_view key32, std::string_view plain);
// The plain bytes of nonce ‖ ciphertext ‖ tag; `too_short` when the payload has no
// byte beyond the nonce, `not_authentic` for every other failure (wrong key, damage).
Result<std::string> aes_256_gcm_open(std::string_view key32, std::string_view payload, std::string_view too_short,
                                     std::string_view not_authentic);

// AES-256-GCM over data fed in pieces (empty associated data), for payloads too large
// to hold whole. Decrypted bytes are not authentic until `finish_open` accepts the tag.
class Gcm {
 public:
  // "encryption failed: …" / "decryption failed: …" unless the key is 32 bytes and the
  // nonce 12.
  static Result<Gcm> seal(std::string_view key32, std::string_view nonce12);
  static Result<Gcm> open(std::string_view key32, std::string_view nonce12);
  Gcm(Gcm&& other) noexcept;
  Gcm& operator=(Gcm&& other) noexcept;
  ~Gcm();
  // Transforms `in` into `out` (in.size() bytes; the two may be the same memory).
  VoidResult update(std::string_view in, char* out);
  // Sealing: the 16-byte tag. Opening: whether `tag` authenticates everything fed.
  Result<std::string> finish_seal();
  VoidResult finish_open(std::string_view tag);

 private:
  explicit Gcm(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// --- Key agreement -------------------------------------------------------------------

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

// A fresh key pair from the kernel's random source, or the pair of a given 32-byte
// private key (known-answer tests).
Result<X25519KeyPair> x25519_keypair();
Result<X25519KeyPair> x25519_keypair_from_private(std::string_view private32);
// The shared secret of our private key and the peer's public key. Fails for a key that
// is not 32 bytes and for a peer key that yields the all-zero secret.
Result<std::string> x25519_shared_secret(std::string_view private32, std::string_view peer_public32);

// HKDF-SHA256 (extract and expand) of `length` bytes.
Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);
// The 32 bytes of HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Small hexadecimal digits of `bytes`.
std::string hex(std::string_view bytes);
// Equal length and bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvi::base::crypto
