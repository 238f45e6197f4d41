// Spawning the core (the fake core) on the private socket, its log, and stopping it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/lifecycle.hpp"
#include "core/manager.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

using namespace quorvi;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sets up the folder, config and scenario for one start of the fake core. The script's variables
// go into this process's own environment, so they must be set before start() is called.
struct Spawn {
  test::FakeCoreScript script;
  // Members are initialised in the order of declaration, so dir has to stay ahead of work and log,
  // which are built from it.
  fs::path dir = test::env().root / "core-data";
  fs::path work = dir / "work-config.yaml";
  fs::path log = dir / "quorvi-mihomo.log";

  explicit Spawn(const json& scenario = json::object()) : script(scenario) {
    for (const auto& [k, v] : script.env()) ::setenv(k.c_str(), v->c_str(), 1);
    fs::create_directories(dir);
    test::write_file(work, "mixed-port: 0\n");
  }
  // Preparation and spawning are separate steps. A failure in preparation returns its error here
  // before a process exists.
  Result<core::lifecycle::SidecarProcess> start() {
    auto prepared = core::lifecycle::prepare_sidecar_spawn(test::program("fake-core"), dir, work, log);
    if (!prepared) return fail(std::move(prepared.error()));
    return core::lifecycle::spawn_sidecar(std::move(*prepared));
  }
  // Waits until the fake core logs `event`.
  std::optional<json> wait(const char* event) {
    // The empty default lets log entries without an "event" key be skipped instead of throwing.
    return script.wait_for([event](const json& j) { return j.value("event", "") == event; });
  }
};

// A zombie still counts as present, so this also proves that the child was reaped.
bool gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(CoreSpawn, RunsTheCoreOnThePrivateSocketWithOnlyItsLog) {
  Spawn s;
  // A descriptor of ours without close-on-exec must not reach the core.
  const fs::path marker = test::env().root / "marker";
  const int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  const fs::path socket = test::env().tmp / "quorvi" / "mihomo.sock";
  test::write_file(socket, "stale");  // a left-over socket file is replaced

  auto core = s.start();
  ::close(leaked);
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(core->endpoint.socket_path, socket.string());
  // The log and /proc are read only after this event; earlier, the child might not have got as far
  // as writing its start entry.
  auto start = s.wait("listening");
  ASSERT_TRUE(start);
  const auto logged = s.script.log("start");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["argv"], json::array({test::program("fake-core").string(), "-d", s.dir.string(), "-f",
                                            s.work.string(), "-ext-ctl-unix", socket.string()}));
  EXPECT_EQ(test::file_mode(socket.parent_path()), 0700u);
  EXPECT_EQ(test::file_mode(s.log), 0600u);

  const fs::path fds = fs::path("/proc") / std::to_string(core->child.pid()) / "fd";
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    // The error code form does not throw if the core closes a descriptor between the listing and
    // this read.
    EXPECT_NE(fs::read_symlink(fd.path(), ec), marker) << fd.path();
  }
  EXPECT_EQ(fs::read_symlink(fds / "1"), s.log);
  EXPECT_EQ(fs::read_symlink(fds / "2"), s.log);
  EXPECT_TRUE(fs::read_symlink(fds / "0").string().starts_with("pipe:"));

  // Keeps the pid, as the handle is moved away in the next step.
  const auto pid = core->child.pid();
  core::manager::terminate_and_reap(std::move(core->child));
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(s.wait("signal").has_value());
  EXPECT_EQ(s.script.log("signal")[0]["signal"], "SIGTERM");
  EXPECT_NE(test::read_file(s.log).find("fake"), std::string::npos) << "the core's start lines are in its log";
}

TEST(CoreSpawn, ACoreIgnoringSigtermIsKilledAfterTheGrace) {
  Spawn s(json{{"run", {{"ignore_sigterm", true}}}});
  auto core = s.start();
  ASSERT_TRUE(core) << core.error();
  ASSERT_TRUE(s.wait("listening"));
  const auto pid = core->child.pid();
  const auto began = std::chrono::steady_clock::now();
  core::manager::terminate_and_reap(std::move(core->child), 1500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the full grace was given, the upper one that the kill followed it
  // instead of waiting for the core to exit. The steady clock keeps changes of the system time out
  // of the measurement.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(s.script.log("signal")[0]["ignored"], true);
}

// Each refusal is cleared or left behind before the next is provoked, so each start fails for one
// reason only. The final check covers all three attempts.
TEST(CoreSpawn, RefusalsComeBeforeAnythingStarts) {
  Spawn s;
  // The log path is a folder.
  fs::create_directories(s.log);
  auto refused = s.start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Is a directory")) << refused.error();
  // The folder must go, or the next start would fail on the log again and not reach the socket
  // checks.
  fs::remove(s.log);

  // A temporary folder long enough for a 108-byte socket path.
  const std::string tmp = test::env().tmp.string();
  // The 20 bytes are one separator plus the 19 of "/quorvi/mihomo.sock". With a temporary folder
  // of 30 bytes, 58 letters are added: 30 + 1 + 58 + 19 = 108. A Unix socket address on Linux has
  // 108 bytes including the final null, so this path is one too long. The folder's own path must
  // be shorter than 88 bytes for the sum to work.
  const fs::path long_tmp = test::env().tmp / std::string(108 - tmp.size() - 20, 'x');
  fs::create_directories(long_tmp);
  ASSERT_EQ((long_tmp / "quorvi/mihomo.sock").string().size(), 108u);
  ::setenv("TMPDIR", long_tmp.c_str(), 1);
  auto too_long = s.start();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "控制器套接字路径超过 107 字节: " + (long_tmp / "quorvi/mihomo.sock").string());

  // Neither socket folder can be ours.
  const fs::path blocked = test::env().tmp / "blocked";
  // Plain files occupy both the first folder name and the fallback that carries the user id, so
  // neither can be made a folder. The error names the fallback, the last one tried.
  test::write_file(blocked / "quorvi", "a file");
  test::write_file(blocked / ("quorvi-" + std::to_string(::geteuid())), "a file");
  ::setenv("TMPDIR", blocked.c_str(), 1);
  auto unusable = s.start();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(),
            "控制器套接字目录不可用: " + (blocked / ("quorvi-" + std::to_string(::geteuid()))).string());
  EXPECT_TRUE(s.script.log("start").empty()) << "no core was started";
}

TEST(CoreLog, CappedAtTheLimitAndAtEverySpawn) {
  const fs::path dir = test::env().root / "logs";
  const fs::path log = dir / "quorvi-mihomo.log";
  EXPECT_EQ(core::lifecycle::cap_core_log(log, 10), false) << "no log yet";
  test::write_file(log, "0123456789");
  // The limit itself is still allowed: 10 bytes with a limit of 10 stay, while the 11 bytes
  // written next are moved.
  EXPECT_EQ(core::lifecycle::cap_core_log(log, 10), false) << "at the limit";
  test::write_file(log, "0123456789A");
  test::write_file(dir / "quorvi-mihomo.log.1", "older");
  EXPECT_EQ(core::lifecycle::cap_core_log(log, 10), true);
  // The previous ".1" file is replaced, so one older log is kept at most.
  EXPECT_EQ(test::read_file(dir / "quorvi-mihomo.log.1"), "0123456789A");
  EXPECT_EQ(test::file_mode(dir / "quorvi-mihomo.log.1"), 0600u);
  EXPECT_EQ(fs::file_size(log), 0u);

  Spawn s;
  // One byte over the cap is the smallest size that triggers the move at spawn, and mode 0644 is
  // wider than the log may keep.
  test::write_file(s.log, std::string(core::lifecycle::kLogCapBytes + 1, 'x'), 0644);
  auto core = s.start();
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(fs::file_size(fs::path(s.log.string() + ".1")), core::lifecycle::kLogCapBytes + 1);
  ASSERT_TRUE(s.wait("listening"));
  // A size this small shows that the core writes to a fresh log and does not append to the
  // oversized one.
  EXPECT_LT(fs::file_size(s.log), 4096u);
  EXPECT_EQ(test::file_mode(s.log), 0600u) << "an older, wider log is narrowed";
  core::manager::terminate_and_reap(std::move(core->child));
}
