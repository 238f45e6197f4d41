#pragma once
// Gives the allocator's free memory back to the system after large work.
//
// A reply of several megabytes (the proxy list of a large profile, polled while the
// dashboard is open) leaves its parse trees and buffers as free memory inside the heap;
// the allocator keeps it, so the process would stay at the size of its largest moment.
// Whoever has just handled a large reply (or parsed a large configuration) notes its size
// here; a tenth of a second later (so that a burst of replies costs one pass, and the
// room is back well before the dashboard's next poll a second or two on) a thread of this
// module hands every whole free page back with malloc_trim. Nothing is dropped that
// anyone still holds: only free memory goes, and a later allocation takes pages from the
// system again.
#include <cstddef>

namespace quorvi::base::heap_trim {

// Replies smaller than this do not ask for a pass.
inline constexpr std::size_t kLargeReply = std::size_t{256} << 10;

// Asks for a pass within about a tenth of a second when `bytes` is at least kLargeReply.
// Cheap and callable from any thread; passes never run more often than ten times a second.
void note_large_work(std::size_t bytes);

// Notes its `bytes` when it ends: declared before the values of a piece of work, it asks
// for the pass once they are all gone.
struct LargeWork {
  std::size_t bytes = 0;
  LargeWork() = default;
  LargeWork(const LargeWork&) = delete;
  LargeWork& operator=(const LargeWork&) = delete;
  ~LargeWork() { note_large_work(bytes); }
};

// How many passes have run (tests and benchmarks).
std::size_t passes();

}  // namespace quorvi::base::heap_trim
