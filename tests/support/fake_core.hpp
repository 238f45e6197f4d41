#pragma once
// Driving the fake core (build/fake-core) from tests: its scenario and log files, and a
// running instance in run mode. The scenario format is in tests/fake-core/README.md.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::test {

// The scenario and log files that every fake core started with env() reads and writes,
// whoever starts it (the test, or Quorvi through quorvi-compat).
class FakeCoreScript {
 public:
  // Each script has its own folder, $TMPDIR/fake-core-N.
  explicit FakeCoreScript(const nlohmann::json& scenario = nlohmann::json::object());

  // Rewrites the scenario atomically; running fakes use it from their next request on
  // (answer sequences start again).
  void set(const nlohmann::json& scenario) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& scenario_path() const { return scenario_; }
  const std::filesystem::path& log_path() const { return log_; }

  // QUORVI_FAKE_CORE_SCENARIO and QUORVI_FAKE_CORE_LOG, for RunOptions::env.
  std::map<std::string, std::optional<std::string>> env() const;

  // The log lines, parsed; only those whose "event" is `event` when one is given.
  std::vector<nlohmann::json> log(std::string_view event = {}) const;
  // Waits for a line that `match` accepts.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_, scenario_, log_;
};

// $TMPDIR/quorvi/mihomo.sock: Quorvi's controller endpoint while no core is recorded.
std::filesystem::path controller_socket();

struct FakeCoreOptions {
  std::filesystem::path socket{};  // -ext-ctl-unix; default controller_socket() (its folder is made 0700)
  std::filesystem::path dir{};     // -d; default <script dir>/data
  std::string config{};            // text of <dir>/config.yaml, passed with -f
  bool wait_ready = true;          // wait until the socket accepts connections
  std::chrono::milliseconds ready_timeout{10000};
};

// A fake core in run mode. Its stdout and stderr go to <script dir>/fake-core-<pid>.out.
class FakeCore {
 public:
  explicit FakeCore(const FakeCoreScript& script, FakeCoreOptions options = {});
  ~FakeCore();  // kills (SIGKILL) and reaps a fake still running
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return options_.socket; }
  const std::filesystem::path& config_path() const { return config_; }
  std::string output() const;  // what it wrote to stdout and stderr so far

  // Sends `sig` and waits for the exit; SIGKILL after the time. The exit status, or
  // 128 + signal, or -1 when it had to be killed.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  // Ports it listens on, from its log ("proxy" is the mixed port, "tcp" the TCP controller).
  int port(std::string_view kind, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  const FakeCoreScript& script_;
  FakeCoreOptions options_;
  std::filesystem::path config_, output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The JSON lines of a log file, parsed; only those whose "event" is `event` when given.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path, std::string_view event = {});

// Connects to a Unix socket; the descriptor, or -1.
int connect_unix(const std::filesystem::path& path);

}  // namespace quorvi::test
