#pragma once
// Runs a measurement in a child process of its own and hands its result back through a
// pipe: each one starts from a fresh heap and fresh pages, so none profits from (or pays
// for) what an earlier one left in the allocator.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <type_traits>

namespace quorvi::bench {

// The child's result, or nullopt when it failed or wrote nothing.
template <class T>
std::optional<T> in_child(const std::function<T()>& measure) {
  static_assert(std::is_trivially_copyable_v<T>, "the result crosses the pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    const T value = measure();
    _exit(write(fds[1], &value, sizeof value) == sizeof value ? 0 : 1);
  }
  close(fds[1]);
  T value{};
  const bool read_all = read(fds[0], &value, sizeof value) == sizeof value;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return value;
}

}  // namespace quorvi::bench
