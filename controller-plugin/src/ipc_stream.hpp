#pragma once
// WrapStream: the plugin's Unix-domain stream to the core, a Beast stream with time
// limits on a strand of its own. Include only from the Beast translation units (ipc.cpp,
// mihomo.cpp): Beast compiles slowly.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <system_error>

#include "ipc.hpp"

namespace quorvi::plugin {

using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;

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

class WrapStream {
 public:
  explicit WrapStream(UnixStream s) : stream(std::move(s)) {}

  // Whether an idle connection can take a new exchange: false once the core has closed
  // its side or the socket failed. Never blocks and never consumes data.
  bool is_available() {
    auto& socket = stream.socket();
    if (!socket.is_open()) return false;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  UnixStream stream;
};

// Connects to the first endpoint that answers, each socket close-on-exec; the stream's
// time limit applies.
Task<boost::system::error_code> connect_tcp(boost::beast::tcp_stream& stream,
                                            boost::asio::ip::tcp::resolver::results_type endpoints);

}  // namespace quorvi::plugin
