/*
 * Runs HTTP exchanges over libcurl's blocking easy interface. `perform` checks a request, sets up
 * a handle and lets libcurl drive the callbacks; these share a `Transfer` on its stack, which
 * collects head and body and records why a callback stopped the transfer, so that `perform` can
 * tell a wanted stop from a failure. Another thread can cut a transfer short through `Interrupt`,
 * which shuts down the sockets registered with it. `perform_following_redirects` calls `perform`
 * once per hop, so that each address can be judged before it is used. Helpers for parsing
 * addresses and a lookup of endpoint overrides complete it.
 */
#include "net/http_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "net/curl_api.hpp"
#include "base/text_util.hpp"

namespace quorvi::net::http_client {
namespace {

// The entries are positional and must stay in the order of the members of `CurlApi`. `perform`
// uses this table unless the request brings its own.
const CurlApi kLinked{
    "linked",           &curl_global_init,  &curl_easy_init,     &curl_easy_setopt,  &curl_easy_perform,
    &curl_easy_getinfo, &curl_easy_cleanup, &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all,
};

// Initialises each function table once, told apart by its address, so a table must stay in place
// while it is in use. A failure is not recorded, and the next call tries again.
bool ensure_global_init(const CurlApi& api) {
  static std::mutex mutex;
  static std::set<const CurlApi*> done;
  std::lock_guard lock(mutex);
  if (done.contains(&api)) return true;
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  done.insert(&api);
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61). Bytes from
  // 0x80 up stay above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Field values: no control bytes other than tab.
bool valid_value(std::string_view value) {
  // Bytes from 0x80 up pass. CR, LF and NUL fail, so a value cannot begin another header line or
  // be cut short where `perform` passes it on as a C string.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Bounds only the buffer reserved ahead for a request without a body limit; a longer body is still
// collected and grows as it arrives.
constexpr std::size_t kReserveCap = 64 * 1024 * 1024;

// The state of one `perform` call, reached by the callbacks through their user pointer. It borrows
// the request, the function table and the handle, which must outlive the transfer.
struct Transfer {
  const Request* request = nullptr;
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  ResponseHead head;
  bool head_done = false;
  // Set when `on_head` turns the body down. `perform` then treats the write error that follows as
  // success.
  bool stop_at_head = false;
  bool too_large = false;
  bool aborted = false;
  // Counts body bytes whether they are collected or handed to `on_body`, so the limit holds for
  // both.
  std::size_t received = 0;
  std::string body;

  // The head is complete once the first body byte arrives (or the transfer ends):
  // followed redirects and interim responses never reach the body callback.
  bool finish_head() {
    // Runs its work once, however often it is called, and answers whether the body is wanted.
    // Later calls repeat the first answer, so `on_head` is asked a single time.
    if (head_done) return !stop_at_head;
    head_done = true;
    long code = 0;
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // libcurl's own code wins over the one parsed from the status line; 0 means it has none, and
    // the parsed one stays.
    if (code != 0) head.status = code;
    if (request->on_head && !request->on_head(head)) stop_at_head = true;
    if (!stop_at_head && !request->on_body) {
      // A collected body of announced length gets its buffer at once (never more
      // than the cap allows).
      curl_off_t length = -1;
      api->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      const std::size_t cap = request->body_limit != 0 ? request->body_limit : kReserveCap;
      if (length > 0 && static_cast<std::uint64_t>(length) <= cap) body.reserve(static_cast<std::size_t>(length));
    }
    return !stop_at_head;
  }
};

// libcurl hands over one header line per call. Any return value other than the full length would
// fail the transfer, so lines that cannot be used are passed over with `len`.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect or an interim response came before it).
    t->head = ResponseHead();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", which gives status 404 and reason "Not
    // Found". Without a second space the reason stays empty, and a code that is not a number gives
    // 0.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const auto sp2 = rest.find(' ');
      const auto code = base::text_util::parse_u32(rest.substr(0, sp2));
      t->head.status = code ? static_cast<long>(*code) : 0;
      if (sp2 != std::string_view::npos) t->head.reason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  if (line.empty()) {
    // The end of a head: the final response's head is complete here, unless this was
    // an interim response or a redirect that will be followed.
    const long status = t->head.status;
    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                          std::any_of(t->head.headers.begin(), t->head.headers.end(), [](const auto& h) {
                            return base::text_util::ascii_lower(h.first) == "location";
                          });
    // Finishing here lets `on_head` run before the first body byte arrives, which may take long.
    // The answer can be dropped: `on_write` asks again and stops the transfer there. With
    // `max_redirects` 0 a redirect counts as final too.
    if (status >= 200 && !(redirect && t->request->max_redirects > 0)) (void)t->finish_head();
    return len;
  }
  // A line that starts with white space continues the previous value: "X: a" followed by "  b"
  // gives "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    auto& value = t->head.headers.back().second;
    value += ' ';
    value += base::text_util::trim_unicode_whitespace(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Repeated names are kept as separate entries in order of arrival; which one counts is up to the
  // reader of the list.
  t->head.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(base::text_util::trim_unicode_whitespace(line.substr(colon + 1))));
  return len;
}

// Returning less than `len` makes libcurl end with a write error. The flags set before each such
// return tell `perform` what it means.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t->finish_head()) return 0;
  const std::size_t limit = t->request->body_limit;
  // Compares with the room left instead of adding, so the sum cannot overflow. With a limit of 100
  // and 90 received, 10 more bytes pass and 11 fail; the chunk that crosses the limit is not
  // delivered at all.
  if (limit != 0 && (t->received > limit || len > limit - t->received)) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
    return len;
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this regularly, also while no data flows, so a fired interrupt is noticed on an
// idle transfer. A return value other than 0 aborts it.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const Progress p{static_cast<std::uint64_t>(dltotal), static_cast<std::uint64_t>(dlnow),
                   static_cast<std::uint64_t>(ultotal), static_cast<std::uint64_t>(ulnow)};
  const bool interrupted = t->request->interrupt && t->request->interrupt->fired();
  if (!interrupted && (!t->request->on_progress || t->request->on_progress(p))) return 0;
  t->aborted = true;
  return 1;
}

// Connections of an interruptible transfer are known to its interrupt from their
// creation to their close.
// Every connection goes through here when the request has an interrupt or an
// admission hook: the hook judges each address before it is connected, and the
// interrupt learns the socket.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* request = static_cast<const Request*>(user);
  // Judges the address libcurl is about to connect to, after name resolution. With a proxy that is
  // the proxy's address, not the target's.
  if (request->admit_address &&
      !request->admit_address(reinterpret_cast<const sockaddr*>(&address->addr), address->addrlen)) {
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps a child process from inheriting the connection.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // Fails when the interrupt has already fired. The socket was not registered then, and libcurl
  // never learns of it, so it is closed here.
  if (request->interrupt && !request->interrupt->add_socket(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  const auto* request = static_cast<const Request*>(user);
  // Must come before the close: afterwards the number may belong to another file, which `fire`
  // would shut down.
  if (request->interrupt) request->interrupt->remove_socket(fd);
  return ::close(fd);
}

// Frees the list through the table that built it, so that memory never passes between two copies
// of libcurl.
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

// For requests turned down before libcurl is touched; the code is libcurl's for a bad argument.
Error invalid(std::string message) {
  return Error{ErrorKind::invalid_request, CURLE_BAD_FUNCTION_ARGUMENT, std::move(message)};
}

}  // namespace

const CurlApi& linked_curl() { return kLinked; }

// One mutex for each kind of shared data. libcurl gets a pointer to this object, so it lives on
// the heap, where its address stays put. A null `share` means the set-up failed.
struct ConnectionCache::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

// The access kind is ignored: readers take the mutex exclusively as well.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionCache::Impl*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionCache::Impl*>(user)->locks[data].unlock();
}

}  // namespace

ConnectionCache::ConnectionCache(long max_idle) : impl_(std::make_unique<Impl>()), max_idle_(max_idle) {
  // On failure `share` stays null and `perform` goes on with connections of its own.
  if (!ensure_global_init(kLinked)) return;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  // The lock functions and their user pointer are set before the kinds of data to share, which are
  // connections, DNS results and TLS sessions.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionCache::~ConnectionCache() {
  // Runs before `impl_` is destroyed, so the mutexes still exist while libcurl cleans up. libcurl
  // does not free a share that a handle still uses, so transfers must be over by then.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* ConnectionCache::share() const { return impl_->share; }

// Blocks until the exchange is over and keeps pointers into `request`, which must stay unchanged
// meanwhile. An HTTP error status is a normal response; an `Error` means that the exchange itself
// was refused, stopped or failed.
Outcome perform(const Request& request) {
  const CurlApi& api = request.api ? *request.api : kLinked;
  if (!valid_token(request.method)) return std::unexpected(invalid("invalid request method"));
  if (!valid_value(request.url)) return std::unexpected(invalid("invalid request address"));
  for (const auto& [name, value] : request.headers) {
    if (!valid_token(name)) return std::unexpected(invalid("invalid header name"));
    if (!valid_value(value)) return std::unexpected(invalid("invalid header value"));
  }
  if (!ensure_global_init(api))
    return std::unexpected(Error{ErrorKind::transport, CURLE_FAILED_INIT, "libcurl could not be initialised"});

  std::unique_ptr<CURL, EasyDeleter> handle(api.easy_init(), EasyDeleter{&api});
  if (!handle)
    return std::unexpected(Error{ErrorKind::transport, CURLE_FAILED_INIT, "libcurl could not be initialised"});
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;
  t.api = &api;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  auto add_header = [&](const std::string& line) {
    // `curl_slist_append` answers null on failure and leaves the old list alone, which `headers`
    // still owns.
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    // The old pointer was released first because `next` is normally the same list head; a plain
    // reset would free the list just extended.
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(Error{ErrorKind::transport, CURLE_OUT_OF_MEMORY, "out of memory"});
  }
  // An owned body wins over `body_view`. Either way this is a view, not a copy.
  const std::optional<std::string_view> body =
      request.body ? std::optional<std::string_view>(*request.body) : request.body_view;
  // A name with nothing after the colon removes libcurl's own header, so a large upload does not
  // wait for a 100 Continue.
  if (body) add_header("Expect:");
  // libcurl labels every POST form-encoded unless told otherwise; a request without a
  // body has no type to name.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return base::text_util::ascii_lower(h.first) == "content-type";
  });
  if (!body && request.method == "POST" && !typed) add_header("Content-Type:");

  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without an explicit proxy libcurl would read the proxy variables.
  api.easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) {
    // Set even when empty, so libcurl does not read the `no_proxy` variable instead.
    api.easy_setopt(h, CURLOPT_NOPROXY, request.no_proxy.c_str());
    // Keeps the proxy's answer to CONNECT away from `on_header`, where it would look like a
    // response head of its own.
    api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (request.max_redirects > 0) {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  // Zero leaves libcurl's default connect limit in place; for the whole transfer below, zero means
  // no limit.
  if (request.connect_timeout.count() > 0)
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout.count() > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.tcp_keepalive.count() > 0) {
    api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.tcp_keepalive.count()));
    api.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.tcp_keepalive.count()));
  }
  // The share belongs to the linked libcurl, so a request with its own function table cannot use
  // it.
  if (request.connections && !request.api && request.connections->share()) {
    api.easy_setopt(h, CURLOPT_SHARE, request.connections->share());
    api.easy_setopt(h, CURLOPT_MAXCONNECTS, request.connections->max_idle());
  } else {
    // Without a cache the connection would die with the handle anyway, so it is closed right after
    // the transfer.
    api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 asks that the certificate match the host name; the line above asks for a trusted chain.
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef QUORVI_TEST_HOOKS
  if (const char* ca = std::getenv("QUORVI_TEST_CA_FILE"); ca && *ca) {
    // The test CA in addition to the system store.
    api.easy_setopt(h, CURLOPT_CAINFO, ca);
    api.easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
#endif
  if (request.basic_auth) {
    api.easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    api.easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    api.easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  // Only the last branch attaches a body; GET and HEAD go out without one.
  if (request.method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // `CURLOPT_CUSTOMREQUEST` only swaps the method word and would hold across redirects. POST
    // goes without it, so libcurl can turn it into GET where a redirect calls for that.
    if (request.method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST without a body still needs these options: they make it a POST, with length 0. Other
    // methods without a body skip them.
    if (body || request.method == "POST") {
      const char* data = body ? body->data() : "";
      const auto size = static_cast<curl_off_t>(body ? body->size() : 0);
      // The explicit size lets the body contain NUL bytes and spares it a terminator. libcurl does
      // not copy the data, so it must live until the transfer ends.
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      api.easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }
  if (headers) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Registering sockets for an interrupt and judging addresses both need libcurl to create its
  // sockets through `open_socket`.
  if (request.interrupt || request.admit_address) {
    api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, const_cast<Request*>(&request));
    api.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    api.easy_setopt(h, CURLOPT_CLOSESOCKETDATA, const_cast<Request*>(&request));
  }
  if (request.on_progress || request.interrupt) {
    // libcurl leaves the progress callback off by default; without this line it would not be
    // called.
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode rc = api.easy_perform(h);
  // A write error after `on_head` declined the body is the wanted stop, not a failure.
  if (rc != CURLE_OK && !(t.stop_at_head && rc == CURLE_WRITE_ERROR)) {
    // A body over the limit and an `on_body` that stops both end in the same libcurl code, so the
    // flags decide before the general text.
    if (t.too_large) return std::unexpected(Error{ErrorKind::too_large, rc, "response body too large"});
    // `fire` shuts sockets down, which libcurl may report as an ordinary network error; asking the
    // interrupt names it correctly.
    if (t.aborted || (request.interrupt && request.interrupt->fired())) {
      return std::unexpected(Error{ErrorKind::aborted, rc, "transfer aborted"});
    }
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
    return std::unexpected(Error{ErrorKind::transport, static_cast<int>(rc), std::move(message)});
  }
  // Covers a transfer that ended without `finish_head` having run. It must precede the reads
  // below, because it may correct the status and set `stop_at_head`.
  if (rc == CURLE_OK) t.finish_head();

  Response response;
  response.status = t.head.status;
  response.reason = std::move(t.head.reason);
  response.headers = std::move(t.head.headers);
  response.body = std::move(t.body);
  response.body_skipped = t.stop_at_head;
  char* effective = nullptr;
  // The address after any redirects libcurl followed. The text belongs to the handle, so it is
  // copied before the handle goes.
  if (api.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
  return response;
}

// Setting the flag under the lock that guards the list leaves no gap: a socket is either shut down
// here or refused by `add_socket`. Shutting down wakes a blocked transfer but leaves the closing
// to `close_socket`.
void Interrupt::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

bool Interrupt::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool Interrupt::add_socket(int fd) {
  std::lock_guard lock(mutex_);
  if (fired_) return false;
  sockets_.push_back(fd);
  return true;
}

void Interrupt::remove_socket(int fd) {
  // Under the lock, so `fire` never shuts down a number already closed and reused.
  std::lock_guard lock(mutex_);
  std::erase(sockets_, fd);
}

Task<Outcome> perform_async(Runtime& runtime, Request request) {
  // `request` lives in the coroutine's frame, which stays until the awaited work is done, so the
  // lambda may hold a reference to it.
  co_return co_await runtime.run_blocking([&request] { return perform(request); });
}

// Answers fixed phrases by code, independent of what the server sent. `http_fetch` compares its
// result with the default text, so the two must change together.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Answers none when the address parses. The flag admits schemes libcurl cannot fetch, so only the
// syntax is judged; an address without a scheme is an error.
std::optional<std::string> url_parse_error(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string text(url);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  // Copied before `curl_free`, since the text belongs to libcurl's allocator. An IPv6 host keeps
  // its brackets, as in "[::1]".
  std::string out = base::text_util::ascii_lower(host);
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // `from_chars` stops at the first character that is not a digit, so the end is checked as
    // well: "1a" would otherwise count as 1.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (first < 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

// The same test as in the loop of `perform_following_redirects`, and the two must agree; otherwise
// a head could be withheld from the caller although its response is returned.
bool is_redirect(const ResponseHead& head) {
  return head.status >= 300 && head.status < 400 && header_value(head.headers, "location").has_value();
}

Error refusal(std::string text) { return Error{ErrorKind::refused, 0, std::move(text)}; }

}  // namespace

// Goes by the host's text and resolves nothing, so another name that points to this machine is not
// recognised.
bool loopback_url(std::string_view url) {
  const auto host = url_host(url);
  if (!host) return false;
  return *host == "localhost" || *host == "[::1]" || *host == "::1" || is_ipv4_loopback(*host);
}

bool https_or_loopback_http(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && loopback_url(url);
}

namespace {

struct EndpointOverrides {
  std::mutex mutex;
  // The transparent comparison lets `endpoint` search with a string view without building a
  // string.
  std::map<std::string, std::string, std::less<>> table;
};

EndpointOverrides& endpoint_overrides() {
  // Created on first use, so it does not depend on the order in which other files' globals are
  // initialised.
  static EndpointOverrides overrides;
  return overrides;
}

}  // namespace

// Replaces the whole table and does not merge; an empty map removes all overrides.
void set_endpoint_overrides(std::map<std::string, std::string, std::less<>> table) {
  auto& overrides = endpoint_overrides();
  std::lock_guard lock(overrides.mutex);
  overrides.table = std::move(table);
}

// Looks in the override table first, then in the environment when `QUORVI_TEST_HOOKS` is defined,
// and last takes the default.
std::string endpoint(std::string_view name, std::string_view default_address) {
  {
    auto& overrides = endpoint_overrides();
    std::lock_guard lock(overrides.mutex);
    if (auto it = overrides.table.find(name); it != overrides.table.end()) return it->second;
  }
#ifdef QUORVI_TEST_HOOKS
  if (const char* table = std::getenv("QUORVI_TEST_ENDPOINTS"); table && *table) {
    const auto parsed = base::json_text::parse(table);
    if (parsed.is_object()) {
      auto it = parsed.find(name);
      // An entry that is missing or not a string falls through to the default.
      if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
  }
#else
  (void)name;
#endif
  return std::string(default_address);
}

}  // namespace quorvi::net::http_client

// --- Redirects followed hop by hop ---------------------------------------------------

namespace quorvi::net::http_client {

// Answers the first match and ignores case, whereas `http_fetch` lets the last value of a name
// win.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // The casts matter: `tolower` is undefined for negative values, which a plain `char` may
      // hold.
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting an address on a handle that already has one resolves it against that one: with base
  // path /a/b, "c" gives /a/c and "/c" gives /c. A full address replaces the base, whatever its
  // scheme.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// Takes the request by value because it rewrites it from hop to hop. An answer that is not a
// redirect, or has no Location, is returned as final.
Outcome perform_following_redirects(Request request, const RedirectPolicy& policy) {
  const auto refused = [](std::string text) { return std::unexpected(refusal(std::move(text))); };
  const bool limited = policy.total_timeout.count() > 0;
  // One deadline for the whole chain: of 10 s in total, a first hop that took 4 s leaves 6 s for
  // the second.
  const auto deadline = std::chrono::steady_clock::now() + policy.total_timeout;
  auto user_on_head = std::move(request.on_head);
  // Makes libcurl hand back each redirect, so that the policy sees every address before it is
  // requested.
  request.max_redirects = 0;
  // A redirect's head stops its transfer before the body; only the final response
  // reaches the caller's callbacks.
  request.on_head = [&user_on_head](const ResponseHead& head) {
    if (is_redirect(head)) return false;
    return user_on_head ? user_on_head(head) : true;
  };
  for (int hop = 0;; ++hop) {
    // Runs for the first address as well as for each redirect's target.
    if (policy.refuse) {
      if (auto why = policy.refuse(request.url)) return refused(std::move(*why));
    }
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Zero must not get through, because `perform` reads a timeout of 0 as no limit.
      if (left <= std::chrono::milliseconds(0)) return refused(policy.timeout_text);
      request.timeout = left;
    }
    // Comes after the address and timeout are set, so the hook sees this hop's values. What it
    // changes stays in the request for later hops.
    if (policy.prepare) policy.prepare(request);
    auto response = perform(request);
    if (!response) return response;
    if (response->status >= 300 && response->status < 400) {
      if (auto location = header_value(response->headers, "location")) {
        // `hop` is the number of redirects already followed: with `max_hops` 2 the third redirect
        // is refused, and with 0 the first.
        if (hop >= policy.max_hops) return refused(policy.too_many_text);
        auto next = resolve_location(request.url, *location);
        if (!next) return refused(policy.unresolvable_text);
        // Only the address changes here; method, headers and body carry over unless `prepare`
        // alters them. The next Location is resolved against this address, not the first one.
        request.url = std::move(*next);
        continue;
      }
    }
    return response;
  }
}

}  // namespace quorvi::net::http_client
