#pragma once
// The controller client `Mihomo`: where the core's controller is (TCP host and port with
// a secret, or the Unix socket), how a request is built and sent, the REST operations
// with their failure texts, and the live streams (logs, traffic, memory, connections)
// with their readers and the registry of their cancel signals.
//
// Locking is the caller's (commands.cpp): REST operations and stream opening run under
// the read lock of `MihomoState::lock`; changes of the fields under its write lock.
#include <utility>  // before Asio (Boost 1.74)

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_lock.hpp"
#include "plugin/ipc.hpp"
#include "plugin/models/enums.hpp"
#include "plugin/models/ws.hpp"

namespace quorvi::plugin {

enum class Protocol : std::uint8_t { Tcp = 0, Ipc = 1 };

// A name or id as one path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX.
std::string encode_path_segment(std::string_view text);
// A query name or value in the form encoding: A-Z a-z 0-9 * - . _ kept, space "+",
// every other byte %XX.
std::string encode_form(std::string_view text);

// A request on its way out: what `Mihomo::build_request` set (URL, headers, 5 s), plus
// what the command adds.
class RequestBuilder {
 public:
  RequestBuilder& timeout(Duration limit);
  // Appends name=value in the form encoding.
  RequestBuilder& query(std::string_view name, std::string_view value);
  RequestBuilder& json_body(std::string text);

  const HttpRequest& request() const { return request_; }
  // The request, or the failure the builder carries (a URL the client cannot use).
  PluginResult<HttpRequest> build() &&;

 private:
  friend struct Mihomo;
  HttpRequest request_;
  std::optional<Error> deferred_;
};

// One REST call: what goes out, and the failure template for an unreadable error body
// (names filled in, ending in "failed, "; the client's error text follows).
struct RestCall {
  std::string_view method;
  std::string path;  // with its names already encoded
  std::optional<Duration> timeout;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;  // JSON text
  std::string failure;
};

// The judging of replies that commands share.
bool is_success_status(unsigned status);
// Request: "error decoding response body for url (<the request's URL>)".
Error decoding_error(const HttpResponse& reply);
// The same error for a body the record reader refused; the reader's own text (which
// names the missing or mistyped key) goes to the log, since the error does not carry it.
Error decoding_error(const HttpResponse& reply, std::string_view reader_error);
// A reply outside 2xx: FailedResponse with the core's message when the body is the
// core's error object; with `failure` followed by the body's text when the body is
// plain text (the router's own "404 page not found"); else with `failure` followed by
// the decoding error's text.
Error failed_reply(const HttpResponse& reply, const std::string& failure);

// Hands one channel body (raw bytes) to the page; false once the page side is gone.
using Delivery = std::function<bool(std::string body)>;

struct Mihomo {
  std::optional<std::string> host;
  std::optional<std::string> secret;
  std::optional<std::string> socket_path;
  std::shared_ptr<plugin::models::ConnectionManager> connection_manager;
  std::optional<std::uint16_t> port;
  Protocol protocol = Protocol::Tcp;

  // ---- Requests
  // The URL for the protocol, Host "localhost", Content-Type "application/json", and
  // for Tcp with a secret "Authorization: Bearer <secret>"; a time limit of 5 s.
  PluginResult<RequestBuilder> build_request(std::string_view method, std::string_view path) const;
  // Sends over TCP, or through the socket transport for Ipc.
  Task<PluginResult<HttpResponse>> send_by_protocol(RequestBuilder builder) const;

  // Builds and sends one call; the reply whatever its status.
  Task<PluginResult<HttpResponse>> send(const RestCall& call) const;
  // Builds, sends and judges the status: a 2xx reply, or FailedResponse with the core's
  // message or the filled failure template.
  Task<PluginResult<HttpResponse>> call(const RestCall& call) const;

  // ---- Operations that delay_group strings together
  Task<PluginResult<std::optional<std::string>>> get_group_fixed(const std::string& group) const;
  // The delays of a group's test as JSON text (node name to delay), keys in the core's order.
  Task<PluginResult<std::string>> delay_group(const std::string& group, const std::string& test_url,
                                              std::uint32_t timeout_ms) const;
  Task<PluginResult<void>> select_node_for_group(const std::string& group, const std::string& node) const;

  // ---- Streams
  PluginResult<std::string> get_websocket_url(std::string_view path) const;
  Task<PluginResult<std::uint32_t>> ws_logs_checked(plugin::models::LogLevel level, Delivery deliver) const;
  Task<PluginResult<std::uint32_t>> ws_traffic_checked(Delivery deliver) const;
  Task<PluginResult<std::uint32_t>> ws_memory_checked(Delivery deliver) const;
  Task<PluginResult<std::uint32_t>> ws_connections_checked(Delivery deliver) const;
  // Opens the stream, registers its writer and cancel signal, starts its reader, and
  // answers its id. Connecting plus the handshake are bounded at 10 s.
  Task<PluginResult<std::uint32_t>> connect(std::string url, Delivery deliver) const;
};

// The managed state: the one `Mihomo`, behind its read-write lock.
struct MihomoState {
  AsyncRwLock lock;
  Mihomo mihomo;
};

// ---- Closing streams --------------------------------------------------------------------

// ws_disconnect: takes the writer out, cancels the reader, releases `read_guard`, then
// sends Close (1000, "Disconnected by client") within `force_timeout_ms` when it is
// non-zero, else within 5 s. ConnectionNotFound when the id has no writer.
Task<PluginResult<void>> disconnect(MihomoState& state, AsyncRwLock::ReadGuard read_guard, std::uint32_t id,
                                    std::optional<std::uint64_t> force_timeout_ms);
// clear_all_ws_connections, with the write lock held by the caller: drops every writer
// (no Close frame) and cancels every reader.
Task<void> clear_all_ws_connections(Mihomo& mihomo);

// ---- The cancel registry of stream readers -----------------------------------------------

// (identity of the ConnectionManager, stream id)
struct ReaderKey {
  std::uintptr_t manager = 0;
  std::uint32_t id = 0;
  bool operator==(const ReaderKey&) const = default;
};
ReaderKey reader_key(const std::shared_ptr<plugin::models::ConnectionManager>& manager, std::uint32_t id);

// The shared state of one cancel signal. Firing sets the flag the reader checks before
// every item; with `abort` it also closes the stream so that a waiting read ends.
class CancelState {
 public:
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  void fire(bool abort);
  // Closes the stream (once it is set); safe from any thread.
  void abort();
  void set_abort(std::function<void()> abort);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::function<void()> abort_;
  bool abort_requested_ = false;
};

// The sending end: dropping it without `disarm` fires it (aborting the stream).
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~CancelSender() { drop(); }
  // Takes the state out without firing.
  std::shared_ptr<CancelState> disarm() { return std::move(state_); }

 private:
  void drop() {
    if (auto s = std::move(state_)) s->fire(true);
  }
  std::shared_ptr<CancelState> state_;
};

Task<void> track_ws_reader(ReaderKey key, CancelSender sender);
Task<void> untrack_ws_reader(ReaderKey key);
// Fires and removes the sender under `key`, if any; hands back its state (to abort the
// stream later), or null.
Task<std::shared_ptr<CancelState>> cancel_ws_reader(ReaderKey key, bool abort = true);
// How many readers are registered (tests).
Task<std::size_t> tracked_ws_reader_count();

}  // namespace quorvi::plugin
