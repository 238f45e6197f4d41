#pragma once
// Time limits of blocking socket calls (SO_RCVTIMEO, SO_SNDTIMEO). A call that runs
// into one fails with EAGAIN; a limit of zero takes the limit away.
#include <chrono>

namespace quorvi::net::socket_limits {

void set_read_limit(int fd, std::chrono::milliseconds limit);
void set_write_limit(int fd, std::chrono::milliseconds limit);

}  // namespace quorvi::net::socket_limits
