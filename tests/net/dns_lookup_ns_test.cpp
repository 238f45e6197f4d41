// `quorvi-devtool dns-lookup` against private unbound servers on their usual ports, inside a network
// and mount namespace of the test's own (scripts/netns-session.sh), where 127.0.0.1 is
// also the system resolver's server.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/unbound.hpp"

using namespace quorvi::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome devtool(std::vector<std::string> args) {
  args.insert(args.begin(), {program("quorvi-devtool").string(), "dns-lookup"});
  RunOptions options;
  options.env["https_proxy"] = "http://127.0.0.1:1";
  options.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  const auto r = run(args, options);
  return {r.status, r.out, r.err};
}

std::string found(const json& v4, const json& v6 = json::array()) {
  return json{{"ipv4", v4}, {"ipv6", v6}}.dump() + "\n";
}

}  // namespace

TEST(DnsLookupInNamespace, DevtoolAsksEveryKindOfServer) {
  if (!std::getenv("QUORVI_TEST_NETNS")) {
    const char* why = std::getenv("QUORVI_TEST_NETNS_SKIP");
    GTEST_SKIP() << (why ? why : "runs only through scripts/netns-session.sh");
  }
  // U answers on the system resolver's port and 5353 (and DNS over HTTPS on 8443); T
  // speaks TCP only, so a name only T knows shows that the question went over TCP.
  std::vector<std::string> u_data = {"one.test. A 192.0.2.10", "entry.test. A 11.22.33.44",
                                     "fakeip.test. A 198.18.0.5", "v6.test. AAAA 2001:db8::1"};
  json forty = json::array();
  for (int i = 1; i <= 40; ++i) {
    u_data.push_back("big.test. A 192.0.2." + std::to_string(100 + i));
    forty.push_back("192.0.2." + std::to_string(100 + i));
  }
  Unbound u({.name = "unbound-u", .ports = {53, 5353}, .https_port = 8443, .data = u_data});
  Unbound t({.name = "unbound-t",
             .ports = {5354},
             .udp = false,
             .data = {"one.test. A 192.0.2.10", "entry.test. A 11.22.33.45"}});
  // unbound cannot answer an HTTP error or an oversized body: a stand-in does.
  Standin doh(json::array({{{"path", "/big"}, {"body_bytes", 65536}}}), {.http = false, .https = true});
  const std::string h = std::to_string(doh.tls_port());

  const std::string one = found({"192.0.2.10"});
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Row> rows = {
      {{"one.test", "127.0.0.1:5353"}, 0, one},
      {{"one.test", " udp://127.0.0.1:5353 #proxy"}, 0, one},
      {{"one.test", "tcp://127.0.0.1:5354"}, 0, one},
      {{"one.test", "https://127.0.0.1:8443/dns-query"}, 0, one},
      {{"big.test", "127.0.0.1:5353"}, 0, found(forty)},
      {{"v6.test", "127.0.0.1:5353"}, 0, found(json::array(), {"2001:db8::1"})},
      {{"nx.test", "127.0.0.1:5353"}, 1, "DNS 响应无法解析\n"},
      {{"one.test", "tls://127.0.0.1", "quic://127.0.0.1", "dns.example"}, 1, "配置中没有受支持的 DNS 服务器\n"},
      {{"one.test", "127.0.0.1:5399", "127.0.0.1:5353"}, 0, one},
      {{"one.test", "https://127.0.0.1:" + h + "/nothing"}, 1, "DoH HTTP 404\n"},
      {{"one.test", "https://127.0.0.1:" + h + "/big"}, 1, "HTTP response is too large\n"},
      {{"one.test"}, 0, one},
      {{"nosuch.test"}, 1, std::string(gai_strerror(EAI_NONAME)) + "\n"},
  };
  for (const auto& row : rows) {
    const auto r = devtool(row.args);
    EXPECT_EQ(r.status, row.status) << row.args.front() << " " << (row.args.size() > 1 ? row.args[1] : "");
    EXPECT_EQ(row.status == 0 ? r.out : r.err, row.out) << row.args.front() << " " << r.err;
  }
  // The client never repeats a UDP question: the second one is the truncated answer's
  // retry over TCP.
  int big_questions = 0;
  for (const auto& line : u.queries()) big_questions += line.ends_with(" big.test. A IN");
  EXPECT_EQ(big_questions, 2);

  // A UDP server that never answers: both questions run out their time. A bad name
  // sends nothing at all.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string s = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto bad = devtool({"a..b.test", s});
  EXPECT_EQ(bad.err, "域名格式无效\n");
  char buf[64];
  EXPECT_LT(::recv(silent, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing was sent";
  const auto started = std::chrono::steady_clock::now();
  const auto slow = devtool({"one.test", s});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.err, "DNS 查询超时\n");
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 11500ms);  // a third question would take 12 s; the tool's start on a loaded machine can take seconds
  ::close(silent);
}
