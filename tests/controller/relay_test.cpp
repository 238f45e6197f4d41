// Fetches of absolute addresses and the AI relay, through the driver against the HTTP
// stand-in (and the fake core's mixed-port proxy for the pages' proxied fetches).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/harness.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"

using nlohmann::json;
using namespace quorvi::test;
using Clock = std::chrono::steady_clock;

namespace {

// The expectation does not stop the test: a reply without "ok" is reported with its full line, and
// the caller goes on with a null value.
json ok_of(const std::string& line) {
  const json parsed = json::parse(line);
  EXPECT_TRUE(parsed.contains("ok")) << line;
  return parsed.value("ok", json());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The event lines of one kind, parsed: their payloads.
std::vector<json> payloads(const std::vector<std::string>& events, std::string_view name) {
  // Each line has to be valid JSON, since parse throws on anything else and so fails the test.
  std::vector<json> out;
  for (const auto& line : events) {
    const json e = json::parse(line);
    if (e["event"] == name) out.push_back(e["payload"]);
  }
  return out;
}

// A chunk is an array of byte values, not text, so a character split between two chunks comes out
// whole once the bytes are joined in order of arrival.
std::string joined_chunks(const std::vector<std::string>& events, std::string_view id) {
  std::string bytes;
  for (const json& p : payloads(events, "ai-proxy-stream-chunk")) {
    if (p["requestId"] != id) continue;
    for (const auto& b : p["chunk"]) bytes += static_cast<char>(b.get<int>());
  }
  return bytes;
}

// Reads events until `count` of `name` arrived or the time is up.
std::vector<std::string> wait_events(CompatDriver& d, std::string_view name, std::size_t count,
                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::vector<std::string> all;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Taking events removes them from the driver, so they are gathered here. A later wait on the
    // same driver sees just what came after.
    for (auto& e : d.take_events()) all.push_back(std::move(e));
    // Counts over everything gathered so far, not just the latest batch. Running out of time is
    // not reported here: the callers find out from the events that are missing.
    if (payloads(all, name).size() >= count) break;
    // A harmless call lets the driver print what happened meanwhile.
    (void)d.call("aiProxyStreamAbort", R"(["no-such-id"])");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up what arrived along with the last match, so the result may hold more than the
  // requested count, and events of other names.
  for (auto& e : d.take_events()) all.push_back(std::move(e));
  return all;
}

}  // namespace

TEST(ProxiedFetch, GoesThroughTheMixedPortAndShapesTheReply) {
  // The routes carry the awkward cases: a header sent twice, a header value with UTF-8 bytes, a
  // body of three spaces, and one of 10,485,761 bytes, which is 10 MiB plus one.
  Standin standin(json::array({
      {{"path", "/a.json"},
       {"headers", json::array({json::array({"Set-Cookie", "a=1"}), json::array({"Set-Cookie", "b=2"}),
                                json::array({"X-Odd", "caf\xC3\xA9"})})},
       {"json", {{"x", 1}}}},
      {{"path", "/spaces"}, {"body", "   "}},
      {{"path", "/big"}, {"body_bytes", 10'485'761}},
      {{"path", "/echo"}, {"body", "ok"}},
  }));
  FakeCoreScript script(json{{"run", {{"mixed_port", 0}}}});
  FakeCore core(script, {.config = "mixed-port: 0\n"});
  // The configuration asks for port 0, so the port in use has to be read back from the running
  // core. It must reach the settings before the first fetch, which goes through it.
  const int mixed = core.port("proxy");
  CompatDriver d;
  ASSERT_EQ(d.call("setSetting", json::array({"mixed-port", mixed}).dump()), R"({"ok":{"success":true}})");

  const json a = ok_of(d.call("proxyFetch", json::array({standin.url("/a.json")}).dump()));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["statusText"], "OK");
  EXPECT_EQ(a["data"], json({{"x", 1}}));
  EXPECT_EQ(a["headers"]["content-type"], "application/json");
  EXPECT_EQ(a["headers"]["set-cookie"], "b=2") << "the last value wins";
  EXPECT_EQ(a["headers"]["x-odd"], "") << "values beyond visible ASCII are shown empty";
  // Five of the six fields are checked by name above; the count makes an added or lost field fail
  // the test.
  EXPECT_EQ(a.size(), 6u) << a.dump();
  EXPECT_EQ(script.log("proxy").size(), 1u);

  // A 404 is still a completed fetch: it comes back under "ok" with its own ok field set to false,
  // while "err" is kept for requests that could not be carried out.
  const json missing = ok_of(d.call("fetchWithProxy", json::array({{{"url", standin.url("/missing")}}}).dump()));
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["statusText"], "Not Found");
  // Blank text is not JSON, so data holds the body as it came, untrimmed.
  EXPECT_EQ(ok_of(d.call("proxyFetch", json::array({standin.url("/spaces")}).dump()))["data"], "   ");
  // A body above the limit fails the whole call; no shortened body is returned.
  EXPECT_EQ(d.call("proxyFetch", json::array({standin.url("/big")}).dump()), R"({"err":"HTTP response is too large"})");

  // The protocol is trimmed and lowercased before it is judged, as the message shows for " SOCKS5
  // ". In the second case both port and protocol are bad and the port is reported, so it is
  // checked first. A bare path is no absolute address and gets a 400 reply under "ok" rather than
  // an "err".
  const std::pair<json, std::string> refused[] = {
      {json::array({standin.url("/echo"), {{"proxy", {{"protocol", " SOCKS5 "}}}}}),
       R"({"err":"暂不支持 socks5 代理协议，请使用 Mihomo mixed-port 的 HTTP 代理"})"},
      {json::array({standin.url("/echo"), {{"proxy", {{"port", 0}, {"protocol", "ftp"}}}}}),
       R"({"err":"代理端口无效"})"},
      {json::array({"/version"}),
       R"({"ok":{"controllerMode":"ipc","data":{"message":"Mihomo controller HTTP fallback has been disabled; use IPC endpoints only"},)"
       R"("headers":{},"httpFallback":false,"ok":false,"socketArg":"-ext-ctl-unix","socketPath":")" +
           controller_socket().string() +
           R"(","status":400,"statusText":"Mihomo IPC request failed","text":"Mihomo controller HTTP fallback has been disabled; use IPC endpoints only"}})"},
  };
  for (const auto& [args, expected] : refused) EXPECT_EQ(d.call("proxyFetch", args.dump()), expected) << args;

  // The log size is taken before the call, so the comparison afterwards covers this one request.
  const std::size_t before = standin.log("request").size();
  // Sent as it stands, the line break would end X-A and start a second header, X-Evil. The value
  // has to be refused before a connection carries it.
  const std::string injected =
      d.call("proxyFetch", json::array({standin.url("/echo"), {{"headers", {{"X-A", "1\r\nX-Evil: 1"}}}}}).dump());
  EXPECT_EQ(injected, R"({"err":"invalid header value"})");
  EXPECT_EQ(standin.log("request").size(), before) << "nothing was sent";

  (void)d.call("proxyFetch", json::array({standin.url("/echo"), {{"headers", {{"X-A", "1"}, {"X-B", 2}}}}}).dump());
  // The newest log entry belongs to the call just made. Its headers are name and value pairs. X-B
  // had a number as its value and is left out, not turned into text.
  const json sent = standin.log("request").back();
  std::vector<std::string> names;
  for (const auto& h : sent["headers"]) names.push_back(h[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-A"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "X-B"), names.end());
}

TEST(AiRelay, OneShotFetch) {
  Standin standin(json::array({{{"path", "/models"}, {"json", {{"data", json::array()}}}}}));
  FakeCoreScript script;
  FakeCore core(script, {.config = "mixed-port: 0\n"});
  // Unlike proxyFetch, this method accepts a bare path such as "/version" and has the core answer
  // it. The body is returned as text even when it is JSON, and a 404 is a normal reply with ok set
  // to false. An empty argument list has no url and is an "err".
  expect_lines({
      {method_line("aiProxyFetch", json::array({{{"url", standin.url("/models")}}}).dump()),
       R"({"ok":{"body":"{\"data\":[]}","ok":true,"status":200}})"},
      {method_line("aiProxyFetch", R"([{"url":"/version"}])"),
       R"({"ok":{"body":"{\"meta\":true,\"version\":\"v1.19.0\"}\n","ok":true,"status":200}})"},
      {method_line("aiProxyFetch", json::array({{{"url", standin.url("/nope")}}}).dump()),
       R"({"ok":{"body":"not found","ok":false,"status":404}})"},
      {method_line("aiProxyFetch", "[]"), R"({"err":"missing request url"})"},
      {method_line("aiProxyFetch", json::array({{{"url", standin.url("/models")}, {"method", "POST"}}}).dump()),
       R"({"ok":{"body":"{\"data\":[]}","ok":true,"status":200}})"},
  });
  // A POST without a body names no content type.
  const json post = standin.log("request").back();
  EXPECT_EQ(post["method"], "POST");
  for (const auto& h : post["headers"]) EXPECT_NE(h[0].get<std::string>(), "Content-Type") << post["headers"];
}

TEST(AiRelay, StreamedBodyArrivesAsEvents) {
  const std::string body = "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n";
  // The first event is 15 bytes long with its two newlines, so cutting at 14 and 28 splits each of
  // the first two separators. The pauses keep the pieces apart on the way, and the relay has to
  // pass the bytes on without relying on event borders.
  const json chunks = json::array(
      {body.substr(0, 14), json{{"pause_ms", 150}}, body.substr(14, 14), json{{"pause_ms", 150}}, body.substr(28)});
  const json route{{"path", "/sse"}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
  Standin standin(json::array({route}));
  CompatDriver d;
  // The id has spaces around it, and the events below carry "r1", so it is trimmed before use. No
  // Content-Type is given, although there is a body.
  const json start{{"url", standin.url("/sse")},
                   {"method", "POST"},
                   {"body", {{"stream", true}}},
                   {"headers", {{"Authorization", "Bearer k"}}},
                   {"requestId", " r1 "}};
  // The call answers as soon as the status is known. The body follows as events, so this reply
  // says nothing about how the stream ends.
  EXPECT_EQ(d.call("aiProxyStreamStart", json::array({start}).dump()), R"({"ok":{"ok":true,"status":200}})");
  const auto events = wait_events(d, "ai-proxy-stream-end", 1);
  EXPECT_EQ(joined_chunks(events, "r1"), body);
  EXPECT_EQ(payloads(events, "ai-proxy-stream-end"), std::vector<json>{json({{"requestId", "r1"}})});
  EXPECT_TRUE(payloads(events, "ai-proxy-stream-error").empty());
  // Nothing follows the end.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::parse(events.back())["event"], "ai-proxy-stream-end");

  const json request = standin.log("request").at(0);
  // The body was given as an object and has to arrive as its compact JSON text.
  EXPECT_EQ(request["body"], R"({"stream":true})");
  // Because of the body, application/json is added to the headers without being asked for, next to
  // the caller's Authorization. The loop collects both, as their order does not matter.
  bool json_type = false, bearer = false;
  for (const auto& h : request["headers"]) {
    json_type |= h[0] == "Content-Type" && h[1] == "application/json";
    bearer |= h[0] == "Authorization" && h[1] == "Bearer k";
  }
  EXPECT_TRUE(json_type && bearer) << request["headers"];
  // A finished stream has given up its id. Aborting it is still a success, with aborted set to
  // false.
  EXPECT_EQ(d.call("aiProxyStreamAbort", R"(["r1"])"), R"({"ok":{"aborted":false,"success":true}})");
}

TEST(AiRelay, FaultsAnswerOnceAndLeaveNoEntry) {
  // /silent accepts the request and sends no reply, /flood has a 50 MiB error body, and /slow
  // stops for ten seconds after its first chunk.
  Standin standin(json::array({
      {{"path", "/401"}, {"status", 401}, {"body", "{\"error\":\"bad key\"}"}},
      {{"path", "/silent"}, {"silent", true}},
      {{"path", "/empty"}, {"body", ""}},
      {{"path", "/flood"}, {"status", 500}, {"body_bytes", 50 * 1024 * 1024}},
      {{"path", "/slow"}, {"chunks", json::array({"first", {{"pause_ms", 10000}}, "late"})}},
  }));
  struct Row {
    json options;
    std::string reply;  // whole line; "" when checked below
    std::vector<std::string> events;
  };
  // Starts from the common id and lets the extra fields add to it or replace it.
  const auto with = [&](json extra) {
    json o{{"requestId", "r1"}};
    o.update(extra);
    return o;
  };
  const std::vector<Row> rows = {
      {json{{"requestId", "   "}, {"url", standin.url("/empty")}}, R"({"err":"missing AI stream requestId"})", {}},
      {with({{"timeout", "5"}, {"url", standin.url("/empty")}}),
       R"({"err":"invalid type: string \"5\", expected u64"})",
       {}},
      {with({{"url", ""}}), R"({"ok":{"errorBody":"missing request url","ok":false,"status":0}})", {}},
      {with({{"url", "ftp://x"}}),
       R"({"ok":{"errorBody":"Mihomo controller HTTP fallback has been disabled; use IPC endpoints only","ok":false,"status":400}})",
       {}},
      {with({{"url", "HTTP://127.0.0.1/"}}),
       R"({"ok":{"errorBody":"Mihomo controller HTTP fallback has been disabled; use IPC endpoints only","ok":false,"status":400}})",
       {}},
      {with({{"url", standin.url("/401")}}),
       R"({"ok":{"errorBody":"{\"error\":\"bad key\"}","ok":false,"status":401}})",
       {}},
      {with({{"url", standin.url("/empty")}, {"method", "GE T"}}),
       R"({"ok":{"errorBody":"invalid HTTP method","ok":false,"status":0}})",
       {}},
      {with({{"url", standin.url("/empty")}, {"headers", {{"X", "a\nb"}}}}),
       R"({"ok":{"errorBody":"invalid header value","ok":false,"status":0}})",
       {}},
      {with({{"url", standin.url("/empty")}}),
       R"({"ok":{"ok":true,"status":200}})",
       {R"({"event":"ai-proxy-stream-end","payload":{"requestId":"r1"}})"}},
  };
  CompatDriver d;
  // The rows share one driver, and all but the first use the id r1, so an entry left behind by one
  // row would show as aborted true in its check.
  for (const auto& row : rows) {
    EXPECT_EQ(d.call("aiProxyStreamStart", json::array({row.options}).dump()), row.reply) << row.options;
    // A stream that runs is over once its end arrives; a refused one never had one.
    std::vector<std::string> events;
    if (row.events.empty()) {
      // No event is expected here, so there is nothing to wait for. The pause gives a stray one
      // time to appear before the events are collected below.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      events = wait_events(d, "ai-proxy-stream-end", 1);
    }
    // Besides checking that the id is free, this call makes the driver print pending events, which
    // the next line then takes.
    EXPECT_EQ(d.call("aiProxyStreamAbort", R"(["r1"])"), R"({"ok":{"aborted":false,"success":true}})") << row.options;
    for (auto& e : d.take_events()) events.push_back(std::move(e));
    EXPECT_EQ(events, row.events) << row.options;
  }

  auto start = Clock::now();
  // The timeout is in milliseconds and covers the wait for the head. A timed-out request is
  // answered in the reply with status 0, not through an event.
  EXPECT_EQ(
      d.call("aiProxyStreamStart", json::array({with({{"url", standin.url("/silent")}, {"timeout", 300}})}).dump()),
      R"({"ok":{"errorBody":"请求超时，请检查网络连接","ok":false,"status":0}})");
  // Not before the 300 ms limit; well short of any longer wait, even on a loaded machine.
  EXPECT_GE(seconds_since(start), 0.28);
  EXPECT_LT(seconds_since(start), 2.5);

  const json flood = ok_of(d.call("aiProxyStreamStart", json::array({with({{"url", standin.url("/flood")}})}).dump()));
  EXPECT_EQ(flood["status"], 500);
  // The error body is cut at 1 MiB, 1,048,576 of its 52,428,800 bytes, and the status is kept. An
  // oversized error does not turn into a failure of its own.
  EXPECT_EQ(flood["errorBody"].get<std::string>().size(), 1'048'576u);

  // Aborted mid-body: the chunks so far, then one AbortError.
  EXPECT_EQ(d.call("aiProxyStreamStart", json::array({with({{"url", standin.url("/slow")}})}).dump()),
            R"({"ok":{"ok":true,"status":200}})");
  (void)wait_events(d, "ai-proxy-stream-chunk", 1);
  // The first chunk has arrived and the server is now in its ten-second pause. Finishing within
  // two seconds therefore means that the abort interrupts a waiting read.
  start = Clock::now();
  EXPECT_EQ(d.call("aiProxyStreamAbort", R"(["r1"])"), R"({"ok":{"aborted":true,"success":true}})");
  const auto events = wait_events(d, "ai-proxy-stream-error", 1);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(payloads(events, "ai-proxy-stream-error"),
            std::vector<json>{json({{"error", "AbortError"}, {"requestId", "r1"}})});
  // A stream finishes with either an error or an end event, not both.
  EXPECT_TRUE(payloads(events, "ai-proxy-stream-end").empty());
  // The first abort removed the entry, so a second one finds nothing to stop.
  EXPECT_EQ(d.call("aiProxyStreamAbort", R"(["r1"])"), R"({"ok":{"aborted":false,"success":true}})");
  for (const auto& e : events) EXPECT_EQ(e.find("Bearer"), std::string::npos);
}

TEST(AiRelay, AbortBeforeTheHeadAnswersAborted) {
  Standin standin(json::array({{{"path", "/silent"}, {"silent", true}}}));
  Harness h;
  // The call blocks until the head arrives, which /silent does not send, so it needs its own
  // thread while this one aborts it.
  auto pending = std::async(std::launch::async, [&] {
    return h.call("aiProxyStreamStart", json::array({{{"url", standin.url("/silent")}, {"requestId", "r1"}}}).dump());
  });
  // The stream is registered before its task runs; wait until the stand-in holds it.
  for (int i = 0; i < 200 && standin.log("request").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = Clock::now();
  EXPECT_EQ(h.call("aiProxyStreamAbort", R"(["r1"])"), R"(ok:{"aborted":true,"success":true})");
  // The abort is told to the caller through its pending reply, with status 0. As the stream had
  // not started for the caller, no event may follow.
  EXPECT_EQ(pending.get(), R"(ok:{"errorBody":"aborted","ok":false,"status":0})");
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.call("aiProxyStreamAbort", R"(["r1"])"), R"(ok:{"aborted":false,"success":true})");
}

TEST(AiRelay, ReusedIdAbortsTheOlderStream) {
  // The 300 ms pause keeps the first stream alive while the second starts, and the later chunk "b"
  // shows the second one still running. The 30-second pause before "c" keeps it open until the
  // test aborts it.
  Standin standin(json::array(
      {{{"path", "/slow"}, {"chunks", json::array({"a", {{"pause_ms", 300}}, "b", {{"pause_ms", 30000}}, "c"})}}}));
  CompatDriver d;
  const std::string start = json::array({{{"url", standin.url("/slow")}, {"requestId", "r1"}}}).dump();
  EXPECT_EQ(d.call("aiProxyStreamStart", start), R"({"ok":{"ok":true,"status":200}})");
  // Starting again under the same id is accepted. The newer stream takes the id over, and the
  // older one is aborted.
  EXPECT_EQ(d.call("aiProxyStreamStart", start), R"({"ok":{"ok":true,"status":200}})");
  // Both streams report as r1, so an event alone does not tell which it belongs to. The first
  // error is the older stream's, because the newer one has not been aborted yet.
  const auto events = wait_events(d, "ai-proxy-stream-error", 1);
  EXPECT_EQ(payloads(events, "ai-proxy-stream-error"),
            std::vector<json>{json({{"error", "AbortError"}, {"requestId", "r1"}})});
  // The second stream goes on and still owns the id.
  const auto later = wait_events(d, "ai-proxy-stream-chunk", 1, std::chrono::seconds(3));
  // The answer true shows that the cleanup of the older stream did not remove the newer stream's
  // entry.
  EXPECT_EQ(d.call("aiProxyStreamAbort", R"(["r1"])"), R"({"ok":{"aborted":true,"success":true}})");
  const auto last = wait_events(d, "ai-proxy-stream-error", 1);
  EXPECT_EQ(payloads(last, "ai-proxy-stream-error").size(), 1u);
  EXPECT_TRUE(payloads(events, "ai-proxy-stream-end").empty() && payloads(last, "ai-proxy-stream-end").empty());
}

TEST(AiRelaySlow, SilenceAfterTheHeadEndsTheStreamAfter120Seconds) {
  // The pause of 200 seconds is longer than the 120-second limit, so it is the relay that gives up
  // and not the server that goes on or closes.
  Standin standin(json::array({{{"path", "/stall"}, {"chunks", json::array({"x", {{"pause_ms", 200000}}, "y"})}}}));
  DriverOptions options;
  // The driver's own limit and the 150-second wait below both have to exceed 120 seconds, or they
  // would end the test before the relay's timeout shows.
  options.timeout = std::chrono::seconds(200);
  CompatDriver d(options);
  const auto start = Clock::now();
  EXPECT_EQ(d.call("aiProxyStreamStart", json::array({{{"url", standin.url("/stall")}, {"requestId", "r1"}}}).dump()),
            R"({"ok":{"ok":true,"status":200}})");
  const auto events = wait_events(d, "ai-proxy-stream-error", 1, std::chrono::seconds(150));
  // A stall has its own message, which sets it apart from the AbortError of a cancelled stream.
  EXPECT_EQ(payloads(events, "ai-proxy-stream-error"),
            std::vector<json>{json({{"error", "流响应超时"}, {"requestId", "r1"}})});
  // The chunk received before the silence was delivered and is not lost with the error.
  EXPECT_EQ(joined_chunks(events, "r1"), "x");
  // The clock started before the call, so the time includes the request itself. Three seconds
  // either way leave room for that and for the polling.
  EXPECT_NEAR(seconds_since(start), 120.0, 3.0);
}
