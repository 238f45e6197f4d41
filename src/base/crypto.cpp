#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs_util.hpp"

namespace quorvi::base::crypto {

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP_*Update takes an int length: feed large inputs in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

}  // namespace

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string digest = sha256(bytes);
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

VoidResult random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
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

Result<std::string> aes_256_gcm_seal(std::string_view key32, std::string_view plain) {
  if (key32.size() != kGcmKeySize) return fail("encryption failed: the key is not 32 bytes");
  std::string payload(kGcmNonceSize + plain.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  if (auto r = random_bytes(out, kGcmNonceSize); !r) return fail(r.error());
  CipherCtx c;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key32.data()), out) != 1) {
    return fail("encryption failed: the cipher could not be set up");
  }
  std::size_t done = 0;
  unsigned char* ct = out + kGcmNonceSize;
  while (done < plain.size()) {
    const std::size_t n = std::min(kSlice, plain.size() - done);
    int len = 0;
    if (EVP_EncryptUpdate(c.ctx, ct + done, &len, in + done, static_cast<int>(n)) != 1)
      return fail("encryption failed");
    done += static_cast<std::size_t>(len);
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(c.ctx, ct + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), ct + plain.size()) != 1) {
    return fail("encryption failed");
  }
  return payload;
}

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
    if (EVP_DecryptUpdate(c.ctx, out + done, &len, ct + done, static_cast<int>(n)) != 1) {
      return fail(std::string(not_authentic));
    }
    done += static_cast<std::size_t>(len);
  }
  unsigned char tag[kGcmTagSize];
  std::memcpy(tag, ct + ct_size, kGcmTagSize);
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + done, &len) != 1) {
    return fail(std::string(not_authentic));
  }
  return plain;
}

}  // namespace quorvi::base::crypto
