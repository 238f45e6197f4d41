// The tray of the real application on a private session bus: a test watcher reads the
// item and its menu the way a desktop's tray host would, and clicks in it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;

// Runs the real application next to a fake core and a watcher process that plays the tray host,
// then checks the menu it exports and what a click leads to. The order is fixed: the watcher must
// be ready first, a separate driver run stores the subscriptions, and then the application starts
// with the same fake-core environment, so both write to one request log. `dump` fetches the item
// as JSON, `at` walks it by label, and `puts` counts the selections that reached the core. A
// second test points the application at a tray library that does not exist and expects start-up to
// end with an error.
constexpr std::string_view kWork =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: US-02, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-01, US-02, Auto]}\n"
    "  - {name: Auto, type: url-test, proxies: [HK-01, US-02], url: 'http://127.0.0.1/', interval: 300}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";
constexpr std::string_view kOther = "rules:\n  - MATCH,DIRECT\n";

// A core of the older era, as a user who pinned such a version runs.
json world() {
  // The label expected below is "HK-01 (123ms)", from the last history entry. Read as an instant,
  // that entry's stamp is 2025-12-31T16:05:00.5Z, before the first one, so a tray that sorted by
  // time would show 99 and fail. The delay of 0 on US-02 is what shows as "Timed out".
  return json{{"run", {{"mixed_port", -1}}},
              {"era", "v1.19"},
              {"proxies",
               {// Oldest first, as the core keeps it: the tray shows the newest sample.
                {"HK-01",
                 {{"history", json::array({{{"delay", 99}, {"time", "2026-01-01T00:00:00Z"}},
                                           {{"delay", 123}, {"time", "2026-01-01T00:05:00.5+08:00"}}})}}},
                {"US-02", {{"history", json::array({{{"delay", 0}, {"time", "2026-01-01T00:00:00Z"}}})}}},
                {"JP-03", json::object()},
                {"Auto", {{"type", "URLTest"}, {"all", {"HK-01", "US-02"}}}},
                {"PROXY", {{"type", "Selector"}, {"all", {"HK-01", "US-02", "Auto"}}}},
                {"GLOBAL", {{"type", "Selector"}, {"all", {"DIRECT", "PROXY", "HK-01"}}}},
                {"DIRECT", {{"type", "Direct"}}},
                {"REJECT", {{"type", "Reject"}}}}}};
}

// The driver call takes the text before the name, the reverse of this helper's parameters.
std::string save(std::string_view name, std::string_view text) {
  return method_line("saveSubscription", call_args("local:imported", std::string(text), std::string(name), nullptr));
}

// Starts a new watcher process for each reading. A non-zero exit gives nullopt, which polling
// callers take as "not yet"; output that is not JSON gives a discarded value, since parse
// exceptions are off.
std::optional<json> dump() {
  const auto r =
      run({program("tray-watcher").string(), "dump"}, RunOptions{.input = {}, .env = {}, .timeout = 10s, .cwd = {}});
  if (r.status != 0) return std::nullopt;
  return json::parse(r.out, nullptr, false);
}

// The label must match exactly, marks such as ✓ included, and the first match wins. The pointer
// refers into `node`, so the parsed layout must outlive it. `node` needs a "children" key, because
// the const operator[] cannot add one.
const json* child_labelled(const json& node, std::string_view label) {
  for (const auto& c : node["children"]) {
    if (c["props"].value("label", "") == label) return &c;
  }
  return nullptr;
}

// The node at a label path, or null.
const json* at(const json& layout, std::initializer_list<std::string_view> path) {
  // An empty path gives the root itself.
  const json* node = &layout;
  for (auto label : path) {
    node = child_labelled(*node, label);
    if (!node) return nullptr;
  }
  return node;
}

// Counts selections made in the PROXY group; requests with another method or path add nothing.
std::size_t puts(const FakeCoreScript& script) {
  std::size_t n = 0;
  for (const auto& r : script.log("request"))
    n += r.value("method", "") == "PUT" && r.value("path", "") == "/proxies/PROXY";
  return n;
}

TEST(TrayWindow, TheItemShowsTheMenuAndItsClicksReachTheCore) {
  // A tray host has to be on the bus before the application comes up.
  Child watcher({program("tray-watcher").string(), "serve"});
  ASSERT_EQ(watcher.read_line(10s).value_or(""), "ready");
  FakeCoreScript script(world());
  install_fake_core();
  DriverOptions seed;
  for (const auto& [k, v] : script.env()) seed.env[k] = v;
  // Work is made the preferred profile, so its groups fill the menu. "A&B_C" is there for the
  // characters that menu labels may treat specially.
  const auto seeded = run_compat({save("Work", kWork), save("Home", kOther), save("A&B_C", kOther),
                                  method_line("setPreferredConfig", R"(["quorvi-db://Work.yaml"])")},
                                 seed);
  ASSERT_EQ(seeded.process.status, 0);

  AppOptions options;
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  RunningApp app(options);
  auto events = app.events();
  std::optional<json> item;
  // Menu and title are tested on the same dump, and the last dump stays in `item` for the checks
  // below and for the failure message.
  ASSERT_TRUE(wait_until(
      [&] {
        item = dump();
        // The title follows the current node, which can come a moment after the menu.
        return item && at((*item)["layout"], {"Proxy groups", "PROXY ★"}) != nullptr &&
               (*item)["Title"] == "Quorvi · HK-01 · Core Sidecar · Proxy Off · TUN Off";
      },
      20s))
      << (item ? item->dump() : "no item") << app.err();
  EXPECT_EQ((*item)["Id"], "main");
  EXPECT_EQ((*item)["Status"], "Active");
  EXPECT_EQ((*item)["Title"], "Quorvi · HK-01 · Core Sidecar · Proxy Off · TUN Off");
  const fs::path icon = (*item)["IconName"].get<std::string>();
  EXPECT_TRUE(icon.is_absolute()) << icon;
  const std::string png = read_file(icon);
  // A PNG starts with an 8-byte signature, a 4-byte length and the 4-byte type "IHDR" at offset
  // 12. Width and height follow at 16 and 20, so 24 bytes are needed.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Big-endian 0x40 twice, so 64 by 64 pixels. The explicit length 8 keeps the zero bytes in the
  // string.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
  EXPECT_EQ(file_mode(icon), 0600u);

  const json& layout = (*item)["layout"];
  // An entry without the property counts as enabled and fails here.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(layout["children"][i]["props"].value("enabled", true), false) << i;
  const json* hk = at(layout, {"Proxy groups", "PROXY ★", "✓ HK-01 (123ms)"});
  ASSERT_NE(hk, nullptr) << layout.dump();
  EXPECT_EQ((*hk)["props"]["toggle-type"], "checkmark");
  EXPECT_EQ((*hk)["props"]["toggle-state"], 1);
  // In menu labels one underscore marks the access key, so a literal one has to be doubled.
  EXPECT_NE(at(layout, {"Switch configuration", "A&B__C"}), nullptr) << layout.dump();
  // Building the menu must not select anything, so the one PUT counted later comes from the click.
  EXPECT_EQ(puts(script), 0u);

  const auto clicked = run({program("tray-watcher").string(), "click", "Proxy groups/PROXY ★/US-02 (Timed out)"});
  ASSERT_EQ(clicked.status, 0) << clicked.err;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = dump();
        const json* us = now ? at((*now)["layout"], {"Proxy groups", "PROXY ★", "✓ US-02 (Timed out)"}) : nullptr;
        // The refresh keeps the menu's shape: the old choice loses its mark in place.
        const json* was = now ? at((*now)["layout"], {"Proxy groups", "PROXY ★", "HK-01 (123ms)"}) : nullptr;
        // The defaults are the opposite of the wanted states, so a missing toggle-state fails on
        // either entry.
        return us && (*us)["props"].value("toggle-state", 0) == 1 && was &&
               (*was)["props"].value("toggle-state", 1) == 0;
      },
      2s));
  EXPECT_EQ(puts(script), 1u);
  int node_changed = 0, actions = 0;
  // Reads on until a one-second read yields nothing, so a repeated event that comes slightly late
  // is counted too.
  while (auto line = events.read(1s)) {
    node_changed += (*line)["event"] == "node-changed";
    actions += (*line)["event"] == "tray-action";
  }
  EXPECT_EQ(node_changed, 1);
  EXPECT_EQ(actions, 1);

  ASSERT_EQ(run({program("tray-watcher").string(), "click", "Quit"}).status, 0);
  EXPECT_EQ(app.wait_exit(30s).status, 0);
  // Quitting must reach the core process as well as end the application.
  EXPECT_TRUE(script.wait_for([](const json& e) { return e.value("event", "") == "signal"; }, 5s));
}

TEST(TrayWindow, WithoutTheLibraryStartUpFails) {
  AppOptions options;
  options.env["QUORVI_TEST_TRAY_LIBRARY"] = "libquorvi-no-such-indicator.so.1";
  // Start-up is meant to fail, so the harness must not wait for the application to be ready.
  options.wait_ready = false;
  RunningApp app(options);
  const auto ended = app.wait_exit(30s);
  EXPECT_EQ(ended.status, 101);
  EXPECT_NE(ended.err.find("Failed to setup app: Failed to load ayatana-appindicator3 or appindicator3"),
            std::string::npos)
      << ended.err;
}

}  // namespace
