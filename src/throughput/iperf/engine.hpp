#pragma once
// The LAN throughput engine: the TCP part of the iperf3 control and data protocol, as
// a client (`run_client`) and as a server (`Server`), interoperable with any iperf3.
// Everything here runs on plain threads with atomic stop flags; the service that owns
// the client and the server (throughput/iperf/mod) keeps the status records.
//
// Wire summary: a 37-byte cookie goes raw first on every connection; the control
// connection carries single signed state bytes and JSON messages framed by a 32-bit
// big-endian length; data flows on one TCP connection per stream.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/result.hpp"

namespace quorvi::throughput::iperf::engine {

using Fd = base::fs_util::UniqueFd;

// ---- Protocol -----------------------------------------------------------------------

enum State : std::int8_t {
  kTestStart = 1,
  kTestRunning = 2,
  kTestEnd = 4,
  kParamExchange = 9,
  kCreateStreams = 10,
  kServerTerminate = 11,
  kClientTerminate = 12,
  kExchangeResults = 13,
  kDisplayResults = 14,
  kIperfDone = 16,
  kAccessDenied = -1,
  kServerError = -2,
};

inline constexpr std::size_t kCookieSize = 37;
inline constexpr std::uint32_t kMaxJsonLength = 1024 * 1024;
using Cookie = std::array<char, kCookieSize>;

// 36 characters of the iperf3 alphabet and a zero byte.
Cookie make_cookie();
// Bytes from the system's random source (a clock-and-pid mix when it fails).
void random_bytes(void* out, std::size_t size);

// Whole reads and writes on a blocking socket; errors carry the text shown to users.
VoidResult read_exact(int fd, void* out, std::size_t size);
VoidResult write_all(int fd, const void* data, std::size_t size);
VoidResult write_state(int fd, std::int8_t state);

// A length-prefixed JSON message. Lengths outside 1..1 MiB fail with
// "invalid JSON length {}".
Result<nlohmann::json> read_json(int fd);
VoidResult write_json(int fd, const nlohmann::json& value);
// The error codes of iperf3's own that this server sends, so that an iperf3 client
// names the refusal in its own words.
inline constexpr std::int32_t kErrorStreams = 6;       // number of parallel streams too large
inline constexpr std::int32_t kErrorBlockSize = 7;     // block size too large
inline constexpr std::int32_t kErrorUnsupported = 13;  // not implemented
inline constexpr std::int32_t kErrorUdpBlockSize = 20; // UDP block size invalid
// The limits iperf3 applies to its own client, applied here to every client.
inline constexpr std::uint64_t kMaxStreams = 128;
inline constexpr std::uint64_t kMaxBlock = 1024 * 1024;
inline constexpr std::uint64_t kMaxUdpBlock = 65535 - 8 - 20;
// FE, the code, errno 0.
VoidResult write_server_error(int fd, std::int32_t code = kErrorUnsupported);
std::string error_text(std::int32_t code);

// A TCP connection with a 5 s limit and no-delay set. Errors: "connection timed out",
// "connection refused", or the system's text.
Result<Fd> connect_to(const sockaddr_storage& address, socklen_t length, std::chrono::milliseconds limit);

// ---- Streams, sampler, results --------------------------------------------------------

struct Interval {
  double start = 0;
  double end = 0;
  std::uint64_t bytes = 0;
  nlohmann::json to_json() const;
};

struct StreamReport {
  std::uint64_t id = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

struct TestResult {
  std::vector<Interval> intervals;
  std::uint64_t sent_bytes = 0;
  double sent_seconds = 0;
  std::uint64_t received_bytes = 0;
  double received_seconds = 0;
  std::uint32_t parallel = 1;
  bool reverse = false;
  nlohmann::json to_json() const;
};

// The results object one side sends, and the reports read from the peer's.
nlohmann::json results_json(bool sender, const std::vector<StreamReport>& reports);
std::vector<StreamReport> parse_reports(const nlohmann::json& results);

// Stream ids: 1 for the first, index + 2 after it (1, 3, 4, ...), as iperf3 numbers them.
constexpr std::uint64_t stream_id(std::size_t index) { return index == 0 ? 1 : index + 2; }

struct Counters {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> baseline{0};
  std::uint64_t measured() const;
};

class DataStream {
 public:
  DataStream(Fd connection, std::size_t index);
  ~DataStream();  // shuts the connection down and joins the thread
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // Moves data on a thread of its own until `stop` is set, the connection fails or (when
  // sending) `limit` bytes went out (0: no limit).
  void start(bool sending, std::size_t len, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t limit);
  // Receives on all of `streams` on one thread (held by the first) until `stop` is set,
  // the first stream is closed or every connection has ended. A thread a stream, each
  // woken on its own as data arrived, made the sending peer's work dearer: receiving four
  // streams on one core against iperf3's server, it reached 0.71 to 0.82 of iperf3's own
  // client, one thread taking whatever is ready on each wake-up 0.87 to 0.93.
  static void start_receiving(const std::vector<std::unique_ptr<DataStream>>& streams, std::size_t len,
                              std::shared_ptr<std::atomic<bool>> stop);
  void close();  // shuts the connection down both ways
  // Shuts the connection down and waits for the stream's thread: a write the peer has
  // already read is counted only once the thread gets past it, so a summary waits for this.
  void finish();
  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Counters>& counters() const { return counters_; }

 private:
  Fd connection_;
  std::uint64_t id_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

std::vector<StreamReport> stream_reports(const std::vector<std::unique_ptr<DataStream>>& streams, double seconds);

// Starts a session's streams: sending ones on a thread each, several receiving ones on one.
void start_streams(const std::vector<std::unique_ptr<DataStream>>& streams, bool sending, std::size_t len,
                   const std::shared_ptr<std::atomic<bool>>& stop, std::uint64_t limit);

// Turns the streams' counters into one-second intervals, after `omit` seconds whose
// bytes count nowhere. Ends with `finish` or when dropped.
class Sampler {
 public:
  using Callback = std::function<void(const Interval&)>;
  Sampler(std::vector<std::shared_ptr<Counters>> counters, std::uint32_t omit, Callback callback);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  double elapsed() const;
  std::vector<Interval> finish();

 private:
  void run(std::uint32_t omit);
  std::vector<std::shared_ptr<Counters>> counters_;
  Callback callback_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Interval> intervals_;
  std::thread thread_;
};

// ---- Client ---------------------------------------------------------------------------

struct ClientConfig {
  std::uint64_t len = 131072;
  std::uint32_t duration = 10;
  std::uint32_t parallel = 1;
  std::uint32_t omit = 0;
  bool reverse = false;
};

// A JSON record behind a mutex, polled by the page.
struct Record {
  std::mutex mutex;
  nlohmann::json value = nlohmann::json::object();
};

// Cancels a client test from any thread: writes CLIENT_TERMINATE on a copy of the control
// connection and shuts it down, which unblocks the test thread's read.
class CancelHandle {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  // Used by the test: the copy of its control connection (empty to clear it).
  void set_control(Fd copy);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  Fd control_;
};

// Runs one test against an iperf3 server; blocks the calling thread for the whole test.
// Writes `state` "running" into `record` when data starts to flow.
Result<TestResult> run_client(const std::string& host, std::uint16_t port, ClientConfig config,
                              const Sampler::Callback& on_interval, CancelHandle& cancel,
                              const std::shared_ptr<Record>& record);

// ---- Server ---------------------------------------------------------------------------

class ServerListener {
 public:
  virtual ~ServerListener() = default;
  virtual void on_test_started(const std::string& peer, bool peer_sends, std::uint32_t parallel,
                               std::uint32_t duration) = 0;
  virtual void on_interval(const Interval& interval) = 0;
  virtual void on_test_finished(const std::string& peer, const TestResult& result) = 0;
  virtual void on_test_failed(const std::string& peer, const std::string& error) = 0;
};

// What the server reads from a client's parameter object.
struct SessionOptions {
  std::uint32_t parallel = 1;
  bool reverse = false;
  std::uint32_t time = 10;
  std::uint32_t omit = 0;
  std::uint64_t len = 131072;
  std::uint64_t stream_limit = 0;  // bytes per stream; 0: none
};
// Why a client's parameters are refused: the iperf3 error code sent back, and the text
// reported to the listener.
struct SessionRefusal {
  std::int32_t code = kErrorUnsupported;
  std::string text;
};
// The options, or the refusal: "number of parallel streams too large (maximum = 128)"
// (code 6), "block size too large (maximum = 1048576 bytes)" (7), "block size invalid
// (maximum = 65507 bytes)" (20, UDP), "unsupported test mode" or "unbounded test
// rejected" (13).
std::expected<SessionOptions, SessionRefusal> read_session_options(const nlohmann::json& params);

class Server {
 public:
  struct Shared;
  // Listens on 0.0.0.0:port (a system-chosen port when that fails and `fallback`).
  static Result<std::unique_ptr<Server>> start(std::uint16_t port, bool fallback,
                                               std::shared_ptr<ServerListener> listener);
  ~Server();  // stops when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the accept thread and terminates a running session; reports no failure.
  void stop();
  bool is_busy() const;
  std::uint16_t port() const { return port_; }

 private:
  Server() = default;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace quorvi::throughput::iperf::engine
