// The one translation unit of the HTTP exchange: Beast's parser compiles slowly, so it
// stays here.
#include "base/unix_http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvi::base::unix_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The limit of one wait. Each armed wait has its own generation, so a limit that fires
// just as its wait completes cannot cancel the next one. The handler owns only the
// state; it touches the socket only while the generation is current, that is while the
// exchange still waits on the socket (and so the socket lives).
template <class Socket>
class WaitLimit {
 public:
  WaitLimit(Socket& socket, std::chrono::milliseconds limit)
      : socket_(socket), timer_(socket.get_executor()), limit_(limit), state_(std::make_shared<State>()) {}
  ~WaitLimit() { timer_.cancel(); }

  void arm() {
    const std::uint64_t generation = ++state_->generation;
    state_->timed_out = false;
    timer_.expires_after(limit_);
    timer_.async_wait([state = state_, generation, socket = &socket_](const error_code& ec) {
      if (ec || generation != state->generation) return;
      state->timed_out = true;
      error_code ignored;
      socket->cancel(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }
  bool timed_out() const { return state_->timed_out; }

 private:
  struct State {
    std::uint64_t generation = 0;
    bool timed_out = false;
  };
  Socket& socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
};

Outcome socket_failure(const error_code& ec) { return Outcome{Outcome::Kind::Socket, ec, {}}; }

template <class Socket>
asio::awaitable<Outcome> run(Socket& socket, std::string_view request, Reader& reader, Options options) {
  error_code ec;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) co_return socket_failure(ec);
  }
  std::optional<WaitLimit<Socket>> limit;
  if (options.wait_limit) limit.emplace(socket, *options.wait_limit);

  while (!request.empty()) {
    const std::size_t n = socket.write_some(asio::buffer(request.data(), request.size()), ec);
    if (would_block(ec)) {
      if (limit) limit->arm();
      co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (limit) limit->disarm();
      if (ec) {
        if (limit && limit->timed_out()) co_return Outcome{Outcome::Kind::WriteTimedOut, {}, {}};
        co_return socket_failure(ec);
      }
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return socket_failure(ec);
    request.remove_prefix(n);
  }

  for (;;) {
    const std::size_t n = socket.read_some(reader.prepare(), ec);
    if (would_block(ec)) {
      if (limit) limit->arm();
      co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (limit) limit->disarm();
      if (ec) {
        if (limit && limit->timed_out()) co_return Outcome{Outcome::Kind::ReadTimedOut, {}, {}};
        co_return socket_failure(ec);
      }
      continue;
    }
    if (ec == asio::error::eof) {
      if (auto ended = reader.end_of_stream(); !ended) {
        co_return Outcome{Outcome::Kind::Reader, {}, std::move(ended.error())};
      }
      co_return Outcome{};
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return socket_failure(ec);
    auto complete = reader.commit(n);
    if (!complete) co_return Outcome{Outcome::Kind::Reader, {}, std::move(complete.error())};
    if (*complete) co_return Outcome{};
  }
}

}  // namespace

asio::awaitable<Outcome> exchange(LocalSocket& socket, std::string_view request, Reader& reader, Options options) {
  return run(socket, request, reader, options);
}

asio::awaitable<Outcome> exchange(TcpSocket& socket, std::string_view request, Reader& reader, Options options) {
  return run(socket, request, reader, options);
}

// ---- Reply -----------------------------------------------------------------------------------

struct Reply::Impl {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  error_code ec;
  bool sized = false;  // the buffer was sized for the body
};

Reply::Reply(std::size_t body_limit) : impl_(std::make_unique<Impl>()) {
  // Room for a head and a small body first; once the head tells the body's length, room
  // for large pieces (see commit).
  impl_->buffer.reserve(std::size_t{16} << 10);
  impl_->parser.body_limit(std::uint64_t{body_limit});
}

Reply::~Reply() = default;

asio::mutable_buffer Reply::prepare() {
  beast::flat_buffer& b = impl_->buffer;
  return b.prepare(std::max<std::size_t>(512, b.capacity() - b.size()));
}

Result<bool> Reply::commit(std::size_t n) {
  Impl& m = *impl_;
  m.buffer.commit(n);
  while (!m.parser.is_done() && m.buffer.size() > 0) {
    const std::size_t used = m.parser.put(m.buffer.data(), m.ec);
    m.buffer.consume(used);
    if (m.ec == http::error::need_more) {
      m.ec = {};
      break;
    }
    if (m.ec) return fail(m.ec.message());
    if (!m.sized && m.parser.is_header_done()) {
      m.sized = true;
      // Only now is the body parsed as it comes, in the same pass: with the head and a
      // whole body in one put, the parser skips its check of the length against the cap.
      m.parser.eager(true);
      const auto length = m.parser.content_length();
      if (!length || *length > m.buffer.capacity()) {
        m.buffer.reserve(std::min<std::size_t>(length ? static_cast<std::size_t>(*length) : std::size_t{1} << 20,
                                               std::size_t{1} << 20));
      }
      continue;
    }
    if (used == 0) break;
  }
  return m.parser.is_done();
}

VoidResult Reply::end_of_stream() {
  Impl& m = *impl_;
  if (!m.parser.got_some()) {
    m.ec = http::error::end_of_stream;
    return fail(m.ec.message());
  }
  m.parser.put_eof(m.ec);
  if (m.ec) return fail(m.ec.message());
  return {};
}

bool Reply::header_done() const { return impl_->parser.is_header_done(); }
error_code Reply::error() const { return impl_->ec; }
bool Reply::body_too_large() const { return impl_->ec == http::error::body_limit; }

Reply::Message Reply::take() {
  Impl& m = *impl_;
  const bool ended_by_close = m.parser.need_eof();  // a body that ends with the connection
  http::response<http::string_body> res = m.parser.release();
  Message out;
  out.status = res.result_int();
  out.headers.reserve(static_cast<std::size_t>(std::distance(res.begin(), res.end())));
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.reusable = res.keep_alive() && !ended_by_close && m.buffer.size() == 0;
  out.body = std::move(res.body());
  return out;
}

}  // namespace quorvi::base::unix_http
