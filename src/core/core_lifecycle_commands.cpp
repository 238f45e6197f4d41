/*
 * Decides whether a running core has to be restarted or reloaded after something was saved, picks
 * the configuration for it, and makes the start attempt at launch. The coroutines share one
 * pattern: read the saved configuration and sync the running state on the blocking pool, choose a
 * path under the runtime lock, then hand it to `start_mihomo` or `reload_mihomo_config`. Those two
 * take the reload lock themselves, so nothing here may hold it when calling them. Failure comes in
 * two shapes that are kept apart throughout: an error Result, and a reply whose `success` is
 * false.
 */
#include "core/core_lifecycle_commands.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/compat.hpp"
#include "app/events.hpp"
#include "core/lifecycle.hpp"
#include "desktop/platform.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "app/services.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "core/running_state.hpp"

namespace quorvi::core::core_lifecycle_commands {

using nlohmann::json;
using app::compat::succeeded;

namespace {

// The reply's `error` when it is a text (an empty one included).
std::optional<std::string> error_text(const json& reply) {
  // For anything but an object this is the end iterator, and the next line tests the type again
  // before it touches the iterator.
  const auto error = reply.is_object() ? reply.find("error") : reply.end();
  if (!reply.is_object() || error == reply.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// The answer can be out of date by the time the caller acts on it; the stop inside a start and the
// reload both sync again under the reload lock.
Task<bool> is_running(App& app) {
  return app.runtime().run_blocking([&app] { return core::running_state::sync_core_running_state(app); });
}

// The configuration to restart or reload: the run's, else the saved one. `last` is the
// saved active configuration as read (none when unreadable).
std::optional<std::string> chosen_config(AppState& state, const std::optional<std::string>& last) {
  return state.with_runtime([&last](RuntimeState& rt) { return rt.core_manager.prefer_runtime_or_preferred(last); });
}

// Absence has two layers: an error means the setting could not be read, an empty optional means
// that no configuration is saved.
Task<Result<std::optional<std::string>>> read_last_config(App& app) {
  co_return co_await app.runtime().run_blocking([] { return profiles::read_last_config(); });
}

}  // namespace

// --- Applying saved settings and override changes -----------------------------------

Task<Result<json>> apply_saved_config(App& app, std::string window, AppState& state, std::string label) {
  // The section is already stored by now, so obstacles after this read are answered as a success
  // with `restarted` false and a message that names the reason.
  auto saved = co_await read_last_config(app);
  if (!saved) co_return fail(saved.error());
  const auto chosen = chosen_config(state, *saved);
  if (!chosen) {
    co_return app::compat::success_with_data(json{
        {"restarted", false}, {"message", format_text("{} config saved, but no active config is selected", label)}});
  }
  if (!co_await is_running(app)) {
    co_return app::compat::success_with_data(
        json{{"restarted", false}, {"message", format_text("{} config saved, start core to apply it", label)}});
  }
  // `start_mihomo` stops the running core before it spawns the new one, so a restart is a plain
  // start on the chosen path.
  Result<json> restarted = co_await core::lifecycle::start_mihomo(app, state, *chosen);
  // An error Result comes from the preparation, which runs before the old core is stopped: that
  // core is still running, and no restart event is due.
  if (!restarted) {
    co_return app::compat::success_with_data(
        json{{"restarted", false},
             {"message", format_text("{} config saved, but restart failed: {}", label, restarted.error())}});
  }
  // A reply can still report a failure, for example a core that never became ready.
  const bool applied = succeeded(*restarted);
  json event{{"success", applied}};
  if (!applied) event["error"] = error_text(*restarted).value_or("Failed to restart service");
  // Events reach every listener, the invoking window's included.
  (void)window;
  app.emit(app::events::kServiceRestarted, event);
  if (applied)
    co_return app::compat::success_with_data(
        json{{"restarted", true}, {"message", format_text("{} config saved and applied", label)}});
  co_return app::compat::success_with_data(
      json{{"restarted", false}, {"message", format_text("{} config saved, but restart failed", label)}});
}

Task<json> refresh_active_config_after_override(App& app, AppState& state) {
  // Asked first so that a stopped core gives `skipped`; `reload_mihomo_config` would answer the
  // same case with an error text.
  if (!co_await is_running(app))
    co_return json{{"reloaded", false}, {"skipped", true}, {"reason", "mihomo-not-running"}};
  auto saved = co_await read_last_config(app);
  // An unreadable saved configuration counts as none here, because the run's own active path may
  // still be there to choose.
  const auto chosen = chosen_config(state, saved ? *saved : std::nullopt);
  if (!chosen) co_return json{{"reloaded", false}, {"skipped", true}, {"reason", "no-active-config"}};
  Result<json> reply = co_await core::lifecycle::reload_mihomo_config(app, state, *chosen);
  if (!reply) co_return json{{"reloaded", false}, {"configPath", *chosen}, {"error", reply.error()}};
  // `reloaded` follows the reply's own `success`, and the whole reply travels under `result`, so a
  // refusal by the core keeps its text.
  co_return json{{"reloaded", succeeded(*reply)}, {"configPath", *chosen}, {"result", *reply}};
}

// --- Start-up configuration -------------------------------------------------------------

Result<std::string> startup_mihomo_config(App&) {
  auto last = profiles::read_last_config();
  if (!last) return fail(std::move(last.error()));
  if (*last) {
    // The content is read only to prove that it can be; the text is dropped. A saved path that no
    // longer reads falls through to the list instead of failing the start.
    if (profiles::config_content(**last)) return **last;
    std::fprintf(stderr, "[mihomo-autostart] saved active config is not readable, falling back\n");
  }
  auto list = profiles::read_subscriptions();
  if (!list) return fail(std::move(list.error()));
  // List order decides: with the first profile unreadable and the next two readable, the second is
  // returned. An empty list goes straight on to the minimal configuration.
  for (const auto& profile : *list) {
    if (profiles::config_content(profile.path)) return profile.path;
  }
  return profiles::ensure_minimal_mihomo_config();
}

// --- Autostart ---------------------------------------------------------------------------

void restore_system_proxy_preference(App& app) {
  // A failed read, a value that is not a boolean and a stored false all end here.
  auto wanted = storage::setting("systemProxyEnabled", false);
  if (!wanted || !wanted->is_boolean() || !wanted->get<bool>()) return;
  if (!core::running_state::sync_core_running_state(app)) return;
  // The status event and the tray refresh below follow only a successful switch, so a refusal
  // announces nothing.
  if (auto on = desktop::platform::set_system_proxy_with_options(app, true, true); !on) {
    std::fprintf(stderr, "[mihomo-autostart] restore system proxy failed: %s\n", on.error().c_str());
    return;
  }
  app.emit(app::events::kProxyStatus, json(true));
  services(app).refresh_tray(app, "restore-system-proxy");
  std::fprintf(stderr, "[mihomo-autostart] restored system proxy preference\n");
}

namespace {

// Each branch reports its outcome through `kMihomoAutostart` exactly once, after the work of that
// branch is done.
Task<void> autostart_attempt(App& app) {
  co_await sleep_for(std::chrono::seconds(1));
  AppState& state = app_state(app);
  // A core that already runs is kept and not restarted. The event then has `existing` true, with a
  // null `configPath` when no configuration can be chosen.
  if (co_await is_running(app)) {
    auto saved = co_await read_last_config(app);
    const auto chosen = chosen_config(state, saved ? *saved : std::nullopt);
    co_await app.runtime().run_blocking([&app] { restore_system_proxy_preference(app); });
    app.emit(app::events::kMihomoAutostart,
             json{{"success", true}, {"existing", true}, {"configPath", chosen ? json(*chosen) : json(nullptr)}});
    co_return;
  }
  auto startup = co_await app.runtime().run_blocking([&app] { return startup_mihomo_config(app); });
  if (!startup) {
    std::fprintf(stderr, "[mihomo-autostart] failed to resolve startup config: %s\n", startup.error().c_str());
    app.emit(app::events::kMihomoAutostart, json{{"success", false}, {"error", startup.error()}});
    co_return;
  }
  const std::string path = *startup;
  auto started = co_await core::lifecycle::start_mihomo(app, state, path);
  if (!started) {
    std::fprintf(stderr, "[mihomo-autostart] start failed: %s\n", started.error().c_str());
    // An error Result comes from the preparation, where `start_mihomo` emits nothing itself, so
    // the start failure is announced from here.
    app.emit(app::events::kMihomoStartFailed, json{{"error", started.error()}});
    app.emit(app::events::kMihomoAutostart, json{{"success", false}, {"configPath", path}, {"error", started.error()}});
  } else if (succeeded(*started)) {
    co_await app.runtime().run_blocking([&app] { restore_system_proxy_preference(app); });
    app.emit(app::events::kMihomoAutostart, json{{"success", true}, {"configPath", path}});
  } else {
    const std::string error = error_text(*started).value_or("内核自动启动失败");
    std::fprintf(stderr, "[mihomo-autostart] start failed: %s\n", error.c_str());
    app.emit(app::events::kMihomoAutostart, json{{"success", false}, {"configPath", path}, {"error", error}});
  }
}

// The tray reflects the core's state after every branch of the attempt; its build reads
// the store, so it runs on the blocking pool.
Task<void> autostart(App& app) {
  co_await autostart_attempt(app);
  co_await app.runtime().run_blocking([&app] { services(app).refresh_tray(app, "mihomo-autostart"); });
}

}  // namespace

// Returns at once. The task keeps a reference to `app`, which must outlive it.
void schedule_mihomo_autostart(App& app) { app.runtime().spawn(autostart(app), "core autostart"); }

// --- TUN runtime change -----------------------------------------------------------------

Task<Result<json>> apply_tun_runtime_change(App& app, std::string window, AppState& state, bool enable, bool previous,
                                            bool rollback) {
  (void)window;  // events reach every listener
  auto saved = co_await read_last_config(app);
  if (!saved) co_return fail(saved.error());
  const auto chosen = chosen_config(state, *saved);
  // The running state is asked only when there is a configuration to start. Either way the stored
  // switch is announced now, and `pending` says that no core uses it yet.
  if (!chosen || !co_await is_running(app)) {
    app.emit(app::events::kTunStatus, json(enable));
    co_return app::compat::success_with_data(
        json{{"enabled", enable},
             {"pending", true},
             {"restarted", false},
             {"message", enable ? "TUN 配置已保存，将在下次启动内核时生效" : "TUN 已关闭，将在下次启动内核时生效"}});
  }
  Result<json> restarted = co_await core::lifecycle::start_mihomo(app, state, *chosen);
  if (restarted && succeeded(*restarted)) {
    app.emit(app::events::kServiceRestarted, json{{"success", true}});
    app.emit(app::events::kTunStatus, json(enable));
    co_return app::compat::success_with_data(
        json{{"enabled", enable},
             {"pending", false},
             {"restarted", true},
             {"message", enable ? "TUN 模式已启用，内核已重启" : "TUN 模式已关闭，内核已重启"}});
  }
  // Both shapes of failure are folded into one text for the event and the reply.
  const std::string failure =
      restarted ? error_text(*restarted).value_or("内核重启失败，请检查配置") : restarted.error();
  // `reported` is the switch as it stands in the store at the end. Enabling from off with
  // `rollback` gives false; enabling when it was already on gives true; a failed disable gives
  // false and writes nothing.
  bool reported = enable;
  if (rollback && enable && !previous) {
    // The write comes before the event, so listeners hear of a rollback only once it is stored. If
    // the write fails, neither event below is sent.
    auto stored = co_await app.runtime().run_blocking([] { return storage::set_setting("tunModeEnabled", false); });
    if (!stored) co_return fail(std::move(stored.error()));
    app.emit(app::events::kTunStatus, json(previous));
    reported = previous;
  }
  app.emit(app::events::kServiceRestarted, json{{"success", false}, {"error", failure}});
  // Built by hand because `success_with_data` would set `success` to true.
  co_return json{
      {"success", false}, {"enabled", reported}, {"pending", false}, {"restarted", false}, {"error", failure}};
}

}  // namespace quorvi::core::core_lifecycle_commands
