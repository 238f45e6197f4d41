// The DNS client: its pure parts by table, and whole lookups against DNS servers run
// in this process on 127.0.0.1 (UDP and TCP on one port) and DoH through http-standin.
#include <utility>  // before Asio (Boost 1.74)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "net/dns_lookup.hpp"
#include "support/fake_dns.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace dns = quorvi::net::dns_lookup;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace quorvi::test;

namespace {

// IPv4 addresses come first, then IPv6, each in the order of the result, so expected lists must
// follow that order.
std::vector<std::string> to_text(const dns::LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ipv4) out.push_back(a.to_string());
  for (const auto& a : r.ipv6) out.push_back(a.to_string());
  return out;
}

quorvi::Result<dns::LookupResult> run_lookup(std::string host, std::vector<std::string> servers) {
  // Each lookup gets a Runtime of its own, and block_on turns the asynchronous lookup into a plain
  // call that returns its result or error.
  quorvi::Runtime runtime;
  return runtime.block_on(dns::lookup(runtime, std::move(host), std::move(servers)));
}

}  // namespace

// --- Pure parts ---------------------------------------------------------------------

TEST(DnsQuery, IsOneQuestionWithRecursionDesiredAndNoEdns) {
  // The trailing dots must vanish from the encoded name, while the upper-case letters stay as
  // given.
  auto q = dns::build_query("One.Test...", dns::kTypeAaaa);
  ASSERT_TRUE(q) << q.error();
  const std::string& m = q->message;
  // The ID is not a fixed value, so it is compared with the one the query reports; the remaining
  // bytes can be compared literally.
  EXPECT_EQ(m.substr(0, 2), u16(q->id));
  // After the ID come the flags 0x0100 (recursion desired), a question count of 1 and three zero
  // counts; the zero additional count is what rules out an EDNS record. The name is
  // length-prefixed labels ended by a zero byte, followed by type 28 (AAAA) and class 1 (IN).
  EXPECT_EQ(m.substr(2), bytes({0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x03One\x04Test" + bytes({0, 0, 28, 0, 1}));
}

TEST(DnsQuery, RefusesMalformedNamesBeforeAnyPacket) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, one of 61 and three dots make 253. Adding one "a" below gives 254 with a
  // last label of 62, so that name can fail only for its total length.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');  // 253 bytes
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(dns::build_query(longest, 1));
  EXPECT_TRUE(dns::build_query(label63 + ".test", 1));
  // In order: a name too long as a whole, an empty label in the middle, a label of 64, a non-ASCII
  // letter, nothing at all, nothing but dots, and an empty first label.
  for (const std::string& bad : {longest + "a", std::string("a..b.test"), label64 + ".test", std::string("tést"),
                                 std::string(""), std::string("..."), std::string(".a")}) {
    auto q = dns::build_query(bad, 1);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error(), dns::kInvalidName) << bad;
  }
}

// Each row feeds one raw response to parse_response and checks two things apart from each other:
// whether the response was accepted and which addresses were collected. Refused responses can
// still leave addresses behind.
TEST(DnsResponse, AcceptsOnlyWellFormedAnswersAndKeepsTheirAddresses) {
  auto q = dns::build_query("one.test", 1);
  ASSERT_TRUE(q);
  const std::string& m = q->message;
  struct Case {
    const char* what;
    std::string response;
    bool accepted;
    std::vector<std::string> found;
    bool check_id = true;
  };
  // The literal is split because "\x03f" would be read as one hex escape. 0xC0 0x0C is a
  // compression pointer to offset 12, right after the header, where the question's name starts, so
  // the target is foo.one.test.
  const std::string cname = record(5,
                                   "\x03"
                                   "foo\xC0\x0C");
  std::string other_id = answer_to(m, {a_record(1, 2, 3, 4)});
  // XOR with a nonzero value always changes the byte, so the ID cannot match by luck.
  other_id[1] = static_cast<char>(other_id[1] ^ 0x5A);
  std::string qr_clear = answer_to(m, {a_record(1, 2, 3, 4)});
  // Byte 2 is the first flags byte and its top bit is QR; clearing it turns the answer into a
  // query.
  qr_clear[2] = static_cast<char>(qr_clear[2] & 0x7F);
  // The top two bits of a label byte choose its form: 00 is a length and 11 a pointer. 0x40 has
  // 01, which is neither.
  std::string bad_label = answer_to(m, {a_record(1, 2, 3, 4)}) + bytes({0x40});
  // Byte 7 is the low byte of the answer count. Without raising it the parser would have no reason
  // to look at the appended byte.
  bad_label[7] = 2;  // a second record whose name starts with a 64..191 byte
  // Here the message ends after the first half of a pointer, so reading the second half would run
  // past the end.
  std::string cut_pointer = answer_to(m, {a_record(9, 9, 9, 9)}) + bytes({0xC0});
  cut_pointer[7] = 2;
  // The two rows with bare headers mark the lower size limit: 12 bytes with all counts zero are
  // accepted even without a question, and 11 bytes are refused. An A record with 16 data bytes is
  // skipped by its length, and the record after it is still read.
  const std::vector<Case> cases = {
      {"CNAME then A", answer_to(m, {cname, a_record(192, 0, 2, 10)}), true, {"192.0.2.10"}},
      {"A with RDLENGTH 16 passed over",
       answer_to(m, {record(1, std::string(16, '\1')), a_record(1, 2, 3, 4)}),
       true,
       {"1.2.3.4"}},
      {"AAAA",
       answer_to(m, {record(28, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))}),
       true,
       {"2001:db8::1"}},
      {"other class passed over", answer_to(m, {record(1, bytes({1, 2, 3, 4}), 3)}), true, {}},
      {"RCODE 3", answer_to(m, {}, 0x80, 3), false, {}},
      {"QR clear", qr_clear, false, {}},
      {"TC set", answer_to(m, {a_record(1, 2, 3, 4)}, 0x82), false, {}},
      {"ID mismatch", other_id, false, {}},
      {"ID mismatch, not compared", other_id, true, {"1.2.3.4"}, false},
      {"64..191 byte in a name keeps earlier addresses", bad_label, false, {"1.2.3.4"}},
      {"pointer without its second byte", cut_pointer, false, {"9.9.9.9"}},
      {"12 bytes, nothing else", m.substr(0, 2) + bytes({0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), true, {}},
      {"11 bytes", m.substr(0, 2) + bytes({0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}), false, {}},
      {"RDATA past the end", answer_to(m, {a_record(1, 2, 3, 4)}).substr(0, m.size() + 14), false, {}},
  };
  for (const auto& c : cases) {
    // The result must be fresh for each row, since parse_response adds to it even when it then
    // answers false.
    dns::LookupResult r;
    EXPECT_EQ(dns::parse_response(c.response, c.check_id, q->id, r), c.accepted) << c.what;
    EXPECT_EQ(to_text(r), c.found) << c.what;
  }
}

TEST(DnsNameservers, ReadTheCoreNotation) {
  using K = dns::Nameserver::Kind;
  struct Case {
    const char* text;
    std::optional<K> kind;
    std::string where;  // address:port, or the URL
  };
  const std::vector<Case> cases = {
      {" 8.8.8.8 #proxy ", K::Udp, "8.8.8.8:53"},
      {"udp://127.0.0.1:5353", K::Udp, "127.0.0.1:5353"},
      {"udp://[2001:db8::1]", K::Udp, "2001:db8::1:53"},
      {"2001:db8::1", K::Udp, "2001:db8::1:53"},
      {"[2001:db8::1]:5353", K::Udp, "2001:db8::1:5353"},
      {"tcp://127.0.0.1:5354", K::Tcp, "127.0.0.1:5354"},
      {"https://127.0.0.1:8443/dns-query#h3", K::Https, "https://127.0.0.1:8443/dns-query"},
      {"https://", K::Https, "https://"},
      {"system", K::System, ""},
      {"system://", K::System, ""},
      {"dhcp://en0", K::System, ""},
      {"tls://1.1.1.1", std::nullopt, ""},
      {"quic://1.1.1.1", std::nullopt, ""},
      {"udp://tls://1.1.1.1", std::nullopt, ""},
      {"dns.example", std::nullopt, ""},
      {"tcp://dns.example", std::nullopt, ""},
      {"1.2.3.4:99999", std::nullopt, ""},
      {"  #only a comment", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto ns = dns::parse_nameserver(c.text);
    ASSERT_EQ(ns.has_value(), c.kind.has_value()) << c.text;
    // A refused entry has nothing more to compare; the assertion above has already checked that
    // refusal was expected.
    if (!ns) continue;
    EXPECT_EQ(ns->kind, *c.kind) << c.text;
    if (ns->kind == K::Https) {
      EXPECT_EQ(ns->url, c.where) << c.text;
    } else if (ns->kind != K::System) {
      // Address and port are joined without brackets, which is why the table shows
      // "2001:db8::1:53" for an IPv6 server.
      EXPECT_EQ(ns->address.address.to_string() + ":" + std::to_string(ns->address.port), c.where) << c.text;
    }
  }
}

TEST(DnsDoh, UrlAddsTheMessageAsUnpaddedUrlSafeBase64) {
  const std::string message = bytes({0xFB, 0xFF, 0x01});
  // The bytes FB FF 01 split into the 6-bit values 62, 63, 60 and 1, which are "-_8B" in the
  // URL-safe alphabet.
  EXPECT_EQ(dns::doh_url("https://d/dns-query", message), "https://d/dns-query?dns=-_8B");
  // A URL that already has a query gets "&" instead of "?". The single byte FF gives the values 63
  // and 48, "_w", with no "==" after it.
  EXPECT_EQ(dns::doh_url("https://d/q?a=1", bytes({0xFF})), "https://d/q?a=1&dns=_w");
}

TEST(DnsPolicy, KeysMatchAsTheCoreReadsThem) {
  struct Case {
    const char* key;
    const char* host;
    bool matches;
  };
  // "+." covers the name itself and any depth below it, "*." exactly one label more, and a leading
  // "." any depth but not the name itself. A plain key must equal the whole host. Matches keep to
  // label borders, so "+.test" does not take "atest". Letter case, outer blanks of the key and
  // trailing dots of the host do not count.
  const Case cases[] = {
      {"+.TEST", "test.", true},
      {"+.test", "a.b.test", true},
      {"+.test", "atest", false},
      {"*.test", "a.test", true},
      {"*.test", "test", false},
      {"*.test", "a.b.test", false},
      {".test", "a.b.test", true},
      {".test", "test", false},
      {"geosite:cn", "geosite:cn", false},
      {"rule-set:x", "x", false},
      {" One.Test ", "one.test..", true},
      {"one.test", "two.one.test", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::policy_matches(c.key, c.host), c.matches) << c.key << " / " << c.host;
}

// --- Lookups against servers in this process ----------------------------------------

TEST(DnsLookup, TruncatedUdpAnswerIsAskedAgainOverTcpWithTheSameId) {
  // Declared before the server because the handler refers to it; destruction runs in reverse, so
  // the server goes first.
  std::vector<std::string> forty;
  for (int i = 1; i <= 40; ++i) forty.push_back(a_record(192, 0, 2, i));
  FakeDns server([&](const std::string& q, bool tcp) {
    if (qtype(q) != 1) return answer_to(q, {});
    // 0x82 sets the QR and TC bits: the UDP reply is empty and marked as truncated, so the forty
    // addresses can only have come over TCP.
    return tcp ? answer_to(q, forty) : answer_to(q, {}, 0x82);
  });
  auto found = run_lookup("big.test", {"udp://" + server.address()});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->ipv4.size(), 40u);
  EXPECT_EQ(found->ipv4.back().to_string(), "192.0.2.40");
  const auto queries = server.queries();
  // Exactly two questions: UDP, then TCP. A third would mean a repeated UDP question or an AAAA
  // question that was not needed once A had found addresses.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].second);
  EXPECT_TRUE(queries[1].second);
  // The whole messages are equal, so the retry reuses the ID instead of building a new query.
  EXPECT_EQ(queries[0].first, queries[1].first);
}

TEST(DnsLookup, AsksForAaaaOnlyWhenANamedNothingAndKeepsTheAError) {
  // An empty but valid reply to the A question is what makes the client go on to AAAA.
  FakeDns v6([](const std::string& q, bool) {
    if (qtype(q) == 1) return answer_to(q, {});
    return answer_to(q, {record(28, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))});
  });
  auto found = run_lookup("v6.test", {v6.address()});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(to_text(*found), std::vector<std::string>{"2001:db8::1"});

  // RCODE 3 goes out for both question types, and the lookup reports it as an unparsable answer.
  // The server below sends valid replies without records and gets a different error, so the two
  // cases stay distinct.
  FakeDns nx([](const std::string& q, bool) { return answer_to(q, {}, 0x80, 3); });
  auto failed = run_lookup("nx.test", {nx.address()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dns::kUnparsable);

  FakeDns empty([](const std::string& q, bool) { return answer_to(q, {}); });
  failed = run_lookup("none.test", {empty.address()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dns::kNoAddresses);
}

TEST(DnsLookup, AFailingServerHandsOverToTheNextOne) {
  FakeDns good([](const std::string& q, bool) { return answer_to(q, {a_record(192, 0, 2, 10)}); });
  int closed_port = 0;
  {
    // Opening a server and letting it go at the end of the block yields a port that was free a
    // moment ago, where no DNS server answers any more.
    FakeDns gone([](const std::string&, bool) { return std::string(); });
    closed_port = gone.port();
  }
  auto found = run_lookup("one.test", {"127.0.0.1:" + std::to_string(closed_port), "tcp://" + good.address()});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(to_text(*found), std::vector<std::string>{"192.0.2.10"});

  // A list with only unsupported entries is an error. It does not fall back to the system
  // resolver, as an empty list does.
  auto none = run_lookup("one.test", {"tls://127.0.0.1", "quic://127.0.0.1", "dns.example"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), dns::kNoSupportedServer);
}

TEST(DnsLookup, SilentServerTimesOutPerQuestionAndBadNamesSendNothing) {
  FakeDns silent([](const std::string&, bool) { return std::string(); });
  auto bad = run_lookup("a..b.test", {silent.address()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), dns::kInvalidName);
  // This must be checked before the next lookup, which sends its questions to the same server.
  EXPECT_TRUE(silent.queries().empty());

  // A steady clock, since a change of the wall clock would distort the measured time. With 4 s for
  // each question two of them take 8 s; the lower bound leaves 100 ms of slack.
  const auto started = std::chrono::steady_clock::now();
  auto failed = run_lookup("one.test", {silent.address()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dns::kTimedOut);
  // Two questions (A, then AAAA), each with its own limit.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 11500ms);  // a third question would take 12 s; a loaded machine may add a second
}

TEST(DnsLookup, SystemResolverAnswersWhenNoServerIsGiven) {
  auto found = run_lookup("localhost", {});
  ASSERT_TRUE(found) << found.error();
  // Only membership is checked, because the machine may map localhost to further addresses.
  EXPECT_NE(std::find(found->ipv4.begin(), found->ipv4.end(), boost::asio::ip::address_v4::loopback()),
            found->ipv4.end());
  // "system" in a list is the same resolver.
  found = run_lookup("localhost", {"system"});
  ASSERT_TRUE(found) << found.error();
}

TEST(DnsLookup, DohSpeaksGetWithoutTheEnvironmentProxyAndChecksStatusAndSize) {
  // This query serves only to build a well-formed answer; the lookup makes its own, with its own
  // ID.
  auto q = dns::build_query("one.test", 1);
  ASSERT_TRUE(q);
  // DoH compares no ID, so one fixed answer serves every question.
  const std::string fixed = answer_to(q->message, {a_record(192, 0, 2, 10)});
  // The two body sizes sit on either side of the limit: 65535 bytes, the most a 16-bit length can
  // express, and one byte more.
  quorvi::test::Standin doh(json::array({
                                {{"path", "/dns-query"}, {"body_b64", quorvi::base::base64::encode(fixed)}},
                                {{"path", "/big"}, {"body_bytes", 65536}},
                                {{"path", "/edge"}, {"body_bytes", 65535}},
                            }),
                            {.https = true});
  ::setenv("QUORVI_TEST_CA_FILE", quorvi::test::test_certificates().ca.c_str(), 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);

  // Both proxy variables point at port 1 on the loopback address, so the lookup can succeed only
  // by connecting to the server directly.
  auto found = run_lookup("one.test", {doh.tls_url("/dns-query")});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(to_text(*found), std::vector<std::string>{"192.0.2.10"});
  const auto requests = doh.log("request");
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first["method"], "GET");
  const std::string query = first["query"].get<std::string>();
  ASSERT_TRUE(query.starts_with("dns=")) << query;
  // The search starts at 4 to step over the "=" of "dns=". Finding none of the three characters
  // after it shows the URL-safe alphabet without padding.
  EXPECT_EQ(query.find_first_of("=+/", 4), std::string::npos) << query;
  bool accept = false;
  for (const auto& h : first["headers"]) accept |= h[0] == "Accept" && h[1] == "application/dns-message";
  EXPECT_TRUE(accept);

  auto missing = run_lookup("one.test", {doh.tls_url("/nothing")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "DoH HTTP 404");
  auto big = run_lookup("one.test", {doh.tls_url("/big")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "HTTP response is too large");
  // The largest DNS message is read whole (and then refused as a DNS answer).
  auto edge = run_lookup("one.test", {doh.tls_url("/edge")});
  ASSERT_FALSE(edge);
  // The error comes from the DNS parser and not from the size check, which proves that 65535 bytes
  // are still within the limit.
  EXPECT_EQ(edge.error(), dns::kUnparsable);
}

TEST(DnsLookup, DevtoolPrintsTheAddressesOrTheError) {
  FakeDns server([](const std::string& q, bool) {
    return qtype(q) == 1 ? answer_to(q, {a_record(192, 0, 2, 10)}) : answer_to(q, {});
  });
  const std::string devtool = quorvi::test::program("quorvi-devtool").string();
  quorvi::test::RunOptions options;
  options.env["https_proxy"] = "http://127.0.0.1:1";
  // The server entry is passed as a single argument, with its blank and "#proxy" comment, so the
  // tool has to accept the same notation as the parser.
  auto ok = quorvi::test::run({devtool, "dns-lookup", "one.test", " udp://" + server.address() + " #proxy"}, options);
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Both keys are printed even when a list is empty, in compact JSON ended by a newline.
  EXPECT_EQ(ok.out, "{\"ipv4\":[\"192.0.2.10\"],\"ipv6\":[]}\n");
  // On failure the exit status is 1 and the plain error text goes to standard error.
  auto bad = quorvi::test::run({devtool, "dns-lookup", "one.test", "tls://127.0.0.1"}, options);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, std::string(dns::kNoSupportedServer) + "\n");
}
