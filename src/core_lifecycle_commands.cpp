/*
 * Brings saved settings into a running mihomo core, by restarting it or by reloading its
 * configuration. Both paths choose the configuration from the runtime state first and the saved
 * profile second, ask whether the core runs, then call an optional slot in the services. What the
 * slot answers is folded into a JSON reply, so a failed restart or reload reaches the caller as
 * reply fields and not as an error. The blocking lookups run on the runtime's blocking pool.
 */
#include "core_lifecycle_commands.hpp"

#include <optional>

#include "compat.hpp"
#include "runtime_commands.hpp"
#include "services.hpp"
#include "text_format.hpp"
#include "text_util.hpp"

namespace quorvi::core_lifecycle_commands {
namespace {

using nlohmann::json;

// The run's active configuration when it is set and not blank, else the preferred
// (saved) one trimmed, when not blank.
std::optional<std::string> prefer_runtime_or_preferred(AppState& state, const std::optional<std::string>& preferred) {
  // The lambda returns a copy of the path, so it can be used once `with_runtime` has ended. It
  // goes back untrimmed, unlike the saved one: with a running path of two spaces, a saved " a.yaml
  // " gives "a.yaml".
  auto running = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  if (running && !text_util::is_blank(*running)) return running;
  if (preferred && !text_util::is_blank(*preferred)) return std::string(text_util::trim_unicode_whitespace(*preferred));
  return std::nullopt;
}

// The saved active profile through the profile store's slot; none while there is no
// store.
Task<Result<std::optional<std::string>>> read_last_config(App& app) {
  const auto& read = services(app).profiles.read_last_config;
  if (!read) co_return std::optional<std::string>();
  co_return co_await app.runtime().run_blocking([&app, &read] { return read(app); });
}

std::string not_implemented(std::string_view operation) {
  return format_text("{} is not implemented in the Brask runtime yet", operation);
}

}  // namespace

json success(json value) {
  if (value.is_object()) {
    if (!value.contains("success")) value["success"] = true;
    return value;
  }
  return json{{"success", true}, {"data", std::move(value)}};
}

Task<Result<json>> apply_saved_config(App& app, std::string window, AppState& state, std::string label) {
  auto saved = co_await read_last_config(app);
  // The read comes before the choice, so an unreadable saved profile fails the call even when the
  // run has an active path.
  if (!saved) co_return fail(saved.error());
  const auto chosen = prefer_runtime_or_preferred(state, *saved);
  if (!chosen) {
    co_return success(json{{"restarted", false}, {"message", format_text("{} config saved, but no active config is selected", label)}});
  }
  const bool running = co_await app.runtime().run_blocking([&app] { return runtime_commands::sync_core_running_state(app); });
  if (!running) {
    co_return success(json{{"restarted", false}, {"message", format_text("{} config saved, start core to apply it", label)}});
  }
  const auto& start = services(app).core.start_mihomo;
  // An empty slot becomes an ordinary failure whose text lands in the message below. That branch
  // returns before the event, which goes out only once a start has answered with a reply.
  Result<json> restarted = start ? co_await start(app, state, *chosen) : Result<json>(fail(not_implemented("start_mihomo")));
  if (!restarted) {
    co_return success(json{{"restarted", false},
                           {"message", format_text("{} config saved, but restart failed: {}", label, restarted.error())}});
  }
  // A reply without a boolean `success` counts as not applied: {"success": "yes"} gives
  // `restarted` false and, lacking an `error` text, the fallback one in the event.
  const auto ok = restarted->find("success");
  const bool applied = ok != restarted->end() && ok->is_boolean() && ok->get<bool>();
  json event{{"success", applied}};
  if (!applied) {
    const auto error = restarted->find("error");
    event["error"] = error != restarted->end() && error->is_string() ? *error : json("Failed to restart service");
  }
  // Every window hears it, the invoking one included.
  (void)window;
  app.emit("service-restarted", event);
  if (applied) co_return success(json{{"restarted", true}, {"message", format_text("{} config saved and applied", label)}});
  co_return success(json{{"restarted", false}, {"message", format_text("{} config saved, but restart failed", label)}});
}

Task<json> refresh_active_config_after_override(App& app, AppState& state) {
  const bool running = co_await app.runtime().run_blocking([&app] { return runtime_commands::sync_core_running_state(app); });
  if (!running) co_return json{{"reloaded", false}, {"skipped", true}, {"reason", "mihomo-not-running"}};
  auto saved = co_await read_last_config(app);
  // Unlike in `apply_saved_config`, an unreadable saved profile counts as none here, so the run's
  // active path can still be reloaded.
  const auto chosen = prefer_runtime_or_preferred(state, saved ? *saved : std::nullopt);
  if (!chosen) co_return json{{"reloaded", false}, {"skipped", true}, {"reason", "no-active-config"}};
  const auto& reload = services(app).core.reload_mihomo_config;
  Result<json> reply = reload ? co_await reload(app, state, *chosen) : Result<json>(fail(not_implemented("reload_mihomo_config")));
  if (!reply) co_return json{{"reloaded", false}, {"configPath", *chosen}, {"error", reply.error()}};
  const auto ok = reply->find("success");
  const bool reloaded = ok != reply->end() && ok->is_boolean() && ok->get<bool>();
  co_return json{{"reloaded", reloaded}, {"configPath", *chosen}, {"result", *reply}};
}

}  // namespace quorvi::core_lifecycle_commands
