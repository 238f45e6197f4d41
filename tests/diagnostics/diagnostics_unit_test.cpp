// The judging pieces of the network diagnostics, in process: verdicts, regions, the
// Netflix page analysis, ping output and the `ip` JSON output (captured from the real
// tools).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/media_streaming.hpp"
#include "diagnostics/netflix.hpp"
#include "diagnostics/route_trace.hpp"
#include "net/fetch.hpp"

using nlohmann::json;
namespace media = quorvi::diagnostics::media_streaming;
namespace netflix = quorvi::diagnostics::netflix;
namespace rt = quorvi::diagnostics::route_trace;

// The order of the checks shows where two signs meet. Status 451 with "captcha" is unknown, so a
// challenge outranks the status; "cf-chl-x and unsupported_country" is restricted, so a
// restriction marker outranks the challenge. Markers match in either letter case.
TEST(AccessVerdict, RestrictedMarkersThenChallengesThenStatus) {
  struct Case {
    long status;
    std::string body;
    std::string verdict;
  };
  // Without a marker the status decides: 200 and 204 are reachable, 451 is restricted, and 404 and
  // 500 stay unknown because an error page says nothing about the region.
  const std::vector<Case> cases = {
      {200, "ok", "reachable"},
      {204, "", "reachable"},
      {451, "neutral", "restricted"},
      {404, "", "unknown"},
      {500, "", "unknown"},
      {200, R"({"error":"UNSUPPORTED_COUNTRY"})", "restricted"},
      {403, "Not available in your location", "restricted"},
      {200, "<title>Just a moment...</title>", "unknown"},
      {451, "captcha", "unknown"},
      {200, "cf-chl-x and unsupported_country", "restricted"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::access_verdict(c.status, c.body), c.verdict) << c.body;
}

TEST(FirstRegexCapture, FirstPatternWithGroupOneWinsTrimmed) {
  constexpr std::string_view youtube[] = {R"re("GL"\s*:\s*"([A-Z]{2})")re", R"re("countryCode"\s*:\s*"([A-Z]{2})")re"};
  EXPECT_EQ(media::first_regex_capture(R"({"GL": "US"})", youtube), "US");
  // "GL":"x" does not fit the two capital letters the first pattern asks for, so the search moves
  // on to the second pattern and finds JP.
  EXPECT_EQ(media::first_regex_capture(R"({"countryCode":"JP","GL":"x"})", youtube), "JP");
  EXPECT_EQ(media::first_regex_capture("nothing", youtube), std::nullopt);
  // The first pattern is not a valid expression, and the second matches the "b" with its group
  // unset. Neither may end the search: the third captures "  US " with its spaces, which trimming
  // turns into "US".
  constexpr std::string_view odd[] = {"(unclosed", "(a)?b", R"re(x\s*=(\s*\w+\s*);)re"};
  EXPECT_EQ(media::first_regex_capture("b x =  US ;", odd), "US") << "a refused pattern and an unset group are passed";
}

// Members are looked up in a fixed order, and the first one present is used even when its type is
// wrong. With isoCountryCode 7 and countryCode "JP" the region stays empty instead of falling back
// to JP.
TEST(Abema, FirstMemberPresentDecides) {
  struct Case {
    std::string body;
    bool available;
    std::optional<std::string> region;
  };
  // Region and availability are read separately. A JP region alone means available, but
  // isAvailable false overrides it, and isAvailable is taken before available when both are there.
  // The text "yes" is no boolean and does not make a US reply available.
  const std::vector<Case> cases = {
      {R"({"isoCountryCode":"jp"})", true, "JP"},
      {R"({"isAvailable":false,"countryCode":"JP"})", false, "JP"},
      {"not json", false, std::nullopt},
      {R"({"isoCountryCode":7,"countryCode":"JP"})", false, std::nullopt},
      {R"({"isoCountryCode":7,"available":true})", true, std::nullopt},
      {R"({"country":"us","isAvailable":"yes"})", false, "US"},
      {R"({"available":true,"isAvailable":false,"country":"JP"})", false, "JP"},
  };
  for (const auto& c : cases) {
    const auto [available, region] = media::abema_decision(c.body);
    EXPECT_EQ(available, c.available) << c.body;
    EXPECT_EQ(region, c.region) << c.body;
  }
}

// Equal verdicts stay as they are. Reachable with failed or restricted gives partial, while
// restricted with failed gives unknown, since one side settled nothing.
TEST(ChatGpt, TwoVerdictsCombineInEitherOrder) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"reachable", "reachable", "reachable"},    {"reachable", "failed", "partial"},
      {"restricted", "reachable", "partial"},     {"failed", "failed", "failed"},
      {"restricted", "restricted", "restricted"}, {"failed", "unknown", "unknown"},
      {"restricted", "failed", "unknown"},
  };
  for (const auto& [a, b, combined] : cases) {
    // Both orders are tried because the two checks have no fixed rank; a rule that looked at just
    // one side first would fail one of these lines.
    EXPECT_EQ(media::combine_chatgpt(a, b), combined) << a << " " << b;
    EXPECT_EQ(media::combine_chatgpt(b, a), combined) << b << " " << a;
  }
}

TEST(ServicePages, YouTubeAndBbcRecords) {
  // Wraps a page as a successful fetch. The "boom" row passes a failure instead, so both sides of
  // FetchResult go through the record builders.
  auto page = [](long status, std::string text) { return media::FetchResult(media::Page{status, std::move(text)}); };
  struct Case {
    json record;
    bool available, full;
    std::string message;
    json region;
  };
  // Availability and full support are separate: "hello" proves that YouTube answers but leaves
  // Premium unknown, so available is true and full is false. The region is still read from an HTTP
  // 500 page, where "DE" is kept. The BBC rows report "UK" whatever the page says, and a 302 with
  // "outside" counts as a region limit, not as an HTTP error.
  const std::vector<Case> cases = {
      {media::youtube_record(page(200, R"("GL":"US" YouTube Premium isn't available)"), 1), false, false,
       "YouTube Premium 区域不支持", "US"},
      {media::youtube_record(page(200, "ad-free"), 1), true, true, "支持 YouTube Premium", nullptr},
      {media::youtube_record(page(200, "hello"), 1), true, false, "YouTube 可访问，Premium 状态未知", nullptr},
      {media::youtube_record(page(500, R"("country":"DE")"), 1), false, false, "YouTube Premium HTTP 500", "DE"},
      {media::youtube_record(quorvi::fail("boom"), 1), false, false, "YouTube Premium 检测失败: boom", nullptr},
      {media::bbc_record(page(200, "Unavailable"), 1), false, false, "BBC iPlayer 区域限制", "UK"},
      {media::bbc_record(page(200, "{}"), 1), true, true, "BBC iPlayer 可用", "UK"},
      {media::bbc_record(page(302, "outside"), 1), false, false, "BBC iPlayer 区域限制", "UK"},
      {media::bbc_record(page(404, ""), 1), false, false, "BBC iPlayer HTTP 404", "UK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record["available"], c.available) << c.record;
    EXPECT_EQ(c.record["fullSupport"], c.full) << c.record;
    EXPECT_EQ(c.record["message"], c.message);
    EXPECT_EQ(c.record["region"], c.region) << c.record;
    // Resolved is true even for the "boom" row: a failed fetch is not reported as a failed name
    // lookup by these builders.
    EXPECT_EQ(c.record["dnsStatus"], json({{"resolved", true}}));
    // Five members are compared above; the count catches an added or lost one without fixing the
    // sixth.
    EXPECT_EQ(c.record.size(), 6u);
  }
}

TEST(Netflix, HexEscapesDecodeToUtf8) {
  EXPECT_EQ(netflix::decode_js_hex_escapes(R"(a\x22b)"), "a\"b");
  // The two digits are a code point, not a raw byte: E9 becomes U+00E9, which UTF-8 writes as C3
  // A9.
  EXPECT_EQ(netflix::decode_js_hex_escapes(R"(caf\xe9)"), "caf\xC3\xA9");
  // Digits may mix upper and lower case. The second escape has one digit before the text ends, so
  // it is left as written and nothing is read past the end.
  EXPECT_EQ(netflix::decode_js_hex_escapes(R"(\xFf\x4)"), "\xC3\xBF\\x4");
  // "g" is no hex digit, so that escape stays whole. In the doubled backslash the first one is
  // plain text and does not protect the second, so \x41 after it still becomes "A".
  EXPECT_EQ(netflix::decode_js_hex_escapes(R"(\x4g \\x41)"), "\\x4g \\A");
}

TEST(Netflix, PageAnalysis) {
  const std::string id = "81280792";
  // Builds a page around the data object. The key itself contains quotes, so dump() escapes them,
  // and the analysis has to find the title's entry in that escaped form.
  auto page = [&](std::string_view key, const json& tracks, std::string extra = "") {
    const json data = {{"models", {{"graphql", {{"data", {{std::string(key), {{"mediaTracks", tracks}}}}}}}}}};
    return "Netflix " + extra + "<script>netflix.reactContext = " + data.dump() + ";</script>";
  };
  using O = netflix::Outcome;
  struct Case {
    long status;
    std::string body;
    O outcome;
  };
  const std::string show = R"(Show:{"videoId":81280792})";
  // Page content comes before the status: a 404 with media tracks is available, while a 404 with
  // an empty track list is known but not available. An empty list on a 200 page that names a
  // country still counts as available, with "gb" raised to "GB". "Oh No!" means not available. An
  // error title or a page without the expected parts gives an error instead of a verdict, even
  // though its status is 200. The last row needs the hex escapes decoded before the country can be
  // found.
  const std::vector<Case> cases = {
      {200, page(show, {1}), {true, true, std::nullopt, std::nullopt}},
      {404, page(R"(Movie:{"videoId":81280792})", {{"a", 1}}), {true, true, std::nullopt, std::nullopt}},
      {200, page(show, json::array(), R"("requestCountry":{"id":"gb"})"), {true, true, "GB", std::nullopt}},
      {404, page(show, json::array()), {true, false, std::nullopt, std::nullopt}},
      {200, "netflix 81280792 Oh No!", {true, false, std::nullopt, std::nullopt}},
      {500, "netflix", {false, false, std::nullopt, "HTTP 500"}},
      {200, "a page about something else", {false, false, std::nullopt, "Netflix页面结构变化，无法判定"}},
      {200, "<title>Netflix - Error</title> 81280792", {false, false, std::nullopt, "Netflix页面结构变化，无法判定"}},
      {200, R"(netflix 81280792 data-country="DE")", {true, true, "DE", std::nullopt}},
      {200, R"(netflix 81280792 "originalUrl":"/jp-en/title/1")", {true, true, "JP", std::nullopt}},
      {200, R"(netflix 81280792 \x22countryCode\x22:\x22FR\x22)", {true, true, "FR", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(netflix::netflix_analyze_response(c.status, c.body, id), c.outcome) << c.body;
}

TEST(Netflix, TwoTitlesCombine) {
  // The four states a title can be in: available, answered but blocked, failed with a reason, and
  // failed without one. The table pairs them because the messages depend on which title is in
  // which state.
  const netflix::Outcome available{true, true, "US", std::nullopt};
  const netflix::Outcome blocked{true, false, std::nullopt, std::nullopt};
  const netflix::Outcome down{false, false, std::nullopt, "refused"};
  const netflix::Outcome silent{false, false, std::nullopt, std::nullopt};
  struct Case {
    netflix::Outcome own, licensed;
    bool available, full;
    std::string message;
  };
  // Full support follows the licensed title alone, so blocked or down with an available licensed
  // title is still full. Down with blocked is a plain "no", as the licensed title did answer;
  // swapped, it is a failed check. With two failures a given reason is preferred over a missing
  // one, from whichever title has it, and the general text is used when neither has one.
  const std::vector<Case> cases = {
      {available, available, true, true, "解锁所有内容"},
      {available, blocked, true, false, "仅支持自制剧"},
      {available, down, true, false, "仅支持自制剧"},
      {blocked, available, true, true, "解锁非自制剧"},
      {down, available, true, true, "解锁非自制剧"},
      {down, blocked, false, false, "不支持"},
      {blocked, blocked, false, false, "不支持"},
      {blocked, down, false, false, "检测失败: refused"},
      {blocked, silent, false, false, "检测失败: 非自制剧检测失败"},
      {down, silent, false, false, "检测失败: refused"},
      {silent, down, false, false, "检测失败: refused"},
      {silent, silent, false, false, "检测失败: 未知错误"},
  };
  for (const auto& c : cases) {
    const json r = netflix::combine(c.own, c.licensed, 5);
    EXPECT_EQ(r["available"], c.available) << r;
    EXPECT_EQ(r["fullSupport"], c.full) << r;
    EXPECT_EQ(r["message"], c.message) << r;
  }
  EXPECT_EQ(netflix::combine(blocked, available, 5)["region"], "US")
      << "the licensed title's region when the own has none";
}

TEST(BodyText, ByteOrderMarkWinsOverTheCharset) {
  // The length is passed because the text contains zero bytes, which would end it early. The
  // literal is split after the mark, since the "a" would otherwise be read as a further digit of
  // the \xFE escape. The declared utf-8 charset loses to the little-endian mark.
  EXPECT_EQ(quorvi::net::fetch::decode_body_text(std::string("\xFF\xFE"
                                                             "a\0b\0",
                                                             6),
                                                 "text/html; charset=utf-8"),
            "ab");
  // The big-endian mark puts the high byte first: 00 61 is "a". No content type is needed.
  EXPECT_EQ(quorvi::net::fetch::decode_body_text(std::string("\xFE\xFF\0a", 4), ""), "a");
  // The UTF-8 mark overrides latin-9, under which FF would be a letter. As UTF-8 it is invalid and
  // turns into U+FFFD, the bytes EF BF BD; the mark itself is dropped.
  EXPECT_EQ(quorvi::net::fetch::decode_body_text("\xEF\xBB\xBFx\xFF", "text/plain; charset=latin-9"), "x\xEF\xBF\xBD");
}

// Real iputils output, LC_ALL=C.
constexpr std::string_view kHeader = "PING 203.0.113.2 (203.0.113.2) from 192.0.2.2 : 56(84) bytes of data.\n";
// A router's reply starts with a capital "From" and has no time, while an echo reply says "from"
// after the byte count. The header contains "from" too, followed by our own source address, which
// must not be taken for an answer.
constexpr std::string_view kExceeded = "From 192.0.2.1 icmp_seq=1 Time to live exceeded\n";
constexpr std::string_view kEcho = "64 bytes from 203.0.113.2: icmp_seq=1 ttl=62 time=0.099 ms\n";
constexpr std::string_view kStats =
    "\n--- 203.0.113.2 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 0.099/0.099/0.099/0.000 ms\n\n";
constexpr std::string_view kDenied =
    "\nping: socktype: SOCK_RAW\nping: socket: Operation not permitted\nping: => missing cap_net_raw+p capability "
    "or setuid?\n";

TEST(RouteTrace, PingOutputReadsWhoAnswered) {
  const std::string target = "203.0.113.2";
  struct Case {
    std::string output;
    rt::Attempt attempt;
  };
  auto with = [](std::optional<std::string> ip, std::optional<double> t, bool reached, bool denied) {
    rt::Attempt a;
    a.ip = std::move(ip);
    a.time_ms = t;
    a.reached = reached;
    a.permission_denied = denied;
    return a;
  };
  const std::vector<Case> cases = {
      {std::string(kHeader) + std::string(kExceeded) + std::string(kStats),
       with("192.0.2.1", std::nullopt, false, false)},
      {std::string(kHeader) + std::string(kEcho) + std::string(kStats), with(target, 0.099, true, false)},
      {std::string(kHeader) + "64 bytes from 198.51.100.9: icmp_seq=1 ttl=62 time<1 ms\r\n",
       with("198.51.100.9", 1.0, false, false)},
      {"64 bytes from host.test (203.0.113.2): icmp_seq=1 ttl=62 time=5 ms", with(target, 5.0, true, false)},
      {std::string(kHeader) + std::string(kStats), with(std::nullopt, std::nullopt, false, false)},
      {std::string(kDenied), with(std::nullopt, std::nullopt, false, true)},
      {"ping: bind icmp socket: Permission denied\n", with(std::nullopt, std::nullopt, false, true)},
      {std::string(kExceeded) + "Operation not permitted", with("192.0.2.1", std::nullopt, false, false)},
      {"From 999.1.1.1 icmp_seq=1 Time to live exceeded\n" + std::string(kEcho), with(target, 0.099, true, false)},
      {"64 bytes from 203.0.113.2: time=1.2.3 ms", with(target, std::nullopt, true, false)},
  };
  for (const auto& c : cases) {
    const rt::Attempt a = rt::parse_ping_output(c.output, target);
    EXPECT_EQ(a.ip, c.attempt.ip) << c.output;
    EXPECT_EQ(a.time_ms, c.attempt.time_ms) << c.output;
    EXPECT_EQ(a.reached, c.attempt.reached) << c.output;
    EXPECT_EQ(a.permission_denied, c.attempt.permission_denied) << c.output;
  }
}

TEST(RouteTrace, HopTallyCountsTheFirstAnsweringAddressOnly) {
  auto attempt = [](std::optional<std::string> ip, std::optional<double> t, bool reached) {
    rt::Attempt a;
    a.ip = std::move(ip);
    a.time_ms = t;
    a.reached = reached;
    return a;
  };
  rt::HopTally router_then_target;
  // The attempt has no time of its own, so the second argument, 7.5 ms, is used in its place.
  router_then_target.add(attempt("192.0.2.1", std::nullopt, false), 7.5);
  router_then_target.add(attempt("203.0.113.2", 0.1, true), 1);
  router_then_target.add(attempt("203.0.113.2", 0.2, true), 1);
  // The target's two answers set reached but are not added to the router's numbers. Received is
  // therefore 1 of 3 sent, and the loss is 2 / 3, or 66.67 percent. The text can be compared whole
  // because the JSON library writes the keys sorted.
  EXPECT_EQ(
      router_then_target.reply(1, 3).dump(),
      R"({"avg":7.5,"ip":"192.0.2.1","loss":66.66666666666667,"max":7.5,"min":7.5,"reached":true,"received":1,"sent":3,"ttl":1})");
  rt::HopTally silent;
  // Nobody answered, so the 1000 ms must not show up as a time: minimum, average and maximum are
  // null and the loss is 100.
  silent.add(attempt(std::nullopt, std::nullopt, false), 1000);
  EXPECT_EQ(
      silent.reply(3, 1).dump(),
      R"({"avg":null,"ip":null,"loss":100.0,"max":null,"min":null,"reached":false,"received":0,"sent":1,"ttl":3})");
  rt::HopTally all;
  // Times read from the output win over the 9 passed along: 0.5 + 0.25 + 1.0 is 1.75, and a third
  // of it is 0.5833.
  for (double t : {0.5, 0.25, 1.0}) all.add(attempt("192.0.2.1", t, false), 9);
  EXPECT_EQ(
      all.reply(2, 3).dump(),
      R"({"avg":0.5833333333333334,"ip":"192.0.2.1","loss":0.0,"max":1.0,"min":0.25,"reached":false,"received":3,"sent":3,"ttl":2})");
}

TEST(RouteTrace, IpJsonOutputGivesThePhysicalSource) {
  const std::string jr = "[json.exception.parse_error.101]";
  struct Case {
    std::string routes;
    std::string result;  // the device, or the start of the error
  };
  // Tunnel devices are skipped by name, as are routes whose dev is absent or not text, until
  // wlp2s0 is left. "tu" is accepted, being shorter than the "tun" prefix. Blank lines after the
  // JSON are fine, but a warning there is a parse error.
  const std::vector<Case> routes = {
      {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])"
       "\n\n",
       "eth0"},
      {"[]\n\n", "physical_interface_unavailable"},
      {"{}\n\n", "physical_interface_unavailable"},
      {R"([{"dst":"default","dev":"mihomo"},{"dst":"default","dev":"tun0"},{"dst":"default","dev":"utun3"},)"
       R"({"dst":"default","dev":"tap1"},{"dst":"default","dev":"clash0"},{"dst":"default"},{"dev":7},)"
       R"({"dst":"default","dev":"wlp2s0"}])"
       "\n\n",
       "wlp2s0"},
      {R"([{"dev":"tu"}])"
       "\n",
       "tu"},
      {"[]\nWarning: something odd\n", jr},
  };
  for (const auto& c : routes) {
    const auto got = rt::default_route_device(c.routes);
    // The start is compared because the parser's message continues with a position and details
    // after its identifier.
    EXPECT_TRUE((got ? *got : got.error()).starts_with(c.result)) << c.routes << " -> " << (got ? *got : got.error());
  }
  // The first address has host scope and the second is a number instead of text, so the third is
  // the one to return.
  const std::string addr =
      R"([{"ifindex":2,"ifname":"eth0","addr_info":[{"family":"inet","local":"10.0.0.5","prefixlen":8,"scope":"host"},)"
      R"({"family":"inet","local":7,"scope":"global"},{"family":"inet","local":"192.0.2.2","prefixlen":24,"scope":"global"}]}])"
      "\n\n";
  EXPECT_EQ(rt::global_ipv4(addr), "192.0.2.2");
  EXPECT_EQ(rt::global_ipv4(R"([{"ifname":"eth0","addr_info":[]}])"), quorvi::fail("physical_interface_unavailable"));
  EXPECT_EQ(rt::global_ipv4("[]\n"), quorvi::fail("physical_interface_unavailable"));
}

TEST(RouteTrace, ProbeRequestsAreCheckedAndClamped) {
  struct Case {
    json members;
    std::string result;  // "ttl count timeout" or the error
  };
  const json base = {{"target", "203.0.113.2"}, {"source", "192.0.2.2"}};
  auto with = [&](json extra) {
    json m = base;
    m.update(extra);
    return m;
  };
  const std::vector<Case> cases = {
      {base, "1 3 1000"},
      {with({{"ttl", 0}, {"count", 0}, {"timeoutMs", 0}}), "1 1 200"},
      {with({{"ttl", 99}, {"count", 9}, {"timeoutMs", 9000}}), "24 3 2000"},
      {with({{"ttl", 2.5}, {"count", -1}, {"timeoutMs", "500"}}), "1 3 1000"},
      {with({{"ttl", 40}, {"timeoutMs", 50}}), "24 3 200"},
      {with({{"target", "198.20.0.1"}, {"source", "0.1.2.3"}}), "1 3 1000"},
      {with({{"target", "127.0.0.1"}}), "invalid_probe_address"},
      {with({{"target", "224.0.0.1"}}), "invalid_probe_address"},
      {with({{"target", "0.0.0.0"}}), "invalid_probe_address"},
      {with({{"target", "198.19.0.1"}}), "invalid_probe_address"},
      {with({{"target", "x"}}), "invalid_probe_address"},
      {with({{"target", 7}}), "invalid_probe_address"},
      {with({{"source", "0.0.0.0"}}), "invalid_probe_address"},
      {with({{"source", "127.0.0.5"}}), "invalid_probe_address"},
      {{{"target", "203.0.113.2"}}, "invalid_probe_address"},
  };
  for (const auto& c : cases) {
    const auto r = rt::read_probe_request(json::array({c.members}));
    const std::string got =
        r ? std::to_string(r->ttl) + " " + std::to_string(r->count) + " " + std::to_string(r->timeout_ms) : r.error();
    EXPECT_EQ(got, c.result) << c.members;
  }
  // With no argument there is no object to read, and the same error is expected as for a bad
  // address.
  EXPECT_EQ(rt::read_probe_request(json::array()), quorvi::fail("invalid_probe_address"));
}

TEST(RouteTrace, HostNameRule) {
  EXPECT_TRUE(rt::valid_host_name("trace.test"));
  EXPECT_TRUE(rt::valid_host_name("a-b.c9"));
  // 63 characters is the longest label DNS allows; the 64-character one below is refused.
  EXPECT_TRUE(rt::valid_host_name(std::string(63, 'a') + ".test"));
  for (const std::string& bad :
       {std::string(), std::string("-a.test"), std::string("a-.test"), std::string("a_b.test"), std::string("a..b"),
        std::string(64, 'a') + ".test", std::string("caf\xC3\xA9.test"), std::string(254, 'a')}) {
    EXPECT_FALSE(rt::valid_host_name(bad)) << bad;
  }
}
