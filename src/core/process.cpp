#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_util.hpp"

extern char** environ;

namespace quorvi::core::process {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Everything above the standard streams is closed in the child: the core may
  // outlive us and must hold none of our sockets, databases or pipes.
  Result<pid_t> spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    if (rc != 0) return fail(base::fs_util::os_error_text(rc));
    return pid;
  }
};

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ToolRun> run_tool(const std::vector<std::string>& argv, Output output) {
  if (argv.empty()) return fail(base::fs_util::os_error_text(EINVAL));
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  UniqueFd read_end, write_end;
  if (output == Output::capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(base::fs_util::os_error_text(errno));
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  }
  if (output != Output::inherit) {
    if (output == Output::discard) {
      posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  auto pid = setup.spawn(argv);
  write_end.reset();
  if (!pid) return fail(std::move(pid.error()));
  ToolRun run;
  if (output == Output::capture) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  run.exit_status = wait_status(*pid);
  return run;
}

Result<ChildProcess> spawn_with_stdio(const std::vector<std::string>& argv, int stdin_fd, int log_fd) {
  if (argv.empty()) return fail(base::fs_util::os_error_text(EINVAL));
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, log_fd, STDERR_FILENO);
  auto pid = setup.spawn(argv);
  if (!pid) return fail(std::move(pid.error()));
  // Nothing else reaps this child, so the pid cannot be reused before the pidfd exists.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));  // close-on-exec by itself
  return ChildProcess(static_cast<std::uint32_t>(*pid), pidfd);
}

}  // namespace quorvi::core::process
