#pragma once
// The transport of the controller plugin's REST requests.
//
// Over the core's Unix socket (`send_by_local_socket`): a process-wide pool
// (`connection_pool()`) bounds how many exchanges run at once with a counting
// semaphore whose permits are granted first-in, first-out, and keeps idle connections
// for reuse. A connection goes back to the pool only after a clean exchange: the whole
// reply was read, the core did not ask to close, and no time limit passed. A periodic
// task closes connections idle for too long. An exchange first waits for the core on a
// blocking-pool thread (app/pool_exchange.hpp), so a caller's run of
// requests stays on one thread that is awake; a slow answer is waited for through the
// reactor.
//
// Over TCP (`send_by_tcp`): a new connection per request, closed afterwards.
//
// Both read replies of at most 64 MiB and hand back the status, headers and body. This
// header is free of Beast; the HTTP parsing lives in base/unix_http, WebSocket in mihomo.cpp.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_lock.hpp"
#include "app/runtime.hpp"  // Task
#include "plugin/models/error.hpp"

namespace quorvi::plugin {

using plugin::models::Error;
using plugin::models::PluginResult;
using Duration = std::chrono::nanoseconds;

// The largest reply body either route accepts.
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

// ---- Requests and replies -------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request, as the request builder made it.
struct HttpRequest {
  std::string method;  // GET, POST, PUT, DELETE or PATCH
  std::string url;     // the whole URL ("http://localhost/version?x=1")
  std::string host;    // the URL's host and port (TCP connects there)
  std::uint16_t port = 80;
  std::string target;  // the origin-form target ("/version?x=1")
  HeaderList headers;  // in order
  std::optional<std::string> body;
  std::optional<Duration> timeout;  // total time limit
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  std::string url;  // the request's URL, named in decoding errors
};

// ---- Pool configuration -----------------------------------------------------------------

// What taking a permit does when none is free.
struct PoolFullPolicy {
  enum class Kind : std::uint8_t { AddPermit, Reject, WaitFor, Wait };
  Kind kind = Kind::AddPermit;
  Duration wait{};  // WaitFor only

  static PoolFullPolicy add_permit() { return {Kind::AddPermit, {}}; }
  static PoolFullPolicy reject() { return {Kind::Reject, {}}; }
  static PoolFullPolicy wait_for(Duration d) { return {Kind::WaitFor, d}; }
  static PoolFullPolicy wait_forever() { return {Kind::Wait, {}}; }
};

struct IpcPoolConfig {
  PoolFullPolicy when_full = PoolFullPolicy::add_permit();
  std::size_t min_idle = 3;          // kept by every cleanup pass, whatever their age
  std::size_t max_connections = 20;  // permits at creation
  Duration idle_timeout = std::chrono::seconds(60);
  Duration cleanup_interval = std::chrono::seconds(60);  // > 0
};

// ---- Permits ------------------------------------------------------------------------------

// One held permit; released when destroyed.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<AsyncSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      semaphore_ = std::move(o.semaphore_);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (auto s = std::move(semaphore_)) s->release();
  }

 private:
  std::shared_ptr<AsyncSemaphore> semaphore_;
};

// ---- Connections --------------------------------------------------------------------------

// One connected Unix-domain stream socket (see ipc_stream.hpp). Owning it owns the socket.
class WrapStream;

// Connects to the core's socket: at most 4 attempts of 200 ms. A time-out retries at
// once; another error pauses 25, 50 or 100 ms plus a jitter of 0 to 24 ms; a
// permission error fails at once. Errors are always `Io`. The socket runs on a strand
// of the calling task's executor.
Task<PluginResult<std::unique_ptr<WrapStream>>> connect_to_socket(std::string path);

struct IpcConnection {
  IpcConnection();
  IpcConnection(std::unique_ptr<WrapStream> s, std::chrono::steady_clock::time_point t);
  IpcConnection(IpcConnection&&) noexcept;
  IpcConnection& operator=(IpcConnection&&) noexcept;
  ~IpcConnection();

  std::unique_ptr<WrapStream> stream;
  std::chrono::steady_clock::time_point last_used;
};

// ---- The pool -------------------------------------------------------------------------------

// A handle on the pool: copies share the idle queue and the semaphore. Releasing any
// handle (not only the last) empties the shared queue.
class IpcConnectionPool {
 public:
  explicit IpcConnectionPool(IpcPoolConfig config);
  IpcConnectionPool(const IpcConnectionPool& o);
  IpcConnectionPool(IpcConnectionPool&& o) noexcept;
  IpcConnectionPool& operator=(const IpcConnectionPool&) = delete;
  IpcConnectionPool& operator=(IpcConnectionPool&&) = delete;
  ~IpcConnectionPool();

  const IpcPoolConfig& config() const { return config_; }

  // A permit by the `when_full` policy: PoolFull (Reject), IpcSendTimeout (WaitFor).
  Task<PluginResult<Permit>> acquire_permit() const;
  // A permit, then the oldest idle connection that is still open, or a new one
  // (ConnectionFailed when connecting fails; the permit is then released).
  Task<PluginResult<std::pair<IpcConnection, Permit>>> get_connection(std::string path) const;
  // Puts a connection whose exchange ended cleanly at the end of the queue.
  void put_back(IpcConnection connection) const;
  // Closes every idle connection.
  void clear_pool() const;
  // Starts the periodic idle cleanup on `ex` (first pass at once); returns at once.
  void start_clear_idle_conns_task(const boost::asio::any_io_executor& ex) const;
  // One cleanup pass (what each tick of the task does).
  void clear_idle_conns() const;

  std::size_t idle_count() const;
  std::size_t available_permits() const;
  std::size_t total_permits() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  IpcPoolConfig config_;
};

// CONNECTION_POOL: the process-wide pool, or null before the set-up made it.
IpcConnectionPool* connection_pool();
// Sets CONNECTION_POOL once; false (and `pool` is dropped) when it is set already.
bool install_connection_pool(IpcConnectionPool pool);

// ---- Sending ----------------------------------------------------------------------------------

// One exchange over the socket through the pool: the request line carries the whole
// URL (absolute form). The time limit covers the exchange only, not the permit wait or
// connecting. Errors: PoolNotInitialized, PoolFull, IpcSendTimeout, ConnectionFailed,
// Http, HttpParse.
Task<PluginResult<HttpResponse>> send_by_local_socket(HttpRequest request, std::string socket_path);

// One exchange over a new TCP connection (origin-form request line); the time limit
// covers connecting too. Every failure is `Request` with the HTTP client's text.
Task<PluginResult<HttpResponse>> send_by_tcp(HttpRequest request);

}  // namespace quorvi::plugin
