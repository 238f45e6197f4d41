#pragma once
// The registry of the plugin's open WebSocket streams to the core, the write half that
// it holds for each, and the handshake key generator.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_lock.hpp"
#include "plugin/models/error.hpp"

namespace quorvi::plugin::models {

// One WebSocket message.
struct WebSocketMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;  // the payload, or the reason of a Close
  std::uint16_t close_code = 1000;

  static WebSocketMessage text(std::string s) { return {Kind::Text, std::move(s), 1000}; }
  static WebSocketMessage binary(std::string s) { return {Kind::Binary, std::move(s), 1000}; }
  static WebSocketMessage ping(std::string s = {}) { return {Kind::Ping, std::move(s), 1000}; }
  static WebSocketMessage pong(std::string s = {}) { return {Kind::Pong, std::move(s), 1000}; }
  static WebSocketMessage close(std::uint16_t code, std::string reason) {
    return {Kind::Close, std::move(reason), code};
  }
};

// The write half of one WebSocket stream to the core. The stream's reader holds the
// other half; dropping the writer sends nothing, and the connection closes once both
// halves are gone. Move-only.
class WebSocketWriter {
 public:
  enum class Transport : std::uint8_t { Tcp, Ipc };

  // What the writer sends through; see models/ws_beast.hpp for the Beast streams.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Waits until the stream takes a message, sends it and flushes it. The error text
    // is the WebSocket client's own.
    virtual boost::asio::awaitable<std::expected<void, std::string>> send(WebSocketMessage message) = 0;
  };

  WebSocketWriter(Transport transport, std::shared_ptr<Sink> sink) : transport_(transport), sink_(std::move(sink)) {}
  WebSocketWriter(WebSocketWriter&&) noexcept = default;
  WebSocketWriter& operator=(WebSocketWriter&&) noexcept = default;
  WebSocketWriter(const WebSocketWriter&) = delete;
  WebSocketWriter& operator=(const WebSocketWriter&) = delete;

  Transport transport() const { return transport_; }

  // A failure gives Error::websocket with the client's text. No time limit of its own.
  boost::asio::awaitable<PluginResult<void>> send(WebSocketMessage message);

 private:
  Transport transport_;
  std::shared_ptr<Sink> sink_;
};

// Open streams by 32-bit stream id, behind one awaitable read-write lock. Shared by
// reference count; its address identifies it for the lifetime of the instance. Every
// operation takes the write lock for its own duration.
class ConnectionManager {
 public:
  // A new, empty, shared registry.
  static std::shared_ptr<ConnectionManager> create() { return std::make_shared<ConnectionManager>(); }

  // Puts `writer` under `id`; hands back the writer it replaced, if any.
  boost::asio::awaitable<std::optional<WebSocketWriter>> insert(std::uint32_t id, WebSocketWriter writer);
  // Puts `writer` under `id` only when the id is free; otherwise hands `writer` back.
  boost::asio::awaitable<std::optional<WebSocketWriter>> insert_if_absent(std::uint32_t id, WebSocketWriter writer);
  // Takes the writer out of the registry, or nothing.
  boost::asio::awaitable<std::optional<WebSocketWriter>> remove(std::uint32_t id);
  // The ids as "[3, 7]" ("[]" when empty).
  boost::asio::awaitable<std::string> ids_text();
  // Empties the registry, dropping every writer; answers the ids it held, in order.
  boost::asio::awaitable<std::vector<std::uint32_t>> clear();

  AsyncRwLock& lock() { return lock_; }

 private:
  AsyncRwLock lock_;
  std::map<std::uint32_t, WebSocketWriter> writers_;
};

// A Sec-WebSocket-Key: 16 bytes from a cryptographically strong generator, in padded
// standard Base64 (24 characters, ending "=="). Safe to call from any thread.
std::string generate_websocket_key();

}  // namespace quorvi::plugin::models
