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

// How a child still running is asked to end when its Child goes: the end of its input
// (a program that ends when its input does, as the driver does), or SIGTERM. Either
// way it gets a grace period before SIGKILL reaches its whole process group.
enum class Ending { terminate, end_of_input };

struct RunOptions {
  std::string input;                                      // written to stdin, then stdin is closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::chrono::milliseconds timeout{60000};
  std::filesystem::path cwd;
  Ending ending = Ending::terminate;
  // False: what the child leaves in its group once it has exited is not ended here (a
  // test of what outlives a crash looks for it, and ends it itself).
  bool end_group = true;
};

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child with pipes on stdin, stdout and stderr, leading a process group of its
// own: whatever it starts (a core, a helper) stays in that group unless it leaves it, so
// ending the group ends them too.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  // Ends a child still running: the clean way first (see Ending), then SIGKILL to its
  // group; and whatever the child left in its group, with SIGTERM and then SIGKILL.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool write(const std::string& text);
  void close_stdin();
  // One line of stdout without its newline; nullopt at EOF or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for exit, collecting the rest of stdout/stderr; kills the group after the
  // time-out. What the child left running in its group is ended as in the destructor.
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
  // Waits (reading the pipes) until the child has exited, without reaping it; true then.
  bool wait_exited(std::chrono::milliseconds timeout);
  // The child has exited and is not reaped yet, so its group id still names its group:
  // ends what is left in the group, then reaps the child.
  void end_group_and_reap();
  pid_t pid_ = -1;
  Ending ending_ = Ending::terminate;
  bool end_group_ = true;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string outbuf_, err_;
  bool done_ = false;
  int status_ = -1;
};

// Every process id /proc lists now.
std::vector<pid_t> process_ids();

// What /proc says of a process: its name (as the kernel shortens it), state letter,
// parent and process group; nothing once it is gone.
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether `pid` is a running process: not gone, and not a zombie waiting for whoever
// adopted it to reap it.
bool process_running(pid_t pid);

}  // namespace quorvi::test
