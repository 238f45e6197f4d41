/*
 * Carries out the shell's desktop work on Linux and exposes it to the page through one table of
 * named handlers. The functions in the upper part do the work on windows, the autostart entry, the
 * lightweight timer and the proxy variables; the handlers below read their arguments, call those
 * functions or the settings store, and wrap the outcome in a JSON reply. Blocking work is handed
 * to the pool and awaited, while window requests go through App. Settings hold the lasting state;
 * the one piece of changing state in memory is the timer generation, which showing the main window
 * and entering lightweight mode both advance to void a pending timer.
 */
#include "desktop/platform.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/events.hpp"
#include "desktop/appearance.hpp"
#include "desktop/process_icons.hpp"
#include "desktop/deep_link.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "net/proxy_env.hpp"

namespace quorvi::desktop::platform {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Written true by enter_lightweight_mode and false by show_main_window; get_lightweight_settings
// reports it to the page as "active".
constexpr std::string_view kLightweightActiveKey = "lightweightModeActive";

// A setting as read here: the stored value, or `fallback` when it was never written
// or the read failed.
json read_setting(std::string_view key, const json& fallback) {
  auto value = storage::setting(key, fallback);
  return value ? std::move(*value) : fallback;
}

// The type is checked first because get<bool>() throws on any other JSON type. A stored 1 or
// "true" therefore counts as false.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Folds a failed query into false. Callers must be content with that: lightweight_timer, for one,
// treats a window whose visibility cannot be read as not visible and goes on to hide it.
Task<bool> query(App& app, const std::string& label, WindowQuery what) {
  auto answer = co_await app.window_query(label, what);
  co_return answer.value_or(false);
}

}  // namespace

// --- Main window -------------------------------------------------------------------

Task<void> show_main_window(App& app) {
  // Comes before the first suspension, so a timer that wakes while the setting is being stored
  // already finds a newer generation and does not hide the window being shown.
  cancel_auto_lightweight_timer();
  co_await app.runtime().run_blocking([] { (void)storage::set_setting(kLightweightActiveKey, false); });
  const std::string label(kMainWindow);
  // Checked after the store, so the active flag is cleared even when there is no main window to
  // show.
  if (!app.has_window(label)) co_return;
  (void)co_await app.window_action(label, WindowAction::show);
  (void)co_await app.window_action(label, WindowAction::unminimize);
  (void)co_await app.window_action(label, WindowAction::focus);
}

Task<void> hide_main_window(App& app) {
  const std::string label(kMainWindow);
  if (!app.has_window(label)) co_return;
  (void)co_await app.window_action(label, WindowAction::hide);
}

// The label is taken by value so that it lives in the coroutine's frame and stays valid across
// both awaits; a reference to a caller's temporary could dangle.
Task<json> window_state_payload(App& app, std::string label) {
  const bool maximized = co_await query(app, label, WindowQuery::maximized);
  const bool fullscreen = co_await query(app, label, WindowQuery::fullscreen);
  co_return json{{"fullScreen", fullscreen},
                 {"isFullscreen", fullscreen},
                 {"isMaximized", maximized},
                 {"maximized", maximized},
                 {"success", true}};
}

Task<void> emit_window_state(App& app, std::string label) {
  app.emit(app::events::kWindowStateChanged, co_await window_state_payload(app, std::move(label)));
}

std::string_view window_paint_script() {
  // Reading offsetHeight makes the page lay itself out at once with the temporary transform in
  // place. The next animation frame clears the inline transform and sends a second resize, then
  // focus. The catch blocks keep exceptions raised by the script's own statements from surfacing
  // in the page.
  return "(function(){try{var r=document.documentElement;if(!r)return;r.style.transform='translateZ(0)';"
         "void(document.body&&document.body.offsetHeight);window.dispatchEvent(new Event('resize'));"
         "requestAnimationFrame(function(){try{r.style.transform='';window.dispatchEvent(new Event('resize'));"
         "try{window.dispatchEvent(new Event('focus'));}catch(e){}}catch(e){}});}catch(e){}})();";
}

Task<void> kick_window_paint(App& app, std::string label, bool show_and_focus) {
  // Showing a minimised window could disturb the user's choice, so that step is skipped, but the
  // script runs either way. A failed query reads as not minimised, and the window is then shown
  // and focused if that was asked for.
  const bool minimized = co_await query(app, label, WindowQuery::minimized);
  if (show_and_focus && !minimized) {
    (void)co_await app.window_action(label, WindowAction::show);
    (void)co_await app.window_action(label, WindowAction::focus);
  }
  (void)co_await app.window_eval(label, std::string(window_paint_script()));
}

// --- Autostart ---------------------------------------------------------------------

namespace {

constexpr std::string_view kAutoStartKey = "autoStart";

// $HOME as text, or the lookup error's text.
Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return fail("environment variable not found");
  if (!base::json_text::is_valid_utf8(home)) return fail("environment variable was not valid unicode");
  return std::string(home);
}

fs::path autostart_entry(const std::string& home) { return fs::path(home) / ".config/autostart/quorvi.desktop"; }

}  // namespace

std::string autostart_entry_text(std::string_view executable) {
  return "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=\"" + std::string(executable) +
         "\" --autostart\nX-GNOME-Autostart-enabled=true\n";
}

VoidResult set_autostart(App&, bool enabled) {
  // The preference is stored before the entry is touched. If a later step fails, the setting
  // already holds the new value while the file does not match; the next autostart_enabled call
  // stores what the file says.
  if (auto stored = storage::set_setting(kAutoStartKey, enabled); !stored) return stored;
  auto home = home_dir();
  if (!home) return fail(home.error());
  const fs::path entry = autostart_entry(*home);
  if (enabled) {
    auto exe = desktop::deep_link::current_executable();
    if (!exe) return fail(exe.error());
    std::error_code ec;
    // The autostart folder may not exist yet in a new home. A folder that is already there is not
    // an error for create_directories.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return fail(ec.message());
    return base::fs_util::write_file_atomic(entry, autostart_entry_text(*exe), 0644);
  }
  std::error_code ec;
  fs::remove(entry, ec);  // a failed removal is not reported
  return {};
}

bool autostart_enabled(App&) {
  auto home = home_dir();
  if (!home) return is_true(read_setting(kAutoStartKey, false));
  std::error_code ec;
  // The file decides, not the setting: if the user deletes the entry by hand, the next call
  // returns false and stores false. Links are not followed, so a dangling symlink counts as
  // present, and a lookup that fails for another reason counts as absent.
  const bool exists = fs::symlink_status(autostart_entry(*home), ec).type() != fs::file_type::not_found && !ec;
  (void)storage::set_setting(kAutoStartKey, exists);
  return exists;
}

// Works on ASCII by hand, so the result does not depend on the locale. "Clash:" gives "clash",
// while "my app" gives none because of the inner space; bytes of non-ASCII letters are refused the
// same way.
std::optional<std::string> normalized_protocol_scheme(std::string_view text) {
  std::string_view scheme = base::text_util::trim_unicode_whitespace(text);
  while (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  while (!scheme.empty() && scheme.back() == '/') scheme.remove_suffix(1);
  if (scheme.empty()) return std::nullopt;
  std::string out;
  for (char c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// --- Lightweight mode --------------------------------------------------------------

namespace {

std::mutex g_timer_mutex;
// Identifies the timer that may still act. Timers are not stopped: each sleeps to its end and
// compares the number it was given with this one. If a timer was armed with 5 and a cancel moved
// the counter to 6, it wakes, sees the difference and ends.
std::uint64_t g_timer_generation = 0;  // guarded by g_timer_mutex

// Increments and reads under one lock, so the value returned belongs to this call and not to a
// concurrent one. At the maximum the counter stays put instead of wrapping round to numbers that
// old timers may hold.
std::uint64_t advance_generation() {
  std::lock_guard lock(g_timer_mutex);
  if (g_timer_generation != std::numeric_limits<std::uint64_t>::max()) ++g_timer_generation;
  return g_timer_generation;
}

std::uint64_t current_generation() {
  std::lock_guard lock(g_timer_mutex);
  return g_timer_generation;
}

Task<void> lightweight_timer(App& app, std::uint64_t delay_seconds, std::uint64_t generation) {
  co_await sleep_for(std::chrono::seconds(delay_seconds));
  // The generation is compared only after the sleep, since any cancel or new timer during the wait
  // must win. The window is looked up after that too, because it may have gone or become visible
  // in the meantime.
  if (current_generation() != generation) co_return;
  const std::string label(kMainWindow);
  if (!app.has_window(label)) co_return;
  if (co_await query(app, label, WindowQuery::visible)) co_return;
  // Entering advances the generation again, which does this timer no harm as its own check is
  // already behind it. Nobody awaits a reply here, so a failure goes to stderr.
  if (auto entered = co_await enter_lightweight_mode(app); !entered) {
    std::fprintf(stderr, "[lightweight] auto enter failed: %s\n", entered.error().c_str());
  }
}

}  // namespace

std::uint64_t lightweight_delay_seconds(const json& stored) {
  constexpr std::uint64_t kDefault = 60;
  // The unsigned case has to come first: is_number_integer() is also true for unsigned values, and
  // one above the int64 range would be misread as signed. Examples: 5 gives 10, 1000 gives 600, -3
  // gives 60, and 45.5 or "90" gives 60.
  if (stored.is_number_unsigned()) return std::clamp<std::uint64_t>(stored.get<std::uint64_t>(), 10, 600);
  if (stored.is_number_integer()) {
    const auto value = stored.get<std::int64_t>();
    return value < 0 ? kDefault : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(value), 10, 600);
  }
  return kDefault;
}

void cancel_auto_lightweight_timer() { (void)advance_generation(); }

void schedule_auto_lightweight_timer(App& app) {
  const std::uint64_t delay = lightweight_delay_seconds(read_setting("lightweightModeDelay", 60));
  // Returns before the generation moves, so this call neither arms a timer nor voids one armed
  // earlier.
  if (!is_true(read_setting("autoEnterLightweightMode", false))) return;
  // The number is taken before the task is spawned and passed in by value. If the task read the
  // counter itself once it ran, a cancel made in between would be missed.
  const std::uint64_t generation = advance_generation();
  app.runtime().spawn(lightweight_timer(app, delay, generation), "lightweight timer");
}

// Voids the pending timer, stores the flag, then hides, in that order. A failed store returns
// before the hide, so the window stays on screen when the mode could not be recorded.
Task<Result<json>> enter_lightweight_mode(App& app) {
  cancel_auto_lightweight_timer();
  auto stored = co_await app.runtime().run_blocking([] { return storage::set_setting(kLightweightActiveKey, true); });
  if (!stored) co_return fail(stored.error());
  co_await hide_main_window(app);
  // The helper service that would keep the core after the UI exits does not exist on
  // this platform, so the UI process stays and keeps the core.
  co_return json{
      {"message", "已进入托盘轻量模式（Sidecar 模式下保留 UI 进程以维持内核）"}, {"mode", "tray"}, {"success", true}};
}

// --- System proxy ------------------------------------------------------------------

VoidResult set_system_proxy_with_options(App&, bool enabled, bool persist) {
  // Refused before anything is changed: neither the environment nor the stored preference is
  // touched.
  if (enabled) return fail(std::string(kSystemProxyUnsupported));
  net::proxy_env::clear_proxy_variables();
  if (persist) return storage::set_setting("systemProxyEnabled", false);
  return {};
}

Task<VoidResult> switch_system_proxy(App& app, bool enabled, bool persist) {
  if (enabled) co_return fail(std::string(kSystemProxyUnsupported));
  // Environment variables belong to the whole process, and changing them is not thread-safe, so
  // this hops to the main thread instead of using the pool. The variables are cleared whatever
  // `persist` says, and they stay cleared if the store that follows fails.
  co_await app.run_on_main([] { net::proxy_env::clear_proxy_variables(); });
  if (!persist) co_return VoidResult{};
  co_return co_await app.runtime().run_blocking([] { return storage::set_setting("systemProxyEnabled", false); });
}

// Reports the stored preference only; neither the environment nor the desktop's proxy settings are
// consulted, hence the null host and port and the source "stored".
json system_proxy_status(App&) {
  return json{{"enabled", is_true(read_setting("systemProxyEnabled", false))},
              {"host", nullptr},
              {"port", nullptr},
              {"source", "stored"},
              {"success", true}};
}

}  // namespace quorvi::desktop::platform

// --- Helpers for the open commands ---------------------------------------------------

namespace quorvi::desktop::platform {

VoidResult open_file_location(App& app, std::string_view path) {
  const fs::path p{std::string(path)};
  if (!p.has_relative_path()) return {};  // the root (or nothing) has no parent
  const fs::path parent = p.parent_path();
  // A bare name such as "b.txt" has an empty parent and ends here as a success with nothing
  // opened. "/a/b.txt" opens "/a", and a trailing slash counts as an empty last component, so
  // "/a/b/" opens "/a/b".
  if (parent.empty()) return {};
  return app.open_path(base::fs_util::path_string(parent));
}

// --- The compat family -------------------------------------------------------------

namespace {

using app::compat::arg_bool;
using app::compat::arg_string;
using app::compat::CompatCall;
using app::compat::Method;

json empty_success() { return app::compat::success(json::object()); }

// Runs a blocking function on the pool. The handlers pass lambdas that capture their locals by
// reference, which holds only because they await the result at once: the suspended coroutine keeps
// those locals alive. Do not start such a call and return without awaiting it.
template <class F>
auto on_pool(App& app, F fn) {
  return app.runtime().run_blocking(std::move(fn));
}

Task<Result<Reply>> quit_app(CompatCall& call) {
  call.app.request_exit(0);
  co_return Reply(empty_success());
}

Task<Result<Reply>> get_platform(CompatCall&) { co_return Reply(json("linux")); }

Task<Result<Reply>> supports_advanced_backdrop(CompatCall&) {
  co_return Reply(json{{"success", true}, {"supported", false}});
}

Task<Result<Reply>> navigate_to(CompatCall& call) {
  // Without a usable argument the target is the empty string, which is still emitted and echoed in
  // the reply.
  const std::string target = arg_string(call.args, 0).value_or("");
  call.app.emit(app::events::kNavigateTo, target);
  co_return Reply(json{{"success", true}, {"target", target}});
}

Task<Result<Reply>> get_icon_data_url(CompatCall& call) {
  auto name = arg_string(call.args, 0);
  if (!name) co_return Reply(json(nullptr));
  auto path = arg_string(call.args, 1);
  // The optional string_view points into `path`, which stays alive in this frame until the pool
  // call has finished. Having no name and finding no icon both answer null rather than an error.
  auto url = co_await on_pool(call.app, [&name, &path] {
    return process_icons::process_icon_data_url(*name, path ? std::optional<std::string_view>(*path) : std::nullopt);
  });
  co_return Reply(url ? json(std::move(*url)) : json(nullptr));
}

// --- Window

Task<VoidResult> window_do(CompatCall& call, WindowAction action) {
  co_return co_await call.app.window_action(call.window, action);
}

// Acts on the window named by the call and reports the first action that fails, so focus is not
// tried after a failed show. show_main_window, in contrast, is tied to kMainWindow and ignores
// failures.
Task<Result<Reply>> show_window(CompatCall& call) {
  if (auto r = co_await window_do(call, WindowAction::show); !r) co_return fail(std::move(r.error()));
  if (auto r = co_await window_do(call, WindowAction::focus); !r) co_return fail(std::move(r.error()));
  co_return Reply(empty_success());
}

// The action is a template parameter so that each instantiation is a plain function with the
// handler signature, which can stand directly in kMethods.
template <WindowAction Action>
Task<Result<Reply>> simple_window_action(CompatCall& call) {
  if (auto r = co_await window_do(call, Action); !r) co_return fail(std::move(r.error()));
  co_return Reply(empty_success());
}

Task<Result<Reply>> toggle_maximize(CompatCall& call) {
  // Asks the window directly instead of using query(), because a failure read as false would pick
  // maximize for a window whose state is unknown.
  auto maximized = co_await call.app.window_query(call.window, WindowQuery::maximized);
  if (!maximized) co_return fail(std::move(maximized.error()));
  const WindowAction action = *maximized ? WindowAction::unmaximize : WindowAction::maximize;
  if (auto r = co_await window_do(call, action); !r) co_return fail(std::move(r.error()));
  // Under a window manager the change lands a moment after the request: the record is
  // read once it shows (or after half a second), so it does not report the old state.
  for (int i = 0; i < 20; ++i) {
    // Leaves the loop as soon as the state differs from the one before the request, or when the
    // query fails. With 20 rounds of 25 ms the wait ends after about 500 ms even if the window
    // manager ignores the request, and the record then shows whatever state is current.
    auto now = co_await call.app.window_query(call.window, WindowQuery::maximized);
    if (!now || *now != *maximized) break;
    co_await sleep_for(std::chrono::milliseconds(25));
  }
  json state = co_await window_state_payload(call.app, call.window);
  co_await emit_window_state(call.app, call.window);
  co_return Reply(std::move(state));
}

Task<Result<Reply>> close_window(CompatCall& call) {
  auto stored = co_await on_pool(call.app, [] { return storage::setting("minimizeToTray", true); });
  if (!stored) co_return fail(std::move(stored.error()));
  // Only a stored boolean false really closes the window. A missing value or one of another type
  // hides it, the same rule get_minimize_to_tray reports. If the setting cannot be read, the
  // handler returns the error and leaves the window alone.
  const bool close = stored->is_boolean() && !stored->get<bool>();
  if (auto r = co_await window_do(call, close ? WindowAction::close : WindowAction::hide); !r) {
    co_return fail(std::move(r.error()));
  }
  co_return Reply(empty_success());
}

Task<Result<Reply>> get_window_state(CompatCall& call) {
  co_return Reply(co_await window_state_payload(call.app, call.window));
}

Task<Result<Reply>> get_minimize_to_tray(CompatCall& call) {
  auto stored = co_await on_pool(call.app, [] { return storage::setting("minimizeToTray", true); });
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Reply(json(!(stored->is_boolean() && !stored->get<bool>())));
}

Task<Result<Reply>> set_minimize_to_tray(CompatCall& call) {
  const json* arg = app::compat::arg_value(call.args, 0);
  // A missing or non-boolean argument counts as true, matching the default used when reading. The
  // reply is the value that was stored, so the page sees what its argument became.
  const bool value = arg && arg->is_boolean() ? arg->get<bool>() : true;
  auto stored = co_await on_pool(call.app, [value] { return storage::set_setting("minimizeToTray", value); });
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Reply(json(value));
}

// --- Autostart, silent start, schemes

Task<Result<Reply>> get_auto_start(CompatCall& call) {
  // This read also belongs on the pool: autostart_enabled checks the disk and writes the
  // `autoStart` setting.
  co_return Reply(json(co_await on_pool(call.app, [&call] { return autostart_enabled(call.app); })));
}

Task<Result<Reply>> set_auto_start(CompatCall& call) {
  const bool enabled = arg_bool(call.args, 0);
  auto done = co_await on_pool(call.app, [&call, enabled] { return set_autostart(call.app, enabled); });
  if (!done) co_return fail(std::move(done.error()));
  co_return Reply(json(enabled));
}

Task<Result<Reply>> get_silent_start(CompatCall& call) {
  auto stored = co_await on_pool(call.app, [] { return storage::setting("silentStart", false); });
  if (!stored) co_return fail(std::move(stored.error()));
  // The stored value is passed on as it is, without is_true, so a value of another type reaches
  // the page unchanged.
  co_return Reply(json{{"silentStart", std::move(*stored)}, {"success", true}});
}

Task<Result<Reply>> set_silent_start(CompatCall& call) {
  const bool enabled = arg_bool(call.args, 0);
  auto stored = co_await on_pool(call.app, [enabled] { return storage::set_setting("silentStart", enabled); });
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Reply(empty_success());
}

// A missing argument and a rejected scheme give the same error. Callers use the normalised text
// from here on, both for the desktop call and as "protocol" in the reply.
Result<std::string> scheme_arg(const CompatCall& call) {
  auto text = arg_string(call.args, 0);
  auto scheme = text ? normalized_protocol_scheme(*text) : std::nullopt;
  if (!scheme) return fail("missing protocol scheme");
  return std::move(*scheme);
}

// Two kinds of failure are kept apart: a bad argument fails the call itself, while a failed
// registration is a normal reply with "success" false, the error text and the scheme.
// unregister_protocol and is_protocol_registered follow the same split.
Task<Result<Reply>> register_protocol(CompatCall& call) {
  auto scheme = scheme_arg(call);
  if (!scheme) co_return fail(std::move(scheme.error()));
  auto done = co_await on_pool(call.app, [&scheme] { return deep_link::register_scheme(*scheme); });
  if (!done) {
    co_return Reply(json{{"error", done.error()}, {"protocol", *scheme}, {"registered", false}, {"success", false}});
  }
  co_return Reply(json{{"protocol", *scheme}, {"registered", true}, {"success", true}});
}

Task<Result<Reply>> unregister_protocol(CompatCall& call) {
  auto scheme = scheme_arg(call);
  if (!scheme) co_return fail(std::move(scheme.error()));
  auto done = co_await on_pool(call.app, [&scheme] { return deep_link::unregister_scheme(*scheme); });
  if (!done) co_return Reply(json{{"error", done.error()}, {"protocol", *scheme}, {"success", false}});
  co_return Reply(json{{"protocol", *scheme}, {"registered", false}, {"success", true}});
}

Task<Result<Reply>> is_protocol_registered(CompatCall& call) {
  auto scheme = scheme_arg(call);
  if (!scheme) co_return fail(std::move(scheme.error()));
  auto answer = co_await on_pool(call.app, [&scheme] { return deep_link::is_scheme_registered(*scheme); });
  if (!answer) {
    // "registered" is false here only because the answer is unknown; "success" tells this case
    // from a scheme that was checked and found not registered.
    co_return Reply(json{{"error", answer.error()}, {"protocol", *scheme}, {"registered", false}, {"success", false}});
  }
  co_return Reply(json{{"protocol", *scheme}, {"registered", *answer}, {"success", true}});
}

// --- Lightweight mode

Task<Result<Reply>> enter_lightweight(CompatCall& call) {
  // The helper service that would let the UI exit while the core keeps running does
  // not exist on this platform, so the mode is always the tray mode.
  auto reply = co_await enter_lightweight_mode(call.app);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Reply(std::move(*reply));
}

Task<Result<Reply>> get_lightweight_settings(CompatCall& call) {
  // All three settings are read in one pool job, and the first failure ends it. The return type is
  // spelled out because the lambda returns both errors and plain JSON, from which no single type
  // could be deduced.
  auto settings = co_await on_pool(call.app, []() -> Result<json> {
    auto auto_enter = storage::setting("autoEnterLightweightMode", false);
    if (!auto_enter) return fail(std::move(auto_enter.error()));
    auto delay = storage::setting("lightweightModeDelay", 60);
    if (!delay) return fail(std::move(delay.error()));
    auto active = storage::setting(kLightweightActiveKey, false);
    if (!active) return fail(std::move(active.error()));
    // The delay passes through the same clamping as the timer's, so the page is shown the value
    // the timer would use: a stored 5 appears as 10.
    return json{{"active", is_true(*active)},
                {"autoEnter", is_true(*auto_enter)},
                {"delay", lightweight_delay_seconds(*delay)}};
  });
  if (!settings) co_return fail(std::move(settings.error()));
  co_return Reply(json{{"settings", std::move(*settings)}, {"success", true}});
}

// Takes over only the fields that have a usable type and ignores the rest, so the page may send
// one field alone. A timer that is already running keeps the delay it was spawned with.
Task<Result<Reply>> set_lightweight_settings(CompatCall& call) {
  const json* arg = app::compat::arg_value(call.args, 0);
  json values = json::object();
  if (arg && arg->is_object()) {
    if (auto a = arg->find("autoEnter"); a != arg->end() && a->is_boolean()) values["autoEnterLightweightMode"] = *a;
    if (auto d = arg->find("delay"); d != arg->end() && (d->is_number_unsigned() || d->is_number_integer())) {
      // A negative delay is dropped here, because lightweight_delay_seconds would turn it into 60
      // and overwrite the stored value. So -5 changes nothing, while 5 is stored as 10 and 900 as
      // 600.
      const bool negative = d->is_number_integer() && !d->is_number_unsigned() && d->get<std::int64_t>() < 0;
      if (!negative) values["lightweightModeDelay"] = lightweight_delay_seconds(*d);
    }
  }
  // With nothing usable in the argument, no write is made and the call still succeeds. Otherwise
  // both values go to the store in a single call.
  if (!values.empty()) {
    auto stored = co_await on_pool(call.app, [&values] { return storage::write_settings(values); });
    if (!stored) co_return fail(std::move(stored.error()));
  }
  co_return Reply(empty_success());
}

// --- System proxy

Task<Result<Reply>> get_proxy_status(CompatCall& call) {
  // A failed read is returned as an error here, whereas system_proxy_status falls back to false
  // and still answers with a full record.
  auto stored = co_await on_pool(call.app, [] { return storage::setting("systemProxyEnabled", false); });
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Reply(json(is_true(*stored)));
}

Task<Result<Reply>> get_system_proxy_status(CompatCall& call) {
  co_return Reply(co_await on_pool(call.app, [&call] { return system_proxy_status(call.app); }));
}

// --- Loopback stubs: exemptions exist only on another operating system, so the list
// is always empty and storing one keeps nothing.

json loopback_count() { return json{{"count", 0}, {"success", true}}; }

Task<Result<Reply>> loopback_get_apps(CompatCall&) {
  co_return Reply(json{{"apps", json::array()}, {"exempt", 0}, {"isAdmin", false}, {"success", true}, {"total", 0}});
}
// Serves the add, remove, clear and save names alike, since each of them changes nothing and
// answers a count of 0.
Task<Result<Reply>> loopback_store(CompatCall&) { co_return Reply(loopback_count()); }
Task<Result<Reply>> loopback_exempt_all(CompatCall&) {
  co_return Reply(app::compat::failure("Loopback 仅支持 Windows"));
}
Task<Result<Reply>> loopback_open_tool(CompatCall&) {
  co_return Reply(app::compat::failure("未找到 EnableLoopback.exe，请确认工具已随应用安装"));
}
Task<Result<Reply>> loopback_tool_available(CompatCall&) {
  co_return Reply(json{{"available", false}, {"success", true}});
}

namespace ap = appearance;

// clang-format off
constexpr Method kMethods[] = {
    {"appQuit", quit_app},
    {"clearCustomBackground", ap::clear_custom_background},
    {"closeWindow", close_window},
    {"enterLightweightMode", enter_lightweight},
    {"get-minimize-to-tray", get_minimize_to_tray},
    {"getAppearanceMode", ap::get_appearance_mode},
    {"getAutoLaunchState", get_auto_start},
    {"getAutoStart", get_auto_start},
    {"getCustomBackground", ap::get_custom_background},
    {"getIconDataURL", get_icon_data_url},
    {"getLightweightModeSettings", get_lightweight_settings},
    {"getMinimizeToTray", get_minimize_to_tray},
    {"getPlatform", get_platform},
    {"getProxyStatus", get_proxy_status},
    {"getSilentStart", get_silent_start},
    {"getSystemProxyStatus", get_system_proxy_status},
    {"getTheme", ap::get_theme},
    {"getThemeColor", ap::get_theme_color},
    {"getWindowState", get_window_state},
    {"hideWindow", simple_window_action<WindowAction::hide>},
    {"isDefaultProtocolClient", is_protocol_registered},
    {"isProtocolRegistered", is_protocol_registered},
    {"loadPage", navigate_to},
    {"loopback.addExemption", loopback_store},
    {"loopback.clearAll", loopback_store},
    {"loopback.exemptAll", loopback_exempt_all},
    {"loopback.getApps", loopback_get_apps},
    {"loopback.launchEnableLoopback", loopback_open_tool},
    {"loopback.openTool", loopback_open_tool},
    {"loopback.removeExemption", loopback_store},
    {"loopback.saveConfig", loopback_store},
    {"loopback.toolAvailable", loopback_tool_available},
    {"loopback:add-exemption", loopback_store},
    {"loopback:clear-all", loopback_store},
    {"loopback:exempt-all", loopback_exempt_all},
    {"loopback:get-apps", loopback_get_apps},
    {"loopback:open-tool", loopback_open_tool},
    {"loopback:remove-exemption", loopback_store},
    {"loopback:save-config", loopback_store},
    {"loopback:tool-available", loopback_tool_available},
    {"maximizeWindow", toggle_maximize},
    {"minimizeWindow", simple_window_action<WindowAction::minimize>},
    {"navigateTo", navigate_to},
    {"quitApp", quit_app},
    {"registerProtocol", register_protocol},
    {"removeAsDefaultProtocolClient", unregister_protocol},
    {"selectBackgroundImage", ap::select_background_image},
    {"set-minimize-to-tray", set_minimize_to_tray},
    {"setAppearanceMode", ap::set_appearance_mode},
    {"setAsDefaultProtocolClient", register_protocol},
    {"setAutoLaunch", set_auto_start},
    {"setAutoStart", set_auto_start},
    {"setCustomBackground", ap::set_custom_background},
    {"setLightweightModeSettings", set_lightweight_settings},
    {"setMinimizeToTray", set_minimize_to_tray},
    {"setSilentStart", set_silent_start},
    {"setTheme", ap::set_theme},
    {"setThemeColor", ap::set_theme_color},
    {"showWindow", show_window},
    {"supportsAdvancedBackdrop", supports_advanced_backdrop},
    {"unregisterProtocol", unregister_protocol},
    {"window-close", close_window},
    {"window-hide", simple_window_action<WindowAction::hide>},
    {"window-minimize", simple_window_action<WindowAction::minimize>},
    {"window-show", show_window},
    {"window-toggle-maximize", toggle_maximize},
};
// clang-format on
static_assert(app::compat::sorted_by_name(kMethods));

// The two separators used by the loopback names in kMethods; "loopback.getApps" and
// "loopback:get-apps" lead to the same handler.
constexpr std::string_view kLoopbackPrefixes[] = {"loopback.", "loopback:"};

constexpr app::compat::FamilyTable kFamily{"platform", kMethods, kLoopbackPrefixes, kUnsupportedLoopback};

}  // namespace

// The table has static storage, so the reference stays valid for the whole run. A new method must
// go into kMethods at its sorted place, or the static_assert stops the build.
const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::desktop::platform
