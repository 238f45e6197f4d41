/*
 * Wraps OpenSSL for hashing, key derivation, X25519 and AES-256-GCM, and the kernel's getrandom
 * for random bytes. Sealing and key generation draw on random_bytes, so a failing random source
 * comes back as their own error. GCM has two forms: the one-shot pair works on a single payload of
 * nonce, ciphertext and tag, while a Gcm object streams the bytes and leaves nonce and tag to its
 * caller. A streamed message runs from seal or open through its update calls to the matching
 * finish. Failures in the Result-returning functions carry a text for the caller.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs_util.hpp"

namespace quorvi::base::crypto {

namespace {

// Frees the context on every return path. The allocation may give null, so users test ctx before
// the first call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP_*Update takes an int length: feed large inputs in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

}  // namespace

// Gives the raw digest bytes, not text; sha256_hex is the printable form.
std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

// Two lowercase digits per byte, high half first: 0xAF gives "af". The loop variable is unsigned
// because a negative char, shifted right, would index before the digit table.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// May be called repeatedly before finish(); the digest depends on the joined bytes, not on how
// they were cut.
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the digest: the context is finalised and not initialised again, so neither update() nor a
// second finish() may follow.
std::string Sha256::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

VoidResult random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived and
    // asks for the rest. A signal that interrupts it before any byte came is retried rather than
    // reported.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("random source failed: " + fs_util::os_error_text(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (auto r = random_bytes(reinterpret_cast<unsigned char*>(out.data()), n); !r) return fail(std::move(r.error()));
  return out;
}

// The result is laid out as nonce, ciphertext, tag, and is longer than the input by the nonce and
// tag sizes; an empty input still gives a valid payload. The layout must stay in step with
// aes_256_gcm_open.
Result<std::string> aes_256_gcm_seal(std::string_view key32, std::string_view plain) {
  if (key32.size() != kGcmKeySize) return fail("encryption failed: the key is not 32 bytes");
  std::string payload(kGcmNonceSize + plain.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  // The nonce is written straight into the front of the payload, where the cipher setup below
  // reads it. It is drawn anew for each call because GCM loses its protection when a nonce repeats
  // under one key.
  if (auto r = random_bytes(out, kGcmNonceSize); !r) return fail(r.error());
  CipherCtx c;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key32.data()), out) != 1) {
    return fail("encryption failed: the cipher could not be set up");
  }
  std::size_t done = 0;
  unsigned char* ct = out + kGcmNonceSize;
  // An input of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB. GCM gives one output byte per
  // input byte, so the same offset serves both sides.
  while (done < plain.size()) {
    const std::size_t n = std::min(kSlice, plain.size() - done);
    int len = 0;
    if (EVP_EncryptUpdate(c.ctx, ct + done, &len, in + done, static_cast<int>(n)) != 1)
      return fail("encryption failed");
    done += static_cast<std::size_t>(len);
  }
  int len = 0;
  // The tag exists only once the final step has run, so the order of these two calls matters. It
  // lands right behind the ciphertext.
  if (EVP_EncryptFinal_ex(c.ctx, ct + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), ct + plain.size()) != 1) {
    return fail("encryption failed");
  }
  return payload;
}

// The caller supplies the texts for its two kinds of failure. A payload with nothing after the
// nonce is too_short; one that has more but cannot hold a full tag, a key of the wrong size and a
// failed tag check all report not_authentic. A payload of exactly nonce and tag opens to an empty
// text.
Result<std::string> aes_256_gcm_open(std::string_view key32, std::string_view payload, std::string_view too_short,
                                     std::string_view not_authentic) {
  if (payload.size() <= kGcmNonceSize) return fail(std::string(too_short));
  if (payload.size() < kGcmNonceSize + kGcmTagSize || key32.size() != kGcmKeySize)
    return fail(std::string(not_authentic));
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::size_t ct_size = payload.size() - kGcmNonceSize - kGcmTagSize;
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key32.data()), p) != 1) {
    return fail("decryption failed: the cipher could not be set up");
  }
  std::string plain(ct_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const unsigned char* ct = p + kGcmNonceSize;
  std::size_t done = 0;
  while (done < ct_size) {
    const std::size_t n = std::min(kSlice, ct_size - done);
    int len = 0;
    // What is decrypted here is not yet authenticated. It stays in the local string and is
    // returned only after the tag check at the end.
    if (EVP_DecryptUpdate(c.ctx, out + done, &len, ct + done, static_cast<int>(n)) != 1) {
      return fail(std::string(not_authentic));
    }
    done += static_cast<std::size_t>(len);
  }
  unsigned char tag[kGcmTagSize];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only payload.
  std::memcpy(tag, ct + ct_size, kGcmTagSize);
  int len = 0;
  // The expected tag must be set before the final step, which is where OpenSSL compares it and
  // fails on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + done, &len) != 1) {
    return fail(std::string(not_authentic));
  }
  return plain;
}

// Starts a streamed encryption. The caller chooses the nonce, must not reuse it with the same key,
// and has to pass it on itself, since neither update() nor finish_seal() outputs it.
Result<Gcm> Gcm::seal(std::string_view key32, std::string_view nonce12) {
  if (key32.size() != kGcmKeySize || nonce12.size() != kGcmNonceSize) {
    return fail("encryption failed: the key or nonce has the wrong size");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The object takes ownership before the checks, so a failed setup frees the context too.
  Gcm gcm(ctx);
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key32.data()),
                                 reinterpret_cast<const unsigned char*>(nonce12.data())) != 1) {
    return fail("encryption failed: the cipher could not be set up");
  }
  return gcm;
}

// Starts a streamed decryption with the key and nonce used for sealing. A wrong key goes unnoticed
// here and shows up in finish_open().
Result<Gcm> Gcm::open(std::string_view key32, std::string_view nonce12) {
  if (key32.size() != kGcmKeySize || nonce12.size() != kGcmNonceSize) {
    return fail("decryption failed: the key or nonce has the wrong size");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Gcm gcm(ctx);
  if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key32.data()),
                                 reinterpret_cast<const unsigned char*>(nonce12.data())) != 1) {
    return fail("decryption failed: the cipher could not be set up");
  }
  return gcm;
}

// Ownership moves with the pointer; the source is left null, which its destructor accepts and its
// other methods report as an error.
Gcm::Gcm(Gcm&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Gcm& Gcm::operator=(Gcm&& other) noexcept {
  if (this != &other) {
    // The context held so far is freed first, or it would leak when the pointer is overwritten.
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Gcm::~Gcm() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Serves both directions, since EVP_CipherUpdate follows the one chosen at setup. It writes
// exactly in.size() bytes, so `out` needs that much room. When opening, these bytes are
// unauthenticated until finish_open() succeeds, and the caller must not act on them before.
VoidResult Gcm::update(std::string_view in, char* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx) return fail("the cipher is spent");
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kSlice, in.size() - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out + done), &len,
                         reinterpret_cast<const unsigned char*>(in.data() + done), static_cast<int>(n)) != 1) {
      return fail("the cipher failed");
    }
    done += n;
  }
  return {};
}

Result<std::string> Gcm::finish_seal() {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx) return fail("the cipher is spent");
  // GCM has no padding and the final step yields no bytes, but the call still wants somewhere to
  // write.
  unsigned char rest[16];
  int len = 0;
  std::string tag(kGcmTagSize, '\0');
  if (EVP_EncryptFinal_ex(ctx, rest, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return fail("encryption failed");
  }
  return tag;
}

// Success means that all bytes passed to update() match the tag. A moved-from object, a tag of the
// wrong size and a mismatch give the same error text.
VoidResult Gcm::finish_open(std::string_view tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx || tag.size() != kGcmTagSize) return fail("decryption failed");
  unsigned char copy[kGcmTagSize];
  std::memcpy(copy, tag.data(), kGcmTagSize);
  unsigned char rest[16];
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), copy) != 1 ||
      EVP_DecryptFinal_ex(ctx, rest, &len) != 1) {
    return fail("decryption failed");
  }
  return {};
}

namespace {

// Owns a key handle, which is null when OpenSSL rejected the raw bytes; callers test it before
// use.
struct PkeyHolder {
  EVP_PKEY* key = nullptr;
  ~PkeyHolder() { EVP_PKEY_free(key); }
};

struct PkeyCtxHolder {
  EVP_PKEY_CTX* ctx = nullptr;
  ~PkeyCtxHolder() { EVP_PKEY_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

// Any 32 random bytes serve as a private key, because X25519 itself fixes the bits it needs when
// the key is used.
Result<X25519KeyPair> x25519_keypair() {
  auto secret = random_bytes(kX25519KeySize);
  if (!secret) return fail(std::move(secret.error()));
  return x25519_keypair_from_private(*secret);
}

// Derives the public half, so the same private bytes give the same pair each time. The private key
// is returned as it was passed in.
Result<X25519KeyPair> x25519_keypair_from_private(std::string_view private32) {
  if (private32.size() != kX25519KeySize) return fail("X25519 private key is not 32 bytes");
  PkeyHolder key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(private32), private32.size())};
  if (!key.key) return fail("X25519 private key rejected");
  std::string pub(kX25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return fail("X25519 public key could not be computed");
  }
  return X25519KeyPair{std::string(private32), std::move(pub)};
}

// Both sides reach the same secret, each from its own private key and the other's public one.
Result<std::string> x25519_shared_secret(std::string_view private32, std::string_view peer_public32) {
  if (private32.size() != kX25519KeySize || peer_public32.size() != kX25519KeySize) {
    return fail("X25519 key is not 32 bytes");
  }
  PkeyHolder own{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(private32), private32.size())};
  PkeyHolder peer{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(peer_public32), peer_public32.size())};
  if (!own.key || !peer.key) return fail("X25519 key rejected");
  PkeyCtxHolder ctx{EVP_PKEY_CTX_new(own.key, nullptr)};
  std::string secret(kX25519KeySize, '\0');
  std::size_t len = secret.size();
  // OpenSSL refuses a derivation whose result is all zero (a low-order peer key).
  if (!ctx.ctx || EVP_PKEY_derive_init(ctx.ctx) != 1 || EVP_PKEY_derive_set_peer(ctx.ctx, peer.key) != 1 ||
      EVP_PKEY_derive(ctx.ctx, reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != kX25519KeySize) {
    return fail("X25519 key agreement failed");
  }
  return secret;
}

// Runs extract and expand in one derivation, OpenSSL's default HKDF mode. The output limit is 255
// hash blocks, 255 * 32 = 8160 bytes; a longer request fails. Different info values give
// independent outputs from the same input key.
Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                std::size_t length) {
  PkeyCtxHolder ctx{EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr)};
  std::string out(length, '\0');
  std::size_t len = length;
  // The derivation must be initialised before its parameters can be set, and the chain stops at
  // the first call that fails.
  if (!ctx.ctx || EVP_PKEY_derive_init(ctx.ctx) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.ctx, bytes_of(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.ctx, bytes_of(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.ctx, bytes_of(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != length) {
    return fail("HKDF failed");
  }
  return out;
}

// Returns the raw tag bytes; compare them with constant_time_equal rather than ==, which may stop
// at the first difference.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// Different lengths return at once, so only the contents are compared in constant time, not the
// length. The size test also keeps the comparison from reading past the shorter text.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvi::base::crypto
