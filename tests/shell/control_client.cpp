/*
 * Sends a JSON request as one line over a Unix stream socket and takes the answers back a line at
 * a time. connect opens the descriptor, which belongs to one object at a time and is closed by its
 * destructor; request runs send and then read on it. Bytes received past a newline stay in buffer_
 * for the next read. Answers are matched to requests by order alone, so one that arrives after a
 * time-out is what the following read returns.
 */
#include "control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json_text.hpp"

namespace quorvi::test {

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ControlClient> ControlClient::connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The array must also hold the terminating zero, so a path exactly as long as sun_path is
  // refused too.
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ControlClient(fd);
}

bool ControlClient::send(const nlohmann::json& request) {
  const std::string line = base::json_text::dump(request) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL makes a peer that has gone an error return here instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<nlohmann::ordered_json> ControlClient::read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is looked at, so a line that has already arrived is
    // returned even with a timeout of zero.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
      if (parsed.is_discarded()) return std::nullopt;
      return parsed;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::ordered_json> ControlClient::request(const nlohmann::json& request,
                                                             std::chrono::milliseconds timeout) {
  if (!send(request)) return std::nullopt;
  return read(timeout);
}

}  // namespace quorvi::test
