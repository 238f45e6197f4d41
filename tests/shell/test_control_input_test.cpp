// The control socket's real input and pictures, the closed-port outside addresses every
// window test starts with, and the stub tools a window test hands the application.
#include <gtest/gtest.h>

#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

// A button and a text field that record what reaches them, trusted or not, at the end
// of a scrolled box above the page.
constexpr const char* kProbe = R"JS(
  if (document.getElementById('probe')) return true;
  document.body.insertAdjacentHTML('beforeend',
    '<div id="probe" style="position:fixed;left:200px;top:200px;width:400px;height:300px;' +
    'overflow:auto;z-index:2147483647;background:#fff">' +
    '<div style="height:2000px"></div>' +
    '<button id="probe-button" style="width:120px;height:40px">probe</button>' +
    '<input id="probe-input" style="width:200px"></div>');
  window.__seen = [];
  const b = document.getElementById('probe-button');
  for (const type of ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu']) {
    b.addEventListener(type, e => window.__seen.push(
      [e.type, e.isTrusted, e.button, e.ctrlKey, e.shiftKey]));
  }
  // On the window, first: the pages' guards stop some keys before they reach the field.
  window.addEventListener('keydown', e => {
    if (e.target.id === 'probe-input') window.__seen.push(['keydown', e.isTrusted, e.key, e.ctrlKey, e.shiftKey]);
  }, true);
  return false;)JS";

// Puts the probe in place once the page has settled (its first render may replace
// what was added before it).
void add_probe(RunningApp& app) {
  // kProbe answers false when it has just inserted the box and true when it finds one there, so
  // the wait ends only when a later call sees that the box has stayed. If a render removed it, the
  // next call inserts it afresh.
  ASSERT_TRUE(wait_until([&] { return app.eval(kProbe) == true; }, 20s, 1500ms));
}

// The button lies below a 2000px spacer in a box 300px high, so it is out of sight until the box
// is scrolled. isTrusted is true for events the browser makes from real input and false for those
// a script dispatches, which is how the rows tell the two apart.
TEST(TestControl, ClickScrollsToTheElementAndSendsTrustedPointerInput) {
  RunningApp app;
  add_probe(app);
  const auto clicked = app.click("#probe-button");
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  // A left click gives mousedown, mouseup and click and leaves auxclick and contextmenu silent,
  // hence three. Waiting for the full count keeps the comparison below from reading a half-filled
  // list.
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__seen.length") == 3; }, 10s));
  EXPECT_EQ(app.eval("return window.__seen"),
            json::parse(R"([["mousedown",true,0,false,false],["mouseup",true,0,false,false],)"
                        R"(["click",true,0,false,false]])"));
  // The element was scrolled into view first.
  EXPECT_EQ(app.eval("return document.getElementById('probe').scrollTop > 1000"), true);

  // Emptying the record makes the count start from zero, so index 2 is this round's click.
  app.eval("window.__seen = []; return null");
  ASSERT_TRUE(app.click("#probe-button", 1, "ctrl,shift").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__seen.length") == 3; }, 10s));
  // The last two fields are ctrlKey and shiftKey: both must still be held when the click itself
  // fires, not just at the press.
  EXPECT_EQ(app.eval("return window.__seen[2]"), json::parse(R"(["click",true,0,true,true])"));

  app.eval("window.__seen = []; return null");
  // The command counts buttons from 1: the click sent with 1 above reached the page as button 0.
  // For 3 only the presence of contextmenu is checked, not the rows around it.
  ASSERT_TRUE(app.click("#probe-button", 3).contains("ok"));
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return window.__seen.some(e => e[0] === 'contextmenu')") == true; }, 10s));

  // This answer is compared whole, so a new wording of the message has to be changed here too; the
  // unknown modifier below only needs some err.
  EXPECT_EQ(app.click("#nothing-here"), json::parse(R"({"err":"no element matches the selector: #nothing-here"})"));
  EXPECT_TRUE(app.click("#probe-button", 1, "hyper").contains("err"));
}

// type and key take no selector: the input goes to whatever has the focus. The field is therefore
// clicked first, and the test waits until it is the active element before sending anything.
TEST(TestControl, KeysAndTypingReachTheFocusedElement) {
  RunningApp app;
  add_probe(app);
  ASSERT_TRUE(app.click("#probe-input").contains("ok"));
  EXPECT_TRUE(wait_until([&] { return app.eval("return document.activeElement.id") == "probe-input"; }, 10s));
  app.eval("window.__seen = []; return null");

  app.type("Hi 中文!");
  EXPECT_TRUE(
      wait_until([&] { return app.eval("return document.getElementById('probe-input').value") == "Hi 中文!"; }, 10s))
      << app.eval("return document.getElementById('probe-input').value");
  // every() is also true for an empty list, so this shows that no untrusted keydown came, not that
  // any came. The value check above is what proves the text arrived.
  EXPECT_EQ(app.eval("return window.__seen.every(e => e[1] === true)"), true);

  app.eval("window.__seen = []; return null");
  // In a browser ctrl+r reloads and F12 and ctrl+shift+i open the developer tools. A reload would
  // throw away window.__seen together with the probe, and the count would not reach 6.
  app.key({"ctrl+r", "F12", "ctrl+shift+i", "space", "Right", "Escape"});
  EXPECT_TRUE(wait_until([&] { return app.eval("return window.__seen.length") == 6; }, 10s));
  // The names sent differ from what the page reports: space arrives as " ", Right as "ArrowRight",
  // and i with shift held as "I", while r with only ctrl stays "r".
  EXPECT_EQ(app.eval("return window.__seen"),
            json::parse(R"([["keydown",true,"r",true,false],["keydown",true,"F12",false,false],)"
                        R"(["keydown",true,"I",true,true],["keydown",true," ",false,false],)"
                        R"(["keydown",true,"ArrowRight",false,false],["keydown",true,"Escape",false,false]])"));

  // The raw request is used so the answer can be compared. ctrl was accepted above, so the message
  // names just the part after the plus.
  const auto refused = app.request({{"cmd", "key"}, {"keys", {"ctrl+Nope"}}});
  EXPECT_EQ(refused, json::parse(R"({"err":"unknown key: Nope"})"));
}

TEST(TestControl, ScreenshotSavesTheWindowAsDrawn) {
  RunningApp app;
  json shot;
  // The first frames may still be on their way.
  wait_until(
      [&] {
        // shot is declared outside the lambda so that the last answer remains for the checks
        // below.
        shot = app.screenshot("control-screenshot");
        // The object test comes first, since reading a number out of any other answer would throw.
        // Sixteen colours are taken as the sign that more than a blank window was drawn.
        return shot.is_object() && shot["colours"].get<int>() >= 16;
      },
      30s, 250ms);
  // The result of the wait is not checked, so after a timeout these lines decide the test.
  ASSERT_TRUE(shot.is_object());
  // The size is exact: another opening size or a scaled picture fails here.
  EXPECT_EQ(shot["width"], 1180);
  EXPECT_EQ(shot["height"], 780);
  EXPECT_GE(shot["colours"].get<int>(), 16);
  const auto file = page_artifacts_dir() / "control-screenshot.png";
  ASSERT_TRUE(std::filesystem::exists(file));
  // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison skips
  // index 0.
  EXPECT_EQ(read_file(file).substr(1, 3), "PNG");
  EXPECT_TRUE(app.request({{"cmd", "screenshot"}, {"file", "relative.png"}}).contains("err"));
}

// The test sets a single address, so the result has to be a merge: that name keeps the test's
// value while the names in the loop still get local ones.
TEST(TestControl, EveryOutsideAddressPointsAtAClosedLocalPortUnlessTheTestSetsIt) {
  RunningApp app({.args = {}, .env = {{"QUORVI_TEST_ENDPOINTS", R"({"appReleaseWeb":"https://release.test"})"}}});
  const auto endpoints = app.eval("return window.__BRASK__.endpoints");
  ASSERT_TRUE(endpoints.is_object());
  EXPECT_EQ(endpoints["appReleaseWeb"], "https://release.test");
  for (const auto& name : {"delayTest", "delayTestHttp", "appReleaseApi", "emojiBase", "geodataBase"}) {
    // endpoints is const, and indexing a const json object with a missing key is undefined, so the
    // presence is asserted before the value is read.
    ASSERT_TRUE(endpoints.contains(name)) << name;
    EXPECT_TRUE(endpoints[name].get<std::string>().starts_with("http://127.0.0.1:")) << endpoints.dump();
  }
  EXPECT_EQ(app.eval("return Object.isFrozen(window.__BRASK__.endpoints)"), true);
  // Nothing answers there.
  EXPECT_EQ(app.eval("try { await fetch(window.__BRASK__.endpoints.appReleaseApi); return 'answered'; }"
                     " catch (e) { return 'refused'; }"),
            "refused");
}

TEST(TestControl, TheApplicationRunsThePrivilegedToolsFromTheTestFolder) {
  ToolStubs stubs;
  install_fake_core();
  // The stubs' environment is handed over at launch, so they must exist before the application
  // does.
  RunningApp app({.args = {}, .env = stubs.app_env()});
  // The grant goes through the stubs, by absolute path.
  const auto granted = app.eval("return await vindrellAPI.grantTunPermissions()");
  // An empty log would let the loop below pass without checking a line, so one entry is awaited
  // first.
  EXPECT_TRUE(wait_until([&] { return !stubs.log().empty(); }, 10s)) << granted.dump();
  // The added slash keeps a sibling folder from matching: with /t/a as the folder, /t/ab/tool is
  // rejected.
  for (const auto& line : stubs.log()) EXPECT_TRUE(line.starts_with(stubs.dir().string() + "/")) << line;
  EXPECT_FALSE(stubs.looked_up_by_name());
}

TEST(PageDownloads, FilesThePageMakesAreSavedInTheDownloadFolderWithoutReplacingOne) {
  const auto downloads = env().home / "Downloads";
  std::filesystem::create_directories(downloads);
  // $HOME is written literally and left to the reader of the file to expand. The file is in place
  // before the launch, so the folder is settled when the application looks it up.
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  write_file(downloads / "config.yaml", "kept");
  RunningApp app;
  // href_js is a JavaScript expression pasted in as it is, so a literal address brings its own
  // quotes, while name is quoted here. The returned location shows whether the click navigated
  // away.
  const auto save = [&](const std::string& href_js, const std::string& name) {
    return app.eval("const a = document.createElement('a'); a.href = " + href_js + "; a.download = '" + name +
                    "'; document.body.appendChild(a); a.click(); a.remove(); return location.href");
  };
  EXPECT_EQ(save("URL.createObjectURL(new Blob(['mixed-port: 7890\\n'], {type: 'text/yaml'}))", "config.yaml"),
            "brask://localhost/");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(downloads / "config (1).yaml"); }, 15s)) << app.err();
  // The file can exist before its content is complete, so the content gets a wait of its own.
  EXPECT_TRUE(wait_until([&] { return read_file(downloads / "config (1).yaml") == "mixed-port: 7890\n"; }, 5s));
  EXPECT_EQ(read_file(downloads / "config.yaml"), "kept");

  // The name points one folder up; only its last part may count, so the file has to land in
  // Downloads and not in the home folder.
  save("'data:image/png;base64,iVBORw0KGgo='", "../picture.png");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(downloads / "picture.png"); }, 15s)) << app.err();
  EXPECT_EQ(read_file(downloads / "picture.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(std::filesystem::exists(env().home / "picture.png"));
  // The page stays where it was.
  EXPECT_EQ(app.eval("return location.href"), "brask://localhost/");
}

TEST(PageDownloads, DownloadsFromElsewhereAreRefused) {
  const auto downloads = env().home / "Downloads";
  std::filesystem::create_directories(downloads);
  write_file(env().config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  RunningApp app;
  // A file the page would fetch from a server, offered as a download, goes nowhere.
  app.eval(
      "const a = document.createElement('a'); a.href = '/favicon.ico'; a.download = 'icon.ico';"
      "document.body.appendChild(a); a.click(); a.remove(); return null");
  // Nothing signals a download that does not happen, and a wait for an empty folder would succeed
  // at once. The pause gives an unwanted file time to appear.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
  EXPECT_EQ(app.eval("return location.href"), "brask://localhost/");
}

}  // namespace
}  // namespace quorvi::test
