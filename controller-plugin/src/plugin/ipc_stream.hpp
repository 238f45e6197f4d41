#pragma once
// WrapStream, the plugin's Unix-domain stream to the core, and the helpers that ipc.cpp
// and mihomo.cpp share.
//
// A stream's socket runs on a strand of its own, so that its reader, its writer and its
// time limit never run at the same time. A pooled REST connection is used by one task
// at a time and needs none.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "plugin/ipc.hpp"

namespace quorvi::plugin {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;

// Opens `socket` close-on-exec, so that the core and every other child process never
// inherit a connection (they would keep it open after we close it).
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code ec;
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// A time limit on what a task does with a socket, for sockets on a strand: when
// `deadline` passes before the watchdog is disarmed (or destroyed), the socket is
// closed, so that the pending operation ends, and `fired()` turns true. Create, disarm
// and read it on the socket's strand.
template <class Socket>
class Watchdog {
 public:
  Watchdog(Socket& socket, std::chrono::steady_clock::time_point deadline)
      : state_(std::make_shared<State>()), timer_(socket.get_executor(), deadline) {
    // The handler never owns the timer: destroying a handler must not destroy its timer.
    timer_.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;  // disarmed: `socket` may be gone by now
      state->fired = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  void disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// The same for a socket used from one task at a time without a strand: on expiry both
// directions are shut down (the descriptor stays open and the socket untouched), so a
// pending operation ends and later ones fail. Safe from any thread; the socket must
// outlive the watchdog.
class ShutdownWatchdog {
 public:
  template <class Socket>
  ShutdownWatchdog(Socket& socket, std::chrono::steady_clock::time_point deadline)
      : state_(std::make_shared<State>()), timer_(socket.get_executor(), deadline) {
    state_->fd = socket.native_handle();
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lk(state->mutex);
      if (!state->armed) return;
      state->fired = true;
      ::shutdown(state->fd, SHUT_RDWR);
    });
  }
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;
  ~ShutdownWatchdog() {
    {
      std::lock_guard lk(state_->mutex);
      if (!state_->armed) return;
      state_->armed = false;
    }
    timer_.cancel();
  }
  bool fired() const {
    std::lock_guard lk(state_->mutex);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mutex;
    bool armed = true;
    bool fired = false;
    int fd = -1;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

class WrapStream {
 public:
  explicit WrapStream(UnixSocket s);
  ~WrapStream();
  WrapStream(const WrapStream&) = delete;
  WrapStream& operator=(const WrapStream&) = delete;

  // Whether an idle connection can take a new exchange: false once the core has closed
  // its side or the socket failed. Never blocks and never consumes data.
  bool is_available();

  // A time limit on one exchange: when `deadline` passes before `end_limit`, the socket
  // is shut down in both directions, so the exchange ends. `end_limit` tells whether
  // that happened. Costs no system call and no wake-up per exchange: the connection's
  // one timer wakes at the earliest every limit's length, and only while exchanges run.
  void start_limit(std::chrono::steady_clock::time_point deadline);
  bool end_limit();

  // Takes the descriptor out of the reactor, for an exchange that waits on a
  // blocking-pool thread (app/pool_exchange.hpp); -1 once it is closed.
  // `socket` is then closed until `enter_reactor` hands the descriptor back.
  int leave_reactor();
  // Puts the descriptor back into `socket` (a no-op when it is there), for a wait
  // through the reactor.
  boost::system::error_code enter_reactor();

  UnixSocket socket;

 private:
  int descriptor();  // -1 once closed
  struct Limit;
  std::shared_ptr<Limit> limit_;
  int detached_ = -1;  // the descriptor while the reactor does not hold it
};

// connect_to_socket with the socket on `ex` (a stream puts it on a strand of its own).
Task<PluginResult<std::unique_ptr<WrapStream>>> connect_to_socket_on(std::string path, boost::asio::any_io_executor ex);

// Connects `socket` (on its strand) to the first endpoint that answers, each attempt
// close-on-exec; a connection still pending at `deadline` fails with timed_out.
Task<boost::system::error_code> connect_tcp(TcpSocket& socket, boost::asio::ip::tcp::resolver::results_type endpoints,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace quorvi::plugin
