#pragma once
// Starting the core and the capability tools through the process runner: argv[0] an
// absolute path (no search), the caller's environment and working folder.
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvi::core::process {

using base::fs_util::UniqueFd;
using base::process::ChildProcess;

// Where a child's standard output and error go.
enum class Output {
  capture,  // stdout read into `ToolRun::out`, stderr discarded
  discard,  // both to /dev/null
  inherit,  // Quorvi's own standard streams
};

struct ToolRun {
  int exit_status = -1;  // 128 + N when signal N ended it
  std::string out;
};

// Runs `argv` (argv[0] an absolute path; no search) to its end, with no time limit;
// stdin is /dev/null. Fails with the system's text when it cannot be started.
// Blocking: call it on the blocking pool.
Result<ToolRun> run_tool(const std::vector<std::string>& argv, Output output);

// Spawns `argv` with stdin `stdin_fd` and stdout and stderr both `log_fd` (the parent
// keeps its descriptors). The child is sent SIGTERM when Quorvi ends. Answers the child
// with a pidfd when the kernel gives one, or the system's error text.
Result<ChildProcess> spawn_with_stdio(const std::vector<std::string>& argv, int stdin_fd, int log_fd);

}  // namespace quorvi::core::process
