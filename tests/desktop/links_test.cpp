// Subscription addresses from links, arguments and second starts; the open-URL handler
// and the import, with the recording application handle.
#include <gtest/gtest.h>

#include "wiring/app_setup.hpp"
#include "desktop/platform.hpp"
#include "recording_app.hpp"
#include "storage/storage.hpp"
#include "support/test_env.hpp"

namespace quorvi {
namespace {

using wiring::app_setup::subscription_url_from_protocol_arg;
using namespace std::chrono_literals;

// Checks the way from a link to an import: a subscription address is cut out of a link or
// argument, the main window is shown, and the address goes out as an import-subscription event.
// The first test covers only the extraction, as a table. The others feed open-URL notifications,
// second starts and the start arguments to a recording application, which keeps the window calls
// and events for comparison. Imports run as spawned tasks, so these tests poll for their results.
TEST(SubscriptionUrl, FromLinksAndArguments) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  };
  // Together the rows fix the order of the steps: cut at the first &, decode, trim, then judge the
  // scheme. An encoded http%3A%2F%2F and an address behind encoded spaces pass only because the
  // check comes last. An address in ftp or with a capital HTTP is refused.
  const std::vector<Case> cases{
      // the first "&" ends the value before decoding: an "&" of the address comes as %26
      {"quorvi://install-config?url=https%3A%2F%2Fh.example%2Fs%3Fa%3D1%26b%3D2&name=x", "https://h.example/s?a=1&b=2"},
      {"clash://x?url=http%3A%2F%2F127.0.0.1%2Fa%20", "http://127.0.0.1/a"},  // trimmed after decoding
      {"clash://x?url=%20%20https://a.example/%09", "https://a.example/"},
      {"clash://install?url=https://a.example/p+q%zz%4", "https://a.example/p+q%zz%4"},  // only %XX decodes
      {"https://site.example/go?url=https://b.example/sub", "https://b.example/sub"},    // no scheme link needed
      {"CLASH://x?url=https://a.example/", "https://a.example/"},                        // qualifies by "?url=" anyway
      {"clash://install-config&url=https://a.example/", std::nullopt},                   // "&url=" is not "?url="
      {"quorvi://install-config", std::nullopt},
      {"clash://x?url=HTTP://A.EXAMPLE/", std::nullopt},
      {"clash://x?url=ftp%3A%2F%2Fa.example%2F", std::nullopt},
      {"clash://x?url=https%3A%2F%2Fa.example%2F%FF", std::nullopt},  // not UTF-8
      {"clash://x?url=", std::nullopt},
      {"/usr/bin/quorvi", std::nullopt},
      {"--autostart", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscription_url_from_protocol_arg(c.text), c.url) << c.text;
  }
}

// Gives each test a fresh recording application with a main window and a start link already
// registered. Registering alone records no window call and no event, which the test for ignored
// notifications depends on.
class LinkHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_window("main");
    wiring::app_setup::register_deep_link_plugin(app,
                                                 {"/usr/bin/quorvi", "quorvi://x?url=https%3A%2F%2Fstart.example%2F"});
  }
  // Runs the spawned tasks to their end: they are short, so wait for the recorded events.
  std::vector<std::string> imports(std::size_t expected) {
    // Waits for the number of events of any name and then filters. If too few arrive in time, the
    // shorter list is returned and the caller's comparison fails.
    test_wait([&] { return app.events().size() >= expected; });
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      if (e.name == "import-subscription") out.push_back(e.payload);
    }
    return out;
  }
  static void test_wait(const std::function<bool()>& done) {
    // At most 500 rounds of 10 ms, about five seconds. Running out of time is not reported here,
    // so callers must check the outcome themselves.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }
  recording::RecordingApp app;
};

TEST_F(LinkHandling, TheOpenUrlHandlerImportsEveryLinkOfANotificationInOrder) {
  // The mail address and the number 7 are skipped without ending the notification, so the link
  // after them is still imported.
  wiring::app_setup::on_open_url(app, R"(["clash://a?url=https%3A%2F%2Fone.example%2F", "mailto:x", 7,
                                  "quorvi://b?url=https%3A%2F%2Ftwo.example%2F"])");
  EXPECT_EQ(imports(2), (std::vector<std::string>{R"("https://one.example/")", R"("https://two.example/")"}));
  // Each import shows the window first.
  EXPECT_EQ(app.calls().front(), "window main show");
}

TEST_F(LinkHandling, NotificationsThatAreNotAnArrayAreIgnored) {
  // A bare string holding a valid link, an object, broken JSON and empty text: none may import or
  // show the window.
  for (const char* payload : {R"("clash://a?url=https%3A%2F%2Fone.example%2F")", "{}", "not json", ""}) {
    wiring::app_setup::on_open_url(app, payload);
  }
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
  // spawned task time to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(LinkHandling, ASecondStartImportsItsFirstAddressOrShowsTheWindow) {
  // The program path and the flag carry no address and are passed over; of the two links only the
  // first is imported.
  wiring::app_setup::on_second_start(app, {"/usr/bin/quorvi", "--flag", "clash://a?url=https%3A%2F%2Fone.example%2F",
                                           "clash://b?url=https%3A%2F%2Ftwo.example%2F"});
  EXPECT_EQ(imports(1), std::vector<std::string>{R"("https://one.example/")"});

  // A second application, so that its recorded calls start empty and can be compared as a whole.
  recording::RecordingApp plain;
  plain.add_window("main");
  // Set beforehand because showing the window has to end the lightweight mode; the last check of
  // this test reads it back as false.
  ASSERT_TRUE(storage::set_setting("lightweightModeActive", true));
  wiring::app_setup::on_second_start(plain, {"/usr/bin/quorvi"});
  // The three calls are show, unminimize and focus. Waiting for the third avoids comparing a list
  // that is still growing.
  test_wait([&] { return plain.calls().size() >= 3; });
  EXPECT_EQ(plain.calls(),
            (std::vector<std::string>{"window main show", "window main unminimize", "window main focus"}));
  EXPECT_TRUE(plain.events().empty());
  EXPECT_EQ(*storage::setting("lightweightModeActive", nullptr), false);
}

TEST_F(LinkHandling, TheStartLinkAndTheMissingWindow) {
  // This address comes from the arguments given in SetUp and is already decoded.
  EXPECT_EQ(wiring::app_setup::current_deep_link_import(app), "https://start.example/");
  recording::RecordingApp windowless;
  EXPECT_FALSE(wiring::app_setup::current_deep_link_import(windowless));  // no plug-in state: nothing
  // Without a main window the import reports failure and sends no event.
  EXPECT_FALSE(
      windowless.runtime().block_on(wiring::app_setup::emit_import_subscription(windowless, "https://x.example/")));
  EXPECT_TRUE(windowless.events().empty());
}

}  // namespace
}  // namespace quorvi
