/*
 * Runs both ends of an iperf3-style TCP throughput test. A control connection carries one-byte
 * states and length-prefixed JSON: the client reacts to the states the server sends, and the
 * server's session walks through them in a fixed order. Data streams move bytes on threads of
 * their own and add to shared counters, which a sampler thread reads once a second to form
 * intervals. At the end the stop flag is set, the stream threads are joined, and the two sides
 * swap byte reports that are combined into one result. The server holds one session at a time and
 * matches data connections to it by cookie.
 */
#include "throughput/iperf/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <utility>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "net/socket_address.hpp"
#include "net/socket_limits.hpp"

namespace quorvi::throughput::iperf::engine {

using nlohmann::json;
using net::socket_address::peer_text;
using net::socket_limits::set_read_limit;
using base::clock::now_millis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

std::string os_text(int err) { return base::fs_util::os_error_text(err); }

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The copy refers to the same socket but has its own number, so a thread that owns it is not left
// with a closed or reused descriptor when the original goes. A shutdown on either one affects
// both.
Result<Fd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_text(errno));
  return Fd(copy);
}

// Unlike closing a descriptor, a shutdown wakes threads that are blocked on a duplicate of the
// socket, which is what the joins rely on.
void shutdown_both(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// One state byte: the byte, or a time-out, or the failure's text.
struct StateRead {
  // Holds a value just when a byte was read. If it is empty and `timed_out` is false, `error` has
  // the reason.
  std::optional<std::int8_t> state;
  bool timed_out = false;
  std::string error;
};

// A time-out is kept apart from a failure because silence is normal on the control connection
// while a test runs; the callers weigh it against their own deadlines.
StateRead read_state(int fd) {
  for (;;) {
    std::int8_t byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return {byte, false, {}};
    if (n == 0) return {std::nullopt, false, "the connection was closed"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {std::nullopt, true, {}};
    return {std::nullopt, false, os_text(errno)};
  }
}

// A JSON number of any form as a non-negative integer (truncated, saturating); none
// when the value is not a number.
std::optional<std::uint64_t> as_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Written as a negation so that NaN, for which each comparison is false, also gives 0.
    if (!(v > 0)) return 0;
    // The constant rounds to 2^64 as a double. Converting a value that large to the integer type
    // would be undefined, so it is caught before the cast.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// An absent or non-numeric member is told apart from 0 so that callers can pick a default: for the
// session options a missing "time" becomes 10, while a given 0 stays 0.
std::optional<std::uint64_t> member_count(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_count(*it);
}

bool member_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Anything but a number counts as 0, so a report without times spans 0 seconds, which the callers
// then replace with their own time.
double member_seconds(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<double>();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bits per second: 1250000 bytes in 1 second give 10000000. The test avoids a division by zero for
// a test that has no measured time.
double rate(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds : 0.0;
}

}  // namespace

// ---- Protocol -----------------------------------------------------------------------

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // One call may deliver fewer bytes than asked for, so the loop goes on from where the last one
  // ended.
  while (done < size) {
    const ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The fallback: a splitmix walk seeded by the pid and a fine clock reading.
    std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                      static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    // Fills everything that is left, which also ends the outer loop. Each step moves x by a fixed
    // odd constant and mixes a copy of it into one output byte.
    for (; done < size; ++done) {
      x += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      bytes[done] = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
}

// The low five bits pick one of the 32 letters, each equally likely because 256 is a multiple of
// 32: byte 0xE3 gives index 3, "d". The closing zero byte is part of the cookie and is sent and
// compared with it.
Cookie make_cookie() {
  unsigned char raw[kCookieSize - 1];
  random_bytes(raw, sizeof raw);
  Cookie cookie{};
  for (std::size_t i = 0; i < sizeof raw; ++i) cookie[i] = kAlphabet[raw[i] & 31];
  cookie[kCookieSize - 1] = '\0';
  return cookie;
}

// TCP may deliver a message in pieces, so reads are added up until `size` is reached. On failure
// some bytes may already be consumed, which is why callers give up the connection rather than read
// on.
VoidResult read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail("the connection was closed");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("the connection timed out");
    return fail(os_text(errno));
  }
  return {};
}

VoidResult write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it the process
    // would receive SIGPIPE, which ends it by default.
    const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return fail(os_text(n < 0 ? errno : EPIPE));
  }
  return {};
}

VoidResult write_state(int fd, std::int8_t state) { return write_all(fd, &state, 1); }

Result<json> read_json(int fd) {
  unsigned char head[4];
  if (auto r = read_exact(fd, head, 4); !r) return fail(std::move(r.error()));
  // The length is big-endian: bytes 00 00 01 2C mean 300. Each byte is widened to an unsigned type
  // first, since shifting a high byte by 24 as a plain int would overflow.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the buffer is allocated, so the peer's number cannot ask for more than
  // kMaxJsonLength.
  if (length == 0 || length > kMaxJsonLength) return fail(format_text("invalid JSON length {}", length));
  std::string text(length, '\0');
  if (auto r = read_exact(fd, text.data(), length); !r) return fail(std::move(r.error()));
  json value = base::json_text::parse(text);
  if (value.is_discarded()) return fail("invalid JSON message");
  return value;
}

VoidResult write_json(int fd, const json& value) {
  const std::string text = value.dump();
  const auto length = static_cast<std::uint32_t>(text.size());
  // Length and text are joined into one buffer so that they go out in one write; with TCP_NODELAY
  // set, two small writes could leave as two segments.
  std::string message;
  message.reserve(4 + text.size());
  message.push_back(static_cast<char>(length >> 24));
  message.push_back(static_cast<char>(length >> 16));
  message.push_back(static_cast<char>(length >> 8));
  message.push_back(static_cast<char>(length));
  message += text;
  return write_all(fd, message.data(), message.size());
}

VoidResult write_server_error(int fd, std::int32_t code) {
  const auto c = static_cast<std::uint32_t>(code);
  // The first byte is the state, 0xFE being -2 as a signed byte. The code follows big-endian, so
  // 121 is sent as 00 00 00 79, and then come four zero bytes. The client reads the same layout
  // and ignores the last four.
  const unsigned char message[9] = {0xFE,
                                    static_cast<unsigned char>(c >> 24),
                                    static_cast<unsigned char>(c >> 16),
                                    static_cast<unsigned char>(c >> 8),
                                    static_cast<unsigned char>(c),
                                    0,
                                    0,
                                    0,
                                    0};
  return write_all(fd, message, sizeof message);
}

std::string error_text(std::int32_t code) {
  if (code == 13) return "an option is not supported by the server";
  if (code == 121) return "the server is busy running a test";
  return format_text("server error {}", code);
}

// The socket starts non-blocking so that poll can bound the wait; a blocking connect would take as
// long as the system allows. A signal during the wait starts it over with the full limit.
Result<Fd> connect_to(const sockaddr_storage& address, socklen_t length, std::chrono::milliseconds limit) {
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_text(errno));
  auto error_for = [](int err) -> std::string {
    if (err == ECONNREFUSED) return "connection refused";
    if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) return "connection timed out";
    return os_text(err);
  };
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return fail(error_for(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail("connection timed out");
    if (ready < 0) return fail(os_text(errno));
    // Becoming writable only says that the attempt has ended. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(error_for(err));
  }
  // Back to blocking mode, because the read and write helpers expect calls that wait, bounded by
  // the socket's read limit where one is set.
  const int flags = ::fcntl(fd.get(), F_GETFL, 0);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_no_delay(fd.get());
  return fd;
}

// ---- Streams, sampler, results --------------------------------------------------------

json Interval::to_json() const {
  const double seconds = end - start;
  return json{{"bitsPerSecond", end > start ? static_cast<double>(bytes) * 8.0 / seconds : 0.0},
              {"bytes", bytes},
              {"end", end},
              {"start", start}};
}

// Each rate uses its own side's bytes and seconds, so the sender's and the receiver's figures can
// differ for the same test.
json TestResult::to_json() const {
  json list = json::array();
  for (const auto& i : intervals) list.push_back(i.to_json());
  return json{{"intervals", std::move(list)},
              {"parallel", parallel},
              {"receivedBytes", received_bytes},
              {"receivedSeconds", received_seconds},
              {"receiverBitsPerSecond", rate(received_bytes, received_seconds)},
              {"reverse", reverse},
              {"senderBitsPerSecond", rate(sent_bytes, sent_seconds)},
              {"sentBytes", sent_bytes},
              {"sentSeconds", sent_seconds}};
}

// Per stream just the id, the bytes and `end_time` vary; the other numbers are constants. With
// `start_time` fixed at 0, `end_time` is the stream's duration, and parse_reports gets it back as
// the difference of the two.
json results_json(bool sender, const std::vector<StreamReport>& reports) {
  json streams = json::array();
  for (const auto& r : reports) {
    streams.push_back(json{{"bytes", r.bytes},
                           {"end_time", r.seconds},
                           {"errors", 0},
                           {"id", r.id},
                           {"jitter", 0},
                           {"omitted_errors", 0},
                           {"omitted_packets", 0},
                           {"packets", 0},
                           {"retransmits", -1},
                           {"start_time", 0}});
  }
  return json{{"cpu_util_system", 0},
              {"cpu_util_total", 0},
              {"cpu_util_user", 0},
              {"sender_has_retransmits", sender ? 0 : -1},
              {"streams", std::move(streams)}};
}

// Tolerant of a peer's odd input: without a "streams" array there are no reports, and a malformed
// entry or member counts as 0 instead of failing the test.
std::vector<StreamReport> parse_reports(const json& results) {
  std::vector<StreamReport> reports;
  if (!results.is_object()) return reports;
  auto it = results.find("streams");
  if (it == results.end() || !it->is_array()) return reports;
  for (const auto& s : *it) {
    StreamReport r;
    if (s.is_object()) {
      auto id = s.find("id");
      if (id != s.end() && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
        r.id = id->get<std::uint64_t>();
      }
      r.bytes = member_count(s, "bytes").value_or(0);
      // A start of 0.5 and an end of 10.5 give 10 seconds; an end before the start gives 0 rather
      // than a negative duration.
      r.seconds = std::max(0.0, member_seconds(s, "end_time") - member_seconds(s, "start_time"));
    }
    reports.push_back(r);
  }
  return reports;
}

// The bytes since the omitted warm-up: a counter of 900 with a baseline of 250 gives 650. The two
// loads are separate, so the baseline may be stored between them and exceed the value already
// read; the comparison keeps the unsigned subtraction from wrapping.
std::uint64_t Counters::measured() const {
  const auto c = counter.load();
  const auto b = baseline.load();
  return c > b ? c - b : 0;
}

namespace {

// Data-path socket settings. Between two fast ends, loopback above all, every wake-up of a
// stream thread and every segment sent on the other side's behalf costs a peer's time, and
// a single-threaded peer serving several streams is the first to run short of it.
//
// A sending stream keeps little unsent data in its socket, so that its writes go out on
// its own thread rather than queueing until the peer's window updates push them out on
// the peer's.
constexpr int kUnsentLimit = 128 * 1024;
// A receiving stream takes whatever has queued in one read, up to a batch (into its one
// buffer, repeated), and a read with nothing to take returns after a short wait so the
// stop flag is looked at again. It sets no low-water mark for waking: a mark larger than
// the socket's buffer at the time makes the kernel grow the buffer and clamp the window
// to the mark, so the sender's whole window sat queued before the reader woke and the
// sender waited on every wake-up. Against iperf3's server on loopback a 1 MiB mark held
// this device's reverse client to a third of iperf3's own rate; without one it kept up.
constexpr std::size_t kReadBatch = 1024 * 1024;
constexpr std::chrono::milliseconds kReadWait{2};

void prepare_sending(int fd) {
  const int limit = kUnsentLimit;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

// A stream's data buffer, mapped on its own and unmapped when the stream ends. Taken
// from the heap, a session's buffers (up to 128 MiB) would stay with the process after
// it: the allocator is tuned to keep what it frees.
class StreamBuffer {
 public:
  // A failed mapping leaves data() null, and the stream threads test for that before they use the
  // buffer.
  explicit StreamBuffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~StreamBuffer() {
    if (data_) ::munmap(data_, size_);
  }
  // A copy would unmap the same range a second time.
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

void prepare_receiving(int fd) { set_read_limit(fd, kReadWait); }

// A read of up to a batch into one buffer, repeated: the contents are thrown away.
class ReadBatch {
 public:
  // The number of pieces is rounded up so that they cover at least one batch: a 128 KiB buffer is
  // listed 8 times, a 64 KiB one 16 times, an 8 MiB one once. As all pieces name the same memory,
  // the buffer has to outlive the batch.
  explicit ReadBatch(const StreamBuffer& buffer)
      : pieces_((kReadBatch + buffer.size() - 1) / buffer.size(), iovec{buffer.data(), buffer.size()}) {
    // The header points into this object's own vector, so a batch is used where it was built; a
    // copy would still refer to the first one's pieces.
    message_.msg_iov = pieces_.data();
    message_.msg_iovlen = pieces_.size();
  }
  msghdr* message() { return &message_; }

 private:
  std::vector<iovec> pieces_;
  msghdr message_{};
};

}  // namespace

DataStream::DataStream(Fd connection, std::size_t index) : connection_(std::move(connection)), id_(stream_id(index)) {}

DataStream::~DataStream() {
  // The shutdown has to precede the join: a thread blocked in a send might otherwise not return.
  close();
  if (thread_.joinable()) thread_.join();
}

// Runs one stream on one thread, which owns a duplicate of the connection and a share of the
// counters. `limit` is the number of bytes to send, with 0 for no limit; it has no effect on a
// receiving stream.
void DataStream::start(bool sending, std::size_t len, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t limit) {
  auto copy = duplicate(connection_.get());
  if (!copy) return;
  thread_ =
      std::thread([fd = std::move(*copy), sending, len, stop = std::move(stop), limit, counters = counters_]() mutable {
        // At least 64 KiB, even for a smaller `len`. A sender still writes `len` bytes at a time
        // from it; a receiver benefits by needing fewer pieces per batch.
        const StreamBuffer buffer(std::max<std::size_t>(len, 65536));
        if (!buffer.data()) return;
        random_bytes(buffer.data(), buffer.size());
        ReadBatch batch(buffer);
        if (sending) {
          prepare_sending(fd.get());
        } else {
          prepare_receiving(fd.get());
        }
        while (!stop->load()) {
          if (sending) {
            std::size_t chunk = len;
            if (limit > 0) {
              // No other thread adds to this counter, so the remainder is exact. With a limit of
              // 300000 and a `len` of 131072 the writes are 131072, 131072 and 37856 bytes.
              const auto sent = counters->counter.load();
              if (sent >= limit) break;
              chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - sent));
            }
            if (!write_all(fd.get(), buffer.data(), chunk)) break;
            // Counted after the whole chunk has been handed to the socket, so a chunk cut short by
            // the shutdown is left out.
            counters->counter.fetch_add(chunk);
          } else {
            const ssize_t n = ::recvmsg(fd.get(), batch.message(), 0);
            // Nothing within the short wait: no failure, the stop flag is looked at again.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            counters->counter.fetch_add(static_cast<std::uint64_t>(n));
          }
        }
      });
}

// One thread polls all the connections, so several receiving streams do not need a thread and a
// buffer each. The thread belongs to the first stream, whose finish() or destructor joins it; the
// others have no thread to join.
void DataStream::start_receiving(const std::vector<std::unique_ptr<DataStream>>& streams, std::size_t len,
                                 std::shared_ptr<std::atomic<bool>> stop) {
  if (streams.empty()) return;
  std::vector<Fd> fds;
  std::vector<std::shared_ptr<Counters>> counters;
  for (const auto& s : streams) {
    // Descriptors and counters are added in step, so index i means the same stream in both lists
    // and in the poll list; a stream that cannot be duplicated is left out of all three.
    auto copy = duplicate(s->connection_.get());
    if (!copy) continue;
    fds.push_back(std::move(*copy));
    counters.push_back(s->counters_);
  }
  DataStream& owner = *streams.front();
  // The first stream's closed flag is captured because its own shutdown would end one connection
  // only. Without the flag, the join in that stream's finish() could wait on the connections that
  // are still open.
  owner.thread_ = std::thread([fds = std::move(fds), counters = std::move(counters), len, stop = std::move(stop),
                               closed = owner.closed_] {
    const StreamBuffer buffer(std::max<std::size_t>(len, 65536));
    if (!buffer.data()) return;
    ReadBatch batch(buffer);
    std::vector<pollfd> polls;
    for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
    std::size_t open = polls.size();
    while (open > 0 && !stop->load() && !closed->load()) {
      const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(kReadWait.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;  // nothing within the short wait: the stop flag is looked at again
      for (std::size_t i = 0; i < polls.size(); ++i) {
        // poll skips entries with a negative descriptor, so an ended stream keeps its place and
        // the indexes of the others stay valid.
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        // MSG_DONTWAIT keeps a connection that turns out to have nothing to read from holding up
        // the others on this thread.
        const ssize_t n = ::recvmsg(polls[i].fd, batch.message(), MSG_DONTWAIT);
        if (n > 0) {
          counters[i]->counter.fetch_add(static_cast<std::uint64_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          polls[i].fd = -1;  // this stream has ended; the others go on
          --open;
        }
      }
    }
  });
}

void start_streams(const std::vector<std::unique_ptr<DataStream>>& streams, bool sending, std::size_t len,
                   const std::shared_ptr<std::atomic<bool>>& stop, std::uint64_t limit) {
  // The shared thread is for several receiving streams. A lone receiver and each sender run
  // through start(), and the byte limit matters to senders alone.
  if (!sending && streams.size() > 1) return DataStream::start_receiving(streams, len, stop);
  for (const auto& s : streams) s->start(sending, len, stop, limit);
}

void DataStream::close() {
  // The flag is set before the shutdown, so the shared receiving thread learns of the close even
  // if this connection is not the one it is reading. Closing twice does no harm.
  closed_->store(true);
  shutdown_both(connection_.get());
}

// After the join the stream's thread can add nothing more, so the counters are final; reports are
// made after each stream has finished.
void DataStream::finish() {
  close();
  if (thread_.joinable()) thread_.join();
}

// One side's streams added up: their bytes, and the seconds of the longest.
struct SideTotal {
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// The streams run side by side, so bytes add up but time does not: two streams of 500 bytes over
// 10 seconds make 1000 bytes in 10 seconds.
SideTotal side_total(const std::vector<StreamReport>& reports) {
  SideTotal total;
  for (const auto& r : reports) {
    total.bytes += r.bytes;
    total.seconds = std::max(total.seconds, r.seconds);
  }
  return total;
}

// The summary's two directions: what the sending side counted is what was sent.
void set_directions(TestResult& result, bool own_side_sends, SideTotal own, SideTotal peer) {
  // In a reverse test the client receives, so its own count becomes the received figure and the
  // server's report the sent one; on the server the choice is mirrored.
  const SideTotal& sent = own_side_sends ? own : peer;
  const SideTotal& received = own_side_sends ? peer : own;
  result.sent_bytes = sent.bytes;
  result.sent_seconds = sent.seconds;
  result.received_bytes = received.bytes;
  result.received_seconds = received.seconds;
}

std::vector<StreamReport> stream_reports(const std::vector<std::unique_ptr<DataStream>>& streams, double seconds) {
  std::vector<StreamReport> reports;
  for (const auto& s : streams) reports.push_back({s->id(), s->counters()->measured(), seconds});
  return reports;
}

Sampler::Sampler(std::vector<std::shared_ptr<Counters>> counters, std::uint32_t omit, Callback callback)
    : counters_(std::move(counters)), callback_(std::move(callback)), start_(Clock::now()) {
  // Started in the body, after the counters, the callback and the start time have been set, since
  // the new thread reads them at once.
  thread_ = std::thread([this, omit] { run(omit); });
}

Sampler::~Sampler() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Time since the measured part began: after 2 omitted seconds, a call 12 seconds into the test
// gives about 10. The lock is needed because the sampler thread moves the start once the omitted
// part is over.
double Sampler::elapsed() const {
  std::lock_guard lock(mutex_);
  return seconds_since(start_);
}

// Joins before it copies, so no interval is added afterwards. It may be called again and then
// returns the same list. A last stretch of less than a second gets no interval, though its bytes
// are still in the counters.
std::vector<Interval> Sampler::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return intervals_;
}

void Sampler::run(std::uint32_t omit) {
  // Sleeps in short steps so that a stop is seen within 100 ms; false when stopped.
  auto wait_until = [this](Clock::time_point deadline) {
    for (;;) {
      if (stop_) return false;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
  };
  Clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    start = start_;
  }
  if (omit > 0) {
    if (!wait_until(start + std::chrono::seconds(omit))) return;
    // What has been counted so far becomes the baseline, and the start moves to now, so that bytes
    // and seconds both leave out the warm-up. A test stopped earlier keeps a baseline of 0 and its
    // original start.
    for (auto& c : counters_) c->baseline = c->counter.load();
    std::lock_guard lock(mutex_);
    start_ = start = Clock::now();
  }
  double previous_moment = 0;
  std::uint64_t previous_total = 0;
  for (std::int64_t k = 1;; ++k) {
    // Deadlines are counted from the start, not from the previous sample, so small delays do not
    // add up. The interval below carries the moments actually measured.
    if (!wait_until(start + std::chrono::seconds(k))) return;
    std::uint64_t total = 0;
    for (const auto& c : counters_) total += c->measured();
    const double now = seconds_since(start);
    Interval interval{previous_moment, now, total > previous_total ? total - previous_total : 0};
    // Called on the sampler's thread and outside the lock, so a slow callback does not hold up
    // elapsed(). The callback must not finish or destroy this sampler, as the thread would then be
    // joining itself.
    if (callback_) callback_(interval);
    {
      std::lock_guard lock(mutex_);
      intervals_.push_back(interval);
    }
    previous_moment = now;
    previous_total = total;
  }
}

// ---- Client ---------------------------------------------------------------------------

void CancelHandle::cancel() {
  // The first call does the work and later ones return. The flag is set before the connection is
  // looked at, while run_client stores the connection before it reads the flag, so a cancel at
  // that moment is noticed by at least one side.
  if (flag_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (control_) {
    (void)write_state(control_.get(), kClientTerminate);
    shutdown_both(control_.get());
  }
}

// The handle owns its copy. Storing an empty one at the end of a run detaches the handle, and the
// mutex keeps that from happening in the middle of a cancel.
void CancelHandle::set_control(Fd copy) {
  std::lock_guard lock(mutex_);
  control_ = std::move(copy);
}

namespace {

// Everything one client run owns. The timer thread holds a reference to it, so the timer has to be
// joined before the object goes away; run_client does that on each path that can have started one.
struct ClientRun {
  ClientConfig config;
  Fd control;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  Cookie cookie{};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Tells the timer that the exchange has returned, so it need not wait for the test's deadline.
  std::atomic<bool> ended{false};
  std::vector<std::unique_ptr<DataStream>> streams;
  std::unique_ptr<Sampler> sampler;
  std::optional<Clock::time_point> running_since;
  std::thread timer;
  std::optional<TestResult> summary;
};

// Follows the server: each state byte selects the next step until the results are displayed or
// something fails. It returns without cleaning up, because run_client stops the threads and closes
// the connections for all outcomes.
Result<TestResult> exchange(ClientRun& run, const Sampler::Callback& on_interval, CancelHandle& cancel,
                            const std::shared_ptr<Record>& record) {
  const ClientConfig& config = run.config;
  const int control = run.control.get();
  set_read_limit(control, std::chrono::seconds(30));
  if (auto r = write_all(control, run.cookie.data(), run.cookie.size()); !r) return fail(std::move(r.error()));
  for (;;) {
    StateRead read = read_state(control);
    if (read.timed_out) {
      // The server may be silent while the test runs, so time-outs are forgiven for a while. With
      // 10 seconds and an omit of 2 the allowance is 42: the 30-second time-out is passed over and
      // the one at 60 fails. Before the test runs, the first time-out fails.
      const double allowed = static_cast<double>(config.duration) + config.omit + 30.0;
      if (run.running_since && seconds_since(*run.running_since) < allowed) continue;
      return fail("server stopped responding");
    }
    if (!read.state) return fail(std::move(read.error));
    switch (*read.state) {
      case kTestStart: break;
      case kParamExchange: {
        json params{{"blockcount", 0},        {"client_version", "3.19"}, {"len", config.len},           {"num", 0},
                    {"omit", config.omit},    {"pacing_timer", 1000},     {"parallel", config.parallel}, {"tcp", true},
                    {"time", config.duration}};
        if (config.reverse) params["reverse"] = true;
        if (auto r = write_json(control, params); !r) return fail(std::move(r.error()));
        break;
      }
      case kCreateStreams:
        for (std::uint32_t i = 0; i < config.parallel; ++i) {
          if (cancel.cancelled()) return fail("cancelled");
          auto connection = connect_to(run.address, run.address_length, std::chrono::seconds(5));
          if (!connection) return fail(format_text("unable to connect data stream: {}", connection.error()));
          // The cookie has to be the first thing on each data connection, since the server uses it
          // to match the connection to this test.
          if (auto r = write_all(connection->get(), run.cookie.data(), run.cookie.size()); !r) {
            return fail(std::move(r.error()));
          }
          run.streams.push_back(std::make_unique<DataStream>(std::move(*connection), run.streams.size()));
        }
        break;
      case kTestRunning: {
        run.running_since = Clock::now();
        std::vector<std::shared_ptr<Counters>> counters;
        for (const auto& s : run.streams) counters.push_back(s->counters());
        // Created before the streams start, so that its clock covers their first bytes.
        run.sampler = std::make_unique<Sampler>(std::move(counters), config.omit, on_interval);
        start_streams(run.streams, !config.reverse, config.len, run.stop, 0);
        {
          std::lock_guard lock(record->mutex);
          record->value["state"] = "running";
          record->value["updatedAt"] = now_millis();
        }
        auto copy = duplicate(control);
        if (!copy) return fail(std::move(copy.error()));
        // The omitted seconds come on top of the duration, so 10 with an omit of 2 runs for 12.
        const auto deadline = Clock::now() + std::chrono::seconds(config.duration + config.omit);
        // A separate thread ends the test, because this one is blocked reading the next state. It
        // works on its own duplicate of the control connection and wakes every 50 ms to see a
        // cancel or the end of the run.
        run.timer = std::thread([fd = std::move(*copy), deadline, &run, &cancel] {
          while (Clock::now() < deadline) {
            if (cancel.cancelled() || run.ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          // The streams are told to stop before the server hears of the end, so sending ceases as
          // the server begins to wind down.
          run.stop->store(true);
          (void)write_state(fd.get(), kTestEnd);
        });
        break;
      }
      case kExchangeResults: {
        run.stop->store(true);
        double elapsed = 0;
        if (run.sampler) {
          // Read before the streams are joined, so that the time spent waiting for their threads
          // does not lower the rate.
          elapsed = run.sampler->elapsed();
        } else if (run.running_since) {
          elapsed = seconds_since(*run.running_since);
        }
        for (auto& s : run.streams) s->finish();
        const auto own = stream_reports(run.streams, elapsed);
        // The client writes its results first and then reads; the server does the opposite. If
        // both read first, each would wait for the other.
        if (auto r = write_json(control, results_json(!config.reverse, own)); !r) return fail(std::move(r.error()));
        auto theirs = read_json(control);
        if (!theirs) return fail(std::move(theirs.error()));
        const auto peer = parse_reports(*theirs);
        TestResult result;
        if (run.sampler) result.intervals = run.sampler->finish();
        const SideTotal own_total = side_total(own);
        SideTotal peer_total = side_total(peer);
        // A peer that reports no time is given this side's, as its rate would otherwise come out
        // as 0.
        if (!(peer_total.seconds > 0)) peer_total.seconds = own_total.seconds;
        set_directions(result, !config.reverse, own_total, peer_total);
        result.parallel = config.parallel;
        result.reverse = config.reverse;
        run.summary = std::move(result);
        break;
      }
      case kDisplayResults:
        (void)write_state(control, kIperfDone);
        // The summary is made in the results exchange, so a server that skips that step ends the
        // run with an error instead of an empty result.
        if (!run.summary) return fail("server sent no results");
        return std::move(*run.summary);
      case kServerTerminate: return fail("the server has terminated");
      case kAccessDenied: return fail("the server is busy running a test");
      case kServerError: {
        unsigned char code[4] = {};
        // If the code cannot be read, the value stays 0 and the error says "server error 0".
        std::int32_t value = 0;
        if (read_exact(control, code, 4)) {
          value = static_cast<std::int32_t>((std::uint32_t{code[0]} << 24) | (std::uint32_t{code[1]} << 16) |
                                            (std::uint32_t{code[2]} << 8) | std::uint32_t{code[3]});
          unsigned char ignored[4];
          (void)read_exact(control, ignored, 4);
        }
        return fail(error_text(value));
      }
      default: return fail(format_text("unexpected state {}", static_cast<int>(*read.state)));
    }
  }
}

}  // namespace

// Resolves the host, runs the exchange and tears everything down. Out-of-range settings are
// brought into range rather than refused, so 0 parallel streams become 1. The first address found
// is the one that is tried.
Result<TestResult> run_client(const std::string& host, std::uint16_t port, ClientConfig config,
                              const Sampler::Callback& on_interval, CancelHandle& cancel,
                              const std::shared_ptr<Record>& record) {
  config.len = std::clamp<std::uint64_t>(config.len, 1024, 8388608);
  config.duration = std::clamp<std::uint32_t>(config.duration, 1, 3600);
  config.parallel = std::clamp<std::uint32_t>(config.parallel, 1, 128);
  config.omit = std::min<std::uint32_t>(config.omit, 60);

  ClientRun run;
  run.config = config;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the reason is in errno; the other codes have texts of their own.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? os_text(errno) : std::string(::gai_strerror(rc)));
  if (!found) return fail(format_text("unable to resolve {}", host));
  // Copied out because the list is freed next, while the data streams still need the address to
  // reach the same host as the control connection.
  std::memcpy(&run.address, found->ai_addr, found->ai_addrlen);
  run.address_length = found->ai_addrlen;
  ::freeaddrinfo(found);

  auto control = connect_to(run.address, run.address_length, std::chrono::seconds(5));
  if (!control) return fail(std::move(control.error()));
  run.control = std::move(*control);
  if (auto copy = duplicate(run.control.get())) cancel.set_control(std::move(*copy));
  // Checked after the handle has the connection: a cancel that came before then had nothing to
  // shut down and is caught here.
  if (cancel.cancelled()) {
    cancel.set_control(Fd());
    return fail("cancelled");
  }
  run.cookie = make_cookie();

  Result<TestResult> outcome = exchange(run, on_interval, cancel, record);

  // The order matters: the stop flag and `ended` release the threads, then the timer is joined
  // because it refers to `run`, and the sampler because it runs the caller's callback.
  run.stop->store(true);
  run.ended = true;
  if (run.timer.joinable()) run.timer.join();
  if (run.sampler) (void)run.sampler->finish();
  // Each stream is shut down before the first is destroyed, so the threads wind down together
  // while the destructors join them one by one.
  for (auto& s : run.streams) s->close();
  run.streams.clear();
  shutdown_both(run.control.get());
  cancel.set_control(Fd());
  // A cancel shows up in the exchange as whatever read or write failed first, so that text is
  // replaced. A test that still completed keeps its result.
  if (!outcome && cancel.cancelled()) return fail("cancelled");
  return outcome;
}

// ---- Server ---------------------------------------------------------------------------

std::expected<SessionOptions, SessionRefusal> read_session_options(const json& params) {
  const auto refuse = [](std::int32_t code, std::string text) {
    return std::unexpected(SessionRefusal{code, std::move(text)});
  };
  const auto len = member_count(params, "len");
  // Tested before UDP is refused as such, so an oversized UDP block gets its own error code.
  if (member_true(params, "udp") && len && *len > kMaxUdpBlock) {
    return refuse(kErrorUdpBlockSize, format_text("block size invalid (maximum = {} bytes)", kMaxUdpBlock));
  }
  if (member_true(params, "udp") || member_true(params, "sctp") || member_true(params, "bidirectional")) {
    return refuse(kErrorUnsupported, "unsupported test mode");
  }
  // A peer may ask for no more than iperf3 lets its own client ask for: every stream
  // holds a buffer of the block size, so these two bound the session's memory.
  const auto parallel = member_count(params, "parallel");
  if (parallel && *parallel > kMaxStreams) {
    return refuse(kErrorStreams, format_text("number of parallel streams too large (maximum = {})", kMaxStreams));
  }
  if (len && *len > kMaxBlock) {
    return refuse(kErrorBlockSize, format_text("block size too large (maximum = {} bytes)", kMaxBlock));
  }
  SessionOptions o;
  // A missing length or 0 selects 131072 bytes.
  o.len = len && *len >= 1 ? *len : 131072;
  o.omit = static_cast<std::uint32_t>(std::min<std::uint64_t>(member_count(params, "omit").value_or(0), 60));
  // At least 1, which also keeps the division for the stream limit below valid.
  o.parallel = parallel ? static_cast<std::uint32_t>(std::max<std::uint64_t>(*parallel, 1)) : 1;
  o.reverse = member_true(params, "reverse");
  o.time = static_cast<std::uint32_t>(std::min<std::uint64_t>(member_count(params, "time").value_or(10), 3600));
  std::uint64_t total = 0;
  const auto num = member_count(params, "num").value_or(0);
  if (num > 0) {
    total = num;
  } else {
    const auto blockcount = member_count(params, "blockcount").value_or(0);
    // Dividing the maximum by the count shows whether the product would overflow, in which case it
    // saturates; the test for 0 comes first to avoid a division by zero.
    total = blockcount != 0 && o.len > std::numeric_limits<std::uint64_t>::max() / blockcount
                ? std::numeric_limits<std::uint64_t>::max()
                : o.len * blockcount;
  }
  // Rounded up so that the streams together reach the total: 1000 bytes over 3 streams give 334
  // each, up to 1002 in all. A total of 0 means no byte limit.
  o.stream_limit = total == 0 ? 0 : total / o.parallel + (total % o.parallel != 0 ? 1 : 0);
  // With neither a time nor a byte count nothing would bound the test, so it is refused.
  if (o.time == 0 && o.stream_limit == 0) return refuse(kErrorUnsupported, "unbounded test rejected");
  return o;
}

namespace {

// Data connections handed from their handler threads to the waiting session.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  // The number is the order in which the connection was accepted; the session sorts by it.
  std::vector<std::pair<std::uint64_t, Fd>> items;
};

struct Session {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Guards the `stream_sender` pointer, not the channel's contents. Where both locks are held,
  // this one is taken before the channel's mutex.
  std::mutex sender_mutex;
  std::shared_ptr<Channel> stream_sender;
  // A duplicate of the control connection, through which Server::stop can reach the client while
  // the handler thread is using the original.
  Fd control;
  Cookie cookie{};
  // True from just before the client is told to create its streams until the wait for them ends;
  // outside that span a matching cookie does not admit a connection.
  std::atomic<bool> accepting_streams{false};
  std::atomic<bool> finishing{false};
};

}  // namespace

// Held by shared pointers in the server, the accept thread and each detached handler, so it stays
// valid for handlers that are still running after the server object is gone.
struct Server::Shared {
  std::mutex session_mutex;
  std::shared_ptr<Session> current_session;
  std::atomic<std::uint64_t> next_connection_id{0};
  std::atomic<std::uint64_t> active_handlers{0};
  std::atomic<bool> running{false};
  std::shared_ptr<ServerListener> listener;
  Fd listener_fd;
  std::thread accept_thread;
};

namespace {

using Shared = Server::Shared;

constexpr std::chrono::seconds kCookieWait{10};

// Takes one client through the whole test and returns at the first failure. The streams and the
// sampler belong to the caller, which winds them down in the same way for success and failure.
VoidResult run_session(Shared& shared, Session& session, int control, const std::string& peer,
                       std::vector<std::unique_ptr<DataStream>>& streams, std::unique_ptr<Sampler>& sampler) {
  // The session makes the server busy for everyone else: a client that sent its cookie
  // and then nothing gets no longer than the cookie itself had.
  set_read_limit(control, kCookieWait);
  if (auto r = write_state(control, kParamExchange); !r) return r;
  auto params = read_json(control);
  if (!params) return fail(std::move(params.error()));
  set_read_limit(control, std::chrono::seconds(30));
  auto options = read_session_options(*params);
  if (!options) {
    (void)write_server_error(control, options.error().code);
    return fail(std::move(options.error().text));
  }
  const SessionOptions& o = *options;

  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard lock(session.sender_mutex);
    // The channel is in place before streams are accepted, and both come before the state is sent,
    // because the client may connect as soon as it reads that state.
    session.stream_sender = channel;
  }
  session.accepting_streams = true;
  if (auto r = write_state(control, kCreateStreams); !r) return r;
  std::vector<std::pair<std::uint64_t, Fd>> arrived;
  {
    std::unique_lock lock(channel->mutex);
    // Ends when enough connections have arrived, when the session is stopped or after 15 seconds.
    // A stop also satisfies the condition, so the count is tested again below.
    const bool all = channel->ready.wait_for(
        lock, std::chrono::seconds(15), [&] { return channel->items.size() >= o.parallel || session.stop->load(); });
    arrived = std::move(channel->items);
    channel->items.clear();
    if (!all || arrived.size() < o.parallel) {
      // The channel's lock is released before the sender lock is taken; handlers take them in the
      // opposite order, and holding both here could deadlock.
      lock.unlock();
      session.accepting_streams = false;
      std::lock_guard sender(session.sender_mutex);
      session.stream_sender.reset();
      return fail("data streams did not arrive");
    }
  }
  session.accepting_streams = false;
  {
    std::lock_guard lock(session.sender_mutex);
    session.stream_sender.reset();
  }
  // Handler threads may deliver in any order. Sorting restores the order of acceptance, and a
  // stream's position then decides its id.
  std::sort(arrived.begin(), arrived.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, fd] : arrived) streams.push_back(std::make_unique<DataStream>(std::move(fd), streams.size()));

  if (auto r = write_state(control, kTestStart); !r) return r;
  if (auto r = write_state(control, kTestRunning); !r) return r;
  shared.listener->on_test_started(peer, !o.reverse, o.parallel, o.time);
  std::vector<std::shared_ptr<Counters>> counters;
  for (const auto& s : streams) counters.push_back(s->counters());
  auto listener = shared.listener;
  // The callback holds its own share of the listener, so the listener lives at least as long as
  // the sampler that calls it.
  sampler = std::make_unique<Sampler>(std::move(counters), o.omit,
                                      [listener](const Interval& i) { listener->on_interval(i); });
  start_streams(streams, o.reverse, static_cast<std::size_t>(o.len), session.stop, o.stream_limit);

  // A minute of grace beyond the test: 10 seconds with an omit of 2 give 72. A test limited by
  // bytes has no time of its own and gets 3660. The deadline is looked at when a read times out.
  const auto deadline = Clock::now() + (o.time > 0 ? std::chrono::seconds(std::uint64_t{o.time} + o.omit + 60)
                                                   : std::chrono::seconds(3660));
  for (bool ended = false; !ended;) {
    StateRead read = read_state(control);
    if (read.timed_out) {
      if (Clock::now() < deadline) continue;
      return fail("client stopped responding");
    }
    if (!read.state) return fail(std::move(read.error));
    switch (*read.state) {
      case kTestStart:
      case kTestRunning: break;
      case kTestEnd: ended = true; break;
      case kClientTerminate: return fail("the client has terminated");
      case kIperfDone: return fail("the client has closed the test");
      default: return fail(format_text("unexpected state {}", static_cast<int>(*read.state)));
    }
  }

  session.stop->store(true);
  // Taken before the joins, so that winding the streams down is not counted as test time.
  const double elapsed = sampler->elapsed();
  for (auto& s : streams) s->finish();
  const auto own = stream_reports(streams, elapsed);
  if (auto r = write_state(control, kExchangeResults); !r) return r;
  auto theirs = read_json(control);
  if (!theirs) return fail(std::move(theirs.error()));
  const auto client = parse_reports(*theirs);
  if (auto r = write_json(control, results_json(o.reverse, own)); !r) return r;
  // Set before the last state goes out: a client that starts its next test on seeing that state is
  // then made to wait for this one instead of being refused.
  session.finishing = true;
  if (auto r = write_state(control, kDisplayResults); !r) return r;
  TestResult result;
  result.intervals = sampler->finish();
  set_read_limit(control, std::chrono::seconds(3));
  char done = 0;
  (void)::recv(control, &done, 1, 0);

  // This side counts its own time as the whole test's.
  const SideTotal own_total{side_total(own).bytes, elapsed};
  SideTotal client_total = side_total(client);
  if (!(client_total.seconds > 0)) client_total.seconds = elapsed;
  set_directions(result, o.reverse, own_total, client_total);
  result.parallel = o.parallel;
  result.reverse = o.reverse;
  shared.listener->on_test_finished(peer, result);
  return {};
}

// Decides by the cookie what a connection is. With no session it becomes the control connection of
// a new one; with the cookie of a session that is accepting streams it becomes a data stream;
// otherwise it is told that the server is busy.
void handle_connection(const std::shared_ptr<Shared>& shared, Fd connection, std::uint64_t order) {
  if (!shared->running) return;
  set_no_delay(connection.get());
  set_read_limit(connection.get(), kCookieWait);
  Cookie cookie{};
  if (!read_exact(connection.get(), cookie.data(), cookie.size())) return;
  // A client arriving while the previous test winds down waits for it.
  for (int i = 0; i < 150; ++i) {
    {
      std::lock_guard lock(shared->session_mutex);
      if (!shared->current_session || !shared->current_session->finishing) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(shared->session_mutex);
    // The test and the assignment share one lock, so two clients arriving together cannot both
    // start a session.
    if (!shared->current_session) {
      auto copy = duplicate(connection.get());
      if (!copy) return;
      session = std::make_shared<Session>();
      session->control = std::move(*copy);
      session->cookie = cookie;
      shared->current_session = session;
    } else if (shared->current_session->accepting_streams && shared->current_session->cookie == cookie) {
      // A share of the session is kept, as it may end once the lock is released.
      auto target = shared->current_session;
      lock.unlock();
      set_read_limit(connection.get(), std::chrono::milliseconds(0));
      std::lock_guard sender(target->sender_mutex);
      // The session may have stopped waiting in the meantime. The connection is then not handed
      // over and closes on return.
      if (target->stream_sender) {
        std::lock_guard items(target->stream_sender->mutex);
        target->stream_sender->items.emplace_back(order, std::move(connection));
        target->stream_sender->ready.notify_all();
      }
      return;
    } else {
      lock.unlock();
      (void)write_state(connection.get(), kAccessDenied);
      return;
    }
  }

  const std::string peer = peer_text(connection.get());
  std::vector<std::unique_ptr<DataStream>> streams;
  std::unique_ptr<Sampler> sampler;
  VoidResult outcome = run_session(*shared, *session, connection.get(), peer, streams, sampler);
  session->stop->store(true);
  // Every stream is shut down first so that none keeps running while the sampler is joined;
  // destroying the streams then joins their threads.
  for (auto& s : streams) s->close();
  sampler.reset();
  streams.clear();
  shutdown_both(connection.get());
  {
    std::lock_guard lock(shared->session_mutex);
    // Server::stop may already have taken the session out, so the slot is cleared only if it still
    // holds this one.
    if (shared->current_session == session) shared->current_session.reset();
  }
  // Told once the server is free again: a client that starts over on the failure is
  // not turned away as busy.
  if (!outcome && shared->running) shared->listener->on_test_failed(peer, outcome.error());
}

// Accepts on one thread and gives each connection a detached handler, so a client that is slow to
// send its cookie does not hold up the others.
void accept_loop(std::shared_ptr<Shared> shared) {
  const int listener = shared->listener_fd.get();
  for (;;) {
    Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // Looked at before the connection itself, because Server::stop wakes the accept by connecting
    // to it.
    if (!shared->running) return;
    if (!connection) {
      if (errno == EINVAL || errno == EBADF) return;  // shut down
      continue;
    }
    // The old value is compared, so 192 handlers may run at once and the next connection is
    // closed. The count is taken back on that path as the handler would have done.
    if (shared->active_handlers.fetch_add(1) >= 192) {
      shared->active_handlers.fetch_sub(1);
      shutdown_both(connection.get());
      continue;
    }
    // Numbered here, on the one accepting thread, so the numbers follow the order of acceptance
    // even when the handlers do not.
    const std::uint64_t order = shared->next_connection_id.fetch_add(1);
    std::thread([shared, fd = std::move(connection), order]() mutable {
      handle_connection(shared, std::move(fd), order);
      shared->active_handlers.fetch_sub(1);
    }).detach();
  }
}

Result<Fd> bind_listener(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(os_text(errno));
  if (::listen(fd.get(), 128) != 0) return fail(os_text(errno));
  return fd;
}

}  // namespace

// With `fallback`, a port that cannot be bound is replaced by port 0, for which the kernel chooses
// a free one; the real number is then read back from the socket. The accept thread starts last,
// once the shared state is complete, because it ends as soon as it finds `running` false.
Result<std::unique_ptr<Server>> Server::start(std::uint16_t port, bool fallback,
                                              std::shared_ptr<ServerListener> listener) {
  auto fd = bind_listener(port);
  if (!fd && fallback) fd = bind_listener(0);
  if (!fd) return fail(std::move(fd.error()));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &length);

  std::unique_ptr<Server> server(new Server());
  server->port_ = ntohs(bound.sin_port);
  server->shared_ = std::make_shared<Shared>();
  server->shared_->listener = std::move(listener);
  server->shared_->listener_fd = std::move(*fd);
  server->shared_->running = true;
  server->shared_->accept_thread = std::thread(accept_loop, server->shared_);
  return server;
}

Server::~Server() { stop(); }

// Ends accepting first and the session afterwards, so no new session can take the place of the one
// being stopped. A second call does nothing, which lets the destructor follow an explicit stop.
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  shared_->running = false;
  sockaddr_storage loopback{};
  auto* in = reinterpret_cast<sockaddr_in*>(&loopback);
  in->sin_family = AF_INET;
  in->sin_port = htons(port_);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)connect_to(loopback, sizeof(sockaddr_in), std::chrono::milliseconds(300));
  // A wake-up that cannot connect still ends the accept: a shut-down listener fails it.
  ::shutdown(shared_->listener_fd.get(), SHUT_RDWR);
  // The descriptor is closed only after this join, since the accept thread keeps using its number
  // until it ends.
  if (shared_->accept_thread.joinable()) shared_->accept_thread.join();
  shared_->listener_fd.reset();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(shared_->session_mutex);
    // Moving the session out frees the slot, so is_busy() answers false from here on. The rest
    // works on this share without the lock, as it may wait for up to a second.
    session = std::move(shared_->current_session);
  }
  if (session) {
    // The state goes out before the data streams close: a client that is still sending
    // reads it on its control connection and reports the termination, where streams
    // closed first would fail its next write with a broken pipe instead. It hangs up
    // once it has read it; a client that never does is not waited for long.
    (void)write_state(session->control.get(), kServerTerminate);
    pollfd hangup{session->control.get(), POLLRDHUP, 0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < give_up) {
      // Rounded up: rounding down would make the last fraction of a millisecond a wait of 0, and
      // the loop would spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      const int ready = ::poll(&hangup, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    // Set before the notification below, because the waiting session tests this flag when it is
    // woken.
    session->stop->store(true);
    shutdown_both(session->control.get());
    std::lock_guard sender(session->sender_mutex);
    if (auto channel = session->stream_sender) {
      std::lock_guard items(channel->mutex);
      channel->ready.notify_all();
    }
  }
}

// A session counts from the moment its control connection is admitted until its handler has
// cleaned up or stop() has taken it, so the time before and after the actual transfer is busy too.
bool Server::is_busy() const {
  std::lock_guard lock(shared_->session_mutex);
  return shared_->current_session != nullptr;
}

}  // namespace quorvi::throughput::iperf::engine
