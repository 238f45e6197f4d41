// The process runner's options against real processes: what the child sees on its
// streams, in its environment and descriptors, and what a time-out leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi {
namespace {

using namespace std::chrono_literals;
namespace bp = base::process;
namespace fs = std::filesystem;
using Kind = bp::Failure::Kind;

// A file that does not exist gives an empty string, since inserting from an unopened stream adds
// no characters. That lets pid_in poll for a file the child has yet to write.
std::string read_or_empty(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that is gone, or a zombie waiting for whoever adopted it.
bool gone(pid_t pid) { return !test::process_running(pid); }

// Polls every 10 ms. The process is looked at before the clock, so one already gone gives true
// whatever the limit; false means it was still running after the limit had passed.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits for the child's shell to write the file, for up to 200 rounds of 10 ms, about 2 s. A file
// still empty by then gives 0, as atoi does for text without digits, so 0 means no pid was
// recorded.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 200 && read_or_empty(file).empty(); ++i) std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::atoi(read_or_empty(file).c_str()));
}

// One run and what it must give. When failure is set only its kind and reason are compared, and
// exit_status, out and err are not looked at.
struct Case {
  const char* name;
  std::vector<std::string> argv;
  // Changes the default options before the run; null leaves them as they are.
  std::function<void(bp::Options&)> set;
  std::optional<Kind> failure;  // when set, the run fails this way
  std::string reason;           // the failure's text
  int exit_status = 0;
  std::string out;
  std::string err;
};

TEST(ProcessRunner, EachOptionReachesTheChild) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the child has open anyway, so the
  // closed-descriptor case would prove nothing with one of them.
  ASSERT_GE(leaked, 3);
  const std::string leaked_fd = std::to_string(leaked);
  ::setenv("QUORVI_PROCESS_TEST", "ours", 1);
  // 1 << 20 is 1,048,576 bytes, while a Linux pipe holds 65,536 by default. A runner that wrote
  // all the input before reading would hang: cat blocks on its full output pipe and stops taking
  // input.
  const std::string big(1 << 20, 'x');  // more than a pipe holds: fed while read

  const std::vector<Case> cases = {
      {"stdin text is seen",
       {"/bin/cat"},
       [](bp::Options& o) { o.input = bp::Input::from_text("hello\n"); },
       std::nullopt,
       "",
       0,
       "hello\n",
       ""},
      {"large stdin text and output flow together",
       {"/bin/cat"},
       [&big](bp::Options& o) { o.input = bp::Input::from_text(big); },
       std::nullopt,
       "",
       0,
       big,
       ""},
      {"a child that reads no input still finishes",
       {"/bin/sh", "-c", "exit 0"},
       [&big](bp::Options& o) { o.input = bp::Input::from_text(big); },
       std::nullopt,
       "",
       0,
       "",
       ""},
      {"no input is end-of-file", {"/bin/cat"}, nullptr, std::nullopt, "", 0, "", ""},
      {"the cap truncates each stream",
       {"/bin/sh", "-c", "yes | head -c 300000; yes e | head -c 300000 >&2"},
       [](bp::Options& o) { o.capture_cap = 6; },
       std::nullopt,
       "",
       0,
       "y\ny\ny\n",
       "e\ne\ne\n"},
      {"discarded output is not captured",
       {"/bin/sh", "-c", "echo out; echo err >&2"},
       [](bp::Options& o) { o.out = bp::Sink::discard(); },
       std::nullopt,
       "",
       0,
       "",
       "err\n"},
      {"exit status and signal", {"/bin/sh", "-c", "kill -TERM $$"}, nullptr, std::nullopt, "", 128 + SIGTERM, "", ""},
      {"extra environment adds and replaces",
       {"/bin/sh", "-c", "env | grep ^QUORVI_ | sort"},
       [](bp::Options& o) {
         // The first name is already set to "ours" in this process, so reading back "given" shows
         // replacement; the second name shows addition. The script sorts its output, so the order
         // of the child's environment does not matter.
         o.extra_env = {"QUORVI_PROCESS_TEST=given", "QUORVI_PROCESS_EXTRA=1"};
       },
       std::nullopt,
       "",
       0,
       "QUORVI_PROCESS_EXTRA=1\nQUORVI_PROCESS_TEST=given\n",
       ""},
      {"without extras the environment is ours",
       {"/bin/sh", "-c", "printf %s \"$QUORVI_PROCESS_TEST\""},
       nullptr,
       std::nullopt,
       "",
       0,
       "ours",
       ""},
      {"inherited descriptors are closed",
       {"/bin/sh", "-c", "[ -e /proc/$$/fd/" + leaked_fd + " ] && echo open || echo closed"},
       nullptr,
       std::nullopt,
       "",
       0,
       "closed\n",
       ""},
      {"PATH is searched when asked",
       {"sh", "-c", "echo found"},
       [](bp::Options& o) { o.search_path = true; },
       std::nullopt,
       "",
       0,
       "found\n",
       ""},
      {"without search a bare name is not found",
       {"sh", "-c", "echo found"},
       nullptr,
       Kind::start,
       "No such file or directory (os error 2)",
       0,
       "",
       ""},
      {"a missing program is not found on PATH either",
       {"quorvi-no-such-tool"},
       [](bp::Options& o) { o.search_path = true; },
       Kind::start,
       "No such file or directory (os error 2)",
       0,
       "",
       ""},
      {"the time limit is its own failure",
       {"/bin/sleep", "30"},
       [](bp::Options& o) { o.time_limit = 200ms; },
       Kind::time_limit,
       "",
       0,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bp::Options options;
    // Calling an empty std::function throws, so cases with a null set must skip the call.
    if (c.set) c.set(options);
    auto ran = bp::execute(c.argv, options);
    if (c.failure) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().kind, *c.failure);
      EXPECT_EQ(ran.error().reason, c.reason);
      // A failed run has no result to read, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().reason;
    // A child ended by a signal reports 128 plus its number, so SIGTERM (15) is expected as 143.
    EXPECT_EQ(ran->exit_status, c.exit_status);
    EXPECT_EQ(ran->out.size(), c.out.size());
    // Compared inside EXPECT_TRUE so that a mismatch in the megabyte case does not print both
    // texts; the size check above shows how far off the output was.
    EXPECT_TRUE(ran->out == c.out);
    EXPECT_EQ(ran->err, c.err);
  }
  ::close(leaked);
  // Every child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// Ignores SIGINT in this process just for the run, then puts the previous disposition back. An
// ignored signal stays ignored across exec, so the child gets the default only if the runner
// resets it before starting the program.
TEST(ProcessRunner, ChildrenStartWithDefaultSignalDispositions) {
  // A shell keeps a signal ignored when it started with it ignored; ours must not.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);
  // With SIGINT ignored the shell would outlive its own kill and print "survived". With the
  // default it dies first, giving 128 + 2 = 130 and no output.
  auto ran = bp::execute({"/bin/sh", "-c", "kill -INT $$; echo survived"}, {});
  ::sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(ran) << ran.error().reason;
  EXPECT_EQ(ran->exit_status, 128 + SIGINT);
  EXPECT_EQ(ran->out, "");
}

// The shell starts a sleep in the background, records its pid and waits, so the time limit strikes
// while both run. With its own group the sleep must die too; without one it must survive the
// shell.
TEST(ProcessRunner, ATimeOutKillsTheWholeGroupWhenTheChildHasOne) {
  const fs::path pid_file = test::env().root / "grandchild.pid";
  const std::string script = "sleep 30 & echo $! > " + pid_file.string() + "; wait";
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "own group" : "our group");
    // Otherwise pid_in could return the pid left by the previous round.
    fs::remove(pid_file);
    bp::Options options;
    options.time_limit = 300ms;
    options.own_process_group = group;
    options.out = bp::Sink::discard();  // the grandchild holds no pipe of ours
    const auto started = std::chrono::steady_clock::now();
    auto ran = bp::execute({"/bin/sh", "-c", script}, options);
    // Well under the 30 s sleep, so the run ended by its 300 ms limit and did not wait for the
    // processes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, Kind::time_limit);
    const pid_t grandchild = pid_in(pid_file);
    // Guards the kill below: a pid of 0 there would signal this process's whole group.
    ASSERT_GT(grandchild, 0);
    // In the round without a group this waits out the full 2 s, since the sleep has to be still
    // running at the end.
    EXPECT_EQ(gone_within(grandchild, 2s), group);
    // The surviving sleep is no child of this process and would otherwise run on for the rest of
    // its 30 s.
    if (!group) ::kill(grandchild, SIGKILL);
  }
}

// The shell exits at once, but the background sleep inherits its output pipe, so end-of-file does
// not come. If the exit ends the run, the text so far is returned with status 0; if not, the
// runner waits for the stream until the 300 ms limit fails the run.
TEST(ProcessRunner, OutputHeldOpenAfterExitIsATimeOutUnlessTheExitEndsTheRun) {
  const fs::path pid_file = test::env().root / "holder.pid";
  // Only the second echo is redirected to the file; the sleep keeps the shell's own stdout and
  // stderr open.
  const std::string script = "echo done; sleep 30 & echo $! > " + pid_file.string();
  for (const bool exit_ends_run : {true, false}) {
    SCOPED_TRACE(exit_ends_run ? "exit ends the run" : "streams end the run");
    fs::remove(pid_file);
    bp::Options options;
    options.time_limit = 300ms;
    options.exit_ends_run = exit_ends_run;
    auto ran = bp::execute({"/bin/sh", "-c", script}, options);
    if (exit_ends_run) {
      ASSERT_TRUE(ran) << ran.error().reason;
      EXPECT_EQ(ran->exit_status, 0);
      EXPECT_EQ(ran->out, "done\n");
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().kind, Kind::time_limit);
    }
    ::kill(pid_in(pid_file), SIGKILL);
  }
}

// Gives a spawned child files as its streams and closes our copies right after the spawn, so the
// child has to work on its own. The test waits for the child itself through the pidfd.
TEST(ProcessRunner, SpawnedChildUsesTheGivenDescriptorsAndLivesOn) {
  const fs::path input = test::env().root / "spawn-input";
  const fs::path log = test::env().root / "spawn.log";
  test::write_file(input, "from the file\n");
  const int in_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  // Both output streams share this descriptor. The script runs cat to its end before the echo,
  // which fixes the order of the lines in the log.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(log_fd, 0);
  bp::Options options;
  options.input = bp::Input::from_fd(in_fd);
  options.out = bp::Sink::to_fd(log_fd);
  options.err = bp::Sink::to_fd(log_fd);
  options.extra_env = {"QUORVI_SPAWNED=yes"};
  auto child = bp::spawn({"/bin/sh", "-c", "cat; echo \"$QUORVI_SPAWNED\" >&2; exit 7"}, options);
  ::close(in_fd);
  ::close(log_fd);
  ASSERT_TRUE(child) << child.error();
  ASSERT_GE(child->pidfd(), 0);
  siginfo_t info{};
  // Blocks until the child has exited and reaps it, so the log is complete when it is read below.
  // For a normal exit si_status holds the plain exit code, here 7.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_pid, static_cast<pid_t>(child->pid()));
  EXPECT_EQ(info.si_status, 7);
  EXPECT_EQ(test::read_file(log), "from the file\nyes\n");

  // Capture and fed input need a run to completion.
  auto refused = bp::spawn({"/bin/true"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace quorvi
