// The REST transport: HTTP/1.1 exchanges over the core's Unix socket through the
// connection pool, and over TCP, both through the shared exchange (base/unix_http).
#include <utility>  // before Asio (Boost 1.74)

#include "plugin/ipc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>

#include "app/pool_exchange.hpp"
#include "base/unix_http.hpp"
#include "plugin/ipc_stream.hpp"
#include "plugin/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on Asio awaitables (g++ 12)

namespace quorvi::plugin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- Connecting -----------------------------------------------------------------------------

// ---- WrapStream ----------------------------------------------------------------------------

struct WrapStream::Limit {
  // Only the number of the descriptor is kept here, not its ownership. It stays right while the
  // stream moves in and out of the reactor, because releasing and assigning hand over the same
  // descriptor.
  Limit(const asio::any_io_executor& ex, int descriptor) : timer(ex), fd(descriptor) {}

  // Waits until the current deadline (called with `mutex` held).
  // The handler holds the Limit weakly: it must never own its own timer.
  void wait(std::weak_ptr<Limit> self) {
    waiting = true;
    // Example: wait 1 is pending for t=10 and a new exchange needs t=5, so wait 2 takes over.
    // Handler 1 then finds 1 != 2 and leaves without clearing `waiting`, which by now speaks for
    // wait 2.
    const std::uint64_t mine = ++generation;  // a wait replaced by this one ends unheard
    timer.expires_at(deadline);
    timer.async_wait([self = std::move(self), mine](const boost::system::error_code& ec) mutable {
      // The stream may have gone while the handler was queued. `held` is declared before the lock
      // guard, so the mutex is unlocked before the last reference to it can go.
      const std::shared_ptr<Limit> held = self.lock();
      if (!held) return;
      Limit& l = *held;
      std::lock_guard lk(l.mutex);
      if (mine != l.generation) return;
      l.waiting = false;
      // When no exchange is running the wait simply ends, and with `waiting` now false the next
      // start_limit arms a new one.
      if (ec || !l.open || !l.running) return;
      if (Clock::now() < l.deadline) {
        l.wait(std::move(self));  // a later exchange moved the deadline on
        return;
      }
      // Set before the shutdown and under the mutex, so the exchange that the shutdown wakes finds
      // it in end_limit. Shutting down instead of closing leaves the descriptor with its owner and
      // keeps its number from being reused.
      l.fired = true;
      ::shutdown(l.fd, SHUT_RDWR);
    });
  }

  std::mutex mutex;
  asio::steady_timer timer;  // touched only with `mutex` held
  int fd;
  bool open = true;      // false once the socket is gone
  bool running = false;  // an exchange is under a limit
  bool waiting = false;  // the timer has a wait pending
  bool fired = false;
  std::uint64_t generation = 0;
  Clock::time_point deadline;
};

WrapStream::WrapStream(UnixSocket s) : socket(std::move(s)) {}

// `open` is cleared under the mutex before anything is closed. Otherwise a late timer handler
// could shut down an unrelated file that had been given the same descriptor number.
WrapStream::~WrapStream() {
  if (limit_) {
    std::lock_guard lk(limit_->mutex);
    limit_->open = false;  // a pending wait ends without touching the descriptor
    limit_->timer.cancel();
  }
  // The descriptor has one owner at a time, either `detached_` or `socket`. While detached, the
  // socket object is empty and would not close it.
  if (detached_ >= 0) ::close(detached_);
}

// Takes the descriptor away from Asio so that plain blocking calls can use it. Repeated calls
// return the same descriptor, which matters because a pooled connection may come back still
// detached from its last exchange. The answer is -1 when there is no open socket.
int WrapStream::leave_reactor() {
  if (detached_ < 0 && socket.is_open()) {
    boost::system::error_code ec;
    detached_ = socket.release(ec);
    if (ec) detached_ = -1;
  }
  return detached_;
}

// Gives a detached descriptor back to Asio, and does nothing, successfully, when none is detached.
// If the assignment fails, `detached_` keeps the descriptor and the destructor closes it.
boost::system::error_code WrapStream::enter_reactor() {
  boost::system::error_code ec;
  if (detached_ < 0) return ec;
  socket.assign(asio::local::stream_protocol(), detached_, ec);
  if (!ec) detached_ = -1;
  return ec;
}

int WrapStream::descriptor() {
  if (detached_ >= 0) return detached_;
  return socket.is_open() ? socket.native_handle() : -1;
}

// Tests an idle connection without consuming input or blocking. A result of 0 means the peer has
// closed its end, while EAGAIN means the connection is open and quiet.
bool WrapStream::is_available() {
  const int fd = descriptor();
  if (fd < 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The Limit is made at the first limited exchange and then reused. Example: a timer left over from
// an earlier exchange is pending for t=10. A new deadline of 12 leaves it alone, and the handler
// waking at 10 sees 10 < 12 and waits on until 12. A new deadline of 5 replaces the wait at once,
// since waking at 10 would be too late.
void WrapStream::start_limit(Clock::time_point deadline) {
  if (!limit_) limit_ = std::make_shared<Limit>(socket.get_executor(), descriptor());
  std::lock_guard lk(limit_->mutex);
  limit_->running = true;
  limit_->fired = false;
  limit_->deadline = deadline;
  // A pending wait for an earlier deadline re-arms itself when it wakes.
  if (!limit_->waiting || limit_->timer.expiry() > deadline) limit_->wait(limit_);
}

// Leaves any pending wait in place for the next exchange to reuse. The mutex settles a close
// finish: either the handler has already set `fired`, or it finds `running` false and does not
// touch the socket.
bool WrapStream::end_limit() {
  if (!limit_) return false;
  std::lock_guard lk(limit_->mutex);
  limit_->running = false;
  return limit_->fired;
}

IpcConnection::IpcConnection() = default;
IpcConnection::IpcConnection(std::unique_ptr<WrapStream> s, Clock::time_point t) : stream(std::move(s)), last_used(t) {}
IpcConnection::IpcConnection(IpcConnection&&) noexcept = default;
IpcConnection& IpcConnection::operator=(IpcConnection&&) noexcept = default;
IpcConnection::~IpcConnection() = default;

namespace {

using LocalEndpoint = asio::local::stream_protocol::endpoint;

// One connection attempt of at most 200 ms.
Task<boost::system::error_code> connect_attempt(UnixSocket& socket, LocalEndpoint endpoint) {
  boost::system::error_code ec = open_cloexec(socket, endpoint.protocol());
  if (ec) co_return ec;
  ShutdownWatchdog watchdog(socket, Clock::now() + std::chrono::milliseconds(200));
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // The watchdog's verdict replaces whatever the interrupted connect reported, so the caller can
  // tell a timeout by this one code.
  if (watchdog.fired()) ec = asio::error::timed_out;
  co_return ec;
}

// Doubles the pause with each attempt: 25, 50 and 100 ms for attempts 0, 1 and 2, plus 0 to 24 ms
// taken from the wall clock so that callers failing together do not all retry together.
Duration backoff(int attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const long jitter_ms = ns > 0 ? static_cast<long>(ns % 25) : 0;
  return std::chrono::milliseconds((25L << attempt) + jitter_ms);
}

}  // namespace

Task<PluginResult<std::unique_ptr<WrapStream>>> connect_to_socket(std::string path) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_return co_await connect_to_socket_on(std::move(path), ex);
}

Task<PluginResult<std::unique_ptr<WrapStream>>> connect_to_socket_on(std::string path, asio::any_io_executor ex) {
  LocalEndpoint endpoint;
  try {
    endpoint = LocalEndpoint(path);
  } catch (const std::system_error& e) {
    // A path the socket address cannot hold: no attempt can succeed.
    co_return std::unexpected(Error::io(e.code().message()));
  }
  std::string last_error = "connect timeout";
  // Each attempt gets a fresh socket. A refused permission ends the loop at once, while other
  // failures are retried and the text of the latest one is what the caller finally sees.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UnixSocket socket(ex);
    const boost::system::error_code ec = co_await connect_attempt(socket, endpoint);
    if (!ec) co_return std::make_unique<WrapStream>(std::move(socket));
    if (ec == asio::error::timed_out) {
      plugin::log::warn("Socket connect attempt {} timed out", attempt);
      last_error = "connect timeout";
      // There is no pause here, since the attempt has already used up its 200 ms.
      continue;
    }
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
      plugin::log::error("Permission denied for socket: {}", path);
      co_return std::unexpected(Error::io(ec.message()));
    }
    plugin::log::warn("Socket connect attempt {} failed: {}", attempt, ec.message());
    last_error = ec.message();
    // After the last attempt there is nothing left to wait for.
    if (attempt < 3) {
      asio::steady_timer pause(ex, backoff(attempt));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return std::unexpected(Error::io(last_error));
}

// ---- The pool ---------------------------------------------------------------------------------

struct IpcConnectionPool::Shared {
  explicit Shared(std::size_t permits) : semaphore(std::make_shared<AsyncSemaphore>(permits)) {}

  // Idle connections, oldest first. The lock covers one push or pop, never a wait.
  std::mutex mutex;
  std::deque<IpcConnection> queue;
  std::shared_ptr<AsyncSemaphore> semaphore;

  void push(IpcConnection connection) {
    std::lock_guard lk(mutex);
    queue.push_back(std::move(connection));
  }
  // Taking from the front while push adds at the back makes reuse go round the idle connections
  // instead of favouring the one returned last.
  std::optional<IpcConnection> pop() {
    std::lock_guard lk(mutex);
    if (queue.empty()) return std::nullopt;
    std::optional<IpcConnection> out(std::move(queue.front()));
    queue.pop_front();
    return out;
  }
  std::size_t size() {
    std::lock_guard lk(mutex);
    return queue.size();
  }
};

IpcConnectionPool::IpcConnectionPool(IpcPoolConfig config)
    : shared_(std::make_shared<Shared>(config.max_connections)), config_(config) {}
// Copies share one queue and one semaphore, so a connection put back through one copy can be taken
// through another, and the permit limit holds for all of them together.
IpcConnectionPool::IpcConnectionPool(const IpcConnectionPool& o) : shared_(o.shared_), config_(o.config_) {}
// Leaves the source without shared state. After that only its destruction is allowed, because the
// other methods use `shared_` unchecked.
IpcConnectionPool::IpcConnectionPool(IpcConnectionPool&& o) noexcept
    : shared_(std::move(o.shared_)), config_(o.config_) {}

// The queue is shared, so destroying any copy that was not moved from closes the idle connections
// of all copies. The remaining copies stay usable and connect anew.
IpcConnectionPool::~IpcConnectionPool() {
  if (!shared_) return;  // moved from
  plugin::log::debug("IpcConnectionPool is being dropped");
  clear_pool();
}

// A free permit is taken at once under every policy; `when_full` matters only when there is none.
// The local semaphore pointer keeps it alive while this coroutine is suspended, even if the pool
// goes away meanwhile.
Task<PluginResult<Permit>> IpcConnectionPool::acquire_permit() const {
  plugin::log::debug("acquire permit");
  const std::shared_ptr<AsyncSemaphore> semaphore = shared_->semaphore;
  if (semaphore->try_acquire()) co_return Permit(semaphore);
  switch (config_.when_full.kind) {
    case PoolFullPolicy::Kind::AddPermit:
      plugin::log::debug("max permit has acquire, add permit");
      co_await semaphore->add_permit_and_acquire();
      co_return Permit(semaphore);
    case PoolFullPolicy::Kind::Reject: co_return std::unexpected(Error::pool_full());
    case PoolFullPolicy::Kind::WaitFor:
      if (co_await semaphore->acquire(config_.when_full.wait)) co_return Permit(semaphore);
      co_return std::unexpected(Error::ipc_send_timeout());
    // Leaves the switch for the acquire below, which has no time limit.
    case PoolFullPolicy::Kind::Wait: break;
  }
  co_await semaphore->acquire();
  co_return Permit(semaphore);
}

// The permit comes first, so a caller over the limit neither takes an idle connection nor opens a
// new one. `path` is used only for a new connection; an idle one is handed out without comparing
// paths.
Task<PluginResult<std::pair<IpcConnection, Permit>>> IpcConnectionPool::get_connection(std::string path) const {
  using Out = std::pair<IpcConnection, Permit>;
  plugin::log::debug("get connection from pool");
  auto permit = co_await acquire_permit();
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  while (auto idle = shared_->pop()) {
    plugin::log::debug("Attempting to reuse connection from pool");
    if (idle->stream->is_available()) co_return Out(std::move(*idle), std::move(*permit));
    // The core closed it: it is dropped (closed) here, and the next one is tried.
  }
  plugin::log::trace("Pool empty, creating new connection");
  plugin::log::trace("creating connection, available permits: {}", shared_->semaphore->available());
  auto stream = co_await connect_to_socket(std::move(path));
  if (!stream) co_return std::unexpected(Error::connection_failed(stream.error().text()));
  co_return Out(IpcConnection(std::move(*stream), Clock::now()), std::move(*permit));
}

// Neither checks the connection nor touches a permit. The caller must have set `last_used` already
// and releases its permit itself.
void IpcConnectionPool::put_back(IpcConnection connection) const { shared_->push(std::move(connection)); }

// Each popped connection is destroyed after pop has released the lock, so closing sockets does not
// hold up other users of the queue.
void IpcConnectionPool::clear_pool() const {
  while (shared_->pop()) {
  }
  plugin::log::debug("IpcConnectionPool cleared");
}

void IpcConnectionPool::clear_idle_conns() const {
  const auto now = Clock::now();
  // The count is fixed before the loop because kept connections go to the back, and without it
  // they would be examined again. Example with min_idle 2 and a timeout of 60 s: for idle times
  // 90, 80, 70 and 10 s, the first two are kept to fill the minimum, 70 is dropped and 10 is kept,
  // leaving three.
  const std::size_t n = shared_->size();
  std::size_t checked = 0, kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto connection = shared_->pop();
    // Requests may empty the queue while this loop runs, as the lock is held only for single
    // pushes and pops.
    if (!connection) break;
    ++checked;
    // A connection returned after `now` was read has a later `last_used` and counts as idle for
    // zero time.
    const Duration idle = now > connection->last_used ? Duration(now - connection->last_used) : Duration::zero();
    if (kept < config_.min_idle || idle <= config_.idle_timeout) {
      shared_->push(std::move(*connection));
      ++kept;
    }
  }
  plugin::log::debug("Cleanup done: checked {}, kept {}", checked, kept);
}

namespace {

// Takes the pool by value, so the coroutine holds the shared state for as long as it runs. The
// loop has no exit of its own, and the first cleanup happens immediately.
Task<void> clear_idle_conns_loop(IpcConnectionPool pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  // At least 1 ms, since a zero interval would make the loop run without rest.
  const Duration period = std::max<Duration>(pool.config().cleanup_interval, std::chrono::milliseconds(1));
  for (;;) {
    pool.clear_idle_conns();
    // Counts from the planned time, not from the current one, so the time a cleanup takes does not
    // shift the schedule.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Every call starts one more loop, as nothing here remembers an earlier one.
void IpcConnectionPool::start_clear_idle_conns_task(const asio::any_io_executor& ex) const {
  asio::co_spawn(ex, clear_idle_conns_loop(*this), asio::detached);
}

std::size_t IpcConnectionPool::idle_count() const { return shared_->size(); }
std::size_t IpcConnectionPool::available_permits() const { return shared_->semaphore->available(); }
std::size_t IpcConnectionPool::total_permits() const { return shared_->semaphore->total(); }

namespace {
// Set once, never released: pooled sockets must not be destroyed after the runtime.
std::atomic<IpcConnectionPool*> g_pool{nullptr};
}  // namespace

// Null until a pool is installed. The acquire load pairs with the release in
// install_connection_pool, so a thread that sees the pointer also sees the finished pool.
IpcConnectionPool* connection_pool() { return g_pool.load(std::memory_order_acquire); }

// The first pool installed wins; later calls return false. Moving from the parameter empties it,
// so its destructor does not clear the queue of the pool just installed.
bool install_connection_pool(IpcConnectionPool pool) {
  auto* fresh = new IpcConnectionPool(std::move(pool));
  IpcConnectionPool* expected = nullptr;
  if (g_pool.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;  // logs its drop and empties its (unused) queue
  return false;
}

// ---- The HTTP/1.1 exchange ------------------------------------------------------------------

namespace {

// Now plus `limit`, without overflowing for limits too long to represent.
Clock::time_point deadline_after(Duration limit) {
  const auto now = Clock::now();
  // Comparing with the room left avoids the addition that could overflow. The maximum time point
  // then serves as "no deadline".
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The request as it goes on the wire. Written by hand rather than by the HTTP library,
// which trims header values: an empty secret must still read "Bearer " with its blank.
// Every part was checked when the request was built (no line breaks can get in).
std::string serialize(const HttpRequest& request, bool absolute_form) {
  std::string out;
  out.reserve(256 + (request.body ? request.body->size() : 0));
  out += request.method;
  out += ' ';
  // With the absolute form the request line carries the whole URL, otherwise just the target.
  out += absolute_form ? request.url : request.target;
  out += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A body that is present but empty still gets "Content-Length: 0", as does a POST, PUT or PATCH
  // without one, while a GET without a body gets no such header. The request's own headers must
  // not contain it, or it would be sent twice.
  if (request.body) {
    out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

struct SocketOutcome {
  PluginResult<HttpResponse> result = std::unexpected(Error::connection_lost());
  // Set only after a complete reply that allows the connection to be used again.
  std::optional<IpcConnection> reusable;
};

// Owns the connection for the whole exchange, so every path that does not hand it back closes it.
// The time limit covers both the pool thread and the reactor, because it acts on the descriptor
// and not on the Asio socket.
Task<SocketOutcome> exchange_on_socket(IpcConnection connection, HttpRequest request) {
  WrapStream& stream = *connection.stream;
  if (request.timeout) stream.start_limit(deadline_after(*request.timeout));
  const std::string req = serialize(request, /*absolute_form=*/true);
  base::unix_http::Reply reply(kMaxReplyBody);
  // The first waits happen on a blocking-pool thread, which then runs this caller's
  // next request too; a slow answer is waited for through the reactor.
  std::string_view unsent = req;
  // Still empty after the pool turn means the exchange is not finished. The reactor part then
  // continues with the same `unsent` and `reply`.
  std::optional<base::unix_http::Outcome> outcome;
  if (PoolTurn turn; turn) {
    if (const int fd = stream.leave_reactor(); fd >= 0) {
      outcome = co_await exchange_on_pool(turn, fd, unsent, reply, std::nullopt);
    }
  }
  if (!outcome) {
    if (const boost::system::error_code ec = stream.enter_reactor(); ec) {
      outcome = base::unix_http::Outcome{base::unix_http::Outcome::Kind::Socket, ec, {}};
    } else {
      outcome = co_await base::unix_http::exchange(stream.socket, unsent, reply);
    }
  }
  // Asked before the outcome is judged, because a socket shut down by the limit looks like an
  // ordinary read error or end of stream. If the limit fired, even a complete reply is reported as
  // a timeout and the connection is not reused.
  const bool timed_out = request.timeout && stream.end_limit();
  SocketOutcome out;
  if (timed_out) {
    out.result = std::unexpected(Error::ipc_send_timeout());
  } else if (!*outcome) {
    const boost::system::error_code ec =
        outcome->kind == base::unix_http::Outcome::Kind::Reader ? reply.error() : outcome->ec;
    plugin::log::error("IPC Connection Error: {}",
                       format_text("Error({}, \"{}\")", ec.category().name(), ec.message()));
    out.result = std::unexpected(Error::http_parse(ec.message()));
  } else {
    base::unix_http::Reply::Message message = reply.take();
    HttpResponse response{message.status, std::move(message.headers), std::move(message.body), std::move(request.url)};
    out.result = std::move(response);
    if (message.reusable) {
      // Idle time counts from the end of the exchange, so a long request does not make its
      // connection look stale.
      connection.last_used = Clock::now();
      out.reusable = std::move(connection);
    }
  }
  co_return out;  // a connection not handed back closes here
}

}  // namespace

Task<boost::system::error_code> connect_tcp(TcpSocket& socket, asio::ip::tcp::resolver::results_type endpoints,
                                            Clock::time_point deadline) {
  // This is the answer when the endpoint list is empty. Otherwise the caller gets success or the
  // error of the last address tried.
  boost::system::error_code ec = asio::error::host_not_found;
  // One watchdog spans all addresses, so they share the deadline and do not each get their own.
  Watchdog<TcpSocket> watchdog(socket, deadline);
  for (const auto& entry : endpoints) {
    // The next address may belong to another family, IPv4 after IPv6 for example, so the socket
    // has to be opened afresh.
    if (socket.is_open()) socket.close(ec);
    ec = open_cloexec(socket, entry.endpoint().protocol());
    if (ec) continue;
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (watchdog.fired()) co_return asio::error::timed_out;
    if (!ec) break;
  }
  co_return ec;
}

namespace {

// Runs on a strand of its own; the time limit covers resolving, connecting and the
// exchange.
Task<PluginResult<HttpResponse>> exchange_on_tcp(HttpRequest request) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto deadline = request.timeout ? deadline_after(*request.timeout) : Clock::time_point::max();
  TcpSocket socket(ex);
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  std::string host = request.host;
  // The resolver expects an IPv6 address without the brackets used in URLs: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(request.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) ec = co_await connect_tcp(socket, endpoints, deadline);
  if (!ec && Clock::now() >= deadline) ec = asio::error::timed_out;
  base::unix_http::Reply reply(kMaxReplyBody);
  bool failed = static_cast<bool>(ec);
  if (!failed) {
    // The watchdog in connect_tcp ended with that call, so the exchange needs its own, set to the
    // same deadline.
    Watchdog<TcpSocket> watchdog(socket, deadline);
    const std::string req = serialize(request, /*absolute_form=*/false);
    failed = !co_await base::unix_http::exchange(socket, req, reply);
  }
  if (failed) {
    // Once the header is complete, or the body has exceeded its limit, the failure belongs to the
    // body; before that it counts as a failure to send.
    const bool body = reply.header_done() || reply.body_too_large();
    const char* what = body ? "request or response body error" : "error sending request";
    co_return std::unexpected(Error::request(format_text("{} for url ({})", what, request.url)));
  }
  base::unix_http::Reply::Message message = reply.take();
  boost::system::error_code ignored;
  // The reply is already taken, so an error here, such as the peer having closed first, changes
  // nothing. TCP connections are not pooled.
  socket.shutdown(TcpSocket::shutdown_both, ignored);
  co_return HttpResponse{message.status, std::move(message.headers), std::move(message.body), std::move(request.url)};
}

}  // namespace

Task<PluginResult<HttpResponse>> send_by_local_socket(HttpRequest request, std::string socket_path) {
  IpcConnectionPool* pool = connection_pool();
  if (!pool) co_return std::unexpected(Error::pool_not_initialized());
  auto got = co_await pool->get_connection(std::move(socket_path));
  if (!got) co_return std::unexpected(std::move(got.error()));
  IpcConnection connection = std::move(got->first);
  Permit permit = std::move(got->second);  // held until the exchange has ended
  SocketOutcome outcome = co_await exchange_on_socket(std::move(connection), std::move(request));
  // The connection goes back before the permit is released, so a caller woken by that permit can
  // find it in the queue instead of opening another.
  if (outcome.reusable) pool->put_back(std::move(*outcome.reusable));
  permit.release();
  co_return std::move(outcome.result);
}

Task<PluginResult<HttpResponse>> send_by_tcp(HttpRequest request) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // On an executor run by several threads, the strand keeps the handlers of this one exchange from
  // running at the same time, while separate requests can still run in parallel.
  co_return co_await asio::co_spawn(asio::make_strand(ex), exchange_on_tcp(std::move(request)), asio::use_awaitable);
}

}  // namespace quorvi::plugin
