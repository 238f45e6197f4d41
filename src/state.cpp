/*
 * Converts running modes to and from their stored texts, and gives the child process handle the
 * two members that close its pidfd.
 */
#include "state.hpp"

#include <unistd.h>

namespace quorvi {

std::string_view running_mode_text(RunningMode mode) {
  switch (mode) {
    case RunningMode::service: return "service";
    case RunningMode::sidecar: return "sidecar";
    case RunningMode::notRunning: return "notRunning";
  }
  return "notRunning";
}

RunningMode running_mode_from_text(std::string_view text) {
  if (text == "service") return RunningMode::service;
  if (text == "sidecar") return RunningMode::sidecar;
  return RunningMode::notRunning;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak once overwritten. The source is left with -1, so its
    // destructor closes nothing.
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

}  // namespace quorvi
