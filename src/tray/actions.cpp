/*
 * Runs the commands picked from the tray menu and reports how each one ended. An entry point
 * unpacks its arguments from the menu id where it has some, then hands a coroutine to the runtime
 * and returns without waiting. A shared wrapper awaits that coroutine, turns its outcome into one
 * JSON result, emits it as the tray action event and only then refreshes the menu. Calls that
 * block, such as settings and profile reads, go through `run_blocking`; the coroutines await them,
 * so lambdas there may capture locals by reference.
 */
#include "tray/actions.hpp"

#include <chrono>
#include <utility>

#include "app/compat.hpp"
#include "app/events.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "controller/mihomo_controller.hpp"
#include "controller/mihomo_transport.hpp"
#include "core/lifecycle.hpp"
#include "core/running_state.hpp"
#include "desktop/platform.hpp"
#include "profiles/paths.hpp"
#include "profiles/profiles.hpp"
#include "runconf/runtime_config.hpp"
#include "storage/storage.hpp"
#include "tray/refresh.hpp"
#include "tray/snapshot.hpp"
#include "tray/state.hpp"
#include "tray/texts.hpp"

namespace quorvi::tray::actions {

using nlohmann::json;
using app::compat::succeeded;
using base::format_text;
using controller::mihomo_transport::kBackEnd;
using controller::mihomo_transport::reply_ok;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kStartFailed = "启动 / 重启核心失败";

// Only the JSON boolean true counts; null, 1 or the string "true" give false. The type test comes
// first because `get<bool>()` throws on a value that is not a boolean.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

Task<bool> core_running(App& app) {
  co_return co_await app.runtime().run_blocking([&app] { return core::running_state::sync_core_running_state(app); });
}

// A failed `Result` and a JSON reply with "success" false reach the listener in the same shape,
// since the error text is wrapped here. `action` and `work` are taken by value so that they live
// in the coroutine frame until the work ends, together with whatever a lambda in `work` has
// captured.
Task<void> run_action(App& app, std::string action, Work work) {
  Result<json> outcome = co_await work(app);
  json result = outcome ? std::move(*outcome) : json{{"success", false}, {"error", std::move(outcome.error())}};
  emit_tray_action(app, action, std::move(result));
  co_await app.runtime().run_blocking([&app, &action] { refresh::refresh_tray_menu_after(app, action); });
}

// --- Core actions -----------------------------------------------------------------------

Task<Result<json>> stop_core(App& app) {
  (void)co_await core::lifecycle::stop_mihomo_process(app, app_state(app));
  // The outcome of the stop is dropped above, so the event and the success reply follow whatever
  // it returned.
  app.emit(app::events::kMihomoStopped, json(0));
  co_return json{{"success", true}};
}

// Starts the core with the last saved config. There are two levels of failure: an error in the
// `Result` ends the action without a restart event, while a reply that came back with "success"
// false still emits the event, with an error text, and is passed on as the action's result.
Task<Result<json>> restart_core(App& app) {
  auto saved = co_await app.runtime().run_blocking([] { return profiles::read_last_config(); });
  if (!saved) co_return fail(std::move(saved.error()));
  // No saved config and a blank one are treated alike, and the start is never tried.
  if (!*saved || base::text_util::is_blank(**saved)) {
    co_return json{{"success", false}, {"error", "没有可启动的当前配置"}};
  }
  auto started = co_await core::lifecycle::start_mihomo(app, app_state(app), **saved);
  if (!started) co_return fail(std::move(started.error()));
  json event{{"source", "tray"}, {"success", succeeded(*started)}};
  if (!succeeded(*started)) {
    const json error = started->is_object() ? started->value("error", json()) : json();
    // Only a string is forwarded as the error; a missing, null or structured one is replaced by
    // the fixed text, so the event's "error" is a string whenever it is present.
    event["error"] = error.is_string() ? error : json(std::string(kStartFailed));
  }
  app.emit(app::events::kServiceRestarted, event);
  co_return std::move(*started);
}

// Flips the stored TUN switch, then has the hook apply the change at runtime. The window is
// checked first, so without it no setting is touched.
Task<Result<json>> toggle_tun(App& app) {
  if (!app.has_window(kMainWindow)) co_return fail("主窗口不可用");
  struct Stored {
    bool current = false;
  };
  auto stored = co_await app.runtime().run_blocking([]() -> Result<Stored> {
    auto value = storage::setting("tunModeEnabled", false);
    if (!value) return fail(std::move(value.error()));
    const bool current = is_true(*value);
    // The side settings are written before the switch itself, and an error in either returns
    // early, leaving `tunModeEnabled` as it was. Turning off clears the pending flag; turning on
    // first makes sure of the DNS defaults.
    if (current) {
      if (auto r = storage::set_setting("pendingTunEnable", false); !r) return fail(std::move(r.error()));
    } else if (auto r = runconf::runtime_config::ensure_tun_dns_defaults(); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = storage::set_setting("tunModeEnabled", !current); !r) return fail(std::move(r.error()));
    return Stored{current};
  });
  if (!stored) co_return fail(std::move(stored.error()));
  const auto& apply = state::tray_state(app).hooks.apply_tun_runtime_change;
  if (!apply) co_return fail("TUN changes are not wired");
  // The hook gets the new value, then the old one. With TUN stored as on, `current` is true, so
  // false was saved above and the hook receives false, true.
  co_return co_await apply(app, std::string(kMainWindow), app_state(app), !stored->current, stored->current, true);
}

Task<Result<json>> toggle_system_proxy(App& app) {
  const json status =
      co_await app.runtime().run_blocking([&app] { return desktop::platform::system_proxy_status(app); });
  // A status that is not an object, or has no boolean "enabled", reads as off, so the toggle then
  // tries to turn the proxy on.
  const bool wanted = !(status.is_object() && is_true(status.value("enabled", json())));
  // Only switching on needs a running core; switching off stays possible when the core is down.
  if (wanted && !co_await core_running(app)) {
    co_return json{{"enabled", false}, {"error", "内核服务未运行，无法启用系统代理"}, {"success", false}};
  }
  if (auto r = co_await desktop::platform::switch_system_proxy(app, wanted, true); !r) {
    co_return fail(std::move(r.error()));
  }
  // The status is read again after the switch, so both the event and the result carry the state
  // found then, not the one asked for.
  json after = co_await app.runtime().run_blocking([&app] { return desktop::platform::system_proxy_status(app); });
  app.emit(app::events::kProxyStatus, json(after.is_object() && is_true(after.value("enabled", json()))));
  co_return after;
}

// The error of a refused request: the first of the reply's `statusText`, `error` (when
// asked for) and `text` that is present, copied as it is, else the fallback.
json refusal_error(const json& reply, bool with_error, std::string_view fallback) {
  if (reply.is_object()) {
    for (const std::string_view key :
         {std::string_view("statusText"), std::string_view("error"), std::string_view("text")}) {
      // With `with_error` false, a reply holding "error" and "text" but no "statusText" yields
      // "text". Presence alone decides: a key whose value is null or empty still wins over the
      // later ones.
      if (key == "error" && !with_error) continue;
      if (auto it = reply.find(key); it != reply.end()) return *it;
    }
  }
  return json(std::string(fallback));
}

Task<Result<json>> close_all_connections(App& app) {
  json options{{"method", "DELETE"}};
  auto reply = co_await controller::mihomo_transport::request_inner(app, "/connections", std::move(options), kBackEnd);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply_ok(*reply)) {
    co_return json{{"success", false}, {"error", refusal_error(*reply, false, "断开所有连接失败")}};
  }
  // The connections are already closed here; without the main window the two events and the fetch
  // of a new summary are left out.
  if (!app.has_window(kMainWindow)) co_return json{{"success", true}};
  app.emit(app::events::kConnectionsClosed, json::object());
  json summary = co_await controller::mihomo_controller::fetch_connections_info(app, app_state(app));
  app.emit(app::events::kConnectionsUpdate, summary);
  co_return json{{"success", true}};
}

// --- Switches ---------------------------------------------------------------------------

json path_members(const std::string& path) {
  return json{{"activeConfig", path}, {"configPath", path}, {"filePath", path}, {"path", path}};
}

// Makes another config the active one. A running core reloads it at once; otherwise the path is
// saved as the choice for the next start. The reply's "reloaded" tells the two apart.
Task<Result<json>> switch_config(App& app, std::string requested) {
  struct Checked {
    std::string path;
    // Kept apart from the `Result` error so that an unreadable file can still be answered with its
    // resolved path; a plain failure would carry only the text.
    std::optional<std::string> read_error;
    std::string name;
  };
  auto checked = co_await app.runtime().run_blocking([&requested]() -> Result<Checked> {
    const std::string trimmed(base::text_util::trim_unicode_whitespace(requested));
    auto resolved = profiles::resolve_subscription_path(trimmed);
    if (!resolved) return fail(std::move(resolved.error()));
    // When the lookup succeeds but yields no path, the trimmed request itself is used as the path.
    Checked out{resolved->value_or(trimmed), std::nullopt, {}};
    if (auto content = profiles::config_content(out.path); !content) {
      out.read_error = std::move(content.error());
      return out;
    }
    // The display name is cosmetic: if the subscription list can't be read, the name comes from
    // the path or a fixed label, and the switch goes on.
    if (auto list = profiles::read_subscriptions()) {
      out.name = texts::config_name(texts::TrayLocale::load(), out.path, *list);
    } else {
      out.name = profiles::config_display_name(out.path).value_or("未命名配置");
    }
    return out;
  });
  if (!checked) co_return fail(std::move(checked.error()));
  const std::string path = checked->path;
  if (checked->read_error) {
    json out = path_members(path);
    out["success"] = false;
    out["error"] = format_text("配置文件不存在或无法读取: {}", *checked->read_error);
    co_return out;
  }
  const std::string& name = checked->name;
  if (co_await core_running(app)) {
    auto reloaded = co_await core::lifecycle::reload_mihomo_config(app, app_state(app), path);
    if (!reloaded) co_return fail(std::move(reloaded.error()));
    // A refused reload is returned unchanged, without the path members or a message.
    if (!succeeded(*reloaded)) co_return std::move(*reloaded);
    json out = path_members(path);
    out["configName"] = name;
    out["reloaded"] = true;
    out["message"] = format_text("已切换到 {}", name);
    co_return success(std::move(out));
  }
  // The save comes first: if it fails, neither the runtime state nor the listeners hear of the new
  // path.
  auto saved = co_await app.runtime().run_blocking([&path] { return profiles::save_last_config(path); });
  if (!saved) co_return fail(std::move(saved.error()));
  app_state(app).with_runtime([&path](RuntimeState& rt) { rt.core_manager.set_active_config(path); });
  profiles::emit_active_config_changed(app, path);
  json out = path_members(path);
  out["configName"] = name;
  out["reloaded"] = false;
  out["message"] = format_text("已设为首选配置：{}", name);
  co_return success(std::move(out));
}

// Spawned rather than awaited by the node switch, so the 800 ms wait does not hold back the
// action's result.
Task<void> snapshot_refresh_later(App& app) {
  co_await sleep_for(std::chrono::milliseconds(800));
  refresh::schedule_tray_proxy_snapshot_refresh(app);
}

// Asks the running core to select `node` in `group`, then brings the app's own records into line.
// Nothing local changes until the core has accepted the request.
Task<Result<json>> switch_node(App& app, std::string group, std::string node) {
  if (!co_await core_running(app)) co_return fail("内核服务未运行，无法切换节点");
  json options{{"method", "PUT"}, {"headers", {{"Content-Type", "application/json"}}}, {"body", {{"name", node}}}};
  auto reply = co_await controller::mihomo_transport::request_inner(app, "/proxies/" + texts::encode_id_part(group),
                                                                    std::move(options), kBackEnd);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply_ok(*reply)) {
    co_return json{
        {"error", refusal_error(*reply, true, "切换节点失败")}, {"group", group}, {"node", node}, {"success", false}};
  }
  // The selected node and its event concern the main group alone; a switch in another group only
  // changes that group's entry in the snapshot.
  if (texts::is_main_group(group)) {
    controller::mihomo_controller::set_selected_node(app, node);
    app.emit(app::events::kNodeChanged, json{{"groupName", group}, {"nodeName", node}});
  }
  ++state::tray_state(app).token;
  // The stored snapshot is patched by hand so that it already holds the new node when the menu is
  // refreshed after this action; the delayed refresh comes later. With no snapshot stored there is
  // nothing to patch.
  if (auto stored = snapshot::read_tray_proxy_snapshot(app)) {
    for (auto& g : stored->groups) {
      if (g.name == group) g.now = node;
    }
    if (texts::is_main_group(group)) stored->current_node = node;
    snapshot::write_tray_proxy_snapshot(app, std::move(stored));
  }
  app.runtime().spawn(snapshot_refresh_later(app), "tray snapshot after switch");
  co_return success(json{{"group", group}, {"message", format_text("已切换 {} → {}", group, node)}, {"node", node}});
}

}  // namespace

// An existing "success" is kept, even when false. A value that is not an object is wrapped: 5
// becomes {"success": true, "value": 5}.
json success(json value) {
  if (value.is_object()) {
    if (!value.contains("success")) value["success"] = true;
    return value;
  }
  return json{{"success", true}, {"value", std::move(value)}};
}

void emit_tray_action(App& app, std::string_view action, json result) {
  app.emit(app::events::kTrayAction, json{{"action", action}, {"result", std::move(result)}});
}

void spawn_tray_async_action(App& app, std::string action, Work work) {
  // Built before `action` is moved into the coroutine on the next line.
  std::string what = "tray action " + action;
  app.runtime().spawn(run_action(app, std::move(action), std::move(work)), std::move(what));
}

void tray_stop_core(App& app) { spawn_tray_async_action(app, "stop-core", stop_core); }
void tray_restart_core(App& app) { spawn_tray_async_action(app, "restart-core", restart_core); }
void tray_toggle_tun(App& app) { spawn_tray_async_action(app, "toggle-tun", toggle_tun); }
void tray_toggle_system_proxy(App& app) { spawn_tray_async_action(app, "toggle-system-proxy", toggle_system_proxy); }
void tray_close_all_connections(App& app) {
  spawn_tray_async_action(app, "close-all-connections", close_all_connections);
}

// Undecodable or empty paths are answered on the spot, without spawning a task, so no menu refresh
// follows them.
void tray_switch_config(App& app, std::string_view encoded_path) {
  auto decoded = texts::decode_id_part(encoded_path);
  if (!decoded) {
    emit_tray_action(app, "switch-config",
                     json{{"error", format_text("配置路径解析失败: {}", decoded.error())}, {"success", false}});
    return;
  }
  std::string path(base::text_util::trim_unicode_whitespace(*decoded));
  if (path.empty()) {
    emit_tray_action(app, "switch-config", json{{"error", "配置文件路径为空"}, {"success", false}});
    return;
  }
  // The lambda owns the path and passes a copy on each call, so nothing refers to `encoded_path`
  // once this function has returned.
  spawn_tray_async_action(app, "switch-config", [path = std::move(path)](App& a) { return switch_config(a, path); });
}

void tray_switch_node(App& app, std::string_view encoded) {
  const auto bad = [&app] {
    emit_tray_action(app, "switch-node", json{{"error", "节点参数解析失败"}, {"success", false}});
  };
  // The first "::" splits the id, before decoding, so the encoded group must not contain it:
  // "a::b::c" gives group part "a" and node part "b::c". A missing separator, a part that fails to
  // decode and a blank part all get the same error.
  const std::size_t sep = encoded.find("::");
  if (sep == std::string_view::npos) return bad();
  auto group = texts::decode_id_part(encoded.substr(0, sep));
  auto node = texts::decode_id_part(encoded.substr(sep + 2));
  if (!group || !node || base::text_util::is_blank(*group) || base::text_util::is_blank(*node)) return bad();
  spawn_tray_async_action(app, "switch-node", [group = std::move(*group), node = std::move(*node)](App& a) {
    return switch_node(a, group, node);
  });
}

namespace {

// Emits its result directly instead of going through `run_action`, so no tray menu refresh is
// requested here afterwards.
Task<void> enter_lightweight(App& app) {
  auto entered = co_await desktop::platform::enter_lightweight_mode(app);
  emit_tray_action(app, "enter-lightweight",
                   entered ? json{{"success", true}} : json{{"error", entered.error()}, {"success", false}});
}

}  // namespace

void tray_enter_lightweight(App& app) { app.runtime().spawn(enter_lightweight(app), "tray enter-lightweight"); }

}  // namespace quorvi::tray::actions
