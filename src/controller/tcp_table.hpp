#pragma once
// The remote IPv4 endpoints of one process's TCP sockets, read afresh from /proc on
// every call: the socket inodes behind /proc/{pid}/fd, matched against the lines of
// /proc/{pid}/net/tcp (which lists every socket of the process's network namespace).
// IPv6 sockets are not read. Plain blocking reads of kernel files, short enough to be
// made from a task between timer ticks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"

namespace quorvi::controller::tcp_table {

inline constexpr std::string_view kUnknownProcess = "未知内核进程";
inline constexpr std::string_view kNoPermission = "内核连接表权限不足";

struct RemoteEndpoint {
  std::uint32_t address = 0;  // first octet in the most significant byte
  std::uint16_t port = 0;
  std::uint16_t local_port = 0;  // 0 when the local address does not read
  bool operator==(const RemoteEndpoint&) const = default;
};

struct RemoteEndpointHash {
  std::size_t operator()(const RemoteEndpoint& e) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{e.address} << 32) | (std::uint64_t{e.port} << 16) | e.local_port);
  }
};
using EndpointSet = std::unordered_set<RemoteEndpoint, RemoteEndpointHash>;

// The process's endpoints in table order (repeats kept).
Result<std::vector<RemoteEndpoint>> snapshot(std::optional<std::uint32_t> pid);

// The table lines (header first) narrowed to the sockets of `inodes`.
std::vector<RemoteEndpoint> parse_tcp_table(std::string_view text, const std::unordered_set<std::uint64_t>& inodes);

// The inode of a descriptor link "socket:[N]", or none for any other link.
std::optional<std::uint64_t> socket_inode(std::string_view link);

// False for the private, shared, loopback, link-local, documentation, benchmark,
// multicast and reserved blocks.
bool is_public_ipv4(std::uint32_t address);

std::string to_dotted(std::uint32_t address);

}  // namespace quorvi::controller::tcp_table
