/*
 * Answers the runtime calls by handing the work to the lifecycle, profile and running-state code
 * and shaping the outcome as a reply. Handlers are coroutines; their own database and file work
 * goes to the blocking pool, and tray refreshes are queued there without being awaited. Failures
 * take two forms: a failed Result, or a normal reply whose `success` is false.
 */
#include "core/runtime_commands.hpp"

#include <utility>

#include "app/events.hpp"
#include "app/services.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "core/lifecycle.hpp"
#include "core/running_state.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"

namespace quorvi::core::runtime_commands {

using nlohmann::json;
using app::compat::arg_string;
using app::compat::CompatCall;
using app::compat::failure;

// --- Preferred configuration -------------------------------------------------------

namespace {

constexpr std::string_view kEmptyPathError = "配置文件路径不能为空";

}  // namespace

// The order matters: the path is resolved, read and saved first, and only then made active and
// announced. A path that cannot be read or saved therefore leaves the active configuration as it
// was.
Task<Result<json>> set_preferred_config(App& app, AppState& state, const json& args) {
  const std::string requested(base::text_util::trim_unicode_whitespace(arg_string(args, 0).value_or("")));
  if (requested.empty()) co_return failure(std::string(kEmptyPathError));

  struct Prepared {
    std::string path;
    // Kept apart from the Result's error because an unreadable file is answered with a reply of
    // its own wording, while a failed resolve or save fails the call.
    std::optional<std::string> read_error;
  };
  // Capturing by reference works because this coroutine, which owns `requested`, stays suspended
  // until the job is done.
  auto prepared = co_await app.runtime().run_blocking([&]() -> Result<Prepared> {
    auto resolved = profiles::resolve_subscription_path(requested);
    if (!resolved) return fail(std::move(resolved.error()));
    // When the resolver gives no value, the requested text itself is taken as the path.
    Prepared out{resolved->value_or(requested), std::nullopt};
    if (out.path.empty()) return out;
    if (auto content = profiles::config_content(out.path); !content) {
      out.read_error = std::move(content.error());
      return out;
    }
    if (auto saved = profiles::save_last_config(out.path); !saved) return fail(std::move(saved.error()));
    return out;
  });
  if (!prepared) co_return fail(std::move(prepared.error()));
  const std::string path = std::move(prepared->path);
  if (path.empty()) co_return failure(std::string(kEmptyPathError));
  if (prepared->read_error) co_return failure(format_text("配置文件不存在或无法读取: {}", *prepared->read_error));

  state.with_runtime([&](RuntimeState& rt) { rt.core_manager.set_active_config(path); });
  profiles::emit_active_config_changed(app, path);
  app.runtime().spawn_blocking([&app] { services(app).refresh_tray(app, "setPreferredConfig"); }, "tray refresh");
  co_return json{{"filePath", path}, {"path", path}, {"success", true}};
}

// --- The family --------------------------------------------------------------------

namespace {

// The tray's rebuild reads the store: it runs on the blocking pool, not on this worker.
void refresh_tray_later(App& app, std::string reason) {
  app.runtime().spawn_blocking([&app, reason = std::move(reason)] { services(app).refresh_tray(app, reason); },
                               "tray refresh");
}

// The path argument, else the stored last configuration (a read error or none gives
// the empty text).
Task<std::string> path_or_last_config(App& app, const json& args) {
  // An argument that arg_string yields wins even when it is empty text; the store is read only
  // without one.
  if (auto path = arg_string(args, 0)) co_return std::move(*path);
  auto last = co_await app.runtime().run_blocking([&app] { return profiles::read_last_config(); });
  // `last` is a Result around an optional: the first test drops a read error, the second an absent
  // value, and the double dereference reaches the text.
  co_return (last && *last) ? std::move(**last) : std::string();
}

Task<Result<Reply>> start_mihomo(CompatCall& call) {
  // A missing path is passed on as empty text; unlike in a restart, the last configuration is not
  // looked up here.
  auto started = co_await lifecycle::start_mihomo(call.app, call.state, arg_string(call.args, 0).value_or(""));
  if (!started) co_return fail(std::move(started.error()));
  refresh_tray_later(call.app, "startMihomo");
  co_return Reply(std::move(*started));
}

Task<Result<Reply>> stop_mihomo(CompatCall& call) {
  auto stopped = co_await lifecycle::stop_mihomo_process(call.app, call.state);
  // The event goes out only after a successful stop, while the tray is refreshed in both cases.
  if (stopped) call.app.emit(app::events::kMihomoStopped, json(0));
  refresh_tray_later(call.app, "stopMihomo");
  if (!stopped) co_return Reply(failure(std::move(stopped.error())));
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> restart_service(CompatCall& call) {
  const std::string path = co_await path_or_last_config(call.app, call.args);
  // No separate stop is issued before this: the restart is a start with the chosen path.
  auto started = co_await lifecycle::start_mihomo(call.app, call.state, path);
  if (!started) co_return fail(std::move(started.error()));
  const json& value = *started;
  json payload;
  // For a value that is not an object this is the end iterator, and the tests that follow keep it
  // from being dereferenced. Only a boolean true counts: {"success": 1} is announced as a failure.
  const auto ok = value.is_object() ? value.find("success") : value.end();
  if (value.is_object() && ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
    payload = json{{"success", true}};
  } else {
    const auto error = value.is_object() ? value.find("error") : value.end();
    const bool has_text = value.is_object() && error != value.end() && error->is_string();
    payload = failure(has_text ? error->get<std::string>() : std::string("Failed to restart service"));
  }
  // The event gets the reduced payload, the caller the whole start reply. `value` refers to
  // `*started`, so the move has to stay after its last use.
  call.app.emit(app::events::kServiceRestarted, payload);
  refresh_tray_later(call.app, "restartService");
  co_return Reply(std::move(*started));
}

Task<Result<Reply>> reload_mihomo_config(CompatCall& call) {
  const std::string path = co_await path_or_last_config(call.app, call.args);
  auto reloaded = co_await lifecycle::reload_mihomo_config(call.app, call.state, path);
  if (!reloaded) co_return fail(std::move(reloaded.error()));
  App& app = call.app;
  app.runtime().spawn_blocking([&app] { services(app).refresh_tray(app, "reloadMihomoConfig"); }, "tray refresh");
  co_return Reply(std::move(*reloaded));
}

Task<Result<Reply>> get_active_config(CompatCall& call) {
  App& app = call.app;
  AppState& state = call.state;
  // The startup lookup is asked only when no configuration is active; if it fails too, the caller
  // gets null and no error.
  auto path = co_await app.runtime().run_blocking([&]() -> std::optional<std::string> {
    if (auto active = profiles::current_active_config(state)) return active;
    auto startup = core_lifecycle_commands::startup_mihomo_config(app);
    return startup ? std::optional<std::string>(std::move(*startup)) : std::nullopt;
  });
  co_return path ? Reply(json(std::move(*path))) : Reply(json(nullptr));
}

Task<Result<Reply>> is_mihomo_running(CompatCall& call) {
  App& app = call.app;
  // More than a read: the sync also corrects the stored mode when the core has died.
  const bool running =
      co_await app.runtime().run_blocking([&app] { return running_state::sync_core_running_state(app); });
  co_return Reply(json(running));
}

Task<Result<Reply>> get_app_version(CompatCall&) { co_return Reply(json(QUORVI_VERSION)); }

Task<Result<Reply>> debug_log(CompatCall&) { co_return Reply(json(nullptr)); }

Task<Result<Reply>> set_preferred(CompatCall& call) {
  auto reply = co_await set_preferred_config(call.app, call.state, call.args);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Reply(std::move(*reply));
}

constexpr app::compat::Method kMethods[] = {
    {"debugLog", debug_log},
    {"getActiveConfig", get_active_config},
    {"getAppVersion", get_app_version},
    {"isMihomoRunning", is_mihomo_running},
    {"reload-mihomo-config", reload_mihomo_config},
    {"reloadMihomoConfig", reload_mihomo_config},
    {"restart-service", restart_service},
    {"restartService", restart_service},
    {"saveLastConfig", set_preferred},
    {"setPreferredConfig", set_preferred},
    {"startMihomo", start_mihomo},
    {"stopMihomo", stop_mihomo},
};
// Stops the build when an entry is added out of order. '-' sorts before capital letters, so
// "restart-service" stands ahead of "restartService".
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"runtime_commands", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::core::runtime_commands
