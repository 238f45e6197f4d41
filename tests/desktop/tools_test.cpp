// Desktop tools run with an argument vector and a time limit; the deep-link
// registration service against recording stand-ins of xdg-mime and
// update-desktop-database placed first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "desktop/deep_link.hpp"
#include "base/process.hpp"
#include "support/test_env.hpp"

namespace quorvi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// run_checked() takes the arguments as a vector, so shell syntax such as the redirection works
// here just because the tool being run is sh itself. The two streams must come back apart: "out"
// from stdout, "err" from stderr.
TEST(Subprocess, CapturesOutputAndReportsFailures) {
  auto ok = base::process::run_checked({"sh", "-c", "printf out; printf err >&2"}, 10s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");

  // The error is built from the program name, the exit status and what the tool wrote to stderr.
  // echo writes "broken" and a newline, yet the message ends at "broken", so the line end has to
  // be trimmed.
  auto failed = base::process::run_checked({"sh", "-c", "echo broken >&2; exit 3"}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh failed with status 3: broken");

  // A tool that cannot be started is an error already from run(), with no exit status to check.
  // The text carries the system's reason, here ENOENT, number 2.
  auto missing = base::process::run({"quorvi-no-such-tool"}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quorvi-no-such-tool could not be started: No such file or directory (os error 2)");
}

TEST(Subprocess, AHangingToolAndWhatItStartedAreStoppedAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after the shell is gone.
  auto hung = base::process::run({"sh", "-c", "sleep 30 & sleep 30"}, 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "sh did not finish within 500 ms");
  // The bound lies between the 500 ms limit and the 30 s sleeps. If just the shell were killed,
  // reading to the end of its output would wait for the background sleep and take about 30 s.
  EXPECT_LT(took, 5s);
}

// Stand-ins for the desktop tools: each appends its arguments to a log; xdg-mime
// answers `query` from a file and fails when asked to.
class DeepLinkService : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = test::env().root / "bin";
    log_ = test::env().root / "tools.log";
    const std::string log = log_.string();
    // "$*" joins the arguments with spaces, so one call becomes one log line and the tests can
    // compare the log as text.
    test::write_file(bin_ / "update-desktop-database",
                     "#!/bin/sh\necho \"update-desktop-database $*\" >> " + log + "\n", 0755);
    // The call is logged before the .fail check, so a failing call leaves its line too. The
    // control files sit beside the script and are found through $0: xdg-mime.fail gives exit
    // status 4, xdg-mime.answer holds the reply to a query.
    test::write_file(bin_ / "xdg-mime",
                     "#!/bin/sh\necho \"xdg-mime $*\" >> " + log +
                         "\n[ -f \"$0.fail\" ] && { echo 'no default' >&2; exit 4; }\n"
                         "[ \"$1\" = query ] && cat \"$0.answer\" 2>/dev/null\nexit 0\n",
                     0755);
    // Copied into a string before setenv(), which may invalidate the pointer getenv() returned.
    path_ = std::getenv("PATH");
    // The directory is put in front of the old PATH instead of replacing it, since the xdg-mime
    // script still needs to find cat.
    setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  fs::path bin_, log_;
  std::string path_;
};

TEST_F(DeepLinkService, RegisteringBothSchemesWritesOneEntryAndSetsTheDefaults) {
  for (auto scheme : desktop::deep_link::kSchemes) ASSERT_TRUE(desktop::deep_link::register_scheme(scheme));
  auto entry = desktop::deep_link::handler_entry_path();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, test::env().data / "applications" / "com.wexo318.quorvi.desktop-handler.desktop");
  const auto exe = desktop::deep_link::current_executable();
  EXPECT_EQ(test::read_file(*entry),
            "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=" + desktop::deep_link::exec_program(*exe) +
                " %u\nTerminal=false\nMimeType=x-scheme-handler/clash;x-scheme-handler/quorvi\nNoDisplay=true\n");
  const std::string apps = (test::env().data / "applications").string();
  // Each registration runs update-desktop-database on the applications directory and then
  // xdg-mime, in that order, so the log holds two pairs, clash first.
  EXPECT_EQ(test::read_file(log_),
            "update-desktop-database " + apps +
                "\nxdg-mime default com.wexo318.quorvi.desktop-handler.desktop x-scheme-handler/clash\n"
                "update-desktop-database " +
                apps + "\nxdg-mime default com.wexo318.quorvi.desktop-handler.desktop x-scheme-handler/quorvi\n");
  // Registering again adds nothing twice.
  ASSERT_TRUE(desktop::deep_link::register_scheme("clash"));
  // The match runs from "MimeType=" to the line end, so a second "clash" anywhere in the list
  // would break it.
  EXPECT_NE(test::read_file(*entry).find("MimeType=x-scheme-handler/clash;x-scheme-handler/quorvi\n"),
            std::string::npos);
}

// The registration is read from the user's own files, never from `xdg-mime query`
// (which answers from cached system entries as well).
TEST_F(DeepLinkService, RegistrationIsReadFromTheUsersDefaultsAndTheEntry) {
  test::write_file(bin_ / "xdg-mime.answer", "com.wexo318.quorvi.desktop-handler.desktop\n");
  const auto list = test::env().config / "mimeapps.list";
  const std::string ours = "com.wexo318.quorvi.desktop-handler.desktop";
  EXPECT_EQ(desktop::deep_link::is_scheme_registered("quorvi"), false);  // no entry, no defaults
  ASSERT_TRUE(desktop::deep_link::register_scheme("quorvi"));
  struct Case {
    std::string list;
    bool registered;
  };
  // The entry declares quorvi throughout, so the list alone decides. Windows line ends and a
  // closing semicolon are accepted. Our entry must come first in the value: "other.desktop;"
  // before it means not registered, as does a line under [Added Associations].
  const Case cases[] = {
      {"[Default Applications]\r\nx-scheme-handler/quorvi=" + ours + ";\r\n", true},
      {"[Added Associations]\nx-scheme-handler/quorvi=" + ours + ";\n", false},
      {"[Default Applications]\nx-scheme-handler/quorvi=other.desktop;" + ours + ";\n", false},
      {"[Default Applications]\nx-scheme-handler/clash=" + ours + ";\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    test::write_file(list, c.list);
    EXPECT_EQ(desktop::deep_link::is_scheme_registered("quorvi"), c.registered) << c.list;
  }
  // Our default without our entry declaring the scheme is no registration.
  test::write_file(list, "[Default Applications]\nx-scheme-handler/clash=" + ours + "\n");
  EXPECT_EQ(desktop::deep_link::is_scheme_registered("clash"), false);
  ASSERT_TRUE(desktop::deep_link::unregister_scheme("quorvi"));
  // Our default is put back after the first removal, so the second call has to succeed on an
  // already unregistered scheme and still leave it unregistered.
  test::write_file(list, "[Default Applications]\nx-scheme-handler/quorvi=" + ours + "\n");
  ASSERT_TRUE(desktop::deep_link::unregister_scheme("quorvi"));
  EXPECT_EQ(desktop::deep_link::is_scheme_registered("quorvi"), false);
  EXPECT_EQ(test::read_file(log_).find("xdg-mime query"), std::string::npos);
}

TEST_F(DeepLinkService, FailuresOfTheDesktopTools) {

  // The script tests just for the file's existence, so empty content is enough.
  test::write_file(bin_ / "xdg-mime.fail", "");
  auto failed = desktop::deep_link::register_scheme("clash");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-mime failed with status 4: no default");
  fs::remove(bin_ / "update-desktop-database");
  fs::remove(bin_ / "xdg-mime");
  fs::remove(bin_ / "xdg-mime.fail");
  setenv("PATH", bin_.c_str(), 1);  // no desktop tools at all
  auto missing = desktop::deep_link::register_scheme("clash");
  ASSERT_FALSE(missing);
  // Registration starts with update-desktop-database, which is gone as well, yet the error names
  // xdg-mime: a missing update-desktop-database does not end the registration.
  EXPECT_EQ(missing.error(), "xdg-mime could not be started: No such file or directory (os error 2)");
}

TEST_F(DeepLinkService, UnregisteringDropsOnlyThatSchemesDefault) {
  const auto list = test::env().config / "mimeapps.list";
  // The same key stands in two groups and names a foreign entry. The line under [Default
  // Applications] goes although it is not ours, and the one under [Added Associations] stays.
  test::write_file(list,
                   "[Default Applications]\nx-scheme-handler/quorvi=a.desktop\ntext/html=b.desktop\n"
                   "[Added Associations]\nx-scheme-handler/quorvi=a.desktop\n");
  ASSERT_TRUE(desktop::deep_link::unregister_scheme("quorvi"));
  EXPECT_EQ(test::read_file(list),
            "[Default Applications]\ntext/html=b.desktop\n[Added Associations]\nx-scheme-handler/quorvi=a.desktop\n");
}

// The first argument is passed over even though it looks like a link, as it is the program's own
// name. "clash:b" shows that the slashes are not needed, and the https address does not count for
// carrying "url=".
TEST(DeepLinks, OnlyArgumentsOfOurSchemesAreLinks) {
  EXPECT_EQ(
      desktop::deep_link::links_in_arguments({"clash://x", "quorvi://a", "--autostart", "https://x?url=y", "clash:b"}),
      (std::vector<std::string>{"quorvi://a", "clash:b"}));
}

}  // namespace
}  // namespace quorvi
