// The core record's operations beyond the liveness check, the helper-service payloads
// and the hot-reload protocol helpers.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/lifecycle.hpp"
#include "core/manager.hpp"
#include "core/service.hpp"
#include "base/json_text.hpp"

// POSIX leaves it to the program to declare environ; posix_spawnp below needs it to pass on our
// environment.
extern char** environ;

using namespace quorvi;
using nlohmann::json;

namespace {

// Starts a real child so that termination and reaping can be checked on a live process. The handle
// takes the pid and a pidfd, obtained through the raw system call. The 30 seconds bound how long a
// child can linger when a failing test leaves it behind.
ChildProcess spawn_sleep() {
  pid_t pid = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return ChildProcess(static_cast<std::uint32_t>(pid), static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Signal 0 only probes for the process. A zombie still answers the probe, so this turns true only
// after the child has been reaped, not merely killed.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Comparing the dumped text checks key names, nulls and value types in one go, including that no
// extra key has appeared.
std::string text(const json& j) { return base::json_text::dump(j); }

}  // namespace

// Walks one record through sidecar start, replacement, take and service start. The active config
// is set once at the top and must survive each of these changes until it is cleared explicitly.
TEST(CoreManager, StartStopAndViewFollowTheStateTable) {
  CoreManager m;
  m.set_active_config("/p/a.yaml");
  const ControllerEndpoint ep{"/t/mihomo.sock", "-ext-ctl-unix"};
  EXPECT_EQ(text(m.state()),
            R"({"activeConfig":"/p/a.yaml","pid":null,"runningMode":"notRunning","socketArg":null,"socketPath":null})");

  ChildProcess first = spawn_sleep();
  // The pid is read before the handle is moved into the record, since it is needed later to check
  // on and clean up this process.
  const auto first_pid = static_cast<pid_t>(first.pid());
  m.begin_sidecar_start(std::move(first), ep);
  EXPECT_EQ(text(m.state()),
            R"({"activeConfig":"/p/a.yaml","pid":)" + std::to_string(first_pid) +
                R"(,"runningMode":"sidecar","socketArg":"-ext-ctl-unix","socketPath":"/t/mihomo.sock"})");

  // A second record drops the first handle without killing that process.
  m.begin_sidecar_start(spawn_sleep(), ep);
  // The record no longer holds this child, so the test must kill and reap it by pid itself, or it
  // would stay behind.
  EXPECT_FALSE(gone(first_pid));
  ::kill(first_pid, SIGKILL);
  ::waitpid(first_pid, nullptr, 0);

  auto taken = m.take_sidecar();
  ASSERT_TRUE(taken);
  // Taking the child also resets mode and endpoint, so the record cannot claim a running core that
  // it no longer owns.
  EXPECT_EQ(m.mode, RunningMode::notRunning);
  EXPECT_FALSE(m.child || m.endpoint);
  EXPECT_EQ(m.active_config_path, "/p/a.yaml");
  const auto pid = static_cast<pid_t>(taken->pid());
  // Ownership has passed to the caller with the take, and with it the duty to stop the process.
  core::manager::terminate_and_reap(std::move(*taken));
  EXPECT_TRUE(gone(pid)) << "terminated and reaped";
  EXPECT_FALSE(m.take_sidecar()) << "nothing to take: only mode and endpoint reset";

  // In service mode the record has an endpoint but no child, which is why the pid in the view is
  // null.
  m.begin_service_start(ep);
  EXPECT_EQ(
      text(m.state()),
      R"({"activeConfig":"/p/a.yaml","pid":null,"runningMode":"service","socketArg":"-ext-ctl-unix","socketPath":"/t/mihomo.sock"})");
  m.clear_active_config();
  EXPECT_FALSE(m.active_config_path);
}

TEST(CoreManager, ResolvesRuntimeStateAndPreference) {
  struct Case {
    bool running, controller;
    std::optional<std::string> active, last;
    RunningMode stored;
    std::optional<std::string> path;
    ActiveConfigSource source;
    RunningMode mode;
  };
  using enum RunningMode;
  // First row: a controller that answers is enough to count as running, although nothing is
  // stored; the last config is then used untrimmed and the mode becomes sidecar. Second row: with
  // neither sign of life, the stored path and mode are ignored. Third row: a running core keeps
  // its active path ahead of the last one. Fourth row: a blank last path counts as absent, yet the
  // stored service mode is kept.
  const Case cases[] = {
      {false, true, std::nullopt, " /p/last.yaml", notRunning, " /p/last.yaml", ActiveConfigSource::preferred, sidecar},
      {false, false, "/p/a.yaml", "/p/last.yaml", sidecar, std::nullopt, ActiveConfigSource::none, notRunning},
      {true, false, "/p/a.yaml", "/p/last.yaml", sidecar, "/p/a.yaml", ActiveConfigSource::runtime, sidecar},
      {true, false, std::nullopt, "  ", service, std::nullopt, ActiveConfigSource::none, service},
  };
  for (const auto& c : cases) {
    CoreManager m;
    m.active_config_path = c.active;
    m.mode = c.stored;
    const auto r = m.resolve_runtime_state(c.running, c.controller, c.last);
    EXPECT_EQ(r.config_path, c.path);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.running, c.running || c.controller);
    EXPECT_EQ(r.mode, c.mode);
  }
  CoreManager m;
  // Unlike the runtime resolution above, this call trims the preferred path. A blank one yields
  // nothing, and an active config wins over any preference.
  EXPECT_EQ(m.prefer_runtime_or_preferred("  /p/b.yaml \t"), "/p/b.yaml");
  EXPECT_EQ(m.prefer_runtime_or_preferred(" "), std::nullopt);
  m.active_config_path = "/p/a.yaml";
  EXPECT_EQ(m.prefer_runtime_or_preferred("/p/b.yaml"), "/p/a.yaml");
  EXPECT_EQ(active_config_source_label(ActiveConfigSource::preferred), "preferred");
}

// The spawned child must end in exactly one place: the record on success, or to_stop on refusal.
// The caller has to terminate whatever comes back in to_stop, because the record does not know
// about it.
TEST(CoreManager, AfterSpawnRecordsOnlyAReadyCore) {
  const ControllerEndpoint ep{"/t/mihomo.sock", "-ext-ctl-unix"};
  struct Case {
    bool synced, ready, exiting;
    std::optional<std::string> sync_error;
    const char* reply;
    bool recorded;
  };
  // The rows also fix the precedence of errors. Exiting refuses even a synced and ready core. A
  // failed sync is reported ahead of a controller that is not ready, as the third row has both,
  // and a sync failure without text is reported as "unknown".
  const Case cases[] = {
      {true, true, false, std::nullopt,
       R"({"filePath":"quorvi-db://W.yaml","path":"quorvi-db://W.yaml","runningMode":"sidecar","success":true})", true},
      {true, false, false, std::nullopt, R"({"error":"内核已启动但 controller 未在超时时间内就绪","success":false})",
       false},
      {false, false, false, "pool gone", R"({"error":"同步内核 IPC 控制通道失败: pool gone","success":false})", false},
      {false, true, false, std::nullopt, R"({"error":"同步内核 IPC 控制通道失败: unknown","success":false})", false},
      {true, true, true, std::nullopt, R"({"error":"启动内核失败: 应用正在退出","success":false})", false},
  };
  for (const auto& c : cases) {
    CoreManager m;
    // An older path is set first, so that a refused start can be seen to leave the active config
    // alone.
    m.active_config_path = "/p/old.yaml";
    m.exiting = c.exiting;
    auto out = core::lifecycle::sidecar_start_after_spawn(m, {ep, spawn_sleep()}, "quorvi-db://W.yaml", c.synced,
                                                          c.ready, c.sync_error);
    EXPECT_EQ(text(out.completion.reply), c.reply);
    EXPECT_EQ(out.completion.succeeded, c.recorded);
    EXPECT_EQ(out.to_stop.has_value(), !c.recorded);
    EXPECT_EQ(m.child.has_value(), c.recorded);
    EXPECT_EQ(m.mode, c.recorded ? RunningMode::sidecar : RunningMode::notRunning);
    EXPECT_EQ(m.active_config_path, c.recorded ? "quorvi-db://W.yaml" : "/p/old.yaml");
    // One of these two lines finds the child in each case, so no sleep process outlives its row.
    if (out.to_stop) core::manager::terminate_and_reap(std::move(*out.to_stop));
    if (auto left = m.take_sidecar()) core::manager::terminate_and_reap(std::move(*left));
  }
}

TEST(HelperService, PayloadsCarryEveryKey) {
  EXPECT_EQ(
      text(core::service::unsupported_service_status_payload()),
      R"({"corePid":null,"coreRunning":false,"error":null,"helperStatusError":null,"helperVersionError":null,"installed":false,"ipcAvailable":false,"mode":"unsupported","readiness":"unsupported","running":false,"serviceReady":false,"version":null})");
  EXPECT_EQ(
      text(core::service::helper_service_status_payload({}, {})),
      R"({"corePid":null,"coreRunning":false,"error":null,"helperStatusError":null,"helperVersionError":null,"installed":false,"ipcAvailable":false,"mode":"service","readiness":"not-installed","running":false,"serviceReady":false,"version":null})");
  struct Case {
    core::service::HelperState state;
    core::service::HelperIpcSnapshot snapshot;
    const char* readiness;
    bool ready;
  };
  // The snapshot holds status error, version error, version and core info, in that order. Either a
  // version or core info is enough to be ready: the last row has only core info and a version
  // error "v?", and is still ready. A running service with neither is "running-no-ipc".
  const Case cases[] = {
      {{true, false, "stopped"}, {}, "installed-stopped", false},
      {{true, true, std::nullopt}, {"no status", std::nullopt, std::nullopt, std::nullopt}, "running-no-ipc", false},
      {{true, true, std::nullopt}, {std::nullopt, std::nullopt, json("1.0"), std::nullopt}, "ready", true},
      {{true, true, std::nullopt},
       {std::nullopt, "v?", std::nullopt, core::service::HelperCoreInfo{true, 42u}},
       "ready",
       true},
  };
  for (const auto& c : cases) {
    const json p = core::service::helper_service_status_payload(c.state, c.snapshot);
    EXPECT_EQ(p["readiness"], c.readiness);
    EXPECT_EQ(p["serviceReady"], c.ready);
    // Absent values are sent as null and not dropped, so the number of keys is the same in each
    // state.
    EXPECT_EQ(p.size(), 12u);
  }
  EXPECT_EQ(
      text(core::service::helper_service_status_payload(
          {true, true, "e"}, {std::nullopt, "v?", std::nullopt, core::service::HelperCoreInfo{true, 42u}})),
      R"({"corePid":42,"coreRunning":true,"error":"e","helperStatusError":null,"helperVersionError":"v?","installed":true,"ipcAvailable":true,"mode":"service","readiness":"ready","running":true,"serviceReady":true,"version":null})");
  EXPECT_FALSE(core::service::should_start_core_by_service());
  EXPECT_EQ(core::service::get_status().error(), "当前平台不支持 Quorvi Helper 服务");
  EXPECT_EQ(core::service::ensure_helper_service_current().error(), "当前平台不支持 Windows 服务");
}

TEST(ReloadProtocol, RequestAndAnswers) {
  // The byte 0xff is not valid UTF-8 and could not be written as JSON as it stands; it comes out
  // as the replacement character, so the path in the text is no longer the exact file name.
  auto [route, options] = core::lifecycle::reload_config_request(std::string("/d/m/work-\xff.yaml"));
  EXPECT_EQ(route, "/configs?force=true");
  EXPECT_EQ(text(options),
            R"({"body":{"path":"/d/m/work-�.yaml"},"headers":{"Content-Type":"application/json"},"method":"PUT"})");

  struct Case {
    json reply;
    const char* answer;
    bool applied;
  };
  // Only a boolean true in "ok" counts as success; the string "true" does not. The error text is
  // passed on with its blanks, but an all-blank text gives the default message, and a message
  // nested under "data" is not used.
  const Case cases[] = {
      {json{{"ok", true}, {"text", "ignored"}},
       R"({"filePath":"/p/h.yaml","message":"配置已热重载","path":"/p/h.yaml","reloaded":true,"success":true})", true},
      {json{{"ok", false}, {"text", "  boom  "}}, R"({"error":"  boom  ","reloaded":false,"success":false})", false},
      {json{{"ok", false}, {"text", " \n"}}, R"({"error":"内核热重载失败","reloaded":false,"success":false})", false},
      {json{{"ok", "true"}, {"data", {{"message", "x"}}}},
       R"({"error":"内核热重载失败","reloaded":false,"success":false})", false},
  };
  for (const auto& c : cases) {
    CoreManager m;
    m.active_config_path = "/p/w.yaml";
    auto [answer, applied] = core::lifecycle::complete_reload_from_response(m, "/p/h.yaml", c.reply);
    EXPECT_EQ(text(answer), c.answer);
    EXPECT_EQ(applied, c.applied);
    // The active config moves to the new path only when the reload was applied; after a failure
    // the old path stays, since the core still runs with it.
    EXPECT_EQ(m.active_config_path, c.applied ? "/p/h.yaml" : "/p/w.yaml");
  }
}
