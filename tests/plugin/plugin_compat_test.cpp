// The plugin's commands through the headless driver, as a page invokes them, against
// the fake core on the controller socket: request lines and headers, the request
// table, failure texts, and the live streams with their closing and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "plugin_support.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace {

using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

// The driver's reply lines for these input lines, parsed.
std::vector<json> replies(const std::vector<std::string>& lines) {
  std::vector<json> out;
  // A line that is not JSON makes parse throw, which fails the calling test, so callers check just
  // the count and the content.
  for (const auto& line : run_compat(lines).replies()) out.push_back(json::parse(line));
  return out;
}

TEST(PluginCommands, VersionOverTheSocketWithTheFixedHeaders) {
  // The script is declared before the core that is given it, so it outlives the core; its log is
  // read back through requests.
  FakeCoreScript script;
  FakeCore core(script);
  const auto out = replies({plugin_line("get_version")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], json::parse(R"({"ok":{"meta":true,"version":"v1.19.0"}})"));
  const auto reqs = requests(script);
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the raw bytes pins the order and spelling of the headers, and shows that
  // Content-Type goes out even with a GET that has no body.
  EXPECT_EQ(reqs[0]["raw"],
            "GET http://localhost/version HTTP/1.1\r\nHost: localhost\r\n"
            "Content-Type: application/json\r\n\r\n");
}

TEST(PluginCommands, RequestTable) {
  struct Row {
    std::string command;
    json args;
    std::string method, target, body;
    json reply;
  };
  // Escaping depends on where a name lands. In a path segment a space becomes %20 and a slash %2F,
  // so P/1 stays one segment. In the delay query the test address is form-encoded: its space
  // becomes +, ~ becomes %7E and * stays. The order of the query keys differs by command as well:
  // timeout comes first for delay_proxy_by_name, url first for healthcheck_node_in_provider.
  const std::vector<Row> rows = {
      {"select_node_for_group",
       {{"groupName", "Auto Select"}, {"node", "HK 01"}},
       "PUT",
       "/proxies/Auto%20Select",
       R"({"name":"HK 01"})",
       nullptr},
      {"delay_proxy_by_name",
       {{"proxyName", "a b"}, {"testUrl", "http://x/?q=1 2~*"}, {"timeout", 1500}},
       "GET",
       "/proxies/a%20b/delay?timeout=1500&url=http%3A%2F%2Fx%2F%3Fq%3D1+2%7E*",
       "",
       {{"delay", 123}}},
      {"healthcheck_node_in_provider",
       {{"providerName", "P/1"}, {"proxyName", "日本"}, {"testUrl", "u"}, {"timeout", 7}},
       "GET",
       "/providers/proxies/P%2F1/%E6%97%A5%E6%9C%AC/healthcheck?url=u&timeout=7",
       "",
       {{"delay", 123}}},
      {"upgrade_core",
       {{"channel", "release"}, {"force", true}},
       "POST",
       "/upgrade?channel=release&force=true",
       "",
       nullptr},
      {"reload_config",
       {{"force", false}, {"configPath", "/d/a b.yaml"}},
       "PUT",
       "/configs?force=false",
       R"({"path":"/d/a b.yaml"})",
       nullptr},
      {"patch_base_config",
       {{"data", {{"b", 1}, {"a", nullptr}}}},
       "PATCH",
       "/configs",
       R"({"a":null,"b":1})",
       nullptr},
      {"close_connection", {{"connectionId", "a/b"}}, "DELETE", "/connections/a%2Fb", "", nullptr},
  };
  // The names the rows use, so that the core accepts each request.
  FakeCoreScript script(json{{"proxies", {{"Auto Select", {{"all", {"HK 01"}}}}, {"HK 01", json::object()},
                                          {"a b", json::object()}}},
                             {"providers", {{"P/1", {{"proxies", {{{"name", "日本"}}}}}}}}});
  FakeCore core(script);
  std::vector<std::string> lines;
  // The rows go through one driver run, so reply i and request i both belong to row i. That holds
  // as long as a command sends exactly one request, which the size checks below confirm.
  for (const Row& r : rows) lines.push_back(plugin_line(r.command, r.args));
  const auto out = replies(lines);
  const auto reqs = requests(script);
  ASSERT_EQ(out.size(), rows.size());
  ASSERT_EQ(reqs.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command);
    // The double braces matter: nlohmann reads a list of two-element lists that start with a
    // string as an object, here {"ok": reply}.
    EXPECT_EQ(out[i], json({{"ok", rows[i].reply}}));
    EXPECT_EQ(reqs[i]["method"], rows[i].method);
    // These commands send the absolute form of the target even over the socket; the table leaves
    // out the common start.
    EXPECT_EQ(reqs[i]["target"], "http://localhost" + rows[i].target);
    EXPECT_EQ(reqs[i]["body"], rows[i].body);
  }
}

// A failure's text is the message of the reply's JSON body when it has one; a body that is not
// JSON follows a sentence of the command's own, and {} leaves the text empty. A single proxy's
// delay differs: a 503 with a JSON message counts as delay 0, while one with plain text is an
// error. For a group the same JSON 503 stays an error.
TEST(PluginCommands, FailureTexts) {
  struct Row {
    json route;  // null: none
    std::string command;
    json args;
    json expected;  // {"err": text}, {"ok": value}, or {"err_prefix": text}
  };
  const json select_args = {{"groupName", "Auto Select"}, {"node", "HK 01"}};
  const json delay_args = {{"proxyName", "a b"}, {"testUrl", "u"}, {"timeout", 10}};
  const json group_args = {{"groupName", "G"}, {"testUrl", "u"}, {"timeout", 10}, {"keepFixed", false}};
  // Two rows sit one step past a limit: 4294967296 is 2^32, one more than 32 unsigned bits can
  // hold, and (64 << 20) + 1 is 67,108,865 bytes, one over 64 MiB. The row with node 5 expects the
  // missing groupName to be reported before the wrong type of node. Level names are accepted in
  // upper or lower case throughout, so Info is refused.
  const std::vector<Row> rows = {
      {{{"path", "/version"}, {"status", 500}, {"body", "<html>x</html>"}},
       "get_version",
       json::object(),
       {{"err", "Failed Response, get mihomo version failed, <html>x</html>"}}},
      {{{"path", "/restart"}, {"status", 500}, {"body", R"({"message":"boom"})"}},
       "restart",
       json::object(),
       {{"err", "Failed Response, boom"}}},
      {{{"path", "/upgrade/geo"}, {"status", 400}, {"body", "{}"}},
       "upgrade_geo",
       json::object(),
       {{"err", "Failed Response, "}}},
      {{{"path", "/upgrade"}, {"status", 400}, {"body", R"({"message":"ALREADY USING LATEST VERSION v1.19.0"})"}},
       "upgrade_core",
       {{"channel", "release"}, {"force", true}},
       {{"err", "Failed Response, already using latest version"}}},
      {{{"path", "/configs"}, {"body", "not json"}},
       "get_base_config",
       json::object(),
       {{"err", "error decoding response body for url (http://localhost/configs)"}}},
      {{{"method", "PUT"}, {"path", "/proxies/Auto%20Select"}, {"status", 400}, {"body", "bad"}},
       "select_node_for_group",
       select_args,
       {{"err", "Failed Response, select node[HK 01] for group[Auto Select] failed, bad"}}},
      {{{"path", "/proxies/a%20b/delay"}, {"status", 503}, {"body", R"({"message":"t"})"}},
       "delay_proxy_by_name",
       delay_args,
       {{"ok", {{"delay", 0}}}}},
      {{{"path", "/proxies/a%20b/delay"}, {"status", 503}, {"body", "down"}},
       "delay_proxy_by_name",
       delay_args,
       {{"err", "Failed Response, delay proxy[a b] failed, down"}}},
      {{{"path", "/group/G/delay"}, {"status", 503}, {"body", R"({"message":"t"})"}},
       "delay_group",
       group_args,
       {{"err", "Failed Response, t"}}},
      {{{"path", "/group/G/delay"}, {"body", R"({"N1":4294967296})"}},
       "delay_group",
       group_args,
       {{"err", "error decoding response body for url (http://localhost/group/G/delay?url=u&timeout=10)"}}},
      {{{"path", "/connections"}, {"body_bytes", (64 << 20) + 1}},
       "get_connections",
       json::object(),
       {{"err_prefix", "Http Parse failed, "}}},
      {nullptr,
       "upgrade_core",
       {{"channel", "beta"}, {"force", true}},
       {{"err",
         "invalid args `channel` for command `upgrade_core`: unknown variant `beta`, expected one of "
         "`release`, `alpha`, `auto`"}}},
      {nullptr,
       "upgrade_core",
       {{"channel", "release"}, {"force", "true"}},
       {{"err", "invalid args `force` for command `upgrade_core`: invalid type: string \"true\", expected a boolean"}}},
      {nullptr,
       "ws_logs",
       {{"level", "Info"}, {"onMessage", {{"channel", 1}}}},
       {{"err",
         "invalid args `level` for command `ws_logs`: unknown variant `Info`, expected one of `DEBUG`, `INFO`, "
         "`WARNING`, `ERROR`, `SILENT`, `debug`, `info`, `warning`, `error`, `silent`"}}},
      {nullptr,
       "select_node_for_group",
       {{"node", 5}},
       {{"err", "command select_node_for_group missing required key groupName"}}},
      {nullptr,
       "update_controller",
       {{"port", "9090"}},
       {{"err", "invalid args `port` for command `update_controller`: invalid type: string \"9090\", expected u16"}}},
  };
  FakeCoreScript script;
  FakeCore core(script);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + " " + r.route.dump());
    // The core keeps running while its script changes from row to row; an empty object leaves a
    // row without a scripted route.
    script.set(r.route.is_null() ? json::object() : json{{"routes", json::array({r.route})}});
    // The request log grows across the rows, so a row that must send nothing is checked against
    // the count before it, not against zero.
    const std::size_t before = requests(script).size();
    const auto out = replies({plugin_line(r.command, r.args)});
    ASSERT_EQ(out.size(), 1u);
    // For the oversized body just the start of the text is fixed; what the parser adds after it is
    // left open.
    if (r.expected.contains("err_prefix")) {
      EXPECT_TRUE(out[0]["err"].get<std::string>().starts_with(r.expected["err_prefix"].get<std::string>())) << out[0];
    } else {
      EXPECT_EQ(out[0], r.expected);
    }
    if (r.route.is_null()) {
      EXPECT_EQ(requests(script).size(), before);  // argument errors send nothing
    }
  }
}

// ---- Streams through a running driver

// A driver kept running, with the bodies of each channel gathered from its lines.
class Session {
 public:
  json call(std::string_view command, const json& args = json::object()) {
    const std::string line = driver_.send(plugin_line(command, args));
    // Events that came in with the reply are stored right away, so a later look at a channel finds
    // them in order.
    gather();
    // An empty line means no reply came. It is turned into an err object, so that the caller's
    // comparison fails with a readable text and parse does not throw.
    return line.empty() ? json{{"err", "no reply"}} : json::parse(line);
  }
  // Waits until `channel` has `n` bodies (or the time passes); all its bodies so far.
  std::vector<std::string> bodies(int channel, std::size_t n = 0, std::chrono::milliseconds timeout = 5s) {
    // The wait looks at lines not yet taken, and count adds the bodies stored earlier: with two
    // stored and one pending, n = 3 is met. With n = 0 the condition holds at once, and the call
    // returns what has arrived so far. When the time runs out fewer than n bodies may come back,
    // so the caller has to check the size.
    driver_.wait_events([&](const std::vector<std::string>& lines) { return count(lines, channel) >= n; }, timeout);
    gather();
    // Indexing creates an empty list for a channel that has had no body, so a silent channel gives
    // an empty result and not an exception.
    return bodies_[channel];
  }

 private:
  std::size_t count(const std::vector<std::string>& lines, int channel) const {
    std::size_t n = bodies_.contains(channel) ? bodies_.at(channel).size() : 0;
    // The comparison adds 0 or 1. Lines without a channel read as -1 and match none of the
    // channels used here.
    for (const auto& line : lines) n += json::parse(line).value("channel", -1) == channel;
    return n;
  }
  void gather() {
    // Taking the events removes them from the driver, which is why their bodies are kept here: a
    // line that is not stored now would be lost to later calls.
    for (const auto& text : driver_.take_events()) {
      const json line = json::parse(text);
      if (line.contains("channel")) bodies_[line["channel"].get<int>()].push_back(line["body"].get<std::string>());
    }
  }

  CompatDriver driver_;
  std::map<int, std::vector<std::string>> bodies_;
};

std::uint32_t stream_id(const json& reply) {
  // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void. A reply
  // without ok is reported here and then gives the id 0.
  EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_number_unsigned()) << reply;
  return reply.value("ok", json(0)).get<std::uint32_t>();
}

TEST(PluginDriverStreams, LogStreamDeliversTextFramesOnlyAsRawBodies) {
  // Five frames, three of which must reach the page. The binary frame and the ping must not, while
  // the empty text frame counts as a body like the others.
  FakeCoreScript script(json{
      {"streams",
       {{"/logs",
         {{"frames",
           json::array({{{"text", "a"}}, {{"binary", "zz"}}, {{"ping", ""}}, {{"text", ""}}, {{"text", "b"}}})}}}}}});
  FakeCore core(script);
  Session s;
  stream_id(s.call("ws_logs", {{"level", "WARNING"}, {"onMessage", {{"channel", 1}}}}));
  EXPECT_EQ(s.bodies(1, 3), (std::vector<std::string>{"a", "", "b"}));
  // The ping was answered on the connection itself; the page saw nothing of it.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "frame_in" && j["opcode"] == "pong"; }));
  EXPECT_TRUE(s.call("get_version").contains("ok"));  // nothing more came meanwhile
  EXPECT_EQ(s.bodies(1).size(), 3u);

  const auto reqs = requests(script);
  // The stream's handshake is logged as a request too, so it comes first and get_version second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["raw"].get<std::string>().starts_with("GET /logs?level=warning HTTP/1.1\r\n"));
  const json& headers = reqs[0]["headers"];
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], json::array({"Host", "dovav-evuve"}));
  EXPECT_EQ(headers[1][0], "Sec-WebSocket-Key");
  // The key is 16 random bytes in Base64, which makes 24 characters with the padding. The value
  // changes at each handshake, so only its length can be checked.
  EXPECT_EQ(headers[1][1].get<std::string>().size(), 24u);
  EXPECT_EQ(headers[2], json::array({"Connection", "Upgrade"}));
  EXPECT_EQ(headers[3], json::array({"Upgrade", "websocket"}));
  EXPECT_EQ(headers[4], json::array({"Sec-WebSocket-Version", "13"}));
}

TEST(PluginDriverStreams, DisconnectSendsCloseAndClearAllDropsWithout) {
  FakeCoreScript script(json{{"run", {{"stream_interval_ms", 100}}}});
  FakeCore core(script);
  Session s;
  const auto id = stream_id(s.call("ws_memory", {{"onMessage", {{"channel", 1}}}}));
  // A first body proves that the stream is running before it is disconnected.
  ASSERT_FALSE(s.bodies(1, 1).empty());
  EXPECT_EQ(s.call("ws_disconnect", {{"id", id}}), json({{"ok", nullptr}}));
  // Code 1000 is the normal closure of the WebSocket protocol. The Close must reach the core, not
  // merely end the socket.
  EXPECT_TRUE(script.wait_for([](const json& j) {
    return j["event"] == "frame_in" && j["opcode"] == "close" && j["code"] == 1000 &&
           j["reason"] == "Disconnected by client";
  }));
  const std::string not_found = "Connection not found for the given id: " + std::to_string(id);
  // The id is forgotten by the first disconnect, so a repeat is an error and not a second success.
  EXPECT_EQ(s.call("ws_disconnect", {{"id", id}}), json({{"err", not_found}}));

  const auto a = stream_id(s.call("ws_traffic", {{"onMessage", {{"channel", 2}}}}));
  const auto b = stream_id(s.call("ws_connections", {{"onMessage", {{"channel", 3}}}}));
  ASSERT_FALSE(s.bodies(2, 1).empty());
  ASSERT_FALSE(s.bodies(3, 1).empty());
  EXPECT_EQ(s.call("clear_all_ws_connections"), json({{"ok", nullptr}}));
  for (const std::string path : {"/traffic", "/connections"}) {
    SCOPED_TRACE(path);
    // The close event is matched by connection number, so the number is first looked up from the
    // event that opened this path.
    const auto opened = script.wait_for([&](const json& j) { return j["event"] == "ws_open" && j["path"] == path; });
    ASSERT_TRUE(opened);
    const auto closed =
        script.wait_for([&](const json& j) { return j["event"] == "close" && j["conn"] == (*opened)["conn"]; });
    ASSERT_TRUE(closed);
    // Unlike ws_disconnect, clearing drops the connection without a Close frame.
    EXPECT_EQ((*closed)["close_frame"], false);
  }
  for (const auto gone : {a, b}) {
    EXPECT_EQ(s.call("ws_disconnect", {{"id", gone}}),
              json({{"err", "Connection not found for the given id: " + std::to_string(gone)}}));
  }
}

TEST(PluginDriverStreams, DisconnectAnswersSoonFromACoreThatNeverEchoesTheClose) {
  FakeCoreScript script(json{{"run", {{"stream_interval_ms", 100}}}});
  FakeCore core(script);
  Session s;
  // A page's four streams.
  std::vector<std::uint32_t> ids = {stream_id(s.call("ws_logs", {{"level", "info"}, {"onMessage", {{"channel", 1}}}})),
                                    stream_id(s.call("ws_traffic", {{"onMessage", {{"channel", 2}}}})),
                                    stream_id(s.call("ws_memory", {{"onMessage", {{"channel", 3}}}})),
                                    stream_id(s.call("ws_connections", {{"onMessage", {{"channel", 4}}}}))};
  // Wait for data on one stream, so that the timing below starts with streams in use.
  ASSERT_FALSE(s.bodies(2, 1).empty());
  // The floor: the slowest of four disconnects of unknown ids, answered at once; a loaded
  // machine slows those round trips as much as the real ones.
  std::chrono::steady_clock::duration floor{};
  for (std::uint32_t unknown = 900001; unknown <= 900004; ++unknown) {
    const auto one = std::chrono::steady_clock::now();
    (void)s.call("ws_disconnect", {{"id", unknown}});
    // The largest of the four is kept, not the mean, so one slow round trip on a busy machine
    // widens the limits below.
    floor = std::max(floor, std::chrono::steady_clock::now() - one);
  }
  const auto all = std::chrono::steady_clock::now();
  for (const auto id : ids) {
    const auto one = std::chrono::steady_clock::now();
    EXPECT_EQ(s.call("ws_disconnect", {{"id", id}}), json({{"ok", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - one, 300ms + floor);
  }
  // Tighter than the single limits together: four times 300 ms would be 1.2 s, while the total may
  // take 1 s, or 250 ms for each disconnect on average, plus the floor.
  EXPECT_LT(std::chrono::steady_clock::now() - all, 1s + 4 * floor);
  EXPECT_EQ(script.log("frame_in").size(), 4u);  // each stream got its Close, none was echoed
  // The connections must also end at the core's side, although it never answered the Close.
  for (const auto& opened : script.log("ws_open")) {
    EXPECT_TRUE(script.wait_for([&](const json& j) { return j["event"] == "close" && j["conn"] == opened["conn"]; }));
  }
}

TEST(PluginCommands, RecordsOfEitherEraOfTheCoreRead) {
  FakeCoreScript script;
  FakeCore core(script);
  const std::vector<std::string> lines = {
      plugin_line("get_proxies"),
      plugin_line("get_proxy_by_name", {{"proxyName", "HK-1"}}),
      plugin_line("get_group_by_name", {{"groupName", "PROXY"}}),
      plugin_line("get_proxy_providers"),
      plugin_line("get_proxy_provider_by_name", {{"providerName", "default"}}),
      plugin_line("get_rules"),
      plugin_line("get_rule_providers"),
      plugin_line("delay_group", {{"groupName", "Auto"}, {"testUrl", "u"}, {"timeout", 5000}, {"keepFixed", true}}),
      plugin_line("get_groups"),
      plugin_line("get_groups"),
  };
  // An empty string stands for the script's default era. *era reads the first character, which is
  // zero for the empty string, so it serves as the test for a named era below.
  for (const char* era : {"", "v1.19"}) {
    SCOPED_TRACE(era);
    script.set(*era ? json{{"era", era}} : json::object());
    const auto out = replies(lines);
    ASSERT_EQ(out.size(), lines.size());
    // Checked before the fields are read, with the command in the message, since one refused
    // record would otherwise surface as a confusing mismatch further down.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(out[i].contains("ok")) << lines[i] << " " << out[i];
    EXPECT_EQ(out[0]["ok"]["proxies"]["HK-1"]["providerName"], "");
    const json rules = out[5]["ok"]["rules"];
    ASSERT_EQ(rules.size(), 3u);
    // The rules carry their position as index in both eras, counted from 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rules[i]["index"], i);
    // The extra field is expected in the default era and must be absent, not null, in v1.19.
    EXPECT_EQ(rules[0].contains("extra"), !*era);
    EXPECT_EQ(out[6]["ok"]["providers"]["lan"]["format"], "");  // an inline provider's
    // One order at every call: GLOBAL's (the configuration's), then the rest by name.
    std::vector<std::string> names;
    for (const json& g : out[8]["ok"]["proxies"]) names.push_back(g["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Auto", "PROXY", "GLOBAL"}));
    // Two separate calls are compared whole, so an order that changed from call to call would
    // show.
    EXPECT_EQ(out[8], out[9]);
  }
}

TEST(PluginCommands, TheCoresRefusalsAndMissingRoutesReachTheCaller) {
  // A scripted delay of 0 makes the core answer the test of JP-1 as timed out, which the fourth
  // reply shows as delay 0.
  FakeCoreScript script(json{{"delays", {{"JP-1", 0}}}});
  FakeCore core(script);
  // 32767, the largest signed 16-bit number, is the longest timeout tried that the core accepts;
  // 40000 is past it and is refused for a proxy and for a provider's node alike. The refusals must
  // come through as errors and not be taken for a delay of 0.
  const auto out = replies({
      plugin_line("delay_proxy_by_name", json{{"proxyName", "HK-1"}, {"testUrl", "u"}, {"timeout", 40000}}),
      plugin_line("healthcheck_node_in_provider",
                  json{{"providerName", "sub"}, {"proxyName", "HK-1"}, {"testUrl", "u"}, {"timeout", 40000}}),
      plugin_line("delay_proxy_by_name", json{{"proxyName", "nowhere"}, {"testUrl", "u"}, {"timeout", 100}}),
      plugin_line("delay_proxy_by_name", json{{"proxyName", "JP-1"}, {"testUrl", "u"}, {"timeout", 100}}),
      plugin_line("delay_proxy_by_name", json{{"proxyName", "HK-1"}, {"testUrl", "u"}, {"timeout", 32767}}),
      plugin_line("flush_dns"),
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], json({{"err", "Failed Response, Body invalid"}}));
  EXPECT_EQ(out[1], json({{"err", "Failed Response, Body invalid"}}));
  EXPECT_EQ(out[2], json({{"err", "Failed Response, Resource not found"}}));
  EXPECT_EQ(out[3], json({{"ok", {{"delay", 0}}}}));  // tested, timed out
  EXPECT_EQ(out[4], json({{"ok", {{"delay", 123}}}}));
  EXPECT_EQ(out[5], json({{"ok", nullptr}}));

  // In this era the core has no route for flush_dns. Its 404 body is plain text, so it is put
  // after the command's own sentence, where a JSON message would have replaced that sentence.
  script.set({{"era", "v1.19"}});
  EXPECT_EQ(replies({plugin_line("flush_dns")}).at(0),
            json({{"err", "Failed Response, flush dns cache failed, 404 page not found"}}));
}

TEST(PluginDriverStreams, CloseFramesBadFramesAndRefusedHandshakes) {
  // Three ways for a stream to end: a proper Close with a text frame after it, an invalid frame
  // with another after it, and a handshake answered with 403.
  FakeCoreScript script(
      json{{"streams",
            {{"/traffic",
              {{"frames",
                json::array({{{"text", "a"}}, {{"close", {{"code", 1000}, {"reason", "bye"}}}}, {{"text", "late"}}})}}},
             // The peer that sent a bad frame then goes away, as a broken core's socket would.
             {"/memory", {{"frames", json::array({{{"invalid", true}}, {{"text", "x"}}})}, {"then", "close"}}},
             {"/connections", {{"handshake", {{"status", 403}}}}}}}});
  FakeCore core(script);
  Session s;
  const auto closed = stream_id(s.call("ws_traffic", {{"onMessage", {{"channel", 1}}}}));
  const auto broken = stream_id(s.call("ws_memory", {{"onMessage", {{"channel", 2}}}}));
  // A refused handshake fails the call itself, so the page gets no id and its channel must stay
  // empty.
  EXPECT_EQ(s.call("ws_connections", {{"onMessage", {{"channel", 3}}}}),
            json({{"err", "Websocket error: HTTP error: 403 Forbidden"}}));
  // That nothing more arrives cannot be waited for as an event. The pause gives the late frame and
  // the x time to show up if they were going to be delivered.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s.call("get_version").contains("ok"));
  EXPECT_EQ(s.bodies(1, 1), (std::vector<std::string>{"a"}));
  const auto bad = s.bodies(2, 1);
  // The bad frame gives one error body and ends the stream; the text frame after it is not
  // delivered.
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("Websocket error: ")) << bad[0];
  EXPECT_TRUE(s.bodies(3).empty());
  // Both streams ended without ws_disconnect, yet their ids must be gone as well.
  for (const auto gone : {closed, broken}) {
    EXPECT_EQ(s.call("ws_disconnect", {{"id", gone}}),
              json({{"err", "Connection not found for the given id: " + std::to_string(gone)}}));
  }
}

}  // namespace
