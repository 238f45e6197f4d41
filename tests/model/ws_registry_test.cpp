// The stream registry and its writers against an in-process WebSocket peer over a
// Unix socket pair.
#include <gtest/gtest.h>

// g++ 12 flags Asio's coroutine frame allocator as a new/delete mismatch (a false
// positive: the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "plugin/models/ws.hpp"
#include "plugin/models/ws_beast.hpp"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using quorvi::plugin::models::ConnectionManager;
using quorvi::plugin::models::make_websocket_writer;
using quorvi::plugin::models::WebSocketMessage;
using quorvi::plugin::models::WebSocketWriter;

namespace {

// Texts live outside the co_await expressions (g++ 12 mishandles literals there).
constexpr std::string_view kHello = "hello core";
constexpr std::string_view kReason = "Disconnected by client";

struct Pair {
  std::shared_ptr<websocket::stream<Socket>> client;
  std::shared_ptr<websocket::stream<Socket>> server;
};

// Spawned tasks are plain coroutine functions with by-value parameters: g++ 12
// miscompiles capturing coroutine lambdas handed to co_spawn.
awaitable<void> accept_on(std::shared_ptr<websocket::stream<Socket>> server, bool& accepted) {
  co_await server->async_accept(use_awaitable);
  accepted = true;
}

// Reads until the peer's Close frame has been answered.
awaitable<void> read_until_closed(std::shared_ptr<websocket::stream<Socket>> server, bool& closed) {
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  co_await server->async_read(buf, asio::redirect_error(use_awaitable, ec));
  closed = ec == websocket::error::closed;
}

// A connected client and server after the opening handshake.
awaitable<Pair> open_pair() {
  auto ex = co_await asio::this_coro::executor;
  Socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  Pair p{std::make_shared<websocket::stream<Socket>>(std::move(a)),
         std::make_shared<websocket::stream<Socket>>(std::move(b))};
  bool accepted = false;
  asio::co_spawn(ex, accept_on(p.server, accepted), asio::detached);
  const std::string host = "localhost", target = "/logs";
  co_await p.client->async_handshake(host, target, use_awaitable);
  while (!accepted) co_await asio::post(ex, use_awaitable);
  co_return p;
}

WebSocketWriter writer_for(const Pair& p) { return make_websocket_writer(WebSocketWriter::Transport::Ipc, p.client); }

awaitable<std::string> read_text(websocket::stream<Socket>& ws) {
  boost::beast::flat_buffer buf;
  co_await ws.async_read(buf, use_awaitable);
  co_return boost::beast::buffers_to_string(buf.data());
}

void run(asio::io_context& ioc, std::function<awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(done);
}

}  // namespace

TEST(ConnectionManager, InsertReplaceRefuseRemoveAndList) {
  asio::io_context ioc;
  run(ioc, [&]() -> awaitable<void> {
    Pair p = co_await open_pair();
    auto manager = ConnectionManager::create();
    std::string ids = co_await manager->ids_text();
    EXPECT_EQ(ids, "[]");

    EXPECT_FALSE((co_await manager->insert(7, writer_for(p))).has_value());
    ids = co_await manager->ids_text();
    EXPECT_EQ(ids, "[7]");
    auto replaced = co_await manager->insert(7, writer_for(p));
    EXPECT_TRUE(replaced.has_value());
    auto refused = co_await manager->insert_if_absent(7, writer_for(p));
    EXPECT_TRUE(refused.has_value());
    EXPECT_FALSE((co_await manager->insert_if_absent(3, writer_for(p))).has_value());
    ids = co_await manager->ids_text();
    EXPECT_EQ(ids, "[3, 7]");

    // The writer taken out of the registry still sends on its stream.
    auto writer = co_await manager->remove(7);
    EXPECT_TRUE(writer.has_value());
    EXPECT_FALSE((co_await manager->remove(7)).has_value());
    if (writer) {
      EXPECT_EQ(writer->transport(), WebSocketWriter::Transport::Ipc);
      auto sent = co_await writer->send(WebSocketMessage::text(std::string(kHello)));
      EXPECT_TRUE(sent.has_value());
      const std::string got = co_await read_text(*p.server);
      EXPECT_EQ(got, kHello);
      EXPECT_TRUE(p.server->got_text());
    }

    const std::vector<std::uint32_t> cleared = co_await manager->clear();
    EXPECT_EQ(cleared, std::vector<std::uint32_t>{3});
    ids = co_await manager->ids_text();
    EXPECT_EQ(ids, "[]");

    // Once the peer is gone, a send fails with the client's error text.
    p.server->next_layer().close();
    if (writer) {
      auto sent = co_await writer->send(WebSocketMessage::text(std::string(kHello)));
      EXPECT_FALSE(sent.has_value());
      const std::string text = sent ? std::string() : sent.error().text();
      EXPECT_TRUE(text.starts_with("Websocket error: ")) << text;
      EXPECT_GT(text.size(), std::string("Websocket error: ").size());
    }
  });
}

TEST(ConnectionManager, CloseMessageReachesPeerWithCodeAndReason) {
  asio::io_context ioc;
  run(ioc, [&]() -> awaitable<void> {
    Pair p = co_await open_pair();
    // The peer reads; Beast answers the Close frame from inside that read.
    bool peer_closed = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_until_closed(p.server, peer_closed), asio::detached);
    WebSocketWriter writer = writer_for(p);
    WebSocketMessage close = WebSocketMessage::close(1000, std::string(kReason));
    auto sent = co_await writer.send(std::move(close));
    EXPECT_TRUE(sent.has_value());
    while (!peer_closed) co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(p.server->reason().code, 1000);
    EXPECT_EQ(std::string(p.server->reason().reason.c_str()), kReason);
  });
}

TEST(ConnectionManager, DroppingWriterSendsNothingAndKeepsReaderHalf) {
  asio::io_context ioc;
  run(ioc, [&]() -> awaitable<void> {
    Pair p = co_await open_pair();
    auto manager = ConnectionManager::create();
    co_await manager->insert(1, writer_for(p));
    co_await manager->clear();
    // The stream is still open for its reader (the client holds it here): the server
    // still gets what the client sends.
    const std::string text(kHello);
    co_await p.client->async_write(asio::buffer(text), use_awaitable);
    const std::string got = co_await read_text(*p.server);
    EXPECT_EQ(got, kHello);
  });
}
