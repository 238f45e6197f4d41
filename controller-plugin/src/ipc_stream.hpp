#pragma once
// WrapStream: the plugin's Unix-domain stream to the core, a Beast stream with time
// limits on a strand of its own. Include only from the Beast translation units (ipc.cpp,
// mihomo.cpp): Beast compiles slowly.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "ipc.hpp"

namespace quorvi::plugin {

using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;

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

}  // namespace quorvi::plugin
