/*
 * Resolves a host by trying nameserver texts in order: each text is parsed into a server, a binary
 * question is built, sent over UDP, TCP or HTTPS, and the answer's address records are collected.
 * Plain exchanges are blocking socket calls on the runtime's pool, bounded by one deadline that a
 * UDP question shares with its TCP repeat. System lookups take another path: getaddrinfo runs
 * detached and hands its outcome to a waiting coroutine through shared state. Errors travel as
 * texts, and a lookup that finds nothing reports the text of the last server tried. Policy key
 * matching is separate and needs no network.
 */
#include "net/dns_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/text_format.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

namespace quorvi::net::dns_lookup {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts digits only, so signs and spaces fail. The five-character cap keeps the sum at 99999 or
// less, far from overflow, and the range check then refuses values such as 65536. Port 0 passes.
std::optional<std::uint16_t> read_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio::ip::address> read_address(std::string_view s) {
  // Zone indexes are not part of the notation.
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports bad text through `ec` instead of throwing, so any user-written
  // string can be tried here.
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// The description of a failing system call, as the C library words it.
std::string errno_text(int error) { return std::strerror(error); }

// Skips one name in a DNS message; false when the message is malformed.
bool skip_name(std::string_view b, std::size_t& pos) {
  // On success `pos` stands just past the name and is at most b.size(); parse_response relies on
  // this when it subtracts `pos` from the size.
  while (true) {
    if (pos >= b.size()) return false;
    const auto len = static_cast<unsigned char>(b[pos]);
    if (len == 0) {
      ++pos;
      return true;
    }
    // Two set top bits mark a compression pointer: two bytes that end the name, such as C0 0C. It
    // is stepped over and not followed, so pointers that form a loop cannot trap the parser.
    if (len >= 192) {
      if (pos + 1 >= b.size()) return false;
      pos += 2;
      return true;
    }
    if (len >= 64) return false;
    // This may move past the end when a label is cut short; the bounds check at the top of the
    // loop catches it before the next read.
    pos += 1 + len;
  }
}

// Reads a big-endian number without a bounds check: the caller must make sure that pos + 1 is
// inside the message.
std::uint16_t be16(std::string_view b, std::size_t pos) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[pos]) << 8) | static_cast<unsigned char>(b[pos + 1]));
}

using Clock = std::chrono::steady_clock;

// Closes the socket on every return path of the exchanges, the early error returns included.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// How one plain-DNS exchange ended: the answer, or a text; `timed_out` when the
// question's limit passed.
struct Exchange {
  Result<std::string> answer;
  bool timed_out = false;
};

Exchange timed_out() { return {fail(std::string(kTimedOut)), true}; }
Exchange failed(int error) { return {fail(errno_text(error)), false}; }

// Returns the length that belongs to the address family, which connect needs. The port is
// converted to network order; the address bytes already come in that order and are copied as they
// are.
socklen_t to_sockaddr(const SocketAddr& server, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (server.address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(server.port);
    const auto bytes = server.address.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(server.port);
  const auto bytes = server.address.to_v6().to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready, 0 the
// deadline passed, -1 an error (errno set).
int wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left becomes a 1 ms poll, where
    // rounding down would report the deadline too early. The remainder is worked out anew each
    // round, so interruptions do not extend the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // Error and hang-up conditions count as ready too; the caller's next socket call or SO_ERROR
    // query brings out the actual fault. A poll that returns 0 goes round again and ends at the
    // deadline check.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// Reads exactly `n` bytes.
std::optional<Exchange> read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  // Returns none on success and the finished failure otherwise, so the caller can pass it straight
  // on. Reading is tried before waiting, and a request for 0 bytes succeeds at once.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // Zero means the peer closed the connection before all the expected bytes came, so a partial
    // message is an error here.
    if (r == 0) return Exchange{fail(std::string("End of file")), false};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    const int ready = wait_ready(fd, POLLIN, deadline);
    if (ready == 0) return timed_out();
    if (ready < 0) return failed(errno);
  }
  return std::nullopt;
}

// A TCP exchange is short blocking socket work with poll limits; it runs on the blocking
// pool, which keeps its threads warm across a run of questions.
Exchange tcp_blocking(const SocketAddr& server, const std::string& message, Clock::time_point deadline) {
  sockaddr_storage addr;
  const socklen_t len = to_sockaddr(server, addr);
  OwnedFd s{::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return failed(errno);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. After EINTR the attempt also goes on in
    // the background, so both cases wait for the socket to become writable rather than calling
    // connect again.
    if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
    const int ready = wait_ready(s.fd, POLLOUT, deadline);
    if (ready == 0) return timed_out();
    if (ready < 0) return failed(errno);
    // A socket becomes writable when the connection fails as well as when it succeeds. SO_ERROR
    // tells the two apart and carries the reason, such as a refused connection.
    int error = 0;
    socklen_t elen = sizeof error;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &elen);
    if (error != 0) return failed(error);
  }
  // The length and the message leave in one write.
  std::string wire;
  wire.reserve(message.size() + 2);
  // DNS over TCP puts a two-byte big-endian length before each message: 300 bytes gives 01 2C.
  wire.push_back(static_cast<char>((message.size() >> 8) & 0xFF));
  wire.push_back(static_cast<char>(message.size() & 0xFF));
  wire += message;
  std::size_t sent = 0;
  while (sent < wire.size()) {
    // The kernel may take only part of the data, so `sent` marks where to go on. MSG_NOSIGNAL
    // turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE that would by
    // default end the process.
    const ssize_t w = ::send(s.fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    const int ready = wait_ready(s.fd, POLLOUT, deadline);
    if (ready == 0) return timed_out();
    if (ready < 0) return failed(errno);
  }
  unsigned char length[2];
  if (auto problem = read_exact(s.fd, reinterpret_cast<char*>(length), 2, deadline)) return std::move(*problem);
  // The two length bytes limit this buffer to 65535 bytes. A length of 0 gives an empty answer,
  // which parse_response later refuses as too short.
  std::string answer(static_cast<std::size_t>((length[0] << 8) | length[1]), '\0');
  if (auto problem = read_exact(s.fd, answer.data(), answer.size(), deadline)) return std::move(*problem);
  return {std::move(answer), false};
}

// A UDP exchange as the same short blocking socket work. Waiting in the kernel for the
// answer, as a plain client does, lets the answer wake this thread on the core where the
// server ran. A worker that looked for the answer without sleeping kept its core, so the
// server was woken on another, idle one: with a server on this machine about a quarter
// of the lookups took twice the plain exchange's time.
Exchange udp_blocking(const SocketAddr& server, const std::string& message, Clock::time_point deadline) {
  sockaddr_storage addr;
  const socklen_t len = to_sockaddr(server, addr);
  OwnedFd s{::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return failed(errno);
  // Connecting gives the socket its own port and keeps datagrams from anyone else out.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return failed(errno);
  if (::send(s.fd, message.data(), message.size(), 0) < 0) return failed(errno);
  std::string answer(kUdpBufferSize, '\0');
  // An answer is never there right after the send: wait first, then read.
  while (true) {
    const int ready = wait_ready(s.fd, POLLIN, deadline);
    if (ready == 0) return timed_out();
    if (ready < 0) return failed(errno);
    // One datagram is one whole answer, so there is no length to read and no loop to fill the
    // buffer. A datagram longer than kUdpBufferSize is cut to that size by the kernel.
    const ssize_t n = ::recv(s.fd, answer.data(), answer.size(), 0);
    if (n >= 0) {
      answer.resize(static_cast<std::size_t>(n));
      return {std::move(answer), false};
    }
    // Readiness can be false, for example when the kernel drops a datagram with a bad checksum.
    // The wait then starts again with the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // Because the socket is connected, an ICMP "port unreachable" shows up as an error, so a
    // closed port on a reachable host can fail at once instead of using up the limit.
    return failed(errno);
  }
}

Task<Result<std::string>> exchange(Runtime& runtime, bool over_udp, SocketAddr server, std::string message,
                                   Clock::duration limit) {
  // Fixed once, before any work is queued, so time spent waiting for a pool thread counts as well.
  // If UDP needs 1 s of the 4 s and its answer is truncated, TCP has 3 s left.
  const auto deadline = Clock::now() + limit;
  // Both run on the blocking pool. A task's run of questions stays on the pool thread
  // that answered the first, which resumes the task in place, so only the first of a run
  // costs a hand-off.
  if (over_udp) {
    // Capturing by reference works because the parameters and the deadline live in this
    // coroutine's frame, which stays suspended until the blocking call has ended.
    Exchange done = co_await runtime.run_blocking([&] { return udp_blocking(server, message, deadline); });
    // A truncated answer is asked again over TCP, the same message with the same ID.
    const bool truncated = done.answer && done.answer->size() > 2 &&
                           (static_cast<unsigned char>((*done.answer)[2]) & 0x02) != 0;
    // Errors and timeouts leave here too: TCP is a remedy for a truncated answer, not a second try
    // at a server that failed over UDP.
    if (!truncated) co_return std::move(done.answer);
  }
  Exchange done = co_await runtime.run_blocking([&] { return tcp_blocking(server, message, deadline); });
  co_return std::move(done.answer);
}

}  // namespace

// --- Names and messages -------------------------------------------------------------

Result<Query> build_query(std::string_view host, std::uint16_t type) {
  // The length is checked on the host as given, before trailing dots are removed, so those dots
  // count towards the 253. Non-ASCII names are refused rather than converted to Punycode.
  if (host.size() > 253) return fail(std::string(kInvalidName));
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(std::string(kInvalidName));
  }
  // A random ID lets parse_response tell the answer to this question from an unrelated one. If no
  // random bytes can be had the query fails; there is no fallback to a predictable ID.
  std::uint16_t id = 0;
  while (true) {
    const ssize_t got = ::getrandom(&id, sizeof id, 0);
    if (got == static_cast<ssize_t>(sizeof id)) break;
    if (got < 0 && errno == EINTR) continue;
    return fail(got < 0 ? errno_text(errno) : std::string("short read from the random source"));
  }
  std::string m;
  m.reserve(host.size() + 32);
  // After the ID come the flags 01 00, which ask the server to recurse, then the counts: one
  // question and no other records.
  const unsigned char header[12] = {
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  m.append(reinterpret_cast<const char*>(header), sizeof header);
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return fail(std::string(kInvalidName));
  // Each label is written as its length and its bytes: "example.com" becomes 7 "example" 3 "com",
  // closed by the zero byte below. An empty label, as in "a..b", is refused because its zero
  // length would end the name early.
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return fail(std::string(kInvalidName));
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  m.push_back('\0');
  // The question ends with the type and class 1 (Internet), both big-endian.
  m.push_back(static_cast<char>(type >> 8));
  m.push_back(static_cast<char>(type & 0xFF));
  m.push_back('\0');
  m.push_back('\1');
  return Query{id, std::move(m)};
}

bool parse_response(std::string_view b, bool check_id, std::uint16_t id, LookupResult& result) {
  if (b.size() <= 11) return false;
  const auto flags1 = static_cast<unsigned char>(b[2]);
  const auto flags2 = static_cast<unsigned char>(b[3]);
  // Requires the response bit, no truncation and response code 0. A "no such name" answer (code 3)
  // is therefore refused here and ends up as kUnparsable in query_one.
  if ((flags1 & 0x80) == 0 || (flags1 & 0x02) != 0 || (flags2 & 0x0F) != 0) return false;
  if (check_id && be16(b, 0) != id) return false;
  const std::uint16_t questions = be16(b, 4);
  const std::uint16_t answers = be16(b, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!skip_name(b, pos)) return false;
    // The type and class after a question's name take two bytes each. Questions are skipped
    // without being compared with what was asked.
    pos += 4;
    if (pos > b.size()) return false;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (!skip_name(b, pos)) return false;
    // A record has ten fixed bytes after its name: type at offset 0, class at 2, lifetime at 4 and
    // data length at 8. The subtraction cannot wrap, since skip_name leaves `pos` at or before the
    // end.
    if (b.size() - pos < 10) return false;
    const std::uint16_t rtype = be16(b, pos);
    const std::uint16_t rclass = be16(b, pos + 2);
    const std::uint16_t rdlength = be16(b, pos + 8);
    pos += 10;
    if (b.size() - pos < rdlength) return false;
    // The record's owner name is not compared, so addresses reached through an alias count as
    // well. Alias records themselves, other types and data of an unexpected length are stepped
    // over by rdlength.
    if (rclass == 1 && rtype == kTypeA && rdlength == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), b.data() + pos, 4);
      result.ipv4.emplace_back(bytes);
    } else if (rclass == 1 && rtype == kTypeAaaa && rdlength == 16) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), b.data() + pos, 16);
      result.ipv6.emplace_back(bytes);
    }
    pos += rdlength;
  }
  return true;
}

std::optional<SocketAddr> socket_addr(std::string_view text) {
  // "a.b.c.d:port" or "[v6]:port".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close != std::string_view::npos) {
      auto a = read_address(text.substr(1, close - 1));
      auto p = read_port(text.substr(close + 2));
      if (a && a->is_v6() && p) return SocketAddr{*a, *p};
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    auto a = read_address(text.substr(0, colon));
    auto p = read_port(text.substr(colon + 1));
    // The IPv4 condition keeps unbracketed IPv6 whole: "::1:53" would split into "::1" and port
    // 53, but is instead read below as one address on the default port.
    if (a && a->is_v4() && p) return SocketAddr{*a, *p};
  }
  std::string_view bare = text;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto a = read_address(bare)) return SocketAddr{*a, 53};
  return std::nullopt;
}

std::optional<Nameserver> parse_nameserver(std::string_view text) {
  text = trim(text.substr(0, text.find('#')));
  if (text.empty()) return std::nullopt;
  // A default Nameserver has kind System, so the DHCP forms are also answered by the system
  // resolver and the interface they name is ignored.
  if (text == "system" || text.starts_with("system://") || text.starts_with("dhcp://")) return Nameserver{};
  if (text.starts_with("https://")) return Nameserver{Nameserver::Kind::Https, {}, std::string(text)};
  if (text.starts_with("tcp://")) {
    auto address = socket_addr(text.substr(6));
    if (!address) return std::nullopt;
    return Nameserver{Nameserver::Kind::Tcp, *address, {}};
  }
  if (text.starts_with("udp://")) text.remove_prefix(6);
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  auto address = socket_addr(text);
  if (!address) return std::nullopt;
  return Nameserver{Nameserver::Kind::Udp, *address, {}};
}

bool policy_matches(std::string_view raw_key, std::string_view raw_host) {
  const std::string key = lower(trim(raw_key));
  std::string host = lower(trim(raw_host));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // Keys with a colon, such as "geosite:cn", name rule sets rather than domains and match no host
  // here.
  if (key.find(':') != std::string::npos) return false;
  const std::string_view h = host;
  if (key.starts_with("+.")) {
    const std::string_view suffix = std::string_view(key).substr(2);
    // "+.example.com" covers example.com and a.example.com at any depth. The test for a dot before
    // the suffix keeps myexample.com out.
    return h == suffix || (h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.');
  }
  if (key.starts_with("*.")) {
    const std::string_view dotted = std::string_view(key).substr(1);  // ".suffix"
    if (h.size() <= dotted.size() || !h.ends_with(dotted)) return false;
    // "*" stands for exactly one label: "*.example.com" takes a.example.com but neither
    // example.com nor a.b.example.com.
    const std::string_view label = h.substr(0, h.size() - dotted.size());
    return !label.empty() && label.find('.') == std::string_view::npos;
  }
  // A leading dot covers subdomains at any depth but not the domain itself. The dot is part of the
  // compared text, so no separate boundary check is needed.
  if (key.starts_with(".")) return h.size() > key.size() && h.ends_with(key);
  return h == key;
}

std::string doh_url(std::string_view url, std::string_view message) {
  std::string out(url);
  out += url.find('?') != std::string_view::npos ? '&' : '?';
  out += "dns=";
  // The URL-safe alphabet has no "+" or "/", and the padding "=" is left out, so the value needs
  // no percent-escaping.
  out += base::base64::encode_url_unpadded(message);
  return out;
}

// --- Transports ---------------------------------------------------------------------

Task<Result<std::string>> query_udp(Runtime& runtime, SocketAddr server, std::string message) {
  co_return co_await exchange(runtime, true, server, std::move(message), kQuestionLimit);
}

Task<Result<std::string>> query_tcp(Runtime& runtime, SocketAddr server, std::string message) {
  co_return co_await exchange(runtime, false, server, std::move(message), kQuestionLimit);
}

Task<Result<std::string>> query_https(Runtime& runtime, std::string url, std::string message) {
  http_client::Request request;
  request.url = doh_url(url, message);
  request.headers.emplace_back("Accept", "application/dns-message");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kQuestionLimit);
  request.body_limit = kMaxDohBody;
  auto outcome = co_await http_client::perform_async(runtime, std::move(request));
  if (!outcome) {
    // An oversized body gets the shared fetch text in place of the client's own message; other
    // transport errors keep theirs.
    if (outcome.error().kind == http_client::ErrorKind::too_large) co_return fail(std::string(fetch::kTooLarge));
    co_return fail(std::move(outcome.error().message));
  }
  if (outcome->status < 200 || outcome->status > 299) co_return fail(format_text("DoH HTTP {}", outcome->status));
  co_return std::move(outcome->body);
}

// --- Questions and lookups ----------------------------------------------------------

Task<VoidResult> query_one(Runtime& runtime, const Nameserver& server, std::string host, std::uint16_t type,
                           LookupResult& result) {
  // The query is built before the server kind is looked at, so an invalid host name fails without
  // any network traffic.
  auto query = build_query(host, type);
  if (!query) co_return fail(std::move(query.error()));
  Result<std::string> answer;
  switch (server.kind) {
    case Nameserver::Kind::Udp: answer = co_await query_udp(runtime, server.address, std::move(query->message)); break;
    case Nameserver::Kind::Tcp: answer = co_await query_tcp(runtime, server.address, std::move(query->message)); break;
    case Nameserver::Kind::Https: {
      const auto started = std::chrono::steady_clock::now();
      answer = co_await query_https(runtime, server.url, std::move(query->message));
      // The client's own limit is the question's limit.
      if (!answer && std::chrono::steady_clock::now() - started >= kQuestionLimit)
        answer = fail(std::string(kTimedOut));
      break;
    }
    case Nameserver::Kind::System: co_return fail(std::string(kNoSupportedServer));
  }
  if (!answer) co_return fail(std::move(answer.error()));
  // The ID is checked for UDP and TCP only; over HTTPS the request itself ties the answer to its
  // question. Even when this fails, `result` may already hold addresses read before the defect.
  if (!parse_response(*answer, server.kind != Nameserver::Kind::Https, query->id, result)) {
    co_return fail(std::string(kUnparsable));
  }
  co_return VoidResult{};
}

namespace {

// Owned jointly by the waiting coroutine and the pool job, so it outlives whichever ends first.
// The strand guards `done` and the timer, the mutex guards `outcome`.
struct SystemLookup {
  explicit SystemLookup(const asio::any_io_executor& s) : strand(s), timer(s) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
  bool done = false;  // touched on the strand only
  std::mutex mutex;
  Result<LookupResult> outcome;
};

// Blocks for as long as the system resolver takes and has no limit of its own; lookup_system sets
// the limit from outside. The numeric service "0" avoids a service name lookup, and the port is
// not used.
Result<LookupResult> getaddrinfo_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; the other codes have their own texts from
    // gai_strerror.
    if (rc == EAI_SYSTEM) return fail(errno_text(errno));
    return fail(::gai_strerror(rc));
  }
  LookupResult out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      out.ipv4.emplace_back(bytes);
    } else if (p->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      out.ipv6.emplace_back(bytes);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

Task<Result<LookupResult>> wait_system(std::shared_ptr<SystemLookup> state) {
  // Runs on the state's strand, where `done` is set, so a finish posted before the
  // wait starts is seen and one posted after it cancels the wait.
  if (!state->done) {
    state->timer.expires_after(kQuestionLimit);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // `done` decides, not the timer's error code: a cancelled wait and an expired one both resume
  // here, and `ec` only keeps the cancellation from being thrown.
  if (!state->done) co_return fail(std::string(kTimedOut));
  std::lock_guard lock(state->mutex);
  co_return std::move(state->outcome);
}

}  // namespace

Task<Result<LookupResult>> lookup_system(Runtime& runtime, std::string host) {
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<SystemLookup>(strand);
  // The lookup runs on the blocking pool and is left to finish on its own when the
  // limit passes; it only touches the shared state.
  runtime.spawn_blocking(
      [state, host] {
        auto found = getaddrinfo_lookup(host);
        {
          std::lock_guard lock(state->mutex);
          state->outcome = std::move(found);
        }
        // Posted after the outcome is stored, so whoever sees `done` finds the outcome ready.
        // Going through the strand keeps the flag and the timer away from the pool thread.
        asio::post(state->strand, [state] {
          state->done = true;
          state->timer.cancel();
        });
      },
      "system DNS lookup");
  auto wait = wait_system(state);
  // The wait is spawned on the strand because the caller runs on a different executor, where
  // reading `done` or arming the timer could race with the posted finish.
  co_return co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

Task<Result<LookupResult>> lookup(Runtime& runtime, std::string host, std::vector<std::string> texts) {
  std::vector<Nameserver> servers;
  for (const auto& text : texts) {
    if (auto server = parse_nameserver(text)) servers.push_back(std::move(*server));
  }
  if (texts.empty()) co_return co_await lookup_system(runtime, std::move(host));
  // A list whose entries are all unusable is an error. It does not fall back to the system
  // resolver, which answers only for an empty list or an explicit system entry.
  if (servers.empty()) co_return fail(std::string(kNoSupportedServer));
  std::string last_error;
  // Servers are asked in turn, not in parallel. A silent one costs up to 8 s, 4 s for each record
  // type, before the next gets its chance.
  for (const auto& server : servers) {
    if (server.kind == Nameserver::Kind::System) {
      auto found = co_await lookup_system(runtime, host);
      if (!found) {
        last_error = std::move(found.error());
      } else if (!found->ipv4.empty() || !found->ipv6.empty()) {
        co_return std::move(*found);
      } else {
        last_error = std::string(kNoAddresses);
      }
      continue;
    }
    LookupResult result;
    auto a = co_await query_one(runtime, server, host, kTypeA, result);
    // One IPv4 address is enough to stop, so AAAA is asked only when A brought none. The addresses
    // are tested rather than the status, so those read before a defect in the answer still count.
    if (!result.ipv4.empty()) co_return result;
    co_await query_one(runtime, server, host, kTypeAaaa, result);
    if (!result.ipv4.empty() || !result.ipv6.empty()) co_return result;
    // The AAAA question's own error is dropped; the text comes from the A question, or says that
    // there are no addresses when that question succeeded but was empty.
    last_error = a ? std::string(kNoAddresses) : std::move(a.error());
  }
  co_return fail(std::move(last_error));
}

}  // namespace quorvi::net::dns_lookup
