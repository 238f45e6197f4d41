#pragma once
// The tray's actions. Each entry point is called on the main thread by the menu
// handler, starts its work as a detached task on the runtime and returns at once. The
// one runner then emits `tray-action` {action, result} and rebuilds the tray with the
// action's id as the reason, whatever the outcome. Switch arguments that cannot be
// decoded are answered with `tray-action` only.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "base/result.hpp"

namespace quorvi::tray::actions {

using Work = std::function<Task<Result<nlohmann::json>>(App&)>;

// An object gets `success` true unless it has one; any other value is wrapped under
// `value`.
nlohmann::json success(nlohmann::json value);
void emit_tray_action(App& app, std::string_view action, nlohmann::json result);
void spawn_tray_async_action(App& app, std::string action, Work work);

void tray_stop_core(App& app);
void tray_restart_core(App& app);
void tray_toggle_tun(App& app);
void tray_toggle_system_proxy(App& app);
void tray_close_all_connections(App& app);
// The text after "switch-config:" / "switch-node:", still encoded.
void tray_switch_config(App& app, std::string_view encoded_path);
void tray_switch_node(App& app, std::string_view encoded);
// Enters lightweight mode on the runtime, then reports it; no rebuild follows.
void tray_enter_lightweight(App& app);

}  // namespace quorvi::tray::actions
