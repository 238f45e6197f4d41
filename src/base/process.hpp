#pragma once
// Running a desktop tool (xdg-mime, update-desktop-database, ...) to completion: an
// argument vector (never a shell), the program looked up on PATH, standard input from
// /dev/null, its output collected (up to a cap), and a time limit after which the
// tool and everything it started are killed. Blocking: call it on the blocking pool.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvi::base::process {

struct Output {
  int exit_status = -1;  // the exit status; 128 + N when signal N ended it
  std::string out;
  std::string err;
};

inline constexpr std::size_t kMaxCaptured = 1 << 20;  // per stream; the rest is discarded

// Fails with "{program} could not be started: {reason}" or "{program} did not finish
// within {N} ms". A tool that ran is answered whatever its exit status.
Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

// Like `run`, and fails unless the tool exited with status 0:
// "{program} failed with status {N}: {stderr, trimmed}" (": …" only when it wrote any).
Result<Output> run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

}  // namespace quorvi::base::process
