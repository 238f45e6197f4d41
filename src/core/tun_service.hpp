#pragma once
// The TUN-service family of compat methods: TUN mode and its configuration, the
// capability grants of the core executable, the TUN elevation mode, the Windows
// helper-service commands (not supported here), the system-proxy switch and the proxy
// settings.
//
// Capability grants act on the canonical path of the core executable a start would run
// (a regular file). The privileged tools are run by absolute path from one table, never
// looked up on PATH: `getcap` alone reads the core's capabilities; `pkexec` runs
// `setcap` (grant and revoke) and `chmod a-s` (revoke, when `setcap -r` failed). Each
// waits without a time limit on the blocking pool, since the desktop's authentication
// prompt may stay open.
//
// Replies go through `app::compat::success` (an object gets `success` true; another value
// is wrapped under `value`); `getTunStatus` and `checkElevateTask` answer a bare
// boolean. Settings-store failures fail the call with the store's text.
#include <filesystem>
#include <string>

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::core::tun_service {

// The absolute paths of the privileged tools.
struct ToolTable {
  std::string pkexec;
  std::string setcap;
  std::string getcap;
  std::string chmod;
};
// Each tool in the first of the fixed system folders that holds it (distributions keep
// them in different ones), resolved once; never looked up on PATH, where a folder of
// the user's own could stand in for them.
const ToolTable& tool_table();
inline constexpr std::string_view kToolFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// `name` in the first of `folders` where it is an executable regular file; when none
// holds it, in the first folder (running it then fails as missing).
std::string locate_tool(std::string_view name, std::span<const std::string_view> folders = kToolFolders);
#if QUORVI_TEST_HOOKS
// Points every tool at `folder`/<tool name>: the headless driver's stub folder. Called
// once at start-up, before any command runs.
void use_tool_folder_for_tests(const std::filesystem::path& folder);
#endif

inline constexpr std::string_view kCapabilitySet = "cap_net_admin,cap_net_bind_service=+eip";

// checkCorePermission: success({hasPermission, details {path, hasCap, uid, isSetuid}}),
// or success({hasPermission false, details {reason "kernel_missing"}}). Blocking.
nlohmann::json check_linux_core_permission();
// grantTunPermissions: pkexec setcap on the core; records `tunElevateTask` true.
// Blocking.
Result<nlohmann::json> grant_linux_tun_permissions();
// revokeCorePermission: pkexec setcap -r, then pkexec chmod a-s when that failed;
// records `tunElevateTask` false. Blocking.
Result<nlohmann::json> revoke_linux_core_permission();

// The stored `tunElevationMode` when it is a text, else (also when unreadable)
// "service".
std::string windows_tun_elevation_mode();

// At launch: when `pendingTunEnable` is true, clears it and, 1.8 s later (with the main
// window present), turns TUN on again through the TUN runtime change.
void schedule_pending_tun_enable(App& app);

// One method by name, outside the router. Unknown names fail with "Unsupported TUN
// service method: {name}".
Task<Result<Reply>> dispatch_compat_call(app::compat::CompatCall& call);
// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::core::tun_service
