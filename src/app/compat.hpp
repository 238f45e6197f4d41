#pragma once
// The back end's one IPC command, `brask_compat_call`, and the router behind it.
//
// The page sends {"request": {"method": NAME, "args": [...]}}; `read_request` reads it
// (exact texts below), `handle_compat_call` routes the method name to the first of 23
// families that claims it and answers that family's outcome unchanged. A name that
// no family claims gets `unsupported(name)` as a normal reply.
//
// Families and how they plug in
// - `families()` lists the 23 families in routing order with every name each serves
//   (335 in all). Names are exact bytes: case-sensitive, never trimmed. Families 1, 2
//   and 4 also claim every name with their prefixes ("converter."/"converter:",
//   "loopback."/"loopback:", "proxyIcon."/"proxy-icon:"/"configIcon."/"config-icon:");
//   such a name that the family lacks fails with the family's own text ("Unsupported
//   converter method: ", "Unsupported loopback method: ", "Unsupported proxy icon
//   method: ", followed by the whole name).
// - A family's handler is a `FamilyHandler` taking the call's context (`CompatCall`).
//   The handlers are plugged in at one place, `family_handler` in compat.cpp: a
//   subsystem that lands adds its line there. A family without a handler answers the
//   unsupported reply for its names.
// - Family 12 (overrides) answers a `CompatOutcome`: after `Reload` or
//   `ReloadWithValue` the router awaits the core lifecycle's
//   `refresh_active_config_after_override` and answers `into_response` with its report;
//   after `Reply` there is no report, after an error no refresh. This is the one case
//   where the router shapes a family's reply.
//
// Errors: an exception escaping a family's handler fails only that call, with
// "{method} failed: {what}".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::app::compat {

inline constexpr std::string_view kCommandName = "brask_compat_call";
inline constexpr std::string_view kRequestKey = "request";

struct CompatRequest {
  std::string method;
  nlohmann::json args = nlohmann::json::array();  // always an array
};

// Reads the `request` argument from a call's arguments object. Accepted: an object
// with `method` (text) and `args` (array; empty when absent; other members skipped),
// its members judged in key (byte) order; or an array of one or two elements (method,
// then args). The error is the whole text the page sees:
// "command brask_compat_call missing required key request", or
// "invalid args `request` for command `brask_compat_call`: " followed by the reason.
Result<CompatRequest> read_request(const nlohmann::json& arguments);

// {"error": "{method} is not implemented in the Brask runtime yet", "success": false}
nlohmann::json unsupported(std::string_view method);

// The reply function many families share: an object gets `success` true unless it has
// a `success` member already; any other value v becomes {"success": true, "value": v}.
nlohmann::json success(nlohmann::json value);

// --- Families ----------------------------------------------------------------------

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
inline constexpr int kFamilyCount = 23;

struct FamilyInfo {
  Family family;
  std::string_view module;                      // "settings_commands"
  std::span<const std::string_view> names;      // every name it serves, sorted
  std::span<const std::string_view> prefixes;   // prefix families only
  std::string_view unknown_prefix_error;        // "Unsupported converter method: "
};

// The 23 families in routing order.
std::span<const FamilyInfo> families();
const FamilyInfo& family_info(Family family);
// The family that claims `method`, if any (prefixes included).
std::optional<Family> claiming_family(std::string_view method);
// True when `method` is one of the names `family` serves.
bool serves(Family family, std::string_view method);

// The context of one routed call.
struct CompatCall {
  App& app;
  AppState& state;
  std::string window;  // label of the calling window
  std::string method;
  nlohmann::json args;  // the request's array
};

using FamilyHandler = std::function<Task<Result<Reply>>(CompatCall&)>;

// What the overrides family answers (see the header comment).
struct CompatOutcome {
  enum class Kind : std::uint8_t { Reply, ReloadWithValue, Reload };
  Kind kind = Kind::Reply;
  nlohmann::json value;  // Reply and ReloadWithValue

  // Reply: the value. ReloadWithValue: an object value with `runtimeReload` set to the
  // report; any other value gives success({runtimeReload}). Reload:
  // success({runtimeReload}). Without a report, `default_skipped_reload()`.
  nlohmann::json into_response(std::optional<nlohmann::json> report) const;
};
using OverridesHandler = std::function<Task<Result<CompatOutcome>>(CompatCall&)>;

// {"reason": "not-requested", "reloaded": false, "skipped": true}
nlohmann::json default_skipped_reload();

// The handler plugged in for a family, or an empty function while its owner has not
// landed. (Family 12 uses `overrides_handler`.)
FamilyHandler family_handler(Family family);
OverridesHandler overrides_handler();

// Routes one request. Never throws.
Task<Result<Reply>> handle_compat_call(App& app, std::string window, AppState& state, CompatRequest request);

// Registers `brask_compat_call` with the application handle.
void register_command(App& app);

}  // namespace quorvi::app::compat
