// `tcp_table::snapshot` of this process holding 5,000 established loopback connections
// (both ends open, so about 10,000 table lines), in a network namespace it unshares at
// start so the table holds only its own sockets. Floor, same run: listing
// /proc/PID/fd with readlink on every entry and reading /proc/PID/net/tcp into a buffer
// without parsing. The parse costs one hash lookup per line and allocates nothing per
// line beyond the endpoint: at most twice the floor.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controller/tcp_table.hpp"
#include "support/ratio.hpp"

namespace {

constexpr int kConnections = 5000;

int die(const std::string& text) { return quorvi::bench::die("tcp_table_bench", text); }

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

std::size_t floor_read(const std::string& fd_dir, const std::string& table_path, std::string& buffer) {
  std::size_t links = 0;
  char link[128];
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (::readlinkat(::dirfd(dir), e->d_name, link, sizeof link) > 0) ++links;
    }
    ::closedir(dir);
  }
  buffer.clear();
  const int fd = ::open(table_path.c_str(), O_RDONLY | O_CLOEXEC);
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buffer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return links + buffer.size();
}

}  // namespace

int main() {
  if (::geteuid() != 0) return die("needs root (it unshares a network namespace)");
  if (::unshare(CLONE_NEWNET) != 0) return die("cannot unshare a network namespace");
  if (!loopback_up()) return die("cannot bring lo up");
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 3 * kConnections);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2 * kConnections + 100)
    return die("cannot raise the descriptor limit");

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0)
    return die("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return die("cannot connect");
    const int a = ::accept(listener, nullptr, nullptr);
    if (a < 0) return die("cannot accept");
    fds.push_back(c);
    fds.push_back(a);
  }

  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string fd_dir = base + "/fd", table = base + "/net/tcp";
  std::string buffer;
  auto seen = quorvi::controller::tcp_table::snapshot(pid);
  if (!seen) return die(seen.error());
  if (seen->size() < 2 * kConnections) return die("the snapshot missed connections: " + std::to_string(seen->size()));
  std::printf("# %zu endpoints\n", seen->size());
  quorvi::bench::report_ratio(
      "tcp_table_snapshot", [&] { benchmark::DoNotOptimize(floor_read(fd_dir, table, buffer)); },
      [&] { benchmark::DoNotOptimize(quorvi::controller::tcp_table::snapshot(pid)); },
      {.rounds = 15, .batch = 3, .target = 2.0});
  for (int fd : fds) ::close(fd);
  ::close(listener);
  return 0;
}
