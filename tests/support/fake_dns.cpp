/*
 * Builds and takes apart DNS messages byte by byte, and serves them from a background thread on
 * the loopback address. The FakeDns constructor opens the sockets and starts serve, which records
 * each query and then passes it to the handler, whose text is sent back as is. The handler runs on
 * that thread, so state it shares with the test needs its own locking. The query list is guarded
 * by mutex_.
 */
#include "support/fake_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvi::test {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// High byte first, as DNS requires: 300 becomes 0x01 0x2C.
std::string u16(unsigned v) { return bytes({static_cast<int>(v >> 8), static_cast<int>(v & 0xFF)}); }

// An answer to `query`: its header with QR (and `flags`), the question copied, and
// `records` as the answer section (each already encoded).
std::string answer_to(std::string_view query, const std::vector<std::string>& records, int flags2, int rcode) {
  std::string out(query.substr(0, 2));
  // With the defaults this gives 0x81 0x80: response, recursion desired, recursion available. An
  // rcode of 3 makes the second byte 0x83. A caller passing its own flags2 must include 0x80, or
  // the message is not marked as a response.
  out += bytes({flags2 | 0x01, 0x80 | rcode});
  out += u16(1) + u16(static_cast<unsigned>(records.size())) + u16(0) + u16(0);
  // Everything after the 12-byte header is copied, so the query is expected to end with its
  // question.
  out += query.substr(12);
  for (const auto& r : records) out += r;
  return out;
}

// A record whose owner name is a pointer to the question.
std::string record(unsigned type, std::string data, unsigned klass) {
  // 0xC00C is a compression pointer to offset 12, where the question's name starts; the four bytes
  // after the class are a TTL of 60 seconds.
  return bytes({0xC0, 0x0C}) + u16(type) + u16(klass) + bytes({0, 0, 0, 60}) + u16(static_cast<unsigned>(data.size())) +
         data;
}
std::string a_record(int a, int b, int c, int d) { return record(1, bytes({a, b, c, d})); }

unsigned qtype(const std::string& query) {
  // Type and class are the last four bytes of a query that ends with its question, so the type is
  // read from the end without walking the name.
  return (static_cast<unsigned char>(query[query.size() - 4]) << 8) |
         static_cast<unsigned char>(query[query.size() - 3]);
}

std::string qname(const std::string& query) {
  std::string out;
  std::size_t pos = 12;
  while (pos < query.size() && query[pos] != 0) {
    const auto len = static_cast<unsigned char>(query[pos]);
    if (!out.empty()) out += '.';
    out += query.substr(pos + 1, len);
    pos += 1 + len;
  }
  return out;
}

FakeDns::FakeDns(Handler answer, int port, bool udp) : answer_(std::move(answer)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(tcp_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks the number at bind. It is read back into addr, so the UDP socket
  // below binds the same one.
  port_ = ntohs(addr.sin_port);
  if (udp) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
  stop_ = true;
  // The sockets are closed only after the join, since serve may still be using them.
  thread_.join();
  if (udp_ >= 0) ::close(udp_);
  ::close(tcp_);
}

std::vector<std::pair<std::string, bool>> FakeDns::queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeDns::record_query(const std::string& q, bool tcp) {
  std::lock_guard lock(mutex_);
  queries_.emplace_back(q, tcp);
}

void FakeDns::serve() {
  while (!stop_) {
    pollfd fds[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
    // The 50 ms limit lets the loop notice stop_ when no query arrives.
    if (::poll(fds, udp_ >= 0 ? 2 : 1, 50) <= 0) continue;
    if (udp_ >= 0 && (fds[1].revents & POLLIN)) {
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        std::string q(buf, static_cast<std::size_t>(n));
        // Recorded before the answer is sent, so a client that has its answer will find its query
        // in queries().
        record_query(q, false);
        const std::string a = answer_(q, false);
        if (!a.empty()) ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      unsigned char lenbuf[2];
      if (::recv(c, lenbuf, 2, MSG_WAITALL) == 2) {
        // Over TCP a two-byte length comes before the message: 0x00 0x1D announces 29 bytes. Each
        // connection serves one query and is then closed.
        std::string q((lenbuf[0] << 8) | lenbuf[1], '\0');
        if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
          record_query(q, true);
          const std::string a = answer_(q, true);
          if (!a.empty()) {
            const std::string wire = u16(static_cast<unsigned>(a.size())) + a;
            (void)::send(c, wire.data(), wire.size(), MSG_NOSIGNAL);
          }
        }
      }
      ::close(c);
    }
  }
}

}  // namespace quorvi::test
