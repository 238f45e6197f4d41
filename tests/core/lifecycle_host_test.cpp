// The core lifecycle inside one application handle (the driver's set-up, in process):
// what concurrent calls see of the lifecycle lock, the controller plugin's state after
// a start, and an exit clean-up that runs while a start waits for the controller.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wiring/app_exit.hpp"
#include "wiring/backend.hpp"
#include "app/compat.hpp"
#include "controller/controller_plugin.hpp"
#include "core_fixture.hpp"
#include "plugin/ipc.hpp"
#include "plugin/mihomo.hpp"
#include "recording_app.hpp"
#include "app/services.hpp"
#include "storage/startup.hpp"
#include "app/state.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

// Wraps a call in the envelope that brask_compat_call takes: "startMihomo" without arguments
// becomes {"request":{"args":[],"method":"startMihomo"}}.
std::string request(std::string_view method, const json& args) {
  return json{{"request", {{"method", method}, {"args", args}}}}.dump();
}

// A callback made by send holds `this`, so a test has to collect its replies with wait_done before
// the Host is destroyed.
class Host {
 public:
  explicit Host(const FakeCoreScript& script) {
    // The variables go in before the start routine and install_backend, so both run with the
    // script in place. The last argument replaces values left by an earlier test in this process.
    for (const auto& [k, v] : script.env()) ::setenv(k.c_str(), v->c_str(), 1);
    (void)quorvi::storage::startup::run_start_routine();
    app.add_window("main");
    EXPECT_TRUE(quorvi::wiring::backend::install_backend(app));
  }
  // ExitDuringAStartLeavesNoCore has already cleaned up by hand when this runs, so cleanup_on_exit
  // must bear a second call on the same application.
  ~Host() { quorvi::wiring::app_exit::cleanup_on_exit(app); }

  // Blocks the test thread until the reply is there. An error fails the test and comes back as a
  // null json.
  json call(std::string_view method, const json& args = json::array()) {
    auto reply = app.runtime().block_on(app.call_text("brask_compat_call", request(method, args), "main"));
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(*reply) : json();
  }
  // Sends without waiting; the reply joins `done` (tagged) when it arrives.
  void send(std::string tag, std::string_view method, const json& args = json::array()) {
    // An error is stored like a reply, so the count that wait_done watches rises for a failed call
    // too.
    app.invoke("brask_compat_call", request(method, args), "main", [this, tag](quorvi::Result<std::string> r) {
      std::lock_guard lk(mutex_);
      done_.push_back({tag, r ? json::parse(*r) : json(r.error())});
      cv_.notify_all();
    });
  }
  // The list is not cleared, so `n` counts replies since the Host was made: after wait_done(2),
  // the next two need wait_done(4) and sit at indexes 2 and 3. After 60 seconds it returns what it
  // has, so callers check the size first.
  std::vector<std::pair<std::string, json>> wait_done(std::size_t n) {
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, 60s, [&] { return done_.size() >= n; });
    return done_;
  }

  quorvi::recording::RecordingApp app;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> done_;
};

json scenario(json run = json::object()) {
  // Set last, so it wins over a caller's value: {"ready_delay_ms":300} becomes
  // {"run":{"mixed_port":-1,"ready_delay_ms":300}}.
  run["mixed_port"] = -1;
  return json{{"run", run}};
}

void make_work(Host& h) {
  const std::string text = "rules:\n  - MATCH,DIRECT\n";
  ASSERT_EQ(h.call("saveSubscription", json::array({"local:imported", text, "Work", nullptr})).value("success", false),
            true);
  ASSERT_EQ(h.call("setPreferredConfig", json::array({"quorvi-db://Work.yaml"})).value("success", false), true);
}

// Run-mode fakes whose process still exists (reaped ones have no /proc entry).
std::vector<int> live_cores(const FakeCoreScript& script) {
  std::vector<int> out;
  for (const auto& s : script.log("start")) {
    const int pid = s["pid"];
    // A core that has exited but was not waited for keeps its /proc entry, so an empty result also
    // means that the cores were reaped.
    if (s["mode"] == "run" && fs::exists("/proc/" + std::to_string(pid))) out.push_back(pid);
  }
  return out;
}

const json kStarted = json::parse(
    R"({"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","runningMode":"sidecar","success":true})");

}  // namespace

TEST(CoreLifecycleHost, StartsAndStopsAreSerialised) {
  install_fake_core();
  // The delay keeps each start busy for a while, so the second call arrives while the first is
  // still at work.
  FakeCoreScript script(scenario({{"ready_delay_ms", 300}}));
  Host h(script);
  make_work(h);

  h.send("start1", "startMihomo");
  h.send("start2", "startMihomo");
  auto done = h.wait_done(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].second, kStarted);
  EXPECT_EQ(done[1].second, kStarted);
  // Both starts succeed, yet the second replaces the first one's core instead of adding another.
  EXPECT_EQ(live_cores(script).size(), 1u);
  EXPECT_EQ(script.log("signal").size(), 1u);  // the first core, stopped by the second start

  h.send("start3", "startMihomo");
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "start" && j["mode"] == "run"; }, 10s));
  // The third start is under way once its check has run.
  ASSERT_TRUE(script.wait_for([&](const json&) { return script.log("test").size() >= 3; }, 10s));
  h.send("stop", "stopMihomo");
  done = h.wait_done(4);
  ASSERT_EQ(done.size(), 4u);
  // The stop was sent during the third start and must wait for it, so the start's success comes
  // first and the stop then ends that core.
  EXPECT_EQ(done[2].first, "start3");
  EXPECT_EQ(done[2].second, kStarted);
  EXPECT_EQ(done[3].first, "stop");
  EXPECT_EQ(done[3].second, json::parse(R"({"success":true})"));
  EXPECT_TRUE(live_cores(script).empty());
}

TEST(CoreLifecycleHost, StartPointsTheControllerPluginAtTheNewSocket) {
  install_fake_core();
  FakeCoreScript script(scenario());
  Host h(script);
  make_work(h);
  ASSERT_EQ(h.call("startMihomo"), kStarted);
  auto& plugin_state = h.app.state<quorvi::plugin::MihomoState>();
  EXPECT_EQ(plugin_state.mihomo.socket_path, (env().tmp / "quorvi" / "mihomo.sock").string());
  ASSERT_NE(quorvi::plugin::connection_pool(), nullptr);
  // No connection made before the start may stay pooled, since it would lead to the old socket.
  EXPECT_EQ(quorvi::plugin::connection_pool()->idle_count(), 0u);
}

TEST(CoreLifecycleHost, ExitDuringAStartLeavesNoCore) {
  install_fake_core();
  FakeCoreScript script(scenario({{"ready_delay_ms", 3000}}));
  Host h(script);
  make_work(h);
  h.send("start", "startMihomo");
  // Once the fake listens there is a process to clean up, while the start still has most of its
  // 3-second delay ahead.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "listening"; }, 10s));
  const auto started = std::chrono::steady_clock::now();
  quorvi::wiring::app_exit::cleanup_on_exit(h.app);
  // The limit is below the 3-second delay, so a clean-up that sat out the start would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(live_cores(script).empty());
  // The interrupted start must still answer, and with a failure. The cores are checked again
  // afterwards in case it spawned one between the clean-up and its reply.
  const auto done = h.wait_done(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second["success"], false) << done[0].second;
  EXPECT_TRUE(live_cores(script).empty());
  // No later start spawns anything either.
  const json again = h.call("startMihomo");
  EXPECT_EQ(again["success"], false) << again;
  // Counts logged starts, not live processes, so a core spawned and killed at once would show up
  // too.
  std::size_t runs = 0;
  for (const auto& s : script.log("start")) runs += s["mode"] == "run" ? 1 : 0;
  EXPECT_EQ(runs, 1u);
}
