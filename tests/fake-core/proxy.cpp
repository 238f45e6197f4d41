// The fake core's mixed port: an HTTP proxy that forwards absolute-form requests and
// CONNECT tunnels to 127.0.0.1 only, refusing every other destination, so that no test
// traffic can leave the machine through it.
#include <poll.h>
#include <sys/socket.h>

#include "fake_core.hpp"

namespace fake {
namespace {

using standin::Request;
using standin::Stream;

// Where a request wants to go. origin_target stays empty for CONNECT, which has no path.
struct Destination {
  std::string host;
  int port = 0;
  std::string origin_target;  // path and query for a forwarded request
};

// "host:port" or "[v6]:port"; the default port when none is given.
bool split_authority(const std::string& authority, int default_port, Destination& out) {
  std::string host = authority;
  int port = default_port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives host "::1"
  // and port 8080, while "[::1]" keeps the default port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = std::atoi(host.c_str() + close + 2);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  // atoi gives 0 for text that is not a number, so "localhost:" and "localhost:abc" are turned
  // down here and do not fall back to the default port. out is written only on success.
  if (port <= 0 || port > 65535 || host.empty()) return false;
  // Lower case, because is_local compares exactly and host names ignore case.
  out.host = standin::lower(host);
  out.port = port;
  return true;
}

bool parse_destination(const Request& request, Destination& out) {
  // Comes first because a CONNECT target is a bare authority without a scheme and would fail the
  // next check.
  if (request.method == "CONNECT") return split_authority(request.target, 443, out);
  if (!request.absolute_form || !standin::lower(request.target).starts_with("http://")) return false;
  const size_t start = 7;
  const size_t slash = request.target.find('/', start);
  const std::string authority =
      request.target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  out.origin_target = slash == std::string::npos ? "/" : request.target.substr(slash);
  return split_authority(authority, 80, out);
}

// Compares text without resolving names, so other spellings of the loopback address, "::1"
// included, are refused.
bool is_local(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

void refuse(Stream& client, const Request& request, int status, const std::string& text) {
  standin::play_reply(client, {{"status", status}, {"body", text}, {"connection_close", true}}, request);
}

struct TunnelEnd {
  std::string ended_by;  // "client" or "upstream": the side that closed (or failed) first
  long long bytes = 0;   // both ways
};

// Copies bytes both ways until either side closes.
TunnelEnd tunnel(Stream& client, Stream& upstream) {
  pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
  char buf[65536];
  TunnelEnd end;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end.ended_by = "client";
      return end;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are handled like readable data, so the read below reports the end.
      // Skipping them would make poll() return at once, again and again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& from = i == 0 ? client : upstream;
      Stream& to = i == 0 ? upstream : client;
      const long n = from.read_some(buf, sizeof buf);
      if (n <= 0) {
        end.ended_by = i == 0 ? "client" : "upstream";
        return end;
      }
      if (!to.write_all(std::string_view(buf, static_cast<size_t>(n)))) {
        // A failed write is blamed on the receiving side, the opposite of a failed read above.
        end.ended_by = i == 0 ? "upstream" : "client";
        return end;
      }
      end.bytes += n;
    }
  }
}

}  // namespace

// Handles one connection from request to close. An unusable target gets 400, a destination that is
// not local 403 and a failed connect 502.
void serve_proxy(int fd) {
  Stream client(fd);
  std::string buffer;
  Request request;
  // Anything but a complete request ends the connection without a reply or a log entry.
  if (standin::read_request(client, buffer, request, 30000) != standin::ReadResult::request) return;
  Destination dest;
  const bool parsed = parse_destination(request, dest);
  const bool allowed = parsed && is_local(dest.host);
  json entry = request.to_log();
  entry["event"] = "proxy";
  entry["allowed"] = allowed;
  if (parsed) {
    entry["host"] = dest.host;
    entry["port"] = dest.port;
  }
  // Logged before any refusal is sent, so tests can see attempts that were turned away as well.
  standin::log_event(std::move(entry));
  if (parsed) {
    // What the core logs for every connection it routes.
    World::get().publish_log("info", "[TCP] 127.0.0.1:0 --> " + dest.host + ":" + std::to_string(dest.port) +
                                         (allowed ? " match Match using DIRECT" : " error: refused"));
  }
  if (!parsed) return refuse(client, request, 400, "the fake core's proxy takes absolute-form requests and CONNECT");
  if (!allowed) return refuse(client, request, 403, "the fake core's proxy only reaches 127.0.0.1");

  std::string error;
  // Connects to the literal address even when the request said "localhost", so name resolution
  // cannot lead elsewhere.
  const int up = standin::connect_tcp("127.0.0.1", dest.port, 5000, &error);
  if (up < 0) {
    standin::log_event({{"event", "proxy_error"}, {"target", request.target}, {"error", error}});
    return refuse(client, request, 502, "cannot reach 127.0.0.1:" + std::to_string(dest.port) + ": " + error);
  }
  Stream upstream(up);
  if (request.method == "CONNECT") {
    if (!client.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // read_request may have read past the CONNECT head, for instance when a client sends its TLS
    // hello early. Those bytes must reach the upstream before tunnel() copies anything newer; they
    // are not counted in end.bytes.
    if (!buffer.empty() && !upstream.write_all(buffer)) return;
    const TunnelEnd end = tunnel(client, upstream);
    standin::log_event(
        {{"event", "proxy_done"}, {"target", request.target}, {"ended_by", end.ended_by}, {"bytes", end.bytes}});
    return;
  }
  // One request per connection: the upstream answer is passed on until it closes.
  std::string head = request.method + " " + dest.origin_target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : request.headers) {
    const std::string name = standin::lower(k);
    // These headers concern only the client's connection to the proxy, or describe body framing
    // and are set anew below. Forwarding them too could give the upstream contradictory lengths.
    if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
        name == "content-length" || name == "expect") {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  // An empty body still gets "Content-Length: 0" if the client declared a body; a plain GET gets
  // no such header.
  if (!request.body.empty() || request.header("Content-Length") || request.header("Transfer-Encoding")) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  // Asks the upstream to close after its answer, since the loop below finds the end by the close
  // and does not parse lengths.
  head += "Connection: close\r\n\r\n";
  if (!upstream.write_all(head + request.body)) return;
  char buf[65536];
  long long total = 0;
  std::string status_line;
  for (;;) {
    const long n = upstream.read_some(buf, sizeof buf);
    if (n <= 0) break;
    // Taken from the first chunk only, up to its first line break, for example "HTTP/1.1 200 OK";
    // it serves the log and does not alter what the client receives.
    if (status_line.empty()) {
      const std::string_view first(buf, static_cast<size_t>(n));
      status_line = std::string(first.substr(0, first.find("\r\n")));
    }
    total += n;
    if (!client.write_all(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  // Reached however the loop ended. total counts bytes read from the upstream, including a last
  // chunk the client did not accept.
  standin::log_event(
      {{"event", "proxy_done"}, {"target", request.target}, {"status_line", status_line}, {"bytes", total}});
}

}  // namespace fake
