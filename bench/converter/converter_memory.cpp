// Peak heap while converting a 16 MiB link list to the core's YAML, against the size
// of the input and the output. Every allocation of the process (C and C++) is
// counted by interposing the malloc family.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "converter/converter.hpp"
#include "synthetic_links.hpp"

extern "C" {
// glibc's own entry points to the allocator. The replacements below must call these, as calling
// malloc from malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

// Counts the usable size, not the requested one, because free gets only a pointer and must
// subtract the same figure. fetch_add returns the old total, so the size is added once more to get
// the new one.
void* counted(void* p) {
  if (p != nullptr) {
    const long long now = g_current.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
    // thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

// Must run before the block is released, since the size is read from the block itself.
void uncount(void* p) {
  if (p != nullptr) g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
// The old size is taken off first because the block may be gone after the call. A null pointer
// subtracts nothing and acts as malloc.
void* realloc(void* p, size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
// Failure is reported by the return value, and `out` is then left untouched.
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = counted(p);
  return 0;
}
}

int main() {
  constexpr std::size_t kInputBytes = 16u << 20;
  std::string input;
  // The spare 1024 bytes take the last link, which may run past 16 MiB, without the string
  // growing.
  input.reserve(kInputBytes + 1024);
  for (std::size_t i = 0; input.size() < kInputBytes; ++i) {
    input += quorvi::bench::synthetic_link(i);
    input += '\n';
  }

  std::size_t output_bytes = 0;
  // Taken once the input exists, so the input is left out of the peak; resetting the peak also
  // forgets the building of it.
  const long long before = g_current.load();
  g_peak.store(before);
  {
    auto reply = quorvi::converter::converter_conversion_payload(input, std::string("clash-meta"), std::nullopt,
                                                                 std::nullopt, std::nullopt);
    if (reply["success"] != true) {
      std::fprintf(stderr, "conversion failed\n");
      return 1;
    }
    // A reference gives the size without copying the output, which would itself be counted.
    output_bytes = reply["output"].get_ref<const std::string&>().size();
  }
  // With 16 MiB in and 24 MiB out, for example, the limit of 6 allows a peak of 240 MiB.
  const double peak = static_cast<double>(g_peak.load() - before);
  const double base = static_cast<double>(input.size() + output_bytes);
  std::printf("input %.1f MiB, output %.1f MiB, peak above the input %.1f MiB\n", input.size() / 1048576.0,
              output_bytes / 1048576.0, peak / 1048576.0);
  std::printf("ratio converter_memory_peak_vs_input_output %.3f <= 6\n", peak / base);
  return 0;
}
