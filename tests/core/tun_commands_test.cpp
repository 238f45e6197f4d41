// The TUN-service family through the headless driver: capability grants with stub
// tools, the fixed helper-service answers and the small settings commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core_fixture.hpp"
#include "recording_app.hpp"
#include "core/tun_service.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

using namespace quorvi::test;
namespace fs = std::filesystem;

namespace {

// Sends TUN and proxy commands to the headless driver as method names with JSON arguments and
// compares whole reply strings, so a changed key order or message fails a test. The grant tests
// replace the system tools with stubs whose exit status and output are set between calls, and then
// read the stubs' log to see which commands ran. State carries over inside one driver: a grant, a
// revoke or a stored setting changes what later calls answer, so the calls only make sense in
// their written order. Two tests go below the driver and call the family's dispatcher and its tool
// lookup directly.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

TEST(TunCommands, CapabilityCheckGrantAndRevokeThroughTheToolTable) {
  // Resolved once, because the expected replies and tool command lines are all built from this
  // string and a path spelled through a symlink would not compare equal.
  const std::string core = fs::canonical(install_fake_core()).string();
  const std::string uid = std::to_string(::geteuid());
  ToolStubs stubs;
  CompatDriver d(stubs.driver_options());

  EXPECT_EQ(d.call("checkCorePermission", "[]"), R"({"ok":{"details":{"hasCap":false,"isSetuid":false,"path":)" +
                                                     quoted(core) + R"(,"uid":)" + uid +
                                                     R"(},"hasPermission":false,"success":true}})");
  // A check costs exactly one command, getcap on the core. This entry is index 0 of the log, which
  // the fixed index further down relies on.
  EXPECT_EQ(stubs.log(), std::vector<std::string>{stubs.tool("getcap") + " " + core});

  // The refused grant leaves one entry in the log, at index 1, and must not set the elevate
  // record.
  stubs.set_status("pkexec", 126);  // the prompt was dismissed
  EXPECT_EQ(d.call("grantTunPermissions", "[]"), R"({"ok":{"error":"授权失败，请重试","success":false}})");
  EXPECT_EQ(d.call("checkElevateTask", "[]"), R"({"ok":false})");

  // With its status file gone the pkexec stub succeeds again, so the same request now goes
  // through.
  fs::remove(stubs.dir() / "pkexec.status");
  EXPECT_EQ(d.call("grantTunPermissions", "[]"), R"({"ok":{"message":"Kernel authorized","needRestart":false,"path":)" +
                                                     quoted(core) + R"(,"success":true}})");
  // Index 2 follows the check at 0 and the refused grant at 1. Another command run earlier in this
  // test would shift it.
  EXPECT_EQ(stubs.log().at(2),
            stubs.tool("pkexec") + " " + stubs.tool("setcap") + " cap_net_admin,cap_net_bind_service=+eip " + core);
  // The grant itself stored the record; no setting was written by hand up to here.
  EXPECT_EQ(d.call("checkElevateTask", "[]"), R"({"ok":true})");
  // The stub answers in capitals and the check still reports hasCap as true, so the capability
  // names are matched without regard to case.
  stubs.set_getcap_line("CAP_NET_ADMIN,CAP_NET_BIND_SERVICE=EIP");
  EXPECT_EQ(d.call("checkCorePermission", "[]"), R"({"ok":{"details":{"hasCap":true,"isSetuid":false,"path":)" +
                                                     quoted(core) + R"(,"uid":)" + uid +
                                                     R"(},"hasPermission":true,"success":true}})");

  // Revoke: setcap -r fails, chmod a-s succeeds.
  stubs.set_status("setcap", 1);
  // Taken just before the revoke, so that its commands can be indexed from here however many
  // entries came earlier.
  const auto before = stubs.log().size();
  // One of the two commands succeeding is enough: setcap -r fails with status 1, chmod a-s works,
  // and the reply still says deleted and clears the record.
  EXPECT_EQ(
      d.call("revokeCorePermission", "[]"),
      R"({"ok":{"deleted":true,"message":"已撤销 Linux TUN 内核授权","path":)" + quoted(core) + R"(,"success":true}})");
  const auto log = stubs.log();
  // Each of the two privileged commands accounts for two entries, so the pkexec lines sit at
  // before and before + 2. The size must be asserted first, since the indexing below is unchecked.
  ASSERT_EQ(log.size(), before + 4);
  EXPECT_EQ(log[before], stubs.tool("pkexec") + " " + stubs.tool("setcap") + " -r " + core);
  EXPECT_EQ(log[before + 2], stubs.tool("pkexec") + " " + stubs.tool("chmod") + " a-s " + core);
  EXPECT_EQ(d.call("checkElevateTask", "[]"), R"({"ok":false})");

  // Both revoke commands failing leaves the record alone.
  EXPECT_EQ(d.call("setSetting", R"(["tunElevateTask",true])"), R"({"ok":{"success":true}})");
  // The setcap stub still has status 1 from the earlier step, so from here both commands fail.
  stubs.set_status("chmod", 1);
  EXPECT_EQ(d.call("revokeCorePermission", "[]"), R"({"ok":{"error":"撤销授权失败，请重试","success":false}})");
  EXPECT_EQ(d.call("checkElevateTask", "[]"), R"({"ok":true})");

  // A missing getcap reads as no capability.
  fs::remove(stubs.dir() / "getcap");
  // The check does not turn into an error when the tool is absent: success stays true and only
  // hasCap and hasPermission are false.
  EXPECT_EQ(d.call("checkCorePermission", "[]"), R"({"ok":{"details":{"hasCap":false,"isSetuid":false,"path":)" +
                                                     quoted(core) + R"(,"uid":)" + uid +
                                                     R"(},"hasPermission":false,"success":true}})");
  d.finish();
  // Asked after finish, so that it covers the calls of the whole session, including the one made
  // while getcap was missing.
  EXPECT_FALSE(stubs.looked_up_by_name());
}

TEST(TunCommands, WithoutACoreNothingIsRun) {
  ToolStubs stubs;
  // No core is installed here. The record is stored as true first, so the false in the last row
  // shows that it does not outlast a revoke without a core. That revoke counts as a success with
  // deleted false, while a grant without a core is a failure.
  expect_lines({{method_line("setSetting", R"(["tunElevateTask",true])"), R"({"ok":{"success":true}})"},
                {method_line("checkCorePermission", "[]"),
                 R"({"ok":{"details":{"reason":"kernel_missing"},"hasPermission":false,"success":true}})"},
                {method_line("grantTunPermissions", "[]"), R"({"ok":{"error":"未找到内核文件","success":false}})"},
                {method_line("revokeCorePermission", "[]"),
                 R"({"ok":{"deleted":false,"message":"未找到内核文件","success":true}})"},
                {method_line("checkElevateTask", "[]"), R"({"ok":false})"}},
               stubs.driver_options());
  // The missing core is noticed before any tool is started, so the user would not be asked for a
  // password in vain.
  EXPECT_TRUE(stubs.log().empty());
}

TEST(TunCommands, RealSetcapGrantsTheCapability) {
  // GTEST_SKIP returns from the test, so nothing below runs without the rights or the tools it
  // needs.
  if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root";
  if (!fs::exists("/usr/sbin/setcap") || !fs::exists("/usr/sbin/getcap")) GTEST_SKIP() << "libcap tools missing";
  const std::string core = fs::canonical(install_fake_core()).string();
  // A pkexec that runs its arguments, and the real capability tools.
  const fs::path tools = env().root / "real-tools";
  // Because of exec the caller sees the exit status of the tool itself, and the quoted "$@" keeps
  // each argument whole. Nothing else in this test creates the folder, so this write has to come
  // before the links.
  write_file(tools / "pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
  fs::create_symlink("/usr/sbin/setcap", tools / "setcap");
  fs::create_symlink("/usr/sbin/getcap", tools / "getcap");
  // chmod belongs in the folder too, because a revoke runs it next to setcap.
  fs::create_symlink("/usr/bin/chmod", tools / "chmod");
  DriverOptions options;
  options.args = {"--tools", tools.string()};
  const auto run = run_compat({method_line("grantTunPermissions", "[]"), method_line("checkCorePermission", "[]"),
                               method_line("revokeCorePermission", "[]"), method_line("checkCorePermission", "[]")},
                              options);
  const auto replies = run.replies();
  // The replies are indexed below, so a driver that stopped early must end the test here, with its
  // error output shown.
  ASSERT_EQ(replies.size(), 4u) << run.process.err;
  // Some file systems cannot store capabilities. The grant then fails like a dismissed prompt,
  // which says nothing about the code under test.
  if (replies[0].find("授权失败") != std::string::npos) GTEST_SKIP() << "this file system refuses capabilities";
  // Only fragments are compared. The same check must change from true to false around the revoke,
  // which proves that the real file was altered both times.
  EXPECT_NE(replies[1].find(R"("hasCap":true)"), std::string::npos) << replies[1];
  EXPECT_NE(replies[2].find(R"("deleted":true)"), std::string::npos) << replies[2];
  EXPECT_NE(replies[3].find(R"("hasCap":false)"), std::string::npos) << replies[3];
}

TEST(TunCommands, FixedAnswersAndSettings) {
  // The rows run in one session and build on each other. The mode starts as service, becomes task
  // when set, and falls back to service when the number 5 is given, although that call also
  // answers success. Likewise getTunStatus is false in the first row and true in the last, after
  // tunModeEnabled has been stored.
  expect_lines({
      {method_line("getTunStatus", "[]"), R"({"ok":false})"},
      {method_line("getTunServiceStatus", "[]"),
       R"({"ok":{"corePid":null,"coreRunning":false,"error":null,"helperStatusError":null,"helperVersionError":null,"installed":false,"ipcAvailable":false,"mode":"unsupported","readiness":"unsupported","running":false,"serviceReady":false,"success":true,"version":null}})"},
      {method_line("serviceIsRunning", "[]"),
       R"({"ok":{"corePid":null,"coreRunning":false,"error":null,"helperStatusError":null,"helperVersionError":null,"installed":false,"ipcAvailable":false,"mode":"unsupported","readiness":"unsupported","running":false,"serviceReady":false,"success":true,"version":null}})"},
      {method_line("serviceInstall", "[]"), R"({"ok":{"error":"当前平台不支持 Windows 服务","success":false}})"},
      {method_line("stopTunService", "[]"), R"({"ok":{"error":"当前平台不支持 Windows 服务","success":false}})"},
      {method_line("getTunElevationMode", "[]"), R"({"ok":{"mode":"service","success":true}})"},
      {method_line("setTunElevationMode", R"(["task"])"), R"({"ok":{"success":true}})"},
      {method_line("getTunElevationMode", "[]"), R"({"ok":{"mode":"task","success":true}})"},
      {method_line("setTunElevationMode", "[5]"), R"({"ok":{"success":true}})"},
      {method_line("getTunElevationMode", "[]"), R"({"ok":{"mode":"service","success":true}})"},
      {method_line("deleteElevateTask", "[]"), R"({"ok":{"deleted":true,"success":true}})"},
      {method_line("getProxyConfig", "[]"),
       R"({"ok":{"data":{"host":"127.0.0.1","port":7890},"host":"127.0.0.1","port":7890,"success":true}})"},
      {method_line("setSetting", R"(["tunModeEnabled",true])"), R"({"ok":{"success":true}})"},
      {method_line("getTunStatus", "[]"), R"({"ok":true})"},
  });
}

TEST(TunCommands, TheFamilyRefusesNamesNotItsOwn) {
  // The router hands the family only its own names; its own refusal is the last word.
  quorvi::recording::RecordingApp app;
  // Must precede app_state(app) in the next statement, which looks up the state registered here.
  quorvi::register_app_state(app);
  quorvi::app::compat::CompatCall call{app, quorvi::app_state(app), "main", "tunFoo", nlohmann::json::array()};
  auto reply = app.runtime().block_on(quorvi::core::tun_service::dispatch_compat_call(call));
  // The error may only be read when the reply holds no value, hence the assertion before it.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Unsupported TUN service method: tunFoo");
}

TEST(TunCommands, SystemProxySwitch) {
  CompatDriver d;
  EXPECT_EQ(d.call("toggleSystemProxy", "[true]"),
            R"({"ok":{"enabled":false,"error":"内核服务未运行，无法启用系统代理","success":false}})");
  // A refused switch announces nothing, so listeners keep the state they had.
  EXPECT_TRUE(d.take_events().empty());
  // Stored as true so that switching off has something to change. Unlike switching on, switching
  // off works without a running core.
  EXPECT_EQ(d.call("setSetting", R"(["systemProxyEnabled",true])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(d.call("toggleSystemProxy", "[false]"),
            R"({"ok":{"enabled":false,"host":null,"port":null,"requested":false,"source":"stored","success":true}})");
  EXPECT_EQ(d.take_events(), std::vector<std::string>{R"({"event":"proxy-status","payload":false})"});
  // The call passes true as its second argument and still gets false, so the switch has written
  // the setting and not merely sent the event.
  EXPECT_EQ(d.call("getSetting", R"(["systemProxyEnabled",true])"), R"({"ok":{"success":true,"value":false}})");
}

// Each tool is taken from the first fixed system folder that holds it as an executable
// file, whichever that is on a distribution; never from PATH.
TEST(TunCommands, ToolsAreFoundInTheFirstSystemFolderThatHoldsThem) {
  namespace ts = quorvi::core::tun_service;
  const fs::path root = env().root / "system";
  const std::string a = (root / "sbin").string(), b = (root / "bin").string();
  write_file(root / "sbin" / "setcap", "not executable", 0644);
  write_file(root / "bin" / "setcap", "#!/bin/sh\n", 0755);
  fs::create_directories(root / "sbin" / "pkexec");  // a folder is no tool
  write_file(root / "bin" / "pkexec", "#!/bin/sh\n", 0755);
  write_file(root / "sbin" / "getcap", "#!/bin/sh\n", 0755);
  write_file(root / "bin" / "getcap", "#!/bin/sh\n", 0755);
  // The views point into a and b, so both strings must outlive the array. Their order is the
  // search order.
  const std::string_view folders[] = {a, b};
  // The copy in sbin has mode 0644 and is passed over, so the executable one in bin is taken. For
  // getcap both folders qualify and the first wins.
  EXPECT_EQ(ts::locate_tool("setcap", folders), b + "/setcap");
  EXPECT_EQ(ts::locate_tool("pkexec", folders), b + "/pkexec");
  EXPECT_EQ(ts::locate_tool("getcap", folders), a + "/getcap");
  EXPECT_EQ(ts::locate_tool("chmod", folders), a + "/chmod");  // nowhere: the first folder
  // This system's own tools, wherever it keeps them among the fixed folders.
  for (const char* tool : {"setcap", "getcap", "chmod"}) {
    // Without a folder list the lookup uses the fixed system folders. The three tools must be
    // installed where the test runs, since a tool found nowhere still yields a path, and access
    // then fails on it.
    const std::string found = ts::locate_tool(tool);
    EXPECT_EQ(::access(found.c_str(), X_OK), 0) << found;
    EXPECT_TRUE(found.starts_with("/usr/sbin/") || found.starts_with("/usr/bin/") || found.starts_with("/sbin/") ||
                found.starts_with("/bin/"))
        << found;
  }
}
