#include "desktop/platform.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/events.hpp"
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

constexpr std::string_view kLightweightActiveKey = "lightweightModeActive";

// A setting as read here: the stored value, or `fallback` when it was never written
// or the read failed.
json read_setting(std::string_view key, const json& fallback) {
  auto value = storage::setting(key, fallback);
  return value ? std::move(*value) : fallback;
}

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

Task<bool> query(App& app, const std::string& label, WindowQuery what) {
  auto answer = co_await app.window_query(label, what);
  co_return answer.value_or(false);
}

}  // namespace

// --- Main window -------------------------------------------------------------------

Task<void> show_main_window(App& app) {
  cancel_auto_lightweight_timer();
  co_await app.runtime().run_blocking([] { (void)storage::set_setting(kLightweightActiveKey, false); });
  const std::string label(kMainWindow);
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
  return "(function(){try{var r=document.documentElement;if(!r)return;r.style.transform='translateZ(0)';"
         "void(document.body&&document.body.offsetHeight);window.dispatchEvent(new Event('resize'));"
         "requestAnimationFrame(function(){try{r.style.transform='';window.dispatchEvent(new Event('resize'));"
         "try{window.dispatchEvent(new Event('focus'));}catch(e){}}catch(e){}});}catch(e){}})();";
}

Task<void> kick_window_paint(App& app, std::string label, bool show_and_focus) {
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
  if (auto stored = storage::set_setting(kAutoStartKey, enabled); !stored) return stored;
  auto home = home_dir();
  if (!home) return fail(home.error());
  const fs::path entry = autostart_entry(*home);
  if (enabled) {
    auto exe = desktop::deep_link::current_executable();
    if (!exe) return fail(exe.error());
    std::error_code ec;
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
  const bool exists = fs::symlink_status(autostart_entry(*home), ec).type() != fs::file_type::not_found && !ec;
  (void)storage::set_setting(kAutoStartKey, exists);
  return exists;
}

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
std::uint64_t g_timer_generation = 0;  // guarded by g_timer_mutex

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
  if (current_generation() != generation) co_return;
  const std::string label(kMainWindow);
  if (!app.has_window(label)) co_return;
  if (co_await query(app, label, WindowQuery::visible)) co_return;
  if (auto entered = co_await enter_lightweight_mode(app); !entered) {
    std::fprintf(stderr, "[lightweight] auto enter failed: %s\n", entered.error().c_str());
  }
}

}  // namespace

std::uint64_t lightweight_delay_seconds(const json& stored) {
  constexpr std::uint64_t kDefault = 60;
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
  if (!is_true(read_setting("autoEnterLightweightMode", false))) return;
  const std::uint64_t generation = advance_generation();
  app.runtime().spawn(lightweight_timer(app, delay, generation), "lightweight timer");
}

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
  if (enabled) return fail(std::string(kSystemProxyUnsupported));
  net::proxy_env::clear();
  if (persist) return storage::set_setting("systemProxyEnabled", false);
  return {};
}

json system_proxy_status(App&) {
  return json{{"enabled", is_true(read_setting("systemProxyEnabled", false))},
              {"host", nullptr},
              {"port", nullptr},
              {"source", "stored"},
              {"success", true}};
}

}  // namespace quorvi::desktop::platform
