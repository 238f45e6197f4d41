#pragma once
// One HTTP/1.1 exchange with the core's REST controller over its Unix socket: a new
// connection per request, a fixed request head, a time limit for the write and one for
// every read, and an answer capped at 10 MiB (head and body together). It answers the
// status and the body text; routes, replies and the whitelist live in mihomo_ipc.
//
//   auto answer = co_await controller::mihomo_local_socket::request_json(socket, "GET", "/version", nullptr);
//   // answer->status == 200, answer->body == R"({"meta":true,"version":"v1.19.0"})"
//
// The request head is always exactly
//   "{M} {P} HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
//   "Content-Type: application/json\r\nContent-Length: {n}\r\nConnection: close\r\n\r\n"
// followed by the body's compact JSON text (keys in byte order; nothing for null).
// No authorisation is sent and the writing side is never shut down.
//
// Every failure is one error text (below); nothing is retried. Any number of exchanges
// may run at once, each on its own connection in the calling task. Inside a runtime the
// first waits for the core happen on a blocking-pool thread, awake for a moment and then
// in a plain blocking wait (app/pool_exchange.hpp); a wait that outlasts
// 10 ms moves to the runtime's reactor with the time limit started afresh, so a limit
// over 10 ms may be passed by up to that much.
#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::controller::mihomo_local_socket {

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kMaxResponseBytes = 10'485'760;

// Time limits in milliseconds; a caller's limit is unbounded (saturating u64).
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

inline constexpr std::string_view kWriteTimedOut = "local socket request write timed out";
inline constexpr std::string_view kReadTimedOut = "local socket response read timed out";
inline constexpr std::string_view kTooLarge = "local socket response is too large";
inline constexpr std::string_view kInvalidResponse = "invalid local socket HTTP response";
inline constexpr std::string_view kMissingStatus = "missing local socket HTTP status";
inline constexpr std::string_view kInvalidChunked = "invalid chunked local socket response";
inline constexpr std::string_view kInvalidChunkSize = "invalid chunk size in local socket response";
inline constexpr std::string_view kChunkOverflow = "chunk size overflow in local socket response";
inline constexpr std::string_view kTruncatedChunked = "truncated chunked local socket response";
inline constexpr std::string_view kInvalidChunkDelimiter = "invalid chunk delimiter in local socket response";

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // UTF-8; invalid sequences replaced by U+FFFD
};

// The exchange. Without `timeout`, `request_timeout_for(method, path)` applies. The
// method and the path go on the wire as given. Connection failures read
// "failed to connect unix socket {path}: {system error}".
Task<Result<Answer>> request_json_with_timeout(std::string socket_path, std::optional<Millis> timeout,
                                               std::string method, std::string path, nlohmann::json body);
Task<Result<Answer>> request_json(std::string socket_path, std::string method, std::string path, nlohmann::json body);

// The route's limit: PUT (any case) of "configs" or a path ending in "/configs": 30 s;
// a path ending in "/delay": its query's first valid "timeout=N" plus 3000 ms
// (saturating), else 8 s; anything else 5 s. The query is not part of the path test.
Millis request_timeout_for(std::string_view method, std::string_view path);

// The request head for a body of `body_size` bytes.
std::string request_head(std::string_view method, std::string_view path, std::size_t body_size);

// Readers of the answer's head (status line and header lines, no blank line).
std::optional<std::uint16_t> parse_status(std::string_view head);
std::optional<std::size_t> parse_content_length(std::string_view head);
bool has_chunked_transfer_encoding(std::string_view head);
// The decoded bytes of a chunked body (extensions and trailers ignored).
Result<std::string> decode_chunked_body(std::string_view body);

// The answer as it arrives. `append` takes each read's bytes; once it reports the
// answer complete (or the peer closed and `end_of_stream` accepted it), `finish`
// gives the status and body text. Exposed for the benchmark and the tests; the
// exchange is its only production user.
class ResponseReader {
 public:
  // Appends one read's bytes: true when the answer is complete. Fails with
  // kTooLarge once more than kMaxResponseBytes have arrived.
  Result<bool> append(std::string_view bytes);
  // The peer closed: fine once the head is in, else kInvalidResponse.
  VoidResult end_of_stream() const;
  Result<Answer> finish();
  // The bytes the reader has room for now (the tests' check that it reserves no more
  // than the answer needs).
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  bool complete() const;
  void reserve_first_chunk();
  void reserve_body(std::size_t body_bytes);

  // Past this many bytes without a line end, the body does not start with a size line.
  static constexpr std::size_t kMaxChunkSizeLine = 1024;

  std::string buffer_;
  std::size_t searched_ = 0;  // where the next head search starts
  std::optional<std::size_t> body_start_;
  std::optional<std::uint16_t> status_;
  std::optional<std::size_t> content_length_;
  bool chunked_ = false;
  bool first_chunk_seen_ = false;  // the first chunk's size line was read (or is none)
};

}  // namespace quorvi::controller::mihomo_local_socket
