#pragma once
// SipHash-1-3 with both keys zero, the hash behind the override fingerprints and the
// reload key. Bytes are fed in pieces; the 64-bit result reads the MAC's eight output
// bytes as a little-endian number.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvi::base::siphash {

class Hasher13 {
 public:
  Hasher13();
  ~Hasher13();
  Hasher13(const Hasher13&) = delete;
  Hasher13& operator=(const Hasher13&) = delete;

  void update(std::string_view bytes);
  void update_byte(unsigned char byte);
  void update_u64_le(std::uint64_t value);
  // The hash of everything fed so far; the hasher is spent afterwards.
  std::uint64_t finish();

 private:
  void* ctx_ = nullptr;  // EVP_MAC_CTX
};

std::uint64_t hash13(std::string_view bytes);

// 16 lowercase hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);

}  // namespace quorvi::base::siphash
