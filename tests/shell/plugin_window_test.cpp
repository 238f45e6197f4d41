// The controller plugin in the real window: a page invokes its commands and receives a
// stream's bodies on a channel, against the fake core on the controller socket.
#include <gtest/gtest.h>

#include "gui_harness.hpp"
#include "support/fake_core.hpp"

namespace quorvi::test {
namespace {

TEST(PluginWindow, PageInvokesTheControllerPluginAndReadsAStreamOnAChannel) {
  FakeCoreScript script(nlohmann::json{{"run", {{"stream_interval_ms", 50}}}});
  FakeCore core(script);
  RunningApp app;
  EXPECT_EQ(nlohmann::json::parse(app.eval("return JSON.stringify(await window.__BRASK__.invoke("
                                           "'plugin:mihomo|get_version', {}))")
                                      .get<std::string>()),
            nlohmann::json::parse(R"({"meta":true,"version":"v1.19.0"})"));

  // Bodies come as bytes; the page decodes them itself.
  app.eval(R"JS(
    window.__bodies = [];
    const channel = new window.__BRASK__.Channel(bytes => {
      window.__bodies.push([bytes instanceof Uint8Array, new TextDecoder().decode(bytes)]);
    });
    window.__stream = await window.__BRASK__.invoke('plugin:mihomo|ws_memory', {onMessage: channel});
    return null)JS");
  ASSERT_TRUE(wait_until([&] { return app.eval("return window.__bodies.length").get<int>() >= 3; }));
  const auto first = app.eval("return window.__bodies[0]");
  EXPECT_EQ(first[0], true);
  EXPECT_EQ(nlohmann::json::parse(first[1].get<std::string>()),
            nlohmann::json::parse(R"({"inuse":0,"oslimit":0})"))  // the core's first memory frame
      << first;
  EXPECT_EQ(app.eval("return await window.__BRASK__.invoke('plugin:mihomo|ws_disconnect', {id: window.__stream})"),
            nullptr);
  EXPECT_TRUE(script.wait_for(
      [](const nlohmann::json& j) { return j["event"] == "frame_in" && j["opcode"] == "close" && j["code"] == 1000; }));

  // A reload ends the old page's channel: its stream's reader stops and lets go.
  app.eval(R"JS(
    const gone = new window.__BRASK__.Channel(() => {});
    window.__orphan = await window.__BRASK__.invoke('plugin:mihomo|ws_traffic', {onMessage: gone});
    window.__leaving = true;
    location.reload();
    return null)JS");
  ASSERT_TRUE(app.wait_ready(30s));
  EXPECT_TRUE(script.wait_for([](const nlohmann::json& j) {
    return j["event"] == "close" && j["ended_by"] == "websocket" && j["close_frame"] == false;
  }));
}

}  // namespace
}  // namespace quorvi::test
