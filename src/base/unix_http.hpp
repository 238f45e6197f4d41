#pragma once
// One HTTP/1.1 exchange over a connected stream socket (the core's Unix socket, or a
// TCP connection): the request's bytes go out as given, and the answer comes in
// through a Reader that decides where it ends and what its errors read. Every caller
// keeps its own framing rules and texts; the socket work is done once, here.
//
//   base::unix_http::Reply reply(64 << 20);
//   auto outcome = co_await base::unix_http::exchange(socket, wire, reply);
//   if (outcome) { auto message = reply.take(); /* message.status == 200 */ }
//
// Writes and reads are tried at once; only one that would block waits for the socket,
// so an answer already buffered costs no timer and no trip through the scheduler. With
// `Options::wait_limit`, each such wait has that limit (the socket is then shut down
// and the exchange ends timed out); without it a caller bounds the exchange its own
// way (shutting the socket down, or closing it on its strand). The socket is switched
// to non-blocking mode.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvi::base::unix_http {

using LocalSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;

// Reads one answer as its bytes arrive.
class Reader {
 public:
  virtual ~Reader() = default;
  // Where the next read's bytes go (never empty).
  virtual boost::asio::mutable_buffer prepare() = 0;
  // `n` bytes arrived there: true once the answer is complete. An error ends the
  // exchange with its text.
  virtual Result<bool> commit(std::size_t n) = 0;
  // The peer closed before the answer was complete: fine (it ends here) or an error.
  virtual VoidResult end_of_stream() = 0;
};

struct Options {
  // A limit on each wait for the socket. One process-wide thread watches the limits
  // and shuts the descriptor down when one passes, so any executor will do (no strand
  // needed) and a wait that ends in time costs no timer.
  std::optional<std::chrono::milliseconds> wait_limit;
};

struct Outcome {
  enum class Kind : std::uint8_t { Ok, WriteTimedOut, ReadTimedOut, Socket, Reader };
  Kind kind = Kind::Ok;
  boost::system::error_code ec;  // Socket: what the socket reported
  std::string error;             // Reader: its text
  explicit operator bool() const { return kind == Kind::Ok; }
};

boost::asio::awaitable<Outcome> exchange(LocalSocket& socket, std::string_view request, Reader& reader,
                                         Options options = {});
boost::asio::awaitable<Outcome> exchange(TcpSocket& socket, std::string_view request, Reader& reader,
                                         Options options = {});

// The exchange with waits that block the calling thread, for a blocking-pool thread
// (app/pool_exchange.hpp): a wait stays awake (yielding) for a moment, as long as the
// answer is short so far, then sleeps in poll(); each lasts at most kBlockingWait, or the whole `wait_limit` when that is
// shorter. `fd` is the connected socket (its blocking mode is left alone). `outcome`
// is set when the exchange ended here; otherwise a wait outlasted kBlockingWait and the
// rest, from `written` bytes of the request on, is to be done with `exchange`.
inline constexpr std::chrono::milliseconds kBlockingWait{10};
struct BlockingOutcome {
  std::optional<Outcome> outcome;
  std::size_t written = 0;
};
BlockingOutcome blocking_exchange(int fd, std::string_view request, Reader& reader,
                                  std::optional<std::chrono::milliseconds> wait_limit);

// An answer read by the HTTP library's parser (chunked and length-delimited bodies,
// bodies that end with the connection), with a cap on the body. Its errors read as
// the parser's messages; the peer closing before any byte reads "end of stream".
class Reply final : public Reader {
 public:
  struct Message {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    // The peer keeps the connection open and sent nothing past the answer.
    bool reusable = false;
  };

  explicit Reply(std::size_t body_limit);
  ~Reply() override;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  boost::asio::mutable_buffer prepare() override;
  Result<bool> commit(std::size_t n) override;
  VoidResult end_of_stream() override;

  // Whether the head had arrived whole (also after a failure).
  bool header_done() const;
  // The parser's error, when it failed; body_too_large() for a body over the cap.
  boost::system::error_code error() const;
  bool body_too_large() const;
  // The complete answer (call once, after a successful exchange).
  Message take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvi::base::unix_http
