// The allocator trim after large work: freed heap memory really goes back to the system,
// and small replies never ask for a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/heap_trim.hpp"

namespace {

using namespace std::chrono_literals;
namespace heap_trim = quorvi::base::heap_trim;

// The process's anonymous memory in KiB.
long anonymous_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Anonymous:", 0) == 0) return std::stol(line.substr(10));
  }
  return -1;
}

bool passes_reach(std::size_t n, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (heap_trim::passes() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(HeapTrim, FreedHeapMemoryGoesBackAfterLargeWorkAndSmallRepliesAskForNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory for itself";
#endif
  const std::size_t before = heap_trim::passes();
  heap_trim::note_large_work(heap_trim::kLargeReply - 1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(heap_trim::passes(), before) << "a small reply asked for a pass";

  // 64 MiB in pieces small enough to come from the heap, then a piece after them so that
  // freeing them leaves a hole the allocator keeps rather than a top it returns itself.
  std::vector<std::unique_ptr<char[]>> pieces;
  pieces.reserve(1024);
  for (int i = 0; i < 1024; ++i) {
    pieces.emplace_back(new char[64 * 1024]);
    std::fill_n(pieces.back().get(), 64 * 1024, static_cast<char>(i));
  }
  // Larger than any hole below, so it comes from the top.
  auto pin = std::make_unique<char[]>(100 * 1024);
  const long full = anonymous_kib();
  pieces.clear();
  const long freed = anonymous_kib();
  ASSERT_GT(freed, full - 16 * 1024) << "the allocator returned the memory by itself; the check shows nothing";

  // A burst of large replies: one pass.
  for (int i = 0; i < 5; ++i) heap_trim::note_large_work(heap_trim::kLargeReply);
  ASSERT_TRUE(passes_reach(before + 1, 5s));
  EXPECT_LT(anonymous_kib(), freed - 48 * 1024) << "full " << full << " KiB, freed " << freed << " KiB";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(heap_trim::passes(), before + 1);
  // The module keeps working after a pass.
  heap_trim::note_large_work(std::size_t{8} << 20);
  EXPECT_TRUE(passes_reach(before + 2, 5s));
}

}  // namespace
