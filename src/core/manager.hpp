#pragma once
// Stopping and watching the core's child process. `CoreManager` (app/state.hpp) holds the
// child; these functions act on a handle taken out of it, so no lock is held while a
// process is signalled or waited for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/state.hpp"

namespace quorvi::core::manager {

inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Sends SIGTERM, waits up to `grace` for the exit, then sends SIGKILL, and always
// reaps. Blocks the calling thread (use the blocking pool). Errors (a child already
// gone) are ignored: afterwards the process no longer exists.
void terminate_and_reap(ChildProcess child, std::chrono::milliseconds grace = kStopGrace);

// The record of the core this run started, beside its controller socket ("mihomo.pid"):
// its process id and executable, so that the next start can find a core that outlived
// its run (one the parent-death signal did not reach: a core with file capabilities
// loses that signal at its exec). Written after each spawn; failures are printed only.
void record_core(std::uint32_t pid, const std::filesystem::path& socket_path);
// Drops the record when it names `pid` (the core has been stopped).
void forget_core(std::uint32_t pid, const std::filesystem::path& socket_path);
// Stops the core the record names when it still runs as this user's process of the
// recorded executable with this socket on its command line (SIGTERM, SIGKILL after
// `grace`), and drops the record. Anything else under that pid is left alone. True when
// a core was stopped. Blocking.
bool stop_earlier_core(const std::filesystem::path& socket_path, std::chrono::milliseconds grace = kStopGrace);

// Whether the child has exited, without reaping it: its exit status (128 + N when
// signal N ended it), or none while it runs or when the question fails.
std::optional<int> exit_status_if_exited(const ChildProcess& child);

}  // namespace quorvi::core::manager
