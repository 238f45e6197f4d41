#include "core/runtime_commands.hpp"

#include <utility>

#include "app/services.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::core::runtime_commands {

using nlohmann::json;

// --- Running-state bookkeeping -----------------------------------------------------

RunningMode runtime_running_mode(App&) {
  auto value = storage::setting(kRunningModeKey, "notRunning");
  if (!value || !value->is_string()) return RunningMode::notRunning;
  return running_mode_from_text(value->get_ref<const std::string&>());
}

void set_runtime_running_mode(App&, RunningMode mode) {
  (void)storage::set_setting(kRunningModeKey, std::string(running_mode_text(mode)));
}

bool sync_core_running_state(App& app) {
  AppState& state = app_state(app);
  const RunningMode persisted = runtime_running_mode(app);
  const RunningMode recorded = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.mode; });
  const RunningMode effective = recorded == RunningMode::notRunning ? persisted : recorded;
  switch (effective) {
    case RunningMode::notRunning:
      return false;
    case RunningMode::service:
      state.with_runtime([](RuntimeState& rt) { rt.core_manager.mark_not_running(); });
      if (persisted != RunningMode::notRunning) set_runtime_running_mode(app, RunningMode::notRunning);
      return false;
    case RunningMode::sidecar: {
      const bool alive = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.is_running(); });
      // Every reload and readiness attempt asks: store only a change.
      const RunningMode now = alive ? RunningMode::sidecar : RunningMode::notRunning;
      if (now != persisted) set_runtime_running_mode(app, now);
      return alive;
    }
  }
  return false;
}

ControllerEndpoint active_runtime_controller_endpoint(App& app) {
  (void)sync_core_running_state(app);
  auto recorded = app_state(app).with_runtime([](RuntimeState& rt) { return rt.core_manager.endpoint; });
  if (recorded) return std::move(*recorded);
  return shared_endpoint();  // folder work stays outside the runtime lock
}

Task<VoidResult> sync_mihomo_plugin_endpoint(App& app, std::string socket_path) {
  const auto& set_socket_path = services(app).plugin.set_socket_path;
  if (!set_socket_path) co_return fail("Connection pool not initialized");
  co_return co_await set_socket_path(app, std::move(socket_path));
}

std::optional<std::string> arg_string(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) return std::nullopt;
  return args[index].get<std::string>();
}

// --- Preferred configuration -------------------------------------------------------

namespace {

constexpr std::string_view kEmptyPathError = "配置文件路径不能为空";

json failure(std::string error) { return json{{"error", std::move(error)}, {"success", false}}; }

bool has_all(const auto&... slots) { return (static_cast<bool>(slots) && ...); }

}  // namespace

Task<Result<json>> set_preferred_config(App& app, AppState& state, const json& args) {
  const Services::Profiles& profiles = services(app).profiles;
  const std::string requested(base::text_util::trim_unicode_whitespace(arg_string(args, 0).value_or("")));
  if (requested.empty()) co_return failure(std::string(kEmptyPathError));

  struct Prepared {
    std::string path;
    std::optional<std::string> read_error;
  };
  auto prepared = co_await app.runtime().run_blocking([&]() -> Result<Prepared> {
    auto resolved = profiles.resolve_subscription_path(app, requested);
    if (!resolved) return fail(std::move(resolved.error()));
    Prepared out{resolved->value_or(requested), std::nullopt};
    if (out.path.empty()) return out;
    if (auto content = profiles.config_content(app, out.path); !content) {
      out.read_error = std::move(content.error());
      return out;
    }
    if (auto saved = profiles.save_last_config(app, out.path); !saved) return fail(std::move(saved.error()));
    return out;
  });
  if (!prepared) co_return fail(std::move(prepared.error()));
  const std::string path = std::move(prepared->path);
  if (path.empty()) co_return failure(std::string(kEmptyPathError));
  if (prepared->read_error) co_return failure(format_text("配置文件不存在或无法读取: {}", *prepared->read_error));

  state.with_runtime([&](RuntimeState& rt) { rt.core_manager.set_active_config(path); });
  profiles.emit_active_config_changed(app, path);
  app.runtime().spawn_blocking([&app] { services(app).refresh_tray(app, "setPreferredConfig"); }, "tray refresh");
  co_return json{{"filePath", path}, {"path", path}, {"success", true}};
}

// --- The family --------------------------------------------------------------------

namespace {

// The path argument, else the stored last configuration (a read error or none gives
// the empty text).
Task<std::string> path_or_last_config(App& app, const json& args) {
  if (auto path = arg_string(args, 0)) co_return std::move(*path);
  auto last = co_await app.runtime().run_blocking([&app] { return services(app).profiles.read_last_config(app); });
  co_return (last && *last) ? std::move(**last) : std::string();
}

Task<Result<Reply>> start_mihomo(app::compat::CompatCall& call) {
  Services& svc = services(call.app);
  auto started = co_await svc.core.start_mihomo(call.app, call.state, arg_string(call.args, 0).value_or(""));
  if (!started) co_return fail(std::move(started.error()));
  svc.refresh_tray(call.app, "startMihomo");
  co_return Reply(std::move(*started));
}

Task<Result<Reply>> stop_mihomo(app::compat::CompatCall& call) {
  Services& svc = services(call.app);
  auto stopped = co_await svc.core.stop_mihomo_process(call.app);
  if (stopped) call.app.emit("mihomo-stopped", json(0));
  svc.refresh_tray(call.app, "stopMihomo");
  if (!stopped) co_return Reply(failure(std::move(stopped.error())));
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> restart_service(app::compat::CompatCall& call) {
  Services& svc = services(call.app);
  const std::string path = co_await path_or_last_config(call.app, call.args);
  auto started = co_await svc.core.start_mihomo(call.app, call.state, path);
  if (!started) co_return fail(std::move(started.error()));
  const json& value = *started;
  json payload;
  const auto ok = value.is_object() ? value.find("success") : value.end();
  if (value.is_object() && ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
    payload = json{{"success", true}};
  } else {
    const auto error = value.is_object() ? value.find("error") : value.end();
    const bool has_text = value.is_object() && error != value.end() && error->is_string();
    payload = failure(has_text ? error->get<std::string>() : std::string("Failed to restart service"));
  }
  call.app.emit("service-restarted", payload);
  svc.refresh_tray(call.app, "restartService");
  co_return Reply(std::move(*started));
}

Task<Result<Reply>> reload_mihomo_config(app::compat::CompatCall& call) {
  Services& svc = services(call.app);
  const std::string path = co_await path_or_last_config(call.app, call.args);
  auto reloaded = co_await svc.core.reload_mihomo_config(call.app, call.state, path);
  if (!reloaded) co_return fail(std::move(reloaded.error()));
  App& app = call.app;
  app.runtime().spawn_blocking([&app] { services(app).refresh_tray(app, "reloadMihomoConfig"); }, "tray refresh");
  co_return Reply(std::move(*reloaded));
}

Task<Result<Reply>> get_active_config(app::compat::CompatCall& call) {
  App& app = call.app;
  AppState& state = call.state;
  auto path = co_await app.runtime().run_blocking([&]() -> std::optional<std::string> {
    const Services& svc = services(app);
    if (auto active = svc.profiles.current_active_config(app, state)) return active;
    auto startup = svc.core.startup_mihomo_config(app);
    return startup ? *startup : std::nullopt;
  });
  co_return path ? Reply(json(std::move(*path))) : Reply(json(nullptr));
}

}  // namespace

Task<Result<Reply>> compat_entry(app::compat::CompatCall& call) {
  const std::string& m = call.method;
  const Services& svc = services(call.app);
  if (m == "isMihomoRunning") {
    App& app = call.app;
    const bool running = co_await app.runtime().run_blocking([&app] { return sync_core_running_state(app); });
    co_return Reply(json(running));
  }
  if (m == "getAppVersion") co_return Reply(json(QUORVI_VERSION));
  if (m == "debugLog") co_return Reply(json(nullptr));
  if (m == "startMihomo" && has_all(svc.core.start_mihomo)) co_return co_await start_mihomo(call);
  if (m == "stopMihomo" && has_all(svc.core.stop_mihomo_process)) co_return co_await stop_mihomo(call);
  if ((m == "restartService" || m == "restart-service") &&
      has_all(svc.core.start_mihomo, svc.profiles.read_last_config)) {
    co_return co_await restart_service(call);
  }
  if ((m == "reloadMihomoConfig" || m == "reload-mihomo-config") &&
      has_all(svc.core.reload_mihomo_config, svc.profiles.read_last_config)) {
    co_return co_await reload_mihomo_config(call);
  }
  if (m == "getActiveConfig" && has_all(svc.profiles.current_active_config, svc.core.startup_mihomo_config)) {
    co_return co_await get_active_config(call);
  }
  if ((m == "setPreferredConfig" || m == "saveLastConfig") &&
      has_all(svc.profiles.resolve_subscription_path, svc.profiles.config_content, svc.profiles.save_last_config,
              svc.profiles.emit_active_config_changed)) {
    auto reply = co_await set_preferred_config(call.app, call.state, call.args);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Reply(std::move(*reply));
  }
  // A name of the family whose neighbouring operations have not landed yet.
  co_return Reply(app::compat::unsupported(m));
}

}  // namespace quorvi::core::runtime_commands
