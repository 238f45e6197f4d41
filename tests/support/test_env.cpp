#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quorvi::test {
namespace fs = std::filesystem;
namespace {
TestRoot g_root;
}

const TestRoot& env() { return g_root; }

void init_env() {
  char tmpl[] = QUORVI_TEST_ROOT_PREFIX "XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_root.root = tmpl;
  g_root.home = g_root.root / "home";
  g_root.data = g_root.root / "data";
  g_root.config = g_root.root / "config";
  g_root.cache = g_root.root / "cache";
  g_root.tmp = g_root.root / "tmp";
  for (const auto* p : {&g_root.home, &g_root.data, &g_root.config, &g_root.cache, &g_root.tmp}) {
    fs::create_directories(*p);
  }
  setenv("HOME", g_root.home.c_str(), 1);
  setenv("XDG_DATA_HOME", g_root.data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", g_root.config.c_str(), 1);
  setenv("XDG_CACHE_HOME", g_root.cache.c_str(), 1);
  setenv("TMPDIR", g_root.tmp.c_str(), 1);
  // Nothing may leave 127.0.0.1 by way of an inherited proxy setting.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy",
                        "NO_PROXY", "ftp_proxy", "FTP_PROXY"}) {
    unsetenv(v);
  }
  // The LAN discovery port is fixed in the product; each test process (and what it starts)
  // gets a free one of its own, so parallel tests and other checkouts never share it.
  if (const char* port = std::getenv("QUORVI_TEST_LAN_DISCOVERY_PORT"); port == nullptr || *port == '\0') {
    setenv("QUORVI_TEST_LAN_DISCOVERY_PORT", std::to_string(free_port(SOCK_DGRAM)).c_str(), 1);
  }
  if (chdir(g_root.root.c_str()) != 0) throw std::runtime_error("chdir failed");
}

void finish_env(bool keep) {
  if (keep || g_root.root.empty()) return;
  std::error_code ec;
  // Folders a test narrowed to 0000 or 0500 would stop the removal (as non-root).
  for (auto it = fs::recursive_directory_iterator(g_root.root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chdir("/");
  fs::remove_all(g_root.root, ec);
}

fs::path program(std::string_view name) { return fs::path(QUORVI_BUILD_DIR) / name; }
fs::path source_path(std::string_view rel) { return fs::path(QUORVI_SOURCE_DIR) / rel; }
fs::path fixture(std::string_view rel) { return fs::path(QUORVI_TESTS_DIR) / rel; }
fs::path app_data_dir() { return g_root.data / "com.wexo318.quorvi.desktop"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  chmod(path.c_str(), mode);
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int free_port(int type) {
  // Binds 127.0.0.1:port (0: the kernel picks one) and lets it go; the port bound, or -1.
  const auto bind_once = [type](int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? static_cast<int>(ntohs(a.sin_port)) : -1;
  };
  // Below the kernel's range for outgoing connections: a port handed out from that range
  // can be taken by any busy process's next connection before the test binds it.
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  static thread_local std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; low > 12000 && attempt < 200; ++attempt) {
    const int port = bind_once(std::uniform_int_distribution<int>(10000, static_cast<int>(low) - 1)(pick));
    if (port > 0) return port;
  }
  const int port = bind_once(0);
  if (port <= 0) throw std::runtime_error("no free port");
  return port;
}

}  // namespace quorvi::test
