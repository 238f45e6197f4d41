#include "kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace standin {
namespace {

// Guards the descriptor and also keeps the lines of different threads from mixing.
std::mutex g_log_mutex;
// -1 means that logging is off.
int g_log_fd = -1;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// ---- log

void log_open(const std::string& path) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_fd >= 0) ::close(g_log_fd);
  g_log_fd = -1;
  // An empty path turns logging off, and a failed open leaves it off too. O_APPEND puts each write
  // at the current end, so processes that share the file do not overwrite one another.
  if (!path.empty()) g_log_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool log_enabled() {
  std::lock_guard lock(g_log_mutex);
  return g_log_fd >= 0;
}

// Logged requests can hold arbitrary bytes. The `replace` handler turns invalid UTF-8 into the
// replacement character, where the default would throw.
std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void log_event(json event) {
  // Held until the whole line is out, so a line that needs several writes stays in one piece.
  std::lock_guard lock(g_log_mutex);
  if (g_log_fd < 0) return;
  // Set here for each entry, replacing any `pid` or `ms` the caller put in.
  event["pid"] = static_cast<long long>(::getpid());
  event["ms"] = now_ms();
  std::string line = to_json_text(event);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(g_log_fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed write drops the rest of the line; the server goes on without an error.
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// ---- small text helpers

long long now_ms() {
  // Wall-clock time, so entries from different processes can be put in order.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: `tolower` is undefined for the negative values a plain `char` can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Decodes valid escapes and copies the rest as it stands: "%41" gives "A", while "%4" and "%zz"
// stay unchanged. A "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a `to` that contains `from` is not replaced again.
    pos += to.size();
  }
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// ---- sockets

int listen_tcp(const std::string& host, int port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno_text();
    return -1;
  }
  // Lets a restarted server bind a port that still has old connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; `bound_port` then tells which one it took.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Accepts dotted IPv4 addresses only. Names such as "localhost" are refused, as nothing is
  // resolved here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    if (error) *error = "invalid listen address " + host;
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
    if (error) *error = errno_text();
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_unix(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  // `>=` leaves room for the ending zero byte, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long: " + path;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno_text();
    return -1;
  }
  ::unlink(path.c_str());  // a stale socket from an earlier run
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
    if (error) *error = errno_text();
    ::close(fd);
    return -1;
  }
  return fd;
}

// Meant for IPv4 sockets, as it reads the address as `sockaddr_in`. Gives -1 if the socket cannot
// be queried.
int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int connect_tcp(const std::string& host, int port, int timeout_ms, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    if (error) *error = "invalid address " + host;
    return -1;
  }
  // Non-blocking, so that `poll` can limit the connect time; the flag is cleared again before the
  // socket is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = errno_text();
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A connect that succeeds at once skips the wait, and any other error goes straight to the
  // failure branch.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // The socket also becomes writable when the connect fails, so SO_ERROR has to tell the two
    // apart.
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
      rc = 0;
    } else {
      // Puts the real reason in `errno` for the message below: ETIMEDOUT when `poll` returned 0,
      // else the socket's own error, such as ECONNREFUSED.
      errno = rc == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
      rc = -1;
    }
  }
  if (rc != 0) {
    // The text is taken before `close`, which may change `errno`.
    if (error) *error = errno_text();
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Small writes go out at once instead of waiting to be joined, which keeps the pauses between
  // pieces visible to the peer.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The stream owns its descriptor. A derived destructor runs first, so a TLS stream can still send
// its shutdown through the open socket.
Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives the byte count, 0 once the peer has ended its side, or a negative value on error.
// Interrupted calls are repeated.
long Stream::read_some(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool Stream::write_all(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // `send` may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Also true on hang-up or error, which the next read then reports. A negative timeout waits
// without limit, and an interrupted wait starts again with the full timeout.
bool Stream::readable(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// The peer sees the end of the data, while its own can still be read.
void Stream::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Reads and discards what the peer sends, because the end of the connection shows only as a read
// of 0 or less.
void hold_until_closed(Stream& stream) {
  char buf[4096];
  for (;;) {
    if (!stream.readable(1000)) continue;
    if (stream.read_some(buf, sizeof buf) <= 0) return;
  }
}

// ---- requests

const std::string* Request::header(std::string_view name) const {
  // The first header of that name wins, ignoring case. The pointer refers into `headers`, so it
  // holds only while they are unchanged.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

namespace {

// Uses the strict mode of `dump`, which throws on invalid UTF-8, as the test.
bool json_valid_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Token buckets of the `rate` answers, one per route (by its text), shared by every
// connection the route answers.
struct Bucket {
  std::mutex mutex;
  // Bytes that may go out now. Negative after a piece larger than one second's worth.
  double tokens = 0;
  long long last_ms = 0;
  int senders = 0;  // bodies under way at this rate
};

// Replies with the same text share one bucket. Entries are never removed, so the reference stays
// valid after the map's lock is released.
Bucket& bucket_for(const std::string& route) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Bucket>> buckets;
  std::lock_guard lock(mutex);
  auto& b = buckets[route];
  // Its clock starts with its first body (play_reply).
  if (!b) b = std::make_unique<Bucket>();
  return *b;
}

// Waits until `bytes` may go out at `rate` bytes per second.
void take_tokens(Bucket& bucket, double rate, size_t bytes) {
  for (;;) {
    long long wait_ms = 0;
    {
      std::lock_guard lock(bucket.mutex);
      const long long now = now_ms();
      // Up to a second's worth saved up: a sender held off the processor for a moment (a
      // loaded machine) or a reader that paused catches up, so the rate holds on average.
      // A body that starts while none is under way starts with nothing saved (below).
      bucket.tokens = std::min(bucket.tokens + rate * static_cast<double>(now - bucket.last_ms) / 1000.0, rate);
      bucket.last_ms = now;
      // Tokens are capped at `rate`, so a larger piece could never be covered; it goes out on a
      // full bucket and leaves a debt. At rate 1000, a piece of 16384 takes the tokens from 1000
      // to -15384, and the bucket is full again 16.384 seconds later, which keeps the average at
      // 1000.
      if (bucket.tokens >= static_cast<double>(bytes) || bucket.tokens >= rate) {
        bucket.tokens -= static_cast<double>(bytes);
        return;
      }
      // The time until the missing bytes have accrued, rounded up: at rate 10000 with 1000 tokens,
      // a piece of 5000 waits 400 + 1 ms.
      wait_ms = static_cast<long long>((static_cast<double>(bytes) - bucket.tokens) * 1000.0 / rate) + 1;
    }
    // Sleeps without the lock and in short steps, since other connections may change the bucket
    // meanwhile.
    sleep_ms(std::min(wait_ms, 50LL));
  }
}

}  // namespace

json Request::to_log() const {
  json h = json::array();
  // Pairs in a list keep the order and the repeated names that a JSON object would lose.
  for (const auto& [k, v] : headers) h.push_back(json::array({k, v}));
  json out = {{"raw", raw_head},
              {"method", method},
              {"target", target},
              {"path", path},
              {"query", query},
              {"version", version},
              {"absolute_form", absolute_form},
              {"headers", h}};
  constexpr size_t kMaxLoggedBody = 1 << 20;
  // A binary body would be logged lossily anyway; its head in hex identifies it, and a
  // short lossy prefix keeps the log small when large binary bodies arrive fast.
  constexpr size_t kMaxLoggedBinaryBody = 4096;
  const bool text = json_valid_utf8(body);
  const size_t logged = text ? kMaxLoggedBody : kMaxLoggedBinaryBody;
  // The full size, even when the logged body below is cut.
  out["body_size"] = body.size();
  out["body"] = body.size() > logged ? body.substr(0, logged) : body;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string head;
  // Up to 16 bytes, so at most 32 hex digits.
  for (size_t i = 0; i < body.size() && i < 16; ++i) {
    head.push_back(kHex[static_cast<unsigned char>(body[i]) >> 4]);
    head.push_back(kHex[static_cast<unsigned char>(body[i]) & 15]);
  }
  out["body_hex"] = head;
  return out;
}

namespace {

// Reads until `buffer` holds at least `need` bytes.
bool fill(Stream& stream, std::string& buffer, size_t need) {
  char tmp[65536];
  while (buffer.size() < need) {
    // The 60 seconds apply to each wait, not to the whole body.
    if (!stream.readable(60000)) return false;
    long n = stream.read_some(tmp, sizeof tmp);
    if (n <= 0) return false;
    buffer.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buffer` contains `what` at or after `from`; the position, or npos.
size_t fill_until(Stream& stream, std::string& buffer, std::string_view what, size_t from) {
  char tmp[65536];
  for (;;) {
    size_t pos = buffer.find(what, from);
    if (pos != std::string::npos) return pos;
    // Checked only while `what` is not in the buffer yet. It counts the whole buffer, so earlier
    // chunks of the same body add to it.
    if (buffer.size() > (64u << 20)) return std::string::npos;
    if (!stream.readable(60000)) return std::string::npos;
    long n = stream.read_some(tmp, sizeof tmp);
    if (n <= 0) return std::string::npos;
    buffer.append(tmp, static_cast<size_t>(n));
  }
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The header value is lowered but `token` is not, so pass it in lower case. "Keep-Alive, Upgrade"
// contains "keep-alive".
bool has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string v = lower(*value);
  std::stringstream ss(v);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (trim(part) == token) return true;
  }
  return false;
}

}  // namespace

// Takes one request from the connection and leaves the bytes after it in `buffer`, so the caller
// must pass the same string each time. `closed` and `timeout` mean that nothing of a new request
// had arrived; a request broken off midway is `malformed`.
ReadResult read_request(Stream& stream, std::string& buffer, Request& out, int idle_timeout_ms) {
  out = Request{};
  char tmp[65536];
  size_t end;
  // The buffer is searched before reading, so a request that came together with the previous one
  // is served without waiting for the socket.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > (1u << 20)) return ReadResult::malformed;
    const bool empty = buffer.empty();
    // The caller's idle timeout covers only the wait for the first byte. Once part of a head is
    // there, each wait is limited to 60 seconds.
    if (!stream.readable(empty ? idle_timeout_ms : 60000)) return empty ? ReadResult::timeout : ReadResult::malformed;
    long n = stream.read_some(tmp, sizeof tmp);
    if (n <= 0) return empty ? ReadResult::closed : ReadResult::malformed;
    buffer.append(tmp, static_cast<size_t>(n));
  }
  out.raw_head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);

  // A view into `out.raw_head`, which must not change while the head is parsed.
  std::string_view head(out.raw_head);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t s1 = line.find(' ');
  // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so the target is the 2 characters from position 4.
  // A missing first space carries over to s2.
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) return ReadResult::malformed;
  out.method = std::string(line.substr(0, s1));
  out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  out.version = std::string(line.substr(s2 + 1));

  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // An empty line ends the headers.
    if (e == pos || e == std::string_view::npos) break;
    std::string_view h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return ReadResult::malformed;
    out.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
    pos = e + 2;
  }

  std::string path_and_query = out.target;
  const std::string lt = lower(out.target);
  if (lt.starts_with("http://") || lt.starts_with("https://")) {
    out.absolute_form = true;
    size_t slash = out.target.find('/', out.target.find("://") + 3);
    path_and_query = slash == std::string::npos ? "/" : out.target.substr(slash);
  }
  size_t q = path_and_query.find('?');
  out.path = path_and_query.substr(0, q);
  out.query = q == std::string::npos ? "" : path_and_query.substr(q + 1);

  const std::string* connection = out.header("Connection");
  // HTTP/1.0 closes unless asked to stay open; later versions stay open unless asked to close.
  if (out.version == "HTTP/1.0") {
    out.keep_alive = has_token(connection, "keep-alive");
  } else {
    out.keep_alive = !has_token(connection, "close");
  }

  // A client that waits for leave to send its body (curl does above 1 KiB) gets it at once.
  const std::string* expect = out.header("Expect");
  const bool has_body = out.header("Transfer-Encoding") || out.header("Content-Length");
  // Bytes already in the buffer show that the client is not waiting, so no interim reply is sent.
  if (has_body && expect && iequals(*expect, "100-continue") && buffer.empty()) {
    stream.write_all("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Chunked encoding takes precedence when a Content-Length is present too.
  if (has_token(out.header("Transfer-Encoding"), "chunked")) {
    // Offset of the next unread byte. The buffer is not erased until the last chunk, so offsets
    // stay valid while it grows.
    size_t at = 0;
    for (;;) {
      size_t eol = fill_until(stream, buffer, "\r\n", at);
      if (eol == std::string::npos) return ReadResult::malformed;
      std::string size_text = buffer.substr(at, eol - at);
      size_t semi = size_text.find(';');
      // Drops a chunk extension: "1a;x=y" is read as 1a, which is 26.
      if (semi != std::string::npos) size_text.resize(semi);
      char* endp = nullptr;
      unsigned long long size = std::strtoull(size_text.c_str(), &endp, 16);
      if (size_text.empty() || (endp && *endp != '\0' && *endp != ' ')) return ReadResult::malformed;
      at = eol + 2;
      if (size == 0) {
        // Trailers (ignored) up to the blank line.
        size_t blank = fill_until(stream, buffer, "\r\n", at);
        // An empty line is one whose end lies at its own start, `blank == at`.
        while (blank != std::string::npos && blank != at) {
          at = blank + 2;
          blank = fill_until(stream, buffer, "\r\n", at);
        }
        if (blank == std::string::npos) return ReadResult::malformed;
        buffer.erase(0, blank + 2);
        break;
      }
      if (!fill(stream, buffer, at + size + 2)) return ReadResult::malformed;
      out.body.append(buffer, at, size);
      // The 2 covers the line end after the data. For "5\r\nhello\r\n" the data starts at 3 and
      // the next chunk at 10.
      at += size + 2;
    }
  } else if (const std::string* cl = out.header("Content-Length")) {
    char* endp = nullptr;
    unsigned long long size = std::strtoull(cl->c_str(), &endp, 10);
    if (cl->empty() || (endp && *endp != '\0')) return ReadResult::malformed;
    if (!fill(stream, buffer, size)) return ReadResult::malformed;
    out.body = buffer.substr(0, size);
    // `fill` may have read past the body; what remains is the start of the next request.
    buffer.erase(0, size);
  }
  return ReadResult::request;
}

// ---- replies

std::string filler(size_t size) { return std::string(size, 'x'); }

// Pads the prefix to exactly `size` bytes with a YAML comment, which leaves its meaning alone. The
// default prefix has 10 bytes, so size 13 adds "#a" and a newline.
std::string yaml_body(size_t size, std::string_view prefix) {
  std::string out(prefix.empty() ? std::string_view("pad: true\n") : prefix);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  if (out.size() >= size) return out;  // cannot shrink the caller's prefix
  size_t rest = size - out.size();
  // A comment line needs at least two bytes, "#" and the newline, so a single missing byte is
  // filled with an empty line.
  if (rest == 1) {
    out.push_back('\n');
  } else {
    out.push_back('#');
    out.append(rest - 2, 'a');
    out.push_back('\n');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  // Room for 3 bytes per 4 characters, plus a spare group so that the buffer is never empty.
  std::string out((clean.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  // Malformed input, including a length that is not a multiple of 4, gives an empty string.
  if (n < 0) return {};
  // The decoder counts padding as zero bytes: "TQ==" reports 3, and taking off 2 leaves "M".
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {

// Turns "{http_port}" into the value stored under that name; names that are not in `vars` stay as
// written.
std::string substitute(std::string text, const Vars& vars) {
  for (const auto& [k, v] : vars) text = replace_all(std::move(text), "{" + k + "}", v);
  return text;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The piece of a repeated chunk: its index, then filler, exactly `size` bytes.
std::string numbered_piece(size_t index, size_t size) {
  // Index 12 with size 6 gives "12:xxx". With size 2 the result is cut to "12".
  std::string piece = std::to_string(index) + ":";
  if (piece.size() < size) piece.append(size - piece.size(), 'x');
  piece.resize(size);
  return piece;
}

// 26 bytes are framed as "1a", a line end, the data and a line end. Empty data would give "0" and
// a blank line, which ends the body, so `send_piece` skips it.
std::string chunk_frame(std::string_view data) {
  std::ostringstream s;
  s << std::hex << data.size() << "\r\n";
  return s.str() + std::string(data) + "\r\n";
}

int query_int(const std::string& query, const std::string& key, int fallback) {
  std::stringstream ss(query);
  std::string part;
  while (std::getline(ss, part, '&')) {
    // Matches at the start of a parameter only, so "xhop=2" does not count as "hop".
    if (part.rfind(key + "=", 0) == 0) return std::atoi(part.c_str() + key.size() + 1);
  }
  return fallback;
}

}  // namespace

// Plays one reply spec. `keep` means that the reply is complete and another request may follow,
// `hold` that the connection stays open without further data, and `close` that it ends, also after
// a failed write. `close` in the spec is tested before the delay, so it acts at once.
After play_reply(Stream& stream, const json& spec, const Request& request, const Vars& vars) {
  auto text = [&](const char* key) { return substitute(spec.at(key).get<std::string>(), vars); };
  if (spec.value("close", false)) return After::close;
  sleep_ms(spec.value("delay_ms", 0LL));
  if (spec.value("silent", false)) return After::hold;

  // Raw bytes go out without any added framing, joined in this order. The client cannot be assumed
  // to know where they end, so the connection is not reused.
  if (spec.contains("raw") || spec.contains("raw_b64") || spec.contains("raw_file") || spec.contains("raw_fill")) {
    std::string bytes;
    if (spec.contains("raw")) bytes += text("raw");
    if (spec.contains("raw_b64")) bytes += base64_decode(spec["raw_b64"].get<std::string>());
    if (spec.contains("raw_file")) bytes += read_whole(spec["raw_file"].get<std::string>());
    if (spec.contains("raw_fill")) bytes += filler(spec["raw_fill"].get<size_t>());
    if (!stream.write_all(bytes)) return After::close;
    return spec.value("hold", false) ? After::hold : After::close;
  }

  int status = spec.value("status", (spec.contains("redirect") || spec.contains("redirect_chain")) ? 302 : 200);
  std::string reason = spec.contains("reason") ? text("reason") : reason_phrase(status);
  Headers headers;
  if (spec.contains("headers")) {
    const json& h = spec["headers"];
    // A list of pairs can repeat a name, which an object cannot.
    if (h.is_object()) {
      for (const auto& [k, v] : h.items())
        headers.emplace_back(k, substitute(v.is_string() ? v.get<std::string>() : v.dump(), vars));
    } else {
      for (const auto& pair : h)
        headers.emplace_back(pair.at(0).get<std::string>(), substitute(pair.at(1).get<std::string>(), vars));
    }
  }
  if (spec.contains("redirect")) headers.emplace_back("Location", text("redirect"));
  if (spec.contains("redirect_chain")) {
    // hop=K in the query counts the redirects so far; after N of them go to "location".
    int total = spec["redirect_chain"].get<int>();
    // With a chain of 3, the request without "hop" is sent to hop=1, that one to hop=2, and the
    // third to "location".
    int hop = query_int(request.query, "hop", 0) + 1;
    std::string next = hop >= total ? text("location") : request.path + "?hop=" + std::to_string(hop);
    headers.emplace_back("Location", next);
  }

  std::string body;
  bool json_body = false;
  // Later keys replace earlier ones, except that `yaml_bytes` takes the body chosen so far as its
  // prefix.
  if (spec.contains("body")) body = text("body");
  if (spec.contains("body_b64")) body = base64_decode(spec["body_b64"].get<std::string>());
  if (spec.contains("json")) {
    body = to_json_text(spec["json"]);
    json_body = true;
  }
  if (spec.contains("body_file")) body = read_whole(spec["body_file"].get<std::string>());
  if (spec.contains("body_bytes")) body = filler(spec["body_bytes"].get<size_t>());
  if (spec.contains("yaml_bytes")) body = yaml_body(spec["yaml_bytes"].get<size_t>(), body);

  const bool has_chunks = spec.contains("chunks");
  const bool chunked = spec.value("chunked", has_chunks);
  const bool bodiless_status = status < 200 || status == 204 || status == 304;
  bool close_after = spec.value("connection_close", false) || !request.keep_alive;
  // With "chunks" but "chunked" set to false, only the end of the connection marks the end of the
  // body.
  const bool close_delimited = has_chunks && !chunked;
  if (close_delimited) close_after = true;

  // Headers from the spec win: the automatic ones below are added only when the name is absent.
  auto has_header = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (!has_header("Content-Type") && (!body.empty() || has_chunks) && !bodiless_status) {
    head += json_body ? "Content-Type: application/json\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (chunked) {
    if (!has_header("Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
  } else if (!close_delimited && !bodiless_status && !spec.value("no_content_length", false) &&
             !has_header("Content-Length")) {
    // "content_length" can announce a size other than the body's, to play a reply that is cut
    // short.
    head += "Content-Length: " + std::to_string(spec.value("content_length", body.size())) + "\r\n";
  }
  if (close_after && !has_header("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  if (!stream.write_all(head)) return After::close;

  if (spec.contains("stall_after_head_ms")) sleep_ms(spec["stall_after_head_ms"].get<long long>());
  if (spec.value("stall_after_head", false)) return After::hold;
  // A HEAD reply has the same head as a GET, Content-Length included, but no body.
  if (request.method == "HEAD" || bodiless_status) return close_after ? After::close : After::keep;

  auto send_piece = [&](std::string_view data) {
    if (data.empty()) return true;
    return stream.write_all(chunked ? chunk_frame(data) : std::string(data));
  };
  if (has_chunks) {
    // A piece is a plain string or an object; within an object the order is pause, data, b64,
    // repeat.
    for (const json& piece : spec["chunks"]) {
      if (piece.is_string()) {
        if (!send_piece(substitute(piece.get<std::string>(), vars))) return After::close;
        continue;
      }
      sleep_ms(piece.value("pause_ms", 0LL));
      if (piece.contains("data") && !send_piece(substitute(piece["data"].get<std::string>(), vars)))
        return After::close;
      if (piece.contains("b64") && !send_piece(base64_decode(piece["b64"].get<std::string>()))) return After::close;
      if (piece.contains("repeat")) {
        const json& r = piece["repeat"];
        const size_t count = r.value("count", 0u), size = r.value("size", 1024u);
        const long long pause = r.value("pause_ms", 0LL);
        for (size_t i = 0; i < count; ++i) {
          sleep_ms(pause);
          if (!send_piece(numbered_piece(i, size))) return After::close;
        }
      }
    }
  } else if (chunked) {
    // The fallback of 1 applies to an empty body, where the loop does not run.
    const size_t piece = spec.value("chunk_size", body.size() ? body.size() : 1u);
    for (size_t off = 0; off < body.size(); off += piece) {
      if (!send_piece(std::string_view(body).substr(off, piece))) return After::close;
    }
  } else if (spec.contains("rate")) {
    const double rate = spec["rate"].get<double>();
    // The key is the text of the whole reply, so parallel downloads of it share one rate.
    Bucket& bucket = bucket_for(spec.dump());
    {
      std::lock_guard lock(bucket.mutex);
      // Without this reset, the idle time since the last body would count as saved-up tokens, and
      // the new body would start with a burst.
      if (bucket.senders++ == 0) {
        bucket.tokens = 0;
        bucket.last_ms = now_ms();
      }
    }
    // Signs the sender off on each way out, including the early return after a failed write.
    struct Leave {
      Bucket& bucket;
      ~Leave() {
        std::lock_guard lock(bucket.mutex);
        --bucket.senders;
      }
    } leave{bucket};
    constexpr size_t kPiece = 16384;
    for (size_t off = 0; off < body.size(); off += kPiece) {
      const auto piece = std::string_view(body).substr(off, kPiece);
      take_tokens(bucket, rate, piece.size());
      if (!stream.write_all(piece)) return After::close;
    }
  } else if (!stream.write_all(body)) {
    return After::close;
  }
  if (chunked) {
    // Without the final zero chunk the body stays unfinished, and the client keeps waiting.
    if (!spec.value("end", true)) return After::hold;
    if (!stream.write_all("0\r\n\r\n")) return After::close;
  }
  if (spec.value("hold", false)) return After::hold;
  return close_after ? After::close : After::keep;
}

// ---- routes

void RouteTable::load(const json& routes) {
  std::lock_guard lock(mutex_);
  // Loading also restarts the reply counters, so a changed route file begins again with its first
  // replies.
  routes_.clear();
  if (!routes.is_array()) return;
  for (const json& r : routes) {
    if (r.is_object()) routes_.push_back({r, 0});
  }
}

// The first route whose conditions hold wins, so order matters; a condition that is absent matches
// anything. The reply is returned as a copy, so a reload cannot change it while it is being
// played.
std::optional<json> RouteTable::pick(const Request& request) {
  std::lock_guard lock(mutex_);
  for (Route& route : routes_) {
    const json& s = route.spec;
    if (s.contains("method") && s["method"] != "*" && !iequals(s["method"].get<std::string>(), request.method))
      continue;
    if (s.contains("path") && s["path"].get<std::string>() != request.path) continue;
    if (s.contains("prefix") && !request.path.starts_with(s["prefix"].get<std::string>())) continue;
    if (s.contains("query") && s["query"].get<std::string>() != request.query) continue;
    // Without "replies" the route object itself is the reply spec.
    if (!s.contains("replies")) return s;
    const json& list = s["replies"];
    if (!list.is_array() || list.empty()) continue;
    if (route.next >= list.size() && s.value("then", std::string("repeat")) == "fallthrough") continue;
    // With two replies, the first two requests get 0 and 1, and later ones get 1 again. With
    // "fallthrough" the third request goes on to the routes below.
    const size_t index = std::min(route.next, list.size() - 1);
    ++route.next;
    return list[index];
  }
  return std::nullopt;
}

// ---- watched files

bool WatchedJson::refresh(json& value) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Size -1 marks a file already found missing, so its absence is reported once. A real size is
    // never negative, so the file is noticed when it comes back.
    if (loaded_ && size_ == -1) return false;
    loaded_ = true;
    ino_ = 0;
    size_ = -1;
    mtime_ns_ = -1;
    value = json::object();
    return true;
  }
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // The inode catches a file replaced by rename even when size and time are the same.
  if (loaded_ && st.st_ino == ino_ && st.st_size == size_ && mtime == mtime_ns_) return false;
  loaded_ = true;
  // Recorded before parsing, so a broken file is logged once and not again until it changes.
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = mtime;
  json parsed = json::parse(read_whole(path_.string()), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) {
    log_event({{"event", "scenario_error"}, {"path", path_.string()}});
    parsed = json::object();
  }
  value = std::move(parsed);
  return true;
}

}  // namespace standin
