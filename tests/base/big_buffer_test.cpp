// Large text buffers: the content is the same, and the memory under a large one is
// marked for huge pages before anything is written to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/big_buffer.hpp"

namespace {

namespace big_buffer = quorvi::base::big_buffer;

// The VmFlags line of the mapping that holds `address`, or "" when none does.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(BigBuffer, LargeTextsAreMarkedForHugePagesAndKeepTheirContent) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no huge pages to ask for";
  }
  std::string source(big_buffer::kLarge + 12345, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 23);

  const std::string copy = big_buffer::copy(source);
  EXPECT_EQ(copy, source);
  // A page inside the buffer (its first one may be shared with the allocator's header).
  EXPECT_NE(vm_flags_at(copy.data() + (std::size_t{1} << 20)).find(" hg"), std::string::npos);

  std::string grown = "kept";
  big_buffer::reserve(grown, big_buffer::kLarge);
  EXPECT_EQ(grown, "kept");
  EXPECT_GE(grown.capacity(), big_buffer::kLarge);
  EXPECT_NE(vm_flags_at(grown.data() + (std::size_t{1} << 20)).find(" hg"), std::string::npos);
}

}  // namespace
