/*
 * Answers the requests whose method starts with "driver." and returns each reply as a complete
 * output line, {"ok":…} or {"err":…}. Callers test a line with is_driver_request first, then await
 * serve_driver_request. Tray requests are handled directly in the coroutine against the recorded
 * app, while the remaining methods go through the runtime's blocking work to answer, which calls
 * the config and override code.
 */
#include "driver_requests.hpp"

#include "core/config.hpp"
#include "base/json_text.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "base/result.hpp"

namespace quorvi::driver {
namespace {

using nlohmann::json;

// A missing, non-string or out-of-range argument becomes "", as does any index when args is not an
// array, so callers cannot tell an absent argument from an empty one.
std::string text_arg(const json& args, std::size_t index) {
  if (args.is_array() && index < args.size() && args[index].is_string()) return args[index].get<std::string>();
  return "";
}

std::string ok_line(const json& value) {
  std::string out = "{\"ok\":";
  base::json_text::append(out, value);
  return out + "}";
}

std::string err_line(std::string_view text) {
  std::string out = "{\"err\":";
  base::json_text::append_string(out, text);
  return out + "}";
}

std::string_view kind_name(TrayMenuItem::Kind kind) {
  switch (kind) {
    case TrayMenuItem::Kind::item: return "item";
    case TrayMenuItem::Kind::check: return "check";
    case TrayMenuItem::Kind::separator: return "separator";
    case TrayMenuItem::Kind::submenu: return "submenu";
  }
  return "item";
}

json menu_json(const std::vector<TrayMenuItem>& items) {
  // Starting from an explicit array makes an item without children print [] where a default json
  // would print null. The recursion below ends at such items.
  json out = json::array();
  for (const auto& item : items) {
    out.push_back(json{{"checked", item.checked},
                       {"children", menu_json(item.children)},
                       {"enabled", item.enabled},
                       {"id", item.id},
                       {"kind", kind_name(item.kind)},
                       {"text", item.text}});
  }
  return out;
}

std::string tray_state(recording::RecordingApp& app) {
  auto tray = app.tray("main");
  if (!tray) return err_line("no tray");
  const auto window = app.window("main");
  // The window may be absent while the tray exists, so visible is read only after the
  // has_value-like test and reports false without a window.
  return ok_line(json{{"applied", tray->applied},
                      {"menu", menu_json(tray->spec.menu)},
                      {"tooltip", tray->spec.tooltip},
                      {"window", {{"exists", window.has_value()}, {"visible", window && window->visible}}}});
}

// Absent fields take defaults, so {} yields a left click with pressed false. An unknown kind or
// button, or a value that is not an object, yields nullopt.
std::optional<TrayIconEvent> icon_event(const json& value) {
  if (!value.is_object()) return std::nullopt;
  TrayIconEvent event;
  const std::string kind = value.value("kind", "click");
  if (kind == "click") event.kind = TrayIconEvent::Kind::click;
  else if (kind == "double_click")
    event.kind = TrayIconEvent::Kind::double_click;
  else if (kind == "enter")
    event.kind = TrayIconEvent::Kind::enter;
  else if (kind == "move")
    event.kind = TrayIconEvent::Kind::move;
  else if (kind == "leave")
    event.kind = TrayIconEvent::Kind::leave;
  else
    return std::nullopt;
  const std::string button = value.value("button", "left");
  if (button == "left") event.button = MouseButton::left;
  else if (button == "right")
    event.button = MouseButton::right;
  else if (button == "middle")
    event.button = MouseButton::middle;
  else
    return std::nullopt;
  event.pressed = value.value("pressed", false);
  return event;
}

std::string answer(const json& input) {
  const std::string method = input.value("method", "");
  const json args = input.value("args", json::array());
  if (method == "driver.prepareRuntimeConfig") {
    auto r = core::config::prepare_runtime_config(text_arg(args, 0), text_arg(args, 1));
    // A failed preparation is still an "ok" line carrying the error response as its value.
    // driver.applyOverrides below differs: its failures become "err" lines.
    return ok_line(r ? json(r->string()) : core::config::runtime_config_error_response(r.error()));
  }
  if (method == "driver.prepareRuntimeConfigForReload") {
    auto r = core::config::prepare_runtime_config_for_reload(text_arg(args, 0));
    return ok_line(r ? json(r->string()) : core::config::runtime_config_error_response(r.error(), false));
  }
  if (method == "driver.applyOverrides") {
    const std::string path = text_arg(args, 0);
    auto text = profiles::config_content(path);
    if (!text) return err_line(text.error());
    // Each step needs the previous one's result, so the first failure ends the request with that
    // step's error text.
    auto config = core::config::parse_user_config(*text);
    if (!config) return err_line(config.error());
    auto applied = runconf::overrides::apply_overrides(path, std::move(*config));
    if (!applied) return err_line(applied.error());
    return ok_line(*applied);
  }
  return err_line("unknown driver request " + method);
}

}  // namespace

bool is_driver_request(const json& input) {
  if (!input.is_object()) return false;
  auto method = input.find("method");
  // The string check must precede get_ref, which throws on another type. {"method": 5} therefore
  // gives false and is left to the ordinary path.
  return method != input.end() && method->is_string() && method->get_ref<const std::string&>().starts_with("driver.");
}

Task<std::string> serve_driver_request(recording::RecordingApp& app, json input) {
  const std::string method = input.value("method", "");
  const json args = input.value("args", json::array());
  // The tray's handlers run where the shell would run them: here, outside the runtime's
  // blocking work, returning at once.
  if (method == "driver.trayState") co_return tray_state(app);
  if (method == "driver.trayMenuEvent") {
    if (!app.tray_menu_event("main", text_arg(args, 0))) co_return err_line("no tray");
    co_return ok_line(nullptr);
  }
  if (method == "driver.trayIconEvent") {
    // With no first argument a null json is passed, which icon_event rejects, so [] gives "bad
    // icon event" even when there is no tray.
    auto event = icon_event(args.is_array() && !args.empty() ? args[0] : json());
    if (!event) co_return err_line("bad icon event");
    if (!app.tray_icon_event("main", *event)) co_return err_line("no tray");
    co_return ok_line(nullptr);
  }
  // Capturing by reference works because input is a by-value parameter kept in this coroutine's
  // frame, which stays suspended until the awaited work completes.
  co_return co_await app.runtime().run_blocking([&] { return answer(input); });
}

}  // namespace quorvi::driver
