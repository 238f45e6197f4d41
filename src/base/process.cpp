#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/fs_util.hpp"

extern char** environ;

namespace quorvi::base::process {

namespace {

using Clock = std::chrono::steady_clock;
using Fd = fs_util::UniqueFd;
using fs_util::os_error_text;

// Where a child ended up after its start: our ends of its pipes.
struct Started {
  pid_t pid = -1;
  Fd in_write;
  Fd out_read;
  Fd err_read;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours, with `extra` added (replacing entries of the same name).
// `merged` holds the pointers; the answer is environ itself when nothing is added.
char** child_environment(const std::vector<std::string>& extra, std::vector<char*>& merged) {
  if (extra.empty()) return environ;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = env_name(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [name](const std::string& entry) { return env_name(entry) == name; });
    if (!replaced) merged.push_back(*e);
  }
  for (const auto& entry : extra) merged.push_back(const_cast<char*>(entry.c_str()));
  merged.push_back(nullptr);
  return merged.data();
}

std::vector<char*> argument_vector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

Result<Started> start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  Started started;
  // The child's ends of its pipes: ours close when this returns, the child keeps its copies.
  Fd in_read, out_write, err_write;
  SpawnSetup setup;

  switch (options.input.kind) {
    case Input::Kind::null:
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Kind::text:
      if (!make_pipe(in_read, started.in_write)) return fail(os_error_text(errno));
      posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
      break;
    case Input::Kind::fd: posix_spawn_file_actions_adddup2(&setup.actions, options.input.fd, STDIN_FILENO); break;
  }
  auto route = [&setup](const Sink& sink, int target, Fd& read_end, Fd& write_end) -> bool {
    switch (sink.kind) {
      case Sink::Kind::capture:
        if (!make_pipe(read_end, write_end)) return false;
        posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), target);
        break;
      case Sink::Kind::discard:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case Sink::Kind::inherit: break;
      case Sink::Kind::fd: posix_spawn_file_actions_adddup2(&setup.actions, sink.fd, target); break;
    }
    return true;
  };
  if (!route(options.out, STDOUT_FILENO, started.out_read, out_write)) return fail(os_error_text(errno));
  if (!route(options.err, STDERR_FILENO, started.err_read, err_write)) return fail(os_error_text(errno));
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Every signal at its default: an ignored SIGPIPE or SIGCHLD of ours would otherwise
  // carry over the exec.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> args = argument_vector(argv);
  std::vector<char*> merged;
  char** envp = child_environment(options.extra_env, merged);

  const int rc = options.search_path
                     ? ::posix_spawnp(&started.pid, args[0], &setup.actions, &setup.attr, args.data(), envp)
                     : ::posix_spawn(&started.pid, args[0], &setup.actions, &setup.attr, args.data(), envp);
  if (rc != 0) return fail(os_error_text(rc));
  return started;
}

// Where a child forked by hand gets one standard stream: a descriptor of ours (-1: the
// stream stays as it is).
int stream_source(Sink sink, Fd& devnull_write) {
  switch (sink.kind) {
    case Sink::Kind::fd: return sink.fd;
    case Sink::Kind::discard:
      if (!devnull_write) devnull_write = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      return devnull_write.get();
    case Sink::Kind::inherit:
    case Sink::Kind::capture: break;
  }
  return -1;
}

// The child's side of a start by hand, between fork and exec: only system calls, no
// allocation. Reports a failure as its errno on `report` and ends.
[[noreturn]] void become_child(pid_t parent, const int (&sources)[3], bool own_group, int report, char* const* args,
                               char* const* envp, bool search_path) {
  auto die = [report]() {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die();
  // The parent may have ended before the signal was armed: then nobody is left to wait for.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (own_group && ::setpgid(0, 0) != 0) die();
  // Lift every source above the standard three first, so that placing one cannot
  // overwrite another still to be placed (a caller's stdin may itself be 0, 1 or 2).
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] >= 0 && lifted[i] < 0) die();
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) die();
  }
  // Nothing of ours above the three but the report pipe, which closes at the exec.
  if (report > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) != 0) {
    for (int fd = 3; fd < report; ++fd) (void)::close(fd);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = report + 1; fd < (limit > 0 ? limit : 65536); ++fd) (void)::close(fd);
  }
  if (search_path) {
    ::execvpe(args[0], args, envp);
  } else {
    ::execve(args[0], args, envp);
  }
  die();
  ::_exit(127);
}

Result<Started> start_forked(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  Fd devnull_read, devnull_write;
  int sources[3] = {-1, -1, -1};
  if (options.input.kind == Input::Kind::fd) {
    sources[0] = options.input.fd;
  } else {
    devnull_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull_read) return fail(os_error_text(errno));
    sources[0] = devnull_read.get();
  }
  sources[1] = stream_source(options.out, devnull_write);
  sources[2] = stream_source(options.err, devnull_write);
  if ((options.out.kind == Sink::Kind::discard || options.err.kind == Sink::Kind::discard) && !devnull_write) {
    return fail(os_error_text(errno));
  }
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return fail(os_error_text(errno));
  // Started with a standard stream closed, the pipe may sit on 0, 1 or 2, where the
  // child's streams are about to go.
  if (report_write.get() < 3) {
    report_write = Fd(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3));
    if (!report_write) return fail(os_error_text(errno));
  }
  std::vector<char*> args = argument_vector(argv);
  std::vector<char*> merged;
  char** envp = child_environment(options.extra_env, merged);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    become_child(parent, sources, options.own_process_group, report_write.get(), args.data(), envp,
                 options.search_path);
  }
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(error));
  }
  Started started;
  started.pid = pid;
  return started;
}

// The thread that forks children which end with this process. It is never stopped (the
// parent-death signal follows the forking thread), and runs one start at a time.
class Forker {
 public:
  static Forker& instance() {
    static Forker* forker = new Forker();  // never destroyed: its thread lives to the end
    return *forker;
  }
  Result<Started> start(const std::vector<std::string>& argv, const Options& options) {
    std::optional<Result<Started>> outcome;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] { outcome = start_forked(argv, options); });
    wake_.notify_all();
    done_.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
  }

 private:
  Forker() {
    std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        done_.notify_all();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::function<void()>> jobs_;
};

// Writes without letting a reader that went away raise SIGPIPE in our process.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// Reads what one stream has without blocking, keeping up to `cap` bytes. Closes the
// stream at its end; false on a read error.
bool drain(Fd& fd, std::string& into, std::size_t cap) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = cap > into.size() ? cap - into.size() : 0;
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

void set_nonblocking(const Fd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<Output, Failure> execute(const std::vector<std::string>& argv, const Options& options) {
  auto started = start(argv, options);
  if (!started) return std::unexpected(Failure{Failure::Kind::start, std::move(started.error())});
  const pid_t pid = started->pid;
  Fd& in = started->in_write;
  Fd& out = started->out_read;
  Fd& err = started->err_read;
  // Exit is noticed through a pidfd; without one (old kernels) by looking now and then.
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr std::chrono::milliseconds kLookInterval{50};
  if (options.input.text.empty()) in.reset();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);

  auto stop = [&](Failure::Kind kind, int error) -> std::unexpected<Failure> {
    if (options.own_process_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(Failure{kind, error ? os_error_text(error) : std::string()});
  };

  const std::optional<Clock::time_point> deadline =
      options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  Output output;
  std::size_t fed = 0;
  bool exited = false;
  for (;;) {
    if (!exited) {
      // Not reaped yet (WNOWAIT): the process id, and the group named after it, stay
      // ours until the end, so a late kill cannot reach a stranger.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        exited = info.si_pid == pid;
      } else if (errno != EINTR) {
        return stop(Failure::Kind::wait, errno);
      }
    }
    if (exited && !out && !err) break;

    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        if (exited && options.exit_ends_run) break;
        return stop(Failure::Kind::time_limit, 0);
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (!exited && !pidfd)
      wait_ms = wait_ms < 0 ? int(kLookInterval.count()) : std::min(wait_ms, int(kLookInterval.count()));

    pollfd fds[4];
    nfds_t count = 0;
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (err) fds[count++] = {err.get(), POLLIN, 0};
    if (in) fds[count++] = {in.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[count++] = {pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stop(Failure::Kind::read, errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (out && fd == out.get()) {
        if (!drain(out, output.out, options.capture_cap)) return stop(Failure::Kind::read, errno);
      } else if (err && fd == err.get()) {
        if (!drain(err, output.err, options.capture_cap)) return stop(Failure::Kind::read, errno);
      } else if (in && fd == in.get()) {
        const std::string& text = options.input.text;
        const ssize_t n = write_quietly(in.get(), text.data() + fed, text.size() - fed);
        if (n > 0) fed += static_cast<std::size_t>(n);
        // A child that closed its input wants no more of it.
        if (fed == text.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
      }
    }
  }
  output.exit_status = reap(pid);
  return output;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<ChildProcess> spawn(const std::vector<std::string>& argv, const Options& options) {
  if (options.input.kind == Input::Kind::text || options.out.kind == Sink::Kind::capture ||
      options.err.kind == Sink::Kind::capture) {
    return fail(os_error_text(EINVAL));
  }
  auto started = options.end_with_parent ? Forker::instance().start(argv, options) : start(argv, options);
  if (!started) return fail(std::move(started.error()));
  // Nothing else reaps this child, so the pid cannot be reused before the pidfd exists.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));  // close-on-exec by itself
  return ChildProcess(static_cast<std::uint32_t>(started->pid), pidfd);
}

Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                   std::size_t capture_cap) {
  if (argv.empty()) return fail("no program to run");
  const std::string& program = argv[0];
  Options options;
  options.search_path = true;
  options.time_limit = time_limit;
  options.own_process_group = true;
  options.capture_cap = capture_cap;
  auto output = execute(argv, options);
  if (output) return std::move(*output);
  switch (output.error().kind) {
    case Failure::Kind::start: return fail(program + " could not be started: " + output.error().reason);
    case Failure::Kind::time_limit:
      return fail(program + " did not finish within " + std::to_string(time_limit.count()) + " ms");
    case Failure::Kind::wait:
    case Failure::Kind::read: break;
  }
  return fail(program + " could not be run: " + output.error().reason);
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
