#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvi::test {
namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    for (const auto& [k, v] : options.env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    const char* msg = "exec failed\n";
    ::write(2, msg, strlen(msg));
    _exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in_ = pin[1];
  out_ = pout[0];
  errfd_ = perr[0];
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) write(options.input);
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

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
  in_ = -1;
}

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

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  close_stdin();
  const auto deadline = Clock::now() + timeout;
  ProcessResult res;
  while (out_ >= 0 || errfd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(pid_, SIGKILL);
      // Drain what is left once the pipes close (children of the child may hold them).
      for (int i = 0; i < 20 && (out_ >= 0 || errfd_ >= 0); ++i) pump(std::chrono::milliseconds(50));
      break;
    }
    pump(std::min(left, std::chrono::milliseconds(200)));
  }
  if (!done_) {
    if (!res.timed_out) {
      // Pipes closed; the process may still be running (closed its outputs).
      while (true) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = decode_status(st);
          break;
        }
        if (Clock::now() >= deadline) {
          res.timed_out = true;
          kill(pid_, SIGKILL);
          waitpid(pid_, &st, 0);
          break;
        }
        usleep(10000);
      }
    } else {
      int st;
      waitpid(pid_, &st, 0);
    }
    done_ = true;
  }
  res.status = res.timed_out ? -1 : status_;
  res.out = std::move(outbuf_);
  res.err = err_;
  outbuf_.clear();
  return res;
}

bool Child::exited() {
  if (done_) return true;
  int st;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = decode_status(st);
  done_ = true;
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
  if (!input.empty()) child.write(input);
  return child.wait(options.timeout);
}

}  // namespace quorvi::test
