/*
 * Runs a private DNS server for tests. The constructor writes a config file, starts unbound as a
 * child and polls with TCP connections until one is accepted, so a constructed object is ready for
 * queries. The config also turns on query logging to a file in the same folder, which queries()
 * later filters for the questions asked.
 */
#include "support/unbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace fs = std::filesystem;

namespace {

// Nothing is sent; a completed connection is enough to show that the listener is up. On loopback a
// refused connection fails at once, so the caller can poll quickly.
bool accepts_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string unbound_program() {
  for (const char* p : {"/usr/sbin/unbound", "/sbin/unbound"})
    if (fs::exists(p)) return p;
  return "unbound";
}

}  // namespace

Unbound::Unbound(UnboundOptions options) : options_(std::move(options)) {
  // The first port is used for the start-up probe below, so the list cannot be empty.
  if (options_.ports.empty()) throw std::invalid_argument("unbound needs a port");
  dir_ = env().tmp / options_.name;
  fs::create_directories(dir_);
  std::ostringstream c;
  c << "server:\n"
    << "  username: \"\"\n"
    << "  chroot: \"\"\n"
    << "  directory: \"" << dir_.string() << "\"\n"
    << "  pidfile: \"\"\n"
    << "  use-syslog: no\n"
    << "  logfile: \"" << (dir_ / "unbound.log").string() << "\"\n"
    << "  log-queries: yes\n"
    << "  verbosity: 1\n"
    << "  num-threads: 1\n"
    << "  do-ip6: no\n"
    << "  do-udp: " << (options_.udp ? "yes" : "no") << "\n"
    << "  do-tcp: yes\n"
    << "  so-reuseport: no\n"
    << "  rrset-roundrobin: no\n"
    << "  module-config: \"iterator\"\n"
    << "  root-hints: \"\"\n"
    << "  access-control: 127.0.0.0/8 allow\n";
  for (int port : options_.ports) c << "  interface: 127.0.0.1@" << port << "\n";
  if (options_.https_port) {
    const auto& certs = test_certificates();
    c << "  interface: 127.0.0.1@" << options_.https_port << "\n"
      << "  https-port: " << options_.https_port << "\n"
      << "  tls-service-key: \"" << certs.key.string() << "\"\n"
      << "  tls-service-pem: \"" << certs.cert.string() << "\"\n";
  }
  // Everything outside the zone is refused, so nothing is ever looked up elsewhere.
  c << "  local-zone: \".\" refuse\n"
    << "  local-zone: \"" << options_.zone << "\" static\n";
  for (const auto& d : options_.data) c << "  local-data: \"" << d << "\"\n";
  c << "remote-control:\n  control-enable: no\n";
  const fs::path conf = dir_ / "unbound.conf";
  write_file(conf, c.str(), 0600);

  // -d keeps unbound in the foreground, so the child's process id is the server's own, and
  // exited() and the destructor act on the right process.
  child_ = std::make_unique<Child>(std::vector<std::string>{unbound_program(), "-d", "-c", conf.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Probing over TCP works with either value of the udp option, since the config always enables
  // TCP.
  const int probe = options_.ports.front();
  while (!accepts_tcp(probe)) {
    // Checking for an exit reports a rejected config right away instead of after the full 10 s.
    if (child_->exited() || std::chrono::steady_clock::now() > deadline) {
      // wait() kills a server that is still running after 1 s and collects its stderr. The log is
      // added because messages go there once unbound has opened it.
      const auto r = child_->wait(std::chrono::seconds(1));
      std::string log;
      if (fs::exists(dir_ / "unbound.log")) log = read_file(dir_ / "unbound.log");
      throw std::runtime_error("unbound did not start: " + r.err + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Unbound::~Unbound() = default;

std::vector<std::string> Unbound::queries() const {
  std::vector<std::string> out;
  const fs::path log = dir_ / "unbound.log";
  // No log file yet means no questions, not an error.
  if (!fs::exists(log)) return out;
  std::istringstream in(read_file(log));
  // Query lines carry the client's address right after the "info:" tag, which separates them from
  // start-up and other messages.
  for (std::string line; std::getline(in, line);)
    if (line.find(" info: 127.0.0.1 ") != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace quorvi::test
