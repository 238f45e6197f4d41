// The tray through the headless driver against the fake core: the menu and tooltip it
// shows, its actions and switches, the hold after a right click and the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/core_fixture.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// JP-03 belongs to no group, and Auto is itself a member of PROXY, so the menu has to show a group
// nested among nodes. HK-01 leads both groups.
constexpr std::string_view kWork =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: US-02, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-03, type: ss, server: 127.0.0.1, port: 3, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-01, US-02, Auto]}\n"
    "  - {name: Auto, type: url-test, proxies: [HK-01, US-02], url: 'http://127.0.0.1/', interval: 300}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";
constexpr std::string_view kHome =
    "proxies:\n"
    "  - {name: H-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [H-1]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// What the fake core answers from. `routes` adds canned answers for single requests, such as a
// refusal. The tests rely on the samples: HK-01's last delay gives "(123ms)", while US-02's only
// delay of 0 gives "(Timed out)". GLOBAL is a Selector too, yet the tests expect just PROXY and
// Auto under the proxy groups.
json world(json routes = json::array()) {
  return json{{"run", {{"mixed_port", -1}}},
              {"routes", std::move(routes)},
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

json parsed(const std::string& line) { return json::parse(line); }

// Builds the input line without sending it, so that `seed` can hand several lines to one run.
std::string save(std::string_view name, std::string_view text) {
  return method_line("saveSubscription", call_args("local:imported", std::string(text), std::string(name), nullptr));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Searches depth first and returns a pointer into `menu`, null when the id is absent. The caller
// must keep the menu alive while using it: a temporary lasts just to the end of its full
// expression. Each item needs a "children" member, since indexing a const json with an absent key
// is undefined.
const json* find_item(const json& menu, std::string_view id) {
  for (const auto& item : menu) {
    if (item.value("id", "") == id) return &item;
    if (const json* inner = find_item(item["children"], id)) return inner;
  }
  return nullptr;
}

// Separators stay in the list as "---", so an index here is also the row's index in the menu.
std::vector<std::string> texts_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["kind"] == "separator" ? "---" : item["text"].get<std::string>());
  return out;
}

std::vector<json> payloads(const std::vector<std::string>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& line : events) {
    const json e = parsed(line);
    if (e.value("event", "") == name) out.push_back(e["payload"]);
  }
  return out;
}

// The fake core installed with Work's world; a first run seeds Work and Home.
struct TraySetup {
  // Constructing the setup already installs the fake core. `core` keeps its resolved path, which
  // one test deletes to get a start without a core.
  FakeCoreScript script{world()};
  std::string core = fs::canonical(install_fake_core()).string();

  // The given arguments replace the default, so a caller that passes its own must add "--setup"
  // again if it wants it. The script's environment is what ties the driver to this fake core.
  DriverOptions options(std::vector<std::string> extra = {"--setup"}) const {
    DriverOptions o;
    o.args = std::move(extra);
    for (const auto& [k, v] : script.env()) o.env[k] = v;
    return o;
  }
  // Runs the lines in a driver of their own, without "--setup", before the test launches the one
  // it watches. The assertion returns from this helper alone: after a failed line the test goes
  // on.
  void seed(std::vector<std::string> lines) const {
    const auto run = run_compat(lines, options({}));
    for (const auto& reply : run.replies()) ASSERT_EQ(parsed(reply).count("ok"), 1u) << reply;
  }
  void seed_work_and_home() const {
    seed({save("Work", kWork), save("Home", kHome), method_line("setPreferredConfig", R"(["quorvi-db://Work.yaml"])")});
  }
  // "METHOD PATH" of the fake's requests, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : script.log("request")) out.push_back(r.value("method", "") + " " + r.value("target", ""));
    return out;
  }
};

// A launched driver with its events kept.
struct Launched {
  CompatDriver d;
  // Grows only at its end, so a size taken earlier stays a valid start index for the events that
  // follow.
  std::vector<std::string> seen;
  std::size_t mark = 0;  // where the events of the last pick begin

  explicit Launched(const DriverOptions& options) : d(options) {}

  json tray() { return parsed(d.call("driver.trayState"))["ok"]; }
  json menu() { return tray()["menu"]; }
  void pick(std::string_view id) {
    // Taken before the call, so an event raised while the driver handles the pick already lies
    // behind the mark.
    mark = events().size();
    ASSERT_EQ(d.call("driver.trayMenuEvent", call_args(std::string(id))), R"({"ok":null})");
  }
  void icon(const char* button, bool pressed) {
    ASSERT_EQ(d.call("driver.trayIconEvent",
                     json::array({{{"kind", "click"}, {"button", button}, {"pressed", pressed}}}).dump()),
              R"({"ok":null})");
  }
  // Moves the driver's pending events into `seen` and returns the whole history since the launch,
  // not just the new ones. Tests that need the recent part slice it by an index they took before.
  std::vector<std::string> events() {
    auto got = d.take_events();
    seen.insert(seen.end(), got.begin(), got.end());
    return seen;
  }
  // The first payload of `name` since the last pick (or the launch).
  json wait_event(std::string_view name, std::chrono::milliseconds limit = 10s) {
    // Drains the driver and looks from `mark` on, because the wanted event may have been taken out
    // by an earlier `events` call and would then never show up as fresh.
    const auto since_mark = [&] {
      auto all = events();
      return payloads(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), name);
    };
    if (auto found = since_mark(); !found.empty()) return found.front();
    d.wait_events([&](const std::vector<std::string>& fresh) { return !payloads(fresh, name).empty(); }, limit);
    auto found = since_mark();
    // A timeout yields null. Calling `value` on it throws, which fails the test, while indexing it
    // with "result" gives null again and fails the comparison.
    return found.empty() ? json() : found.front();
  }
  json status_line(std::string_view id) {
    // Held in a local because `item` points into it. An absent row gives null, which equals no
    // text, so polling on a row that is not there yet simply goes on.
    const json m = menu();
    const json* item = find_item(m, id);
    return item ? (*item)["text"] : json();
  }
};

TEST(TrayFlow, MenuFollowsTheCoreTheLanguageAndTheSwitches) {
  TraySetup s;
  s.seed_work_and_home();
  // Prepares the refusal for the later switch in Auto. It is set before the launch, so the driver
  // sees one world throughout.
  s.script.set(world(json::array({{{"method", "PUT"},
                                   {"path", "/proxies/Auto"},
                                   {"status", 400},
                                   {"json", {{"message", "Must be a Selector"}}}}})));
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);

  // 1. English, within 3 s (the snapshot arrives in the background).
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }, 3s)) << l.tray().dump();
  json m = l.menu();
  const std::vector<std::string> rows = texts_of(m);
  // Guards the iterator ranges below, which reach up to row 15.
  ASSERT_GE(rows.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 5),
            (std::vector<std::string>{"Core: Sidecar", "Configuration: Work", "Node: HK-01", "System proxy: Disabled",
                                      "TUN: Disabled"}));
  EXPECT_EQ(l.tray()["tooltip"], "Quorvi · HK-01 · Core Sidecar · Proxy Off · TUN Off");
  // `groups`, `nodes` and `configs` below are references into `m` and hold until `m` is assigned
  // again.
  const json& groups = *find_item(m, "proxy-groups");
  EXPECT_EQ(groups["text"], "Proxy groups");
  ASSERT_EQ(groups["children"].size(), 2u);
  EXPECT_EQ(groups["children"][0]["id"], "proxy-group:PROXY");
  EXPECT_EQ(groups["children"][0]["text"], "PROXY ★");
  EXPECT_EQ(groups["children"][1]["id"], "proxy-group:Auto");
  const json& nodes = groups["children"][0]["children"];
  EXPECT_EQ(texts_of(nodes), (std::vector<std::string>{"✓ HK-01 (123ms)", "US-02 (Timed out)", "Auto [Group]"}));
  EXPECT_EQ(nodes[0]["id"], "switch-node:PROXY::HK-01");
  EXPECT_EQ(nodes[0]["checked"], true);
  EXPECT_EQ(nodes[1]["checked"], false);
  const json& configs = *find_item(m, "configs");
  EXPECT_EQ(configs["text"], "Switch configuration");
  EXPECT_EQ(texts_of(configs["children"]), (std::vector<std::string>{"✓ Work", "Home"}));
  EXPECT_EQ(configs["children"][0]["id"], "switch-config:quorvi-db%3A%2F%2FWork.yaml");
  for (std::size_t row = 10; row < 15; ++row) EXPECT_TRUE(m[row]["enabled"].get<bool>()) << m[row];
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 10, rows.begin() + 15),
            (std::vector<std::string>{"Restart core", "Stop core", "Enable system proxy", "Enable TUN mode",
                                      "Close all connections"}));

  // Chinese after the language changes.
  EXPECT_EQ(l.d.call("setSetting", R"(["language","zh-CN"])"), R"({"ok":{"success":true}})");
  // The setting is answered before the menu is known to have changed, so the test polls one row
  // and then reads the rest from the same rebuilt menu.
  ASSERT_TRUE(wait_until([&] { return l.status_line("status-core") == "核心：子进程"; }));
  m = l.menu();
  EXPECT_EQ((*find_item(m, "proxy-groups"))["text"], "代理组");
  EXPECT_EQ((*find_item(m, "switch-node:PROXY::US-02"))["text"], "US-02 (超时)");
  EXPECT_EQ((*find_item(m, "switch-node:PROXY::Auto"))["text"], "Auto [组]");
  EXPECT_EQ(l.tray()["tooltip"], "Quorvi · HK-01 · 核心 子进程 · 代理 关 · TUN 关");
  EXPECT_EQ(l.d.call("setSetting", R"(["language","en-US"])"), R"({"ok":{"success":true}})");

  // 3. A node switch in the main group.
  l.events();
  // The fake's request log also holds the start-up traffic. This count marks where the requests
  // caused by the pick begin.
  const std::size_t before = s.requests().size();
  l.pick("switch-node:PROXY::US-02");
  // The expected message is Chinese although the language is en-US again: the menu and tooltip
  // follow the setting, this result does not.
  const json action = l.wait_event("tray-action");
  EXPECT_EQ(action, json::parse(R"({"action":"switch-node","result":{"group":"PROXY","message":"已切换 PROXY → US-02",
      "node":"US-02","success":true}})"));
  auto since = [&](std::size_t from) {
    auto all = l.events();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  // Reads `seen` directly, which `wait_event` has just filled. It covers the history since the
  // launch, so it also proves that start-up sent no node-changed.
  EXPECT_EQ(payloads(l.seen, "node-changed"),
            std::vector<json>{json::parse(R"({"groupName":"PROXY","nodeName":"US-02"})")});
  const auto put = s.script.wait_for([](const json& e) {
    return e.value("event", "") == "request" && e.value("method", "") == "PUT" &&
           e.value("path", "") == "/proxies/PROXY";
  });
  ASSERT_TRUE(put);
  EXPECT_EQ(json::parse((*put)["body"].get<std::string>()), json::parse(R"({"name":"US-02"})"));
  ASSERT_TRUE(wait_until([&] { return l.status_line("status-node") == "Node: US-02"; }));
  EXPECT_EQ((*find_item(l.menu(), "switch-node:PROXY::US-02"))["text"], "✓ US-02 (Timed out)");
  EXPECT_EQ((*find_item(l.menu(), "switch-node:PROXY::US-02"))["checked"], true);
  // The tick can move before the tray has finished reading the core again. The order check below
  // needs the closing GET /proxies to be in the log.
  ASSERT_TRUE(wait_until([&] {
    auto r = s.requests();
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(before));
    return std::find(r.begin(), r.end(), "GET /proxies") != r.end();
  }));
  {
    // Other subsystems (the usage recorder) read the core meanwhile: only the tray's
    // requests count here.
    std::vector<std::string> tray_requests;
    const auto r = s.requests();
    for (auto it = r.begin() + static_cast<std::ptrdiff_t>(before); it != r.end(); ++it) {
      if (*it == "PUT /proxies/PROXY" || *it == "GET /configs" || *it == "GET /proxies") tray_requests.push_back(*it);
    }
    // One switch costs one PUT and one snapshot, which reads the configuration before the proxies.
    // A second snapshot would add a pair and fail here.
    EXPECT_EQ(tray_requests, (std::vector<std::string>{"PUT /proxies/PROXY", "GET /configs", "GET /proxies"}));
  }

  // A switch the core refuses changes nothing.
  const std::size_t events_before = l.events().size();
  const json menu_before = l.menu();
  // Hits the 400 route. The core's own text, "Must be a Selector", does not reach the result,
  // which carries the general request error.
  l.pick("switch-node:Auto::US-02");
  EXPECT_EQ(l.wait_event("tray-action")["result"],
            json::parse(R"({"error":"Mihomo IPC request failed","group":"Auto","node":"US-02","success":false})"));
  // An event that must not come cannot be waited for, so a fixed pause gives a wrong one time to
  // appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(payloads(since(events_before), "node-changed").empty());
  EXPECT_EQ(find_item(l.menu(), "proxy-groups")->dump(), find_item(menu_before, "proxy-groups")->dump());

  // 5. Configuration switches: a hot reload, then a stored choice while stopped.
  const std::string home = "quorvi-db://Home.yaml", work = "quorvi-db://Work.yaml";
  l.pick("switch-config:quorvi-db%3A%2F%2FHome.yaml");
  json result = l.wait_event("tray-action")["result"];
  EXPECT_EQ(result, (json{{"activeConfig", home},
                          {"configName", "Home"},
                          {"configPath", home},
                          {"filePath", home},
                          {"message", "已切换到 Home"},
                          {"path", home},
                          {"reloaded", true},
                          {"success", true}}));
  // Only the last one is compared, since the history since the launch may hold earlier changes.
  // The stopped case below slices from an index and so can demand exactly one.
  EXPECT_EQ(payloads(l.events(), "active-config-changed").back(), json(home));
  // Matches on "target", which includes the query, because force=true is part of what is checked.
  // The node switch above matched on "path".
  EXPECT_TRUE(s.script.wait_for([](const json& e) {
    return e.value("event", "") == "request" && e.value("method", "") == "PUT" &&
           e.value("target", "") == "/configs?force=true";
  }));
  ASSERT_TRUE(wait_until([&] { return l.status_line("status-config") == "Configuration: Home"; }));

  EXPECT_EQ(l.d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  const std::size_t from = l.events().size();
  // With the core stopped the choice is stored and announced, but nothing is reloaded, and the
  // check that follows makes sure the pick did not start the core.
  l.pick("switch-config:quorvi-db%3A%2F%2FWork.yaml");
  result = l.wait_event("tray-action")["result"];
  EXPECT_EQ(result["reloaded"], false);
  EXPECT_EQ(result["message"], "已设为首选配置：Work");
  EXPECT_EQ(payloads(since(from), "active-config-changed"), std::vector<json>{json(work)});
  EXPECT_EQ(l.d.call("isMihomoRunning", "[]"), R"({"ok":false})");

  // The id decodes to "/nope.yaml". The failed result still names that path as `path` and
  // `activeConfig`, and just the fixed start of the error text is compared.
  l.pick("switch-config:%2Fnope.yaml");
  result = l.wait_event("tray-action")["result"];
  EXPECT_EQ(result["path"], "/nope.yaml");
  EXPECT_EQ(result["activeConfig"], "/nope.yaml");
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("配置文件不存在或无法读取: ")) << result;
  EXPECT_EQ(result["success"], false);
}

TEST(TrayFlow, WithoutACoreTheMenuSaysSoInChinese) {
  TraySetup s;
  fs::remove(s.core);
  s.seed({method_line("setSetting", R"(["language","zh-CN"])")});
  Launched l(s.options());
  // The default is the opposite of the expected value, so an event without a "success" member
  // fails instead of passing. The other autostart checks default to false for the same reason.
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", true), false);
  // "applied" goes up with each menu rebuild, so this waits for the first one before the menu is
  // read.
  ASSERT_TRUE(wait_until([&] { return l.tray()["applied"].get<int>() >= 1; }));
  const json m = l.menu();
  EXPECT_EQ(texts_of(m)[0], "核心：未运行");
  EXPECT_EQ(texts_of(m)[1], "配置：未选择");
  EXPECT_EQ(texts_of(m)[2], "节点：未选择");
  EXPECT_EQ(texts_of(m)[10], "启动核心");
  // Rows 11, 12 and 14 are stop core, system proxy and close all connections, going by the row
  // order checked in the first test.
  for (std::size_t row : {11u, 12u, 14u}) EXPECT_FALSE(m[row]["enabled"].get<bool>()) << m[row];
  EXPECT_EQ(find_item(m, "proxy-groups"), nullptr);
  const json& configs = *find_item(m, "configs");
  // An empty list still gets one child, a disabled row that says there is no configuration.
  ASSERT_EQ(configs["children"].size(), 1u);
  EXPECT_EQ(configs["children"][0]["text"], "暂无配置");
  EXPECT_EQ(configs["children"][0]["enabled"], false);
  EXPECT_EQ(l.tray()["tooltip"], "Quorvi · 核心 未运行 · 代理 关 · TUN 关");

  for (int i = 0; i < 30; ++i) {
    const std::string name = "P" + std::to_string(i);
    ASSERT_EQ(parsed(l.d.call("saveSubscription", call_args("local:imported", std::string(kHome), name, nullptr)))
                  .count("ok"),
              1u);
  }
  // Changing the language after the last save gives a visible sign to wait for: once the English
  // text is there, the menu was rebuilt with all 30 configurations stored.
  EXPECT_EQ(l.d.call("setSetting", R"(["language","en-US"])"), R"({"ok":{"success":true}})");
  ASSERT_TRUE(wait_until([&] { return l.status_line("status-core") == "Core: Not running"; }));
  const json after = l.menu();
  const json& more = *find_item(after, "configs");
  // The menu lists at most 24 configurations and sums up the rest in one row: 30 saved make 24 + 1
  // = 25 children, the last saying 30 - 24 = 6 more. No row is ticked, since none of them was
  // chosen.
  ASSERT_EQ(more["children"].size(), 25u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_FALSE(more["children"][i]["text"].get<std::string>().starts_with("✓"));
  EXPECT_EQ(more["children"][24]["text"], "6 more configurations; see Configuration Management");
}

TEST(TrayFlow, BadArgumentsAreAnsweredWithTheActionEventOnly) {
  TraySetup s;
  s.seed_work_and_home();
  s.script.set(world(
      json::array({{{"method", "PUT"}, {"path", "/proxies/G"}, {"status", 404}, {"json", {{"message", "no"}}}}})));
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  // Lets rebuilds left over from the start land first, as each row below compares "applied" before
  // and after its pick.
  std::this_thread::sleep_for(300ms);

  struct Row {
    std::string id;
    std::optional<json> result;  // none: no event at all
  };
  const json bad_node = json::parse(R"({"error":"节点参数解析失败","success":false})");
  const json empty_path = json::parse(R"({"error":"配置文件路径为空","success":false})");
  // A known prefix with an unusable argument gets an error: no "::", a group that is blank once
  // %20 is decoded, an empty node, or a blank path. An id that matches no action gets no event,
  // which includes "switch-config" without its colon, "Quit" in the wrong case and "show " with a
  // trailing space.
  const Row rows[] = {
      {"switch-node:PROXY", bad_node},
      {"switch-node:%20::x", bad_node},
      {"switch-node:PROXY::", bad_node},
      {"switch-config:", empty_path},
      {"switch-config:%20%20", empty_path},
      {"switch-config", std::nullopt},
      {"Quit", std::nullopt},
      {"show ", std::nullopt},
      {"status-core", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const int applied = l.tray()["applied"].get<int>();
    const std::size_t from = l.events().size();
    l.pick(row.id);
    // For rows without a result this pause is the whole wait. For the others it also leaves time
    // for a second event, which the count of one below would catch.
    std::this_thread::sleep_for(150ms);
    const auto actions_since = [&] {
      auto all = l.events();
      return payloads(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
                      "tray-action");
    };
    if (row.result) {
      EXPECT_TRUE(wait_until([&] { return !actions_since().empty(); }));
    }
    const auto actions = actions_since();
    if (row.result) {
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0]["result"], *row.result);
    } else {
      EXPECT_TRUE(actions.empty());
    }
    // A rejected argument must not rebuild the menu, unlike a switch that reaches the core and is
    // refused there.
    EXPECT_EQ(l.tray()["applied"].get<int>(), applied);
  }

  // %FF decodes to a byte that cannot occur in UTF-8, so this fails in decoding, with a different
  // error from the blank paths above.
  l.pick("switch-config:%FF");
  EXPECT_TRUE(l.wait_event("tray-action")["result"]["error"].get<std::string>().starts_with("配置路径解析失败: "));

  const int applied = l.tray()["applied"].get<int>();
  // The id is split at "::" before it is decoded, so the encoded colons stay inside the node name:
  // the group is G and the core is asked for "a::b". The core answers 404, yet the menu is still
  // rebuilt once.
  l.pick("switch-node:G::a%3A%3Ab");
  EXPECT_EQ(l.wait_event("tray-action")["result"],
            json::parse(R"({"error":"Mihomo IPC request failed","group":"G","node":"a::b","success":false})"));
  const auto put = s.script.wait_for([](const json& e) {
    return e.value("event", "") == "request" && e.value("method", "") == "PUT" && e.value("path", "") == "/proxies/G";
  });
  ASSERT_TRUE(put);
  EXPECT_EQ(json::parse((*put)["body"].get<std::string>()), json::parse(R"({"name":"a::b"})"));
  EXPECT_TRUE(wait_until([&] { return l.tray()["applied"].get<int>() == applied + 1; }));
}

}  // namespace

namespace {

// One row of the core-action table: the state before, the pick, and what follows.
struct ActionRow {
  std::string label;
  std::vector<std::string> driver_args;  // besides --setup
  std::vector<std::string> before;       // input lines run before the pick
  // Canned answers for this row alone; the world is set anew for each row.
  json routes = json::array();
  std::string id;
  std::vector<std::string> events;  // the names expected before tray-action, in order
  json result;                      // null: only the members checked below
  // True expects "applied" to go up by one after the action, false expects it to stay.
  bool applies = true;
};

// The rows share one data folder: each starts from Work's state again, and its driver
// exits cleanly (stopping its core) before the next one starts.
void run_action_row(TraySetup& s, const ActionRow& row) {
  SCOPED_TRACE(row.label);
  // Undoes what an earlier row may have stored, such as TUN switched on, or an active
  // configuration set to blanks. It has to run before the launch, because the driver starts the
  // core from these settings.
  s.seed({method_line("setSetting", R"(["tunModeEnabled",false])"),
          method_line("setSetting", R"(["pendingTunEnable",false])"),
          method_line("setSetting", R"(["systemProxyEnabled",false])"),
          method_line("setPreferredConfig", R"(["quorvi-db://Work.yaml"])")});
  s.script.set(world(row.routes));
  std::vector<std::string> args = row.driver_args;
  args.push_back("--setup");
  Launched l(s.options(args));
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  // These are complete input lines, hence `send` instead of `call`. They run in the watched
  // driver, since a state like a stopped core would not outlive a seeding run.
  for (const auto& line : row.before) ASSERT_EQ(parsed(l.d.send(line)).count("ok"), 1u) << line;
  std::this_thread::sleep_for(400ms);  // the refreshes the set-up lines asked for
  const int applied = l.tray()["applied"].get<int>();
  // Both baselines are read after the pause; otherwise the set-up lines' own rebuilds and events
  // would be counted as the action's.
  const std::size_t from = l.events().size();
  l.pick(row.id);
  // Some rows restart the core before they report, so the limit is longer than the default 10 s.
  const json action = l.wait_event("tray-action", 15s);
  ASSERT_EQ(action.value("action", ""), row.id);
  if (!row.result.is_null()) {
    EXPECT_EQ(action["result"], row.result);
  }
  auto all = l.events();
  std::vector<std::string> names;
  // Looks just at the events between the pick and its tray-action, which proves that an action's
  // side effects are announced before its outcome. Names outside the list are skipped, so that
  // unrelated background events do not disturb the comparison.
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(from); it != all.end(); ++it) {
    const std::string name = parsed(*it).value("event", "");
    if (name == "tray-action") break;
    if (name == "mihomo-stopped" || name == "service-restarted" || name == "tun-status" || name == "proxy-status" ||
        name == "connections-closed" || name == "connections-update")
      names.push_back(name);
  }
  EXPECT_EQ(names, row.events);
  if (row.label == "restart while stopped") {
    // The started core has no snapshot yet: the action's rebuild asks for one, and the
    // stored snapshot brings the proxy groups in a second rebuild.
    EXPECT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  } else if (row.applies) {
    EXPECT_TRUE(wait_until([&] { return l.tray()["applied"].get<int>() == applied + 1; })) << l.tray()["applied"];
  } else {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(l.tray()["applied"].get<int>(), applied);
  }
  // `finish` belongs inside the row: the next one reuses the same data folder and the same fake
  // core.
  EXPECT_EQ(l.d.finish().status, 0);
}

}  // namespace

TEST(TrayFlow, CoreActionsReportTheirOutcome) {
  // Some outcomes hinge on the order of checks. Stopping a stopped core still succeeds and sends
  // its event. Blanks as the active configuration count as none. The system proxy asks for a
  // running core before it reports the platform as unsupported, and a stored "on" turns the pick
  // into a disable, which works here. Without a main window connections are still closed, just
  // without window events, while TUN is refused. The last row leaves its result open and is judged
  // by its event and the returning proxy groups.
  const ActionRow rows[] = {
      {"stop while running",
       {},
       {},
       json::array(),
       "stop-core",
       {"mihomo-stopped"},
       json::parse(R"({"success":true})")},
      {"stop while stopped",
       {},
       {method_line("stopMihomo", "[]")},
       json::array(),
       "stop-core",
       {"mihomo-stopped"},
       json::parse(R"({"success":true})")},
      {"restart without a configuration",
       {},
       {method_line("stopMihomo", "[]"), method_line("setSetting", R"(["active_config","   "])")},
       json::array(),
       "restart-core",
       {},
       json::parse(R"({"error":"没有可启动的当前配置","success":false})")},
      {"close all connections",
       {},
       {},
       json::array(),
       "close-all-connections",
       {"connections-closed", "connections-update"},
       json::parse(R"({"success":true})")},
      {"close all connections without the window",
       {"--no-main-window"},
       {},
       json::array(),
       "close-all-connections",
       {},
       json::parse(R"({"success":true})")},
      {"close all connections refused",
       {},
       {},
       json::array({{{"method", "DELETE"}, {"path", "/connections"}, {"status", 500}, {"json", {{"message", "x"}}}}}),
       "close-all-connections",
       {},
       json::parse(R"({"error":"Mihomo IPC request failed","success":false})")},
      {"enable the system proxy",
       {},
       {},
       json::array(),
       "toggle-system-proxy",
       {},
       json::parse(R"({"error":"当前平台暂不支持自动设置系统代理","success":false})")},
      {"enable the system proxy while stopped",
       {},
       {method_line("stopMihomo", "[]")},
       json::array(),
       "toggle-system-proxy",
       {},
       json::parse(R"({"enabled":false,"error":"内核服务未运行，无法启用系统代理","success":false})")},
      {"disable the stored system proxy",
       {},
       {method_line("setSetting", R"(["systemProxyEnabled",true])")},
       json::array(),
       "toggle-system-proxy",
       {"proxy-status"},
       json::parse(R"({"enabled":false,"host":null,"port":null,"source":"stored","success":true})")},
      {"enable TUN",
       {},
       {},
       json::array(),
       "toggle-tun",
       {"service-restarted", "tun-status"},
       json::parse(
           R"({"enabled":true,"message":"TUN 模式已启用，内核已重启","pending":false,"restarted":true,"success":true})")},
      {"TUN without the window",
       {"--no-main-window"},
       {},
       json::array(),
       "toggle-tun",
       {},
       json::parse(R"({"error":"主窗口不可用","success":false})")},
      {"restart while stopped",
       {},
       {method_line("stopMihomo", "[]")},
       json::array(),
       "restart-core",
       {"service-restarted"},
       json()},
  };
  // Seeded once for all rows. Saving again is not needed, because `run_action_row` resets only the
  // settings and the chosen configuration.
  TraySetup s;
  s.seed_work_and_home();
  for (const auto& row : rows) run_action_row(s, row);
}

TEST(TrayFlow, EnterLightweightReportsWithoutARebuild) {
  TraySetup s;
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  // Past the autostart's rebuild and the snapshot's.
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  // The start can cause more than one rebuild. One that lands after `applied` is read would look
  // like the action's.
  std::this_thread::sleep_for(500ms);
  const int applied = l.tray()["applied"].get<int>();
  l.pick("enter-lightweight");
  EXPECT_EQ(l.wait_event("tray-action"), json::parse(R"({"action":"enter-lightweight","result":{"success":true}})"));
  // The stored setting is read back as well, so a reported success without any effect would fail.
  EXPECT_EQ(parsed(l.d.call("getSetting", R"(["lightweightModeActive",null])"))["ok"]["value"], true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(l.tray()["applied"].get<int>(), applied);
  // Lightweight mode would keep the core running after the driver exits.
  EXPECT_EQ(l.d.call("setSetting", R"(["lightweightModeActive",false])"), R"({"ok":{"success":true}})");
}

TEST(TrayFlow, ARightClickHoldsRebuildsForThreeSecondsAndAHalf) {
  TraySetup s;
  s.seed_work_and_home();
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  std::this_thread::sleep_for(500ms);
  const int applied = l.tray()["applied"].get<int>();
  // The timeline is measured from here: press at 0 s, a stop at 1 s that asks for a rebuild, no
  // rebuild yet at 2.5 s, then one between 3.2 s and about 4 s. Sleeping until fixed points keeps
  // the time the calls take from adding up.
  const auto t0 = Clock::now();
  l.icon("right", true);
  std::this_thread::sleep_until(t0 + 1s);
  EXPECT_EQ(l.d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  std::this_thread::sleep_until(t0 + 2500ms);
  EXPECT_EQ(l.tray()["applied"].get<int>(), applied);
  // Starts at about 2.5 s and waits 1.5 s at most, which puts the upper bound near 4 s.
  EXPECT_TRUE(wait_until([&] { return l.tray()["applied"].get<int>() == applied + 1; }, 1500ms));
  EXPECT_GE(Clock::now() - t0, 3200ms);
  EXPECT_EQ(l.status_line("status-core"), "Core: Not running");
  std::this_thread::sleep_until(t0 + 5s);
  // The stop's request and the refresh at the end of the hold must come out as one rebuild, so the
  // count is still up by just one at 5 s.
  EXPECT_EQ(l.tray()["applied"].get<int>(), applied + 1);

  // A second press 3 s after the first moves the rebuild to 3.2 s after it.
  const auto t1 = Clock::now();
  l.icon("right", true);
  std::this_thread::sleep_until(t1 + 3s);
  // Sent with pressed false, so a release renews the hold just as a press does. The new end is 3 +
  // 3.2 = 6.2 s, hence no rebuild at 6 s and one within the next second. Without the renewal it
  // would have come at 3.2 s. Nothing else changed meanwhile: the end of a hold rebuilds by
  // itself.
  l.icon("right", false);
  std::this_thread::sleep_until(t1 + 6s);
  EXPECT_EQ(l.tray()["applied"].get<int>(), applied + 1);
  EXPECT_TRUE(wait_until([&] { return l.tray()["applied"].get<int>() == applied + 2; }, 1s));

  // Left: a press does nothing, a release toggles the window.
  l.icon("left", true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(l.tray()["window"]["visible"], true);
  l.icon("left", false);
  EXPECT_TRUE(wait_until([&] { return l.tray()["window"]["visible"] == false; }));
  // A second release brings the window back, which tells a toggle from a plain hide.
  l.icon("left", false);
  EXPECT_TRUE(wait_until([&] { return l.tray()["window"]["visible"] == true; }));
}

TEST(TrayFlow, AnUnreadableSettingKeepsTheMenuAfterTheHold) {
  TraySetup s;
  s.seed_work_and_home();
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  std::this_thread::sleep_for(300ms);
  // The whole tray state is kept, so the later comparison covers the menu, the tooltip, the window
  // and the rebuild count together.
  const json before = l.tray();
  const fs::path db = app_data_dir() / "config" / "quorvi.db";
  // Written by the sqlite3 command-line tool, which must be installed, while the driver is
  // running. SQLite stores a blob literal as BLOB whatever type the column declares, and that is
  // the value the settings reader refuses.
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() +
                         "' \"INSERT INTO settings(key, value, type) VALUES('x', X'00ff', 'string')\"")
                            .c_str()),
            0);
  // An index into the whole request log, not a count of /configs requests.
  const std::size_t configs_before = s.script.log("request").size();
  l.icon("right", true);
  // Longer than the 3.2 s hold, so the refresh after it has been tried and has failed by the time
  // the tray is compared.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(l.tray(), before);
  const auto run = l.d.finish();
  EXPECT_NE(run.err.find("[tray] failed to refresh menu after hold (right-click-after-hold): settings row \"x\": "
                         "column \"value\" holds BLOB, not TEXT\n"),
            std::string::npos)
      << run.err;
  // The failed menu refresh must not stop the snapshot: the core has to be asked for its
  // configuration after the press all the same.
  bool asked = false;
  const auto log = s.script.log("request");
  for (std::size_t i = configs_before; i < log.size(); ++i) asked = asked || log[i].value("target", "") == "/configs";
  EXPECT_TRUE(asked);
}

TEST(TrayFlow, SnapshotFollowsTheCoreMode) {
  TraySetup s;
  s.seed_work_and_home();
  Launched l(s.options());
  ASSERT_EQ(l.wait_event("mihomo-autostart").value("success", false), true);
  ASSERT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") != nullptr; }));
  // Each node switch wants a new snapshot, so 50 in a row would make snapshots overlap if they
  // were allowed to.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(parsed(l.d.call("selectNode", R"(["HK-01","PROXY"])")).count("ok"), 1u);
  }
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> reads;
  for (const auto& r : s.requests()) {
    if (r == "GET /configs" || r == "GET /proxies") reads.push_back(r);
  }
  // A snapshot reads /configs and then /proxies, so the reads must alternate. Two equal neighbours
  // would mean that a second snapshot began before the first was done.
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_NE(reads[i], reads[i - 1]) << i;

  EXPECT_EQ(
      parsed(l.d.call("requestMihomoAPI", R"(["/configs",{"method":"PATCH","body":{"mode":"direct"}}])")).count("ok"),
      1u);
  // The press leads to a fresh snapshot and, after the hold, to a rebuild. The 5 s limit leaves
  // room for the hold. In direct mode the proxy groups disappear from the menu.
  l.icon("right", true);
  EXPECT_TRUE(wait_until([&] { return find_item(l.menu(), "proxy-groups") == nullptr; }, 5s));
  std::this_thread::sleep_for(300ms);
  const auto all = s.requests();
  const auto last_configs = std::find(all.rbegin(), all.rend(), "GET /configs");
  // Without a match the search below would run over the whole log instead of the part after the
  // last /configs.
  ASSERT_NE(last_configs, all.rend());
  // Walking backwards from the end, the search gives back its end iterator when no GET /proxies
  // came after the last GET /configs: in direct mode the snapshot stops at the configuration.
  EXPECT_EQ(std::find(all.rbegin(), last_configs, "GET /proxies"), last_configs);
}
