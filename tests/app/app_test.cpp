// The application handle: managed state, the command registry and its texts, plugins,
// replies, and the override family's reply shape.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/compat.hpp"
#include "runconf/overrides_commands.hpp"
#include "app/harness.hpp"

using namespace quorvi;
using nlohmann::json;

namespace {

// The captured reply is copied on each call, so the handler can answer repeatedly. Captures live
// in the closure and not in the coroutine's frame, so the registered closure must outlive every
// task it starts.
CommandHandler answer(Reply reply) {
  return [reply](App&, [[maybe_unused]] Invocation call) -> Task<Result<Reply>> { co_return reply; };
}

// Blocks until the command finishes and folds both outcomes into one string, so a single
// comparison checks success or failure together with the exact text.
std::string call(App& app, const std::string& command, const std::string& args = "{}") {
  auto r = app.runtime().block_on(app.call_text(command, args, "main"));
  return r ? "ok:" + *r : "err:" + r.error();
}

}  // namespace

TEST(AppDeathTest, ReadingAppStateBeforeItIsRegisteredStopsTheProcess) {
  // The threadsafe style runs the test binary again for the child process, so threads of the
  // parent cannot disturb it. The handle is built inside the tested statement for the same reason:
  // it exists only in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        recording::RecordingApp app;
        (void)app_state(app);
      },
      "\\[app\\] managed state quorvi::AppState was read before it was registered");
}

TEST(App, ManagedStateIsFoundByTypeAndRegisteredOnce) {
  recording::RecordingApp app;
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_TRUE(register_app_state(app));
  // The address is kept to show that the refused second registration leaves the first object in
  // place instead of replacing it.
  AppState* first = &app_state(app);
  EXPECT_FALSE(register_app_state(app));
  EXPECT_EQ(&app_state(app), first);
  // A fresh state records no core and no endpoint.
  first->with_runtime([](RuntimeState& rt) {
    EXPECT_EQ(rt.core_manager.mode, RunningMode::notRunning);
    EXPECT_FALSE(rt.core_manager.endpoint || rt.core_manager.child || rt.core_manager.active_config_path);
  });
}

TEST(App, CommandsAnswerRepliesErrorsAndTheSharedTexts) {
  recording::RecordingApp app;
  app.register_command("records", answer(Reply::json_text(R"({"z":1,"a":2.50})")));
  app.register_command("value", answer(Reply(json{{"z", 1}, {"a", 60.0}})));
  app.register_command("throws", [](App&, [[maybe_unused]] Invocation call) -> Task<Result<Reply>> {
    // The co_return below is never reached, but it makes the lambda a coroutine, so the exception
    // arises inside the task and not in a plain function call.
    throw std::runtime_error("bad thing");
    co_return Reply();
  });
  app.register_command("needs_key", [](App&, Invocation call) -> Task<Result<Reply>> {
    auto v = required_arg(call, "configPath");
    if (!v) co_return fail(v.error());
    // required_arg checks only that the key is present and yields a pointer to the value, hence
    // the double dereference; the type check is the handler's own work.
    if (!(*v)->is_string())
      co_return fail(invalid_args_text("configPath", call.command, invalid_type_text(**v, "a string")));
    co_return Reply(**v);
  });
  EXPECT_EQ(call(app, "records"), R"(ok:{"z":1,"a":2.50})");  // carried byte for byte
  // A reply built from a json value is serialised, so "a" comes before "z" and the double prints
  // as 60.0. The text reply above keeps its own key order and the trailing zero of 2.50.
  EXPECT_EQ(call(app, "value"), R"(ok:{"a":60.0,"z":1})");
  EXPECT_EQ(call(app, "throws"), "err:command throws failed: bad thing");
  EXPECT_EQ(call(app, "needs_key"), "err:command needs_key missing required key configPath");
  // The key is present, so required_arg passes and the is_string check produces this text, with
  // the number shown as 1e-7.
  EXPECT_EQ(
      call(app, "needs_key", R"({"configPath":1e-7})"),
      "err:invalid args `configPath` for command `needs_key`: invalid type: floating point `1e-7`, expected a string");
  EXPECT_EQ(call(app, "needs_key", R"({"configPath":"/p"})"), R"(ok:"/p")");
  EXPECT_EQ(call(app, "Records"), "err:unknown command Records");
  // An array is valid JSON, so this refusal concerns the shape of the arguments and not their
  // syntax.
  EXPECT_EQ(call(app, "records", "[1]"), "err:invalid arguments for command `records`: expected a JSON object");
  // Arguments nested beyond the reader's limit are refused before anything copies them.
  std::string deep = R"({"a":)";
  // The 100,000 opening brackets get as many closing ones below, which keeps the text well formed:
  // depth alone can be the reason for the refusal.
  for (int i = 0; i < 100'000; ++i) deep += "[";
  EXPECT_EQ(call(app, "records", deep + "1" + std::string(100'000, ']') + "}"),
            "err:invalid arguments for command `records`: recursion limit exceeded");
}

TEST(App, InvokeRefusesOtherNamesAtOnceAndAnswersEachCallExactlyOnce) {
  test::Harness h;
  std::optional<Result<std::string>> refused;
  // Only the capital B differs from the registered name. The result is read straight after invoke
  // without waiting, so the callback must have run before invoke returned.
  h.app.invoke("Brask_compat_call", R"({"request":["debugLog"]})", "main", [&](Result<std::string> r) { refused = r; });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), "unknown command Brask_compat_call");

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> replies;
  constexpr int kCalls = 200;
  // Odd numbers send debugLog, which answers null; even ones send getSetting with the number as
  // its second argument, which comes back as the value. Each even call therefore has a reply of
  // its own.
  for (int i = 0; i < kCalls; ++i) {
    const std::string args =
        i % 2 ? R"({"request":["debugLog"]})" : R"({"request":["getSetting",["k",)" + std::to_string(i) + "]]}";
    h.app.invoke("brask_compat_call", args, "main", [&](Result<std::string> r) {
      std::lock_guard lk(m);
      replies.push_back(r ? *r : r.error());
      // Notifying under the lock keeps the waiting test from returning, and destroying the
      // condition variable, before this call is done with it.
      cv.notify_all();
    });
  }
  std::unique_lock lk(m);
  // The predicate is tested before the first wait, so replies that arrived earlier count. The time
  // limit turns a lost reply into a failed test instead of a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return replies.size() == kCalls; }));
  // Of the 200 calls, 100 are odd and give null; 198 is the last even number and must show up
  // exactly once.
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "null"), kCalls / 2);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), R"({"success":true,"value":198})"), 1);
}

// A call starts on the thread that received it, unless its argument text is large: the
// receiving thread is the window's, and parsing megabytes there would stall it.
TEST(App, InvokeParsesLargeArgumentsOffTheCallingThread) {
  recording::RecordingApp app;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread::id> started;
  app.register_command("where", [&](App&, Invocation) -> Task<Result<Reply>> {
    std::lock_guard lk(m);
    started.push_back(std::this_thread::get_id());
    cv.notify_all();
    co_return Reply();
  });
  const std::string small = R"({"pad":"x"})";
  // The padding alone is 204,800 characters, against 11 for the whole small text, so the two calls
  // fall on either side of the size limit.
  const std::string large = R"({"pad":")" + std::string(200 * 1024, 'x') + R"("})";
  for (const auto* args : {&small, &large}) {
    app.invoke("where", *args, "main", [](Result<std::string>) {});
  }
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started.size() == 2; }));
  // The first entry belongs to the small call: it starts on this thread and records its id before
  // invoke returns, so the large call cannot get ahead of it.
  EXPECT_EQ(started[0], std::this_thread::get_id());
  EXPECT_NE(started[1], std::this_thread::get_id());
}

TEST(App, PluginsRegisterPrefixedCommandsAndSetUpOnce) {
  recording::RecordingApp app;
  int setups = 0;
  Plugin plugin{"mihomo", {}, [&setups](App&) -> VoidResult {
                  ++setups;
                  return {};
                }};
  plugin.commands.emplace("get_version", answer(Reply::json_text(R"({"meta":true,"version":"v1"})")));
  ASSERT_TRUE(app.register_plugin(std::move(plugin)));
  // The name alone decides, so a plug-in with no commands and no set-up is refused too.
  EXPECT_EQ(app.register_plugin(Plugin{"mihomo", {}, {}}).error(), "plugin mihomo is registered already");
  ASSERT_TRUE(app.register_plugin(Plugin{"broken", {}, [](App&) -> VoidResult { return fail("no pool"); }}));
  // The run reports the failing set-up's text. The next run succeeds because a failed set-up also
  // counts as done: it is neither retried nor reported again.
  EXPECT_EQ(app.run_plugin_setups().error(), "no pool");
  EXPECT_TRUE(app.run_plugin_setups());  // each set-up runs once
  EXPECT_EQ(setups, 1);
  // A plug-in's command is reached as "plugin:", the plug-in's name, "|" and the command's name,
  // matched with case.
  EXPECT_EQ(call(app, "plugin:mihomo|get_version"), R"(ok:{"meta":true,"version":"v1"})");
  EXPECT_EQ(call(app, "plugin:mihomo|Get_version"), "err:unknown command plugin:mihomo|Get_version");
}

TEST(App, RecordingHandleTurnsChannelBodiesAndEventsIntoLines) {
  recording::RecordingApp app;
  std::vector<std::string> lines;
  app.set_event_sink([&](const std::string& line) { lines.push_back(line); });
  app.emit("mihomo-stopped", 0);
  auto channel = app.channel(7);
  ASSERT_TRUE(channel);
  EXPECT_TRUE((*channel)->send(R"({"up":1})"));
  // A number names a channel; an object does not, and gives no channel.
  EXPECT_FALSE(app.channel(json::object()));
  // In an event line the body is embedded as a JSON string, so its quotes are escaped, whereas
  // channel_bodies returns the text as it was sent.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"mihomo-stopped","payload":0})",
                                             R"({"channel":7,"body":"{\"up\":1}"})"}));
  EXPECT_EQ(app.channel_bodies(7), std::vector<std::string>{R"({"up":1})"});
  app.close_channel(7);  // the page side goes away
  // The sender obtained earlier can still be called after the close, but reports false.
  EXPECT_FALSE((*channel)->send("x"));
}

TEST(CompatOutcome, OverrideRepliesCarryTheRefreshReport) {
  using Kind = runconf::overrides_commands::CompatOutcome::Kind;
  const json report = {{"reloaded", true}, {"configPath", "/p"}};
  const auto response = [](Kind kind, json value, std::optional<json> with_report) {
    runconf::overrides_commands::CompatOutcome outcome;
    outcome.kind = kind;
    outcome.value = std::move(value);
    return outcome.into_response(std::move(with_report));
  };
  // A plain Reply passes its value through and drops the report, even when one is given.
  EXPECT_EQ(response(Kind::Reply, json{{"success", false}}, report), (json{{"success", false}}));
  EXPECT_EQ(response(Kind::Reply, "text", std::nullopt), json("text"));
  EXPECT_EQ(response(Kind::ReloadWithValue, json{{"id", "a"}}, report), (json{{"id", "a"}, {"runtimeReload", report}}));
  // An object value gains the report as an extra key, as above; the number 3 cannot hold one, so
  // it is dropped and a success object takes its place.
  EXPECT_EQ(response(Kind::ReloadWithValue, 3, report), (json{{"runtimeReload", report}, {"success", true}}));
  // With no report to carry, the reply states that the reload was skipped because it was not
  // requested.
  EXPECT_EQ(response(Kind::Reload, nullptr, std::nullopt),
            (json{{"runtimeReload", {{"reason", "not-requested"}, {"reloaded", false}, {"skipped", true}}},
                  {"success", true}}));
  // An object that already has its own "success" is left as it is, even when false; an array is
  // wrapped under "value".
  EXPECT_EQ(app::compat::success(json{{"success", false}}), (json{{"success", false}}));
  EXPECT_EQ(app::compat::success(json::array()), (json{{"success", true}, {"value", json::array()}}));
}
