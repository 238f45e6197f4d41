#include "base/big_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorvi::base::big_buffer {

void reserve(std::string& text, std::size_t bytes) {
  text.reserve(bytes);
  if (text.capacity() < kLarge) return;
  // Only whole pages inside the buffer are advised; an error (no huge page support)
  // leaves the usual pages, which is all the advice could change.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string copy(std::string_view text) {
  std::string out;
  reserve(out, text.size());
  out.append(text);
  return out;
}

}  // namespace quorvi::base::big_buffer
