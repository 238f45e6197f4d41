/*
 * Finds the IPv4 peers of one process's TCP sockets by joining two views under /proc. The snapshot
 * first collects socket inodes from the process's descriptor links, then reads the TCP table as
 * one text and keeps the rows whose inode is in that set. The join is needed because the table
 * also lists sockets of other processes in the same network namespace. Addresses leave the parser
 * with the first octet in the top byte, the layout that the public-address test and the dotted
 * formatter rely on. No state is kept between calls.
 */
#include "controller/tcp_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvi::controller::tcp_table {

namespace {

// An unsigned number in `base` (optional leading "+") that fits `max`.
std::optional<std::uint64_t> read_number(std::string_view s, unsigned base, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Tested before multiplying, so v never wraps. With base 16 and max 0xFFFF, v = 0xFFF and d =
    // 15 give a limit of 4095 and pass, while v = 0x1000 is refused.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  // Ten characters is the shortest match: eight of prefix, one digit and the bracket. For
  // "socket:[12345]", 14 long, the substr below takes 14 - 9 = 5 characters.
  if (link.size() < 10 || !link.starts_with("socket:[") || !link.ends_with("]")) return std::nullopt;
  return read_number(link.substr(8, link.size() - 9), 10, kU64Max);
}

std::vector<RemoteEndpoint> parse_tcp_table(std::string_view text, const std::unordered_set<std::uint64_t>& inodes) {
  std::vector<RemoteEndpoint> out;
  bool header = true;
  std::string_view fields[10];
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 10) {
      while (i < line.size() && (is_space(line[i]) || line[i] == '\n')) ++i;
      if (i >= line.size()) break;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      fields[count++] = line.substr(start, i - start);
    }
    // The array is reused between lines, so a short line would still hold views from an earlier
    // one.
    if (count < 10) continue;
    // State 0A is a listening socket, which has no peer.
    if (fields[3] == "0A") continue;
    const auto inode = read_number(fields[9], 10, kU64Max);
    // Sockets in TIME_WAIT are listed with inode 0, which matches no open descriptor, so they drop
    // out here.
    if (!inode || !inodes.contains(*inode)) continue;
    const std::string_view remote = fields[2];
    const auto colon = remote.find(':');
    if (colon == std::string_view::npos) continue;
    const auto word = read_number(remote.substr(0, colon), 16, 0xFFFFFFFFu);
    const auto port = read_number(remote.substr(colon + 1), 16, 0xFFFFu);
    if (!word || !port) continue;
    // The kernel prints the address word in host order: its low byte is the first octet.
    const auto w = static_cast<std::uint32_t>(*word);
    // Reverses the four bytes: 0100007F in the table becomes 0x7F000001, which is 127.0.0.1.
    const std::uint32_t address = ((w & 0xFF) << 24) | ((w & 0xFF00) << 8) | ((w >> 8) & 0xFF00) | (w >> 24);
    std::uint16_t local_port = 0;
    const std::string_view local = fields[1];
    if (const auto lc = local.find(':'); lc != std::string_view::npos) {
      if (auto lp = read_number(local.substr(lc + 1), 16, 0xFFFFu)) local_port = static_cast<std::uint16_t>(*lp);
    }
    out.push_back(RemoteEndpoint{address, static_cast<std::uint16_t>(*port), local_port});
  }
  return out;
}

Result<std::vector<RemoteEndpoint>> snapshot(std::optional<std::uint32_t> pid) {
  if (!pid) return fail(std::string(kUnknownProcess));
  const std::string base = "/proc/" + std::to_string(*pid);
  const std::string fd_dir = base + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return fail(std::string(kNoPermission));
  std::unordered_set<std::uint64_t> inodes;
  char link[128];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
    // A descriptor may close between the listing and this call, so a failure only skips it.
    // readlinkat adds no terminator and cuts silently, so a full buffer counts as truncated.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    if (auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n)))) inodes.insert(*inode);
  }
  ::closedir(dir);
  auto table = read_file(base + "/net/tcp");
  if (!table) return fail(std::move(table.error()));
  return parse_tcp_table(*table, inodes);
}

bool is_public_ipv4(std::uint32_t address) {
  const unsigned a = address >> 24, b = (address >> 16) & 0xFF, c = (address >> 8) & 0xFF;
  if (a == 0 || a == 10 || a == 127) return false;
  // The second octet bounds the block: 100.64 to 100.127 is shared space, while 100.63 and 100.128
  // are public.
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && c == 2) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  if (a >= 224) return false;  // multicast and reserved, 255.255.255.255 included
  return true;
}

std::string to_dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace quorvi::controller::tcp_table
