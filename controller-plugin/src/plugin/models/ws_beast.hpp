#pragma once
// Beast WebSocket streams as WebSocketWriter sinks. Include only from the few
// translation units that already use Beast (it compiles slowly).
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "base/async_lock.hpp"
#include "plugin/models/ws.hpp"

namespace quorvi::plugin::models {

// Writes on a Beast WebSocket stream that it shares with the stream's reader. Writes
// are queued one at a time and run on the stream's own executor, as Beast requires.
template <class NextLayer>
class BeastWebSocketSink final : public WebSocketWriter::Sink {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  explicit BeastWebSocketSink(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<std::expected<void, std::string>> send(WebSocketMessage message) override {
    auto turn = co_await write_lock_.lock();
    std::shared_ptr<Stream> ws = stream_;
    auto ex = ws->get_executor();
    const boost::beast::error_code ec =
        co_await boost::asio::co_spawn(ex, write_on(std::move(ws), std::move(message)), boost::asio::use_awaitable);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

 private:
  // Runs on the stream's executor. A plain function rather than a capturing lambda:
  // g++ 12 miscompiles coroutine lambdas with init-captures.
  static boost::asio::awaitable<boost::beast::error_code> write_on(std::shared_ptr<Stream> ws, WebSocketMessage m) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    switch (m.kind) {
      case WebSocketMessage::Kind::Text:
      case WebSocketMessage::Kind::Binary:
        ws->text(m.kind == WebSocketMessage::Kind::Text);
        co_await ws->async_write(asio::buffer(m.data), token);
        break;
      case WebSocketMessage::Kind::Ping:
        co_await ws->async_ping(websocket::ping_data(m.data.substr(0, 125)), token);
        break;
      case WebSocketMessage::Kind::Pong:
        co_await ws->async_pong(websocket::ping_data(m.data.substr(0, 125)), token);
        break;
      case WebSocketMessage::Kind::Close:
        co_await ws->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(m.close_code), m.data.substr(0, 123)), token);
        break;
    }
    co_return ec;
  }

  std::shared_ptr<Stream> stream_;
  AsyncMutex write_lock_;
};

// The writer for a Beast stream: `Tcp` for a stream over TCP, `Ipc` over the socket.
template <class NextLayer>
WebSocketWriter make_websocket_writer(WebSocketWriter::Transport transport,
                                      std::shared_ptr<boost::beast::websocket::stream<NextLayer>> stream) {
  return WebSocketWriter(transport, std::make_shared<BeastWebSocketSink<NextLayer>>(std::move(stream)));
}

}  // namespace quorvi::plugin::models
