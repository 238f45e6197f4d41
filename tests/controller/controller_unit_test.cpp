// The controller client's pure parts in process: the answer reader, the route gate,
// the options reader, the proxy views, the failure texts and the GeoData patch against
// a stand-in profile store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/fetch.hpp"
#include "controller/mihomo_controller.hpp"
#include "controller/mihomo_controller_views.hpp"
#include "controller/mihomo_ipc.hpp"
#include "profiles/profiles.hpp"
#include "controller/mihomo_local_socket.hpp"
#include "recording_app.hpp"
#include "base/json_text.hpp"
#include "base/yaml_text.hpp"
#include "base/text_util.hpp"
#include "app/state.hpp"
#include "support/test_env.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

using nlohmann::json;
using nlohmann::ordered_json;
namespace ls = quorvi::controller::mihomo_local_socket;
namespace ipc = quorvi::controller::mihomo_ipc;
namespace mc = quorvi::controller::mihomo_controller;

namespace {

// "ok:TEXT" or "err:TEXT" of a result, for compact tables.
template <class T>
std::string outcome(const quorvi::Result<T>& r) {
  if (!r) return "err:" + r.error();
  // Just string results show their value. For the other types a table row can tell success from
  // failure and pin the error text, but it says nothing about what was read, so tests that care
  // about the content check it apart from the table.
  if constexpr (std::is_same_v<T, std::string>) return "ok:" + *r;
  else
    return "ok";
}

}  // namespace

// The three readers run on the same head, so each row also shows that they do not depend on each
// other: a status that cannot be read leaves the length readable.
TEST(LocalSocket, HeadReaders) {
  // An empty optional means that the reader found no usable value, which is kept apart from a
  // value of zero.
  struct Case {
    std::string head;
    std::optional<std::uint16_t> status;
    std::optional<std::size_t> length;
    bool chunked;
  };
  // The status must fit 16 bits, so 65536 reads as none, while a leading plus sign is accepted.
  // Header names match in any case but as whole names, so X-Transfer-Encoding does not count. A
  // length that is no number does not hide a later good one: "x" followed by 3 gives 3. For the
  // encoding, chunked may stand in a comma list or in a repeated header.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", 200, 5, false},
      {"HTTP/1.1 +204", 204, std::nullopt, false},
      {"HTTP/1.1 abc\r\nContent-Length: 2", std::nullopt, 2, false},
      {"HTTP/1.1 65536", std::nullopt, std::nullopt, false},
      {"HTTP/1.1", std::nullopt, std::nullopt, false},
      {"HTTP/1.1 404\r\nContent-Length : 5\r\ncOnTeNt-LeNgTh:  7  ", 404, 7, false},
      {"HTTP/1.1 200\r\nContent-Length: x\r\nContent-Length: 3", 200, 3, false},
      {"HTTP/1.1 200\r\nTransfer-Encoding: gzip , CHUNKED", 200, std::nullopt, true},
      {"HTTP/1.1 200\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked", 200, std::nullopt, true},
      {"HTTP/1.1 200\r\nX-Transfer-Encoding: chunked", 200, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ls::parse_status(c.head), c.status) << c.head;
    EXPECT_EQ(ls::parse_content_length(c.head), c.length) << c.head;
    EXPECT_EQ(ls::has_chunked_transfer_encoding(c.head), c.chunked) << c.head;
  }
}

TEST(LocalSocket, ChunkedBodies) {
  // Sizes are hexadecimal, and an extension after the semicolon is dropped. The two long sizes
  // fail for different reasons: 1ffffffffffffffff needs 65 bits and is no valid size, while
  // ffffffffffffffff fits 64 bits but overflows once it is added to a position. "abc" would be a
  // valid size, yet with no line end after it the body is reported as invalid rather than the
  // size. A body that ends without its zero chunk is an error too, even when its data is complete.
  const std::pair<std::string, std::string> cases[] = {
      {"3;ext=1\r\nabc\r\n0\r\n\r\n", "ok:abc"},
      {"+3\r\nabc\r\n 2 \r\nde\r\n0\r\nTrailer: x\r\n\r\n", "ok:abcde"},
      {"3\r\nabcXY", "err:invalid chunk delimiter in local socket response"},
      {"3\r\nabc", "err:invalid chunk delimiter in local socket response"},
      {"5\r\nab", "err:truncated chunked local socket response"},
      {"3\r\nabc\r\n", "err:invalid chunked local socket response"},
      {"zz\r\n", "err:invalid chunk size in local socket response"},
      {";x\r\n", "err:invalid chunk size in local socket response"},
      {"1ffffffffffffffff\r\n", "err:invalid chunk size in local socket response"},
      {"ffffffffffffffff\r\nab", "err:chunk size overflow in local socket response"},
      {"3", "err:invalid chunked local socket response"},
      {"abc", "err:invalid chunked local socket response"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(ls::decode_chunked_body(body)), expected) << body;
}

TEST(LocalSocket, TimeLimitsByRoute) {
  // The limits are in milliseconds. A delay test gets its own timeout plus 3000, so timeout=100
  // gives 3100, and 8000 when no usable timeout is given. A timeout that cannot be read is passed
  // over for a later one, and the largest 64-bit value stays as it is instead of wrapping round to
  // a tiny limit. The longer limit for PUT looks at the last path segment, so /x/configs gets it
  // and /configsx does not.
  const std::tuple<const char*, const char*, std::uint64_t> cases[] = {
      {"PUT", "/configs?force=true", 30'000},
      {"put", "configs", 30'000},
      {"Put", "/x/configs", 30'000},
      {"GET", "/configs", 5'000},
      {"PUT", "/configsx", 5'000},
      {"GET", "/proxies/A/delay?url=x&timeout=2000", 5'000},
      {"GET", "/group/G/delay?timeout=abc&timeout=100", 3'100},
      {"GET", "/proxies/A/delay?timeout=+7", 3'007},
      {"GET", "/proxies/A/delay", 8'000},
      {"GET", "/proxies/A/delay?timeout=", 8'000},
      {"GET", "/proxies/A/delay?timeout=18446744073709551615", 18446744073709551615ull},
      {"GET", "/proxies/A/delay/x?timeout=1", 5'000},
  };
  for (const auto& [method, path, ms] : cases) {
    EXPECT_EQ(ls::request_timeout_for(method, path).count(), ms) << method << " " << path;
  }
}

TEST(LocalSocket, ReaderFindsAHeadSplitAcrossReadsAndCapsTheAnswer) {
  ls::ResponseReader split;
  // The blank line that ends the head arrives in three reads, as "\r", "\n\r" and "\n", so a
  // reader that searched each piece alone would miss it. With a declared length of 2, the answer
  // is complete at "k" and not before.
  for (std::string_view piece : {"HTTP/1.1 200 OK\r\nContent-Length: 2\r", "\n\r", "\n", "o", "k"}) {
    // The result has two layers: an error means the answer cannot be accepted, while the bool
    // inside tells whether it is complete. That is why the success of the call is asserted before
    // the value is looked at.
    auto done = split.append(piece);
    ASSERT_TRUE(done.has_value());
    if (piece == "k") EXPECT_TRUE(*done);
    else
      EXPECT_FALSE(*done) << piece;
  }
  auto answer = split.finish();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");

  // No head end at all: the cap still applies, byte for byte.
  ls::ResponseReader endless;
  const std::string block(ls::kReadSize, 'x');
  std::size_t total = 0;
  // This starts as a success holding false. The loop condition tests for success, not for the bool
  // inside, so it goes on while the reader accepts data.
  quorvi::Result<bool> r = false;
  while (r && total < ls::kMaxResponseBytes) {
    r = endless.append(block);
    total += block.size();
  }
  // The loop ends with append still succeeding at the cap, so an answer of exactly that size is
  // accepted and one more byte is refused. This relies on the cap being a multiple of kReadSize;
  // otherwise the last block would overshoot and this assertion would fail.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(outcome(endless.append("y")), "err:local socket response is too large");
  // A connection that closes before a head has arrived is an error, not an empty answer.
  EXPECT_EQ(outcome(ls::ResponseReader().end_of_stream()), "err:invalid local socket HTTP response");

  // Invalid UTF-8 in the body becomes U+FFFD.
  ls::ResponseReader lossy;
  // The literal is split before "b" because a hex escape takes as many hex digits as follow it:
  // "\xFFb" would be read as one escape too large for a char. The declared length of 3 counts the
  // raw bytes, before the bad one is replaced.
  ASSERT_TRUE(lossy
                  .append("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\xFF"
                          "b")
                  .value());
  EXPECT_EQ(lossy.finish()->body,
            "a\xEF\xBF\xBD"
            "b");
}

// The reader makes room for what a declared length says or what has arrived, never
// for the whole cap up front.
TEST(LocalSocket, ReaderRoomFollowsTheAnswer) {
  const std::string chunk(1000, 'c');
  ls::ResponseReader chunked;
  ASSERT_FALSE(chunked.append("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").value());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(chunked.append("3e8\r\n" + chunk + "\r\n").value());
  // Here append still answers false after the closing zero chunk, unlike the case of a declared
  // length that is reached. The body is decoded by finish, so a caller cannot wait for true to
  // know that a chunked answer has ended.
  ASSERT_FALSE(chunked.append("0\r\n\r\n").value());
  // About 3 KB has arrived, so a bound of 64 KiB leaves room for ordinary buffer growth but would
  // catch a reservation of the whole cap.
  EXPECT_LT(chunked.capacity(), std::size_t{64} << 10);
  auto answer = chunked.finish();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, chunk + chunk + chunk);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  ls::ResponseReader declared;
  ASSERT_FALSE(declared.append(head + "x").value());
  // One body byte has arrived, yet the room already covers the head and the declared 100000 bytes.
  // The upper bound on the next line allows less than 4096 bytes of slack, so simply doubling the
  // buffer would not pass for long.
  EXPECT_GE(declared.capacity(), head.size() + 100000);
  EXPECT_LT(declared.capacity(), head.size() + 100000 + 4096);

  // A length past the cap reserves the cap at most.
  ls::ResponseReader huge;
  ASSERT_FALSE(huge.append("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n").value());
  EXPECT_LE(huge.capacity(), ls::kMaxResponseBytes + 64);

  // A body sent as one chunk (as the core sends a large one) is room for that chunk, once
  // its size line is in, however the reads split it; a size past the cap reserves the cap.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big(100000, 'b');
  ls::ResponseReader one_chunk;
  ASSERT_FALSE(one_chunk.append(chunked_head + "186").value());
  ASSERT_FALSE(one_chunk.append("a0\r\n" + big.substr(0, 10)).value());
  // The first 7 is the size line, five digits and its line end. The second 7 is what follows the
  // data: a line end, the 0, and two more line ends. Room for the full sum means the rest of the
  // answer fits without moving the buffer.
  EXPECT_GE(one_chunk.capacity(), chunked_head.size() + 7 + big.size() + 7);
  EXPECT_LT(one_chunk.capacity(), chunked_head.size() + big.size() + 4096);
  ASSERT_FALSE(one_chunk.append(big.substr(10) + "\r\n0\r\n\r\n").value());
  auto whole = one_chunk.finish();
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->body, big);
  ls::ResponseReader huge_chunk;
  ASSERT_FALSE(huge_chunk.append(chunked_head + "fffffffffff\r\nx").value());
  EXPECT_LE(huge_chunk.capacity(), ls::kMaxResponseBytes + 64);
}

TEST(ControllerRoutes, SegmentsAndWhitelist) {
  EXPECT_EQ(ipc::endpoint_segments("//proxies//"), std::vector<std::string>{"proxies"});
  // The path is split before the segments are decoded, so an escaped slash stays inside one name.
  // Decoding first would turn a/b into two segments, and the route gate, which goes by segments,
  // would refuse such a node.
  EXPECT_EQ(ipc::endpoint_segments("/proxies/a%2Fb"), (std::vector<std::string>{"proxies", "a/b"}));
  EXPECT_EQ(ipc::endpoint_segments("/proxies/%E8%8A%82%E7%82%B9/delay"),
            (std::vector<std::string>{"proxies", "节点", "delay"}));
  // A plus sign is kept and does not become a space. An escape that is cut short stays as written,
  // and so does a whole segment whose decoded bytes would not be valid UTF-8, as with %FF.
  EXPECT_EQ(ipc::endpoint_segments("/p/a+b%2/%FF%zz"), (std::vector<std::string>{"p", "a+b%2", "%FF%zz"}));
  EXPECT_EQ(ipc::endpoint_path("/a?b?c"), "/a");

  // The gate looks at the method together with the shape of the path. GET /proxies/a/b is refused
  // although /proxies is a known root, and PUT needs a provider name that GET on the same
  // collection does without.
  const std::tuple<const char*, const char*, bool> routes[] = {
      {"GET", "/version", true},
      {"GET", "/providers/proxies/p/healthcheck", true},
      {"GET", "/providers", false},
      {"GET", "/proxies/a/b", false},
      {"PUT", "/providers/proxies", false},
      {"PUT", "/providers/rules/r", true},
      {"POST", "/cache/fakeip/flush", true},
      {"PATCH", "/rules/disable", true},
      {"DELETE", "/proxies/x", true},
      {"DELETE", "/configs", false},
      {"HEAD", "/version", false},
      {"get", "/version", false},  // the caller upper-cases first
  };
  for (const auto& [method, path, ok] : routes) {
    // The order matters: the query is cut off first, then the path is split and decoded, and the
    // gate sees the finished segments. A query left in place would become part of the last
    // segment.
    EXPECT_EQ(ipc::is_supported_route(method, ipc::endpoint_segments(ipc::endpoint_path(path))), ok)
        << method << " " << path;
  }
}

TEST(ControllerRoutes, BodiesAndNameChecks) {
  // No body reads as JSON null. A string body is parsed as JSON text, except that a blank one
  // stays the string it was, and a value that is already structured passes through untouched.
  EXPECT_EQ(ipc::fetch_body_json(std::nullopt).value(), json(nullptr));
  EXPECT_EQ(ipc::fetch_body_json(json(R"({"a":1})")).value(), json({{"a", 1}}));
  EXPECT_EQ(ipc::fetch_body_json(json("   ")).value(), json("   "));
  EXPECT_EQ(ipc::fetch_body_json(json::array({1})).value(), json::array({1}));
  const auto bad = ipc::fetch_body_json(json("{bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("parse error at line 1, column 2")) << bad.error();
  EXPECT_EQ(bad.error().find("{bad"), std::string::npos) << "the input is not echoed";

  // The value is trimmed, and a blank one counts as missing, so a caller never gets an empty name.
  // A member that is not a string and a body that is not an object give the same empty result
  // rather than an error.
  EXPECT_EQ(ipc::body_string_field(json{{"name", " JP "}}, "name"), "JP");
  EXPECT_EQ(ipc::body_string_field(json{{"name", "  "}}, "name"), std::nullopt);
  EXPECT_EQ(ipc::body_string_field(json{{"name", 1}}, "name"), std::nullopt);
  EXPECT_EQ(ipc::body_string_field(json("name"), "name"), std::nullopt);
}

TEST(FetchOptions, Reader) {
  // An object is read by member names and an array by position. Unknown members are ignored, while
  // the seven-element array fails on its length even though its first element would also be the
  // wrong type for a method. Null is fine for url, which may be absent, but not for method or
  // headers, although both can be left out.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "ok"},
      {json{{"method", "post"}, {"unknown", 1}, {"timeout", 5}, {"url", nullptr}}, "ok"},
      {json{{"timeout", "5"}}, "err:invalid type: string \"5\", expected u64"},
      {json{{"timeout", -1}}, "err:invalid value: integer `-1`, expected u64"},
      {json{{"timeout", 1.5}}, "err:invalid type: floating point `1.5`, expected u64"},
      {json{{"method", nullptr}}, "err:invalid type: null, expected a string"},
      {json{{"headers", nullptr}}, "err:invalid type: null, expected a map"},
      {json{{"url", 5}}, "err:invalid type: integer `5`, expected a string"},
      {json::array({"PUT", json::object(), json{{"a", 1}}}), "ok"},
      {json::array({1, 2, 3, 4, 5, 6, 7}), "err:invalid length 7, expected fewer elements in array"},
      {json("x"), "err:invalid type: string \"x\", expected struct FetchOptions"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome(quorvi::net::fetch::read_fetch_options(&value)), expected) << value.dump();
  }
  // The positions are method, headers, body, timeout, url and proxy. Changing that order would
  // silently give callers that pass an array different options, so it is part of the contract.
  const json positional = json::array({"PUT", json::object(), json{{"a", 1}}, 9, "/x", nullptr});
  const auto read = quorvi::net::fetch::read_fetch_options(&positional).value();
  EXPECT_EQ(read.method, "PUT");
  EXPECT_EQ(read.body, json({{"a", 1}}));
  EXPECT_EQ(read.timeout, 9u);
  EXPECT_EQ(read.url, "/x");
  // Null in an optional position reads the same as leaving it out.
  EXPECT_FALSE(read.proxy.has_value());
  // A null pointer stands for a call with no options and gives the defaults instead of an error.
  const auto defaults = quorvi::net::fetch::read_fetch_options(nullptr).value();
  EXPECT_EQ(defaults.method, "GET");
  EXPECT_FALSE(defaults.body || defaults.timeout || defaults.url);
}

TEST(FetchOptions, BodyTextDecodesByCharset) {
  using quorvi::net::fetch::decode_body_text;
  // Byte E9 is é in ISO-8859-1, which takes the two bytes C3 A9 in UTF-8. The result is UTF-8
  // whatever the source charset was.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xC4\xE3", "text/html;charset=\"GBK\""), "你");
  // With no charset named, the bytes are taken as UTF-8 and a bad one is replaced, as in the
  // socket reader.
  EXPECT_EQ(decode_body_text("a\xFF", "application/json"), "a\xEF\xBF\xBD");
  // A byte order mark outweighs the declared charset and is removed. Read as Latin-1, the three
  // bytes would have shown up as three characters before the x.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBFx", "text/plain; charset=latin1"), "x");
  EXPECT_EQ(decode_body_text("ok", "text/plain; charset=no-such-set"), "ok");
}

namespace {

// A null argument leaves its key out altogether, which is not the same as an empty list: entries
// without members and entries with an empty `all` are separate cases in the tests. A braced list
// passed for `all` becomes a JSON array, also when it holds a single name.
json entry(const char* type, json all = nullptr, json now = nullptr) {
  json e{{"type", type}};
  if (!all.is_null()) e["all"] = std::move(all);
  if (!now.is_null()) e["now"] = std::move(now);
  return e;
}

}  // namespace

TEST(ProxyViews, GroupsAndSelectedNode) {
  // The entries cover the ways a group is recognised: a group type is enough without a member
  // list, as for A, and so is the lower-case select with an empty list.
  const json proxies{
      {"PROXY", entry("Selector", {"Auto", "HK-1", "gone"}, "Auto")},
      {"Auto", entry("URLTest", {"HK-1"}, "HK-1")},
      {"GLOBAL", entry("Selector", {"PROXY"}, "PROXY")},
      {"b", entry("select", json::array(), "HK-1")},
      {"A", entry("Fallback")},
      {"Odd", entry("Select", json::array(), "HK-1")},  // capital S and no members: a node
      {"HK-1", json{{"type", "Shadowsocks"}, {"server", "h"}, {"port", 443}, {"delay", 12}}},
  };
  const json payload = mc::proxies_payload_for_compat(json{{"data", {{"proxies", proxies}, {"extra", 1}}}});
  std::vector<std::string> names;
  for (const auto& g : payload["groups"]) names.push_back(g["name"]);
  // PROXY and GLOBAL come first and the others follow in name order, although the object itself is
  // kept sorted by key. Odd and HK-1 are missing because they are nodes.
  EXPECT_EQ(names, (std::vector<std::string>{"PROXY", "GLOBAL", "A", "Auto", "b"}));
  // The selection is followed through nested groups, from PROXY to Auto to HK-1, so the result is
  // a node and not the name of the inner group.
  EXPECT_EQ(payload["selected"], "HK-1");
  EXPECT_EQ(payload["extra"], 1);
  EXPECT_EQ(payload["groups"][0]["nodes"],
            json::parse(R"([{"delay":null,"name":"Auto","port":0,"server":"","type":"URLTest"},
                            {"delay":12,"name":"HK-1","port":443,"server":"h","type":"Shadowsocks"}])"));
  EXPECT_EQ(payload["groups"][2], json::parse(R"({"name":"A","nodes":[],"now":null,"type":"Fallback"})"));
  // A payload whose data is not a proxies object passes unchanged.
  EXPECT_EQ(mc::proxies_payload_for_compat(json{{"data", json::array({1})}}), json::array({1}));
}

TEST(ProxyViews, ANodeAsTheCoreSendsItTakesItsAddressFromTheConfigurationAndTheNewestDelay) {
  // The core sends no server, port or delay, and keeps the history oldest first.
  const json proxies{
      {"PROXY", entry("Selector", {"HK-1", "JP-1", "US-1"}, "HK-1")},
      {"HK-1", json{{"type", "Shadowsocks"}, {"history", json::parse(R"([{"delay":99},{"delay":102}])")}}},
      {"JP-1", json{{"type", "Vmess"}, {"history", json::array()}}},
      {"US-1", json{{"type", "Trojan"}}},
  };
  const json addresses{{"HK-1", {{"server", "hk.example"}, {"port", 8388}}}, {"JP-1", {{"server", "jp"}, {"port", "443"}}}};
  const json payload = mc::proxies_payload_for_compat(json{{"proxies", proxies}}, addresses);
  EXPECT_EQ(payload["groups"][0]["nodes"],
            json::parse(R"([{"delay":102,"name":"HK-1","port":8388,"server":"hk.example","type":"Shadowsocks"},
                            {"delay":null,"name":"JP-1","port":"443","server":"jp","type":"Vmess"},
                            {"delay":null,"name":"US-1","port":0,"server":"","type":"Trojan"}])"));
}

TEST(ProxyViews, SelectionChainsAndModes) {
  json chain = json::object();
  // This builds G0 to G9, each selecting the next, and G10 is added below with the node N. From G2
  // there are exactly nine groups up to N, so that lookup still arrives, while from G0 the limit
  // is used up at G9.
  for (int i = 0; i < 10; ++i) {
    chain["G" + std::to_string(i)] = entry("Selector", {"G" + std::to_string(i + 1)}, "G" + std::to_string(i + 1));
  }
  chain["G10"] = entry("Selector", {"N"}, "N");
  EXPECT_EQ(mc::resolve_proxy_now(chain, "G0"), "G9");  // nine groups followed, then the name
  EXPECT_EQ(mc::resolve_proxy_now(chain, "G2"), "N");
  const json cycle{{"X", entry("Selector", {"Y"}, "Y")}, {"Y", entry("Selector", {"X"}, "X")}};
  // Two groups that select each other end at the same limit. Which of the two names comes out
  // depends on the count of steps, so the check asks just for an end with some name.
  EXPECT_TRUE(mc::resolve_proxy_now(cycle, "X").has_value());

  const json proxies{{"proxies",
                      {{"PROXY", entry("Selector", {"DIRECT", "JP"}, "DIRECT")},
                       {"GLOBAL", entry("Selector", {"JP"}, "JP")},
                       {"Apps", entry("Selector", {"JP-2"}, "JP-2")},
                       {"Ads", entry("Selector", {"REJECT"}, "REJECT")}}}};
  EXPECT_EQ(mc::current_node_from_proxies_response(proxies, "Global"), "JP");
  EXPECT_EQ(mc::current_node_from_proxies_response(proxies, "rule"), "DIRECT");
  // The reader with no given order treats direct like a mode without a preferred group here and
  // takes the first group by byte order. Ads sorts before Apps, and it leads to REJECT.
  EXPECT_EQ(mc::current_node_from_proxies_response(proxies, "Direct"), "REJECT");  // first group in byte order
  // PROXY leads to the built-in DIRECT, so the ordered reader goes on to Apps, which has a real
  // node. On the same data the unordered reader above stops at DIRECT. When the listed groups lead
  // to nothing but built-in names, as in the next check, the first group's answer stands.
  EXPECT_EQ(mc::current_node_from_proxies_response_ordered(proxies, {"PROXY", "Apps"}, "rule"), "JP-2");
  EXPECT_EQ(mc::current_node_from_proxies_response_ordered(proxies, {"PROXY", "Ads"}, "rule"), "DIRECT");
  EXPECT_EQ(mc::current_node_from_proxies_response_ordered(proxies, {"Ads"}, "direct"), "REJECT");
  EXPECT_EQ(mc::current_node_from_proxies_response(json{{"proxies", 1}}, std::nullopt), std::nullopt);

  // The mode is trimmed and put in lower case, and it is found both inside a data wrapper and at
  // the top level. A blank or non-string mode counts as not known.
  EXPECT_EQ(mc::runtime_mode_from_configs(json{{"data", {{"mode", " Rule "}}}}), "rule");
  EXPECT_EQ(mc::runtime_mode_from_configs(json{{"mode", ""}}), std::nullopt);
  EXPECT_EQ(mc::runtime_mode_from_configs(json{{"mode", 1}}), std::nullopt);
  // The comparison ignores case but does not trim, and it takes whole names, so REJECT-DROP is not
  // treated as built in.
  for (const auto& [name, builtin] : std::vector<std::pair<const char*, bool>>{
           {"direct", true}, {"Pass", true}, {" DIRECT", false}, {"REJECT-DROP", false}, {"", false}}) {
    EXPECT_EQ(mc::is_builtin_proxy_name(name), builtin) << name;
  }
}

namespace {

// The node in use found as the connection summary first tries it: the first group's
// entries read one by one (from `proxies`, as GET /proxies/NAME would answer), kept only
// when they lead to a node that is not built in.
std::optional<std::string> walked_selection(const json& proxies, const std::vector<std::string>& names,
                                            const std::optional<std::string>& mode) {
  const auto first = mc::first_selection_group(names, mode);
  if (!first || !proxies.is_object()) return std::nullopt;
  json table = json::object();
  // Each round asks which entry is still needed to follow the selection and adds it to the table,
  // until none is wanted. The table then holds just the entries along the path, and the resolver
  // below works on it as it would on the full object.
  while (const auto wanted = mc::selection_entry_wanted(table, *first)) {
    const auto it = proxies.find(*wanted);
    // A wanted entry that is missing or not an object ends the walk without an answer. The last
    // condition keeps the loop finite: a round either adds a new key or leaves.
    if (it == proxies.end() || !it->is_object() || table.contains(*wanted)) return std::nullopt;
    table[*wanted] = *it;
  }
  auto node = mc::resolve_proxy_now(table, *first);
  // A built-in result is not an answer here, because the ordered reader would go on to other
  // groups in that case, and this walk has not read them.
  if (!node || mc::is_builtin_proxy_name(*node)) return std::nullopt;
  return node;
}

// The ways of finding the node in use, on the whole parsed body, on the selection view
// and entry by entry, for every mode and a few group orders; the first difference, or "".
std::string selection_difference(const std::string& body) {
  const json whole = quorvi::base::json_text::parse(body);
  json view = mc::proxies_selection_view(body);
  // The view skips most of the body but may not be more lenient than the full parse: text that one
  // of them refuses must be refused by the other.
  if (whole.is_discarded() != view.is_discarded()) return "one reading failed: " + body;
  // A body that is not JSON is carried as a plain string, on both sides alike, so that the readers
  // are also compared on an answer they cannot use.
  const json whole_reply{{"data", whole.is_discarded() ? json(body) : whole}};
  const json view_reply{{"data", view.is_discarded() ? json(body) : view}};
  const std::vector<std::vector<std::string>> orders{{"PROXY", "Apps"}, {"Ads", "G1", "PROXY"}, {"g0", "g1", "g2"}};
  for (const std::optional<std::string>& mode :
       {std::optional<std::string>(), std::optional<std::string>("rule"), std::optional<std::string>("global"),
        std::optional<std::string>("direct")}) {
    const auto a = mc::current_node_from_proxies_response(whole_reply, mode);
    const auto b = mc::current_node_from_proxies_response(view_reply, mode);
    if (a != b) return "mode " + mode.value_or("none") + " differs for " + body;
    for (const auto& names : orders) {
      const auto ordered = mc::current_node_from_proxies_response_ordered(whole_reply, names, mode);
      if (ordered != mc::current_node_from_proxies_response_ordered(view_reply, names, mode)) {
        return "ordered, mode " + mode.value_or("none") + " differs for " + body;
      }
      // The key is checked before the const lookup, because reading a missing key from a const
      // object is not allowed.
      const json* proxies = whole.is_object() && whole.contains("proxies") ? &whole["proxies"] : nullptr;
      // An empty walk is no difference, since the walk may give up where the full reading goes on.
      // A node that it does return must be the one the ordered reader finds.
      if (const auto walked = proxies ? walked_selection(*proxies, names, mode) : std::nullopt;
          walked && walked != ordered) {
        return "entry by entry, mode " + mode.value_or("none") + " differs for " + body;
      }
    }
  }
  return "";
}

// A random /proxies body written as text, so that it can repeat keys: entries that are
// groups or nodes or not objects, selections pointing anywhere, `all` of every shape,
// `now`/`all`/`proxies` keys nested where they do not count.
std::string random_proxies_body(std::mt19937& rng) {
  // Gives a number from 0 to n - 1, so n must be above zero. The slight unevenness of the
  // remainder does not matter for choosing test shapes.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The pool is small on purpose of the test: with up to eleven entries drawn from fourteen names,
  // repeated keys and selections that hit an existing entry are common. The last name holds a JSON
  // escape in its text, so the key has to be decoded before it can match.
  const std::vector<std::string> names{"PROXY", "GLOBAL", "Apps", "Ads",    "G1",     "g0",   "g1",
                                       "g2",    "HK",     "JP",   "DIRECT", "REJECT", "pass", "n\\u00e9"};
  const std::vector<std::string> types{"Selector",     "select",   "URLTest", "Fallback",
                                       "load-balance", "Relay",    "Smart",   "Direct",
                                       "Shadowsocks",  "selector", ""};
  auto name = [&] { return "\"" + names[pick(static_cast<int>(names.size()))] + "\""; };
  auto field = [&]() -> std::string {
    // Cases 6 and 7 put now, all and type one level too deep. A reader that took them for the
    // entry's own members would pick a wrong node and be caught by the comparison.
    switch (pick(9)) {
      case 0: return "\"now\":" + name();
      case 1: return "\"now\":" + std::string(pick(2) ? "null" : "7");
      case 2: return "\"type\":\"" + types[pick(static_cast<int>(types.size()))] + "\"";
      case 3: return "\"type\":[\"Selector\"]";
      case 4: return "\"all\":[" + std::string(pick(2) ? name() + "," + name() : "") + "]";
      case 5: return "\"all\":" + std::string(pick(2) ? "\"x\"" : "[[]]");
      case 6: return "\"extra\":{\"now\":" + name() + ",\"all\":[1],\"type\":\"Selector\"}";
      case 7: return "\"history\":[{\"now\":" + name() + "}]";
      default: return "\"alive\":true";
    }
  };
  auto entry = [&]() -> std::string {
    switch (pick(8)) {
      case 0: return "[1]";
      case 1: return "\"text\"";
      default: {
        std::string e = "{";
        // The counter runs down so that the comma is left out after the last field. Zero fields
        // give an empty object, and the same key may be drawn more than once.
        for (int i = pick(5); i > 0; --i) e += field() + (i > 1 ? "," : "");
        return e + "}";
      }
    }
  };
  auto proxies = [&] {
    std::string p = "{";
    for (int i = pick(12); i > 0; --i) p += name() + ":" + entry() + (i > 1 ? "," : "");
    return p + "}";
  };
  std::string body = "{";
  // Three of the six draws are plain bodies. The others repeat the proxies key, replace it with an
  // array, or place a decoy object with the same key in front of the real one.
  switch (pick(6)) {
    case 0: body += "\"proxies\":" + proxies() + ",\"proxies\":" + proxies(); break;
    case 1: body += "\"proxies\":" + proxies() + ",\"proxies\":[]"; break;
    case 2: body += "\"other\":{\"proxies\":" + proxies() + "},\"proxies\":" + proxies(); break;
    default: body += "\"proxies\":" + proxies();
  }
  return body + "}";
}

}  // namespace

TEST(ProxyViews, SelectionViewFindsTheSameNodeAsTheWholeBody) {
  // Broken bodies belong in this list as well: they pass when both readings refuse them together
  // and the lookups on the raw text agree.
  for (const std::string& body : std::vector<std::string>{
           R"({"proxies":{"PROXY":{"type":"Selector","all":["HK"],"now":"HK"},"HK":{"type":"Shadowsocks"}}})",
           R"({"proxies":{"PROXY":{"now":"Auto"},"Auto":{"type":"URLTest","all":["JP"],"now":"JP"}}})",
           R"({"proxies":{"PROXY":{"type":"Selector","all":[],"now":"DIRECT"},"G1":{"all":["x"],"now":"JP"}}})",
           R"({"proxies":{"PROXY":{"now":"HK"},"PROXY":{"now":"JP"}}})",  // a later entry wins
           R"({"proxies":{"PROXY":{"now":"HK","now":null}},"x":1})",      // a later member wins
           R"({"proxies":{"PROXY":{"now":"HK"}},"proxies":5})",           // no proxies object
           R"([{"proxies":{"PROXY":{"now":"HK"}}}])", R"("text")", "", "{", R"({"proxies":{"PROXY":{"now":"HK"}}} x)",
           std::string(200, '[') + std::string(200, ']'),  // nested past the reader's limit
       }) {
    EXPECT_EQ(selection_difference(body), "");
  }
  // The seed is fixed, so the case number in a failure message leads back to the same body on the
  // next run.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 3000; ++i) {
    const std::string difference = selection_difference(random_proxies_body(rng));
    // This asserts rather than expects, so the first difference ends the test instead of printing
    // up to 3000 bodies.
    ASSERT_EQ(difference, "") << "case " << i;
  }
}

TEST(ProxyViews, SelectionViewOfALargeProfileKeepsOnlyTheGroups) {
  json proxies = json::object();
  json global_all = json::array();
  for (int g = 0; g < 20; ++g) {
    json all = json::array();
    // Group g owns the nodes from g * 500 on and selects its g-th member, so the selected node
    // differs by group in both block and place. For group 3 that is 1500 + 3, node-1503.
    for (int i = g * 500; i < (g + 1) * 500; ++i) {
      const std::string node = "node-" + std::to_string(i);
      proxies[node] = json{{"type", "Shadowsocks"},
                           {"alive", true},
                           {"history", json::array({{{"delay", 12}}})},
                           {"name", node},
                           {"udp", true}};
      all.push_back(node);
    }
    const std::string group = g == 0 ? "PROXY" : "Group " + std::to_string(g);
    proxies[group] = json{{"type", "Selector"}, {"all", all}, {"now", all[static_cast<std::size_t>(g)]}};
    global_all.push_back(group);
  }
  proxies["GLOBAL"] = json{{"type", "Selector"}, {"all", global_all}, {"now", "Group 3"}};
  const std::string body = json{{"proxies", proxies}}.dump();
  EXPECT_EQ(selection_difference(body), "");
  const json view = mc::proxies_selection_view(body);
  // The 21 entries are PROXY, Group 1 to Group 19 and GLOBAL. The 10000 nodes are gone from the
  // view, which still resolves the same selections.
  EXPECT_EQ(view["proxies"].size(), 21u);
  // GLOBAL selects Group 3, which selects node-1503, so two steps are followed in the reduced
  // view.
  EXPECT_EQ(mc::current_node_from_proxies_response(json{{"data", view}}, "global"), "node-1503");
  EXPECT_EQ(mc::current_node_from_proxies_response_ordered(json{{"data", view}}, {"PROXY"}, "rule"), "node-0");
}

// The names are kept between polls; any change of the text, even one that keeps its
// size, is read again.
TEST(ProxyViews, GroupNamesFollowEveryChangeOfTheActiveConfiguration) {
  quorvi::recording::RecordingApp app;
  quorvi::AppState state;
  const std::filesystem::path file = quorvi::test::app_data_dir() / "groups.yaml";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next lookup reads the file.
  const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  state.runtime.core_manager.active_config_path = file.string();
  using Names = std::optional<std::vector<std::string>>;

  write("proxy-groups:\n  - {name: A}\n  - {name: PROXY}\n  - {name: GLOBAL}\n");
  // PROXY moves to the front although the file lists it second; the others keep the order of the
  // file. The repeated call checks that a kept answer equals a fresh one.
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"PROXY", "A", "GLOBAL"}));
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"PROXY", "A", "GLOBAL"}));
  // This text has the same length as the one before and differs in one letter, so comparing file
  // sizes would miss the change.
  write("proxy-groups:\n  - {name: B}\n  - {name: PROXY}\n  - {name: GLOBAL}\n");
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"PROXY", "B", "GLOBAL"}));
  write("proxy-groups:\n  - {name: B, hidden: true}\n");
  // A readable configuration with no visible groups gives an empty list, while text that cannot be
  // parsed gives no value at all. Callers can tell the two apart. The vector is spelled out
  // because empty braces could be taken for an empty optional.
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names(std::vector<std::string>{}));
  write("proxy-groups: [\n");
  EXPECT_EQ(mc::active_proxy_group_names(app, state), std::nullopt);
  write("proxy-groups:\n  - {name: B}\n");
  // The names come back once the text is valid again, so a failed reading must not stick, and the
  // names from before the failure must not return.
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"B"}));
  std::filesystem::remove(file);
  EXPECT_EQ(mc::active_proxy_group_names(app, state), std::nullopt);

  // A stored profile: its text is read only after a write, and every write is seen.
  auto saved = quorvi::profiles::save_subscription(std::nullopt, "proxy-groups:\n  - {name: C}\n", "Stored", nullptr);
  ASSERT_TRUE(saved) << saved.error();
  const std::string stored = saved->value("filePath", std::string());
  ASSERT_FALSE(stored.empty()) << saved->dump();
  state.runtime.core_manager.active_config_path = stored;
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"C"}));
  EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({"C"}));
  // Two writes of equal length follow each other, each with a lookup after it. One write would not
  // show whether the kept names are renewed again after the first change.
  for (const char* name : {"D", "E"}) {
    ASSERT_TRUE(quorvi::profiles::save_config_content(stored, std::string("proxy-groups:\n  - {name: ") + name + "}\n"));
    EXPECT_EQ(mc::active_proxy_group_names(app, state), Names({name}));
  }
}

TEST(ProxyViews, ProviderFilter) {
  const json payload{{"providers",
                      {{"a", {{"vehicleType", " HTTP "}}},
                       {"f", {{"vehicleType", "File"}}},
                       {"default", {{"vehicleType", "Compatible"}}},
                       {"i", {{"vehicleType", "Inline"}}},
                       {"s", {{"vehicle_type", "file"}}},
                       {"n", {{"name", " b "}, {"vehicleType", "Compatible"}}}}}};
  const auto keys = [](const json& p) {
    std::vector<std::string> out;
    // The default JSON object keeps its keys sorted, so the lists below are in name order whatever
    // order the payload was written in.
    for (const auto& [k, v] : p["providers"].items()) out.push_back(k);
    return out;
  };
  // Without a set of names the vehicle type decides: HTTP and file providers stay, compared after
  // trimming and without regard to case, under either spelling of the key.
  EXPECT_EQ(keys(mc::filter_provider_payload(payload, std::nullopt)), (std::vector<std::string>{"a", "f", "s"}));
  // With names the type no longer counts. Provider n stays because its inner name, trimmed, is
  // "b", although its type alone would drop it, and f goes although it is a file provider.
  EXPECT_EQ(keys(mc::filter_provider_payload(payload, std::set<std::string>{"a", "b"})),
            (std::vector<std::string>{"a", "n"}));
  // An empty set means that no provider is wanted and removes them all. It must not be confused
  // with having no set, which falls back to the vehicle type.
  EXPECT_EQ(keys(mc::filter_provider_payload(payload, std::set<std::string>{})), std::vector<std::string>{});
  EXPECT_EQ(mc::filter_provider_payload(json{{"providers", 1}}, std::nullopt), json({{"providers", 1}}));
}

// Reading the body with the filter gives what the whole parse followed by the filter
// gives, for usual and unusual shapes alike.
TEST(ProxyViews, ProviderBodyFilterMatchesTheWholeParse) {
  std::string deep = R"({"providers":{"default":{"vehicleType":"Compatible","proxies":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}}}";
  // Several bodies repeat a key, where the full parse lets the last one win. A filter that decides
  // while reading must therefore be able to undo a choice: provider a is first kept and then
  // dropped in one body, and the other way round in the next.
  const std::vector<std::string> bodies{
      R"({"providers":{"default":{"proxies":[{"name":"x","history":[]}],"vehicleType":"Compatible"},)"
      R"("a":{"proxies":[{"name":"y"}],"vehicleType":" HTTP "},"f":{"vehicleType":"File","name":" b "},)"
      R"("s":{"vehicle_type":"file"},"n":{"name":" b ","vehicleType":"Compatible","proxies":[1,2]},)"
      R"("v":{"vehicleType":7,"vehicle_type":"file"},"w":{"vehicleType":"Compatible","vehicleType":"http"},)"
      R"("z":3,"arr":["File"]},"version":"x"})",
      R"({"providers":{"a":{"vehicleType":"HTTP"},"a":{"vehicleType":"Compatible"}}})",
      R"({"providers":{"a":{"vehicleType":"Compatible"},"a":{"vehicleType":"File","x":{"y":[1]}}}})",
      R"({"providers":{"a":{"vehicleType":"File"}},"providers":{"b":{"vehicleType":"File"}}})",
      R"({"providers":[{"vehicleType":"File"}]})",
      R"({"providers":{}})",
      R"({"other":1})",
      R"([{"providers":{}}])",
      R"("text")",
      "not json",
      R"({"providers":{"a":{"vehicleType":"File"}})",
      "  ",
      deep,
  };
  const std::vector<std::optional<std::set<std::string>>> name_sets{
      std::nullopt, std::set<std::string>{}, std::set<std::string>{"a", "b", "default"}};
  for (const auto& body : bodies) {
    for (const auto& names : name_sets) {
      // This default is JSON null and is what a blank body must give. Text that cannot be parsed
      // is expected back as a plain string, and the filter is applied to the rest.
      json expected;
      if (!quorvi::base::text_util::is_blank(body)) {
        json parsed = quorvi::base::json_text::parse(body);
        expected = parsed.is_discarded() ? json(body) : mc::filter_provider_payload(std::move(parsed), names);
      }
      EXPECT_EQ(mc::filter_provider_body(body, names), expected)
          << body.substr(0, 120) << " with " << (names ? json(*names).dump() : "no names");
    }
  }
}

TEST(ControllerReplies, FailureTextsAndProbeMembers) {
  // The first usable text wins, with error ahead of the others, and it is trimmed. A non-string
  // text is passed over, but a blank string ends the search and leaves the fallback, with the
  // status added when it is not zero. Without an ok member the reply counts as failed.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"ok", true}, {"error", "x"}}, std::nullopt},
      {json{{"ok", false}, {"error", " boom "}, {"text", "t"}}, "boom"},
      {json{{"errorBody", "body"}}, "body"},
      {json{{"data", {{"error", "e"}, {"message", "m"}}}}, "e"},
      {json{{"data", {{"message", "Mihomo IPC request failed"}}}, {"status", 502}, {"statusText", ""}},
       "Mihomo IPC request failed"},
      {json{{"statusText", ""}, {"text", "later"}, {"status", 502}}, "F (HTTP 502)"},  // a blank first text stops
      {json{{"statusText", 5}, {"text", "t"}}, "t"},
      {json{{"status", 0}}, "F"},
      {json("x"), "F"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(mc::http_failure(reply, "F"), expected) << reply.dump();

  // The ok flag is dropped, and the other members pass through under their own names.
  EXPECT_EQ(mc::controller_probe_payload(json{{"controllerMode", "ipc"}, {"ok", true}, {"socketPath", "/s"}}),
            json({{"controllerMode", "ipc"}, {"socketPath", "/s"}}));
}

// --- GeoData patch against a stand-in profile store ------------------------------------

namespace {

// The test changes these fields to steer a patch and reads them back afterwards. The default
// report says that the reload was skipped because the core is not running, which the patch treats
// as success.
struct FakeProfiles {
  std::optional<std::string> active = "quorvi-db://p.yaml";
  std::string text;
  bool save_fails = false;
  json report = json{{"reloaded", false}, {"reason", "mihomo-not-running"}, {"skipped", true}};
  int saves = 0;
};

// The fakes take a pointer to the store and, where they need one, a path by value. A coroutine
// copies its parameters into its frame, so nothing here hangs on a temporary of the caller.
quorvi::Task<std::optional<std::string>> fake_active(FakeProfiles* p) { co_return p->active; }
quorvi::Task<quorvi::Result<ordered_json>> fake_read(FakeProfiles* p, std::string) {
  auto parsed = quorvi::base::yaml_text::parse(p->text);
  if (!parsed) co_return quorvi::fail(parsed.error().message);
  co_return std::move(*parsed);
}
quorvi::Task<quorvi::VoidResult> fake_save(FakeProfiles* p, std::string, ordered_json root) {
  // This fails before the text or the counter is touched, so saves counts just the writes that
  // went through.
  if (p->save_fails) co_return quorvi::fail("disk full");
  // The root is an ordered object, so the written text shows the order of keys that the patch
  // left. The tests on the profile text depend on this.
  auto text = quorvi::base::yaml_text::write(root);
  if (!text) co_return quorvi::fail(text.error());
  p->text = *text;
  ++p->saves;
  co_return quorvi::VoidResult{};
}
quorvi::Task<json> fake_refresh(FakeProfiles* p) { co_return p->report; }

std::string patch(FakeProfiles& profiles, const json& body) {
  quorvi::recording::RecordingApp app;
  mc::GeodataStore store;
  // The callbacks capture the profile by reference. That holds because block_on below runs the
  // patch to its end before this function returns.
  store.active_config = [&] { return fake_active(&profiles); };
  store.config_yaml = [&](std::string path) { return fake_read(&profiles, std::move(path)); };
  store.save_config_yaml = [&](std::string path, ordered_json root) {
    return fake_save(&profiles, std::move(path), std::move(root));
  };
  store.refresh = [&] { return fake_refresh(&profiles); };
  auto r = app.runtime().block_on(mc::patch_geodata_config(std::move(store), body));
  return r ? r->dump() : "err:" + r.error();
}

}  // namespace

TEST(GeodataPatch, WritesTheProfileAndAnswersLikeTheController) {
  FakeProfiles p;
  p.text = "a: 1\ngeox-url:\n  geoip: x\nz: 2\n";
  // The camel-case members of the request are written under the hyphenated keys of the
  // configuration. New keys go to the end and the existing ones stay where they are. The answer
  // copies a 204 of the controller, although no controller was asked.
  EXPECT_EQ(patch(p, json{{"geoAutoUpdate", true}, {"geoUpdateInterval", 24}}),
            R"({"data":null,"ok":true,"status":204,"statusText":"No Content","text":""})");
  EXPECT_EQ(p.text, "a: 1\ngeox-url:\n  geoip: x\nz: 2\ngeo-auto-update: true\ngeo-update-interval: 24\n");

  // Members apply in byte order: geodata-mode is appended, geodataMode (which wins)
  // replaces it in place, then removing geox-url moves the last entry into its place.
  patch(p, json{{"geoxUrl", nullptr}, {"geodata-mode", false}, {"geodataMode", true}});
  EXPECT_EQ(p.text, "a: 1\ngeodata-mode: true\nz: 2\ngeo-auto-update: true\ngeo-update-interval: 24\n");

  // Address objects take the core's key names.
  patch(p, json{{"geox-url", {{"geoip", "i"}, {"geosite", "s"}, {"mmdb", "m"}}}});
  // The members geoip and geosite become geo-ip and geo-site, while mmdb keeps its name. The
  // search covers this block alone, so its place in the file is not part of the check.
  EXPECT_NE(p.text.find("geox-url:\n  geo-ip: i\n  geo-site: s\n  mmdb: m\n"), std::string::npos) << p.text;

  // An empty profile becomes a mapping of the patched keys.
  FakeProfiles empty;
  patch(empty, json{{"geodataMode", true}});
  EXPECT_EQ(empty.text, "geodata-mode: true\n");
}

TEST(GeodataPatch, NoProfileFailedSaveAndFailedReload) {
  FakeProfiles none;
  none.active.reset();
  EXPECT_EQ(patch(none, json{{"geoAutoUpdate", true}}),
            R"({"data":{"message":"没有当前配置，无法保存 GeoData 设置"},"ok":false,"status":404,)"
            R"("statusText":"No active config","text":"没有当前配置，无法保存 GeoData 设置"})");
  // With no active profile the patch ends with a 404 reply before the store is written. The reply
  // is still a successful result, so a caller has to look at ok and not just at the error side.
  EXPECT_EQ(none.saves, 0);

  FakeProfiles broken;
  broken.text = "a: [1";
  // The open bracket makes the profile unreadable, and the patch ends with that error. Going on
  // with an empty mapping would replace the user's whole profile by the patched keys.
  EXPECT_TRUE(patch(broken, json{{"geoAutoUpdate", true}}).starts_with("err:"));
  broken.text = "a: 1\n";
  broken.save_fails = true;
  EXPECT_EQ(patch(broken, json{{"geoAutoUpdate", true}}), "err:disk full");

  FakeProfiles failing;
  failing.text = "a: 1\n";
  failing.report = json{{"configPath", "p"}, {"reloaded", false}, {"result", {{"error", "reload broke"}}}};
  // A reload that fails is a reply with status 500, unlike a failed save, which is an error of the
  // call. The reload's own error text becomes the message, and the full report is passed along.
  EXPECT_EQ(patch(failing, json{{"geoAutoUpdate", false}}),
            R"({"data":{"message":"reload broke","reload":{"configPath":"p","reloaded":false,)"
            R"("result":{"error":"reload broke"}}},"ok":false,"status":500,"statusText":"reload broke",)"
            R"("text":"reload broke"})");
  EXPECT_EQ(failing.text, "a: 1\ngeo-auto-update: false\n") << "saved before the reload";
  // The report has neither skipped nor an error text. Not reloaded without being skipped counts as
  // a failure, so the general message is used, which says that the settings were written but the
  // hot reload failed.
  failing.report = json{{"reloaded", false}};
  EXPECT_NE(patch(failing, json{{"geoAutoUpdate", true}}).find("GeoData 设置已写入，但热重载失败"), std::string::npos);
}
