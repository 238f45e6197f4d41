#include "converter/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "converter/converter.hpp"
#include "converter/text.hpp"
#include "converter/store.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::converter {

// Moves leave the source empty, so its destructor signals nothing.
ConverterServerHandle::ConverterServerHandle(ConverterServerHandle&& other) noexcept
    : send_stop(std::exchange(other.send_stop, nullptr)),
      thread(std::exchange(other.thread, std::nullopt)),
      port(other.port),
      alive(std::exchange(other.alive, nullptr)) {}

ConverterServerHandle& ConverterServerHandle::operator=(ConverterServerHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    send_stop = std::exchange(other.send_stop, nullptr);
    thread = std::exchange(other.thread, std::nullopt);
    port = other.port;
    alive = std::exchange(other.alive, nullptr);
  }
  return *this;
}

ConverterServerHandle::~ConverterServerHandle() { stop_and_join(); }

void ConverterServerHandle::stop_and_join() noexcept {
  if (send_stop) send_stop();
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kIoLimit = std::chrono::seconds(5);
constexpr std::size_t kHeadLimit = 8192;
constexpr int kBacklog = 128;
// Connections served at once; one more is answered 503 and closed at once.
constexpr int kMaxConnections = 64;

using Fd = base::fs_util::UniqueFd;

// Shared by the handle and the server thread.
struct Control {
  Fd stop;  // an eventfd: readable once a stop was sent, and from then on
  std::atomic<bool> alive{true};
};

// Starts and stops are serialised among themselves (status questions do not take it).
std::mutex& control_mutex() {
  static std::mutex mutex;
  return mutex;
}

// --- Waiting with a time limit, cut short by a stop ---------------------------------

enum class Wait { ready, stopped, timed_out, failed };

Wait wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timed_out;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (r == 0) return Wait::timed_out;
    if (fds[1].revents != 0) return Wait::stopped;
    return Wait::ready;  // readable, writable, or an error the next call reports
  }
}

// --- One connection ------------------------------------------------------------------

// The request head: bytes up to the blank line that ends it, at most 8,192, read
// within 5 s. A client that closes its side part-way is judged on what arrived; one
// still sending at 8,192 bytes is told its head is too large. None when nothing
// arrived, the 5 s passed, the read failed or a stop came.
struct RequestHead {
  std::string bytes;
  bool too_large = false;
};

std::optional<RequestHead> read_head(int fd, int stop_fd, bool& stopped) {
  std::string buf(kHeadLimit, '\0');
  std::size_t have = 0;
  const auto deadline = Clock::now() + kIoLimit;
  bool ended = false;
  while (have < kHeadLimit) {
    const ssize_t n = ::recv(fd, buf.data() + have, kHeadLimit - have, 0);
    if (n > 0) {
      const std::size_t from = have >= 3 ? have - 3 : 0;
      have += static_cast<std::size_t>(n);
      const std::string_view seen(buf.data() + from, have - from);
      if (seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos) {
        ended = true;
        break;
      }
      continue;
    }
    if (n == 0) {  // the client finished sending
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    const Wait w = wait_for(fd, POLLIN, stop_fd, deadline);
    if (w == Wait::stopped) {
      stopped = true;
      return std::nullopt;
    }
    if (w != Wait::ready) return std::nullopt;  // too slow, or failed: dropped unanswered
  }
  if (have == 0) return std::nullopt;
  buf.resize(have);
  return RequestHead{std::move(buf), !ended};
}

// Writes everything, waiting at most 5 s for each step of progress. False on failure,
// time-out or stop (`stopped` tells).
bool send_all(int fd, std::string_view bytes, int stop_fd, bool& stopped) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = wait_for(fd, POLLOUT, stop_fd, Clock::now() + kIoLimit);
      if (w == Wait::stopped) stopped = true;
      if (w != Wait::ready) return false;
      continue;
    }
    return false;
  }
  return true;
}

struct Response {
  std::string_view status;
  std::string_view content_type;
  std::string body;
  std::string extra_header;  // one header line without its line end, or empty
};

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kYaml = "application/yaml; charset=utf-8";

Response plain(std::string_view status, std::string_view body, std::string extra = {}) {
  return {status, kTextPlain, std::string(body), std::move(extra)};
}

// The head is written in full first, the body only after it.
bool send_response(int fd, const Response& r, int stop_fd, bool& stopped) {
  std::string head = format_text(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-cache\r\nConnection: close\r\n",
      r.status, r.content_type, r.body.size());
  if (!r.extra_header.empty()) {
    head += r.extra_header;
    head += "\r\n";
  }
  head += "\r\n";
  if (!send_all(fd, head, stop_fd, stopped)) return false;
  return send_all(fd, r.body, stop_fd, stopped);
}

// The code point at `i` of valid UTF-8 text, and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + length > s.size()) length = 1;
  if (length == 1) return b;
  char32_t c = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The request line split at runs of white space.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t len = 1;
    const bool space = base::text_util::is_unicode_whitespace(code_point_at(line, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the head names this server: exactly one Host header, equal to
// "127.0.0.1:PORT" or "localhost:PORT" in any ASCII letter case.
bool host_allowed(std::string_view head_after_request_line, std::uint16_t port) {
  std::string_view rest = head_after_request_line;
  int hosts = 0;
  bool matched = false;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ascii_nocase(line.substr(0, colon), "host")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ++hosts;
    const std::string port_text = std::to_string(port);
    matched =
        equals_ascii_nocase(value, "127.0.0.1:" + port_text) || equals_ascii_nocase(value, "localhost:" + port_text);
  }
  return hosts == 1 && matched;
}

Response record_response(const fs::path& dir, std::string_view id) {
  auto doc = converter_read_subscription(dir / (base::text_util::sanitize_file_name(id) + ".json"));
  if (!doc) return plain("404 Not Found", kSubscriptionNotFound);
  const std::string_view target = proxy_str(*doc, "targetFormat").value_or("clash-meta");
  std::string_view type = kTextPlain, extension = "txt";
  if (target == "clash" || target == "mihomo" || target == "clash-meta") {
    type = kYaml;
    extension = "yaml";
  } else if (target == "sing-box") {
    type = kJson;
    extension = "json";
  }
  // The file name goes into a header line: control characters become spaces.
  std::string file_name = base::text_util::sanitize_file_name(proxy_str(*doc, "name").value_or("subscription"));
  for (char& c : file_name) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  // The record is read for this answer only: its text becomes the body without a copy.
  std::string body;
  if (auto it = doc->find("content"); it != doc->end() && it->is_string())
    body = std::move(it->get_ref<std::string&>());
  return {"200 OK", type, std::move(body),
          format_text("Content-Disposition: attachment; filename=\"{}.{}\"", file_name, extension)};
}

Response answer(std::string_view raw_head, const fs::path& dir, std::uint16_t port) {
  const std::string text = base::json_text::lossy_utf8(raw_head);
  const std::string_view view(text);
  const auto nl = view.find('\n');
  std::string_view line = view.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto tokens = tokens_of(line);

  if (tokens.empty() || tokens[0] != "GET") return plain("405 Method Not Allowed", "Method Not Allowed", "Allow: GET");
  if (tokens.size() != 3 || (tokens[2] != "HTTP/1.0" && tokens[2] != "HTTP/1.1")) {
    return plain("400 Bad Request", "Bad Request");
  }
  if (!host_allowed(nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1), port)) {
    return plain("421 Misdirected Request", "Misdirected Request");
  }
  const std::string_view path = tokens[1];
  if (path == "/list")
    return {"200 OK", kJson, base::json_text::dump_pretty(converter_list_from_dir(dir, port), 2), {}};
  constexpr std::string_view kSub = "/sub/";
  if (path.starts_with(kSub) && path.size() > kSub.size() && path.find('/', kSub.size()) == std::string_view::npos) {
    return record_response(dir, path.substr(kSub.size()));
  }
  return plain("404 Not Found", "Not Found");
}

// Answers one connection.
void handle_connection(int fd, const fs::path& dir, std::uint16_t port, int stop_fd) {
  bool stopped = false;
  const auto head = read_head(fd, stop_fd, stopped);
  if (!head) return;
  if (head->too_large) {
    (void)send_response(fd, plain("431 Request Header Fields Too Large", "Request Header Fields Too Large"), stop_fd,
                        stopped);
    return;
  }
  (void)send_response(fd, answer(head->bytes, dir, port), stop_fd, stopped);
}

// The connections being served, each on a thread of its own.
struct Served {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
};

// Past the limit a connection is told so at once, without waiting on it.
void refuse_busy(int fd) {
  const std::string reply = format_text(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: 19\r\nCache-Control: "
      "no-cache\r\nConnection: close\r\n\r\nService Unavailable",
      kTextPlain);
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool accept_error_is_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    // Network errors of a connection that is already gone (accept(2)).
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

void server_loop(Fd listener, fs::path dir, std::uint16_t port, std::shared_ptr<Control> control) {
  const int stop_fd = control->stop.get();
  auto served = std::make_shared<Served>();
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      if (accept_error_is_transient(errno)) continue;
      break;  // the thread ends; status answers stopped from now on
    }
    {
      std::lock_guard lock(served->mutex);
      if (served->active >= kMaxConnections) {
        refuse_busy(conn.get());
        continue;
      }
      ++served->active;
    }
    // A slow client holds only its own thread; a stop reaches every one of them
    // through the stop descriptor they all wait on.
    try {
      std::thread([conn = std::move(conn), dir, port, control, served]() {
        handle_connection(conn.get(), dir, port, control->stop.get());
        std::lock_guard lock(served->mutex);
        if (--served->active == 0) served->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(served->mutex);
      --served->active;
    }
  }
  // No connection thread outlives the server's: after a stop each ends at its next wait.
  std::unique_lock lock(served->mutex);
  served->idle.wait(lock, [&] { return served->active == 0; });
  control->alive.store(false);
}

// --- Start, stop, status -------------------------------------------------------------

json status_object(bool running, std::uint16_t port) {
  return json{{"isRunning", running},
              {"running", running},
              {"port", port},
              {"subscriptionCount", converter_subscription_count()},
              {"success", true}};
}

bool handle_alive(const ConverterServerHandle& h) { return !h.alive || h.alive(); }

Result<Fd> bind_listener(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(base::fs_util::os_error_text(errno));
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return fail(base::fs_util::os_error_text(errno));
  }
  return fd;
}

Result<ConverterServerHandle> spawn_server(std::uint16_t port, const fs::path& dir) {
  auto listener = bind_listener(port);
  if (!listener) return fail(std::move(listener.error()));
  auto control = std::make_shared<Control>();
  control->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!control->stop) return fail(base::fs_util::os_error_text(errno));

  ConverterServerHandle handle;
  handle.port = port;
  handle.send_stop = [control] {
    const std::uint64_t one = 1;
    (void)!::write(control->stop.get(), &one, sizeof one);
  };
  handle.alive = [control] { return control->alive.load(); };
  try {
    handle.thread.emplace(server_loop, std::move(*listener), dir, port, control);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return handle;
}

ServerSlot& slot(App& app) { return app.state_or_create<ServerSlot>(); }

// Takes the handle out of the slot under its lock.
std::optional<ConverterServerHandle> take_handle(App& app) {
  ServerSlot& s = slot(app);
  std::lock_guard lk(s.mutex);
  return std::exchange(s.handle, std::nullopt);
}

}  // namespace

Result<ConverterServerHandle> converter_spawn_server(std::uint16_t port, const fs::path& dir) {
  return spawn_server(port, dir);
}

Result<json> converter_start_server(App& app) {
  auto port = converter_port();
  if (!port) return fail(std::move(port.error()));
  auto dir = converter_subscription_dir();
  if (!dir) return fail(std::move(dir.error()));

  std::lock_guard control(control_mutex());
  // A live server on the configured port is left alone; anything else is taken out
  // and stopped outside the slot's lock.
  ServerSlot& s = slot(app);
  std::optional<ConverterServerHandle> old;
  {
    std::lock_guard lk(s.mutex);
    if (s.handle && s.handle->port == *port && handle_alive(*s.handle)) return status_object(true, *port);
    old = std::exchange(s.handle, std::nullopt);
  }
  if (old) old->stop_and_join();

  auto handle = spawn_server(*port, *dir);
  if (!handle) return fail(std::move(handle.error()));
  {
    std::lock_guard lk(s.mutex);
    s.handle = std::move(*handle);
  }
  return status_object(true, *port);
}

Result<json> converter_stop_server(App& app) {
  {
    std::lock_guard control(control_mutex());
    if (auto old = take_handle(app)) old->stop_and_join();
  }
  auto port = converter_port();
  if (!port) return fail(std::move(port.error()));
  return status_object(false, *port);
}

Result<json> converter_server_status(App& app) {
  auto configured = converter_port();
  if (!configured) return fail(std::move(configured.error()));
  const auto running_port = [&]() -> std::optional<std::uint16_t> {
    ServerSlot& s = slot(app);
    std::lock_guard lk(s.mutex);
    if (s.handle && handle_alive(*s.handle)) return s.handle->port;
    return std::nullopt;
  }();
  json status = status_object(running_port.has_value(), running_port.value_or(*configured));
  status["mode"] = "local";
  return status;
}

}  // namespace quorvi::converter
