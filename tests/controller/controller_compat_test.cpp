// The controller family through the driver (quorvi-compat) against the fake core on
// Quorvi's shared controller endpoint ($TMPDIR/quorvi/mihomo.sock): the request head,
// the whitelist, broken answers, proxies and selection, delays, connections and
// traffic, configuration and providers, and the GeoData patch (refused without a
// profile; written into the profile with the core stopped, or started by Quorvi and
// refusing the reload).
#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/runtime.hpp"
#include "base/heap_trim.hpp"
#include "base/json_text.hpp"
#include "controller/mihomo_ipc.hpp"
#include "controller/mihomo_local_socket.hpp"
#include "core/core_fixture.hpp"
#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"

using nlohmann::json;
using namespace quorvi::test;
using Clock = std::chrono::steady_clock;

namespace {

// A fake core in run mode on the shared endpoint with its scenario.
struct Core {
  explicit Core(const json& scenario = json::object()) : script(scenario) { start(); }
  void start() { core = std::make_unique<FakeCore>(script, FakeCoreOptions{.config = "mixed-port: 0\n"}); }
  // Counts connections, not requests, so a test can show that a refused call did not even connect.
  std::size_t opened() const { return script.log("open").size(); }
  std::vector<json> requests() const { return script.log("request"); }
  // Declared before core because start() hands it to the new FakeCore, and so that it is destroyed
  // after it.
  FakeCoreScript script;
  std::unique_ptr<FakeCore> core;
};

std::string socket_path() { return controller_socket().string(); }

// Takes the driver's output line apart and gives the value under "ok". A fatal assertion cannot be
// used in a function that returns a value, so a line without "ok" marks the test as failed and
// yields null.
json ok_of(const std::string& line) {
  const json parsed = json::parse(line);
  EXPECT_TRUE(parsed.contains("ok")) << line;
  return parsed.value("ok", json());
}

// Builds the whole output line of a failed request, with the message both under data and as the
// text. The JSON library sorts object keys, so the dumped line can be compared byte for byte with
// the driver's. The status is 400 for calls refused before connecting; other tests pass the status
// the core gave.
std::string refusal(std::string_view message, int status = 400) {
  return json{{"ok",
               {{"controllerMode", "ipc"},
                {"data", {{"message", message}}},
                {"headers", json::object()},
                {"httpFallback", false},
                {"ok", false},
                {"socketArg", "-ext-ctl-unix"},
                {"socketPath", socket_path()},
                {"status", status},
                {"statusText", "Mihomo IPC request failed"},
                {"text", message}}}}
      .dump();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(ControllerCompat, OneRequestWritesTheFixedHeadAndRefusalsNeverConnect) {
  Core core;
  CompatDriver d;
  // The whole line is compared: data holds the parsed body, while text keeps the core's body as
  // sent, closing newline included.
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/version"])"),
            R"({"ok":{"controllerMode":"ipc","data":{"meta":true,"version":"v1.19.0"},"headers":{},)"
            R"("httpFallback":false,"ok":true,"socketArg":"-ext-ctl-unix","socketPath":")" +
                socket_path() + R"(","status":200,"statusText":"","text":"{\"meta\":true,\"version\":\"v1.19.0\"}\n"}})");
  ASSERT_EQ(core.requests().size(), 1u);
  // Pins the request down to the byte: a GET also carries Content-Length: 0, and Connection: close
  // asks for one exchange per connection.
  EXPECT_EQ(core.requests()[0]["raw"],
            "GET /version HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nContent-Type: "
            "application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // Taken after the first good request, so the check behind the table sees connections opened by
  // the refused calls alone.
  const std::size_t before = core.opened();
  // Each row pairs a call with its full refusal line: a method that is not allowed, a prefix
  // without the rest of its path, an upper-case URL that is taken for an endpoint name, a
  // lower-case http URL that gets the message about the disabled fallback, a name made of blanks
  // only, and an empty path. The last two show that the body is checked as well as the endpoint.
  const std::pair<const char*, std::string> refused[] = {
      {R"(["/version",{"method":"HEAD"}])", refusal("Unsupported Mihomo IPC endpoint: HEAD /version")},
      {R"(["/providers"])", refusal("Unsupported Mihomo IPC endpoint: GET /providers")},
      {R"(["HTTPS://x/"])", refusal("Unsupported Mihomo IPC endpoint: GET HTTPS://x/")},
      {R"(["http://127.0.0.1:9/"])",
       refusal("Mihomo controller HTTP fallback has been disabled; use IPC endpoints only")},
      {R"(["/proxies/GLOBAL",{"method":"PUT","body":{"name":"  "}}])", refusal("缺少代理节点名称")},
      {R"(["/configs?force=true",{"method":"PUT","body":{"path":""}}])", refusal("缺少配置文件路径")},
  };
  for (const auto& [args, expected] : refused) EXPECT_EQ(d.call("requestMihomoAPI", args), expected) << args;
  // The endpoint is unknown too, yet the answer is the parse error, so a body given as text is
  // parsed before the endpoint is checked. The error comes as "err" and not as a refusal under
  // "ok".
  const std::string bad = d.call("requestMihomoAPI", R"(["/nope",{"body":"{bad"}])");
  EXPECT_TRUE(bad.starts_with(R"({"err":"parse error at line 1)")) << bad;
  // A timeout given as text is not converted to a number; the call fails on its type.
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/version",{"timeout":"5"}])"),
            R"({"err":"invalid type: string \"5\", expected u64"})");
  EXPECT_EQ(core.opened(), before) << "refusals never reach the core";

  // Lower-case methods and paths without "/" pass; the wire path stays undecoded.
  EXPECT_EQ(ok_of(d.call("requestMihomoAPI", R"(["proxies",{"method":"get"}])"))["ok"], true);
  // An error status from the core is still a reply under "ok", with the core's status in it.
  EXPECT_EQ(ok_of(d.call("requestMihomoAPI", R"(["/proxies/a%2Fb"])"))["status"], 404);
  const auto requests = core.requests();
  // The three are /version, /proxies and the escaped path; the refused calls left no trace in the
  // log.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1]["raw"].get<std::string>().starts_with("GET /proxies HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[2]["raw"].get<std::string>().starts_with("GET /proxies/a%2Fb HTTP/1.1\r\n"));
}

TEST(ControllerCompat, BrokenAnswersGiveTheirErrors) {
  // Serves only to measure the head: it is 45 bytes long with an eight-digit length.
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 10485700\r\n\r\n";
  // Makes head and body together exactly 10,485,760 bytes: 10,485,760 - 45 = 10,485,715. That
  // number also has eight digits, so the real head is 45 bytes long as well.
  const std::size_t fill = 10'485'760 - big_head.size();
  const std::string head_for_fill = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fill) + "\r\n\r\n";
  // Guards the sum above: if the head's text changed so that the two lengths differed, the reply
  // would no longer end exactly at the cap.
  ASSERT_EQ(head_for_fill.size(), big_head.size());
  // One byte over the cap that the answer itself announces: a surplus byte after a
  // shorter Content-Length may or may not share the last read.
  const std::string head_for_over = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fill + 1) + "\r\n\r\n";
  ASSERT_EQ(head_for_over.size(), big_head.size());
  struct Row {
    json reply;
    std::string expected;  // "ok:" + the reply's text member, or the whole output line
  };
  // The replies are served in this order, one per call. The first fills the cap exactly and
  // passes, and the second is one byte longer and fails. A body is cut at Content-Length, so
  // 12345678 with length 5 reads as 12345. When both a length and chunked are given the length
  // wins: the first five bytes of the body, "3\r\nab", come back undecoded. Chunk extensions are
  // ignored, and without a length or chunks the body runs until the connection closes.
  const std::vector<Row> rows = {
      {{{"raw", head_for_fill}, {"raw_fill", fill}}, "ok:" + std::string(fill, 'x')},
      {{{"raw", head_for_over}, {"raw_fill", fill + 1}}, R"({"err":"local socket response is too large"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n\r\n"}}, "ok:abc"},
      {{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678"}}, "ok:12345"},
      {{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}}, "ok:3\r\nab"},
      {{{"raw", "HTTP/1.1 abc\r\n\r\n"}}, R"({"err":"missing local socket HTTP status"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nContent-"}}, R"({"err":"invalid local socket HTTP response"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY"}},
       R"({"err":"invalid chunk delimiter in local socket response"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}},
       R"({"err":"truncated chunked local socket response"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}},
       R"({"err":"invalid chunked local socket response"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
       R"({"err":"invalid chunk size in local socket response"})"},
      {{{"raw", "HTTP/1.1 200 OK\r\n\r\nuntil close"}}, "ok:until close"},
  };
  // Collected from the same table, so a new row brings both its reply and its expectation, and the
  // two cannot get out of step.
  json replies = json::array();
  for (const auto& row : rows) replies.push_back(row.reply);
  Core core(json{{"routes", {{{"path", "/version"}, {"replies", replies}}}}});
  CompatDriver d;
  for (const auto& row : rows) {
    const std::string line = d.call("requestMihomoAPI", R"(["/version"])");
    if (row.expected.starts_with("ok:")) {
      const json reply = ok_of(line);
      // The default "?" turns a missing text member into a plain mismatch instead of an exception.
      EXPECT_EQ("ok:" + reply.value("text", std::string("?")), row.expected) << row.reply.dump().substr(0, 200);
      EXPECT_EQ(reply["ok"], true);
    } else {
      EXPECT_EQ(line, row.expected) << row.reply.dump().substr(0, 200);
    }
  }

  // Replaces the scenario with three replies for /version, used in order by the calls below: a 204
  // whose connection is held open, a 404, and silence.
  core.script.set(json{{"routes",
                        {{{"path", "/version"},
                          {"replies",
                           {{{"raw", "HTTP/1.1 204 No Content\r\n\r\n"}, {"hold", true}},
                            {{"status", 404}, {"json", {{"message", "Resource not found"}}}},
                            {{"silent", true}}}}},
                         {{"path", "/proxies/A/delay"}, {"silent", true}}}}});
  auto start = Clock::now();
  const json no_content = ok_of(d.call("requestMihomoAPI", R"(["/version"])"));
  // The connection stays open after the head, so a client that waited for it to close would miss
  // this limit.
  EXPECT_LT(seconds_since(start), 1.0) << "a 204 completes at its head";
  EXPECT_EQ(no_content["data"], nullptr);
  EXPECT_EQ(no_content["status"], 204);
  // For a failed request, data is not the parsed body: its message holds the core's whole body as
  // text, here {"message":"Resource not found"}. Both sides are compared as parsed JSON.
  EXPECT_EQ(ok_of(d.call("requestMihomoAPI", R"(["/version"])")),
            json::parse(refusal(R"({"message":"Resource not found"})", 404))["ok"]);

  start = Clock::now();
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/version",{"timeout":300}])"),
            R"({"err":"local socket response read timed out"})");
  // Accepts 0.05 to 0.55 s for the limit of 300 ms given in the call.
  EXPECT_NEAR(seconds_since(start), 0.3, 0.25);
  start = Clock::now();
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/proxies/A/delay?timeout=2000"])"),
            R"({"err":"local socket response read timed out"})");
  // The timeout of 2000 in the query is meant for the core's own test. The exchange goes on to
  // about 5 s, so the core is not cut off at the very moment it would report its own timeout.
  EXPECT_NEAR(seconds_since(start), 5.0, 0.5);
}

// The reply's text is written straight from the core's body, and reads exactly as the
// written parsed reply would: keys sorted, the last of equal keys kept, numbers in our
// forms, a body that is not JSON as a text, a blank one as null.
TEST(ControllerCompat, RepliesAreWrittenFromTheBodyAsTheParsedReplyWouldBe) {
  // The first body has blanks around it, a key given twice, unsorted keys, a surrogate pair and an
  // integer one above the largest 64-bit value. The others cover an empty object and an empty key,
  // text that is not JSON, blanks only, and a plain string with a raw non-ASCII letter.
  const std::vector<std::string> bodies = {
      R"( {"b": 1, "a": {"y": 2, "x": [1.50, 2e1, -0.0, 18446744073709551616]}, "b": "\u00e9\ud83d\ude00"} )",
      "[{\"z\": {}, \"\": []}, null, true]",
      "not json {",
      "  ",
      "\"é\"",
  };
  json replies = json::array();
  for (const auto& body : bodies) {
    replies.push_back(
        {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}});
  }
  Core core(json{{"routes", {{{"path", "/version"}, {"replies", replies}}}}});
  CompatDriver d;
  for (const auto& body : bodies) {
    // The expected reply is built in the simple way, by parsing and dumping the whole body, and
    // the driver's line has to match it byte for byte.
    const std::string text = quorvi::base::json_text::lossy_utf8(body);
    json data = quorvi::base::json_text::parse(text);
    // A body that does not parse becomes a JSON string holding the text itself.
    if (data.is_discarded()) data = text;
    // Has to come after the line above: two blanks do not parse either and would otherwise stay as
    // the text "  " instead of becoming null.
    if (text.find_first_not_of(' ') == std::string::npos) data = nullptr;
    const json expected{{"ok",
                         {{"controllerMode", "ipc"},
                          {"data", data},
                          {"headers", json::object()},
                          {"httpFallback", false},
                          {"ok", true},
                          {"socketArg", "-ext-ctl-unix"},
                          {"socketPath", socket_path()},
                          {"status", 200},
                          {"statusText", ""},
                          {"text", text}}}};
    EXPECT_EQ(d.call("requestMihomoAPI", R"(["/version"])"), quorvi::base::json_text::dump(expected)) << body;
  }
}

// A large reply's text is written into room made for it: the body once as data and
// once escaped, and the page's one-byte tag, nothing more. A large body parsed whole
// asks for its memory to go back to the system once the caller has read it.
TEST(ControllerSocket, ALargeReplyHoldsNoMoreRoomThanItFillsAndItsParseIsGivenBack) {
  // Builds an array of 12,000 objects, about 397,000 bytes. The quotes, backslashes and escapes in
  // each one make the escaped copy clearly longer than the body, so room reserved from the body's
  // size alone would not fit.
  std::string body = "[";
  for (int i = 0; i < 12000; ++i) body += std::string(i ? "," : "") + R"({"n":"q\"b\\c\u0001\t","v":)" + std::to_string(i) + "}";
  body += "]";
  // The route has a single reply, and it answers the three requests made below.
  Core core(json{{"routes",
                  {{{"path", "/version"},
                    {"replies",
                     {{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                   body}}}}}}}});
  // Calls the library in this process and not through the driver, because a string's capacity and
  // the counter of passes cannot be read from an output line.
  quorvi::Runtime runtime;
  const quorvi::ControllerEndpoint endpoint{socket_path()};
  // get() blocks the test's thread until the coroutine has finished on the runtime, so the
  // endpoint and the runtime outlive the exchange.
  auto text = boost::asio::co_spawn(runtime.executor(),
                                    quorvi::controller::mihomo_ipc::request_text(endpoint, "/version", {}),
                                    boost::asio::use_future)
                  .get();
  ASSERT_TRUE(text) << text.error();
  const json reply = json::parse(*text);
  EXPECT_EQ(reply["text"], body);
  EXPECT_EQ(reply["data"], json::parse(body));
  // Together with the next check this pins the capacity to exactly one byte more than the size,
  // the room for the tag.
  EXPECT_GT(text->capacity(), text->size());
  EXPECT_LE(text->capacity(), text->size() + 1);

  // A precondition of what follows: with a body below this size, the wait for a pass would prove
  // nothing.
  ASSERT_GE(body.size(), quorvi::base::heap_trim::kLargeReply);
  // Read before the request, so a pass that runs right after the reply is still counted as new.
  const std::size_t passes = quorvi::base::heap_trim::passes();
  auto parsed = boost::asio::co_spawn(runtime.executor(),
                                      quorvi::controller::mihomo_ipc::request(endpoint, "/version", {}),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["data"], json::parse(body));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The pass does not have to be done when the reply is there, so this polls in steps of 20 ms and
  // gives up after 10 s. The check after the loop then tells a pass from a timeout.
  while (quorvi::base::heap_trim::passes() == passes && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(quorvi::base::heap_trim::passes(), passes);

  // So does one read through a view that keeps only a little of it.
  const std::size_t viewed_passes = quorvi::base::heap_trim::passes();
  // The view gets the raw body and returns what becomes the reply's data, here just the length.
  // The plus sign turns the lambda into a plain function pointer. The small result shows that the
  // pass depends on the body that was read and not on what is kept of it.
  auto viewed = boost::asio::co_spawn(
                    runtime.executor(),
                    quorvi::controller::mihomo_ipc::request(endpoint, "/version", {},
                                                            +[](std::string_view b) { return json(b.size()); }),
                    boost::asio::use_future)
                    .get();
  ASSERT_TRUE(viewed) << viewed.error();
  EXPECT_EQ((*viewed)["data"], body.size());
  const auto viewed_deadline = Clock::now() + std::chrono::seconds(10);
  while (quorvi::base::heap_trim::passes() == viewed_passes && Clock::now() < viewed_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(quorvi::base::heap_trim::passes(), viewed_passes);
}

namespace {

// The argument is the current choice of the PROXY group. With "Auto" the selection goes from PROXY
// through Auto to the node HK-1; with "DIRECT" it ends at once on a built-in entry. The groups b
// and A have no current choice and are there for the order of the list.
json proxies_scenario(const char* proxy_now) {
  return json{{"proxies",
               {{"PROXY", {{"type", "Selector"}, {"all", {"Auto", "HK-1", "JP", "DIRECT"}}, {"now", proxy_now}}},
                {"Auto", {{"type", "URLTest"}, {"all", {"HK-1"}}, {"now", "HK-1"}}},
                {"GLOBAL", {{"type", "Selector"}, {"all", {"PROXY"}}, {"now", "PROXY"}}},
                {"b", {{"type", "Selector"}, {"all", {"HK-1"}}}},
                {"A", {{"type", "Fallback"}, {"all", {"HK-1"}}}},
                {"HK-1", {{"type", "Shadowsocks"}}},
                {"JP", {{"type", "Vmess"}}},
                {"DIRECT", {{"type", "Direct"}}}}},
              {"connections", {{"uploadTotal", 1000}, {"downloadTotal", 0}, {"count", 1}}}};
}

}  // namespace

// An exchange first waits for the core on a blocking-pool thread and, when the core
// takes longer or many exchanges run at once, goes on through the runtime's reactor:
// answers that come late, in pieces or to many callers at once arrive whole either
// way, and time limits shorter or longer than that first wait still end the exchange.
TEST(ControllerSocket, LateSplitAndConcurrentAnswersArriveWholeAndLimitsHold) {
  namespace ls = quorvi::controller::mihomo_local_socket;
  // Answers whole, but 80 ms late.
  const json late_route{{"path", "/late"}, {"delay_ms", 80}, {"json", {{"late", true}}}};
  // Sends the three pieces {"a":, 1 and } with pauses of 40 and 30 ms between them, so the body is
  // complete after about 70 ms and only makes sense once joined.
  const json split_route{{"path", "/split"},
                         {"chunked", true},
                         {"chunks", json::array({"{\"a\":", {{"pause_ms", 40}}, "1", {{"pause_ms", 30}}, "}"})}};
  const json silent_route{{"path", "/silent"}, {"silent", true}};
  Core core(json{{"routes", json::array({late_route, split_route, silent_route})}});
  quorvi::Runtime runtime;
  // Starts an exchange and returns its future without waiting, so a caller can have several
  // running at once. The path is moved into the call and does not depend on the caller's string.
  const auto get = [&](std::string path, std::optional<ls::Millis> limit = std::nullopt) {
    return boost::asio::co_spawn(runtime.executor(),
                                 ls::request_json_with_timeout(socket_path(), limit, "GET", std::move(path), nullptr),
                                 boost::asio::use_future);
  };

  auto late = get("/late").get();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(json::parse(late->body), json({{"late", true}}));
  auto split = get("/split").get();
  ASSERT_TRUE(split) << split.error();
  // The answer has the joined body, without chunk sizes.
  EXPECT_EQ(split->body, R"({"a":1})");

  std::vector<std::future<quorvi::Result<ls::Answer>>> many;
  // The twelve are started before the first is waited for: odd numbers ask for the late route and
  // even ones for /version, six of each, so quick and slow answers overlap.
  for (int i = 0; i < 12; ++i) many.push_back(get(i % 2 ? "/late" : "/version"));
  for (auto& f : many) {
    auto answer = f.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
  }

  // One limit lies below the first wait and one above it, so each of the two ways of waiting has
  // to end the exchange by itself.
  for (const int ms : {5, 120}) {
    const auto start = Clock::now();
    auto silent = get("/silent", ls::Millis(ms)).get();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), ls::kReadTimedOut);
    // May end up to a tenth early, at 4.5 ms or 108 ms, and the next check leaves half a second
    // for a loaded machine.
    EXPECT_GE(seconds_since(start), ms / 1000.0 * 0.9) << ms;
    EXPECT_LT(seconds_since(start), ms / 1000.0 + 0.5) << ms;
  }
}

TEST(ControllerCompat, ProxiesSelectionAndDelayTests) {
  Core core(proxies_scenario("Auto"));
  CompatDriver d;
  const json payload = ok_of(d.call("getProxies", "[]"));
  std::vector<std::string> groups;
  for (const auto& g : payload["groups"]) groups.push_back(g["name"]);
  // PROXY and GLOBAL lead and the other groups follow by name. Entries without a list of members,
  // such as HK-1, are nodes and do not appear.
  EXPECT_EQ(groups, (std::vector<std::string>{"PROXY", "GLOBAL", "A", "Auto", "b"}));
  // Followed through the groups, PROXY to Auto to HK-1, and not just the direct choice of PROXY.
  EXPECT_EQ(payload["selected"], "HK-1");
  EXPECT_TRUE(payload["proxies"].contains("JP")) << "the core's data stays";

  // The log also holds the requests made before, so its size now is the index of the first request
  // that the selection sends.
  const std::size_t before_select = core.requests().size();
  EXPECT_EQ(d.call("selectNode", R"(["JP","PROXY"])"),
            R"({"ok":{"groupName":"PROXY","nodeName":"JP","success":true}})");
  EXPECT_EQ(d.take_events(),
            std::vector<std::string>{R"({"event":"node-changed","payload":{"groupName":"PROXY","nodeName":"JP"}})"});
  // at() throws when nothing was sent. The first request of a selection has to be the PUT itself.
  const json put = core.requests().at(before_select);
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["target"], "/proxies/PROXY");
  EXPECT_EQ(put["body"], R"({"name":"JP"})");

  const std::size_t opened = core.opened();
  // Without a node name the call fails before connecting, and no event tells the page of a change.
  EXPECT_EQ(d.call("selectNode", "[]"), R"({"ok":{"error":"缺少代理节点名称","success":false}})");
  EXPECT_EQ(core.opened(), opened);
  EXPECT_TRUE(d.take_events().empty());
  (void)d.call("selectNode", R"(["x","My Group/A"])");
  // The blank and the slash in the group's name are escaped, so the name stays one path segment.
  EXPECT_EQ(core.requests().back()["target"], "/proxies/My%20Group%2FA");

  EXPECT_EQ(d.call("testNodeDelay", R"(["HK-1"])"), R"({"ok":123})");
  // The test address is itself escaped inside the query. Only its scheme and its end are checked,
  // which leaves the host open.
  const std::string target = core.requests().back()["target"];
  EXPECT_TRUE(target.starts_with("/proxies/HK-1/delay?timeout=5000&url=https%3A%2F%2F")) << target;
  EXPECT_TRUE(target.ends_with("%2Fgenerate_204")) << target;
  core.script.set(
      json{{"routes", {{{"prefix", "/proxies/HK-1/delay"}, {"status", 504}, {"json", {{"message", "Timeout"}}}}}}});
  // A failed delay test is a normal answer of -1, not an error.
  EXPECT_EQ(d.call("testNodeDelay", R"(["HK-1"])"), R"({"ok":-1})");
}

TEST(ControllerCompat, TrafficHistoryCountsEachByteOnce) {
  Core core(proxies_scenario("Auto"));
  CompatDriver d;
  using Clock = std::chrono::steady_clock;
  // The clock is read on both sides of each call because the moment of the sample inside the
  // driver is not known. The four readings give a shortest and a longest possible time between the
  // two samples.
  const auto first_asked = Clock::now();
  const json first = ok_of(d.call("getTrafficStats", "[]"));
  const auto first_answered = Clock::now();
  EXPECT_EQ(first["up"], 1000);
  // The first sample has nothing to be compared with, so its speed is 0 although the total is
  // 1000.
  EXPECT_EQ(first["upSpeed"], 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  json scenario = proxies_scenario("Auto");
  // Raises the total from 1000 to 5000, so 4000 bytes fall between the two samples.
  scenario["connections"]["uploadTotal"] = 5000;
  core.script.set(scenario);
  const auto second_asked = Clock::now();
  const json second = ok_of(d.call("getTrafficStats", "[]"));
  const auto second_answered = Clock::now();
  // 4000 bytes over the time between the two samples, which lies between what the test
  // saw from inside the two calls and from outside them (a loaded machine stretches it).
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The shortest possible time gives the highest speed. If the two samples were exactly 2 s apart,
  // the speed would be 4000 / 2 = 2000.
  const double fastest = 4000 / seconds(second_asked - first_answered);
  const double slowest = 4000 / seconds(second_answered - first_asked);
  const double up_speed = second["upSpeed"].get<double>();
  // The extra 1 on either side, after rounding outwards, allows for a speed that was rounded to a
  // whole number.
  EXPECT_GE(up_speed, std::floor(slowest) - 1) << second.dump();
  EXPECT_LE(up_speed, std::ceil(fastest) + 1) << second.dump();
  EXPECT_EQ(second["downSpeed"], 0);
  const auto events = d.take_events();
  ASSERT_EQ(events.size(), 2u);
  // The event carries the same JSON as the call's reply.
  EXPECT_EQ(events[1], R"({"event":"traffic-update","payload":)" + second.dump() + "}");

  scenario["connections"]["uploadTotal"] = 10;  // the core restarted
  core.script.set(scenario);
  const json third = ok_of(d.call("getTrafficStats", "[]"));
  // The total fell from 5000 to 10, which gives a speed of 0 and not a negative one.
  EXPECT_EQ(third["upSpeed"], 0);
  EXPECT_EQ(third["up"], 10);
  {
    // The block ends the life of the test's own database object before the driver is asked to
    // store a profile.
    TestDb db(database_file());
    // The single row holds 5000 - 1000 = 4000. Neither the 1000 found at the first sample nor the
    // 10 after the restart is added.
    EXPECT_EQ(db.rows("SELECT upload || '|' || download FROM traffic_history"), std::vector<std::string>{"4000|0"});
    // The day is the local one, so a test close to midnight UTC still finds its row under the
    // right date.
    EXPECT_EQ(db.one("SELECT date = strftime('%Y-%m-%d', 'now', 'localtime') FROM traffic_history"), "1");
  }

  // The summary names the node in use, and keeps it while the selection is built in.
  // With the profile's groups known, the selection is read group by group; the whole
  // table only where that does not end on a node.
  ASSERT_EQ(ok_of(d.call("saveSubscription",
                         R"(["local:imported","proxy-groups:\n  - {name: PROXY, type: select, proxies: [Auto]}\n","Work",null])"))
                ["success"],
            true);
  ASSERT_EQ(ok_of(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"))["success"], true);
  // Runs a call and returns the targets of the requests it caused, in order, by reading the log
  // from its former end.
  const auto targets_of = [&core](auto&& call) {
    const std::size_t before = core.requests().size();
    call();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < core.requests().size(); ++i) targets.push_back(core.requests()[i]["target"]);
    return targets;
  };
  json summary;
  // The walk stops at HK-1, which is a node, so the whole /proxies table is not fetched.
  EXPECT_EQ(targets_of([&] { summary = ok_of(d.call("fetchConnectionsInfo", "[]")); }),
            (std::vector<std::string>{"/connections", "/configs", "/proxies/PROXY", "/proxies/Auto", "/proxies/HK-1"}));
  EXPECT_EQ(summary["currentNode"], "HK-1");
  EXPECT_EQ(summary["statsValid"], true);
  EXPECT_EQ(summary["activeConnections"], 1);
  // Drops the events so far, so that the count at the end covers the last two calls alone.
  d.take_events();
  // HK is not a name in the scenario. When it shows up in the summary below, it can only have come
  // from this call.
  EXPECT_EQ(d.call("notifyNodeChanged", R"(["HK","PROXY"])"), R"({"ok":{"success":true}})");
  core.script.set(proxies_scenario("DIRECT"));
  // PROXY now points at DIRECT, which is built in and does not count as the node in use, so the
  // whole table is read as a last step.
  EXPECT_EQ(targets_of([&] { summary = ok_of(d.call("fetchConnectionsInfo", "[]")); }),
            (std::vector<std::string>{"/connections", "/configs", "/proxies/PROXY", "/proxies/DIRECT", "/proxies"}));
  // The table gives no better node, so the one announced before is kept.
  EXPECT_EQ(summary["currentNode"], "HK");
  const auto later = d.take_events();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], R"({"event":"node-changed","payload":{"groupName":"PROXY","nodeName":"HK"}})");
  EXPECT_TRUE(later[1].starts_with(R"({"event":"connections-update","payload":{"activeConnections":1,)")) << later[1];
}

TEST(ControllerCompat, ClosingConnections) {
  Core core;
  CompatDriver d;
  const std::size_t before = core.requests().size();
  // An empty id is refused before a request is sent. As a bare DELETE on /connections it would
  // name the whole list.
  EXPECT_EQ(d.call("closeConnection", R"([""])"), R"({"ok":{"error":"missing connection id","success":false}})");
  EXPECT_EQ(core.requests().size(), before);
  EXPECT_EQ(d.call("closeConnection", R"(["conn-1"])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(core.requests().at(before)["target"], "/connections/conn-1");
  // Clears what closing the single connection left behind, so the two events below belong to
  // closing them all.
  d.take_events();
  EXPECT_EQ(d.call("closeAllConnections", "[]"), R"({"ok":{"success":true}})");
  const auto events = d.take_events();
  // The order matters to the page: first the notice that the connections are closed, then the new
  // summary with none active.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"event":"connections-closed","payload":{}})");
  EXPECT_TRUE(events[1].starts_with(R"({"event":"connections-update","payload":{"activeConnections":0,)")) << events[1];
  core.script.set(
      json{{"routes", {{{"method", "DELETE"}, {"prefix", "/connections"}, {"status", 500}, {"body", ""}}}}});
  // The failing answer has an empty body, so the error is the general text. No event follows,
  // since nothing was closed.
  EXPECT_EQ(d.call("closeAllConnections", "[]"), R"({"ok":{"error":"Mihomo IPC request failed","success":false}})");
  EXPECT_TRUE(d.take_events().empty());
}

TEST(ControllerCompat, ConfigurationProvidersAndGeodataWithoutAProfile) {
  // Two providers are meant to be kept and two dropped. The type " HTTP " has blanks and capitals,
  // so the filter must ignore both. The route is limited to GET, so reading the configuration
  // fails with 502 while a PATCH on the same path still works.
  Core core(json{{"providers",
                  {{"a", {{"vehicleType", " HTTP "}}},
                   {"f", {{"vehicleType", "File"}}},
                   {"default", {{"vehicleType", "Compatible"}}},
                   {"i", {{"vehicleType", "Inline"}}}}},
                 {"routes", {{{"method", "GET"}, {"path", "/configs"}, {"status", 502}, {"body", ""}}}}});
  CompatDriver d;
  EXPECT_EQ(d.call("getApiConfig", "[]"),
            R"({"ok":{"controllerHost":null,"controllerMode":"ipc","controllerPort":null,"httpFallback":false,)"
            R"("secret":"","socketArg":"-ext-ctl-unix","socketPath":")" +
                socket_path() + R"(","success":true}})");
  // A failing answer becomes a result with success false and the core's status, not an "err" line.
  EXPECT_EQ(d.call("getRuntimeConfig", "[]"),
            R"({"ok":{"error":"Mihomo IPC request failed","status":502,"success":false}})");
  const json providers = ok_of(d.call("getProxyProviders", "[]"));
  EXPECT_EQ(providers["success"], true);
  std::vector<std::string> kept;
  for (const auto& [name, value] : providers["data"]["providers"].items()) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "f"}));

  // Marks the log, to show that a GeoData patch is handled by Quorvi itself: without a profile to
  // write into, it ends in a 404 that the core did not send.
  const std::size_t before = core.requests().size();
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/configs",{"method":"PATCH","body":{"geoAutoUpdate":true}}])"),
            R"({"ok":{"data":{"message":"没有当前配置，无法保存 GeoData 设置"},"ok":false,"status":404,)"
            R"("statusText":"No active config","text":"没有当前配置，无法保存 GeoData 设置"}})");
  EXPECT_EQ(core.requests().size(), before);
  EXPECT_EQ(ok_of(d.call("requestMihomoAPI", R"(["/configs",{"method":"PATCH","body":{"mode":"global"}}])"))["status"],
            204);
  // A patch without GeoData keys goes to the core with its body as given.
  EXPECT_EQ(core.requests().back()["body"], R"({"mode":"global"})");
}

TEST(ControllerCompat, StoppedCoreFailsOnceAndSummariesDegrade) {
  Core core;
  // Stopped before the driver starts, so none of the calls below finds a listener.
  core.core->stop();
  CompatDriver d;
  // Ends before the system's own error text, which is not part of what is checked.
  const std::string prefix = R"({"err":"failed to connect unix socket )" + socket_path() + ": ";
  // The same argument is passed to each method, also to those called without one elsewhere. They
  // fail with "err", unlike the two summaries below.
  for (const char* method : {"testNodeDelay", "getProxies", "getRuntimeConfig", "closeAllConnections"}) {
    EXPECT_TRUE(d.call(method, R"(["HK-1"])").starts_with(prefix)) << method;
  }
  const json traffic = ok_of(d.call("getTrafficStats", "[]"));
  // The timestamp differs from run to run, so it is copied from the reply here and checked by
  // itself on the next line.
  EXPECT_EQ(traffic,
            (json{{"down", 0}, {"downSpeed", 0}, {"timestamp", traffic["timestamp"]}, {"up", 0}, {"upSpeed", 0}}));
  // The bound shows that the value is in milliseconds: the same time in seconds has only ten
  // digits.
  EXPECT_GT(traffic["timestamp"].get<std::uint64_t>(), 1'700'000'000'000u);
  // statsValid tells these zeros apart from a running core without traffic.
  EXPECT_EQ(ok_of(d.call("fetchConnectionsInfo", "[]")),
            json::parse(R"({"activeConnections":0,"connections":[],"currentNode":null,"downloadTotal":0,)"
                        R"("statsValid":false,"uploadTotal":0})"));
  const auto events = d.take_events();
  // The two summaries still send their events although the core is down, and the four failed calls
  // sent none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"traffic-update")"));
  EXPECT_TRUE(events[1].starts_with(R"({"event":"connections-update")"));
}

TEST(ControllerCompat, GeodataPatchIsWrittenIntoTheActiveProfile) {
  Core core;
  core.core->stop();  // the reload is skipped while no core runs
  CompatDriver d;
  // The nested geox-url block stands between two other keys, so the edits below can show what
  // happens to the lines around it.
  ASSERT_EQ(
      d.call("saveSubscription",
             json::array({"local:imported", "a: 1\ngeox-url:\n  geoip: https://g/ip.dat\nz: 2\n", "Work", nullptr})
                 .dump()),
      R"({"ok":{"filePath":"quorvi-db://Work.yaml","success":true}})");
  ASSERT_EQ(json::parse(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"))["ok"]["success"], true);
  const std::string no_content = R"({"ok":{"data":null,"ok":true,"status":204,"statusText":"No Content","text":""}})";
  // Here the method is in lower case and the body is JSON inside a string; the next patch uses
  // upper case and an object. Both forms must work.
  EXPECT_EQ(d.call("requestMihomoAPI",
                   R"(["/configs",{"method":"patch","body":"{\"geoAutoUpdate\":true,\"geoUpdateInterval\":24}"}])"),
            no_content);
  const auto exported = app_data_dir() / "exported-configs" / "Work.yaml";
  // New keys go to the end under their hyphenated names, and the existing lines keep their text
  // and order.
  EXPECT_EQ(read_file(exported),
            "a: 1\ngeox-url:\n  geoip: https://g/ip.dat\nz: 2\ngeo-auto-update: true\ngeo-update-interval: 24\n");
  EXPECT_EQ(d.call("requestMihomoAPI", R"(["/configs",{"method":"PATCH","body":{"geoxUrl":null}}])"), no_content);
  // A null removes the key together with its nested lines, and the last key moves into the gap: a,
  // geox-url, z, geo-auto-update, geo-update-interval becomes a, geo-update-interval, z,
  // geo-auto-update.
  EXPECT_EQ(read_file(exported), "a: 1\ngeo-update-interval: 24\nz: 2\ngeo-auto-update: true\n");
  EXPECT_TRUE(core.requests().empty()) << "nothing reached the core";
}

// The core started by Quorvi refuses the reload that follows the patch: 500 with the
// reload's text and its report, and the keys stay written in the profile.
TEST(ControllerCompat, GeodataPatchWithARefusedReloadKeepsTheWrittenKeys) {
  // Only the script is made here, without a running fake, because this time Quorvi has to start
  // the core itself.
  FakeCoreScript script(json{{"run", {{"mixed_port", -1}}}});
  install_fake_core();
  ToolStubs stubs;
  DriverOptions options = stubs.driver_options();
  // The environment carries the scenario to the core that the driver starts, so it has to be
  // filled in before the driver is built.
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  CompatDriver d(options);
  ASSERT_EQ(d.call("saveSubscription", R"(["local:imported","a: 1\nz: 2\n","Work",null])"),
            R"({"ok":{"filePath":"quorvi-db://Work.yaml","success":true}})");
  ASSERT_EQ(ok_of(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"))["success"], true);
  ASSERT_EQ(ok_of(d.call("startMihomo", "[]"))["success"], true);
  // Set after the start, so starting succeeds and the later PUT is refused. The run settings are
  // repeated because set() replaces the whole scenario.
  script.set(
      json{{"run", {{"mixed_port", -1}}},
           {"routes", {{{"method", "PUT"}, {"path", "/configs"}, {"status", 400}, {"json", {{"message", "x"}}}}}}});

  json reply = ok_of(d.call("requestMihomoAPI", R"(["/configs",{"method":"PATCH","body":{"geoAutoUpdate":true}}])"));
  // The timing differs from run to run, so its presence is checked and it is then removed before
  // the exact comparison.
  ASSERT_TRUE(reply["data"]["reload"]["result"].contains("timing")) << reply;
  reply["data"]["reload"]["result"].erase("timing");
  const std::string refused = R"({"message":"x"})";
  // The core answered 400, but the patch reports 500, since what failed is the step after the
  // write. The core's body is passed on as text in the message, the status text and the reload's
  // own error.
  EXPECT_EQ(reply, (json{{"data",
                          {{"message", refused},
                           {"reload",
                            {{"configPath", "quorvi-db://Work.yaml"},
                             {"reloaded", false},
                             {"result", {{"error", refused}, {"reloaded", false}, {"success", false}}}}}}},
                         {"ok", false},
                         {"status", 500},
                         {"statusText", refused},
                         {"text", refused}}));
  // The refusal does not undo the write: the new key is still at the end of the exported profile.
  EXPECT_EQ(read_file(app_data_dir() / "exported-configs" / "Work.yaml"), "a: 1\nz: 2\ngeo-auto-update: true\n");
  std::vector<std::string> sent;
  // Reads are left out, so the list holds just what was meant to change the core.
  for (const auto& r : script.log("request")) {
    if (r["method"] != "GET") sent.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  }
  EXPECT_EQ(sent, std::vector<std::string>{"PUT /configs?force=true"}) << "the patch itself never reached the core";
  // Ends the core that startMihomo launched, which no Core object in this test owns.
  EXPECT_EQ(ok_of(d.call("stopMihomo", "[]"))["success"], true);
}
