/*
 * Starts child processes with fork and execv, talks to them over three pipes, and ends them along
 * with their process group. Output flows through pump() into two buffers: read_line() takes single
 * lines of stdout, and wait() hands over what is left. Ending takes two steps: wait_exited()
 * notices the exit but leaves a zombie, then end_group_and_reap() clears the group and reaps. Keep
 * that order, because the zombie stops the kernel from giving its id to another process. The /proc
 * readers supply the scan for processes left in the group.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvi::test {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's numbering: exit code 3 stays 3, and death by SIGKILL (9) becomes 128 + 9 =
// 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// How long a child gets to end by itself after its input closed or SIGTERM, and how
// long what it left in its group gets after SIGTERM: generous, since a loaded machine
// makes a clean exit slow, and spent only by a child that does not end.
constexpr std::chrono::seconds kCleanExitGrace{15};
constexpr std::chrono::seconds kGroupGrace{5};
constexpr std::chrono::seconds kKillGrace{10};

// The live (not zombie) processes in process group `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const pid_t pid : process_ids()) {
    const auto stat = process_stat(pid);
    // The exited child is still an unreaped zombie while its group is cleared. If zombies counted,
    // the group could not become empty before the reap. A process that vanished after the listing
    // has no stat and is skipped.
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') members.push_back(pid);
  }
  return members;
}

// Polls /proc, because the members are mostly not our own children and waitpid cannot wait for
// those. The group is looked at before the clock, so even a zero time-out gets one check.
bool wait_group_empty(pid_t group, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!group_members(group).empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps the pipe ends out of programs started later. A stray copy of a write end
  // in another child would hold back the end of input or output that the code here relies on. The
  // dup2 copies below do not inherit the flag.
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // A group of its own lets kill(-pid_) reach the child's helpers without hitting the test
    // process.
    setpgid(0, 0);
    // A test process killed on its time-out cannot end its children: they are asked to
    // end then, the same way, as its own exit would.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl, and then no death signal would come. A
    // changed parent id shows that case.
    if (getppid() != parent) _exit(125);
    for (const auto& [k, v] : options.env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // _exit, unlike exit, does not flush stdio buffers copied from the parent or run its exit
    // handlers.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    // execv returns only when it fails. On success the program sees the environment edited above.
    execv(args[0], args.data());
    const char* msg = "exec failed\n";
    ::write(2, msg, strlen(msg));
    _exit(127);
  }
  // Also here, so the group exists before anyone signals it, whichever runs first.
  setpgid(pid_, pid_);
  ending_ = options.ending;
  end_group_ = options.end_group;
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // The child's ends had to be closed first: while this process held a write end itself, reading
  // stdout or stderr would not reach the end.
  in_ = pin[1];
  out_ = pout[0];
  errfd_ = perr[0];
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) write(options.input);
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    bool gone = false;
    // A child that ignores the end of its input gets 15 s here and another 15 s after SIGTERM, so
    // SIGKILL comes after about 30 s.
    if (ending_ == Ending::end_of_input) {
      close_stdin();
      gone = wait_exited(kCleanExitGrace);
    }
    if (!gone) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a stopped child would not see SIGTERM
      gone = wait_exited(kCleanExitGrace);
    }
    if (!gone) {
      std::fprintf(stderr, "[process] %d did not end within %lld s of being asked; killing its group\n", pid_,
                   static_cast<long long>(kCleanExitGrace.count()));
      kill(-pid_, SIGKILL);
      // The child may have moved to another group, where the group signal would miss it.
      kill(pid_, SIGKILL);
      wait_exited(kKillGrace);
    }
    // Needed after a clean exit too, since helpers can outlive the child.
    end_group_and_reap();
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A pipe may take only part of the text, hence the loop. The constructor ignores SIGPIPE, so a
// child that closed its input shows up as false here instead of killing the test.
bool Child::write(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call harmless: wait() closes stdin even when the caller already did.
  in_ = -1;
}

// Does one poll and at most one read per stream. It also returns true when a stream has just
// ended, so callers check the descriptors for -1 to learn that.
bool Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (errfd_ >= 0) fds[n++] = {errfd_, POLLIN, 0};
  if (n == 0) return false;
  int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    // When the last writer is gone, poll may report POLLHUP without POLLIN; the read then returns
    // 0 and the stream is closed below.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got <= 0) {
      if (fds[i].fd == out_) {
        ::close(out_);
        out_ = -1;
      } else {
        ::close(errfd_);
        errfd_ = -1;
      }
      continue;
    }
    (fds[i].fd == out_ ? outbuf_ : err_).append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Buffered lines are served before the end of the stream or the deadline is considered. With
// "one\ntwo" buffered, the first call returns "one"; if stdout then ends, the next returns nullopt
// and "two" stays for wait().
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = outbuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outbuf_.substr(0, nl);
      outbuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(left);
  }
}

bool Child::wait_exited(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Not reaped (WNOWAIT): the process id, and the group named after it, stay ours.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid
      // tells the two cases apart.
      if (info.si_pid == pid_) return true;
    } else if (errno != EINTR) {
      return true;  // nothing left to wait for
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Reading keeps a child that writes a lot from blocking on a full pipe.
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      // pump() returns at once when both pipes are closed, so without this sleep the loop would
      // spin.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void Child::end_group_and_reap() {
  if (end_group_ && !group_members(pid_).empty()) {
    kill(-pid_, SIGTERM);
    kill(-pid_, SIGCONT);
    if (!wait_group_empty(pid_, kGroupGrace)) {
      kill(-pid_, SIGKILL);
      wait_group_empty(pid_, kKillGrace);
    }
  }
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(st);
  // From here on pid_ may name a different process, so signal() and the destructor check done_
  // before they signal.
  done_ = true;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  close_stdin();
  const auto deadline = Clock::now() + timeout;
  ProcessResult res;
  if (!done_) {
    if (!wait_exited(timeout)) {
      res.timed_out = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait_exited(kKillGrace);
    }
    end_group_and_reap();
  }
  // The rest of the output; a process outside the group may still hold the pipes.
  const auto drain_deadline =
      std::clamp(deadline, Clock::now() + std::chrono::seconds(1), Clock::now() + std::chrono::seconds(5));
  // The drain gets 1 to 5 s. If the child exits 2 s into a 60 s time-out, the remaining 58 s are
  // cut to 5; after a time-out nothing remains, and it still gets 1 s.
  while (out_ >= 0 || errfd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline - Clock::now());
    if (left.count() <= 0) break;
    pump(std::min(left, std::chrono::milliseconds(200)));
  }
  res.status = res.timed_out ? -1 : status_;
  res.out = std::move(outbuf_);
  // Copied, not moved, so err() keeps working after wait().
  res.err = err_;
  outbuf_.clear();
  return res;
}

// Can block although it looks like a plain query: processes left in the group get up to 5 s after
// SIGTERM and 10 s after SIGKILL.
bool Child::exited() {
  if (done_) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != pid_) {
    return false;
  }
  end_group_and_reap();
  return true;
}

void Child::signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunOptions opts = options;
  std::string input = std::move(opts.input);
  opts.input.clear();
  Child child(argv, opts);
  // The result is ignored on purpose: a child that exits without reading its input still has its
  // status and output reported.
  if (!input.empty()) child.write(input);
  return child.wait(options.timeout);
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also lists entries such as "self" and "meminfo"; only names made of digits are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses, so it ends at
  // the last one.
  const auto open = stat.find('(');
  // For "42 (a) b) S 1 42" the last parenthesis gives the name "a) b", and the scan after it reads
  // state S, parent 1 and group 42.
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat out{stat.substr(open + 1, close - open - 1)};
  long parent = 0, group = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &out.state, &parent, &group) != 3) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  out.group = static_cast<pid_t>(group);
  return out;
}

bool process_running(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

}  // namespace quorvi::test
