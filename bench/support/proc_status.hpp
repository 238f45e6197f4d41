#pragma once
// The process's own memory figures from /proc/self/status, for benches that report
// resident or peak memory.
#include <fstream>
#include <string>

namespace quorvi::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", ...); -1 when it is missing.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quorvi::bench
