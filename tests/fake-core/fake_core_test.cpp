// The fake core itself: its -v and -t modes, run mode's start and stop, the REST
// controller over the Unix socket, scripted answers, the WebSocket streams, the TCP
// controller's secret and the loopback-only proxy. Plain socket clients, so that what
// the fake does is seen byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client connection: writes bytes, reads answers and WebSocket frames.
class Conn {
 public:
  // Takes ownership of the descriptor. The check doesn't stop the test: gtest's fatal ASSERT
  // macros need a function returning void and can't be used in a constructor, so a failed connect
  // (-1) is recorded and the test runs on.
  explicit Conn(int fd) : fd_(fd) { EXPECT_GE(fd_, 0); }
  explicit Conn(const fs::path& unix_path) : Conn(connect_unix(unix_path)) {}
  static Conn tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return Conn(fd);
  }
  // Sets the source to -1 so that its destructor skips the close and the descriptor is closed
  // once. Declaring this move also removes the implicit copy, which would otherwise leave two
  // owners of one socket. The buffer moves along, so bytes read ahead are not lost.
  Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process. One call has to accept all the bytes. A failure returns from
    // send() but not from the test that called it.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `n` bytes are buffered; false on EOF or time-out.
  bool need(size_t n, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so a peer that trickles single bytes can't stretch the wait
    // beyond the time-out.
    const auto deadline = Clock::now() + timeout;
    while (buf_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // The check on `left` has to come before poll, because poll takes a negative time-out as
      // "wait for ever".
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char tmp[65536];
      const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      // A read may bring more than was asked for. The surplus stays in buf_ and serves the next
      // answer or frame, so need() can succeed later without touching the socket.
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }
  // Callers run need(n) first. With fewer bytes buffered, substr and erase stop at the end and the
  // result is simply shorter.
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // The head up to the blank line, or "" on EOF or time-out.
  std::string head(std::chrono::milliseconds timeout = 5s) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // Asking for one byte more than is buffered forces one more read whatever has come so far,
      // and then the search runs again. The time-out therefore covers each wait, not the head as a
      // whole. Body bytes that came with the head stay buffered.
      if (!need(buf_.size() + 1, timeout)) return {};
    }
    return take(end + 4);
  }

  // A status of 0 with an empty head means that no complete head arrived in time.
  struct Answer {
    int status = 0;
    std::string head, body;
  };
  // One answer: by Content-Length, chunked, or nothing for 204.
  Answer answer(std::chrono::milliseconds timeout = 5s) {
    Answer a;
    a.head = head(timeout);
    if (a.head.empty()) return a;
    // "HTTP/1.1 " is 9 characters long, so the three digits start at offset 9: "HTTP/1.1 503 ..."
    // gives 503. A status that isn't a number makes stoi throw, so tests of malformed heads read
    // their bytes with need() and take() instead.
    a.status = std::stoi(a.head.substr(9, 3));
    // Header names are case-insensitive, so the search runs on a lower-case copy. Lower-casing
    // byte by byte keeps the length, which lets an offset found here be used in the original head.
    const std::string lower_head = [&] {
      std::string s = a.head;
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    if (size_t at = lower_head.find("content-length: "); at != std::string::npos) {
      // 16 is the length of "content-length: ", and stoul stops at the CR after the digits. If the
      // body doesn't arrive in time, the answer keeps its status and head with an empty body.
      const size_t n = std::stoul(a.head.substr(at + 16));
      if (need(n, timeout)) a.body = take(n);
    } else if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
      // Each round takes a hexadecimal size line, that many bytes and a CRLF. For "2\r\nab\r\n"
      // the size is 2, so 4 bytes are awaited, "ab" is kept and the CRLF is dropped. The final
      // "0\r\n\r\n" goes the same way, with nothing kept, and ends the loop. Consuming it whole
      // matters on a kept-alive connection, where the next answer starts right behind it.
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!need(buf_.size() + 1, timeout)) return a;
        }
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        take(eol + 2);
        // Waiting for the data and its CRLF together means a chunk is appended whole or not at
        // all. On a time-out the answer holds the chunks completed so far.
        if (!need(size + 2, timeout)) return a;
        a.body += take(size);
        take(2);
        if (size == 0) break;
      }
    }
    return a;
  }
  Answer exchange(std::string_view request) {
    send(request);
    return answer();
  }

  // Reads until recv reports an end of stream or an error such as a reset; both count as closed.
  // False means the peer was still open when the time ran out. Bytes that come before the end are
  // kept in buf_, so they can still be read afterwards.
  bool peer_closed(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    char tmp[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(got));
    }
  }

  // One WebSocket frame from the server: opcode and payload.
  std::optional<std::pair<int, std::string>> frame(std::chrono::milliseconds timeout = 5s) {
    if (!need(2, timeout)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buf_[0]), b1 = static_cast<unsigned char>(buf_[1]);
    // The low seven bits of the second byte hold the length, and the payload of a short frame
    // starts at offset 2.
    size_t len = b1 & 0x7f, at = 2;
    // A length of 126 announces a 16-bit big-endian length in the next two bytes: 0x01 0x2C stands
    // for 300, and the payload then starts at offset 4.
    if (len == 126) {
      if (!need(4, timeout)) return std::nullopt;
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      at = 4;
    }
    // Nothing is consumed before the whole frame is buffered. A call that times out halfway thus
    // leaves the stream in step, and a later call reads the same frame from its start. The stream
    // tests rely on this when they first check that nothing arrives and then wait for a frame.
    if (!need(at + len, timeout)) return std::nullopt;
    take(at);
    // The low four bits of the first byte are the opcode. Server frames carry no mask, so the
    // payload is returned as received.
    return std::make_pair(b0 & 0x0f, take(len));
  }
  // A masked client frame.
  void send_frame(int opcode, std::string_view payload) {
    std::string f;
    // 0x80 is the FIN bit: each call sends a complete message in one frame.
    f.push_back(static_cast<char>(0x80 | opcode));
    // Here 0x80 is the mask bit, which the protocol requires of clients. The payload may have at
    // most 125 bytes, since 126 and 127 in this field announce longer length forms. The 24-byte
    // Close payload used below gives 0x98.
    f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    // Each byte is XORed with the mask byte at its position modulo 4, and the server undoes it
    // with the same operation. "p" (0x70) goes out as 0x71. A fixed mask makes the bytes the same
    // in every run.
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    send(f);
  }

 private:
  int fd_;
  std::string buf_;
};

// `extra` must consist of whole header lines, each with its own CRLF, because the CRLF appended at
// the end is the blank line that closes the head. The target is sent as given, so callers
// percent-encode it themselves.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

// The accept value of a handshake is computed from the key, so a fixed key gives a fixed reply,
// which one of the stream tests compares with a literal.
std::string upgrade(std::string_view target) {
  return get(target,
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\n");
}

// ---- -v and -t

TEST(FakeCoreModes, VersionBannerComesFromTheScenario) {
  FakeCoreScript script;
  RunOptions opts;
  opts.env = script.env();
  ProcessResult r = run({program("fake-core").string(), "-v"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Mihomo Meta v1.19.0 linux amd64")) << r.out;

  // The environment in `opts` isn't rebuilt after this change, yet the next run must show the new
  // version: the environment leads to the scenario and each new process reads it afresh. The space
  // at the end of the expected prefix makes sure the version stops there.
  script.set({{"version", "alpha-5c6b5a2"}});
  r = run({program("fake-core").string(), "-v"}, opts);
  EXPECT_TRUE(r.out.starts_with("Mihomo Meta alpha-5c6b5a2 ")) << r.out;
}

TEST(FakeCoreModes, ConfigurationCheckFollowsItsScenario) {
  // One row of the table. A null `test` runs with an empty scenario, any other value becomes its
  // "test" member. `status`, `out` and `err` are compared exactly, which is why the expected texts
  // include the newline the fake adds.
  struct Case {
    const char* name;
    json test;
    std::string config;
    int status;
    std::string out;  // "*" = the success line
    std::string err;
  };
  const std::string tun_on = "mixed-port: 7890\ntun:\n  enable: true\n  stack: mixed\n";
  // The rows pin how the settings combine. Text on stderr alone leaves the exit status at 0 and
  // the success line in place, while exit 1 without text prints nothing. A rejection exits with 1
  // unless it names a status, as "marker key" does with 2. Its conditions look at the file: `tun`
  // counts in block and flow style but only when enabled, and a marker key counts at the top
  // level, quoted or not, but not when nested.
  const std::vector<Case> cases = {
      {"ok", json(), "mixed-port: 7890\n", 0, "*", ""},
      {"exit 1 with stdout", {{"exit", 1}, {"stdout", "line 3: bad"}}, "a: 1\n", 1, "line 3: bad\n", ""},
      {"fatal on stderr", {{"stderr", "level=fatal msg=boom"}}, "a: 1\n", 0, "*", "level=fatal msg=boom\n"},
      {"silent exit 1", {{"exit", 1}}, "a: 1\n", 1, "", ""},
      {"tun rejected", {{"reject", {{"when_tun", true}, {"stdout", "tun refused"}}}}, tun_on, 1, "tun refused\n", ""},
      {"tun off passes", {{"reject", {{"when_tun", true}}}}, "tun:\n  enable: false\n", 0, "*", ""},
      {"flow tun rejected",
       {{"reject", {{"when_tun", true}, {"stdout", "x"}}}},
       "tun: {stack: mixed, enable: true}\n",
       1,
       "x\n",
       ""},
      {"marker key",
       {{"reject", {{"when_keys", {"x-reject"}}, {"exit", 2}, {"stdout", "m"}}}},
       "a: 1\n\"x-reject\": 1\n",
       2,
       "m\n",
       ""},
      {"nested marker passes", {{"reject", {{"when_keys", {"x-reject"}}}}}, "a:\n  x-reject: 1\n", 0, "*", ""},
  };
  FakeCoreScript script;
  const fs::path dir = env().tmp / "d";
  const fs::path file = dir / "config.yaml";
  RunOptions opts;
  opts.env = script.env();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.set(c.test.is_null() ? json::object() : json{{"test", c.test}});
    write_file(file, c.config);
    const ProcessResult r = run({program("fake-core").string(), "-t", "-d", dir.string(), "-f", file.string()}, opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out == "*" ? "configuration file " + file.string() + " test is successful\n" : c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const auto runs = script.log("test");
  // One record per run, in the order of the table. The fatal check protects the access to runs[0]
  // below.
  ASSERT_EQ(runs.size(), cases.size());
  EXPECT_EQ(runs[0]["argv"], json({program("fake-core").string(), "-t", "-d", dir.string(), "-f", file.string()}));
}

TEST(FakeCoreModes, CheckCanFloodStderrOrHang) {
  // 1 MiB is far more than a pipe holds, so the child can finish only if its stderr is drained
  // while it runs. A helper that waited for the exit first would leave the child blocked in its
  // write.
  FakeCoreScript script(json{{"test", {{"stderr_bytes", 1048576}}}});
  const fs::path file = env().tmp / "c.yaml";
  write_file(file, "a: 1\n");
  RunOptions opts;
  opts.env = script.env();
  ProcessResult r = run({program("fake-core").string(), "-t", "-d", env().tmp.string(), "-f", file.string()}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_EQ(r.err.find("fatal"), std::string::npos);

  script.set({{"test", {{"hang", true}}}});
  // The short limit is set only now, so the flood above still ran with the default one. A hanging
  // check never exits by itself, and the run has to end through the time-out.
  opts.timeout = 300ms;
  r = run({program("fake-core").string(), "-t", "-d", env().tmp.string(), "-f", file.string()}, opts);
  EXPECT_TRUE(r.timed_out);
}

// ---- run mode

TEST(FakeCoreRun, ReplacesAStaleSocketRecordsItselfAndStopsOnSigterm) {
  FakeCoreScript script;
  // An ordinary file at the socket's path makes bind fail with "address in use", so the fake can
  // start only if it removes what it finds there.
  write_file(controller_socket(), "stale");
  FakeCore core(script, {.config = "mixed-port: 0\n"});
  EXPECT_NE(core.output().find("level=info"), std::string::npos);

  const auto start = script.log("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["pid"], core.pid());
  EXPECT_EQ(start[0]["mode"], "run");
  EXPECT_EQ(start[0]["argv"], json({program("fake-core").string(), "-d", (script.dir() / "data").string(), "-f",
                                    core.config_path().string(), "-ext-ctl-unix", controller_socket().string()}));
  // The expected side is resolved through symbolic links, because the record holds the resolved
  // path of the executable.
  EXPECT_EQ(fs::path(start[0]["exe"].get<std::string>()), fs::canonical(program("fake-core")));

  EXPECT_EQ(core.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(controller_socket()));
  const auto signals = script.log("signal");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0]["signal"], "SIGTERM");
  EXPECT_EQ(signals[0]["ignored"], false);
}

TEST(FakeCoreRun, StartScenarios) {
  {
    FakeCoreScript script(json{{"run", {{"exit_at_start", 3}}}});
    // This core exits before it listens, so waiting for readiness would wait for a socket that
    // never appears. The loop below waits for the exit instead, with a limit, and stop() then
    // reports the status the process ended with.
    FakeCore core(script, {.wait_ready = false});
    const auto deadline = Clock::now() + 5s;
    while (core.running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(core.stop(), 3);
    EXPECT_FALSE(fs::exists(controller_socket()));
  }
  {
    FakeCoreScript script(json{{"run", {{"ignore_sigterm", true}, {"listen_delay_ms", 300}}}});
    // Taken before the constructor, which returns once the core is ready; the measured time
    // therefore includes the scripted 300 ms before it listens.
    const auto began = Clock::now();
    FakeCore core(script);
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_EQ(core.stop(SIGTERM, 300ms), -1);  // still there: killed after the wait
    EXPECT_EQ(script.log("signal").at(0)["ignored"], true);
  }
  {
    FakeCoreScript script(json{{"run", {{"stderr_mib", 2}}}});
    FakeCore core(script);
    // The output is collected while the core runs and may lag behind readiness, so the test polls
    // until 2 MiB (2097152 bytes) have arrived or five seconds are over.
    const auto deadline = Clock::now() + 5s;
    while (core.output().size() < 2u * 1048576 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(core.output().size(), 2u * 1048576);
  }
}

// ---- REST

TEST(FakeCoreRest, AbsoluteAndOriginFormShareOneKeptAliveConnection) {
  FakeCoreScript script;
  FakeCore core(script);
  Conn c(core.socket());
  const std::string version_head =
      "GET http://localhost/version HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n\r\n";
  auto a = c.exchange(version_head);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), json({{"meta", true}, {"version", "v1.19.0"}}));
  EXPECT_NE(a.head.find("Content-Length: "), std::string::npos);

  // The body {"name":"JP-1"} is 15 bytes long. The length has to match exactly: a wrong one would
  // shift the start of the next request on this connection.
  a = c.exchange("PUT /proxies/PROXY HTTP/1.1\r\nHost: localhost\r\nContent-Length: 15\r\n\r\n{\"name\":\"JP-1\"}");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.head.find("Content-Length"), std::string::npos);
  a = c.exchange(get("/proxies/PROXY"));
  EXPECT_EQ(json::parse(a.body)["now"], "JP-1");
  // The route exists but the group doesn't, which gives a 404 with a JSON message. A path without
  // any route gets a plain-text 404 instead, as a later test shows.
  a = c.exchange(get("/group/Auto%20Select"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(json::parse(a.body), json({{"message", "Resource not found"}}));
  a = c.exchange(get("/version", "Connection: close\r\n"));
  EXPECT_EQ(a.status, 200);
  // Seeing the close here shows that the header was honoured. It also puts the end of the
  // connection before the look at the log, where its "close" record is expected.
  EXPECT_TRUE(c.peer_closed());

  EXPECT_EQ(script.log("open").size(), 1u);
  const auto requests = script.log("request");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["raw"], version_head);
  EXPECT_EQ(requests[0]["path"], "/version");
  EXPECT_EQ(requests[0]["absolute_form"], true);
  EXPECT_EQ(requests[0]["headers"],
            json::array({json::array({"Host", "localhost"}), json::array({"Content-Type", "application/json"})}));
  EXPECT_EQ(requests[1]["body"], "{\"name\":\"JP-1\"}");
  const auto closes = script.log("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["open"], 0);
  EXPECT_EQ(closes[0]["close_frame"], false);
}

// The fixtures must decode into the client's records: a missing required key would make
// every later test fail far from its cause.
TEST(FakeCoreRest, FixturesCarryTheRequiredKeysOfTheirRecords) {
  const std::vector<std::string> proxy = {"alive", "history",   "extra",        "name",         "udp",
                                          "uot",   "type",      "xudp",         "tfo",          "mptcp",
                                          "smux",  "interface", "dialer-proxy", "routing-mark", "provider-name"};
  const std::vector<std::string> metadata = {"network",      "type",
                                             "sourceIP",     "destinationIP",
                                             "sourceIPASN",  "destinationIPASN",
                                             "sourcePort",   "destinationPort",
                                             "inboundIP",    "inboundPort",
                                             "inboundName",  "inboundUser",
                                             "host",         "dnsMode",
                                             "uid",          "process",
                                             "processPath",  "specialProxy",
                                             "specialRules", "remoteDestination",
                                             "dscp",         "sniffHost"};
  // `pointer` selects the record within the reply; an empty pointer means the whole document.
  struct Case {
    std::string target;
    std::string pointer;  // JSON pointer to the record checked
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"/configs",
       "",
       {"port",
        "socks-port",
        "redir-port",
        "tproxy-port",
        "mixed-port",
        "tun",
        "tuic-server",
        "ss-config",
        "vmess-config",
        "allow-lan",
        "bind-address",
        "inbound-tfo",
        "inbound-mptcp",
        "mode",
        "unified-delay",
        "log-level",
        "ipv6",
        "interface-name",
        "routing-mark",
        "geox-url",
        "geo-auto-update",
        "geo-update-interval",
        "geodata-mode",
        "geodata-loader",
        "geosite-matcher",
        "tcp-concurrent",
        "find-process-mode",
        "sniffing",
        "global-ua",
        "etag-support",
        "keep-alive-interval",
        "keep-alive-idle",
        "disable-keep-alive"}},
      {"/configs",
       "/tun",
       {"enable", "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "file-descriptor"}},
      {"/proxies", "/proxies/HK-1", proxy},
      {"/proxies/Auto", "", proxy},
      {"/group", "/proxies/0", proxy},
      {"/group/PROXY/delay?url=u&timeout=5", "", {"Auto", "HK-1", "DIRECT"}},
      {"/proxies/HK-1/delay?timeout=5&url=u", "", {"delay"}},
      {"/providers/proxies", "/providers/sub", {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus"}},
      {"/providers/proxies/sub", "/proxies/0", proxy},
      {"/providers/proxies/sub/HK-1/healthcheck?url=u&timeout=5", "", {"delay"}},
      {"/providers/rules",
       "/providers/ads",
       {"behavior", "format", "name", "ruleCount", "type", "updatedAt", "vehicleType"}},
      {"/rules", "/rules/0", {"type", "index", "payload", "proxy", "size"}},
      {"/connections", "", {"downloadTotal", "uploadTotal", "memory", "connections"}},
      {"/connections",
       "/connections/0",
       {"id", "metadata", "upload", "download", "start", "chains", "rule", "rulePayload"}},
      {"/connections", "/connections/0/metadata", metadata},
  };
  FakeCoreScript script(json{{"run", {{"mixed_port", -1}}}});  // no proxy on the configured port
  FakeCore core(script, {.config = "allow-lan: false\nmixed-port: 7891 # the mixed port\n"});
  Conn c(core.socket());
  // The value comes from the configuration file, where a comment follows the number on the same
  // line, so this also shows that the comment isn't taken into the value.
  EXPECT_EQ(json::parse(c.exchange(get("/configs")).body)["mixed-port"], 7891);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " " + k.pointer);
    const auto a = c.exchange(get(k.target));
    ASSERT_EQ(a.status, 200);
    // at() throws when the pointer leads nowhere, so a missing record fails the test instead of
    // passing as an empty one. The keys below are checked without stopping, so one run lists all
    // that are missing from a record.
    const json record = json::parse(a.body).at(json::json_pointer(k.pointer));
    for (const std::string& key : k.keys) EXPECT_TRUE(record.contains(key)) << key;
  }
}

TEST(FakeCoreRest, AnswersInTheCoresOwnFraming) {
  FakeCoreScript script;
  FakeCore core(script);
  Conn c(core.socket());
  const auto missing = c.exchange(get("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A known path with the wrong method gives 405 and an empty body, unlike the unknown path above
  // with its 404 and text.
  const auto wrong = c.exchange("POST /proxies HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(c.exchange(get("/providers/rules/ads")).status, 405);  // only PUT is routed there

  const auto version = c.exchange(get("/version"));
  // Compared as text and not as parsed JSON, because the trailing newline and the compact form are
  // part of what is tested. This short reply has a Content-Length, while the long /proxies reply
  // below is chunked.
  EXPECT_EQ(version.body, "{\"meta\":true,\"version\":\"v1.19.0\"}\n");
  EXPECT_NE(version.head.find("Content-Length: "), std::string::npos);
  const auto proxies = c.exchange(get("/proxies"));
  EXPECT_NE(proxies.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(proxies.body.ends_with("}\n"));
  const auto restart = c.exchange("POST /restart HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, "{\"status\":\"ok\"}\n");
  // A timeout that is too large is refused just like a missing one, which the last check of this
  // test covers.
  const auto bad = c.exchange(get("/proxies/HK-1/delay?url=u&timeout=40000"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(c.exchange(get("/proxies/HK-1/delay?url=u")).status, 400);
}

TEST(FakeCoreRest, RecordsAsTheCoreKeepsThemInBothEras) {
  FakeCoreScript script;
  FakeCore core(script);
  Conn c(core.socket());
  const json proxies = json::parse(c.exchange(get("/proxies")).body)["proxies"];
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "GLOBAL", "Auto", "PROXY"})
    EXPECT_TRUE(proxies.contains(name)) << name;
  EXPECT_EQ(proxies["GLOBAL"]["hidden"], false);
  EXPECT_TRUE(proxies["HK-1"].contains("id"));
  EXPECT_FALSE(proxies["Auto"].contains("id"));
  EXPECT_EQ(proxies["Auto"]["fixed"], "");
  EXPECT_EQ(proxies["HK-1"]["provider-name"], "");
  // Oldest first: the newest sample is the last.
  EXPECT_EQ(proxies["HK-1"]["history"].back()["delay"], 120);
  EXPECT_EQ(proxies["HK-1"]["history"].front()["delay"], 99);
  // Twelve tests are two more than a history keeps. Even the list for the URL "u" would reach 12
  // without the cap, so a size of 10 shows that old samples are dropped from both lists.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(c.exchange(get("/proxies/JP-1/delay?url=u&timeout=5000")).status, 200);
  const json jp = json::parse(c.exchange(get("/proxies/JP-1")).body);
  EXPECT_EQ(jp["history"].size(), 10u);
  EXPECT_EQ(jp["extra"]["u"]["history"].size(), 10u);
  EXPECT_TRUE(jp["history"].back()["time"].get<std::string>().ends_with("Z"));

  const json providers = json::parse(c.exchange(get("/providers/proxies")).body)["providers"];
  EXPECT_EQ(providers["default"]["vehicleType"], "Compatible");
  EXPECT_EQ(providers["PROXY"]["vehicleType"], "Compatible");
  EXPECT_EQ(providers["PROXY"]["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::parse(c.exchange(get("/providers/rules")).body)["providers"]["lan"]["format"], "");

  // Collects the distinct orders of the group names over 20 replies. If just two orders were
  // equally likely, 20 equal replies would come about once in 524288 runs, so a chance failure is
  // very unlikely.
  std::set<std::string> orders;
  for (int i = 0; i < 20; ++i) {
    std::string order;
    const json groups = json::parse(c.exchange(get("/group")).body)["proxies"];
    for (const json& g : groups) order += g["name"].get<std::string>() + ",";
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);  // a map walk: the order changes

  const json snapshot = json::parse(c.exchange(get("/connections")).body);
  EXPECT_EQ(snapshot["connections"][0]["metadata"]["destinationIP"], "");
  EXPECT_EQ(snapshot["connections"][0]["metadata"]["destinationPort"], "443");
  EXPECT_TRUE(snapshot["connections"][0].contains("providerChains"));
  EXPECT_EQ(c.exchange("DELETE /connections HTTP/1.1\r\n\r\n").status, 204);
  // After the deletion the list is null and not an empty array, so a client has to accept both
  // forms.
  EXPECT_TRUE(json::parse(c.exchange(get("/connections")).body)["connections"].is_null());

  const json rules = json::parse(c.exchange(get("/rules")).body)["rules"];
  EXPECT_EQ(rules[1]["index"], 1);
  EXPECT_EQ(rules[1]["extra"]["disabled"], false);
  // The key is the rule's index written as a string, so this disables rules[1], whose `extra` was
  // still false above.
  const std::string disable = R"({"1":true})";
  EXPECT_EQ(c.exchange("PATCH /rules/disable HTTP/1.1\r\nContent-Length: " + std::to_string(disable.size()) +
                       "\r\n\r\n" + disable)
                .status,
            204);
  EXPECT_EQ(json::parse(c.exchange(get("/rules")).body)["rules"][1]["extra"]["disabled"], true);
  EXPECT_EQ(c.exchange("POST /cache/dns/flush HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 204);

  // The era changes under the running core, and the same connection is used on. The next request
  // already gets the older records: no `provider-name`, no rule `index` or `extra`, and the two
  // routes that answered 204 above now give 404.
  script.set({{"era", "v1.19"}});
  const json old_proxies = json::parse(c.exchange(get("/proxies")).body)["proxies"];
  EXPECT_FALSE(old_proxies["HK-1"].contains("provider-name"));
  const json old_rule = json::parse(c.exchange(get("/rules")).body)["rules"][0];
  EXPECT_FALSE(old_rule.contains("index"));
  EXPECT_FALSE(old_rule.contains("extra"));
  EXPECT_FALSE(json::parse(c.exchange(get("/connections")).body)["connections"][0].contains("providerChains"));
  EXPECT_EQ(c.exchange("POST /cache/dns/flush HTTP/1.1\r\nContent-Length: 0\r\n\r\n").body, "404 page not found\n");
  EXPECT_EQ(c.exchange("PATCH /rules/disable HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").status, 404);
}

TEST(FakeCoreStreams, StreamsStartAndSpeakAsTheCoresDo) {
  // Port 0 lets the system choose a free port, which the test asks for later by name. The interval
  // of 300 ms is the measure for the two silent waits below.
  FakeCoreScript script(json{{"run", {{"stream_interval_ms", 300}, {"mixed_port", 0}}}});
  FakeCore core(script);
  Conn memory(core.socket());
  memory.send(upgrade("/memory"));
  ASSERT_FALSE(memory.head().empty());
  const auto first = memory.frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "{\"inuse\":0,\"oslimit\":0}\n");

  Conn traffic(core.socket());
  traffic.send(upgrade("/traffic"));
  ASSERT_FALSE(traffic.head().empty());
  // 200 ms is shorter than the 300 ms period, so silence here shows that no frame is sent at once,
  // in contrast to /memory above. The next call then waits long enough for the first one.
  EXPECT_FALSE(traffic.frame(200ms));  // the first frame comes after one period
  const auto up = traffic.frame();
  ASSERT_TRUE(up);
  EXPECT_TRUE(json::parse(up->second).contains("up"));

  Conn logs(core.socket());
  logs.send(upgrade("/logs?level=info"));
  ASSERT_FALSE(logs.head().empty());
  // 400 ms is longer than one period, so a log line sent by the timer would have shown up. The
  // proxy request that follows gives the stream its event, even though its destination is refused.
  EXPECT_FALSE(logs.frame(400ms));  // a quiet core logs nothing
  Conn proxied = Conn::tcp(core.port("proxy"));
  proxied.exchange("GET http://10.9.8.7/ HTTP/1.1\r\nHost: 10.9.8.7\r\n\r\n");
  const auto line = logs.frame();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(line->second)["type"], "info");
  EXPECT_TRUE(line->second.ends_with("\n"));

  Conn refused(core.socket());
  // The unknown level is refused before the upgrade, so the reply is an ordinary HTTP answer and
  // is read as one, not as a frame.
  refused.send(upgrade("/logs?level=verbose"));
  EXPECT_EQ(refused.answer().status, 400);
}

TEST(FakeCoreRest, ScriptedAnswers) {
  // The replies of /version are used up one per request, and "fallthrough" then hands over to the
  // fixture: 503, 500, 200. The body of /rules has five bytes at a chunk size of 2, so it needs
  // three chunks that the reader must join. A route without a method leaves it open, and the query
  // isn't part of the match: the PUT with "?force=true" still meets /configs.
  FakeCoreScript script(
      json{{"routes",
            {{{"method", "GET"},
              {"path", "/version"},
              {"replies", {{{"status", 503}, {"json", {{"message", "t"}}}}, {{"status", 500}}}},
              {"then", "fallthrough"}},
             {{"path", "/rules"}, {"chunked", true}, {"chunk_size", 2}, {"body", "abcde"}},
             {{"path", "/raw"}, {"raw", "HTTP/1.1 abc\r\n\r\n"}},
             {{"path", "/gone"}, {"close", true}},
             {{"path", "/stall"}, {"stall_after_head", true}, {"body", "never"}},
             {{"path", "/slow"}, {"delay_ms", 200}, {"status", 204}},
             {{"method", "PUT"}, {"path", "/configs"}, {"status", 400}, {"body", "{\"message\":\"x\"}"}}}}});
  FakeCore core(script);
  {
    Conn c(core.socket());
    EXPECT_EQ(c.exchange(get("/version")).status, 503);
    EXPECT_EQ(c.exchange(get("/version")).status, 500);
    EXPECT_EQ(c.exchange(get("/version")).status, 200);  // the sequence is spent: the fixture answers
    const auto chunked = c.exchange(get("/rules"));
    EXPECT_NE(chunked.head.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(chunked.body, "abcde");
    const auto began = Clock::now();
    EXPECT_EQ(c.exchange(get("/slow")).status, 204);
    EXPECT_GE(Clock::now() - began, 200ms);
    const auto put = c.exchange("PUT /configs?force=true HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, "{\"message\":\"x\"}");
  }
  {
    Conn c(core.socket());
    c.send(get("/raw"));
    // The scripted bytes are 12 characters and two line ends, 16 in all. They are read raw because
    // answer() would try to parse "abc" as a status.
    EXPECT_TRUE(c.need(16));
    EXPECT_EQ(c.take(16), "HTTP/1.1 abc\r\n\r\n");
    EXPECT_TRUE(c.peer_closed());
  }
  {
    Conn c(core.socket());
    c.send(get("/gone"));
    EXPECT_TRUE(c.peer_closed());
  }
  {
    Conn c(core.socket());
    c.send(get("/stall"));
    EXPECT_FALSE(c.head().empty());
    // The head has arrived, so the connection works and only the body is held back. The wait is
    // kept short because it has to run out in full.
    EXPECT_FALSE(c.need(1, 300ms));  // the body never comes
  }
}

// A delay test grows the named node's history after the scripted time: built-in and
// scripted answers alike, a group's test for each member named, nothing for the rest.
TEST(FakeCoreRest, DelayTestsAppendTheScriptedHistory) {
  // The reply for G comes from a scripted route after 100 ms, but the histories follow their own
  // times: A grows 300 ms after the request and B at once. C has a time too, but isn't in G, so
  // the group test must leave it alone.
  FakeCoreScript script(json::parse(R"({
      "proxies": {"A": {}, "B": {}, "C": {}, "G": {"type": "Selector", "all": ["A", "B"]}},
      "delays": {"A": 120, "B": 0},
      "delay_history": {"A": 300, "B": 0, "C": 0},
      "routes": [{"path": "/group/G/delay", "delay_ms": 100, "json": {"A": 120}}]})"));
  FakeCore core(script);
  Conn c(core.socket());
  const auto history = [&](const std::string& node) {
    const json proxy = json::parse(c.exchange(get("/proxies/" + node)).body);
    return std::make_pair(proxy["history"], proxy["extra"]);
  };
  // Taken before the request is sent, so it lies slightly before the arrival from which the fake
  // counts.
  const auto began = Clock::now();
  EXPECT_EQ(c.exchange(get("/group/G/delay?timeout=5000&url=http%3A%2F%2Fh%2Fgenerate_204")).status, 200);
  EXPECT_EQ(history("A").first.size(), 0u);  // 300 ms have not passed
  // Sleeps for what is left of the 300 ms. As the fake started counting a little later, the sample
  // may not be there yet, so the loop polls for up to two more seconds.
  std::this_thread::sleep_for(300ms - (Clock::now() - began));
  for (int i = 0; i < 100 && history("A").first.empty(); ++i) std::this_thread::sleep_for(20ms);
  const auto [a, a_extra] = history("A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["delay"], 120);
  // The sample is also filed under the tested URL in its decoded form, although the request
  // carried it percent-encoded.
  EXPECT_EQ(a_extra["http://h/generate_204"]["history"], a);
  EXPECT_TRUE(a[0]["time"].get<std::string>().ends_with("Z")) << a;
  EXPECT_EQ(history("B").first.size(), 1u);
  EXPECT_EQ(history("B").first[0]["delay"], 0);
  EXPECT_EQ(history("C").first.size(), 0u);  // not a member of G

  EXPECT_EQ(c.exchange(get("/proxies/C/delay?timeout=5000&url=u")).status, 200);
  for (int i = 0; i < 100 && history("C").first.empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(history("C").first.size(), 1u);
  // C has no entry in "delays" and its sample is 123. B, listed there with 0, still got a sample
  // with that value above.
  EXPECT_EQ(history("C").second["u"]["history"][0]["delay"], 123);
}

TEST(FakeCoreRest, ClosesIdleConnectionsAfterTheScriptedTime) {
  FakeCoreScript script(json{{"run", {{"idle_close_ms", 200}}}});
  FakeCore core(script);
  Conn c(core.socket());
  EXPECT_EQ(c.exchange(get("/version")).status, 200);
  const auto began = Clock::now();
  EXPECT_TRUE(c.peer_closed());
  // The lower bound is 150 ms and not 200 because the server's idle time starts when it finishes
  // the answer, a moment before the client has read it and takes `began`.
  EXPECT_GE(Clock::now() - began, 150ms);
  EXPECT_EQ(script.log("close").at(0)["ended_by"], "idle");
}

// ---- streams

TEST(FakeCoreStreams, ScriptedFramesThenTheClientsClose) {
  FakeCoreScript script(json{{"streams",
                              {{"/logs",
                                {{"frames",
                                  {{{"text", "a"}},
                                   {{"binary", "zz"}},
                                   {{"ping", ""}},
                                   {{"text", ""}},
                                   {{"text", "b"}},
                                   {{"close", {{"code", 1001}, {"reason", "bye"}}}}}},
                                 {"then", "hold"}}}}}});
  FakeCore core(script);
  {
    Conn c(core.socket());
    c.send(upgrade("/logs?level=warning"));
    const std::string head = c.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // The numbers are opcodes: 1 text, 2 binary, 9 ping, 8 close. A Close payload starts with its
    // code as two big-endian bytes, 0x03E9 for 1001, followed by the reason. The reason is a
    // separate literal because its "b" is a hexadecimal digit and would be read as part of the
    // escape.
    const std::vector<std::pair<int, std::string>> want = {
        {1, "a"}, {2, "zz"}, {9, ""}, {1, ""}, {1, "b"}, {8, std::string("\x03\xE9", 2) + "bye"}};
    for (const auto& w : want) {
      const auto f = c.frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(*f, w);
    }
    // As the core: a ping and a Close frame from the client go unanswered.
    c.send_frame(9, "p");
    c.send_frame(8, std::string("\x03\xE8", 2) + "Disconnected by client");
    // The log is written by another process, so the test waits until the Close frame is recorded
    // as received. Only then does the silence checked below mean that the core chose not to
    // answer, and not that it hadn't read the frame yet.
    EXPECT_TRUE(script.wait_for([](const json& j) { return j["event"] == "frame_in" && j["opcode"] == "close"; }));
    EXPECT_FALSE(c.frame(300ms));
    EXPECT_FALSE(c.peer_closed(100ms));
  }  // the client closes the socket itself
  const auto in = script.wait_for([](const json& j) { return j["event"] == "close"; });
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)["close_frame"], true);
  const auto frames_in = script.log("frame_in");
  // The ping was sent first, so the last record is the Close frame. Its bytes 0x03E8 are decoded
  // to 1000.
  ASSERT_FALSE(frames_in.empty());
  EXPECT_EQ(frames_in.back()["code"], 1000);
  EXPECT_EQ(frames_in.back()["reason"], "Disconnected by client");
  EXPECT_EQ(script.log("request").at(0)["target"], "/logs?level=warning");
}

TEST(FakeCoreStreams, DefaultFramesRefusalsAndEndsWithoutCloseFrame) {
  FakeCoreScript script(json{{"run", {{"stream_interval_ms", 50}}},
                             {"streams", {{"/memory", {{"handshake", {{"status", 403}, {"body", "no"}}}}}}}});
  FakeCore core(script);
  {
    // The block ends the connection through the destructor, which closes the socket without a
    // Close frame. The record must then have `close_frame` false, where the test before this one
    // expects true.
    Conn c(core.socket());
    c.send(upgrade("/traffic"));
    EXPECT_FALSE(c.head().empty());
    for (int i = 0; i < 2; ++i) {
      const auto f = c.frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->first, 1);
      EXPECT_TRUE(json::parse(f->second).contains("up"));
    }
  }  // dropped without a Close frame
  const auto closed = script.wait_for([](const json& j) { return j["event"] == "close"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close_frame"], false);

  Conn refused(core.socket());
  refused.send(upgrade("/memory"));
  EXPECT_EQ(refused.answer().status, 403);
}

// ---- TCP controller and proxy

TEST(FakeCoreTcp, ChecksTheBearerSecretOrToken) {
  // The "&" in the secret tests the decoding of the query: sent bare it would end the token after
  // "s", so the request below writes it as %26. The header carries it unchanged. The requests
  // share one connection, so a 401 must not close it.
  FakeCoreScript script(json{{"run", {{"tcp_controller", {{"port", 0}, {"secret", "s&x"}}}}}});
  FakeCore core(script);
  const int port = core.port("tcp");
  ASSERT_GT(port, 0);
  Conn c = Conn::tcp(port);
  EXPECT_EQ(c.exchange(get("/version", "Authorization: Bearer s&x\r\n")).status, 200);
  EXPECT_EQ(c.exchange(get("/version?token=s%26x")).status, 200);
  EXPECT_EQ(c.exchange(get("/version", "Authorization: Bearer \r\n")).status, 401);
  EXPECT_EQ(c.exchange(get("/version")).status, 401);
}

TEST(FakeCoreProxy, ForwardsToLoopbackOnly) {
  Standin upstream(json::array({{{"path", "/a.json"}, {"json", {{"a", 1}}}}}));
  FakeCoreScript script(json{{"run", {{"mixed_port", 0}}}});
  FakeCore core(script);
  const int port = core.port("proxy");
  ASSERT_GT(port, 0);
  const std::string hp = "127.0.0.1:" + std::to_string(upstream.port());
  {
    Conn c = Conn::tcp(port);
    // The absolute form names the destination in the request line, and the proxy connects there on
    // the client's behalf. The comparison of the body is exact: a scripted "json" reply has no
    // trailing newline, unlike the core's own answers.
    const auto a = c.exchange("GET http://" + hp + "/a.json HTTP/1.1\r\nHost: " + hp + "\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"a\":1}");
  }
  {
    Conn c = Conn::tcp(port);
    c.send("CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n");
    EXPECT_TRUE(c.head().starts_with("HTTP/1.1 200"));
    // After the 200 the connection is a plain tunnel, so this request is in origin form and is
    // answered by the upstream itself.
    EXPECT_EQ(c.exchange(get("/a.json")).body, "{\"a\":1}");
  }
  for (const std::string request : {"GET http://10.9.8.7/ HTTP/1.1\r\nHost: 10.9.8.7\r\n\r\n",
                                    "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"}) {
    Conn c = Conn::tcp(port);
    EXPECT_EQ(c.exchange(request).status, 403);
  }
  const auto proxied = script.log("proxy");
  // One record per connection, in the order they were made: 0 and 1 went through, 2 and 3 were
  // refused. Refusals are logged too, with their destination, and headers keep the order of the
  // request, so X-A follows Host at index 1.
  ASSERT_EQ(proxied.size(), 4u);
  EXPECT_EQ(proxied[0]["allowed"], true);
  EXPECT_EQ(proxied[0]["headers"][1], json({"X-A", "1"}));
  EXPECT_EQ(proxied[2]["allowed"], false);
  EXPECT_EQ(proxied[3]["host"], "example.com");
  EXPECT_EQ(upstream.log("request").size(), 2u);  // nothing reached the refused destinations
}

}  // namespace
