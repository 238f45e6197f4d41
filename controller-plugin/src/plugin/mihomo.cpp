// The controller client: request building and judging, the group delay sequence, and
// the live streams with their readers. The second translation unit that uses Beast.
#include <utility>  // before Asio (Boost 1.74)

#include "plugin/mihomo.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>

#include "base/completion.hpp"
#include "plugin/ipc_stream.hpp"
#include "base/json_text.hpp"
#include "plugin/log.hpp"
#include "plugin/models/records.hpp"
#include "plugin/models/ws_beast.hpp"
#include "base/text_format.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on Asio awaitables (g++ 12)

namespace quorvi::plugin::detail {

// A stream reader's read handler, marked as the continuation of the reader's own chain of
// work. A read that finds its data already in the socket completes at once; unmarked, that
// completion goes to the shared queue and wakes another worker, so a stream pushing
// frames hopped threads (a futex wake-up, a cold cache) every few frames and ran at a
// fraction of a single-threaded reader's rate. Marked, it runs next on the same worker.
template <class Handler>
struct ContinuingRead {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuingRead*) { return true; }
};

}  // namespace quorvi::plugin::detail

namespace boost::asio {

template <class Handler, class Executor>
struct associated_executor<quorvi::plugin::detail::ContinuingRead<Handler>, Executor> {
  using type = associated_executor_t<Handler, Executor>;
  static type get(const quorvi::plugin::detail::ContinuingRead<Handler>& h, const Executor& ex = Executor()) noexcept {
    return get_associated_executor(h.handler, ex);
  }
};

template <class Handler, class Allocator>
struct associated_allocator<quorvi::plugin::detail::ContinuingRead<Handler>, Allocator> {
  using type = associated_allocator_t<Handler, Allocator>;
  static type get(const quorvi::plugin::detail::ContinuingRead<Handler>& h, const Allocator& a = Allocator()) noexcept {
    return get_associated_allocator(h.handler, a);
  }
};

}  // namespace boost::asio

namespace quorvi::plugin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using plugin::models::ConnectionManager;
using plugin::models::WebSocketMessage;
using plugin::models::WebSocketWriter;

// ---- Encodings --------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else
      append_escaped(out, c);
  }
  return out;
}

std::string encode_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ')
      out += '+';
    else
      append_escaped(out, c);
  }
  return out;
}

// ---- Request building ---------------------------------------------------------------------

RequestBuilder& RequestBuilder::timeout(Duration limit) {
  request_.timeout = limit;
  return *this;
}

RequestBuilder& RequestBuilder::query(std::string_view name, std::string_view value) {
  std::string pair = encode_form(name);
  pair += '=';
  pair += encode_form(value);
  const char sep = request_.url.find('?') == std::string::npos ? '?' : '&';
  request_.url += sep;
  request_.url += pair;
  request_.target += sep;
  request_.target += pair;
  return *this;
}

RequestBuilder& RequestBuilder::json_body(std::string text) {
  request_.body = std::move(text);
  return *this;
}

PluginResult<HttpRequest> RequestBuilder::build() && {
  if (deferred_) return std::unexpected(std::move(*deferred_));
  return std::move(request_);
}

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(5);
constexpr std::uint16_t kDefaultPort = 9090;
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Whether a host can stand in a URL's authority as it is.
bool usable_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127 || std::string_view("/?#@\\%[]<>\"^`{|}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == 9 || (c >= 32 && c <= 126) || c >= 128)) return false;
  }
  return true;
}

Error missing_host() {
  plugin::log::error("missing external host parameter");
  return Error::io("missing external host");
}

Error missing_socket_path() {
  plugin::log::error("missing socket path parameter");
  return Error::io("missing socket path");
}

}  // namespace

PluginResult<RequestBuilder> Mihomo::build_request(std::string_view method, std::string_view path) const {
  path = strip_leading_slashes(path);
  RequestBuilder builder;
  HttpRequest& r = builder.request_;
  if (protocol == Protocol::Ipc) {
    r.url = format_text("http://localhost/{}", path);
    r.host = "localhost";
  } else {
    if (!host) return std::unexpected(missing_host());
    r.port = port.value_or(kDefaultPort);
    r.host = *host;
    r.url = format_text("http://{}:{}/{}", *host, r.port, path);
    if (!usable_host(*host)) builder.deferred_ = Error::request("builder error");
  }
  r.target = format_text("/{}", path);
  r.headers = {{"Host", "localhost"}, {"Content-Type", "application/json"}};
  if (protocol == Protocol::Tcp && secret) {
    std::string value = "Bearer " + *secret;
    if (!valid_header_value(value)) return std::unexpected(Error::invalid_header_value("failed to parse header value"));
    r.headers.emplace_back("Authorization", std::move(value));
  }
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    plugin::log::error("method not supported: {}", method);
    return std::unexpected(Error::method_not_supported(std::string(method)));
  }
  r.method = std::string(method);
  r.timeout = kDefaultLimit;
  return builder;
}

Task<PluginResult<HttpResponse>> Mihomo::send_by_protocol(RequestBuilder builder) const {
  if (protocol == Protocol::Tcp) {
    auto request = std::move(builder).build();
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return co_await send_by_tcp(std::move(*request));
  }
  if (!socket_path) co_return std::unexpected(missing_socket_path());
  std::string path = *socket_path;
  plugin::log::debug("send to local socket: {}", path);
  auto request = std::move(builder).build();
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await send_by_local_socket(std::move(*request), std::move(path));
}

// ---- Judging replies ---------------------------------------------------------------------

bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

Error decoding_error(const HttpResponse& reply) {
  return Error::request(format_text("error decoding response body for url ({})", reply.url));
}

Error decoding_error(const HttpResponse& reply, std::string_view reader_error) {
  plugin::log::warn("cannot read the reply of {}: {}", reply.url, reader_error);
  return decoding_error(reply);
}

namespace {

// A non-empty error body that is no JSON at all, as its text: trimmed, at most a short
// line's worth, and only when it is valid UTF-8.
std::optional<std::string> plain_error_text(std::string_view body) {
  constexpr std::size_t kMaxText = 512;
  while (!body.empty() && std::string_view(" \t\r\n").find(body.front()) != std::string_view::npos) body.remove_prefix(1);
  while (!body.empty() && std::string_view(" \t\r\n").find(body.back()) != std::string_view::npos) body.remove_suffix(1);
  if (body.empty() || body.size() > kMaxText || !base::json_text::is_valid_utf8(body)) return std::nullopt;
  if (nlohmann::json::accept(body)) return std::nullopt;
  return std::string(body);
}

}  // namespace

Error failed_reply(const HttpResponse& reply, const std::string& failure) {
  if (auto body = plugin::models::read_json<plugin::models::ErrorResponse>(reply.body))
    return Error::failed_response(body->message);
  if (auto text = plain_error_text(reply.body)) return Error::failed_response(failure + *text);
  return Error::failed_response(failure + decoding_error(reply).text());
}

Task<PluginResult<HttpResponse>> Mihomo::send(const RestCall& call) const {
  auto builder = build_request(call.method, call.path);
  if (!builder) co_return std::unexpected(std::move(builder.error()));
  if (call.timeout) builder->timeout(*call.timeout);
  for (const auto& [name, value] : call.query) builder->query(name, value);
  if (call.body) builder->json_body(*call.body);
  co_return co_await send_by_protocol(std::move(*builder));
}

Task<PluginResult<HttpResponse>> Mihomo::call(const RestCall& call) const {
  auto reply = co_await send(call);
  if (!reply) co_return reply;
  if (!is_success_status(reply->status)) co_return std::unexpected(failed_reply(*reply, call.failure));
  co_return reply;
}

Task<PluginResult<std::optional<std::string>>> Mihomo::get_group_fixed(const std::string& group) const {
  RestCall c{"GET", "/group/" + encode_path_segment(group), {}, {}, {}, format_text("get group[{}] failed, ", group)};
  auto reply = co_await call(c);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto proxy = plugin::models::read_json<plugin::models::Proxy>(reply->body);
  if (!proxy) co_return std::unexpected(decoding_error(*reply, proxy.error()));
  co_return std::move(proxy->fixed);
}

Task<PluginResult<std::string>> Mihomo::delay_group(const std::string& group, const std::string& test_url,
                                                    std::uint32_t timeout_ms) const {
  RestCall c{"GET",
             format_text("/group/{}/delay?url={}&timeout={}", encode_path_segment(group), encode_path_segment(test_url),
                         timeout_ms),
             std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(5),
             {},
             {},
             format_text("delay group[{}] failed, ", group)};
  auto reply = co_await call(c);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A JSON object whose every value is an unsigned 32-bit integer, keys in the core's order.
  auto map = base::json_text::parse_ordered(reply->body);
  bool ok = map.is_object();
  if (ok) {
    for (const auto& [name, delay] : map.items()) {
      if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > 0xFFFFFFFFu) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) co_return std::unexpected(decoding_error(*reply));
  co_return base::json_text::dump(map);
}

Task<PluginResult<void>> Mihomo::select_node_for_group(const std::string& group, const std::string& node) const {
  nlohmann::ordered_json body = {{"name", node}};
  RestCall c{"PUT",
             "/proxies/" + encode_path_segment(group),
             {},
             {},
             base::json_text::dump(body),
             format_text("select node[{}] for group[{}] failed, ", node, group)};
  auto reply = co_await call(c);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return PluginResult<void>{};
}

// ---- Stream ids, the cancel registry ---------------------------------------------------------

namespace {

std::uint32_t random_stream_id() {
  std::uint32_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // OpenSSL's generator failing is not expected; fall back to the kernel's.
    std::random_device rd;
    id = rd();
  }
  return id;
}

struct ReaderKeyHash {
  std::size_t operator()(const ReaderKey& k) const noexcept {
    return std::hash<std::uintptr_t>()(k.manager) ^ (std::hash<std::uint32_t>()(k.id) * 0x9E3779B97F4A7C15ull);
  }
};

// WS_READER_CANCELLATIONS. Made on first use and never destroyed: a sender dropped at
// process exit would reach into a runtime that is gone.
struct ReaderRegistry {
  AsyncMutex mutex;
  std::unordered_map<ReaderKey, CancelSender, ReaderKeyHash> senders;
};

ReaderRegistry& reader_registry() {
  static ReaderRegistry* registry = new ReaderRegistry;
  return *registry;
}

}  // namespace

ReaderKey reader_key(const std::shared_ptr<ConnectionManager>& manager, std::uint32_t id) {
  return {reinterpret_cast<std::uintptr_t>(manager.get()), id};
}

void CancelState::fire(bool abort) {
  fired_.store(true, std::memory_order_release);
  if (abort) this->abort();
}

void CancelState::abort() {
  std::function<void()> f;
  {
    std::lock_guard lk(mutex_);
    abort_requested_ = true;
    f = abort_;
  }
  if (f) f();
}

void CancelState::set_abort(std::function<void()> abort) {
  bool requested = false;
  {
    std::lock_guard lk(mutex_);
    abort_ = abort;
    requested = abort_requested_;
  }
  if (requested && abort) abort();
}

Task<void> track_ws_reader(ReaderKey key, CancelSender sender) {
  ReaderRegistry& r = reader_registry();
  auto guard = co_await r.mutex.lock();
  auto [it, inserted] = r.senders.try_emplace(key, std::move(sender));
  // A sender already there is replaced and dropped, which cancels its reader.
  if (!inserted) it->second = std::move(sender);
}

Task<void> untrack_ws_reader(ReaderKey key) {
  ReaderRegistry& r = reader_registry();
  auto guard = co_await r.mutex.lock();
  if (auto node = r.senders.extract(key)) (void)node.mapped().disarm();
}

Task<std::shared_ptr<CancelState>> cancel_ws_reader(ReaderKey key, bool abort) {
  ReaderRegistry& r = reader_registry();
  auto guard = co_await r.mutex.lock();
  std::shared_ptr<CancelState> state;
  if (auto node = r.senders.extract(key)) {
    state = node.mapped().disarm();
    if (state) state->fire(abort);
  }
  co_return state;
}

Task<std::size_t> tracked_ws_reader_count() {
  ReaderRegistry& r = reader_registry();
  auto guard = co_await r.mutex.lock();
  co_return r.senders.size();
}

// ---- Streams -------------------------------------------------------------------------------

namespace {

using SocketWebSocket = websocket::stream<UnixSocket>;
using TcpWebSocket = websocket::stream<TcpSocket>;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// The core never reads its stream sockets, so it never echoes a Close frame: the wait
// for the echo is kept short, and then the socket is closed. Short enough that a page
// closing its four streams one after another is done within a second.
constexpr auto kCloseLimit = std::chrono::milliseconds(200);

// After the opening handshake: a closing handshake (ours, or the one a protocol error
// starts) waits at most kCloseLimit for the echo; reading stays without a limit.
template <class WsStream>
void limit_closing_handshake(WsStream& ws) {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

constexpr char kSocketHost[] = "dovav-evuve";

// The URL for a log line: the token's value never appears.
std::string loggable_url(std::string_view url) {
  std::string out(url);
  const auto at = out.find("token=");
  if (at == std::string::npos) return out;
  const auto start = at + 6;
  const auto end = out.find('&', start);
  out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
  return out;
}

struct UrlParts {
  std::string authority;  // host[:port]
  std::string host;
  std::string port;
  std::string target;  // path and query
};

UrlParts split_ws_url(std::string_view url) {
  UrlParts p;
  if (url.starts_with("ws://")) url.remove_prefix(5);
  const auto slash = url.find('/');
  p.authority = std::string(url.substr(0, slash));
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = p.authority.rfind(':');
  if (colon != std::string::npos && p.authority.find(']', colon) == std::string::npos) {
    p.host = p.authority.substr(0, colon);
    p.port = p.authority.substr(colon + 1);
  } else {
    p.host = p.authority;
    p.port = "80";
  }
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// "HTTP error: 403 Forbidden" for a refused handshake, else the client's own text.
std::string handshake_error(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return format_text("HTTP error: {} {}", res.result_int(), reason);
  }
  return ec.message();
}

// The opening request over the socket: exactly these headers, in this order. The key
// stays the client's own, since it checks the core's Accept value against it.
void socket_handshake_headers(websocket::request_type& req) {
  const std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.insert("Host", kSocketHost);
  req.insert("Sec-WebSocket-Key", key);
  req.insert("Connection", "Upgrade");
  req.insert("Upgrade", "websocket");
  req.insert("Sec-WebSocket-Version", "13");
}

// Runs on the stream's strand.
Task<PluginResult<void>> handshake_socket(std::shared_ptr<SocketWebSocket> ws, std::string target,
                                          Clock::time_point deadline) {
  ws->set_option(websocket::stream_base::decorator(&socket_handshake_headers));
  websocket::response_type res;
  beast::error_code ec;
  Watchdog<UnixSocket> watchdog(ws->next_layer(), deadline);
  co_await ws->async_handshake(res, kSocketHost, beast::string_view(target.data(), target.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  if (watchdog.fired()) co_return std::unexpected(Error::websocket("handshake timeout"));
  if (ec) co_return std::unexpected(Error::websocket(handshake_error(ec, res)));
  co_return PluginResult<void>{};
}

// Runs on a strand of its own, which the stream then keeps.
Task<PluginResult<std::shared_ptr<TcpWebSocket>>> open_tcp_stream(UrlParts url, Clock::time_point deadline) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<TcpWebSocket>(ex);
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::ip::tcp::resolver resolver(ex);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, token);
  if (!ec) ec = co_await connect_tcp(ws->next_layer(), endpoints, deadline);
  if (ec == asio::error::timed_out) co_return std::unexpected(Error::websocket("handshake timeout"));
  if (ec) co_return std::unexpected(Error::websocket(format_text("IO error: {}", ec.message())));
  websocket::response_type res;
  Watchdog<TcpSocket> watchdog(ws->next_layer(), deadline);
  co_await ws->async_handshake(res, beast::string_view(url.authority.data(), url.authority.size()),
                               beast::string_view(url.target.data(), url.target.size()), token);
  if (watchdog.fired()) co_return std::unexpected(Error::websocket("handshake timeout"));
  if (ec) co_return std::unexpected(Error::websocket(handshake_error(ec, res)));
  co_return ws;
}

// The executor under a stream's strand. A frame that arrives with the one before it
// completes without I/O, and such a completion is posted; posted as a fork it wakes
// another worker for every frame, and the stream hops between threads. Posted as a
// continuation it runs next on the same worker, after what that worker is doing.
class StreamExecutor {
 public:
  // A factory, not a constructor from the inner executor: such a constructor would be a
  // candidate for copying, and its conversion asks whether this type is an executor.
  static StreamExecutor over(const asio::any_io_executor& inner) {
    StreamExecutor e;
    e.inner_ =
        asio::require(asio::prefer(inner, asio::execution::relationship.continuation), asio::execution::blocking.never);
    return e;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  StreamExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  // `f` can own this very executor (a strand's invoker re-posting itself), and moving
  // `f` then empties it: post through a copy.
  template <class F>
  void execute(F&& f) const {
    const asio::any_io_executor inner = inner_;
    asio::execution::execute(inner, std::forward<F>(f));
  }

  friend bool operator==(const StreamExecutor& a, const StreamExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const StreamExecutor& a, const StreamExecutor& b) noexcept { return !(a == b); }

 private:
  StreamExecutor() = default;
  asio::any_io_executor inner_;
};

// A strand of its own for a new stream.
asio::any_io_executor stream_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(StreamExecutor::over(ex));
}

// One message of `ws` into `buffer`, its read handler marked as a continuation.
template <class WsStream>
auto read_continuing(WsStream& ws, beast::flat_buffer& buffer, beast::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return asio::async_initiate<decltype(token), void(beast::error_code, std::size_t)>(
      [&ws, &buffer](auto handler) {
        ws.async_read(buffer, detail::ContinuingRead<decltype(handler)>{std::move(handler)});
      },
      token);
}

// The reader of one stream (runs on the stream's strand). The cancel signal is looked at
// before each item, so a cancelled stream delivers nothing more.
template <class WsStream>
Task<void> read_stream(std::shared_ptr<ConnectionManager> manager, std::uint32_t id, std::shared_ptr<WsStream> ws,
                       std::shared_ptr<CancelState> cancel, ReaderKey key, Delivery deliver) {
  beast::flat_buffer buffer;
  for (;;) {
    plugin::log::trace("waiting for websocket message, connection_id: {}", id);
    if (cancel->fired()) break;
    beast::error_code ec;
    co_await read_continuing(*ws, buffer, ec);
    if (cancel->fired()) break;
    std::optional<std::string> body;
    bool closed = false;
    if (!ec) {
      if (ws->got_text()) body = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    } else if (ec == websocket::error::closed) {
      closed = true;
    } else {
      plugin::log::error("websocket error: {}", ec.message());
      body = Error::websocket(ec.message()).text();
      closed = true;
    }
    if (closed) plugin::log::debug("connection [{}] closed", id);
    if (body && !deliver(std::move(*body))) {
      plugin::log::debug("message receiver dropped, closing websocket connection [{}]", id);
      closed = true;
    }
    if (closed) {
      // Whoever else ends the stream has taken its entries out already.
      std::optional<WebSocketWriter> writer = co_await manager->remove(id);
      writer.reset();
      co_await untrack_ws_reader(key);
      co_return;
    }
  }
  plugin::log::debug("connection [{}] reader cancelled", id);
}

// Closes the stream's socket on its strand, if the stream still exists. Made outside any
// coroutine: g++ 12 destroys the captures of lambdas made inside one twice.
template <class WsStream>
std::function<void()> stream_closer(const std::shared_ptr<WsStream>& ws) {
  std::weak_ptr<WsStream> weak = ws;
  return [weak] {
    if (auto s = weak.lock()) {
      asio::post(s->get_executor(), [s] {
        beast::error_code ignored;
        s->next_layer().close(ignored);
      });
    }
  };
}

// Steps 7 to 12 of opening a stream: cannot fail once the handshake succeeded.
template <class WsStream>
Task<std::uint32_t> register_stream(std::shared_ptr<ConnectionManager> manager, std::uint32_t id,
                                    std::shared_ptr<WsStream> ws, WebSocketWriter::Transport transport,
                                    Delivery deliver) {
  limit_closing_handshake(*ws);
  auto cancel = std::make_shared<CancelState>();
  cancel->set_abort(stream_closer(ws));
  WebSocketWriter writer = plugin::models::make_websocket_writer(transport, ws);
  // An id in use is drawn again, so a stream never takes over another's id.
  while (auto refused = co_await manager->insert_if_absent(id, std::move(writer))) {
    writer = std::move(*refused);
    id = random_stream_id();
  }
  const ReaderKey key = reader_key(manager, id);
  co_await track_ws_reader(key, CancelSender(cancel));
  const asio::any_io_executor strand = ws->get_executor();
  asio::co_spawn(
      strand, read_stream<WsStream>(std::move(manager), id, std::move(ws), std::move(cancel), key, std::move(deliver)),
      asio::detached);
  co_return id;
}

}  // namespace

PluginResult<std::string> Mihomo::get_websocket_url(std::string_view path) const {
  path = strip_leading_slashes(path);
  if (protocol == Protocol::Ipc) return format_text("ws://localhost/{}", path);
  if (!host) return std::unexpected(missing_host());
  return format_text("ws://{}:{}/{}?token={}", *host, port.value_or(kDefaultPort), path,
                     encode_path_segment(secret.value_or("")));
}

Task<PluginResult<std::uint32_t>> Mihomo::ws_logs_checked(plugin::models::LogLevel level, Delivery deliver) const {
  auto url = get_websocket_url("/logs");
  if (!url) co_return std::unexpected(std::move(url.error()));
  *url += protocol == Protocol::Ipc ? "?level=" : "&level=";
  *url += plugin::models::level_query_text(level);
  co_return co_await connect(std::move(*url), std::move(deliver));
}

Task<PluginResult<std::uint32_t>> Mihomo::ws_traffic_checked(Delivery deliver) const {
  auto url = get_websocket_url("/traffic");
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return co_await connect(std::move(*url), std::move(deliver));
}

Task<PluginResult<std::uint32_t>> Mihomo::ws_memory_checked(Delivery deliver) const {
  auto url = get_websocket_url("/memory");
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return co_await connect(std::move(*url), std::move(deliver));
}

Task<PluginResult<std::uint32_t>> Mihomo::ws_connections_checked(Delivery deliver) const {
  auto url = get_websocket_url("/connections");
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return co_await connect(std::move(*url), std::move(deliver));
}

Task<PluginResult<std::uint32_t>> Mihomo::connect(std::string url, Delivery deliver) const {
  const std::uint32_t id = random_stream_id();
  plugin::log::info("connecting to websocket: {}, id: {}", loggable_url(url), id);
  std::shared_ptr<ConnectionManager> manager = connection_manager;
  const auto deadline = Clock::now() + kHandshakeLimit;
  UrlParts parts = split_ws_url(url);
  if (protocol == Protocol::Ipc) {
    if (!socket_path) co_return std::unexpected(missing_socket_path());
    const std::string path = *socket_path;
    plugin::log::debug("starting connect to websocket by using local socket: {}", path);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto wrap = co_await connect_to_socket_on(path, stream_strand(ex));
    if (!wrap) co_return std::unexpected(std::move(wrap.error()));
    auto ws = std::make_shared<SocketWebSocket>(std::move((*wrap)->socket));
    const asio::any_io_executor strand = ws->get_executor();
    auto shaken = co_await asio::co_spawn(strand, handshake_socket(ws, parts.target, deadline), asio::use_awaitable);
    if (!shaken) co_return std::unexpected(std::move(shaken.error()));
    co_return co_await register_stream(std::move(manager), id, std::move(ws), WebSocketWriter::Transport::Ipc,
                                       std::move(deliver));
  }
  plugin::log::debug("starting connect to websocket by using http");
  if (!usable_host(parts.host)) co_return std::unexpected(Error::websocket("URL error: invalid host"));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ws =
      co_await asio::co_spawn(stream_strand(ex), open_tcp_stream(std::move(parts), deadline), asio::use_awaitable);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  co_return co_await register_stream(std::move(manager), id, std::move(*ws), WebSocketWriter::Transport::Tcp,
                                     std::move(deliver));
}

// ---- Closing streams ---------------------------------------------------------------------------

namespace {

// Which of a task and a time limit ends first.
class Race {
 public:
  void decide(bool finished) {
    std::unique_ptr<base::Completion<bool>> waiter;
    {
      std::lock_guard lk(mutex_);
      if (outcome_) return;
      outcome_ = finished;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(finished);
  }
  void wait(std::unique_ptr<base::Completion<bool>> waiter) {
    std::optional<bool> outcome;
    {
      std::lock_guard lk(mutex_);
      if (!outcome_) {
        waiter_ = std::move(waiter);
        return;
      }
      outcome = outcome_;
    }
    waiter->complete(*outcome);
  }

 private:
  std::mutex mutex_;
  std::optional<bool> outcome_;
  std::unique_ptr<base::Completion<bool>> waiter_;
};

// Helpers that make the lambdas of finishes_within outside the coroutine (g++ 12
// destroys the captures of lambdas made inside one twice).
void decide_on_expiry(asio::steady_timer& timer, std::shared_ptr<Race> race) {
  timer.async_wait([race = std::move(race)](const boost::system::error_code& ec) {
    if (!ec) race->decide(false);
  });
}

Task<bool> wait_for_decision(std::shared_ptr<Race> race) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [race = std::move(race)](auto handler) { race->wait(base::make_completion<bool>(std::move(handler))); },
      asio::use_awaitable);
}

Task<void> run_then_decide(Task<void> task, std::shared_ptr<Race> race) {
  co_await std::move(task);
  race->decide(true);
}

// True when `task` ends within `limit`; otherwise it is left running and false comes back.
Task<bool> finishes_within(Task<void> task, std::optional<Duration> limit) {
  if (!limit) {
    co_await std::move(task);
    co_return true;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  asio::co_spawn(ex, run_then_decide(std::move(task), race), asio::detached);
  asio::steady_timer timer(ex, *limit);  // owned here, never by its own handler
  decide_on_expiry(timer, race);
  const bool finished = co_await wait_for_decision(race);
  timer.cancel();
  co_return finished;
}

Task<void> send_close(WebSocketWriter writer) {
  (void)co_await writer.send(WebSocketMessage::close(1000, "Disconnected by client"));
}

}  // namespace

Task<PluginResult<void>> disconnect(MihomoState& state, AsyncRwLock::ReadGuard read_guard, std::uint32_t id,
                                    std::optional<std::uint64_t> force_timeout_ms) {
  plugin::log::debug("disconnecting connection: {}", id);
  std::shared_ptr<ConnectionManager> manager = state.mihomo.connection_manager;
  std::optional<WebSocketWriter> writer = co_await manager->remove(id);
  if (!writer) {
    plugin::log::error("connection not found: {}", id);
    co_return std::unexpected(Error::connection_not_found(id));
  }
  // The reader stops delivering at once; its stream stays open for the Close frame.
  std::shared_ptr<CancelState> cancel = co_await cancel_ws_reader(reader_key(manager, id), /*abort=*/false);
  read_guard.release();
  // A shorter limit of the caller's wins; a longer one would only wait for an echo that
  // the core never sends.
  std::optional<Duration> limit = kCloseLimit;
  if (force_timeout_ms && *force_timeout_ms > 0 &&
      *force_timeout_ms < static_cast<std::uint64_t>(std::chrono::milliseconds(kCloseLimit).count()))
    limit = std::chrono::milliseconds(*force_timeout_ms);
  (void)co_await finishes_within(send_close(std::move(*writer)), limit);
  if (cancel) cancel->abort();  // the Close went out, failed or was given up: close the stream
  co_return PluginResult<void>{};
}

Task<void> clear_all_ws_connections(Mihomo& mihomo) {
  plugin::log::debug("start to clear all websocket connections");
  std::shared_ptr<ConnectionManager> manager = mihomo.connection_manager;
  const std::string before = co_await manager->ids_text();
  plugin::log::debug("manage_ids: {}", before);
  const std::vector<std::uint32_t> ids = co_await manager->clear();
  const std::string after = co_await manager->ids_text();
  plugin::log::debug("clear all done, manager_ids: {}", after);
  for (const std::uint32_t id : ids) co_await cancel_ws_reader(reader_key(manager, id));
}

}  // namespace quorvi::plugin
