/*
 * Starts tinyproxy on a loopback port and returns from the constructor only once a connection to
 * that port succeeds. Each of up to five tries picks a port anew and writes its own configuration,
 * so a port lost to another process costs one try. If all fail, the constructor throws.
 */
#include "local_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LocalProxy::LocalProxy() {
  for (int tries = 0; tries < 5 && !child_; ++tries) {
    port_ = free_port();
    const auto conf = env().tmp / ("tinyproxy-" + std::to_string(port_) + ".conf");
    write_file(conf, "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Warning\n");
    auto child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    // A hundred probes 20 ms apart give each child about two seconds.
    for (int i = 0; i < 100; ++i) {
      if (accepts(port_)) {
        child_ = std::move(child);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  throw std::runtime_error("tinyproxy did not start");
}

// Defined here because unique_ptr needs the complete Child to destroy it, and the header only
// declares it.
LocalProxy::~LocalProxy() = default;

}  // namespace quorvi::test
