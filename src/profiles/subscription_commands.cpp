/*
 * Carries out the profile commands that reach the app as a method name with positional JSON
 * arguments. The method table picks a wrapper, which passes the call's app, state and arguments to
 * the coroutine that does the work, and storage and downloads run through blocking() while that
 * coroutine waits. A change that touches the active profile goes on to the core, and changes to
 * the profiles also rebuild the tray. A background loop refreshes due profiles through the same
 * function as a manual refresh. It keeps its attempt times in UpdateAttempts, guarded by a mutex,
 * and the commands drop entries there when a profile is moved, deleted or given a new interval.
 */
#include "profiles/subscription_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "app/compat.hpp"
#include "app/events.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "net/user_agents.hpp"
#include "desktop/platform.hpp"
#include "app/services.hpp"
#include "storage/storage.hpp"
#include "profiles/subscription_content.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "profiles/paths.hpp"
#include "profiles/quota.hpp"

namespace quorvi::profiles::subscription_commands {
using nlohmann::json;
using app::compat::failure;
namespace sd = profiles::subscription_download;

// The attempt times belong to the App, so the scheduler and the commands work on the same map.
// Hold its mutex around any access to the entries.
UpdateAttempts& update_attempts(App& app) { return app.state_or_create<UpdateAttempts>(); }

namespace {

constexpr std::string_view kNoSubscription = "订阅不存在";
constexpr std::string_view kNoSubscriptionInfo = "未找到订阅信息";
// The largest pasted text recognition reads: twice a profile's limit leaves room for
// the Base64 form of the largest profile; anything larger could never be stored.
constexpr std::size_t kMaxRecognisedInput = 2 * profiles::kMaxProfileBytes;

// --- Arguments ----------------------------------------------------------------------

// The text at a position: only a JSON string counts.
std::optional<std::string> text_arg(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) return std::nullopt;
  return args[index].get<std::string>();
}
std::string text_or_empty(const json& args, std::size_t index) { return text_arg(args, index).value_or(""); }
// The value at a position, or nothing when the position is missing.
const json* value_arg(const json& args, std::size_t index) {
  // The pointer aims into args, so args must outlive each use, including uses after an await.
  if (!args.is_array() || index >= args.size()) return nullptr;
  return &args[index];
}

json skipped_reload(std::string_view reason) {
  return json{{"reloaded", false}, {"skipped", true}, {"reason", reason}};
}

// The core's refresh after a change of the active profile. Until the core lifecycle
// is installed no core can run, which is what the report says.
Task<json> refresh_active_config(App& app, AppState& state) {
  const auto& refresh = services(app).core.refresh_active_config_after_override;
  if (refresh) co_return co_await refresh(app, state);
  co_return skipped_reload("mihomo-not-running");
}

// The tray's menu lists the profiles; it is rebuilt off the runtime's workers.
void refresh_tray(App& app, std::string reason) {
  // The closure owns the reason because it runs after this function has returned. It holds app by
  // reference, so the App must outlive the task.
  app.runtime().spawn_blocking([&app, reason = std::move(reason)] { services(app).refresh_tray(app, reason); },
                               "tray refresh");
}

// Without an entry the scheduler's own time check passes at once, so the next pass goes by the
// profile's stored update time alone.
void remove_attempt(App& app, const std::string& path) {
  UpdateAttempts& a = update_attempts(app);
  std::lock_guard lk(a.mutex);
  a.last.erase(path);
}

// Callers pass closures that capture their locals by reference. That holds because they await the
// result in the same statement, which keeps their frame, and so the locals, alive until the
// closure has finished.
template <class F>
auto blocking(App& app, F fn) {
  return app.runtime().run_blocking(std::move(fn));
}

// A profile with no URL, a blank one or one starting with "local:" has nothing to download. The
// manual refresh answers at once for it, and the scheduler leaves it out.
bool is_local(const std::optional<std::string>& url) {
  if (!url) return true;
  const std::string_view t = base::text_util::trim_unicode_whitespace(*url);
  return t.empty() || t.starts_with("local:");
}

// Accepts 1 to 65535 as a number or as decimal text. The range is checked before narrowing, since
// 65537 would otherwise turn into port 1.
std::optional<std::uint16_t> route_port(const json& port) {
  // The unsigned test has to come first: the JSON library also reports unsigned numbers as
  // integers, and a value above the signed range would be misread in the branch below.
  if (port.is_number_unsigned()) {
    const auto n = port.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (port.is_number_integer()) {
    const auto n = port.get<std::int64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (port.is_string()) {
    const auto n = base::text_util::parse_u64(port.get_ref<const std::string&>());
    if (n && *n >= 1 && *n <= 65535) return static_cast<std::uint16_t>(*n);
  }
  return std::nullopt;
}

// --- Methods ------------------------------------------------------------------------

Task<Result<json>> get_subscription_url(App& app, const json& args) {
  const std::string path = text_or_empty(args, 0);
  co_return co_await blocking(app, [&]() -> Result<json> {
    auto list = profiles::read_subscriptions();
    if (!list) return fail(list.error());
    // The path is resolved in the list just read, so the loop below searches the same data. An
    // unknown path and a profile without a URL both answer null, not an error.
    auto resolved = profiles::resolve_subscription_path_in(*list, path);
    if (!resolved) return fail(resolved.error());
    if (!*resolved) return json(nullptr);
    for (const auto& m : *list)
      if (m.path == **resolved) return m.url ? json(*m.url) : json(nullptr);
    return json(nullptr);
  });
}

// Arguments by position: source, content, name and quota object. Content that is too large or
// cannot be normalised comes back as a failure reply, and the tray is rebuilt only after a
// reported success.
Task<Result<json>> save_subscription(App& app, const json& args) {
  const std::string content = text_or_empty(args, 1);
  const auto source = text_arg(args, 0);
  const auto name = text_arg(args, 2);
  const json* info = value_arg(args, 3);
  auto reply = co_await blocking(app, [&]() -> Result<json> {
    // The size is tested before normalising, so no work is spent on decoding a text that could not
    // be stored.
    if (content.size() > kMaxRecognisedInput) return failure(profiles::kProfileTooLarge);
    auto normalised = profiles::subscription_content::normalize_inner(content, 0);
    if (!normalised) return failure(normalised.error());
    return profiles::save_subscription(source, *normalised, name, info);
  });
  if (reply && (*reply)["success"] == true) refresh_tray(app, "saveSubscription");
  co_return reply;
}

Task<Result<json>> edit_subscription(App& app, AppState& state, const json& args) {
  const json edit = args.is_array() && !args.empty() ? args[0] : json(nullptr);
  std::string old_path;
  if (edit.is_object()) {
    if (auto it = edit.find("oldPath"); it != edit.end() && it->is_string()) old_path = it->get<std::string>();
  }
  auto done = co_await blocking(app, [&]() -> Result<std::pair<json, std::string>> {
    auto reply = profiles::edit_subscription(edit);
    if (!reply) return fail(reply.error());
    auto resolved = profiles::resolve_subscription_path(old_path);
    // The key is the old path as storage knows it, or the text as given when it resolves to
    // nothing. The comparisons with the new path and the active profile rest on it.
    std::string key = resolved && *resolved ? **resolved : old_path;
    return std::pair{std::move(*reply), std::move(key)};
  });
  if (!done) co_return fail(done.error());
  auto& [reply, key] = *done;
  if (reply["success"] != true) co_return reply;

  const auto new_path = reply.find("newPath");
  // When an edit moves the profile to another path, the attempt entry and the active setting still
  // name the old one. This branch brings them in line; an edit that keeps the path skips it.
  if (!key.empty() && new_path != reply.end() && new_path->is_string() && new_path->get<std::string>() != key) {
    const std::string to = new_path->get<std::string>();
    const auto active = co_await blocking(app, [&] { return profiles::current_active_config(state); });
    const bool was_active = active && *active == key;
    remove_attempt(app, key);
    // The runtime state is switched first, then the setting is saved, and the event goes out last.
    // If saving fails the call ends with that error, so listeners are not told of a path that was
    // not stored.
    if (was_active) state.with_runtime([&](RuntimeState& rt) { rt.core_manager.set_active_config(to); });
    if (was_active) {
      auto saved = co_await blocking(app, [&] { return profiles::save_last_config(to); });
      if (!saved) co_return fail(saved.error());
      profiles::emit_active_config_changed(app, to);
    }
  }
  refresh_tray(app, "editSubscription");
  co_return reply;
}

Task<Result<json>> update_subscription(App& app, AppState& state, const json& args) {
  const std::string path = text_or_empty(args, 0);
  const std::string content = text_or_empty(args, 1);
  const auto url = text_arg(args, 2);
  const json* info = value_arg(args, 3);
  auto updated = co_await blocking(app, [&]() -> Result<std::pair<bool, std::optional<std::string>>> {
    // The path is resolved first because the update itself reports only whether something changed,
    // while the test for the active profile below needs the stored path.
    auto resolved = profiles::resolve_subscription_path(path);
    if (!resolved) return fail(resolved.error());
    auto b = profiles::update_subscription(path, content, url, info);
    if (!b) return fail(b.error());
    return std::pair{*b, std::move(*resolved)};
  });
  if (!updated) co_return fail(updated.error());
  const auto& [changed, resolved] = *updated;
  const auto active = co_await blocking(app, [&] { return profiles::current_active_config(state); });
  // The core is refreshed only if the text changed and this profile is the active one. The report
  // is dropped on purpose, as the reply of this method is just the changed flag.
  if (changed && resolved && active && *resolved == *active) (void)co_await refresh_active_config(app, state);
  if (changed) refresh_tray(app, "updateSubscription");
  co_return json(changed);
}

Task<Result<json>> delete_subscription(App& app, AppState& state, const json& args) {
  const std::string path = text_or_empty(args, 0);
  // The stored path and the active profile are both read before the delete. Afterwards the profile
  // is gone from storage, and its path could no longer be resolved for the clean-up below.
  auto done = co_await blocking(app, [&] { return profiles::resolve_subscription_path(path); });
  if (!done) co_return fail(done.error());
  const std::optional<std::string> resolved = *done;
  const auto active = co_await blocking(app, [&] { return profiles::current_active_config(state); });
  auto reply = co_await blocking(app, [&] { return profiles::delete_subscription(path); });
  if (!reply) co_return fail(reply.error());
  // Success comes in two shapes, a bare true or an object whose success member is true. An object
  // without that member yields null here and counts as not deleted, so the reply goes back with no
  // clean-up.
  const bool deleted = *reply == json(true) || (reply->is_object() && reply->value("success", json()) == true);
  if (!deleted) co_return *reply;

  bool was_active = false;
  if (resolved) {
    remove_attempt(app, *resolved);
    was_active = active && *active == *resolved;
    // Deleting the active profile leaves none active: first in the runtime state, then in the
    // saved setting, and then the event announces it. A failed save ends the call before the
    // event.
    if (was_active) state.with_runtime([](RuntimeState& rt) { rt.core_manager.set_active_config(std::nullopt); });
  }
  if (was_active) {
    auto cleared = co_await blocking(app, [] { return storage::set_setting("active_config", nullptr); });
    if (!cleared) co_return fail(cleared.error());
    profiles::emit_active_config_changed(app, std::nullopt);
  }
  refresh_tray(app, "deleteSubscription");
  co_return *reply;
}

Task<Result<json>> save_subscription_order(App& app, const json& args) {
  // Anything but an array in the first position is treated as an empty order.
  const json items = args.is_array() && !args.empty() && args[0].is_array() ? args[0] : json::array();
  auto outcome = co_await blocking(app, [&] { return profiles::save_subscription_order(items); });
  if (!outcome) co_return fail(outcome.error());
  // Missing profiles make the reply unsuccessful, but it still gives the updated figure, so a
  // caller can see how much of the order was applied.
  if (!outcome->missing.empty()) {
    co_return json{{"success", false},
                   {"updated", outcome->updated},
                   {"missing", outcome->missing},
                   {"error", "部分订阅不存在，排序未完全保存"}};
  }
  refresh_tray(app, "saveSubscriptionOrder");
  co_return profiles::success(json{{"updated", outcome->updated}});
}

// The profile's row by its resolved path, for the per-profile column methods.
template <class F>
Result<json> with_profile_row(const std::string& path, const json& not_found, F&& fn) {
  auto resolved = profiles::resolve_subscription_path(path);
  if (!resolved) return fail(resolved.error());
  // An unknown path gives the caller's own reply as a normal result, while storage trouble goes
  // back as an error.
  if (!*resolved) return not_found;
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  // The connection lives only for this call, so fn must finish with its statements and return
  // plain JSON.
  return fn(*conn, **resolved);
}

// Sets one column of the profile's row (`sql` binds the value to ?1 and the path to
// ?2): the resolved path, nothing when no profile or no row matched, or the error.
template <class V>
Result<std::optional<std::string>> set_profile_column(const std::string& path, const char* sql, const V& value) {
  auto resolved = profiles::resolve_subscription_path(path);
  // An error and an empty path are passed on unchanged, since both already have the shape this
  // function returns.
  if (!resolved || !*resolved) return resolved;
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto st = conn->prepare(sql);
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(value, **resolved); !r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  // The profile can disappear between resolving the path and the update. No changed row is
  // therefore reported like an unknown profile, not as success.
  if (conn->changes() == 0) return std::optional<std::string>();
  return resolved;
}

Task<Result<json>> get_subscription_overrides(App& app, const json& args) {
  const std::string path = text_or_empty(args, 0);
  co_return co_await blocking(app, [&]() -> Result<json> {
    return with_profile_row(path, failure(kNoSubscription),
                            [](base::sqlite_db::Connection& conn, const std::string& key) -> Result<json> {
                              auto st = conn.prepare("SELECT overrides FROM subscriptions WHERE file_path = ?1");
                              if (!st) return fail(st.error());
                              if (auto r = st->bind(1, key); !r) return fail(r.error());
                              auto row = st->step();
                              if (!row) return fail(row.error());
                              // The path was resolved in a separate step, so the row may be gone
                              // by now. That gives the same reply as an unknown profile.
                              if (!*row) return failure(kNoSubscription);
                              auto text = st->text(0);
                              if (!text) return fail(text.error());
                              json parsed = base::json_text::parse(*text);
                              // Overrides are kept as JSON text in the column. Text that does not
                              // parse reads as an empty list, so the caller gets a usable answer
                              // instead of an error.
                              if (parsed.is_discarded()) return json::array();
                              return parsed;
                            });
  });
}

Task<Result<json>> set_subscription_overrides(App& app, AppState& state, const json& args) {
  const std::string path = text_or_empty(args, 0);
  const json* given = value_arg(args, 1);
  // A missing second argument stores an empty list, which clears the overrides. Any value that is
  // given is stored as it is.
  const json ids = given ? *given : json::array();
  bool skip = false;
  // The third argument may be a plain boolean or an object with a boolean skipReload. Any other
  // form leaves the reload on.
  if (const json* flag = value_arg(args, 2)) {
    if (flag->is_boolean()) {
      skip = flag->get<bool>();
    } else if (flag->is_object()) {
      if (auto it = flag->find("skipReload"); it != flag->end() && it->is_boolean()) skip = it->get<bool>();
    }
  }
  auto resolved = co_await blocking(app, [&] {
    return set_profile_column(path, "UPDATE subscriptions SET overrides = ?1 WHERE file_path = ?2",
                              base::json_text::dump(ids));
  });
  if (!resolved) co_return fail(resolved.error());
  if (!*resolved) co_return failure(kNoSubscription);

  // This comes before the reload, so that the refresh does not start from a cached configuration
  // made with the old overrides. It also runs when the reload is skipped, since a later start
  // needs it just as much.
  if (const auto& invalidate = services(app).runconf.invalidate_work_config_cache) invalidate();
  json report;
  if (skip) {
    report = skipped_reload("skip-reload-requested");
  } else {
    const auto active = co_await blocking(app, [&] { return profiles::current_active_config(state); });
    // Only the active profile affects the running core. For the others the report gives the reason
    // why nothing was reloaded, so the reply has a runtimeReload member on each successful path.
    if (active && *active == **resolved) {
      report = co_await refresh_active_config(app, state);
    } else {
      report = skipped_reload("not-active-config");
    }
  }
  co_return profiles::success(json{{"runtimeReload", std::move(report)}});
}

Task<Result<json>> get_subscription_update_interval(App& app, const json& args) {
  const std::string path = text_or_empty(args, 0);
  // This reply serves both an unknown path and a missing row. It adds an interval of 0, so callers
  // can read that member even when success is false.
  const json not_found = {{"success", false}, {"interval", 0}, {"error", kNoSubscription}};
  co_return co_await blocking(app, [&]() -> Result<json> {
    return with_profile_row(path, not_found,
                            [&](base::sqlite_db::Connection& conn, const std::string& key) -> Result<json> {
                              auto st = conn.prepare("SELECT update_interval FROM subscriptions WHERE file_path = ?1");
                              if (!st) return fail(st.error());
                              if (auto r = st->bind(1, key); !r) return fail(r.error());
                              auto row = st->step();
                              if (!row) return fail(row.error());
                              if (!*row) return not_found;
                              // SQLite lets a column hold values of other types and would convert
                              // them silently when read as an integer. Checking the type first
                              // turns such a value into an error instead of a made-up interval.
                              if (st->column_type(0) != base::sqlite_db::ColumnType::Integer)
                                return fail(format_text("column \"update_interval\" holds {}, not INTEGER",
                                                        base::sqlite_db::type_name(st->column_type(0))));
                              return profiles::success(json{{"interval", st->column_int64(0)}});
                            });
  });
}

Task<Result<json>> set_subscription_update_interval(App& app, AppState&, const json& args) {
  const std::string path = text_or_empty(args, 0);
  // The interval stays 0 unless the argument is a whole number that fits: -5, 2.5, text and values
  // above the signed range all give 0, which turns automatic updates off for the profile.
  std::int64_t minutes = 0;
  if (const json* m = value_arg(args, 1)) {
    if (m->is_number_unsigned()) {
      if (m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        minutes = static_cast<std::int64_t>(m->get<std::uint64_t>());
    } else if (m->is_number_integer()) {
      minutes = std::max<std::int64_t>(m->get<std::int64_t>(), 0);
    }
  }
  auto resolved = co_await blocking(app, [&] {
    return set_profile_column(path, "UPDATE subscriptions SET update_interval = ?1 WHERE file_path = ?2", minutes);
  });
  if (!resolved) co_return fail(resolved.error());
  if (!*resolved) co_return failure(kNoSubscription);
  // The attempt made under the old interval must not hold back the new one, so its entry is
  // dropped once the value is stored.
  remove_attempt(app, **resolved);
  co_return profiles::success(json{{"schedulerActive", true}});
}

// --- Scheduler ----------------------------------------------------------------------

void log_scheduler(std::string_view text) {
  std::string line = format_text("[subscription-scheduler] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Task<void> scheduler_task(App& app) {
  const SchedulerTimings timings = scheduler_timings();
  // Intervals are stored in minutes and clock values are in milliseconds; unit converts between
  // them. With a unit of 60000, an interval of 30 becomes 1800000.
  const auto unit = static_cast<std::uint64_t>(timings.minute.count());
  co_await sleep_for(timings.first);
  AppState& state = app_state(app);
  for (;;) {
    auto due = co_await blocking(app, [] { return due_auto_update_subscriptions(); });
    // A storage error is logged and the loop carries on, so the next pass after the pause tries
    // again.
    if (!due) {
      log_scheduler(due.error());
    } else {
      for (const auto& profile : *due) {
        const std::uint64_t now = base::clock::now_millis();
        // This product does not overflow in practice: for an interval that large,
        // due_auto_update_subscriptions caps the wait at the maximum, which the elapsed time does
        // not reach, so the profile never gets here.
        const std::uint64_t needed = profile.update_interval * unit;
        // A second gate after the due check. A failed download leaves the stored update time as it
        // was, so the profile stays due on each pass; the attempt time limits it to one try per
        // interval. The lock ends with this lambda, so it is not held across the await below.
        const bool attempt = [&] {
          UpdateAttempts& a = update_attempts(app);
          std::lock_guard lk(a.mutex);
          auto it = a.last.find(profile.path);
          // Without an entry the elapsed time is the whole clock value, which lets the first
          // attempt through. If the clock was set back, it is 0 rather than a wrapped huge number,
          // so the profile waits.
          const std::uint64_t elapsed = it == a.last.end() ? now : now > it->second ? now - it->second : 0;
          if (elapsed < needed) return false;
          // The time is noted before the download begins, so a failed attempt counts as well.
          a.last[profile.path] = now;
          return true;
        }();
        if (!attempt) continue;
        // Profiles are refreshed one after another, so a slow download delays those behind it, and
        // the pause starts only when the whole pass is done.
        auto result = co_await refresh_subscription_by_path(app, state, profile.path);
        if (!result) {
          app.emit(app::events::kSubscriptionAutoUpdateFailed,
                   json{{"name", profile.name}, {"filePath", profile.path}, {"error", result.error()}});
        } else if ((*result)["success"] == true) {
          // The reply still holds the full profile text, which is removed so that the event
          // carries only the outcome.
          result->erase("content");
          app.emit(app::events::kSubscriptionAutoUpdated,
                   json{{"name", profile.name}, {"filePath", profile.path}, {"result", std::move(*result)}});
        } else {
          // A reply without success normally brings its own error text; the general message steps
          // in when that member is missing or not a string.
          const auto error = result->find("error");
          const std::string text =
              error != result->end() && error->is_string() ? error->get<std::string>() : "订阅自动更新失败";
          app.emit(app::events::kSubscriptionAutoUpdateFailed,
                   json{{"name", profile.name}, {"filePath", profile.path}, {"error", text}});
        }
      }
    }
    co_await sleep_for(timings.pause);
  }
}

}  // namespace

// --- User-Agent and routes ----------------------------------------------------------

std::vector<sd::Route> subscription_routes(App& app) {
  // The order of the list is the order of preference: the system proxy if one is set, then the
  // direct connection, then the running core's own port.
  std::vector<sd::Route> routes;
  const json status = desktop::platform::system_proxy_status(app);
  const json& host = status["host"];
  if (status["enabled"] == true && host.is_string() && !host.get_ref<const std::string&>().empty()) {
    if (auto port = route_port(status["port"])) {
      std::string h = host.get<std::string>();
      if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
      routes.emplace_back(format_text("http://{}:{}", h, *port));
    }
  }
  // The entry without an address is added unconditionally, so the list is never empty even with no
  // proxy and no core.
  routes.emplace_back(std::nullopt);
  const auto& running_core_mixed_port = services(app).core.running_core_mixed_port;
  if (const auto port = running_core_mixed_port ? running_core_mixed_port(app) : std::nullopt) {
    if (*port != 0) {
      sd::Route core = format_text("http://127.0.0.1:{}", *port);
      // The system proxy often points at the core itself. In that case both addresses have the
      // same text, and the second is left out to avoid trying one route twice.
      if (std::find(routes.begin(), routes.end(), core) == routes.end()) routes.push_back(std::move(core));
    }
  }
  return routes;
}

// --- Fetch and refresh --------------------------------------------------------------

Task<Result<json>> fetch_subscription(App& app, std::string text) {
  if (text.size() > kMaxRecognisedInput) co_return failure(profiles::kProfileTooLarge);
  // Two levels of result: an empty outer value means the text is not inline content and is treated
  // as a URL below, while an inner error means it was recognised as inline but could not be used.
  auto inline_result = co_await blocking(app, [&] { return profiles::subscription_content::inline_content(text); });
  if (inline_result) {
    if (!*inline_result) co_return failure(inline_result->error());
    co_return json{{"success", true}, {"content", std::move(**inline_result)}, {"sourceType", "inline"}};
  }
  auto prepared = co_await blocking(app, [&]() -> Result<std::pair<std::string, std::vector<sd::Route>>> {
    auto ua = net::user_agents::safe_subscription_user_agent();
    if (!ua) return fail(ua.error());
    return std::pair{std::move(*ua), subscription_routes(app)};
  });
  // Trouble with the app's own data ends in an error. A bad URL or a failed download is an
  // expected outcome, so it comes back as a failure reply with a message to show.
  if (!prepared) co_return fail(prepared.error());
  auto url = sd::normalize_url(text);
  if (!url) co_return failure(url.error());

  auto downloaded = co_await blocking(app, [&] {
    // The control is built inside the closure, so it lives exactly as long as the download that
    // uses it.
    sd::DownloadControl control(sd::Limits{}.deadline);
    return sd::download(*url, prepared->second, prepared->first, control);
  });
  if (!downloaded) co_return failure(downloaded.error());
  const auto quota = profiles::subscription_info_from_headers(downloaded->headers);
  co_return json{
      {"success", true}, {"content", std::move(downloaded->content)}, {"subscriptionInfo", profiles::to_json(quota)}};
}

// Finds the profile, downloads its text, stores it and, if the profile is active, refreshes the
// core. The manual command and the scheduler both come through here, and the attempt times are
// left to the scheduler.
Task<Result<json>> refresh_subscription_by_path(App& app, AppState& state, std::string path) {
  auto found = co_await blocking(app, [&]() -> Result<std::optional<profiles::SubscriptionMeta>> {
    auto resolved = profiles::resolve_subscription_path(path);
    if (!resolved) return fail(resolved.error());
    if (!*resolved) return std::optional<profiles::SubscriptionMeta>();
    auto list = profiles::read_subscriptions();
    if (!list) return fail(list.error());
    for (auto& m : *list)
      if (m.path == **resolved) return std::optional<profiles::SubscriptionMeta>(std::move(m));
    return std::optional<profiles::SubscriptionMeta>();
  });
  if (!found) co_return fail(found.error());
  if (!*found) co_return failure(kNoSubscriptionInfo);
  // This refers into found, which stays in the coroutine's frame, so it is valid across all the
  // awaits below.
  const profiles::SubscriptionMeta& profile = **found;
  if (is_local(profile.url))
    co_return json{{"success", true}, {"filePath", profile.path}, {"message", "本地配置无需刷新"}};

  auto reply = co_await fetch_subscription(app, *profile.url);
  // A failed download is handed back before anything is written, so the stored profile keeps its
  // previous text and quota.
  if (!reply) co_return reply;
  if ((*reply)["success"] != true) co_return reply;

  // Text and quota are stored together or not at all.
  auto stored = co_await blocking(app, [&]() -> VoidResult {
    // The closure reads the text in place inside reply, which is not changed until the store has
    // finished.
    const auto content = reply->find("content");
    if (content == reply->end() || !content->is_string()) return {};
    const auto info = reply->find("subscriptionInfo");
    return profiles::store_refreshed_subscription(profile.path, content->get_ref<const std::string&>(),
                                                  info == reply->end() ? nullptr : &*info);
  });
  if (!stored) co_return failure("订阅已下载，但保存失败: " + stored.error());

  // The core is looked at only after the new text is stored, since a refresh before that would
  // work from the old one.
  const auto active = co_await blocking(app, [&] { return profiles::current_active_config(state); });
  json report;
  if (active && *active == profile.path) {
    report = co_await refresh_active_config(app, state);
  } else {
    report = skipped_reload("not-active-config");
  }
  (*reply)["runtimeReload"] = std::move(report);
  (*reply)["filePath"] = profile.path;
  co_return reply;
}

// --- Scheduler ----------------------------------------------------------------------

SchedulerTimings scheduler_timings() {
  SchedulerTimings t;
#ifdef QUORVI_TEST_HOOKS
  // Test builds can shorten the waits with three numbers in milliseconds: "100,50,10" waits 100
  // first, pauses 50 between passes and counts 10 as a minute. All three must parse and fit or the
  // defaults stay. A pause above 0 keeps the loop from spinning, and a minute above 0 is needed
  // because the due check divides by it.
  if (const char* v = std::getenv("QUORVI_TEST_SCHEDULER_MS"); v && *v) {
    long first = 0, pause = 0, minute = 0;
    if (std::sscanf(v, "%ld,%ld,%ld", &first, &pause, &minute) == 3 && first >= 0 && pause > 0 && minute > 0) {
      t.first = std::chrono::milliseconds(first);
      t.pause = std::chrono::milliseconds(pause);
      t.minute = std::chrono::milliseconds(minute);
    }
  }
#endif
  return t;
}

// Lists the profiles whose stored update time is at least one interval old. With 60000 ms to the
// minute, an interval of 60 is due after 3600000 ms; an interval of 0 means no automatic updates.
Result<std::vector<profiles::SubscriptionMeta>> due_auto_update_subscriptions() {
  const std::uint64_t now = base::clock::now_millis();
  const auto unit = static_cast<std::uint64_t>(scheduler_timings().minute.count());
  auto list = profiles::read_subscriptions();
  if (!list) return fail(list.error());
  std::vector<profiles::SubscriptionMeta> due;
  for (auto& m : *list) {
    if (m.update_interval == 0 || is_local(m.url)) continue;
    // A profile with no update time, or one that does not parse, counts as last updated at 0 and
    // so is due right away.
    const std::uint64_t last = m.last_updated ? base::text_util::parse_u64(*m.last_updated).value_or(0) : 0;
    const std::uint64_t elapsed = now > last ? now - last : 0;
    // The division tests for overflow before multiplying. Too large an interval becomes the
    // longest possible wait, where a wrapped product could make the profile due at once.
    const std::uint64_t needed = m.update_interval > UINT64_MAX / unit ? UINT64_MAX : m.update_interval * unit;
    if (elapsed >= needed) due.push_back(std::move(m));
  }
  return due;
}

// Each call starts another endless loop, so this is to be called once per App, and the App must
// outlive the task.
void start_subscription_scheduler(App& app) { app.runtime().spawn(scheduler_task(app), "subscription scheduler"); }

// --- Dispatch -----------------------------------------------------------------------

namespace {

using app::compat::CompatCall;
using app::compat::value;

Task<Result<json>> get_subscriptions_method(CompatCall& c) {
  auto list = co_await blocking(c.app, [] { return profiles::read_subscriptions(); });
  if (!list) co_return fail(list.error());
  co_return profiles::to_json(*list);
}
// This wrapper and those like it return the inner task without awaiting it. The references they
// pass on point into the CompatCall, which dispatch_compat_call keeps alive until the reply is
// there.
Task<Result<json>> get_subscription_url_method(CompatCall& c) { return get_subscription_url(c.app, c.args); }
Task<Result<json>> save_subscription_method(CompatCall& c) { return save_subscription(c.app, c.args); }
Task<Result<json>> edit_subscription_method(CompatCall& c) { return edit_subscription(c.app, c.state, c.args); }
Task<Result<json>> update_subscription_method(CompatCall& c) { return update_subscription(c.app, c.state, c.args); }
Task<Result<json>> delete_subscription_method(CompatCall& c) { return delete_subscription(c.app, c.state, c.args); }
Task<Result<json>> save_subscription_order_method(CompatCall& c) { return save_subscription_order(c.app, c.args); }
Task<Result<json>> get_subscription_overrides_method(CompatCall& c) {
  return get_subscription_overrides(c.app, c.args);
}
Task<Result<json>> set_subscription_overrides_method(CompatCall& c) {
  return set_subscription_overrides(c.app, c.state, c.args);
}
Task<Result<json>> get_subscription_update_interval_method(CompatCall& c) {
  return get_subscription_update_interval(c.app, c.args);
}
Task<Result<json>> set_subscription_update_interval_method(CompatCall& c) {
  return set_subscription_update_interval(c.app, c.state, c.args);
}
Task<Result<json>> fetch_subscription_method(CompatCall& c) {
  // fetch_subscription takes its text by value, so the coroutine owns this temporary string and
  // does not depend on it after the wrapper returns.
  return fetch_subscription(c.app, text_or_empty(c.args, 0));
}
Task<Result<json>> refresh_subscription_method(CompatCall& c) {
  return refresh_subscription_by_path(c.app, c.state, text_or_empty(c.args, 0));
}

// Sorted by byte value, where capitals and the dash come before small letters: getSubscriptionUrl
// stands before getSubscriptions. The update command is listed under two spellings that lead to
// the same wrapper.
constexpr app::compat::Method kMethods[] = {
    {"deleteSubscription", value<delete_subscription_method>},
    {"editSubscription", value<edit_subscription_method>},
    {"fetchSubscription", value<fetch_subscription_method>},
    {"getSubscriptionOverrides", value<get_subscription_overrides_method>},
    {"getSubscriptionUpdateInterval", value<get_subscription_update_interval_method>},
    {"getSubscriptionUrl", value<get_subscription_url_method>},
    {"getSubscriptions", value<get_subscriptions_method>},
    {"refreshSubscription", value<refresh_subscription_method>},
    {"saveSubscription", value<save_subscription_method>},
    {"saveSubscriptionOrder", value<save_subscription_order_method>},
    {"setSubscriptionOverrides", value<set_subscription_overrides_method>},
    {"setSubscriptionUpdateInterval", value<set_subscription_update_interval_method>},
    {"update-subscription", value<update_subscription_method>},
    {"updateSubscription", value<update_subscription_method>},
};
// A new entry in the wrong place stops the build here.
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"subscription_commands", kMethods};

}  // namespace

Task<Result<json>> dispatch_compat_call(App& app, AppState& state, std::string method, json args) {
  // The call owns the method name and arguments and lives in this coroutine's frame, which is what
  // lets the wrappers and the coroutines behind them work with references.
  CompatCall call{app, state, "main", std::move(method), std::move(args)};
  auto reply = co_await app::compat::dispatch(kFamily, call, "Unsupported subscription method: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(reply->value());
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::profiles::subscription_commands
