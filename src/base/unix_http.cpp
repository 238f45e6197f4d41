// The one translation unit of the HTTP exchange: Beast's parser compiles slowly, so it
// stays here.
#include "base/unix_http.hpp"

#include "base/heap_trim.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvi::base::unix_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The limits of waits in progress, watched by one thread for the whole process. A wait
// records its deadline under the lock; the thread sleeps until the earliest deadline
// it knows and is woken only for a wait whose deadline comes sooner. So a wait costs no
// timer to arm or cancel (a cancelled Asio timer posts its handler, waking a worker
// for nothing), and the exchange needs no strand: the thread touches a socket only by
// shutting its descriptor down, under the lock, while the exchange still waits on it.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd = -1;
    bool listed = false;
    bool waiting = false;
    bool fired = false;
    Clock::time_point deadline;
  };

  static Watchdog& instance() {
    // Never destroyed: its thread may still sleep on the lock at exit.
    static Watchdog* const watchdog = new Watchdog;
    return *watchdog;
  }

  void begin_wait(Entry& entry, std::chrono::milliseconds limit) {
    std::lock_guard lk(mutex_);
    entry.deadline = Clock::now() + limit;
    entry.waiting = true;
    if (!entry.listed) {
      entries_.push_back(&entry);
      entry.listed = true;
    }
    if (entry.deadline < wake_at_) {
      wake_at_ = entry.deadline;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      changed_.notify_one();
    }
  }
  // True when the limit ended the wait.
  bool end_wait(Entry& entry) {
    std::lock_guard lk(mutex_);
    entry.waiting = false;
    return entry.fired;
  }
  void forget(Entry& entry) {
    std::lock_guard lk(mutex_);
    if (entry.listed) std::erase(entries_, &entry);
  }

 private:
  Watchdog() = default;

  void run() {
    std::unique_lock lk(mutex_);
    for (;;) {
      if (wake_at_ == Clock::time_point::max()) changed_.wait(lk);
      else
        changed_.wait_until(lk, wake_at_);
      const auto now = Clock::now();
      if (now < wake_at_) continue;  // woken for an earlier deadline, or spuriously
      wake_at_ = Clock::time_point::max();
      for (Entry* entry : entries_) {
        if (!entry->waiting || entry->fired) continue;
        if (entry->deadline <= now) {
          entry->fired = true;
          ::shutdown(entry->fd, SHUT_RDWR);  // the wait ends at once, readable and writable
        } else {
          wake_at_ = std::min(wake_at_, entry->deadline);
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry*> entries_;                           // exchanges with a limit that have waited
  Clock::time_point wake_at_ = Clock::time_point::max();  // when the thread looks next
  std::thread thread_;
};

// One exchange's limit: each wait for the socket may last that long.
class WaitLimit {
 public:
  WaitLimit(int fd, std::chrono::milliseconds limit) : limit_(limit) { entry_.fd = fd; }
  ~WaitLimit() { Watchdog::instance().forget(entry_); }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

  void arm() { Watchdog::instance().begin_wait(entry_, limit_); }
  // True when the limit ended the wait.
  bool disarm() { return Watchdog::instance().end_wait(entry_); }

 private:
  Watchdog::Entry entry_;
  std::chrono::milliseconds limit_;
};

Outcome socket_failure(const error_code& ec) { return Outcome{Outcome::Kind::Socket, ec, {}}; }

template <class Socket>
asio::awaitable<Outcome> run(Socket& socket, std::string_view request, Reader& reader, Options options) {
  error_code ec;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) co_return socket_failure(ec);
  }
  std::optional<WaitLimit> limit;
  if (options.wait_limit) limit.emplace(socket.native_handle(), *options.wait_limit);

  while (!request.empty()) {
    const std::size_t n = socket.write_some(asio::buffer(request.data(), request.size()), ec);
    if (would_block(ec)) {
      if (limit) limit->arm();
      co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (limit && limit->disarm()) co_return Outcome{Outcome::Kind::WriteTimedOut, {}, {}};
      if (ec) co_return socket_failure(ec);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return socket_failure(ec);
    request.remove_prefix(n);
  }

  for (;;) {
    const std::size_t n = socket.read_some(reader.prepare(), ec);
    if (would_block(ec)) {
      if (limit) limit->arm();
      co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (limit && limit->disarm()) co_return Outcome{Outcome::Kind::ReadTimedOut, {}, {}};
      if (ec) co_return socket_failure(ec);
      continue;
    }
    if (ec == asio::error::eof) {
      if (auto ended = reader.end_of_stream(); !ended) {
        co_return Outcome{Outcome::Kind::Reader, {}, std::move(ended.error())};
      }
      co_return Outcome{};
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return socket_failure(ec);
    auto complete = reader.commit(n);
    if (!complete) co_return Outcome{Outcome::Kind::Reader, {}, std::move(complete.error())};
    if (*complete) co_return Outcome{};
  }
}

// ---- Waiting on the calling thread ----------------------------------------------------------

// How long a wait stays awake before it sleeps: an answer that comes within it wakes
// no one (a sleeping thread is woken on a cold core, which costs more than a local
// answer takes). Only the waits of an answer's first kAwakeBytes do.
constexpr std::chrono::microseconds kAwakeWait{200};
constexpr std::size_t kAwakeBytes = 64 * 1024;

Outcome errno_failure(int error) { return socket_failure(error_code(error, boost::system::system_category())); }

}  // namespace

BlockingOutcome blocking_exchange(int fd, std::string_view request, Reader& reader,
                                  std::optional<std::chrono::milliseconds> wait_limit) {
  using Clock = std::chrono::steady_clock;
  BlockingOutcome out;
  const bool whole_limit = wait_limit && *wait_limit <= kBlockingWait;
  const auto finish = [&](Outcome outcome) {
    out.outcome = std::move(outcome);
    return out;
  };
  // Bytes of the answer so far: past kAwakeBytes, a long body arriving piece by piece
  // is waited for asleep, so that each wake-up finds more of it.
  std::size_t received = 0;
  // True once `fd` is ready; false when the exchange ended (`out.outcome`) or moves on.
  const auto wait = [&](short events, Outcome::Kind timed_out) {
    const auto start = Clock::now();
    const auto until = start + (whole_limit ? *wait_limit : kBlockingWait);
    const auto spin_until = received < kAwakeBytes ? std::min(until, start + kAwakeWait) : start;
    pollfd p{fd, events, 0};
    for (auto now = start;; now = Clock::now()) {
      const bool spinning = now < spin_until;
      int timeout = 0;
      if (!spinning && now < until) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      }
      const int n = ::poll(&p, 1, timeout);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        finish(errno_failure(errno));
        return false;
      }
      if (n == 0 && !spinning) {
        if (whole_limit) finish(Outcome{timed_out, {}, {}});
        return false;
      }
      if (spinning) std::this_thread::yield();
    }
  };
  while (out.written < request.size()) {
    const ssize_t n =
        ::send(fd, request.data() + out.written, request.size() - out.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      out.written += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return finish(errno_failure(error));
    if (!wait(POLLOUT, Outcome::Kind::WriteTimedOut)) return out;
  }
  for (;;) {
    const asio::mutable_buffer buffer = reader.prepare();
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      auto complete = reader.commit(static_cast<std::size_t>(n));
      if (!complete) return finish(Outcome{Outcome::Kind::Reader, {}, std::move(complete.error())});
      if (*complete) return finish({});
      continue;
    }
    if (n == 0) {
      if (auto ended = reader.end_of_stream(); !ended) {
        return finish(Outcome{Outcome::Kind::Reader, {}, std::move(ended.error())});
      }
      return finish({});
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return finish(errno_failure(error));
    if (!wait(POLLIN, Outcome::Kind::ReadTimedOut)) return out;
  }
}

asio::awaitable<Outcome> exchange(LocalSocket& socket, std::string_view request, Reader& reader, Options options) {
  return run(socket, request, reader, options);
}

asio::awaitable<Outcome> exchange(TcpSocket& socket, std::string_view request, Reader& reader, Options options) {
  return run(socket, request, reader, options);
}

// ---- Reply -----------------------------------------------------------------------------------

struct Reply::Impl {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  error_code ec;
  bool sized = false;  // the buffer was sized for the body
};

Reply::Reply(std::size_t body_limit) : impl_(std::make_unique<Impl>()) {
  // Room for a head and a small body first; once the head tells the body's length, room
  // for large pieces (see commit).
  impl_->buffer.reserve(std::size_t{16} << 10);
  impl_->parser.body_limit(std::uint64_t{body_limit});
}

Reply::~Reply() = default;

asio::mutable_buffer Reply::prepare() {
  beast::flat_buffer& b = impl_->buffer;
  return b.prepare(std::max<std::size_t>(512, b.capacity() - b.size()));
}

Result<bool> Reply::commit(std::size_t n) {
  Impl& m = *impl_;
  m.buffer.commit(n);
  while (!m.parser.is_done() && m.buffer.size() > 0) {
    const std::size_t used = m.parser.put(m.buffer.data(), m.ec);
    m.buffer.consume(used);
    if (m.ec == http::error::need_more) {
      m.ec = {};
      break;
    }
    if (m.ec) return fail(m.ec.message());
    if (!m.sized && m.parser.is_header_done()) {
      m.sized = true;
      // Only now is the body parsed as it comes, in the same pass: with the head and a
      // whole body in one put, the parser skips its check of the length against the cap.
      m.parser.eager(true);
      const auto length = m.parser.content_length();
      if (!length || *length > m.buffer.capacity()) {
        m.buffer.reserve(std::min<std::size_t>(length ? static_cast<std::size_t>(*length) : std::size_t{1} << 20,
                                               std::size_t{1} << 20));
      }
      continue;
    }
    if (used == 0) break;
  }
  return m.parser.is_done();
}

VoidResult Reply::end_of_stream() {
  Impl& m = *impl_;
  if (!m.parser.got_some()) {
    m.ec = http::error::end_of_stream;
    return fail(m.ec.message());
  }
  m.parser.put_eof(m.ec);
  if (m.ec) return fail(m.ec.message());
  return {};
}

bool Reply::header_done() const { return impl_->parser.is_header_done(); }
error_code Reply::error() const { return impl_->ec; }
bool Reply::body_too_large() const { return impl_->ec == http::error::body_limit; }

Reply::Message Reply::take() {
  Impl& m = *impl_;
  const bool ended_by_close = m.parser.need_eof();  // a body that ends with the connection
  http::response<http::string_body> res = m.parser.release();
  Message out;
  out.status = res.result_int();
  out.headers.reserve(static_cast<std::size_t>(std::distance(res.begin(), res.end())));
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.reusable = res.keep_alive() && !ended_by_close && m.buffer.size() == 0;
  out.body = std::move(res.body());
  // The reader's caller is about to turn a large body into more memory still; once it
  // is done, that memory goes back to the system.
  heap_trim::note_large_work(out.body.size());
  return out;
}

}  // namespace quorvi::base::unix_http
