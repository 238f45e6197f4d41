// The platform family through the headless driver: replies, events and the recording
// handle's calls ("[recorder] …" lines on standard error), in a fresh environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the platform and appearance commands through the headless driver and checks three traces of
// each run: the replies, the events, and the window calls and warnings written to standard error.
// Requests of one run share settings, so later rows often read back what earlier rows stored. The
// scheme tests also ask the real xdg-mime, because a reply alone would not prove that the desktop
// knows the handler. The appearance tests cover themes, modes and the custom background, including
// what is sent when an effect or a picture cannot be used.
bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PlatformFamily, FixedRepliesAndStubs) {
  // Several rows show that values of the wrong type do not count. The text "true" is stored for
  // systemProxyEnabled and the status still reads false, setSilentStart treats the same text as
  // false, and a page given as 5 becomes an empty target. Unknown loopback and proxyIcon methods
  // answer err, while a known one without support on this platform answers ok with success false.
  expect_lines({
      {method_line("getPlatform", "[]"), R"({"ok":"linux"})"},
      {method_line("supportsAdvancedBackdrop", "[]"), R"({"ok":{"success":true,"supported":false}})"},
      {method_line("loadPage", "[5]"), R"({"ok":{"success":true,"target":""}})"},
      {method_line("getIconDataURL", "[]"), R"({"ok":null})"},
      {method_line("getIconDataURL", R"(["chrome","/usr/bin/mihomo"])"), R"({"ok":null})"},
      {method_line("getIconDataURL", R"(["firefox"])"), R"({"ok":null})"},
      {method_line("loopback:get-apps", "[]"),
       R"({"ok":{"apps":[],"exempt":0,"isAdmin":false,"success":true,"total":0}})"},
      {method_line("loopback.addExemption", R"(["S-1"])"), R"({"ok":{"count":0,"success":true}})"},
      {method_line("loopback.exemptAll", "[]"), R"({"ok":{"error":"Loopback 仅支持 Windows","success":false}})"},
      {method_line("loopback.launchEnableLoopback", "[]"),
       R"({"ok":{"error":"未找到 EnableLoopback.exe，请确认工具已随应用安装","success":false}})"},
      {method_line("loopback:tool-available", "[]"), R"({"ok":{"available":false,"success":true}})"},
      {method_line("loopback.", "[]"), R"({"err":"Unsupported loopback method: loopback."})"},
      {method_line("setSetting", R"(["systemProxyEnabled","true"])"), R"({"ok":{"success":true}})"},
      {method_line("getProxyStatus", "[]"), R"({"ok":false})"},
      {method_line("getSystemProxyStatus", "[]"),
       R"({"ok":{"enabled":false,"host":null,"port":null,"source":"stored","success":true}})"},
      {method_line("proxyIcon.getCacheSize", "[]"),
       R"({"err":"Unsupported proxy icon method: proxyIcon.getCacheSize"})"},
      {method_line("registerProtocol", R"(["quorvi://"])"), R"({"err":"missing protocol scheme"})"},
      {method_line("isProtocolRegistered", "[]"), R"({"err":"missing protocol scheme"})"},
      {method_line("setSilentStart", R"(["true"])"), R"({"ok":{"success":true}})"},
      {method_line("getSilentStart", "[]"), R"({"ok":{"silentStart":false,"success":true}})"},
  });
}

// The scheme rows against the real xdg-utils in the test's own HOME and XDG folders, then
// against an xdg-mime that fails (a stub first on PATH): a failure is a reply.
TEST(PlatformFamily, SchemesRegisterThroughTheDesktopTools) {
  const std::string handler = "x-scheme-handler/quorvi";
  // The scheme is trimmed, put in lower case and freed of its colon, so " Quorvi: " is registered
  // as quorvi.
  expect_lines({{method_line("registerProtocol", R"([" Quorvi: "])"),
                 R"({"ok":{"protocol":"quorvi","registered":true,"success":true}})"},
                {method_line("isProtocolRegistered", R"(["quorvi"])"),
                 R"({"ok":{"protocol":"quorvi","registered":true,"success":true}})"}});
  // Asks the desktop's own tool. The driver runs from the build folder here, so the default is the
  // handler entry and not the launcher entry.
  const auto query = run({"/usr/bin/env", "xdg-mime", "query", "default", handler});
  EXPECT_EQ(query.out, "com.wexo318.quorvi.desktop-handler.desktop\n") << query.err;

  expect_lines({{method_line("unregisterProtocol", R"(["quorvi"])"),
                 R"({"ok":{"protocol":"quorvi","registered":false,"success":true}})"},
                {method_line("isProtocolRegistered", R"(["quorvi"])"),
                 R"({"ok":{"protocol":"quorvi","registered":false,"success":true}})"}});
  // The user's list is read as well, because the reply alone would not show whether the stored
  // default is really gone.
  const std::string list = read_file(env().config / "mimeapps.list");
  const auto defaults = list.find("[Default Applications]");
  const auto next = list.find("\n[", defaults == std::string::npos ? 0 : defaults + 1);
  EXPECT_EQ(list.substr(defaults == std::string::npos ? 0 : defaults, next).find(handler + "="), std::string::npos)
      << list;

  const fs::path bin = env().tmp / "failing-bin";
  // Takes the place of the real tool only for the run below. Its exit status 1 reappears in the
  // error text of the reply.
  write_file(bin / "xdg-mime", "#!/bin/sh\nexit 1\n", 0755);
  // The stub's folder is put in front of the existing PATH, not in its place, so every other
  // program is still found. The failure stays an ok reply with success and registered both false.
  expect_lines({{method_line("registerProtocol", R"(["quorvi"])"),
                 R"({"ok":{"error":"xdg-mime failed with status 1","protocol":"quorvi","registered":false,)"
                 R"("success":false}})"}},
               {.args = {}, .prefix = {}, .env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}, .program = {}});
}

// An installed copy (PREFIX/bin with the launcher entry in PREFIX/share, a folder the
// desktop reads) names its launcher entry and writes no second one; the same copy with
// PREFIX/share outside the desktop's folders, or a scheme its entry does not declare,
// writes the handler entry.
TEST(PlatformFamily, AnInstalledCopyRegistersItsLauncherEntry) {
  const fs::path prefix = env().root / "prefix";
  const fs::path driver = prefix / "bin" / "quorvi-compat";
  // copy_file does not create folders, so bin has to exist before the driver is copied.
  fs::create_directories(driver.parent_path());
  // The copy is what makes the driver count as installed, since it now sits in a bin folder next
  // to the share folder that holds the launcher entry. The mode bits are copied too, so it can be
  // run.
  fs::copy_file(program("quorvi-compat"), driver);
  write_file(prefix / "share/applications/com.wexo318.quorvi.desktop",
             read_file(source_path("resources/desktop/com.wexo318.quorvi.desktop")));
  // The entry the program writes itself goes to the user's own data folder, apart from the prefix.
  // Its presence shows which of the two ways was taken.
  const fs::path handler = env().data / "applications/com.wexo318.quorvi.desktop-handler.desktop";
  // xdg-mime answers only with an entry it finds among the data folders.
  const std::string data_dirs = "/usr/share:" + (prefix / "share/").string();
  // Asks with the prefix among the data folders in every case, even after the driver has run
  // without it.
  const auto query = [&](const std::string& scheme) {
    return run({"/usr/bin/env", "xdg-mime", "query", "default", "x-scheme-handler/" + scheme},
               {.input = {}, .env = {{"XDG_DATA_DIRS", data_dirs}}, .timeout = std::chrono::seconds(30), .cwd = {}})
        .out;
  };
  // Builds the row that only asks for the state of a scheme, with the expected answer as its
  // second argument; the helper after it builds the row that registers one.
  const auto registered = [](const std::string& scheme, bool yes) {
    return LineCase{method_line("isProtocolRegistered", call_args(scheme)),
                    std::string(R"({"ok":{"protocol":")") + scheme + R"(","registered":)" + (yes ? "true" : "false") +
                        R"(,"success":true}})"};
  };
  const auto registers = [](const std::string& scheme) {
    return LineCase{method_line("registerProtocol", call_args(scheme)),
                    R"({"ok":{"protocol":")" + scheme + R"(","registered":true,"success":true}})"};
  };
  // Here the desktop searches the prefix's share folder, the condition under which the launcher
  // entry may be used.
  const DriverOptions installed{.args = {},
                                .prefix = {},
                                .env = {{"XDG_DATA_DIRS", data_dirs}},
                                .program = driver};

  // quorvi and clash are both declared by the launcher entry, so neither needs a handler entry,
  // and the file must not exist afterwards.
  expect_lines({registers("quorvi"), registered("quorvi", true), registers("clash")}, installed);
  EXPECT_EQ(query("quorvi"), "com.wexo318.quorvi.desktop\n");
  EXPECT_EQ(query("clash"), "com.wexo318.quorvi.desktop\n");
  EXPECT_FALSE(fs::exists(handler));

  // A scheme beyond the entry's own goes to the handler entry, and a handler default
  // does not count as the launcher entry's although its name begins with it.
  expect_lines({registers("magnet"), registered("magnet", true)}, installed);
  // The launcher entry does not declare magnet, so the handler entry is written and lists that
  // scheme itself.
  EXPECT_EQ(query("magnet"), "com.wexo318.quorvi.desktop-handler.desktop\n");
  EXPECT_NE(read_file(handler).find("MimeType=x-scheme-handler/magnet\n"), std::string::npos);
  // Makes the handler entry the default for quorvi from outside. It exists thanks to the magnet
  // step, and the installed copy must now answer false because its own entry is no longer the
  // default.
  run({"/usr/bin/env", "xdg-mime", "default", "com.wexo318.quorvi.desktop-handler.desktop", "x-scheme-handler/quorvi"});
  expect_lines({registered("quorvi", false)}, installed);

  // Unpacked where the desktop does not look: the copy registers as a build folder does.
  fs::remove(handler);
  // The same program with only /usr/share searched. The launcher entry beside it is now out of the
  // desktop's sight, so the handler entry must be written anew; it was removed just before to
  // prove that.
  expect_lines({registers("quorvi"), registered("quorvi", true)},
               {.args = {}, .prefix = {}, .env = {{"XDG_DATA_DIRS", "/usr/share"}}, .program = driver});
  // The query can still see the launcher entry through its own data folders, so this answer comes
  // from the new default and not from a lack of choice.
  EXPECT_EQ(query("quorvi"), "com.wexo318.quorvi.desktop-handler.desktop\n");
  // The entry must start this very copy of the driver, with %u as the place where the desktop puts
  // the link.
  EXPECT_NE(read_file(handler).find("\nExec=" + driver.string() + " %u\n"), std::string::npos) << read_file(handler);
}

TEST(PlatformFamily, ProcessIconIsTheApplicationsOwnPng) {
  // The icon is found by the file name without its folder, case or .exe ending, for Unix and
  // Windows paths alike. In the second row chrome is no match and the second argument decides.
  // There only the bare name helps: the fixed replies above show null for chrome with
  // /usr/bin/mihomo.
  for (const char* args : {R"(["/usr/local/bin/Mihomo"])", R"(["chrome","mihomo"])", R"(["C:\\x\\Quorvi.exe"])"}) {
    auto run = run_compat({method_line("getIconDataURL", args)});
    // Asserted before the first reply is parsed, since indexing an empty list would be undefined.
    ASSERT_EQ(run.replies().size(), 1u);
    const json reply = json::parse(run.replies()[0]);
    const std::string url = reply["ok"].get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << args;
    // The prefix has to be cut off first, because the decoder is meant for the base64 part only.
    auto png = base::base64::decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(png);
    // Bytes 16 to 25 are compared below, so at least 26 are needed. In a PNG they follow the 8
    // signature bytes and the length and type of the first chunk, 4 bytes each. The expected sides
    // 00 00 00 40 are 64 pixels.
    ASSERT_GT(png->size(), 26u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    EXPECT_EQ(png->substr(16, 10), std::string("\0\0\0\x40\0\0\0\x40\x08\x06", 10));
    // The picture of the installed 64x64 icon.
    EXPECT_EQ(*png, read_file(program("desktop/icons/hicolor/64x64/apps/com.wexo318.quorvi.png")));
  }
}

TEST(PlatformFamily, NavigationQuitAndWindowRequests) {
  // The order tells a story. The text "false" is not a boolean, so the first closeWindow still
  // hides to the tray; after setMinimizeToTray with a real false the second one closes the window.
  // Between them the lightweight settings are stored, the mode is entered, and the window is shown
  // again.
  auto run = run_compat({
      method_line("navigateTo", "[5]"),
      method_line("setSetting", R"(["minimizeToTray","false"])"),
      method_line("closeWindow", "[]"),
      method_line("maximizeWindow", "[]"),
      method_line("setLightweightModeSettings", R"([{"autoEnter":"true","delay":5}])"),
      method_line("getLightweightModeSettings", "[]"),
      method_line("enterLightweightMode", "[]"),
      method_line("showWindow", "[]"),
      method_line("getLightweightModeSettings", "[]"),
      method_line("setMinimizeToTray", "[false]"),
      method_line("getMinimizeToTray", "[]"),
      method_line("closeWindow", "[]"),
      method_line("quitApp", "[]"),
  });
  // The event comes out before the reply of the request that caused it. The number 5 is no page
  // name, so the target is empty.
  EXPECT_EQ(run.lines[0], R"({"event":"navigate-to","payload":""})");
  // Used twice below, because maximizing sends the same state in its event and in its reply.
  const std::string state =
      R"({"fullScreen":false,"isFullscreen":false,"isMaximized":true,"maximized":true,"success":true})";
  // Only navigating and maximizing announce something. Hiding, showing and closing the window send
  // no event here.
  EXPECT_EQ(run.events(), (std::vector<std::string>{R"({"event":"navigate-to","payload":""})",
                                                    R"({"event":"window-state-changed","payload":)" + state + "}"}));
  // autoEnter given as text is stored as false and a delay of 5 comes back as 10. The second
  // reading shows active as true although showWindow ran before it, so showing the window through
  // this command does not end the mode.
  EXPECT_EQ(
      run.replies(),
      (std::vector<std::string>{
          R"({"ok":{"success":true,"target":""}})",
          R"({"ok":{"success":true}})",
          R"({"ok":{"success":true}})",
          R"({"ok":)" + state + "}",
          R"({"ok":{"success":true}})",
          R"({"ok":{"settings":{"active":false,"autoEnter":false,"delay":10},"success":true}})",
          R"({"ok":{"message":"已进入托盘轻量模式（Sidecar 模式下保留 UI 进程以维持内核）","mode":"tray","success":true}})",
          R"({"ok":{"success":true}})",
          R"({"ok":{"settings":{"active":true,"autoEnter":false,"delay":10},"success":true}})",
          R"({"ok":false})",
          R"({"ok":false})",
          R"({"ok":{"success":true}})",
          R"({"ok":{"success":true}})",
      }));
  // The two hides come from the first closeWindow and from entering the lightweight mode.
  // Maximizing appears between them, and the exit comes last.
  EXPECT_EQ(recorded(run),
            (std::vector<std::string>{"window main hide", "window main maximize", "window main hide",
                                      "window main show", "window main focus", "window main close", "exit 0"}));
}

TEST(Appearance, DarkThemeFallsBackToSolidColours) {
  auto run = run_compat({method_line("setTheme", R"(["dark"])"), method_line("setTheme", R"(["system"])")});
  // Each theme sends its event first and then its reply. For system the event carries the resolved
  // theme, light, while the reply repeats the choice as it was given.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"event":"theme-changed","payload":"dark"})",
                           R"({"ok":{"success":true,"theme":"dark"}})",
                           R"({"event":"theme-changed","payload":"light"})",
                           R"({"ok":{"success":true,"theme":"system"}})",
                       }));
  const auto calls = recorded(run);
  // The window effects are tried before the plain colour, so this call must be recorded even
  // though the platform refuses it.
  const auto effects = std::find(calls.begin(), calls.end(), "window main effects tabbedDark micaDark blur");
  ASSERT_NE(effects, calls.end());
  // The search starts at the effects call and not at the beginning, which proves that the solid
  // colour came afterwards.
  const auto solid = std::find(effects, calls.end(), "window main background 26,26,26,255");
  ASSERT_NE(solid, calls.end());
  // The web view gets the same colour directly after the window. Without it the two layers could
  // show different colours.
  EXPECT_EQ(*(solid + 1), "window main webview-background 26,26,26,255");
  // The failed effect is reported on standard error only; the command itself still answered
  // success above.
  EXPECT_NE(run.process.err.find("[appearance] dynamic-dark effect failed, falling back to solid: window effects are "
                                 "not supported on this platform\n"),
            std::string::npos);
  EXPECT_TRUE(has(calls, "window main background 229,231,235,255"));  // "system" resolved to light
}

TEST(Appearance, ModesAndCustomBackground) {
  // The capital extension is deliberate input: the picture must still be sent as image/png.
  const fs::path picture = env().tmp / "bg.PNG";
  write_file(picture, "PNGDATA");
  const std::string path = picture.string();
  // Requests are numbered from 0 in the checks below. The refused mode in request 0 must leave the
  // old one in place, the background is set while the mode is still dynamic, and each of the two
  // clears runs in a different mode. The broken setting comes last because it spoils every later
  // reading.
  auto run = run_compat({
      method_line("setAppearanceMode", R"(["dynamic-dark"])"),
      method_line("getAppearanceMode", "[]"),
      method_line("setCustomBackground",
                  json::array({json{{"imagePath", path}, {"opacity", 150}, {"blur", -3}, {"x", 1}}}).dump()),
      method_line("getCustomBackground", "[]"),
      method_line("setAppearanceMode", R"(["custom"])"),
      method_line("clearCustomBackground", "[]"),
      method_line("setAppearanceMode", R"(["solid"])"),
      method_line("clearCustomBackground", "[]"),
      method_line("setCustomBackground", R"([{"imagePath":""}])"),
      method_line("setSetting", R"(["customBackground","not json"])"),
      method_line("getCustomBackground", "[]"),
  });
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(replies[0], R"({"ok":{"error":"Unsupported appearance mode","success":false}})");
  // The refused request before it changed nothing, so the default mode dynamic is still reported.
  EXPECT_EQ(replies[1], R"({"ok":{"mode":"dynamic","success":true}})");
  // An opacity of 150 is cut to 100, a blur of -3 becomes 10, and the unknown key x is not kept.
  EXPECT_EQ(replies[3],
            R"({"ok":{"config":{"blur":10,"imagePath":)" + json(path).dump() + R"(,"opacity":100},"success":true}})");
  EXPECT_EQ(replies[4], R"({"ok":{"mode":"custom","success":true}})");
  // An empty path is refused under ok with success false, and no event goes out for it.
  EXPECT_EQ(replies[8], R"({"ok":{"error":"Image path cannot be empty","success":false}})");
  // Stored text that is not valid JSON makes the reading fail with err and is not replaced by
  // defaults. Only the start is compared, so the wording of the parser's message may vary.
  EXPECT_TRUE(replies[10].starts_with(R"({"err":)")) << replies[10];
  // The event carries the file's content in this form, so the receiver needs no access to the file
  // itself.
  const std::string data = "data:image/png;base64," + base::base64::encode("PNGDATA");
  // Clearing while the mode is custom also sends the mode back to dynamic. The last clear runs in
  // solid mode and changes no mode, so it sends only its own event.
  EXPECT_EQ(run.events(), (std::vector<std::string>{
                              R"({"event":"apply-custom-background","payload":{"blur":10,"imageData":)" +
                                  json(data).dump() + R"(,"imagePath":)" + json(path).dump() + R"(,"opacity":100}})",
                              R"({"event":"appearance-mode-changed","payload":"custom"})",
                              R"({"event":"appearance-mode-changed","payload":"dynamic"})",
                              R"({"event":"clear-custom-background","payload":{}})",
                              R"({"event":"clear-custom-background","payload":{}})",
                              R"({"event":"appearance-mode-changed","payload":"solid"})",
                              R"({"event":"clear-custom-background","payload":{}})",
                          }));
}

TEST(Appearance, BackgroundPictureDialogAnswersOrCancels) {
  // No file is written at this path: the answer only hands back what the dialog chose.
  const std::string path = (env().tmp / "bg.PNG").string();
  // Three requests share two prepared answers. The third finds none left, and that counts as a
  // cancel.
  auto run = run_compat(
      {method_line("selectBackgroundImage", "[]"), method_line("selectBackgroundImage", "[]"),
       method_line("selectBackgroundImage", "[]")},
      {.args = {"--dialog-answer", path, "--dialog-answer", "cancel"}, .prefix = {}, .env = {}, .program = {}});
  // A cancelled choice here is a success with canceled set, unlike the dashboard picker, which
  // answers success false in that case.
  EXPECT_EQ(run.replies(), (std::vector<std::string>{R"({"ok":{"path":)" + json(path).dump() + R"(,"success":true}})",
                                                     R"({"ok":{"canceled":true,"success":true}})",
                                                     R"({"ok":{"canceled":true,"success":true}})"}));
  const auto calls = recorded(run);
  // The third request also opened a dialog, although no answer was prepared for it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0],
            R"(dialog {"filters":[{"extensions":["jpg","jpeg","png","gif","bmp","webp"],"name":"Image files"}],)"
            R"("initial_folder":"","initial_name":"","mode":"open_file","title":"Select background image"})");
}

TEST(Appearance, OversizedBackgroundSendsNoPicture) {
  const fs::path picture = env().tmp / "big.jpg";
  // One byte over the limit of 16 MiB named in the warning.
  write_file(picture, std::string(16u * 1024 * 1024 + 1, 'x'));
  auto run =
      run_compat({method_line("setAppearanceMode", R"(["custom"])"),
                  method_line("setCustomBackground", json::array({json{{"imagePath", picture.string()}}}).dump())});
  // The first event is the change of mode, the second the background, which the next line reads by
  // position.
  ASSERT_EQ(run.events().size(), 2u);
  const json payload = json::parse(run.events()[1])["payload"];
  // The background is still announced with its path, but imageData is null. With no values given,
  // blur is 10 and opacity 80.
  EXPECT_EQ(payload, (json{{"blur", 10}, {"imageData", nullptr}, {"imagePath", picture.string()}, {"opacity", 80}}));
  // The warning names the file, the only trace of why the picture is absent, since the event gives
  // no reason.
  EXPECT_NE(run.process.err.find("[appearance] background image larger than 16 MiB: " + picture.string()),
            std::string::npos);
}

}  // namespace
}  // namespace quorvi::test
