#pragma once
// Running our programs (and stand-ins) from tests: argument vectors, no shell.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvi::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number, or -1 when it was killed on time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                                      // written to stdin, then stdin is closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::chrono::milliseconds timeout{60000};
  std::filesystem::path cwd;
};

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child with pipes on stdin, stdout and stderr.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // kills (SIGKILL) and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool write(const std::string& text);
  void close_stdin();
  // One line of stdout without its newline; nullopt at EOF or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for exit, collecting the rest of stdout/stderr; kills after the time-out.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void signal(int sig);
  // Reads what the child has written so far (waiting up to `timeout` for something), so
  // a long-running child never blocks on a full pipe; true when something was read.
  bool drain(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) { return pump(timeout); }
  // True once the child has exited (reaps it; its status is then kept for wait()).
  bool exited();
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds timeout);  // reads what is available
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string outbuf_, err_;
  bool done_ = false;
  int status_ = -1;
};

}  // namespace quorvi::test
