// The profile family on the real runtime with a recording application handle: the
// automatic update scheduler with shortened timings, the run's active path, the tray
// refreshes, and the dispatcher's own unknown-name error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "recording_app.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "storage/storage_test_support.hpp"
#include "profiles/subscription_commands.hpp"
#include "wiring/backend.hpp"
#include "support/standin.hpp"

using nlohmann::json;
using namespace quorvi;
using Clock = std::chrono::steady_clock;

namespace {

struct TimedEvent {
  Clock::time_point at;
  std::string name;
  json payload;
};

// Events can arrive while the test's own thread is polling, so events_ is touched only under
// mutex_, and events() hands out a copy so that no assertion walks a vector that is still growing.
class ProfileFamily : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-installed backend.
    ASSERT_TRUE(wiring::backend::install_backend(app_, {.args = {}, .controller_plugin = false}));
    // The tests read the reasons the commands pass, not the tray: with the tray's slot
    // emptied, the services record each reason instead.
    services(app_).tray.refresh_tray_menu_after = nullptr;
    app_.set_event_sink([this](const std::string& line) {
      // Parsed before the lock is taken, so a polling reader waits only for the push.
      const json j = json::parse(line);
      std::lock_guard lk(mutex_);
      events_.push_back({Clock::now(), j["event"], j["payload"]});
    });
  }

  // Saves through the real code, then writes the interval straight into the row; going through
  // setSubscriptionUpdateInterval would also clear the attempt records that some tests set up. The
  // returned path is the key that rows, events and attempt records share.
  std::string save(const std::string& name, const std::optional<std::string>& url, int interval) {
    auto saved = profiles::save_subscription(url, "old: 1\n", name, nullptr);
    EXPECT_TRUE(saved) << saved.error();
    const std::string path = (*saved)["filePath"];
    test::TestDb(test::database_file())
        .exec("UPDATE subscriptions SET update_interval = " + std::to_string(interval) + " WHERE file_path = '" + path +
              "'");
    return path;
  }

  std::vector<TimedEvent> events() {
    std::lock_guard lk(mutex_);
    return events_;
  }

  // Returns as soon as count events are there or the limit has passed, so the result can hold
  // fewer or more than count. Callers must check the size before they index it.
  std::vector<TimedEvent> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && events().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return events();
  }

  // Blocks until the command's coroutine has finished on the app's runtime, so state, settings and
  // attempt records can be checked straight after it returns.
  Result<json> dispatch(std::string method, json args) {
    return app_.runtime().block_on(profiles::subscription_commands::dispatch_compat_call(
        app_, app_state(app_), std::move(method), std::move(args)));
  }

  // The scheduler's attempt records (read and set between calls, never during one).
  std::map<std::string, std::uint64_t>& attempts() {
    return profiles::subscription_commands::update_attempts(app_).last;
  }

  // Polls for up to five seconds, which allows for a refresh recorded only after its command has
  // replied. Like wait_for, it may return fewer reasons than asked for.
  std::vector<std::string> tray_reasons(std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    auto reasons = services(app_).recorded_tray_refreshes();
    while (reasons.size() < count && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reasons = services(app_).recorded_tray_refreshes();
    }
    return reasons;
  }

  recording::RecordingApp app_;
  std::mutex mutex_;
  std::vector<TimedEvent> events_;
};

}  // namespace

// The third scheduler value is the length of a "minute" in milliseconds. Here it is the real
// 60000, so the ages written into the rows below count in true minutes.
TEST_F(ProfileFamily, DueProfilesNeedAnIntervalAnAddressAndTime) {
  ::setenv("QUORVI_TEST_SCHEDULER_MS", "0,1000,60000", 1);
  save("Off", "https://a.example/s", 0);
  save("NoUrl", std::nullopt, 1);
  // An address of nothing but spaces counts as none, and the leading space in the next one does
  // not hide its "local:" prefix.
  save("Blank", "  ", 1);
  save("Local", " local:imported", 1);
  save("Recent", "https://a.example/s", 60);
  const std::string old = save("Old", "https://a.example/s", 60);
  const std::string odd = save("Odd", "https://a.example/s", 1);
  test::TestDb db(test::database_file());
  // One minute short of the 60 minute interval, so not due; the next row is exactly 60 minutes old
  // and is due, which pins the comparison as "at least", not "more than".
  db.exec("UPDATE subscriptions SET updated_at = updated_at - 59 * 60000 WHERE name = 'Recent'");
  db.exec("UPDATE subscriptions SET updated_at = updated_at - 60 * 60000 WHERE name = 'Old'");
  // This row was saved a moment ago and would not be due by age. A time that is no number makes it
  // due, so such a profile is updated rather than stuck.
  db.exec("UPDATE subscriptions SET updated_at = 'x' WHERE name = 'Odd'");
  auto due = profiles::subscription_commands::due_auto_update_subscriptions();
  ASSERT_TRUE(due) << due.error();
  std::vector<std::string> paths;
  for (const auto& m : *due) paths.push_back(m.path);
  EXPECT_THAT(paths, testing::UnorderedElementsAre(old, odd));
}

// With a "minute" of 1 s the profile falls due quickly, while cycles 60 s apart leave room for
// just one within the test. That is why exactly one event can be demanded.
TEST_F(ProfileFamily, UpdatesDueProfileAndReportsWithoutContent) {
  ::setenv("QUORVI_TEST_SCHEDULER_MS", "50,60000,1000", 1);
  test::Standin s(json::array({{{"path", "/ok"}, {"body", "proxies: []\n"}}}));
  const std::string path = save("Sub", s.url("/ok"), 1);
  // An update time of 0 lies at the epoch, so the first cycle already finds the profile due.
  test::TestDb(test::database_file()).exec("UPDATE subscriptions SET updated_at = 0");
  profiles::subscription_commands::start_subscription_scheduler(app_);
  const auto got = wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "subscription-auto-updated");
  EXPECT_EQ(got[0].payload["name"], "Sub");
  EXPECT_EQ(got[0].payload["filePath"], path);
  const json& result = got[0].payload["result"];
  // The event carries the outcome but not the downloaded text, which has to be read back from
  // storage, as the last check does. That check also needs the event to come after the text was
  // stored.
  EXPECT_FALSE(result.contains("content"));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["filePath"], path);
  EXPECT_EQ(result["runtimeReload"]["reason"], "not-active-config");
  EXPECT_TRUE(result["subscriptionInfo"].is_object());
  EXPECT_EQ(profiles::config_content(path).value(), "proxies: []");
}

// Being due is not enough for another try: with updated_at at 0, age alone would let each 150 ms
// cycle fetch again. The record of the last attempt holds the next one back for a whole interval.
TEST_F(ProfileFamily, FailingProfileIsTriedOncePerInterval) {
  // Cycles every 150 ms, an interval of one "minute" = 1 s.
  ::setenv("QUORVI_TEST_SCHEDULER_MS", "50,150,1000", 1);
  test::Standin s(json::array({{{"path", "/fail"}, {"status", 500}}}));
  save("Bad", s.url("/fail"), 1);
  test::TestDb(test::database_file()).exec("UPDATE subscriptions SET updated_at = 0");
  profiles::subscription_commands::start_subscription_scheduler(app_);
  // Cycles come about seven times a second; the failures only once per interval: in
  // 2.5 s after the first one, one or two more (timing allows a third), never a
  // failure per cycle.
  ASSERT_EQ(wait_for(1, std::chrono::seconds(10)).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto got = wait_for(2, std::chrono::seconds(10));  // a loaded machine may run the next one late
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 4u);
  for (const auto& e : got) {
    EXPECT_EQ(e.name, "subscription-auto-update-failed");
    EXPECT_EQ(e.payload["error"], "订阅服务器返回 HTTP 500 Internal Server Error");
  }
  // Read after the events were copied, and a request is logged before its failure can be reported,
  // so the log may be ahead but not behind. Three failures mean three or four requests, which also
  // shows that one attempt does not retry by itself.
  const std::size_t requests = s.log("request").size();  // one more may be under way
  EXPECT_TRUE(requests == got.size() || requests == got.size() + 1) << requests;
}

// A stored value of one space counts as no active profile: the sync returns nullopt, empties the
// path the runtime held and announces the change with a null payload.
TEST_F(ProfileFamily, RuntimePathFollowsTheStoredSetting) {
  AppState& state = app_state(app_);
  state.with_runtime([](RuntimeState& rt) { rt.core_manager.set_active_config("/some/where.yaml"); });
  ASSERT_TRUE(storage::set_setting("active_config", " "));
  auto synced = profiles::sync_runtime_active_config_from_settings(app_, state);
  ASSERT_TRUE(synced);
  EXPECT_EQ(*synced, std::nullopt);
  EXPECT_FALSE(state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; }));
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "active-config-changed");
  EXPECT_TRUE(got[0].payload.is_null());
}

TEST_F(ProfileFamily, ChangesFollowTheActiveProfileAndRefreshTheTray) {
  AppState& state = app_state(app_);
  ASSERT_TRUE(dispatch("saveSubscription", {"local:imported", "a: 1", "Work", nullptr}));
  ASSERT_TRUE(dispatch("saveSubscription", {"local:imported", "b: 1", "Other", nullptr}));
  ASSERT_TRUE(dispatch("saveSubscription", {"local:imported", "", "Empty", nullptr}));  // refused: no refresh
  state.with_runtime([](RuntimeState& rt) { rt.core_manager.set_active_config("quorvi-db://Work.yaml"); });
  // Recorded under the old path. The rename must drop it, or a record would remain for a path that
  // no longer exists.
  attempts()["quorvi-db://Work.yaml"] = 1;

  auto edited =
      dispatch("editSubscription", json::array({{{"oldPath", "quorvi-db://Work.yaml"}, {"newName", "Home"}}}));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; }),
            "quorvi-db://Home.yaml");
  // The test set the active path only in the runtime, so this value can have been written only by
  // the rename.
  EXPECT_EQ(storage::setting("active_config", nullptr).value(), "quorvi-db://Home.yaml");
  EXPECT_TRUE(attempts().empty());

  ASSERT_TRUE(dispatch("deleteSubscription", {"quorvi-db://Other.yaml"}));  // not the active one
  EXPECT_TRUE(state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path.has_value(); }));
  ASSERT_TRUE(dispatch("deleteSubscription", {"quorvi-db://Home.yaml"}));
  EXPECT_FALSE(state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path.has_value(); }));
  EXPECT_TRUE(storage::setting("active_config", "x").value().is_null());

  std::vector<std::string> payloads;
  for (const auto& e : events()) payloads.push_back(e.name + " " + e.payload.dump());
  EXPECT_THAT(payloads,
              testing::ElementsAre("active-config-changed \"quorvi-db://Home.yaml\"", "active-config-changed null"));
  // Two saves, one edit and two deletes make five; the refused save of an empty text adds none.
  // The order is left open.
  EXPECT_THAT(tray_reasons(5), testing::UnorderedElementsAre("saveSubscription", "saveSubscription", "editSubscription",
                                                             "deleteSubscription", "deleteSubscription"));
}

TEST_F(ProfileFamily, SettingAnIntervalClearsTheAttemptRecord) {
  const std::string path = save("Sub", "https://a.example/s", 1);
  attempts()[path] = 1;
  auto r = dispatch("setSubscriptionUpdateInterval", json::array({path, 5}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(attempts().empty());

  // Method names are matched by case: the command itself is spelled with a small "u". The error
  // repeats the name as it was given.
  auto unknown = dispatch("UpdateSubscription", json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unsupported subscription method: UpdateSubscription");
}
