#pragma once
// The one HTTP(S) client of the back end, on libcurl. A request carries everything a
// transfer needs (method, headers, body, proxy choice, redirect policy, time limits,
// basic authentication, body cap, callbacks); `perform` runs it to the end on the
// calling thread, so callers on the asynchronous runtime hand it to the blocking pool.
//
// Defaults that always hold: proxy variables of the environment are ignored (no proxy
// unless one is chosen), only http and https are spoken (redirects included),
// credentials never follow a redirect to another host, TLS peers are verified, and no
// connection is kept between requests. Header names and values with control bytes are
// refused before anything is sent.
//
// Test builds only: QUORVI_TEST_CA_FILE names an extra CA file the client trusts, and
// QUORVI_TEST_ENDPOINTS (a JSON object, name to address) overrides `endpoint`.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime.hpp"

namespace quorvi::net::http_client {

struct CurlApi;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  long status = 0;
  std::string reason;  // as the server sent it
  Headers headers;     // the final response's, in order, repeats kept
};

struct Progress {
  std::uint64_t download_total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t uploaded = 0;
};

// Stops a running transfer from another thread at once (the next progress call can
// be a second away): `fire` shuts the transfer's connections down, so `perform` ends
// with `aborted` within moments. Fired before a connection exists, the transfer opens
// none. One interrupt serves one transfer at a time.
class Interrupt {
 public:
  void fire();
  bool fired() const;

  // Used by `perform` for the connections it opens.
  bool add_socket(int fd);  // false once fired
  void remove_socket(int fd);

 private:
  mutable std::mutex mutex_;
  std::vector<int> sockets_;
  bool fired_ = false;
};

// Connections kept open between requests that share this cache (a libcurl share of
// the connection cache). Requests without one never reuse a connection. A request with
// a cache should not also carry an `Interrupt`: a kept connection outlives the
// transfer that opened it; stop such transfers through `on_body`/`on_progress`.
class ConnectionCache {
 public:
  // Keeps at most `max_idle` idle connections.
  explicit ConnectionCache(long max_idle = 16);
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  void* share() const;  // the CURLSH handle, or null when libcurl refused to make one
  long max_idle() const { return max_idle_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  long max_idle_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // A body the caller keeps alive for the transfer, sent without a copy (when `body`
  // is empty).
  std::optional<std::string_view> body_view;
  // Empty: a direct connection. Otherwise a proxy address whose scheme chooses the
  // kind: "http://host:port", "socks5://host:port" or "socks5h://host:port".
  std::string proxy;
  // With a proxy: the hosts reached directly, in libcurl's no-proxy form ("" : none).
  std::string no_proxy;
  int max_redirects = 0;                                          // 0: redirects are not followed
  std::chrono::milliseconds connect_timeout{0};                   // 0: libcurl's default
  std::chrono::milliseconds timeout{0};                           // whole transfer; 0: none
  std::chrono::seconds tcp_keepalive{0};                          // 0: off
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::size_t body_limit = 0;                                     // 0: none; a longer body fails with `too_large`
  // Called once the final response's head is in, before its body: false stops the
  // transfer there and the response comes back without its body.
  std::function<bool(const ResponseHead&)> on_head;
  // Streams the body instead of collecting it; false aborts.
  std::function<bool(std::string_view chunk)> on_body;
  // Called while the transfer runs (at least about once a second); false aborts.
  std::function<bool(const Progress&)> on_progress;
  std::shared_ptr<Interrupt> interrupt;  // optional: lets another thread stop it
  // Optional: asked for each address about to be connected (after name resolution,
  // redirects included); false refuses the connection, and the transfer fails as if
  // the address could not be reached.
  std::function<bool(const sockaddr* address, socklen_t length)> admit_address;
  // Optional: connections are kept and reused among the requests sharing it (only with
  // the linked libcurl).
  std::shared_ptr<ConnectionCache> connections;
  const CurlApi* api = nullptr;  // another libcurl build; the linked one by default
};

struct Response {
  long status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;            // the final address after redirects
  bool body_skipped = false;  // `on_head` stopped the transfer
};

enum class ErrorKind {
  transport,        // libcurl failed: see `curl_code`
  too_large,        // the body would pass `body_limit`
  aborted,          // `on_body` or `on_progress` asked to stop
  invalid_request,  // refused before sending (a header with control bytes)
  refused,          // a redirect chain's address was refused by its policy (`message`)
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  int curl_code = 0;
  std::string message;  // libcurl's description (never the request's address)
};

using Outcome = std::expected<Response, Error>;

Outcome perform(const Request& request);
// `perform` on the runtime's blocking pool, for callers on the runtime.
Task<Outcome> perform_async(Runtime& runtime, Request request);

// --- Redirects followed hop by hop, each address judged before it is asked ---------

struct RedirectPolicy {
  int max_hops = 5;                                  // redirects followed at most
  std::string too_many_text = "too many redirects";  // one redirect more
  std::string unresolvable_text;                     // a Location that does not resolve
  // Judges each address before it is requested (the first included): a refusal text,
  // or none to go on.
  std::function<std::optional<std::string>(const std::string& url)> refuse;
  // Adjusts the request for the address about to be fetched (its proxy, for example).
  std::function<void(Request& request)> prepare;
  // The whole chain's time limit; zero: none (each hop keeps `request.timeout`).
  std::chrono::milliseconds total_timeout{0};
  std::string timeout_text = "Operation timed out";
};

// The value of the first header of that name (ASCII case ignored).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
// `location` resolved against `base`; none when it does not resolve.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);
// Performs `request` (its own `max_redirects` is ignored) and follows 3xx answers with
// a Location itself. Refusals and the limits end with ErrorKind::refused and the
// policy's text; the final response is answered whatever its status. Redirect bodies
// are skipped: `on_head` and `on_body` see the final response only. Blocking.
Outcome perform_following_redirects(Request request, const RedirectPolicy& policy);

// https anywhere; plain http only to this machine (127.0.0.0/8, ::1, localhost).
bool https_or_loopback_http(std::string_view url);
bool loopback_url(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// Why curl's URL parser refuses `url` (no scheme is guessed), or none when it parses.
std::optional<std::string> url_parse_error(std::string_view url);

// The host of an absolute URL (ASCII lower-cased), or nothing.
std::optional<std::string> url_host(std::string_view url);

// The address of an outside service by name: `default_address`, unless the process
// set the name with `set_endpoint_overrides` or a test build overrides it through
// QUORVI_TEST_ENDPOINTS.
std::string endpoint(std::string_view name, std::string_view default_address);

// For programs that embed the back end and must not reach outside this machine (the
// window benchmarks, which run release builds): names answered from `table` instead of
// their defaults from now on. Nothing outside the process can set it.
void set_endpoint_overrides(std::map<std::string, std::string, std::less<>> table);

}  // namespace quorvi::net::http_client
