#pragma once
// Memory of a whole process tree: the figures of /proc/PID/smaps_rollup for a process
// and every descendant, and a child process driven over pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quorvi::bench {

// One process's figures in KiB.
struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  long rss = 0;
  long pss = 0;
  long anonymous = 0;
  // The part of `pss` in file pages (mostly shared libraries): its share falls and rises
  // with how many other processes map the same files, whatever this process does.
  long pss_file = 0;
};

inline std::string proc_text(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `root` and every process below it, parents before children.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(std::stoi(name), "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [first, last] = children.equal_range(out[i]);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
  }
  return out;
}

// The figures of one process; nothing when it is gone or unreadable.
inline std::optional<ProcessMemory> process_memory(pid_t pid) {
  std::istringstream rollup(proc_text(pid, "smaps_rollup"));
  ProcessMemory m;
  m.pid = pid;
  m.name = proc_text(pid, "comm");
  while (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
  bool any = false;
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") m.rss = kib, any = true;
    if (key == "Pss:") m.pss = kib;
    if (key == "Anonymous:") m.anonymous = kib;
    if (key == "Pss_File:") m.pss_file = kib;
  }
  if (!any) return std::nullopt;
  return m;
}

// The CPU time a process has used (user and system), in clock ticks; 0 when it is gone.
inline long cpu_ticks(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // After the name: state, then fields 4 to 13, then utime and stime.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  long user = 0, system = 0;
  if (!(rest >> user >> system)) return 0;
  return user + system;
}

inline std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<ProcessMemory> out;
  for (pid_t pid : process_tree(root)) {
    if (auto m = process_memory(pid)) out.push_back(std::move(*m));
  }
  return out;
}

// A child with its standard input and output on pipes (standard error to /dev/null
// unless QUORVI_BENCH_VERBOSE is set).
class PipedChild {
 public:
  explicit PipedChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!std::getenv("QUORVI_BENCH_VERBOSE")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    stop();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  pid_t pid() const { return pid_; }

  // The next line starting with `tag` (the rest of it), skipping other output; nothing
  // when the child ends or `seconds` pass first.
  std::optional<std::string> line(const std::string& tag, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.rfind(tag, 0) == 0) return line.substr(tag.size());
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void say(const std::string& text) {
    const std::string line = text + "\n";
    if (to_ >= 0) (void)!::write(to_, line.data(), line.size());
  }

  // Waits up to `seconds` for the child to end by itself, then ends it; the wait status.
  int wait(int seconds) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < seconds * 20; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(50000);
    }
    stop();
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace quorvi::bench
