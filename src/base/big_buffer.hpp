#pragma once
// Room for large texts that are written once from start to end.
//
// A buffer of tens of megabytes is mostly fresh memory: the allocator maps it anew (or
// grows the heap again after giving memory back), and the system then supplies it one
// 4 KiB page at a time on first write. Under virtualisation each of those faults is
// costly, and a text built and copied a few times paid more for its pages than for
// its content. Asking for huge pages before the first write makes that 512 times
// fewer faults; the contents are the same either way.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvi::base::big_buffer {

// Buffers below this keep the allocator's usual pages.
inline constexpr std::size_t kLarge = std::size_t{8} << 20;

// `text.reserve(bytes)`, with huge pages asked for when the room is at least kLarge.
void reserve(std::string& text, std::size_t bytes);

// A copy of `text`, its pages taken as reserve() does.
std::string copy(std::string_view text);

}  // namespace quorvi::base::big_buffer
