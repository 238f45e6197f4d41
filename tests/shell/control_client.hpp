#pragma once
// Client of the application's test control socket (test builds): one JSON object per
// line each way. Used by quorvi-ctl and by the window tests.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvi::test {

class ControlClient {
 public:
  ControlClient() = default;
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient();

  // Connects to the socket at `path`; nullopt when nothing accepts there.
  static std::optional<ControlClient> connect(const std::string& path);

  bool send(const nlohmann::json& request);
  // The next line, parsed; nullopt at EOF, on time-out or for a line that is not JSON.
  std::optional<nlohmann::ordered_json> read(std::chrono::milliseconds timeout);
  // Sends `request` and reads its answer ({"ok":…} or {"err":…}); nullopt when the
  // connection ended or nothing came in time.
  std::optional<nlohmann::ordered_json> request(const nlohmann::json& request, std::chrono::milliseconds timeout);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quorvi::test
