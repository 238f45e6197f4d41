// A request head sent to the loopback subscription server, over a real connection to it
// on 127.0.0.1 (its own read of the head included), with one stored record to serve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "converter/server.hpp"
#include "loopback.hpp"
#include "scratch.hpp"

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

struct Server {
  quorvi::fuzz::Scratch records{"converter"};
  std::uint16_t port = 0;
  std::optional<quorvi::converter::ConverterServerHandle> handle;
  Server() {
    std::error_code ec;
    std::filesystem::create_directories(records.path(), ec);
    (void)quorvi::fuzz::write_bytes(records.path() / "sub1.json",
                                    R"({"id":"sub1","name":"Work\u0007 \"list\"","targetFormat":"clash-meta",)"
                                    R"("content":"proxies: []\n","createdAt":1,"updatedAt":2})");
    for (int attempt = 0; attempt < 5 && !handle; ++attempt) {
      port = static_cast<std::uint16_t>(free_port());
      if (auto started = quorvi::converter::converter_spawn_server(port, records.path())) handle = std::move(*started);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  if (!server.handle) return 0;
  // The port in the input's Host headers is this server's own.
  std::string head(reinterpret_cast<const char*>(data), size);
  const std::string port = std::to_string(server.port);
  for (auto at = head.find("{port}"); at != std::string::npos; at = head.find("{port}", at + port.size())) {
    head.replace(at, 6, port);
  }
  quorvi::fuzz::exchange_on_loopback(server.port, head);
  return 0;
}
