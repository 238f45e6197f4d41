// The core lifecycle end to end through quorvi-compat against the fake core: start,
// stop, the start failures, hot reload with rollback, saved settings applied to a
// running core, executable choice, the log cap, and the running core's mixed port as a
// subscription download route.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

// The two profiles differ only in x-profile. The key is carried into the working configuration,
// where tests search for it to learn which profile is in place.
constexpr std::string_view kWork = "x-profile: work\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kHome = "x-profile: home\nrules:\n  - MATCH,DIRECT\n";

fs::path mihomo_dir() { return app_data_dir() / "mihomo"; }
fs::path work_config() { return mihomo_dir() / "work-config.yaml"; }
fs::path core_log() { return mihomo_dir() / "quorvi-mihomo.log"; }

// Builds the exact text of a driver event for comparison with take_events:
// event_line("mihomo-stopped", 0) gives {"event":"mihomo-stopped","payload":0}.
std::string event_line(std::string_view name, const json& payload) {
  return json{{"event", name}, {"payload", payload}}.dump();
}

// No proxy listener: parallel tests would all want the same mixed port.
json scenario(json extra = json::object()) {
  json s = json{{"run", {{"mixed_port", -1}}}};
  // A merge patch works key by key and a null deletes: {"run":{"exit_at_start":3}} keeps
  // mixed_port at -1, while {"run":{"mixed_port":null}} removes it. A plain assignment of "run"
  // would lose the default.
  s.merge_patch(extra);
  return s;
}

std::size_t count_events(const std::vector<std::string>& events, std::string_view name) {
  std::size_t n = 0;
  for (const auto& line : events) {
    if (json::parse(line).value("event", "") == name) ++n;
  }
  return n;
}

// A process that has ended but was not reaped still has its /proc entry, so true means that its
// parent has collected it as well.
bool pid_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The fake core installed as the stable build, stub tools, and its scenario.
struct CoreCase {
  FakeCoreScript script;
  ToolStubs stubs;
  // Stays empty when the case is built with `install` false.
  fs::path core;

  explicit CoreCase(json extra = json::object(), bool install = true) : script(scenario(std::move(extra))) {
    if (install) core = install_fake_core();
  }
  DriverOptions options(std::vector<std::string> extra = {}) const {
    DriverOptions o = stubs.driver_options(std::move(extra));
    // The script's variables are written after the stubs' options, so they win where both set the
    // same name.
    for (const auto& [k, v] : script.env()) o.env[k] = v;
    return o;
  }
  // The run-mode starts the fake logged, in order.
  std::vector<json> runs() const {
    std::vector<json> out;
    for (auto& s : script.log("start")) {
      // The log also holds the "test" starts, in which the core only checks a configuration.
      // Counting those would give two starts for one startMihomo.
      if (s["mode"] == "run") out.push_back(s);
    }
    return out;
  }
  // Gives -1 when no core has run, which is why callers of start_and_crash first check for a pid
  // above 0.
  int last_pid() const {
    const auto r = runs();
    return r.empty() ? -1 : r.back()["pid"].get<int>();
  }
};

// Work and Home stored, Work the active one.
void make_profiles(CompatDriver& d) {
  for (auto [name, text] : {std::pair{"Work", kWork}, std::pair{"Home", kHome}}) {
    const json reply = json::parse(d.call("saveSubscription", call_args("local:imported", text, name, nullptr)));
    ASSERT_EQ(reply["ok"].value("success", false), true) << reply;
  }
  // The events of these set-up calls are drained right after this, so the first take_events in a
  // test holds only what the test itself caused.
  ASSERT_EQ(json::parse(d.call("setPreferredConfig", call_args("quorvi-db://Work.yaml")))["ok"].value("success", false),
            true);
  (void)d.take_events();
}

// Compared as text, not as parsed JSON, so the alphabetical key order matters here.
const std::string kStarted =
    R"({"ok":{"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","runningMode":"sidecar","success":true}})";

// The value is returned as JSON text, so a string keeps its quotes ("sidecar" with them) and a
// missing value reads null.
std::string running_mode(CompatDriver& d) {
  return json::parse(d.call("getSetting", R"(["coreRunningMode",null])"))["ok"].value("value", json()).dump();
}

}  // namespace

// The socket folder expected under `tmp`: "quorvi", unless another user owns it.
fs::path expected_socket_folder(const fs::path& tmp) {
  struct stat st {};
  const fs::path shared = tmp / "quorvi";
  // When lstat finds nothing, the start is expected to make "quorvi" itself. As lstat does not
  // follow links, a symlink is no directory here, even if it leads to a folder of this user, and
  // the answer is the per-user name, such as "quorvi-1000" for user 1000.
  if (::lstat(shared.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) return shared;
  return tmp / ("quorvi-" + std::to_string(::geteuid()));
}

// CI also runs this as an unprivileged user, with QUORVI_TEST_SHARED_TMPDIR naming a
// temporary folder where root may have made "quorvi" first.
TEST(CoreLifecycle, StartRunsTheCheckedConfigurationOnThePrivateSocketAndStopTerminatesIt) {
  CoreCase c;
  DriverOptions options = c.options();
  fs::path tmp = env().tmp;
  if (const char* shared = std::getenv("QUORVI_TEST_SHARED_TMPDIR"); shared && *shared) {
    tmp = shared;
    // The driver's TMPDIR and the local `tmp` have to change together, because the expected socket
    // path below is built from `tmp`.
    options.env["TMPDIR"] = tmp.string();
  }
  CompatDriver d(options);
  make_profiles(d);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  const auto events = d.take_events();
  // Only the presence of this event is required, since a start may announce other things around
  // it.
  EXPECT_NE(std::find(events.begin(), events.end(), event_line("active-config-changed", "quorvi-db://Work.yaml")),
            events.end());

  // Worked out after the start, which is harmless: a "quorvi" folder that the start has just made
  // belongs to this user and gives the same path as a missing one.
  const fs::path sock = expected_socket_folder(tmp) / "mihomo.sock";
  const auto starts = c.script.log("start");
  // One startMihomo spawns the executable twice, first to check the configuration and then to run
  // it.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["mode"], "test");
  EXPECT_EQ(starts[1]["argv"], json({c.core.string(), "-d", mihomo_dir().string(), "-f", work_config().string(),
                                     "-ext-ctl-unix", sock.string()}));
  // Folder and log must be closed to other users: the folder holds the controller socket, and the
  // log takes the core's output.
  EXPECT_EQ(file_mode(sock.parent_path()), 0700u);
  EXPECT_EQ(file_mode(core_log()), 0600u);
  EXPECT_NE(read_file(core_log()).find("fake core started"), std::string::npos) << read_file(core_log());
  // An independent client shows that the controller really answers on this socket, not merely that
  // the file exists.
  const auto curl = run({"/usr/bin/curl", "-s", "--unix-socket", sock.string(), "http://localhost/version"});
  EXPECT_NE(curl.out.find(R"("version")"), std::string::npos) << curl.out;
  EXPECT_EQ(running_mode(d), R"("sidecar")");
  EXPECT_EQ(d.call("isMihomoRunning", "[]"), R"({"ok":true})");

  // Taken before the stop so that the same process can be looked for afterwards.
  const int pid = c.last_pid();
  EXPECT_EQ(d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.take_events(), std::vector<std::string>{event_line("mihomo-stopped", 0)});
  EXPECT_TRUE(pid_gone(pid));
  // A process cannot catch SIGKILL and so could not log it. The single SIGTERM entry, with the pid
  // gone, shows that the core ended on the polite request.
  const auto signals = c.script.log("signal");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0]["signal"], "SIGTERM");
  EXPECT_EQ(running_mode(d), R"("notRunning")");
  EXPECT_EQ(d.call("isMihomoRunning", "[]"), R"({"ok":false})");
  // The driver is finished before the stubs are asked, so the answer covers its whole run.
  d.finish();
  EXPECT_FALSE(c.stubs.looked_up_by_name());
}

TEST(CoreLifecycle, NoExecutableFailsBeforeAnythingIsWritten) {
  CoreCase c(json::object(), false);
  CompatDriver d(c.options());
  make_profiles(d);
  // A missing executable is an "err" reply. The start failures tested further down are "ok"
  // replies with success false, together with a mihomo-start-failed event, which must not appear
  // here.
  EXPECT_EQ(d.call("startMihomo", "[]"),
            R"({"err":"未找到 Quorvi Core，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的 mihomo"})");
  EXPECT_FALSE(fs::exists(work_config()));
  EXPECT_EQ(count_events(d.take_events(), "mihomo-start-failed"), 0u);
}

TEST(CoreLifecycle, RejectedConfigurationLeavesTheRunningCoreAlone) {
  CoreCase c;
  CompatDriver d(c.options());
  make_profiles(d);
  const json bad = json::parse(d.call("saveSubscription", call_args("local:imported", "x-bad: 1\n", "Bad", nullptr)));
  ASSERT_EQ(bad["ok"].value("success", false), true);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  const int pid = c.last_pid();
  (void)d.take_events();
  c.script.set(scenario({{"test", {{"reject", {{"when_keys", {"x-bad"}}, {"stdout", "line 3: bad"}}}}}}));
  EXPECT_EQ(
      d.call("startMihomo", call_args("quorvi-db://Bad.yaml")),
      R"({"ok":{"configError":true,"error":"配置验证失败: line 3: bad","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: line 3: bad"}}})");
  EXPECT_TRUE(d.take_events().empty());
  // Signal 0 sends nothing and only tests that the process exists. The run count below rules out
  // that a second core was started beside it.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(c.runs().size(), 1u);
  EXPECT_EQ(running_mode(d), R"("sidecar")");
}

TEST(CoreLifecycle, CoreExitingAtStartIsReportedWithinAnAttempt) {
  // The core passes its check and then exits with status 3 when run, the number expected in the
  // driver's log at the end.
  CoreCase c(json{{"run", {{"exit_at_start", 3}}}});
  CompatDriver d(c.options());
  make_profiles(d);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(d.call("startMihomo", "[]"),
            R"({"ok":{"error":"内核已启动但 controller 未在超时时间内就绪","success":false}})");
  // The short limit shows that the start notices the dead process instead of polling its
  // controller until the attempts run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto events = d.take_events();
  EXPECT_EQ(events, std::vector<std::string>{event_line(
                        "mihomo-start-failed", json{{"error", "内核已启动但 controller 未在超时时间内就绪"}})});
  EXPECT_EQ(running_mode(d), R"("notRunning")");
  // The log line is on the driver's error output, which finish returns, so this comes after the
  // last call.
  const auto run = d.finish();
  EXPECT_NE(run.err.find("[core-start] core exited before the controller was ready (status 3)"), std::string::npos)
      << run.err;
}

TEST(CoreLifecycle, ControllerThatNeverAnswersEndsAfterTheLastAttempt) {
  // A shorter wait than the application's: the end of the last attempt is what counts.
  constexpr int kAttempts = 4;
  constexpr auto kPeriod = 250ms;
  // The controller would be ready after 3600000 ms, an hour, so no attempt can succeed.
  CoreCase c(json{{"run", {{"ready_delay_ms", 3600000}}}});
  // Passed as "attempts:milliseconds", here "4:250".
  CompatDriver d(c.options({"--readiness-wait", std::to_string(kAttempts) + ":" + std::to_string(kPeriod.count())}));
  make_profiles(d);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(d.call("startMihomo", "[]"),
            R"({"ok":{"error":"内核已启动但 controller 未在超时时间内就绪","success":false}})");
  // Four attempts of 250 ms make one second. A reply before that would mean that some attempts
  // were skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kAttempts * kPeriod);
  EXPECT_EQ(count_events(d.take_events(), "mihomo-start-failed"), 1u);
  // Giving up must also end the core that was spawned, with one signal, and reap it.
  EXPECT_TRUE(pid_gone(c.last_pid()));
  EXPECT_EQ(c.script.log("signal").size(), 1u);
}

TEST(CoreLifecycle, SpawnFailuresAnswerAtOnce) {
  // The log path taken by a folder.
  {
    CoreCase c;
    // A folder in the log's place makes opening the log for writing fail, which must stop the
    // start before the core is run.
    fs::create_directories(core_log());
    CompatDriver d(c.options());
    make_profiles(d);
    const json reply = json::parse(d.call("startMihomo", "[]"))["ok"];
    EXPECT_EQ(reply["success"], false);
    // rfind with position 0 matches only at the beginning, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("启动内核失败: ", 0), 0u) << reply;
    EXPECT_EQ(count_events(d.take_events(), "mihomo-start-failed"), 1u);
    EXPECT_TRUE(c.runs().empty());
    // The second case uses the same data folder and needs the log path free again, or it would
    // fail for this case's reason.
    fs::remove(core_log());
  }
  // A temporary folder deep enough for a 108-byte socket path.
  {
    CoreCase c;
    fs::path deep = env().tmp;
    // "/quorvi/mihomo.sock" has 19 bytes, so the folder must have 108 - 19 = 89. With a temporary
    // path of 30 bytes, 89 - 30 - 1 = 58 letters are added, the 1 being the slash. A Unix socket
    // address holds 108 bytes including the final zero, so this path is one byte too long. The
    // temporary path itself must stay below 88 bytes, as the subtraction is unsigned.
    const std::size_t want = 108 - std::string("/quorvi/mihomo.sock").size();
    deep /= std::string(want - deep.string().size() - 1, 'd');
    fs::create_directories(deep);
    DriverOptions o = c.options();
    o.env["TMPDIR"] = deep.string();
    CompatDriver d(o);
    make_profiles(d);
    const auto started = std::chrono::steady_clock::now();
    const json reply = json::parse(d.call("startMihomo", "[]"))["ok"];
    // The path can be judged before anything is spawned, so the reply must not take as long as
    // waiting for a controller.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(reply["error"], "启动内核失败: 控制器套接字路径超过 107 字节: " + (deep / "quorvi/mihomo.sock").string());
    EXPECT_EQ(count_events(d.take_events(), "mihomo-start-failed"), 1u);
    EXPECT_TRUE(c.runs().empty());
  }
}

TEST(CoreLifecycle, SocketFolderNeverFollowsASymlinkOrUsesAnotherUsersFolder) {
  CoreCase c;
  const fs::path shared = env().tmp / "quorvi";
  const fs::path own = env().tmp / ("quorvi-" + std::to_string(::geteuid()));
  const fs::path target = env().root / "elsewhere";
  fs::create_directories(target);
  // Set explicitly so that the umask has no say. The check for 0755 below would reveal a start
  // that followed the link and tightened the target to 0700.
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, shared);
  {
    CompatDriver d(c.options());
    make_profiles(d);
    ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
    // The socket path is the last argument of a run, after -ext-ctl-unix.
    EXPECT_EQ(c.runs().back()["argv"].back(), (own / "mihomo.sock").string());
    EXPECT_EQ(file_mode(own), 0700u);
    EXPECT_EQ(file_mode(target), 0755u);
    EXPECT_TRUE(fs::is_empty(target));
  }
  // A real folder of another user (CI runs the unprivileged variant).
  if (::geteuid() != 0) return;
  // Removing the link leaves its target alone. The per-user folder goes too, so the second half
  // has to create it anew.
  fs::remove(shared);
  fs::remove_all(own);
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  // The profiles saved by the first driver are still in the data folder, so this one can start
  // without make_profiles.
  CompatDriver d(c.options());
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  EXPECT_EQ(c.runs().back()["argv"].back(), (own / "mihomo.sock").string());
  // The other user's folder must be left as it was, with neither its mode changed nor a socket put
  // into it.
  EXPECT_EQ(file_mode(shared), 0755u);
  EXPECT_TRUE(fs::is_empty(shared));
}

TEST(CoreLifecycle, StopOfACoreIgnoringSigtermEndsWithSigkill) {
  CoreCase c(json{{"run", {{"ignore_sigterm", true}}}});
  CompatDriver d(c.options());
  make_profiles(d);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  const int pid = c.last_pid();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the core was given about five seconds to obey SIGTERM before being
  // killed. The upper bound shows that the stop does not hang on it.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(pid_gone(pid));
}

TEST(CoreLifecycle, HotReloadSwitchesTheRunningCoreAndRollsBackARefusal) {
  CoreCase c;
  CompatDriver d(c.options());
  make_profiles(d);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  const int pid = c.last_pid();
  // Remembered so that the reload can be shown to run no further "test" process.
  const std::size_t checks = c.script.log("test").size();
  (void)d.take_events();

  const json reply = json::parse(d.call("reloadMihomoConfig", call_args("quorvi-db://Home.yaml")))["ok"];
  ASSERT_TRUE(reply.contains("timing")) << reply;
  // The durations differ from run to run, so only their type is checked, and they are erased
  // before the exact comparison.
  for (const char* k : {"prepareMs", "reloadMs", "totalMs"}) EXPECT_TRUE(reply["timing"][k].is_number_unsigned()) << k;
  json rest = reply;
  rest.erase("timing");
  EXPECT_EQ(
      rest,
      json::parse(
          R"({"filePath":"quorvi-db://Home.yaml","message":"配置已热重载","path":"quorvi-db://Home.yaml","reloaded":true,"success":true})"));
  EXPECT_EQ(d.take_events(), std::vector<std::string>{event_line("active-config-changed", "quorvi-db://Home.yaml")});
  // The pid is unchanged: the core was told to load another file and was not restarted.
  EXPECT_EQ(c.last_pid(), pid);
  EXPECT_EQ(c.script.log("test").size(), checks);
  std::vector<json> puts;
  for (auto& r : c.script.log("request")) {
    // Other requests to the controller are logged as well, so only the PUT that carries the reload
    // is kept.
    if (r["method"] == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["target"], "/configs?force=true");
  // The body names the working file instead of carrying its text, so the file must already hold
  // the new profile when the PUT is sent.
  EXPECT_EQ(puts[0]["body"], (json{{"path", work_config().string()}}.dump()));
  EXPECT_NE(read_file(work_config()).find("x-profile: home"), std::string::npos);
  EXPECT_EQ(d.call("getSetting", R"(["active_config",null])"),
            R"({"ok":{"success":true,"value":"quorvi-db://Home.yaml"}})");

  // A profile named by its exported copy is reloaded, announced and saved under its own path.
  const fs::path copy = app_data_dir() / "exported-configs" / "Work.yaml";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(json::parse(d.call("reloadMihomoConfig", call_args(copy.string())))["ok"]["path"], "quorvi-db://Work.yaml");
  EXPECT_EQ(d.take_events(), std::vector<std::string>{event_line("active-config-changed", "quorvi-db://Work.yaml")});
  EXPECT_EQ(d.call("getSetting", R"(["active_config",null])"),
            R"({"ok":{"success":true,"value":"quorvi-db://Work.yaml"}})");
  // Home is made active again so that the refused switch to Work has a different profile to fall
  // back to.
  ASSERT_EQ(json::parse(d.call("reloadMihomoConfig", call_args("quorvi-db://Home.yaml")))["ok"]["success"], true);
  (void)d.take_events();

  // From here on the running core answers the reload's PUT with status 400 and this body, which
  // must reach the caller as the error text.
  c.script.set(scenario(
      {{"routes",
        json::array({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400}, {"json", {{"message", "x"}}}}})}}));
  const json refused = json::parse(d.call("reloadMihomoConfig", call_args("quorvi-db://Work.yaml")))["ok"];
  ASSERT_TRUE(refused.contains("timing")) << refused;
  rest = refused;
  rest.erase("timing");
  EXPECT_EQ(rest, json::parse(R"({"error":"{\"message\":\"x\"}","reloaded":false,"success":false})"));
  // The PUT needs Work in the file first, so finding Home here means that the old contents were
  // put back after the refusal.
  EXPECT_NE(read_file(work_config()).find("x-profile: home"), std::string::npos) << read_file(work_config());
  EXPECT_TRUE(d.take_events().empty());

  // A path of blanks counts as empty and is turned down while the core is still running, so the
  // message cannot come from the check for a stopped core below.
  EXPECT_EQ(d.call("reloadMihomoConfig", R"(["  "])"),
            R"({"ok":{"error":"配置文件路径为空，无法热重载","success":false}})");
  EXPECT_EQ(d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("reloadMihomoConfig", call_args("quorvi-db://Home.yaml")),
            R"({"ok":{"error":"内核服务未运行，无法热重载配置","success":false}})");
  const auto run = d.finish();
  // The numbers vary, so the pattern takes any digits and captures only whether the switch was
  // applied.
  const std::regex line(R"(^\[config-switch\] prepare=\d+ms core=\d+ms total=\d+ms applied=(true|false)$)");
  std::vector<std::string> applied;
  std::istringstream err(run.err);
  for (std::string l; std::getline(err, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) applied.push_back(m[1]);
  }
  // Four switches reached the core: Home, Work by its copy, Home again, and the refused Work. The
  // blank path and the reload after the stop were turned down earlier and log no such line.
  EXPECT_EQ(applied, (std::vector<std::string>{"true", "true", "true", "false"})) << run.err;
}

TEST(CoreLifecycle, SavedSettingsRestartOrReloadTheRunningCore) {
  CoreCase c;
  CompatDriver d(c.options());
  make_profiles(d);
  // With no core running the value is only stored, and the reply says so with `restarted` false.
  EXPECT_EQ(d.call("saveKernelConfig", R"([{"mixed-port":7891}])"),
            R"({"ok":{"message":"kernel config saved, start core to apply it","restarted":false,"success":true}})");
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  const int pid = c.last_pid();
  (void)d.take_events();
  // The same port as before still causes a restart: the save does not skip a core because the
  // value is unchanged.
  EXPECT_EQ(d.call("saveKernelConfig", R"([{"mixed-port":7891}])"),
            R"({"ok":{"message":"kernel config saved and applied","restarted":true,"success":true}})");
  const auto events = d.take_events();
  EXPECT_NE(std::find(events.begin(), events.end(), event_line("service-restarted", json::object({{"success", true}}))),
            events.end());
  // A restart means a new process, and the old one must be gone and reaped, unlike in a hot
  // reload, which keeps the pid.
  EXPECT_NE(c.last_pid(), pid);
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_NE(read_file(work_config()).find("mixed-port: 7891"), std::string::npos);

  // A save of several in a row leaves the restart to the last one.
  const int applied_pid = c.last_pid();
  (void)d.take_events();
  // With `apply` false the new port is stored while the core keeps running on 7891.
  EXPECT_EQ(d.call("saveKernelConfig", R"([{"mixed-port":7892},{"apply":false}])"),
            R"({"ok":{"message":"kernel config saved","restarted":false,"success":true}})");
  EXPECT_EQ(d.call("saveDnsConfig", R"([{"enable":true},{"overrideEnabled":true,"apply":false}])"),
            R"({"ok":{"message":"dns config saved","restarted":false,"success":true}})");
  for (const auto& e : d.take_events()) EXPECT_EQ(e.find("service-restarted"), std::string::npos) << e;
  EXPECT_EQ(c.last_pid(), applied_pid);
  EXPECT_FALSE(pid_gone(applied_pid));
  // No `apply` flag is given, so this save restarts the core. The restart also picks up port 7892
  // from the earlier save, as the working file shows next.
  EXPECT_EQ(d.call("saveSnifferConfig", R"([{}])"),
            R"({"ok":{"message":"sniffer config saved and applied","restarted":true,"success":true}})");
  EXPECT_NE(read_file(work_config()).find("mixed-port: 7892"), std::string::npos);

  EXPECT_EQ(d.call("saveProxySettings", R"([{"mode":"global"}])"),
            R"({"ok":{"message":"Settings saved","success":true}})");
  // Invalid input is an "err" reply, not an "ok" with success false.
  EXPECT_EQ(d.call("saveProxySettings", R"([{"mixed-port":"x"}])"), R"({"err":"Port must be a number"})");

  // An enabled global override changes the active profile's result, so adding it reloads the
  // running core. The reply carries the outcome in `runtimeReload`, with the reload's own reply
  // under `result`.
  const json added = json::parse(d.call(
      "addOverride", R"([{"name":"g","type":"yaml","content":"x-extra: 1\n","enabled":true,"global":true}])"))["ok"];
  ASSERT_TRUE(added.contains("runtimeReload")) << added;
  EXPECT_EQ(added["runtimeReload"]["reloaded"], true) << added;
  EXPECT_EQ(added["runtimeReload"]["configPath"], "quorvi-db://Work.yaml");
  EXPECT_EQ(added["runtimeReload"]["result"]["reloaded"], true);
}

// While the core runs, its mixed port is the last download route: a 503 over the direct
// route is tried once more through the core's proxy after the pause, and that answer is
// the result.
TEST(CoreLifecycle, SubscriptionServerErrorIsRetriedThroughTheRunningCoresMixedPort) {
  // This test needs a real proxy listener, so it takes a free port instead of one that parallel
  // tests might share.
  const int mixed = free_port();
  CoreCase c(json{{"run", {{"mixed_port", nullptr}}}});  // the fake listens on the working configuration's port
  // The replies are given in order: the first request gets the 503, the second the profile text.
  Standin s(
      json::array({{{"path", "/flaky"}, {"replies", {{{"status", 503}}, {{"body", "proxies: []\nrules: []\n"}}}}}}));
  CompatDriver d(c.options());
  make_profiles(d);
  ASSERT_EQ(json::parse(d.call("saveKernelConfig", call_args(json{{"mixed-port", mixed}})))["ok"]["success"], true);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  // The proxy must be listening before the fetch begins, or the second attempt would have no route
  // to take.
  const auto listening =
      c.script.wait_for([](const json& j) { return j["event"] == "listening" && j["kind"] == "proxy"; });
  ASSERT_TRUE(listening);
  ASSERT_EQ((*listening)["port"], mixed);

  const json reply = json::parse(d.call("fetchSubscription", call_args(s.url("/flaky"))))["ok"];
  EXPECT_EQ(reply["success"], true) << reply;
  // The served text ends in a newline, which the returned content no longer has.
  EXPECT_EQ(reply["content"], "proxies: []\nrules: []") << reply;

  const auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 2u);
  // The server stamps each request in milliseconds, so the difference shows the pause before the
  // second attempt.
  EXPECT_GE(requests[1]["ms"].get<std::int64_t>() - requests[0]["ms"].get<std::int64_t>(), 150);
  // Only the second went through the core's proxy, and came back with the 200.
  const auto proxied = c.script.log("proxy");
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0]["target"], s.url("/flaky"));
  EXPECT_EQ(proxied[0]["allowed"], true);
  // The fake may log the end of the proxied request a little after the driver has its reply, so
  // the entry is waited for before it is read.
  ASSERT_TRUE(c.script.wait_for([](const json& j) { return j["event"] == "proxy_done"; }));
  EXPECT_TRUE(c.script.log("proxy_done")[0]["status_line"].get<std::string>().starts_with("HTTP/1.1 200"));
}

TEST(CoreLifecycle, ExecutableChoiceFollowsTheSettings) {
  CoreCase c;
  CompatDriver d(c.options());
  make_profiles(d);
  // A folder is no executable: the stable build runs.
  EXPECT_EQ(d.call("setSetting", call_args("kernelPath", env().root.string())), R"({"ok":{"success":true}})");
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  // argv0 tells which file was executed, and so which of the choices won.
  EXPECT_EQ(c.runs().back()["argv0"], c.core.string());

  // A custom path that exists, even a folder, shadows the selected build: clear it.
  EXPECT_EQ(d.call("setSetting", R"(["kernelPath",null])"), R"({"ok":{"success":true}})");
  // The file name carries the version without the "v" that the setting "v1.19.0" has, so the
  // lookup must drop it.
  const fs::path pinned = app_data_dir() / "cores" / "mihomo-1.19.0";
  fs::copy_file(c.core, pinned);
  // Both settings are needed: the type selects a specific build and the version says which one.
  EXPECT_EQ(d.call("setSetting", R"(["core_type","mihomo-specific"])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("setSetting", R"(["core_specific_version","v1.19.0"])"), R"({"ok":{"success":true}})");
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  EXPECT_EQ(c.runs().back()["argv0"], pinned.string());

  const fs::path custom = env().root / "custom" / "my-core";
  fs::create_directories(custom.parent_path());
  fs::copy_file(c.core, custom);
  // The type and version still point to the pinned build, so this also shows that an existing
  // custom path goes before them.
  EXPECT_EQ(d.call("setSetting", call_args("kernelPath", custom.string())), R"({"ok":{"success":true}})");
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  EXPECT_EQ(c.runs().back()["argv0"], custom.string());
  EXPECT_EQ(c.runs().size(), 3u);
}

TEST(CoreLifecycle, CoreLogStaysBounded) {
  CoreCase c;
  // No driver has run yet, so the folder for the prepared log has to be made by hand.
  fs::create_directories(mihomo_dir());
  // 11 MiB is 11534336 bytes, above the limit of 10 MiB (10485760). The file is over it before the
  // first start, which must move it aside.
  write_file(core_log(), std::string(11u << 20, 'o'), 0600);
  CompatDriver d(c.options());
  make_profiles(d);
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  // The old log is kept whole under ".1", while the new one holds only the few lines of the core
  // just started.
  EXPECT_EQ(fs::file_size(core_log().string() + ".1"), 11u << 20);
  EXPECT_LT(fs::file_size(core_log()), 1u << 20);

  // The second start gets a core that floods its error output, so this time the log passes the
  // limit while the core is running.
  c.script.set(scenario({{"run", {{"stderr_mib", 11}}}}));
  ASSERT_EQ(d.call("startMihomo", "[]"), kStarted);
  // The fake writes its 11 MiB after listening; the cap runs every 30 s.
  const auto written = std::chrono::steady_clock::now() + 20s;
  while (fs::file_size(core_log()) <= (10u << 20) && std::chrono::steady_clock::now() < written) {
    std::this_thread::sleep_for(100ms);
  }
  // Proves that the log really went over the limit. Without this, the wait below could end at once
  // for a core that had written nothing.
  EXPECT_GT(fs::file_size(core_log()), 10u << 20);
  // 35 seconds cover one full period of 30 with some to spare.
  const auto deadline = std::chrono::steady_clock::now() + 35s;
  while (fs::file_size(core_log()) > (10u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LE(fs::file_size(core_log()), 10u << 20);
  EXPECT_GT(fs::file_size(core_log().string() + ".1"), 10u << 20);
}

namespace {

// The core is a child of the driver, not of the test, so the test cannot wait for it and has to
// poll. False means that it still ran when the limit was over.
bool wait_core_gone(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starts the core through a driver, then kills the driver as a crash would. The test's
// own clean-up of the driver's group stays out of it: what ends the core must be Quorvi's.
int start_and_crash(CoreCase& c) {
  DriverOptions options = c.options();
  options.end_group = false;
  CompatDriver d(options);
  make_profiles(d);
  // EXPECT is used because ASSERT needs a function returning void. If the start failed, the pid
  // below may be -1, and the caller checks for that.
  EXPECT_EQ(d.call("startMihomo", "[]"), kStarted);
  const int pid = c.last_pid();
  // SIGKILL cannot be caught, so none of the driver's own exit clean-up runs.
  EXPECT_EQ(::kill(d.pid(), SIGKILL), 0);
  (void)d.finish();
  return pid;
}

}  // namespace

// A Quorvi killed outright takes its core with it; a core that outlived its run anyway
// (here: one that ignores the signal) is stopped by the next start before its own core.
// A record naming some other process leaves that process alone.
TEST(CoreLifecycle, TheCoreEndsWithTheApplicationAndALeftoverCoreIsStoppedFirst) {
  CoreCase c;
  const fs::path folder = expected_socket_folder(env().tmp);
  const fs::path record = folder / "mihomo.pid";
  fs::create_directories(folder);
  // Owned by this user and closed to others, the folder is one that the start will use, so it
  // finds the record written below.
  fs::permissions(folder, fs::perms::owner_all);
  Child stranger({"/bin/sleep", "60"});
  // The record names a live process that is no core. A start that trusted the pid alone would kill
  // it.
  write_file(record, json{{"exe", "/usr/bin/sleep"}, {"pid", stranger.pid()}}.dump(), 0600);

  const int first = start_and_crash(c);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_core_gone(first, 5s)) << "the core outlived the killed application";
  EXPECT_TRUE(process_running(stranger.pid()));

  // This core logs SIGTERM but stays alive, so it outlives its driver and becomes the leftover for
  // the third start.
  c.script.set(scenario({{"run", {{"ignore_sigterm", true}}}}));
  const int stubborn = start_and_crash(c);
  ASSERT_GT(stubborn, 0);
  // Nothing else would end this core if an ASSERT below left the test early, so the guard kills it
  // whichever way the test ends.
  struct KillOnExit {
    int pid;
    ~KillOnExit() {
      if (process_running(pid)) ::kill(pid, SIGKILL);
    }
  } leftover{stubborn};
  // Matched by pid, since the first core may have logged a signal of its own in the same log.
  EXPECT_TRUE(c.script.wait_for([stubborn](const json& j) {
    return j.value("event", "") == "signal" && j.value("pid", 0) == stubborn && j.value("signal", "") == "SIGTERM";
  })) << "the parent-death signal did not reach the core";
  // The last part needs both: a leftover that still runs and the record by which the next start
  // can find it.
  ASSERT_TRUE(process_running(stubborn));
  ASSERT_TRUE(fs::exists(record));

  // The new core gets the plain script again, so the stop at the end need not wait for a kill.
  c.script.set(scenario());
  CompatDriver d(c.options());
  make_profiles(d);
  EXPECT_EQ(d.call("startMihomo", "[]"), kStarted);
  EXPECT_FALSE(process_running(stubborn)) << "the leftover core still runs beside the new one";
  const int now = c.last_pid();
  EXPECT_NE(now, stubborn);
  EXPECT_TRUE(process_running(now));
  EXPECT_EQ(d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  // A regular stop removes the record, so a later start has no old pid to act on.
  EXPECT_FALSE(fs::exists(record));
  // The stranger has lived through three starts and a stop.
  EXPECT_TRUE(process_running(stranger.pid()));
}
