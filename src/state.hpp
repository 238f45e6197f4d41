#pragma once
// The application state: one `AppState` for the whole run, holding `RuntimeState`
// behind the runtime mutex. These are the data types; each field's operations belong
// to the module that owns it (core lifecycle, converter, core builds, AI relay,
// subscription scheduler, controller access).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvi {

// How the core runs; persisted in the setting `coreRunningMode`.
enum class RunningMode : std::uint8_t { service = 0, sidecar = 1, notRunning = 2 };

std::string_view running_mode_text(RunningMode mode);  // "service", "sidecar", "notRunning"
// The mode of a stored text; any other text counts as notRunning.
RunningMode running_mode_from_text(std::string_view text);

// Where the core's REST controller listens.
struct ControllerEndpoint {
  std::string socket_path;
  std::string socket_arg = "-ext-ctl-unix";
  bool operator==(const ControllerEndpoint&) const = default;
};

// The handle of a core child process that Quorvi spawned: its process id and, when
// the process was spawned with one, a pidfd to ask about, kill and reap it. Dropping
// the handle closes the descriptor; it never kills or reaps the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

 private:
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
};

// The running core's record (owned by the core lifecycle).
struct CoreManager {
  std::optional<std::string> active_config_path;  // never blank when present
  std::optional<ControllerEndpoint> endpoint;
  std::optional<ChildProcess> child;
  RunningMode mode = RunningMode::notRunning;
};

// The converter's loopback HTTP server while it runs (owned by the converter).
struct ConverterServerHandle {
  std::function<void()> send_stop;  // the sending side of the server's stop channel
  std::optional<std::thread> thread;
  std::uint16_t port = 0;
};

// Release versions of one core type, kept for a short time (owned by the core builds).
struct VersionCacheEntry {
  std::uint64_t fetched_at = 0;  // Unix ms
  std::vector<nlohmann::json> versions;
};

// The core's traffic totals at one moment (owned by controller access).
struct TrafficSample {
  std::uint64_t at_ms = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

// Aborts one running AI relay stream; called at most once.
using AbortSender = std::function<void()>;

struct RuntimeState {
  CoreManager core_manager;
  std::optional<std::string> current_node;  // the node last selected in the main group
  std::optional<ConverterServerHandle> converter_server;
  std::map<std::string, VersionCacheEntry> version_cache;  // "type:count" → entry
  std::map<std::string, AbortSender> ai_streams;           // request id → abort
  std::map<std::string, std::uint64_t> subscription_update_attempts;  // profile path → Unix ms
  std::optional<TrafficSample> traffic_sample;
};

// The one application state. `runtime` is held only for short synchronous sections.
struct AppState {
  std::mutex runtime_mutex;
  RuntimeState runtime;
};

}  // namespace quorvi
