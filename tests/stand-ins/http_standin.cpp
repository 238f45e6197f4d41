// http-standin: a local HTTP and HTTPS server for tests. It stands in for subscription
// servers, remote overrides, the AI service and other outside addresses.
//
//   http-standin [--routes FILE] [--http PORT] [--https PORT --cert FILE --key FILE]
//                [--log FILE] [--listen ADDRESS]
//
// Listens on 127.0.0.1 (port 0 picks a free port) and prints one line
// {"http":PORT,"https":PORT} once it accepts connections. Answers come from the route
// file (re-read when it changes); every request and TLS handshake goes to the log.
// The route language is described in tests/fake-core/README.md.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kit.hpp"

namespace {

using standin::json;

class TlsStream : public standin::Stream {
 public:
  TlsStream(int fd, SSL* ssl) : Stream(fd), ssl_(ssl) {}
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long read_some(char* buf, size_t size) override {
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) return n;
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool write_all(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      const int piece = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20));
      int n = SSL_write(ssl_, data.data() + off, piece);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool readable(int timeout_ms) override { return SSL_pending(ssl_) > 0 || Stream::readable(timeout_ms); }

 private:
  SSL* ssl_;
};

struct Server {
  std::string routes_path;
  std::mutex mutex;
  std::unique_ptr<standin::WatchedJson> watched;
  json config = json::object();
  standin::RouteTable routes;
  standin::Vars vars;
  SSL_CTX* tls = nullptr;

  // The reply for a request: a matching route, else the file's "default", else 404.
  json reply_for(const standin::Request& request) {
    json fallback;
    {
      std::lock_guard lock(mutex);
      if (watched && watched->refresh(config)) {
        routes.load(config.is_array() ? config : config.value("routes", json::array()));
      }
      fallback = config.is_object() && config.contains("default") ? config["default"]
                                                                  : json{{"status", 404}, {"body", "not found"}};
    }
    auto picked = routes.pick(request);
    return picked ? *picked : fallback;
  }
};

Server g_server;

std::atomic<long long> g_connections{0};

// Logs the connection's `close` when the connection ends, whichever way, with the side
// that ended it.
struct CloseLog {
  long long conn;
  const char* ended_by = "peer";
  ~CloseLog() { standin::log_event({{"event", "close"}, {"conn", conn}, {"ended_by", ended_by}}); }
};

// The peer hung up or reset the connection.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void serve(std::unique_ptr<standin::Stream> stream, bool tls) {
  CloseLog close_log{++g_connections};
  std::string buffer;
  for (;;) {
    standin::Request request;
    if (standin::read_request(*stream, buffer, request, -1) != standin::ReadResult::request) return;
    json entry = request.to_log();
    entry["event"] = "request";
    entry["tls"] = tls;
    entry["conn"] = close_log.conn;
    standin::log_event(std::move(entry));
    const json reply = g_server.reply_for(request);
    const standin::After after = standin::play_reply(*stream, reply, request, g_server.vars);
    if (after == standin::After::hold) {
      standin::hold_until_closed(*stream);
      return;
    }
    if (after != standin::After::keep) {
      // A reply cut short by a write failure is the peer's doing, not the server's.
      if (!peer_gone(stream->fd())) close_log.ended_by = "server";
      return;
    }
  }
}

void serve_tls(int fd) {
  SSL* ssl = SSL_new(g_server.tls);
  SSL_set_fd(ssl, fd);
  timeval limit{10, 0};  // a client that never finishes its handshake does not keep the thread
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int rc = SSL_accept(ssl);
  json entry = {{"event", "tls_handshake"}, {"ok", rc == 1}};
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) entry["sni"] = sni;
  if (rc == 1) {
    entry["version"] = SSL_get_version(ssl);
  } else {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    entry["error"] = text;
  }
  standin::log_event(std::move(entry));
  if (rc != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  serve(std::make_unique<TlsStream>(fd, ssl), true);
}

void accept_loop(int listener, bool tls) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd, tls] {
      if (tls) {
        serve_tls(fd);
      } else {
        serve(std::make_unique<standin::Stream>(fd), false);
      }
    }).detach();
  }
}

int usage(const char* text) {
  std::fprintf(stderr, "http-standin: %s\n", text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string listen_host = "127.0.0.1", cert, key, log_path;
  int http_port = -1, https_port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--routes") g_server.routes_path = value;
    else if (arg == "--http")
      http_port = std::atoi(value.c_str());
    else if (arg == "--https")
      https_port = std::atoi(value.c_str());
    else if (arg == "--cert")
      cert = value;
    else if (arg == "--key")
      key = value;
    else if (arg == "--log")
      log_path = value;
    else if (arg == "--listen")
      listen_host = value;
    else
      return usage(("unknown option " + arg).c_str());
  }
  if (http_port < 0 && https_port < 0) return usage("give --http PORT and/or --https PORT");
  standin::log_open(log_path);
  if (!g_server.routes_path.empty()) g_server.watched = std::make_unique<standin::WatchedJson>(g_server.routes_path);

  json ports = json::object();
  std::string error;
  int http_fd = -1, https_fd = -1;
  if (http_port >= 0) {
    http_fd = standin::listen_tcp(listen_host, http_port, &error);
    if (http_fd < 0) return usage(("cannot listen: " + error).c_str());
    ports["http"] = standin::bound_port(http_fd);
    g_server.vars["http_port"] = std::to_string(standin::bound_port(http_fd));
  }
  if (https_port >= 0) {
    if (cert.empty() || key.empty()) return usage("--https needs --cert and --key");
    g_server.tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(g_server.tls, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_server.tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return usage("cannot load the certificate or key");
    }
    https_fd = standin::listen_tcp(listen_host, https_port, &error);
    if (https_fd < 0) return usage(("cannot listen: " + error).c_str());
    ports["https"] = standin::bound_port(https_fd);
    g_server.vars["https_port"] = std::to_string(standin::bound_port(https_fd));
  }
  standin::log_event({{"event", "listening"}, {"ports", ports}});
  std::printf("%s\n", standin::to_json_text(ports).c_str());
  std::fflush(stdout);

  std::thread https_thread;
  if (https_fd >= 0) https_thread = std::thread(accept_loop, https_fd, true);
  if (http_fd >= 0) accept_loop(http_fd, false);
  if (https_thread.joinable()) https_thread.join();
  return 0;
}
