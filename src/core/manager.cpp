#include "core/manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quorvi::core::manager {

// --- Child processes ---------------------------------------------------------------

namespace {

void send_signal(const ChildProcess& child, int sig) {
  if (child.pidfd() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, child.pidfd(), sig, nullptr, 0);
  } else if (child.pid() > 0) {
    (void)::kill(static_cast<pid_t>(child.pid()), sig);
  }
}

int wait_flags_id(const ChildProcess& child, siginfo_t& info, int flags) {
  int rc;
  do {
    info = siginfo_t{};
    rc = child.pidfd() >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd()), &info, flags)
                            : ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, flags);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True once the child has exited (it stays unreaped), waiting at most `limit`.
bool wait_exited(const ChildProcess& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // gone already
    if (info.si_pid != 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

void terminate_and_reap(ChildProcess child, std::chrono::milliseconds grace) {
  if (child.pid() == 0) return;
  send_signal(child, SIGTERM);
  if (!wait_exited(child, grace)) send_signal(child, SIGKILL);
  siginfo_t info{};
  (void)wait_flags_id(child, info, WEXITED);
}

std::optional<int> exit_status_if_exited(const ChildProcess& child) {
  if (child.pid() == 0) return std::nullopt;
  siginfo_t info{};
  if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace quorvi::core::manager
