#pragma once
// The privileged helper service, which this platform does not have: the core is always
// spawned as a sidecar, and the helper's operations answer fixed failures or fixed
// status objects.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::core::service {

inline constexpr std::string_view kHelperUnsupported = "当前平台不支持 Quorvi Helper 服务";
inline constexpr std::string_view kWindowsServiceUnsupported = "当前平台不支持 Windows 服务";

enum class HelperServiceReadiness { unsupported, not_installed, installed_stopped, running_no_ipc, ready };
// "unsupported", "not-installed", "installed-stopped", "running-no-ipc", "ready"
std::string_view readiness_text(HelperServiceReadiness readiness);

// The helper's own state.
struct HelperState {
  bool installed = false;
  bool running = false;
  std::optional<std::string> error;
};
struct HelperCoreInfo {
  bool running = false;
  std::optional<std::uint32_t> pid;
};
// What the helper's control channel gave.
struct HelperIpcSnapshot {
  std::optional<std::string> status_error;
  std::optional<std::string> version_error;
  std::optional<nlohmann::json> version;
  std::optional<HelperCoreInfo> core;
};

// Both fail with "当前平台不支持 Quorvi Helper 服务".
Result<nlohmann::json> get_status();
VoidResult start_core(const std::string& executable, const std::string& data_dir, const std::string& work_config,
                      const std::optional<std::string>& log_file, const std::string& socket_path);

// The 12-key status object built from the helper's answers (mode "service"); absent
// values are written as null.
nlohmann::json helper_service_status_payload(const HelperState& state, const HelperIpcSnapshot& snapshot);
// The 12-key status object of a platform without the helper (mode and readiness
// "unsupported").
nlohmann::json unsupported_service_status_payload();

// False: the core is never started through a helper service here.
bool should_start_core_by_service();
// Fails with "当前平台不支持 Windows 服务".
VoidResult ensure_helper_service_current();

}  // namespace quorvi::core::service
