// The iperf3 wire pieces in process: cookies, JSON framing, the server's reading of a
// client's parameters, results in both directions and the sampler's edges.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "throughput/iperf/discovery.hpp"
#include "throughput/iperf/engine.hpp"

using namespace quorvi::throughput::iperf::engine;
using nlohmann::json;

namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

void write_length(int fd, std::uint32_t length) {
  const unsigned char head[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  ASSERT_TRUE(write_all(fd, head, 4));
}

}  // namespace

TEST(IperfWire, CookieIsThirtySixAlphabetCharactersAndAZero) {
  const Cookie cookie = make_cookie();
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_NE(std::string_view("abcdefghijklmnopqrstuvwxyz234567").find(cookie[i]), std::string_view::npos);
  }
  EXPECT_EQ(cookie[36], '\0');
  EXPECT_NE(make_cookie(), cookie);
}

TEST(IperfWire, JsonMessagesAreFramedCompactAndSorted) {
  SocketPair pair;
  ASSERT_TRUE(write_json(pair.a, json{{"time", 2}, {"len", 131072}}));
  char head[4];
  ASSERT_TRUE(read_exact(pair.b, head, 4));
  std::string text(static_cast<unsigned char>(head[3]), '\0');
  ASSERT_TRUE(read_exact(pair.b, text.data(), text.size()));
  EXPECT_EQ(text, R"({"len":131072,"time":2})");

  for (std::uint32_t bad : {0u, 1048577u}) {
    write_length(pair.a, bad);
    auto read = read_json(pair.b);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid JSON length " + std::to_string(bad));
  }
}

TEST(IperfWire, ServerErrorAndItsTexts) {
  SocketPair pair;
  ASSERT_TRUE(write_server_error(pair.a));
  unsigned char bytes[9];
  ASSERT_TRUE(read_exact(pair.b, bytes, 9));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 9), std::string("\xFE\0\0\0\x0D\0\0\0\0", 9));
  EXPECT_EQ(error_text(13), "an option is not supported by the server");
  EXPECT_EQ(error_text(121), "the server is busy running a test");
  EXPECT_EQ(error_text(7), "server error 7");
}

TEST(IperfWire, ServerReadsClientParameters) {
  struct Case {
    json params;
    std::string error;  // empty: accepted
    std::uint32_t parallel = 1;
    std::uint64_t len = 131072;
    std::uint32_t time = 10;
    std::uint64_t stream_limit = 0;
  };
  const Case cases[] = {
      {{{"parallel", 0}}, "", 1},
      {{{"parallel", 500}}, "", 128},
      {{{"parallel", 2.9}, {"len", 0}}, "", 2, 131072},
      {{{"len", 16777217}}, "", 1, 131072},
      {{{"len", 4096}, {"time", -3}, {"num", 8192}}, "", 1, 4096, 0, 8192},
      {{{"time", 0}, {"num", 0}}, "unbounded test rejected"},
      {{{"time", 0}, {"num", 1000000}, {"parallel", 3}}, "", 3, 131072, 0, 333334},
      {{{"time", 0}, {"len", 1000}, {"blockcount", 9}}, "", 1, 1000, 0, 9000},
      {{{"time", 5000}}, "", 1, 131072, 3600},
      {{{"udp", true}}, "unsupported test mode"},
      {{{"bidirectional", true}}, "unsupported test mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto options = read_session_options(c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->parallel, c.parallel);
    EXPECT_EQ(options->len, c.len);
    EXPECT_EQ(options->time, c.time);
    EXPECT_EQ(options->stream_limit, c.stream_limit);
  }
}

TEST(IperfWire, ResultsGoOutWithConstantsAndComeBackAsReports) {
  EXPECT_EQ(results_json(true, {{1, 500, 2.0}}).dump(),
            R"({"cpu_util_system":0,"cpu_util_total":0,"cpu_util_user":0,"sender_has_retransmits":0,)"
            R"("streams":[{"bytes":500,"end_time":2.0,"errors":0,"id":1,"jitter":0,"omitted_errors":0,)"
            R"("omitted_packets":0,"packets":0,"retransmits":-1,"start_time":0}]})");
  EXPECT_EQ(results_json(false, {})["sender_has_retransmits"], -1);

  const auto reports = parse_reports(json::parse(
      R"({"streams":[{"id":3,"bytes":10,"start_time":2,"end_time":1},{"id":1.5,"bytes":-4,"end_time":2.5}]})"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, 3u);
  EXPECT_EQ(reports[0].seconds, 0.0);
  EXPECT_EQ(reports[1].id, 0u);
  EXPECT_EQ(reports[1].bytes, 0u);
  EXPECT_EQ(reports[1].seconds, 2.5);
  EXPECT_TRUE(parse_reports(json::parse(R"({"streams":{}})")).empty());

  EXPECT_EQ(stream_id(0), 1u);
  EXPECT_EQ(stream_id(1), 3u);
  EXPECT_EQ(stream_id(2), 4u);
}

TEST(IperfWire, RatesAreZeroWithoutTime) {
  EXPECT_EQ((Interval{1.0, 1.0, 100}.to_json()["bitsPerSecond"]), 0.0);
  TestResult result;
  result.received_bytes = 1000;
  result.received_seconds = 2.0;
  const json j = result.to_json();
  EXPECT_EQ(j["senderBitsPerSecond"], 0.0);
  EXPECT_EQ(j["receiverBitsPerSecond"], 4000.0);
}

TEST(IperfWire, SamplerFinishedEarlyHasNoInterval) {
  auto counters = std::make_shared<Counters>();
  counters->counter = 1000;
  Sampler sampler({counters}, 0, nullptr);
  EXPECT_TRUE(sampler.finish().empty());
}

TEST(IperfWire, SendingStreamStopsAtItsByteLimit) {
  SocketPair pair;
  int copy = ::dup(pair.a);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    DataStream stream(Fd(copy), 0);
    stream.start(true, 131072, stop, 1000000);
    std::size_t received = 0;
    std::vector<char> buffer(1 << 16);
    while (received < 1000000) {
      const ssize_t n = ::recv(pair.b, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0);
      received += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stream.counters()->counter.load(), 1000000u);
    stop->store(true);
  }
}

TEST(IperfDiscovery, AnswersOnlyLocalSources) {
  using quorvi::throughput::iperf::discovery::is_local_source;
  for (const char* local : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.20", "127.0.0.1", "169.254.3.4",
                            "fd00::1", "fe80::1", "::1"}) {
    EXPECT_TRUE(is_local_source(local)) << local;
  }
  for (const char* outside : {"172.32.0.1", "8.8.8.8", "192.169.0.1", "2001:db8::1", "", "not an address"}) {
    EXPECT_FALSE(is_local_source(outside)) << outside;
  }
  EXPECT_EQ(quorvi::throughput::iperf::discovery::device_id().size(), 32u);
}
