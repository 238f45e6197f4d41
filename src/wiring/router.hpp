#pragma once
// The router behind `brask_compat_call`: every method name the page can send, the
// family that serves it, and the one IPC command that routes a request to it.
//
// Families are tried in a fixed order: the converter's prefixes, the platform's
// prefixes and names, network tools, the icon prefixes, then the exact names of the
// other families. Families 1, 2 and 4 claim every name with their prefixes; such a name
// that the family lacks fails with the family's own text followed by the whole name.
// A family whose subsystem is not built yet answers `unsupported(name)` for its names,
// as does a name that no family claims.
//
// Errors: an exception escaping a family's handler fails only that call, with
// "{method} failed: {what}".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::wiring::router {

enum class Family : std::uint8_t {
  converter = 1,
  platform,
  network_tools,
  proxy_icons,
  dashboard_images,
  proxy_entry,
  route_trace,
  iperf,
  speedtest,
  telemetry,
  usage,
  overrides,
  ai_proxy,
  mihomo_controller,
  lan_backup,
  backup,
  tun_service,
  subscription_commands,
  core_commands,
  settings_commands,
  open_commands,
  config_commands,
  runtime_commands,
};

struct FamilyInfo {
  Family family;
  std::string_view module;                     // "settings_commands"
  std::vector<std::string_view> names;         // every name it serves, sorted
  std::span<const std::string_view> prefixes;  // prefix families only
  std::string_view unknown_prefix_error;       // "Unsupported converter method: "
  const app::compat::FamilyTable* table;       // none while the subsystem is not built
};

// The families in routing order.
std::span<const FamilyInfo> families();
const FamilyInfo& family_info(Family family);
// The family that claims `method`, if any (prefixes included).
std::optional<Family> claiming_family(std::string_view method);
// True when `method` is one of the names `family` serves.
bool serves(Family family, std::string_view method);

// Routes one request. Never throws.
Task<Result<Reply>> handle_compat_call(App& app, std::string window, AppState& state,
                                       app::compat::CompatRequest request);

// Registers `brask_compat_call` with the application handle.
void register_command(App& app);

}  // namespace quorvi::wiring::router
