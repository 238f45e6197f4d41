// The kernel's TCP table (/proc/PID/net/tcp) and descriptor links, as the connection
// view reads them. The table's inode column is matched against the inodes 0 to 4095
// (the seeds' rows use such inodes, and one row uses an inode that is not ours).
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "controller/tcp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tcp = quorvi::controller::tcp_table;
  static const std::unordered_set<std::uint64_t> kInodes = [] {
    std::unordered_set<std::uint64_t> all;
    for (std::uint64_t i = 0; i < 4096; ++i) all.insert(i);
    return all;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& endpoint : tcp::parse_tcp_table(text, kInodes)) {
    (void)tcp::is_public_ipv4(endpoint.address);
    (void)tcp::to_dotted(endpoint.address);
  }
  (void)tcp::socket_inode(text);
  return 0;
}
