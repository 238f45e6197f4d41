#include "controller/mihomo_local_socket.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <limits>

#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/unix_http.hpp"
#include "app/pool_exchange.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvi::controller::mihomo_local_socket {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::text_util::starts_with_ascii_ci(a, b);
}

// An unsigned number in `base` (10 or 16) with an optional leading "+", nothing else,
// that fits T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

std::string lossy(std::string bytes) {
  if (base::json_text::is_valid_utf8(bytes)) return bytes;
  return base::json_text::lossy_utf8(bytes);
}

// The lines of a head after its status line (split on "\n", one trailing "\r" removed).
template <class F>
bool for_each_header_line(std::string_view head, F&& fn) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return true;
  }
  return false;
}

// The header value when `line` is "name:value" with exactly `name` (ASCII case aside).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) return std::nullopt;
  return line.substr(colon + 1);
}

constexpr Millis kDefaultLimit{5'000};
constexpr Millis kDelayLimit{8'000};
constexpr Millis kConfigsPutLimit{30'000};
constexpr Millis kDelayExtra{3'000};
// Longer limits are armed as this (a timer cannot hold a saturated u64 of ms).
constexpr std::chrono::milliseconds kLongestArm{std::chrono::hours(24 * 365 * 100)};

using Socket = asio::local::stream_protocol::socket;

// The answer's reads go through ResponseReader, a read of kReadSize at a time.
class AnswerReader final : public base::unix_http::Reader {
 public:
  asio::mutable_buffer prepare() override { return asio::buffer(scratch_); }
  Result<bool> commit(std::size_t n) override { return reader.append(std::string_view(scratch_.data(), n)); }
  VoidResult end_of_stream() override { return reader.end_of_stream(); }

  ResponseReader reader;

 private:
  std::array<char, kReadSize> scratch_;
};

std::string connect_error(std::string_view path, std::string_view reason) {
  return format_text("failed to connect unix socket {}: {}", path, reason);
}

// A descriptor closed on every path that does not hand it to a socket.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using Kind = base::unix_http::Outcome::Kind;

Task<Result<Answer>> exchange(Socket& socket, std::string socket_path, Millis limit, std::string request) {
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket_path);
  } catch (const boost::system::system_error& e) {
    co_return fail(connect_error(socket_path, e.code().message()));
  }
  // The limit applies to each wait for the socket, writing and reading alike.
  const auto wait_limit = limit.count() >= static_cast<std::uint64_t>(kLongestArm.count())
                              ? kLongestArm
                              : std::chrono::milliseconds(static_cast<std::int64_t>(limit.count()));
  AnswerReader answer;
  std::string_view unsent = request;
  std::optional<base::unix_http::Outcome> outcome;

  // A local connect to a listening socket completes at once unless its backlog is full:
  // try it directly (no scheduler round trip) and wait only when it would block. The
  // descriptor is handed to the runtime's reactor only when the exchange waits there:
  // registered, every change of its state (an unconnected socket's hang-up, the
  // answer's arrival, the core's close) wakes a worker, whoever waits.
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    co_return fail(
        connect_error(socket_path, boost::system::error_code(errno, boost::system::system_category()).message()));
  }
  if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    if (PoolTurn turn; turn) {
      outcome = co_await exchange_on_pool(turn, fd.get(), unsent, answer, wait_limit);
    }
    if (!outcome) {
      socket.assign(asio::local::stream_protocol(), fd.get(), ec);
      if (ec) co_return fail(connect_error(socket_path, ec.message()));
      (void)fd.release();
    }
  } else {
    const int error = errno;
    if (error != EAGAIN && error != EINPROGRESS && error != EINTR) {
      co_return fail(
          connect_error(socket_path, boost::system::error_code(error, boost::system::system_category()).message()));
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(connect_error(socket_path, ec.message()));
  }
  if (!outcome) outcome = co_await base::unix_http::exchange(socket, unsent, answer, {wait_limit});
  switch (outcome->kind) {
    case Kind::Ok: break;
    case Kind::WriteTimedOut: co_return fail(std::string(kWriteTimedOut));
    case Kind::ReadTimedOut: co_return fail(std::string(kReadTimedOut));
    case Kind::Socket: co_return fail(outcome->ec.message());
    case Kind::Reader: co_return fail(outcome->error);
  }
  socket.close(ec);
  co_return answer.reader.finish();
}

}  // namespace

// --- Head readers ------------------------------------------------------------------

std::optional<std::uint16_t> parse_status(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto pieces = base::text_util::split_unicode_whitespace(line);
  if (pieces.size() < 2) return std::nullopt;
  return parse_unsigned<std::uint16_t>(pieces[1], 10);
}

std::optional<std::size_t> parse_content_length(std::string_view head) {
  std::optional<std::size_t> found;
  for_each_header_line(head, [&](std::string_view line) {
    const auto value = header_value(line, "content-length");
    if (!value) return false;
    found = parse_unsigned<std::size_t>(base::text_util::trim_unicode_whitespace(*value), 10);
    return found.has_value();
  });
  return found;
}

bool has_chunked_transfer_encoding(std::string_view head) {
  return for_each_header_line(head, [](std::string_view line) {
    auto value = header_value(line, "transfer-encoding");
    if (!value) return false;
    for (;;) {
      const std::size_t comma = value->find(',');
      if (iequals(base::text_util::trim_unicode_whitespace(value->substr(0, comma)), "chunked")) return true;
      if (comma == std::string_view::npos) return false;
      value->remove_prefix(comma + 1);
    }
  });
}

namespace {

// The size a chunk's size line gives, its extensions and blanks left out.
std::optional<std::size_t> chunk_size(std::string_view line) {
  const std::string text = lossy(std::string(line));
  return parse_unsigned<std::size_t>(
      base::text_util::trim_unicode_whitespace(std::string_view(text).substr(0, text.find(';'))), 16);
}

// Decodes the chunked body that starts at `start` in `buffer` into the front of the
// same buffer (the output never overtakes the input); the decoded length.
Result<std::size_t> decode_chunked_in_place(std::string& buffer, std::size_t start) {
  const std::string_view body = std::string_view(buffer).substr(start);
  const std::size_t n = body.size();
  if (n < 2) return fail(std::string(kInvalidChunked));
  std::size_t written = 0;
  std::size_t p = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", p);
    if (line_end == std::string_view::npos) return fail(std::string(kInvalidChunked));
    const auto size = chunk_size(body.substr(p, line_end - p));
    if (!size) return fail(std::string(kInvalidChunkSize));
    if (*size == 0) return written;
    const std::size_t data = line_end + 2;
    if (*size > std::numeric_limits<std::size_t>::max() - data) return fail(std::string(kChunkOverflow));
    if (data + *size > n) return fail(std::string(kTruncatedChunked));
    const std::size_t after = data + *size;
    if (n - after < 2 || body.substr(after, 2) != "\r\n") return fail(std::string(kInvalidChunkDelimiter));
    std::memmove(buffer.data() + written, buffer.data() + start + data, *size);
    written += *size;
    p = after + 2;
    if (n - p < 2) return fail(std::string(kInvalidChunked));
  }
}

}  // namespace

Result<std::string> decode_chunked_body(std::string_view body) {
  std::string buffer(body);
  auto length = decode_chunked_in_place(buffer, 0);
  if (!length) return fail(std::move(length.error()));
  buffer.resize(*length);
  return buffer;
}

// --- Time limits and the request ---------------------------------------------------

Millis request_timeout_for(std::string_view method, std::string_view path) {
  const std::size_t q = path.find('?');
  const std::string_view route = path.substr(0, q);
  if (iequals(method, "put") && (route == "configs" || route.ends_with("/configs"))) return kConfigsPutLimit;
  if (route.ends_with("/delay")) {
    if (q == std::string_view::npos) return kDelayLimit;
    std::string_view query = path.substr(q + 1);
    for (;;) {
      const std::size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("timeout=")) {
        if (const auto ms = parse_unsigned<std::uint64_t>(piece.substr(8), 10)) {
          const std::uint64_t extra = kDelayExtra.count();
          return Millis(*ms > std::numeric_limits<std::uint64_t>::max() - extra
                            ? std::numeric_limits<std::uint64_t>::max()
                            : *ms + extra);
        }
      }
      if (amp == std::string_view::npos) return kDelayLimit;
      query.remove_prefix(amp + 1);
    }
  }
  return kDefaultLimit;
}

std::string request_head(std::string_view method, std::string_view path, std::size_t body_size) {
  return format_text(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, body_size);
}

Task<Result<Answer>> request_json_with_timeout(std::string socket_path, std::optional<Millis> timeout,
                                               std::string method, std::string path, json body) {
  const Millis limit = timeout ? *timeout : request_timeout_for(method, path);
  const std::string body_text = body.is_null() ? std::string() : base::json_text::dump(body);
  std::string request = request_head(method, path, body_text.size());
  request += body_text;

  // The exchange runs in this task, on whichever thread it is on: its time limit needs
  // no strand (see base/unix_http), so a request costs no hop to one and back.
  Socket socket(co_await asio::this_coro::executor);
  auto op = exchange(socket, std::move(socket_path), limit, std::move(request));
  co_return co_await std::move(op);
}

Task<Result<Answer>> request_json(std::string socket_path, std::string method, std::string path, json body) {
  auto op = request_json_with_timeout(std::move(socket_path), std::nullopt, std::move(method), std::move(path),
                                      std::move(body));
  co_return co_await std::move(op);
}

// --- Reading the answer ------------------------------------------------------------

Result<bool> ResponseReader::append(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() > kMaxResponseBytes) return fail(std::string(kTooLarge));
  if (!body_start_ && buffer_.size() >= 4) {
    // A head end can straddle two reads: search again from three bytes before the
    // previous end, so a head that never ends costs one pass over the bytes.
    const std::size_t at = buffer_.find("\r\n\r\n", searched_);
    if (at == std::string::npos) {
      searched_ = buffer_.size() - 3;
      return false;
    }
    const std::string head = lossy(buffer_.substr(0, at));
    body_start_ = at + 4;
    status_ = parse_status(head);
    content_length_ = parse_content_length(head);
    chunked_ = has_chunked_transfer_encoding(head);
    // A declared length is room for the whole answer at once (never past the cap). A
    // chunked answer has room for its first chunk (below) and grows with what arrives
    // after it: room for the cap up front was 10 MiB held by every large answer in
    // flight, whatever its size.
    if (content_length_) reserve_body(*content_length_);
  }
  if (body_start_ && chunked_ && !first_chunk_seen_) reserve_first_chunk();
  return complete();
}

// The core writes a large body in one piece, which goes out as a single chunk: its size
// line is room for nearly the whole answer. Grown by doubling instead, the buffer of a
// body of a few megabytes briefly held the old and the new copy and ended with up to
// twice the room it needed, in every large answer in flight at once.
void ResponseReader::reserve_first_chunk() {
  const std::string_view rest = std::string_view(buffer_).substr(*body_start_);
  const std::size_t line_end = rest.find("\r\n");
  if (line_end == std::string_view::npos) {
    // A size line this long is no size line; decoding reports it in the end.
    if (rest.size() > kMaxChunkSizeLine) first_chunk_seen_ = true;
    return;
  }
  first_chunk_seen_ = true;
  const auto size = chunk_size(rest.substr(0, line_end));
  if (!size || *size == 0) return;
  // The size line, the chunk, its delimiter and the last chunk's line ("0" and two line
  // ends).
  reserve_body(*size >= kMaxResponseBytes ? *size : line_end + *size + 9);
}

// Room for `body_bytes` after the head, never past the cap.
void ResponseReader::reserve_body(std::size_t body_bytes) {
  const std::size_t whole = body_bytes >= kMaxResponseBytes ? kMaxResponseBytes : *body_start_ + body_bytes;
  const std::size_t room = std::min(kMaxResponseBytes, whole) + 1;
  if (room > buffer_.capacity()) buffer_.reserve(room);
}

bool ResponseReader::complete() const {
  if (!body_start_) return false;
  if (content_length_) return buffer_.size() - *body_start_ >= *content_length_;
  return status_ == 204 || status_ == 304;
}

VoidResult ResponseReader::end_of_stream() const {
  if (!body_start_) return fail(std::string(kInvalidResponse));
  return {};
}

Result<Answer> ResponseReader::finish() {
  if (!body_start_) return fail(std::string(kInvalidResponse));
  if (!status_) return fail(std::string(kMissingStatus));
  // The body is cut or decoded where it lies: a 10 MiB answer is not copied again.
  if (content_length_) {
    if (buffer_.size() - *body_start_ > *content_length_) buffer_.resize(*body_start_ + *content_length_);
    buffer_.erase(0, *body_start_);
  } else if (chunked_) {
    auto length = decode_chunked_in_place(buffer_, *body_start_);
    if (!length) return fail(std::move(length.error()));
    buffer_.resize(*length);
  } else {
    buffer_.erase(0, *body_start_);
  }
  return Answer{*status_, lossy(std::move(buffer_))};
}

}  // namespace quorvi::controller::mihomo_local_socket
