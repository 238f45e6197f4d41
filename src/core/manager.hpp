#pragma once
// Stopping and watching the core's child process. `CoreManager` (app/state.hpp) holds the
// child; these functions act on a handle taken out of it, so no lock is held while a
// process is signalled or waited for.
#include <chrono>
#include <optional>

#include "app/state.hpp"

namespace quorvi::core::manager {

inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Sends SIGTERM, waits up to `grace` for the exit, then sends SIGKILL, and always
// reaps. Blocks the calling thread (use the blocking pool). Errors (a child already
// gone) are ignored: afterwards the process no longer exists.
void terminate_and_reap(ChildProcess child, std::chrono::milliseconds grace = kStopGrace);

// Whether the child has exited, without reaping it: its exit status (128 + N when
// signal N ended it), or none while it runs or when the question fails.
std::optional<int> exit_status_if_exited(const ChildProcess& child);

}  // namespace quorvi::core::manager
