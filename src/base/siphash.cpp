/*
 * Computes a 64-bit SipHash through OpenSSL's EVP_MAC interface and renders it as hexadecimal. A
 * hasher sets up its own context on construction, the update calls append bytes to it in order,
 * and finish ends it; hash13 does all three for a single text. A failed setup or finish aborts the
 * process instead of answering a number.
 */
#include "base/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace quorvi::base::siphash {
namespace {

EVP_MAC* siphash_mac() {
  // Fetched once; OpenSSL keeps the algorithm for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

[[noreturn]] void unavailable() {
  // The default provider always has SipHash; without it no fingerprint can be made.
  std::fprintf(stderr, "[siphash] OpenSSL SIPHASH is unavailable\n");
  std::abort();
}

}  // namespace

Hasher13::Hasher13() {
  EVP_MAC* mac = siphash_mac();
  if (!mac) unavailable();
  auto* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) unavailable();
  static const unsigned char kZeroKey[16] = {};
  std::size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  // The entries point at the locals above, which must live until EVP_MAC_init has read them.
  // OpenSSL's defaults are a 16-byte result and 2 and 4 rounds, so leaving an entry out changes
  // the hash.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, kZeroKey, sizeof kZeroKey, params) != 1) unavailable();
  ctx_ = ctx;
}

Hasher13::~Hasher13() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

void Hasher13::update(std::string_view bytes) {
  if (bytes.empty()) return;
  EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Hasher13::update_byte(unsigned char byte) { EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), &byte, 1); }

// Feeds the low byte first whatever the machine's byte order: 0x0102 goes in as 02 01 and six zero
// bytes.
void Hasher13::update_u64_le(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), bytes, sizeof bytes);
}

std::uint64_t Hasher13::finish() {
  unsigned char out[8] = {};
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out, &len, sizeof out) != 1 || len != 8) unavailable();
  std::uint64_t value = 0;
  // Starting at out[7] puts that byte on top: 01 02 and six zeros read as 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t hash13(std::string_view bytes) {
  Hasher13 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string hex16(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace quorvi::base::siphash
