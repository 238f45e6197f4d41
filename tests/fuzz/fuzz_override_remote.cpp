// A remote override's address answered by a server on 127.0.0.1 with the input as its
// whole HTTP response (served again for each redirect), then the body read as an
// override is. A Location header is pointed back at the same server (or, for another
// host, at a closed local port), so no request ever leaves 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/text_util.hpp"
#include "base/yaml_text.hpp"
#include "runconf/override_remote.hpp"
#include "runconf/overrides.hpp"

namespace {

// The response with every Location line's value kept on 127.0.0.1.
std::string local_only(std::string_view response, std::uint16_t port) {
  // Without a blank line head_end is npos, so the whole input counts as the head and no body is
  // appended at the end.
  const auto head_end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, head_end);
  const std::string here = "http://127.0.0.1:" + std::to_string(port);
  std::string out;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    // The line keeps its newline, so other lines are copied byte for byte, and each pass removes
    // at least one byte, which ends the loop.
    std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
    head.remove_prefix(line.size());
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        quorvi::base::text_util::ascii_lower(std::string(line.substr(0, colon))) == "location") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      const bool same = value.starts_with("/") || value.starts_with(here);
      out += "Location: ";
      out += same ? here + "/again" : std::string("https://127.0.0.1:1/");
      out += "\r\n";
      continue;
    }
    out.append(line);
  }
  if (head_end != std::string_view::npos) out.append(response.substr(head_end));
  return out;
}

}  // namespace

// Starts a one-thread server on the loopback, fetches from it on the calling thread, and stops the
// server before the body is parsed, merged and written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 at bind, so the kernel picks a free one; getsockname then stores it in
  // address, where the rewriting and the URL get it.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return 0;
  }
  const std::uint16_t port = ntohs(address.sin_port);
  const std::string response = local_only(std::string_view(reinterpret_cast<const char*>(data), size), port);

  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit lets an idle server look at done again; with an endless wait the join
      // below could hang.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request head, then the answer; the connection ends with it.
      std::string request;
      char buffer[4096];
      // Reading stops at the blank line, at 64 KiB, on a closed connection or after 2 s of
      // silence; the answer is sent in each case.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      for (std::string_view rest(response); !rest.empty();) {
        // MSG_NOSIGNAL turns a client that hung up early into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  });
  // The socket is already listening, so a connection made before the thread first polls waits in
  // the queue.
  auto body = quorvi::runconf::override_remote::fetch_override_remote_content(
      "http://127.0.0.1:" + std::to_string(port) + "/override.yaml");
  done = true;
  // Join comes before close and before the locals go away, because the thread uses listener,
  // response and done by reference.
  server.join();
  ::close(listener);
  if (!body) return 0;
  auto patch = quorvi::base::yaml_text::parse_config(*body);
  if (!patch) return 0;
  static const nlohmann::json base = nlohmann::json::parse(
      R"({"mixed-port":7890,"proxies":[{"name":"a","type":"ss"}],"proxy-groups":[{"name":"G","proxies":["a"]}],)"
      R"("rules":["MATCH,G"]})");
  (void)quorvi::base::yaml_text::write(quorvi::runconf::overrides::merge_yaml_override(base, *patch));
  return 0;
}
