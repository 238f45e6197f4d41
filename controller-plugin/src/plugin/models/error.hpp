#pragma once
// The controller plugin's error: one case per kind of failure, each with a fixed text.
// The text is all the pages ever see of it, as a JSON string.
#include <cstdint>
#include <expected>
#include <string>

namespace quorvi::plugin::models {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Request,
    Json,
    Websocket,
    ConnectionNotFound,
    InvalidHeaderValue,
    InvalidHeaderName,
    IpcSendTimeout,
    MethodNotSupported,
    FailedResponse,
    Http,
    HttpParse,
    Parse,
    PoolNotInitialized,
    PoolInitFailed,
    PoolFull,
    ConnectionFailed,
    ConnectionLost,
  };

  // Wrapped errors: `text` is the wrapped error's own text.
  static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
  static Error request(std::string text) { return {Kind::Request, std::move(text)}; }
  static Error json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Error invalid_header_value(std::string text) { return {Kind::InvalidHeaderValue, std::move(text)}; }
  static Error invalid_header_name(std::string text) { return {Kind::InvalidHeaderName, std::move(text)}; }
  static Error http(std::string text) { return {Kind::Http, std::move(text)}; }
  // Cases with words of their own.
  static Error websocket(std::string text) { return {Kind::Websocket, std::move(text)}; }
  static Error connection_not_found(std::uint32_t id) {
    Error e{Kind::ConnectionNotFound, {}};
    e.id_ = id;
    return e;
  }
  static Error ipc_send_timeout() { return {Kind::IpcSendTimeout, {}}; }
  static Error method_not_supported(std::string method) { return {Kind::MethodNotSupported, std::move(method)}; }
  static Error failed_response(std::string text) { return {Kind::FailedResponse, std::move(text)}; }
  static Error http_parse(std::string text) { return {Kind::HttpParse, std::move(text)}; }
  static Error parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static Error pool_not_initialized() { return {Kind::PoolNotInitialized, {}}; }
  static Error pool_init_failed() { return {Kind::PoolInitFailed, {}}; }
  static Error pool_full() { return {Kind::PoolFull, {}}; }
  static Error connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  static Error connection_lost() { return {Kind::ConnectionLost, {}}; }

  Kind kind() const { return kind_; }
  // The payload text (wrapped error, method, message), empty for cases without one.
  const std::string& detail() const { return detail_; }
  // The stream id of ConnectionNotFound.
  std::uint32_t connection_id() const { return id_; }

  // The display text, e.g. "Connection pool is full".
  std::string text() const;
  // The command error the pages receive: a JSON string holding text().
  std::string to_json() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::uint32_t id_ = 0;
};

template <class T>
using PluginResult = std::expected<T, Error>;

}  // namespace quorvi::plugin::models
