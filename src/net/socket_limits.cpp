/*
 * Sets receive and send timeouts on a socket by converting milliseconds to the timeval that
 * setsockopt expects.
 */
#include "net/socket_limits.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace quorvi::net::socket_limits {

namespace {

void set_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // Just the remainder goes here, in microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void set_read_limit(int fd, std::chrono::milliseconds limit) { set_limit(fd, SO_RCVTIMEO, limit); }

void set_write_limit(int fd, std::chrono::milliseconds limit) { set_limit(fd, SO_SNDTIMEO, limit); }

}  // namespace quorvi::net::socket_limits
