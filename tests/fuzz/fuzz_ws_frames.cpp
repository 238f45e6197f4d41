// The core's WebSocket streams (logs, traffic, memory, connections) as the controller
// plug-in reads them: the opening answer, then frames until the stream ends. The
// harness plays the core: it answers the client's opening request with the input's
// head ("{accept}" there stands for the key's proper Accept value), or with a plain
// 101 head when the first byte is odd, and then sends the rest of the input as frames.
// The second byte sets how many bytes each of the client's reads takes.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

std::string header_value(std::string_view head, std::string_view name) {
  const auto at = head.find(name);
  if (at == std::string_view::npos) return {};
  const auto start = at + name.size();
  const auto end = head.find("\r\n", start);
  return std::string(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// What the plug-in makes of a refused opening: "HTTP error: 403 Forbidden".
std::string opening_error(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return "HTTP error: " + std::to_string(res.result_int()) + " " + reason;
  }
  return ec.message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool plain_head = data[0] & 1;
  const std::size_t read_size = 1 + data[1] * 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  asio::io_context ioc;
  websocket::stream<beast::test::stream> ws(ioc);
  beast::test::stream core(ioc);
  ws.next_layer().connect(core);
  ws.next_layer().read_size(read_size);

  websocket::response_type res;
  beast::error_code opened = asio::error::would_block;
  ws.async_handshake(res, "dovav-evuve", "/logs?level=info", [&](beast::error_code ec) { opened = ec; });
  ioc.poll();  // the opening request is now in the core's input
  const std::string request(core.str());
  core.clear();
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, header_value(request, "Sec-WebSocket-Key: "));

  std::string wire;
  if (plain_head) {
    wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    wire.append(accept.data(), accept.size());
    wire += "\r\n\r\n";
    wire.append(rest);
  } else {
    wire.assign(rest);
    for (auto at = wire.find("{accept}"); at != std::string::npos; at = wire.find("{accept}", at)) {
      wire.replace(at, 8, accept.data(), accept.size());
      at += accept.size();
    }
  }
  beast::error_code ignored;
  asio::write(core, asio::buffer(wire), ignored);
  core.close();  // the stream ends after the input

  ioc.restart();
  ioc.run();
  if (opened) {
    (void)opening_error(opened, res);
    return 0;
  }
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code read_error = asio::error::would_block;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { read_error = ec; });
    ioc.restart();
    ioc.run();
    if (read_error) break;
    if (ws.got_text()) (void)beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
  }
  return 0;
}
