#pragma once
// The one process runner: every subprocess Quorvi starts goes through here. A child
// gets an argument vector (never a shell), the standard streams each call chooses, no
// descriptor of ours above the standard three (it must hold none of our sockets,
// databases or pipes), default signal dispositions and an empty signal mask, and on
// request its own process group, extra environment entries, and an end together with
// this process.
//
// `execute` runs a child to its end (blocking: call it on the blocking pool); `spawn`
// hands back a handle to a child that lives on. `run` and `run_checked` are the form
// the desktop tools use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvi::base::process {

// Where the child's standard input comes from.
struct Input {
  enum class Kind { null, text, fd };
  Kind kind = Kind::null;
  std::string text;  // Kind::text: fed to the child, then end-of-file
  int fd = -1;       // Kind::fd: the caller keeps its descriptor

  static Input none() { return {}; }
  static Input from_text(std::string text) { return {Kind::text, std::move(text), -1}; }
  static Input from_fd(int fd) { return {Kind::fd, {}, fd}; }
};

// Where one of the child's output streams goes.
struct Sink {
  enum class Kind { capture, discard, inherit, fd };
  Kind kind = Kind::capture;
  int fd = -1;  // Kind::fd: the caller keeps its descriptor

  static Sink capture() { return {}; }
  static Sink discard() { return {Kind::discard, -1}; }
  static Sink inherit() { return {Kind::inherit, -1}; }  // Quorvi's own stream
  static Sink to_fd(int fd) { return {Kind::fd, fd}; }
};

inline constexpr std::size_t kMaxCaptured = 1 << 20;  // the desktop tools' cap per stream

struct Options {
  bool search_path = false;  // argv[0] looked up on PATH; otherwise run as given
  Input input;
  Sink out;
  Sink err;
  std::size_t capture_cap = kMaxCaptured;  // per captured stream; the rest is read and dropped
  // `execute` only; none waits for ever. On expiry the child (its whole group, when it
  // has its own) is killed and reaped.
  std::optional<std::chrono::milliseconds> time_limit;
  bool own_process_group = false;
  // `execute` only. Once the child has exited, output that its descendants still hold
  // open is read until the time limit and then left: the run is answered, not timed out.
  bool exit_ends_run = false;
  std::vector<std::string> extra_env;  // "NAME=value", added to ours (replacing a same name)
  // `spawn` only. The child is sent SIGTERM when this process ends, however it ends (the
  // parent-death signal, armed in the child before it runs the program). The kernel sends
  // it when the *thread* that forked ends, so such children are forked by one thread
  // that lives as long as the process. The kernel drops the signal when the program is
  // set-user-ID or carries file capabilities.
  bool end_with_parent = false;
};

struct Output {
  int exit_status = -1;  // the exit status; 128 + N when signal N ended it
  std::string out;
  std::string err;
};

// Why `execute` gave no Output. `reason` is the system's text (empty for time_limit).
struct Failure {
  enum class Kind { start, wait, read, time_limit };
  Kind kind = Kind::start;
  std::string reason;
};

// Runs `argv` to its end. A child that ran is answered whatever its exit status.
std::expected<Output, Failure> execute(const std::vector<std::string>& argv, const Options& options);

// The handle of a child that `spawn` started: its process id and, when the kernel gave
// one, a pidfd to ask about, kill and reap it. Dropping the handle closes the
// descriptor; it never kills or reaps the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

 private:
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
};

// Starts `argv` and leaves it running. Its streams are null, inherited or given
// descriptors (capture and text input need `execute`); the time limit and
// `exit_ends_run` do not apply. Fails with the system's text.
Result<ChildProcess> spawn(const std::vector<std::string>& argv, const Options& options);

// A desktop tool (xdg-mime, update-desktop-database, ...): looked up on PATH, standard
// input from /dev/null, both outputs captured up to `capture_cap` each (the rest is read
// and dropped), its own process group so that a time-out stops whatever it started as
// well.
// Fails with "{program} could not be started: {reason}" or "{program} did not finish
// within {N} ms". A tool that ran is answered whatever its exit status.
Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                   std::size_t capture_cap = kMaxCaptured);

// Like `run`, and fails unless the tool exited with status 0:
// "{program} failed with status {N}: {stderr, trimmed}" (": …" only when it wrote any).
Result<Output> run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

}  // namespace quorvi::base::process
