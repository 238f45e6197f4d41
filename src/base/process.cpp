#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs_util.hpp"

extern char** environ;

namespace quorvi::base::process {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = base::fs_util::UniqueFd;

void collect(int fd, std::string& into, bool& open) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    const std::size_t room = kMaxCaptured > into.size() ? kMaxCaptured - into.size() : 0;
    into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return fail("no program to run");
  const std::string& program = argv[0];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(program + " could not be started: " + base::fs_util::os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail(program + " could not be started: " + base::fs_util::os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a time-out can stop whatever the tool started as well.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(program + " could not be started: " + base::fs_util::os_error_text(spawned));
  out_write.reset();
  err_write.reset();

  Output output;
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  const auto deadline = Clock::now() + time_limit;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == out_read.get()) collect(out_read.get(), output.out, out_open);
      else collect(err_read.get(), output.err, err_open);
    }
  }
  int status = 0;
  if (!timed_out) {
    // The streams are closed; the tool itself may still be finishing.
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(program + " did not finish within " + std::to_string(time_limit.count()) + " ms");
  }
  output.exit_status = decode(status);
  return output;
}

Result<Output> run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  auto output = run(argv, time_limit);
  if (!output) return output;
  if (output->exit_status != 0) {
    std::string detail = output->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ' || detail.back() == '\r')) {
      detail.pop_back();
    }
    std::string text = argv[0] + " failed with status " + std::to_string(output->exit_status);
    if (!detail.empty()) text += ": " + detail;
    return fail(text);
  }
  return output;
}

}  // namespace quorvi::base::process
