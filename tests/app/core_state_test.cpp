// The core record's liveness check with a real child, the shared controller endpoint's
// folder rules, the plugin endpoint before the plugin exists, and trimming.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/harness.hpp"
#include "core/runtime_commands.hpp"
#include "support/test_env.hpp"
#include "base/text_util.hpp"
#include "core/running_state.hpp"

// Checks the core's state record by setting its fields directly and reading them back after each
// call, with real processes and real folders where the outcome depends on the system. The
// CoreManager tests spawn a child and follow it through running, killed and reaped. The endpoint
// tests change the folder under the temporary directory step by step, so their order matters, and
// the running_state test goes through a whole Harness. POSIX leaves the declaration of environ to
// the program; it is passed on so that the child inherits the test's environment.
extern char** environ;

using namespace quorvi;
namespace fs = std::filesystem;

namespace {

// A real `sleep 30` child with a pidfd, as the core's sidecar is held.
ChildProcess spawn_sleep() {
  pid_t pid = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  // posix_spawnp returns the error number itself, with 0 for success, and looks the program up in
  // PATH.
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Called by number, so no C library wrapper is needed. The child has not been reaped yet, so its
  // pid cannot have passed to another process.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(fd, 0);
  return ChildProcess(static_cast<std::uint32_t>(pid), fd);
}

}  // namespace

TEST(CoreManager, IsRunningFollowsARealChildUntilItIsReaped) {
  CoreManager m;
  m.endpoint = ControllerEndpoint{"/tmp/x.sock"};
  m.active_config_path = "/p/a.yaml";
  EXPECT_FALSE(m.is_running());  // no child
  EXPECT_EQ(m.mode, RunningMode::notRunning);

  m.child = spawn_sleep();
  // Kept apart because the manager drops the child later, while the kill and the waitpid still
  // need the number.
  const auto pid = static_cast<pid_t>(m.child->pid());
  EXPECT_TRUE(m.is_running());
  // Nothing here set the mode; is_running derived it from the live child.
  EXPECT_EQ(m.mode, RunningMode::sidecar);
  // Set before the first is_running call, so that call's false answer did not clear it.
  EXPECT_TRUE(m.endpoint.has_value());

  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kill takes effect a little later, so the loop asks again for up to five seconds. The
  // asking matters: is_running is what notices the exit and reaps the child.
  while (m.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m.mode, RunningMode::notRunning);
  EXPECT_FALSE(m.child.has_value());
  EXPECT_FALSE(m.endpoint.has_value());
  // Only the process state is forgotten; the chosen config outlives the core.
  EXPECT_EQ(m.active_config_path, "/p/a.yaml");
  // WNOHANG would give 0 for a live child and the pid for an unreaped one, so -1 with ECHILD means
  // is_running has already collected it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
  EXPECT_EQ(errno, ECHILD);

  m.mode = RunningMode::service;  // the helper service is trusted without a look
  EXPECT_TRUE(m.is_running());
}

TEST(CoreManager, MarkNotRunningForgetsTheChildWithoutKillingIt) {
  CoreManager m;
  m.child = spawn_sleep();
  // After mark_not_running the test alone knows this pid, and it must kill and reap the child
  // itself.
  const auto pid = static_cast<pid_t>(m.child->pid());
  m.endpoint = ControllerEndpoint{"/tmp/x.sock"};
  m.mode = RunningMode::sidecar;
  m.mark_not_running();
  EXPECT_EQ(m.mode, RunningMode::notRunning);
  EXPECT_FALSE(m.child.has_value());
  EXPECT_FALSE(m.endpoint.has_value());
  // Signal 0 delivers nothing and only tests whether the pid can be signalled.
  EXPECT_EQ(::kill(pid, 0), 0);  // still alive
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(CoreManager, SetActiveConfigTrimsAndStoresNoneForBlanks) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> stored;
  };
  const Case cases[] = {{"  /p/a.yaml \n", "/p/a.yaml"},
                        {"\u3000/p/b.yaml\u00a0", "/p/b.yaml"},
                        {"   ", std::nullopt},
                        {"", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    CoreManager m;
    // An old value is in place so that a blank input has to overwrite it with none, not just leave
    // it alone.
    m.active_config_path = "/old";
    m.set_active_config(c.in);
    EXPECT_EQ(m.active_config_path, c.stored) << c.in.value_or("<none>");
  }
}

TEST(SharedEndpoint, PrivateFolderUnderTmpdirWithFallbackForFoldersNotOurs) {
  const fs::path tmp = test::env().tmp;
  const fs::path ours = tmp / "quorvi";
  // Carries the effective user id, for example quorvi-1000, so users sharing a temporary directory
  // get different names.
  const fs::path fallback = tmp / ("quorvi-" + std::to_string(::geteuid()));

  auto e = shared_endpoint();
  EXPECT_EQ(e.socket_path, (ours / "mihomo.sock").string());
  EXPECT_EQ(e.socket_arg, "-ext-ctl-unix");
  EXPECT_EQ(test::file_mode(ours), 0700u);

  fs::permissions(ours, fs::perms(0755));
  EXPECT_EQ(shared_endpoint().socket_path, (ours / "mihomo.sock").string());
  EXPECT_EQ(test::file_mode(ours), 0700u);  // our own folder's mode is fixed

  // A symlink in its place is not followed.
  fs::remove_all(ours);
  fs::create_directory(tmp / "elsewhere");
  // The link's target belongs to this user, so looking only at the owner behind the link would
  // wrongly accept it.
  fs::create_directory_symlink(tmp / "elsewhere", ours);
  EXPECT_EQ(shared_endpoint().socket_path, (fallback / "mihomo.sock").string());
  EXPECT_EQ(test::file_mode(fallback), 0700u);

  // Placed after the checks that work for any user; only the chown below needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  // Removes the link itself, not the folder it points to.
  fs::remove(ours);
  fs::create_directory(ours);
  fs::permissions(ours, fs::perms(0755));
  ASSERT_EQ(::chown(ours.c_str(), 4321, 4321), 0);
  EXPECT_EQ(shared_endpoint().socket_path, (fallback / "mihomo.sock").string());
  EXPECT_EQ(test::file_mode(ours), 0755u);  // someone else's folder is left alone
}

TEST(RunningState, EndpointLookupAndPluginSyncBeforeThePluginExists) {
  // Built without the controller plug-in, which is what makes the sync at the end fail.
  test::Harness h;
  EXPECT_EQ(core::running_state::active_runtime_controller_endpoint(h.app), shared_endpoint());
  const ControllerEndpoint recorded{"/run/core.sock", "-ext-ctl-unix"};
  h.state.with_runtime([&](RuntimeState& rt) {
    rt.core_manager.endpoint = recorded;
    rt.core_manager.mode = RunningMode::service;
  });
  EXPECT_EQ(core::running_state::active_runtime_controller_endpoint(h.app), shared_endpoint())
      << "a recorded service mode is cleared first, and its endpoint with it";
  // The lookup above has already cleared the service mode, so this time the recorded endpoint is
  // kept and returned.
  h.state.with_runtime([&](RuntimeState& rt) { rt.core_manager.endpoint = recorded; });
  EXPECT_EQ(core::running_state::active_runtime_controller_endpoint(h.app), recorded);

  auto synced = h.app.runtime().block_on(core::running_state::sync_mihomo_plugin_endpoint(h.app, "/run/core.sock"));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "Connection pool not initialized");
}

TEST(TextUtil, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The \xff row still loses its trailing space: a bad byte ends the trimming but does not prevent
  // it.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000\u2028x\u00a0\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff ", "\xff"},       // invalid UTF-8 stays
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text_util::trim_unicode_whitespace(c.in), c.out) << c.in;
}
