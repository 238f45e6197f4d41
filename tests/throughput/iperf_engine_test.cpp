// The iperf3 wire pieces in process: cookies, JSON framing, the server's reading of a
// client's parameters, the client's reading of a server's state bytes, results in both
// directions, the sampler's edges, the data streams' counting, the service's reading of
// the page's arguments and the discovery filters.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "throughput/iperf/discovery.hpp"
#include "throughput/iperf/engine.hpp"
#include "throughput/iperf/mod.hpp"

using namespace quorvi::throughput::iperf::engine;
using nlohmann::json;

namespace {

// A connected pair of Unix stream sockets: what is written to one end is read at the other, so the
// wire functions run without a network. The struct owns both descriptors, so whoever else wants to
// close one needs a duplicate of it.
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

// Sends a big-endian length with no body behind it, so a test can announce a size that it never
// delivers; 1048577 goes out as the bytes 00 10 00 01.
void write_length(int fd, std::uint32_t length) {
  const unsigned char head[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(write_all(fd, head, 4));
}

}  // namespace

TEST(IperfWire, CookieIsThirtySixAlphabetCharactersAndAZero) {
  const Cookie cookie = make_cookie();
  for (std::size_t i = 0; i < 36; ++i) {
    // The view over the literal leaves out its terminating zero, so a zero among the 36 characters
    // counts as not found and fails here.
    EXPECT_NE(std::string_view("abcdefghijklmnopqrstuvwxyz234567").find(cookie[i]), std::string_view::npos);
  }
  EXPECT_EQ(cookie[36], '\0');
  // The server tells its session's connections from foreign ones by cookie, so two calls must not
  // give the same one.
  EXPECT_NE(make_cookie(), cookie);
}

TEST(IperfWire, JsonMessagesAreFramedCompactAndSorted) {
  SocketPair pair;
  ASSERT_TRUE(write_json(pair.a, json{{"time", 2}, {"len", 131072}}));
  char head[4];
  ASSERT_TRUE(read_exact(pair.b, head, 4));
  // The expected text has 23 bytes, so the last byte of the big-endian head holds the whole
  // length.
  std::string text(static_cast<unsigned char>(head[3]), '\0');
  ASSERT_TRUE(read_exact(pair.b, text.data(), text.size()));
  // The keys went in as time, len and come out sorted, because a json object keeps its members in
  // key order.
  EXPECT_EQ(text, R"({"len":131072,"time":2})");

  // The two lengths just outside the accepted range. No body follows either of them, so the
  // refusal has to come from the head alone; waiting for the announced bytes would block the test.
  for (std::uint32_t bad : {0u, 1048577u}) {
    write_length(pair.a, bad);
    auto read = read_json(pair.b);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid JSON length " + std::to_string(bad));
  }
}

TEST(IperfWire, JsonOfTheLargestLengthIsRead) {
  SocketPair pair;
  const json big = std::string(kMaxJsonLength - 2, 'x');  // with its quotes: exactly the limit
  // Written from a second thread because a message of this size can outgrow the socket buffer: the
  // write then blocks until the other end is read, and a single thread would wait for itself.
  std::thread writer([&] { EXPECT_TRUE(write_json(pair.a, big)); });
  auto read = read_json(pair.b);
  writer.join();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, big);
}

// Plays the server for run_client once per case: accept, read the cookie, send the case's bytes. A
// state is one signed byte, so FD reads as -3. FE (-2) is followed by two big-endian 32-bit
// numbers, the first being the error code: 79 hex is 121, the busy text, and 0D is 13, the
// unsupported option.
TEST(IperfWire, ClientReadsTheServersStateBytes) {
  struct Case {
    std::string bytes;  // what the server sends after the cookie
    std::string error;
  };
  // The cases starting with FE pass their length of 9 explicitly, since a plain literal would end
  // at its first zero byte.
  const Case cases[] = {
      {"\x0F", "unexpected state 15"},
      {"\x03", "unexpected state 3"},
      {"\xFD", "unexpected state -3"},
      {"\xFF", "the server is busy running a test"},
      {"\x0B", "the server has terminated"},
      {std::string("\xFE\0\0\0\x79\0\0\0\0", 9), "the server is busy running a test"},
      {std::string("\xFE\0\0\0\x0D\0\0\0\x05", 9), "an option is not supported by the server"},
      {std::string("\xFE\0\0\0\x07\0\0\0\0", 9), "server error 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for the
    // client.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Filled by the server thread and looked at after the join, which makes the access at the end
    // free of a race.
    std::string cookie(kCookieSize, '\0');
    // The listener is already listening when this thread starts, so the client can connect even
    // before accept is reached.
    std::thread server([&] {
      const int control = ::accept(listener, nullptr, nullptr);
      ASSERT_GE(control, 0);
      EXPECT_TRUE(read_exact(control, cookie.data(), cookie.size()));
      EXPECT_TRUE(write_all(control, c.bytes.data(), c.bytes.size()));
      // Keeping the connection open makes the client end because of the bytes it was sent, not
      // because the peer closed.
      char ignored;
      (void)::recv(control, &ignored, 1, 0);  // until the client hangs up
      ::close(control);
    });
    CancelHandle cancel;
    auto outcome =
        run_client("127.0.0.1", ntohs(address.sin_port), ClientConfig{}, nullptr, cancel, std::make_shared<Record>());
    server.join();
    ::close(listener);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(cookie.back(), '\0');
  }
}

// Called without a code, write_server_error sends state -2, then 13, then a zero as the second
// number, nine bytes in all. Codes without a text of their own, such as 7, are shown by number.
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

// Runs read_session_options over a table of parameters. Values that can be made usable are
// adjusted, the others are refused with a text and the iperf3 code the peer will get.
TEST(IperfWire, ServerReadsClientParameters) {
  // The defaults from parallel onwards are the options expected when the client leaves a parameter
  // out, so a row names just what differs.
  struct Case {
    json params;
    std::string error;  // empty: accepted
    std::int32_t code = 0;  // the iperf3 error code of a refusal
    std::uint32_t parallel = 1;
    std::uint64_t len = 131072;
    std::uint32_t time = 10;
    // Bytes one stream may send before it stops; 0 means that the time alone bounds the test.
    std::uint64_t stream_limit = 0;
  };
  const std::string streams = "number of parallel streams too large (maximum = 128)";
  const std::string block = "block size too large (maximum = 1048576 bytes)";
  // Fractions are cut, so 128.5 streams pass as 128, and a len of 0 means the default. A byte
  // total is shared out rounded up: 1000000 over 3 streams gives 333334 each. A block count is
  // multiplied by the length: 9 blocks of 1000 give 9000. A time of 5000 is capped at 3600 and -3
  // becomes 0, which is accepted because num still ends the test; with neither there would be no
  // end. For UDP the block size is judged before the mode, so 65508 gets the size error.
  const Case cases[] = {
      {{{"parallel", 0}}, "", 0, 1},
      {{{"parallel", 128}, {"len", 1048576}, {"reverse", true}}, "", 0, 128, 1048576},
      {{{"parallel", 129}}, streams, kErrorStreams},
      {{{"parallel", 500}}, streams, kErrorStreams},
      {{{"parallel", 128.5}}, "", 0, 128},
      {{{"parallel", 2.9}, {"len", 0}}, "", 0, 2, 131072},
      {{{"len", 1048577}}, block, kErrorBlockSize},
      {{{"len", 16777216}, {"parallel", 128}}, block, kErrorBlockSize},
      {{{"len", 1e300}}, block, kErrorBlockSize},
      {{{"len", 4096}, {"time", -3}, {"num", 8192}}, "", 0, 1, 4096, 0, 8192},
      {{{"time", 0}, {"num", 0}}, "unbounded test rejected", kErrorUnsupported},
      {{{"time", 0}, {"num", 1000000}, {"parallel", 3}}, "", 0, 3, 131072, 0, 333334},
      {{{"time", 0}, {"len", 1000}, {"blockcount", 9}}, "", 0, 1, 1000, 0, 9000},
      {{{"time", 5000}}, "", 0, 1, 131072, 3600},
      {{{"udp", true}}, "unsupported test mode", kErrorUnsupported},
      {{{"udp", true}, {"len", 65507}}, "unsupported test mode", kErrorUnsupported},
      {{{"udp", true}, {"len", 65508}}, "block size invalid (maximum = 65507 bytes)", kErrorUdpBlockSize},
      {{{"bidirectional", true}}, "unsupported test mode", kErrorUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto options = read_session_options(c.params);
    // A refusal carries no options, so the case ends after its text and code.
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().text, c.error);
      EXPECT_EQ(options.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_EQ(options->parallel, c.parallel);
    EXPECT_EQ(options->len, c.len);
    EXPECT_EQ(options->time, c.time);
    EXPECT_EQ(options->stream_limit, c.stream_limit);
  }
}

namespace {

// Collects the failures the server reports. The callbacks arrive while the test thread is busy or
// waiting, so the list is touched under the mutex alone.
struct FailureLog : ServerListener {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> failures;
  void on_test_started(const std::string&, bool, std::uint32_t, std::uint32_t) override {}
  void on_interval(const Interval&) override {}
  void on_test_finished(const std::string&, const TestResult&) override {}
  void on_test_failed(const std::string&, const std::string& error) override {
    std::lock_guard lock(mutex);
    failures.push_back(error);
    changed.notify_all();
  }
  // Waits up to five seconds for failure number index, counted from 0. The condition is tested
  // before the first wait, so a failure reported earlier is not missed, and a timeout gives
  // "(none)" so that the comparison fails with a readable value instead of hanging.
  std::string wait_failure(std::size_t index) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return failures.size() > index; });
    return failures.size() > index ? failures[index] : "(none)";
  }
};

// A control connection to the server on loopback that has sent its cookie.
int open_control(std::uint16_t port, const Cookie& cookie) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(write_all(fd, cookie.data(), cookie.size()));
  // Bounds every later read on this socket, so a server that neither answers nor closes fails the
  // test instead of stalling it. The caller owns the returned descriptor and closes it.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Gathers bytes until recv returns 0 or an error. A receive timeout ends the loop as well, so an
// empty result does not by itself prove that the server hung up.
std::string read_until_closed(int fd) {
  std::string got;
  char buffer[64];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// Puts a length in front of a body without comparing the two, which lets a case announce more than
// it sends.
std::string framed(std::uint32_t length, std::string body) {
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                  static_cast<char>(length)};
  return out + body;
}

}  // namespace

TEST(IperfWire, ServerRefusesBadPeerInputAndStaysFree) {
  auto log = std::make_shared<FailureLog>();
  auto server = Server::start(0, true, log);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // Builds the nine bytes of a refusal: state -2, the code as a big-endian 32-bit number whose
  // three high bytes are zero, and four zero bytes. The explicit 4 keeps the zeros of the literal.
  const auto server_error = [](char code) { return std::string("\xFE\0\0\0", 4) + code + std::string(4, '\0'); };
  struct Case {
    std::string sent;  // after the server's PARAM_EXCHANGE
    std::string error;
    std::string reply;  // what the server writes before it hangs up
  };
  // Input that cannot be read as a JSON message is answered with a bare hang-up; parameters that
  // can be read but not accepted get a server error first. The 1048577 case sends its head and
  // nothing more, so the server must refuse without waiting for a body.
  const Case cases[] = {
      {framed(0, ""), "invalid JSON length 0", ""},
      {framed(1048577, ""), "invalid JSON length 1048577", ""},
      {framed(5, "nope!"), "invalid JSON message", ""},
      {framed(12, R"({"udp":true})"), "unsupported test mode", server_error(13)},
      {framed(10, R"({"time":0})"), "unbounded test rejected", server_error(13)},
      {framed(16, R"({"parallel":129})"), "number of parallel streams too large (maximum = 128)", server_error(6)},
      {framed(16, R"({"len":16777216})"), "block size too large (maximum = 1048576 bytes)", server_error(7)},
      {framed(26, R"({"len":1048576,"udp":true})"), "block size invalid (maximum = 65507 bytes)", server_error(20)},
  };
  // Position of the next failure in the log. Each case produces one, so after the eight cases it
  // points at the failure of the session opened below them.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case is a new client: the failed session before it must have freed the server.
    const int control = open_control(port, make_cookie());
    std::int8_t state = 0;
    ASSERT_TRUE(read_exact(control, &state, 1));
    ASSERT_EQ(state, kParamExchange);
    ASSERT_TRUE(write_all(control, c.sent.data(), c.sent.size()));
    // An exact comparison: it would also catch bytes sent after the error or an answer where none
    // is due.
    EXPECT_EQ(read_until_closed(control), c.reply);
    ::close(control);
    // Waiting here also keeps the cases in order, as the next client does not connect before this
    // session has been reported.
    EXPECT_EQ(log->wait_failure(index++), c.error);
  }

  // A connection with a foreign cookie during a session is turned away as busy.
  const int first = open_control(port, make_cookie());
  std::int8_t state = 0;
  // Reading the state byte proves that the first client holds the session. Without it the stranger
  // might be served first and the roles would swap.
  ASSERT_TRUE(read_exact(first, &state, 1));
  const int stranger = open_control(port, make_cookie());
  EXPECT_EQ(read_until_closed(stranger), std::string(1, static_cast<char>(kAccessDenied)));
  ::close(stranger);
  ::close(first);
  // The failure after the eight cases must be the first client's hang-up; turning the stranger
  // away must not have added an entry of its own before it.
  EXPECT_EQ(log->wait_failure(index), "the connection was closed");
  (*server)->stop();
}

// A client that sends its cookie and then nothing makes the server busy for everyone:
// it is dropped as soon as a silent cookie would be, and the server is free again.
TEST(IperfWire, ServerDropsAClientSilentAfterItsCookie) {
  auto log = std::make_shared<FailureLog>();
  auto server = Server::start(0, true, log);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  const int silent = open_control(port, make_cookie());
  // Replaces the five seconds set by open_control. With those, the read would give up before the
  // server's limit and look like a close.
  timeval patience{20, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::int8_t state = 0;
  ASSERT_TRUE(read_exact(silent, &state, 1));
  ASSERT_EQ(state, kParamExchange);
  // Taken once the server has asked for the parameters, so the measured span is the silence that
  // follows the cookie.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE((*server)->is_busy());
  EXPECT_EQ(read_until_closed(silent), "");
  const auto held = std::chrono::steady_clock::now() - asked;
  ::close(silent);
  // The lower bound shows that the client was given its time and not dropped at once.
  EXPECT_GT(held, std::chrono::seconds(9));
  EXPECT_LT(held, std::chrono::milliseconds(12000));  // ended at its limit, not by the 20 s read patience
  EXPECT_EQ(log->wait_failure(0), "the connection timed out");

  // A new client being asked for its parameters is the proof that the dropped session no longer
  // occupies the server.
  const int next = open_control(port, make_cookie());
  ASSERT_TRUE(read_exact(next, &state, 1));
  EXPECT_EQ(state, kParamExchange);
  ::close(next);
  (*server)->stop();
}

TEST(IperfWire, ServerClosesConnectionsBeyondItsHandlers) {
  auto server = Server::start(0, true, std::make_shared<FailureLog>());
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // Connects without sending a cookie, which leaves the server's handler waiting for one.
  auto connect_only = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  // Silent connections hold every handler (each waits for a cookie).
  std::vector<int> held;
  // 192 silent connections take up the handlers. They are opened one after the other, so the extra
  // one is the last to be accepted.
  for (int i = 0; i < 192; ++i) held.push_back(connect_only());
  const int extra = connect_only();
  char byte;
  const auto start = std::chrono::steady_clock::now();
  // Either a clean close (0) or a reset (-1) will do. The receive timeout gives -1 too, but after
  // five seconds, which the bound of three on the next line rules out.
  EXPECT_LE(::recv(extra, &byte, 1, 0), 0);  // closed at once, nothing read or written
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(extra);
  for (int fd : held) ::close(fd);

  // Once the silent ones are gone, a client is served again.
  std::int8_t state = 0;
  // The server notices the closed connections in its own time, so early attempts may still be
  // turned away. There are up to 50 tries with 20 ms between them, ending at the first that is
  // served.
  for (int attempt = 0; attempt < 50 && state != kParamExchange; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int control = open_control(port, make_cookie());
    // A failed read says nothing about the state, so it is reset and the loop tries again.
    if (!read_exact(control, &state, 1)) state = 0;
    ::close(control);
  }
  EXPECT_EQ(state, kParamExchange);
  (*server)->stop();
}

TEST(IperfWire, ResultsGoOutWithConstantsAndComeBackAsReports) {
  // One stream of 500 bytes over 2 seconds, as the sending side reports it. The fields that are
  // not measured go out as constants, since the peer expects to find them.
  EXPECT_EQ(results_json(true, {{1, 500, 2.0}}).dump(),
            R"({"cpu_util_system":0,"cpu_util_total":0,"cpu_util_user":0,"sender_has_retransmits":0,)"
            R"("streams":[{"bytes":500,"end_time":2.0,"errors":0,"id":1,"jitter":0,"omitted_errors":0,)"
            R"("omitted_packets":0,"packets":0,"retransmits":-1,"start_time":0}]})");
  // The receiving side cannot know about retransmits and says so with -1, where the sender has 0.
  EXPECT_EQ(results_json(false, {})["sender_has_retransmits"], -1);

  // The peer's numbers are not taken at face value. Ending at 1 after starting at 2 would be -1
  // seconds and becomes 0; an id of 1.5 and a count of -4 become 0; a missing start counts as 0,
  // so the second stream lasts 2.5 seconds.
  const auto reports = parse_reports(json::parse(
      R"({"streams":[{"id":3,"bytes":10,"start_time":2,"end_time":1},{"id":1.5,"bytes":-4,"end_time":2.5}]})"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, 3u);
  EXPECT_EQ(reports[0].seconds, 0.0);
  EXPECT_EQ(reports[1].id, 0u);
  EXPECT_EQ(reports[1].bytes, 0u);
  EXPECT_EQ(reports[1].seconds, 2.5);
  // An object where the list of streams belongs gives an empty result, not an exception.
  EXPECT_TRUE(parse_reports(json::parse(R"({"streams":{}})")).empty());

  // iperf3 numbers its streams 1, 3, 4 and so on, leaving out 2. Results are exchanged by these
  // ids, so both ends must number alike.
  EXPECT_EQ(stream_id(0), 1u);
  EXPECT_EQ(stream_id(1), 3u);
  EXPECT_EQ(stream_id(2), 4u);
}

TEST(IperfWire, RatesAreZeroWithoutTime) {
  // Starts and ends at 1.0: dividing 100 bytes by that length would give infinity, which JSON
  // cannot hold.
  EXPECT_EQ((Interval{1.0, 1.0, 100}.to_json()["bitsPerSecond"]), 0.0);
  TestResult result;
  result.received_bytes = 1000;
  result.received_seconds = 2.0;
  // The sender's seconds were left unset and give a rate of 0. For the receiver, 1000 bytes are
  // 8000 bits, over 2 seconds 4000 per second.
  const json j = result.to_json();
  EXPECT_EQ(j["senderBitsPerSecond"], 0.0);
  EXPECT_EQ(j["receiverBitsPerSecond"], 4000.0);
}

TEST(IperfWire, SamplerFinishedEarlyHasNoInterval) {
  auto counters = std::make_shared<Counters>();
  counters->counter = 1000;
  // Finished right after it was made: the 1000 bytes already counted must not turn up in an
  // interval of almost no length.
  Sampler sampler({counters}, 0, nullptr);
  EXPECT_TRUE(sampler.finish().empty());
}

TEST(IperfWire, SamplerLeavesOmittedBytesOutAndStartsAfresh) {
  using namespace std::chrono_literals;
  auto counters = std::make_shared<Counters>();
  counters->counter = 5000;  // moved during the omitted second
  std::vector<Interval> seen;
  std::mutex seen_mutex;
  std::condition_variable changed;
  // Taken before the sampler exists, so the time since then is never shorter than the sampler's
  // own.
  const auto made = std::chrono::steady_clock::now();
  Sampler sampler({counters}, 1, [&](const Interval& i) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(i);
    changed.notify_all();
  });
  // The omitted second is over once the sampler has restarted its clock; a loaded machine
  // may wake it late, so the test waits for that rather than for a fixed time.
  const auto since_made = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count(); };
  // Before the restart both clocks run nearly level: at 1.02 s the sampler shows about 1.02, which
  // is not below 0.52. Just after it the sampler shows nearly 0, and the loop ends.
  while (!(since_made() >= 1.0 && sampler.elapsed() < since_made() - 0.5)) {
    ASSERT_LT(since_made(), 30.0);
    std::this_thread::sleep_for(10ms);
  }
  // Added after the restart, so these bytes belong to the first measured second. The counter
  // stands at 5700, of which the 5000 from the omitted second are left out.
  counters->counter += 700;
  {
    // One whole second after the omitted one.
    std::unique_lock lock(seen_mutex);
    // The lock ends with this block. A callback needs the same mutex, so holding it through
    // finish() could leave the two waiting for each other.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !seen.empty(); }));
  }
  const auto intervals = sampler.finish();
  // The short remainder between the first full second and finish() must not become an interval of
  // its own.
  ASSERT_EQ(intervals.size(), 1u);
  EXPECT_EQ(intervals[0].start, 0.0);
  // The end is measured, not rounded to the second, so a late wake-up gets some room.
  EXPECT_NEAR(intervals[0].end, 1.0, 0.15);
  EXPECT_EQ(intervals[0].bytes, 700u);
  EXPECT_EQ(counters->measured(), 700u);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(IperfWire, SendingStreamStopsAtItsByteLimit) {
  SocketPair pair;
  // The stream takes ownership of the descriptor it is given, and the pair closes its own. Handing
  // over pair.a itself would close the same number twice.
  int copy = ::dup(pair.a);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    DataStream stream(Fd(copy), 0);
    // The limit is no multiple of the block: seven blocks of 131072 make 917504, so the last write
    // has to be cut to 82496 bytes to stop at exactly 1000000.
    stream.start(true, 131072, stop, 1000000);
    std::size_t received = 0;
    std::vector<char> buffer(1 << 16);
    while (received < 1000000) {
      const ssize_t n = ::recv(pair.b, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0);
      received += static_cast<std::size_t>(n);
    }
    // The sender counts a write once it has returned, which may trail the peer's read.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stream.counters()->counter.load() < 1000000u && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stream.counters()->counter.load(), 1000000u);
    // Set before the stream is destroyed at the end of this block; the pair lives outside it, so
    // the peer's end is still open by then.
    stop->store(true);
  }
}

namespace {

// Both ends of a TCP connection on 127.0.0.1.
struct TcpPair {
  Fd accepted;
  Fd connected;
  TcpPair() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the connection from the backlog, so one thread can connect first and
    // accept afterwards.
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // connect_to takes storage wide enough for either address family, so the IPv4 address is
    // copied into it and passed with its own shorter length.
    sockaddr_storage target{};
    std::memcpy(&target, &address, sizeof address);
    auto connection = connect_to(target, sizeof address, std::chrono::seconds(2));
    EXPECT_TRUE(connection);
    if (connection) connected = std::move(*connection);
    accepted = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// Waits up to `limit` for the counter to reach `bytes`; its last value.
std::uint64_t wait_count(const Counters& counters, std::uint64_t bytes, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (counters.counter.load() < bytes && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Returns what is there, reached or not, so the caller's exact comparison shows a missing byte
  // as well as one too many.
  return counters.counter.load();
}

}  // namespace

// A receiving stream takes data in large batches; what trickles in below a batch, after a
// quiet spell or at the end, is still counted promptly and exactly.
TEST(IperfWire, ReceivingStreamCountsSmallAndLargeAmountsPromptly) {
  using namespace std::chrono_literals;
  TcpPair pair;
  ASSERT_TRUE(pair.accepted && pair.connected);
  // A borrowed number: the pair stays the owner and closes it after the stream is gone, as it was
  // declared first.
  const int peer = pair.connected.get();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  DataStream stream(std::move(pair.accepted), 0);
  // The same call as for sending, with false for receiving and a byte limit of 0, meaning none.
  stream.start(false, 131072, stop, 0);
  const Counters& counters = *stream.counters();

  std::this_thread::sleep_for(60ms);  // nothing arrives for a while: no reason to end
  // The 7 bytes above 3 MiB leave a tail that fills no round batch size, so the end of the data
  // has to be counted on its own.
  std::vector<char> data(3 * 1024 * 1024 + 7, 'x');
  ASSERT_TRUE(write_all(peer, data.data(), 1000));
  // A thousand bytes with nothing behind them must show up within half a second, without waiting
  // for a batch to fill.
  EXPECT_EQ(wait_count(counters, 1000, 500ms), 1000u);

  ASSERT_TRUE(write_all(peer, data.data(), data.size()));
  const std::uint64_t total = 1000 + data.size();
  EXPECT_EQ(wait_count(counters, total, 2000ms), total);
  // The peer's end is still open here, so it is this flag, not an end of data, that tells the
  // stream to finish.
  stop->store(true);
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

TEST(IperfDiscovery, OffersAreFilteredAndListed) {
  using quorvi::throughput::iperf::discovery::device_id;
  using quorvi::throughput::iperf::discovery::read_offer;
  const json good = {{"busy", true},
                     {"deviceId", "0123456789abcdef0123456789abcdef"},
                     {"deviceName", "Quorvi · qa-host"},
                     {"deviceType", "desktop"},
                     {"hostName", "qa-host"},
                     {"magic", "QUORVI_LAN_IPERF"},
                     {"platform", "linux"},
                     {"port", 5201},
                     {"requestId", "7-100"},
                     {"type", "offer"},
                     {"version", 1}};
  // Gives the good offer with one member changed, as text. A discarded value asks for the member
  // to be removed; null could not mark that, being a value an offer may carry.
  auto with = [&](const char* key, json value) {
    json offer = good;
    if (value.is_discarded()) {
      offer.erase(key);
    } else {
      offer[key] = std::move(value);
    }
    return offer.dump();
  };
  const json gone(json::value_t::discarded);
  struct Case {
    std::string label;
    std::string datagram;
    std::string id;  // empty: dropped
  };
  // An offer without an id is still listed, under its address and port. The others are dropped: a
  // port must be a number from 1 to 65535, the request id must be the one asked with, and a
  // machine must not list itself.
  const Case cases[] = {
      {"a full offer", good.dump(), "0123456789abcdef0123456789abcdef"},
      {"without deviceId", with("deviceId", gone), "10.0.0.5:5201"},
      {"port 0", with("port", 0), ""},
      {"port 70000", with("port", 70000), ""},
      {"port as text", with("port", "5201"), ""},
      {"a foreign requestId", with("requestId", "8-100"), ""},
      {"a discover request", with("type", "discover"), ""},
      {"another magic", with("magic", "OTHER"), ""},
      {"version 2", with("version", 2), ""},
      {"its own deviceId", with("deviceId", device_id()), ""},
      {"not JSON", "QUORVI_LAN_IPERF", ""},
      {"an array", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto device = read_offer(c.datagram, "10.0.0.5", "7-100");
    if (c.id.empty()) {
      EXPECT_FALSE(device);
      continue;
    }
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)["id"], c.id);
    // The address is the one the datagram came from, handed in by the caller; the offer has no
    // such member.
    EXPECT_EQ((*device)["address"], "10.0.0.5");
    EXPECT_EQ((*device)["port"], 5201);
  }
  // Comparing the whole object shows that the protocol's own members (magic, requestId, type,
  // version) are not passed on, and that deviceName and deviceId become name and id.
  EXPECT_EQ(*read_offer(good.dump(), "10.0.0.5", "7-100"), (json{{"address", "10.0.0.5"},
                                                                 {"busy", true},
                                                                 {"deviceType", "desktop"},
                                                                 {"hostName", "qa-host"},
                                                                 {"id", "0123456789abcdef0123456789abcdef"},
                                                                 {"name", "Quorvi · qa-host"},
                                                                 {"platform", "linux"},
                                                                 {"port", 5201}}));
}

TEST(IperfArguments, StartArgumentsAreNormalised) {
  using quorvi::throughput::iperf::mod::start_options;
  struct Case {
    json options;
    std::string host;  // empty: invalid_target
    std::uint16_t port = 5201;
    std::uint32_t duration = 10;
    std::uint32_t parallel = 1;
    bool reverse = false;
    std::string label = "";
  };
  // Spaces and brackets around the host are stripped, so " [] " ends up empty and is refused.
  // Duration and parallel are pulled into range (0 becomes 1, 5000 becomes 3600, 500 becomes 128),
  // while a port outside its range or with a fraction falls back to 5201. Text is not converted: a
  // duration of "3" gives the default 10, and a reverse of "true" stays false.
  const Case cases[] = {
      {json::object(), ""},
      {"not an object", ""},
      {{{"host", "   "}}, ""},
      {{{"host", " [] "}}, ""},
      {{{"host", 7}}, ""},
      {{{"host", " [[fe80::1]] "}}, "fe80::1"},
      {{{"host", "h"}, {"port", 0}, {"duration", 0}, {"parallel", 0}}, "h", 5201, 1, 1},
      {{{"host", "h"}, {"port", 65536}, {"duration", 5000}, {"parallel", 500}}, "h", 5201, 3600, 128},
      {{{"host", "h"}, {"port", 5202.5}, {"duration", "3"}, {"parallel", -2}}, "h", 5201, 10, 1},
      {{{"host", "h"}, {"port", 9000}, {"duration", 2}, {"parallel", 3}, {"reverse", true}}, "h", 9000, 2, 3, true},
      {{{"host", "h"}, {"reverse", "true"}, {"label", "Office"}}, "h", 5201, 10, 1, false, "Office"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    const auto options = start_options(c.options);
    if (c.host.empty()) {
      EXPECT_FALSE(options);
      continue;
    }
    ASSERT_TRUE(options);
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->duration, c.duration);
    EXPECT_EQ(options->parallel, c.parallel);
    EXPECT_EQ(options->reverse, c.reverse);
    // Without a label the test is named after the cleaned host.
    EXPECT_EQ(options->label, c.label.empty() ? c.host : c.label);
  }
}

TEST(IperfArguments, ServerPortIsAnIntegerInRangeOrTheDefault) {
  using quorvi::throughput::iperf::mod::server_port;
  // Port 0 gives the default as well, so a caller cannot ask for a port of the kernel's choice
  // this way.
  const std::pair<json, std::uint16_t> cases[] = {
      {json::object(), 5201},     {{{"port", 0}}, 5201},     {{{"port", 1}}, 1},
      {{{"port", 65535}}, 65535}, {{{"port", 65536}}, 5201}, {{{"port", -1}}, 5201},
      {{{"port", "8000"}}, 5201}, {{{"port", 80.5}}, 5201},  {json::array(), 5201},
  };
  for (const auto& [options, port] : cases) EXPECT_EQ(server_port(options), port) << options.dump();
}

TEST(IperfRecords, KeepTheLastHourOfIntervals) {
  Record record;
  // One interval more than the 3600 that are kept. Each carries its index as its byte count, which
  // shows below that number 0 was dropped from the front and 3600 is still at the end.
  for (std::uint64_t i = 0; i < 3601; ++i) {
    quorvi::throughput::iperf::mod::push_interval(record, Interval{static_cast<double>(i), i + 1.0, i});
  }
  const json& list = record.value["intervals"];
  ASSERT_EQ(list.size(), 3600u);
  EXPECT_EQ(list.front()["bytes"], 1u);
  EXPECT_EQ(list.back()["bytes"], 3600u);
}
