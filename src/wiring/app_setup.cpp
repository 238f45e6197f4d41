#include "wiring/app_setup.hpp"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "desktop/appearance.hpp"
#include "desktop/deep_link.hpp"
#include "base/json_text.hpp"
#include "storage/legacy_migration.hpp"
#include "desktop/platform.hpp"
#include "profiles/subscription_commands.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "core/tun_service.hpp"
#include "tray/tray.hpp"
#include "usage/recorder.hpp"
#include "wiring/app_exit.hpp"

namespace quorvi::wiring::app_setup {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kMain(desktop::platform::kMainWindow);

// Set once the set-up has attached the main window's event handler.
std::atomic<bool> g_window_handler_attached{false};

json read_setting(std::string_view key, const json& fallback) {
  auto value = storage::setting(key, fallback);
  return value ? std::move(*value) : fallback;
}

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// The stored appearance mode; a value that is not a text counts as `fallback`.
std::string appearance_mode(const std::string& fallback) {
  const json mode = read_setting("appearanceMode", fallback);
  return mode.is_string() ? mode.get<std::string>() : fallback;
}

Task<std::string> read_appearance_mode(App& app, std::string fallback) {
  // The job captures by reference only: g++ 12 destroys a by-value capture of a
  // temporary lambda inside a co_await expression twice.
  std::string mode = co_await app.runtime().run_blocking([&fallback] { return appearance_mode(fallback); });
  co_return mode;
}

// Applies the appearance mode to the main window; a refused colour request is said on
// standard error (the window keeps what it had).
Task<void> apply_appearance_mode_for_theme(App& app, std::string mode) {
  auto applied = co_await desktop::appearance::apply_appearance_mode_for_theme(app, kMain, std::move(mode));
  if (!applied) std::fprintf(stderr, "[appearance] applying the appearance failed: %s\n", applied.error().c_str());
}

Task<bool> is_visible(App& app) {
  auto visible = co_await app.window_query(kMain, WindowQuery::visible);
  co_return visible.value_or(false);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Task<void> prepare_main_window(App& app, std::vector<std::string> args) {
  // 8–13: title, the first paint and the first appearance.
  (void)co_await app.window_set_title(kMain, "Quorvi");
  const bool silent = co_await app.runtime().run_blocking([] { return is_true(read_setting("silentStart", false)); });
  co_await desktop::platform::kick_window_paint(app, kMain, !silent);
  const std::string mode = co_await read_appearance_mode(app, "dynamic");
  co_await apply_appearance_mode_for_theme(app, mode);
  co_await desktop::platform::kick_window_paint(app, kMain, !silent);
  if (silent) {
    // The window was never shown by this start, so a visible one was asked for meanwhile
    // (a second start hands over as soon as this instance answers, which can be before
    // this step): it stays, as in the settling passes. Hiding it unasked lost it: nothing
    // would show it again.
    if (!co_await is_visible(app)) (void)co_await app.window_action(kMain, WindowAction::hide);
  } else {
    co_await app.runtime().run_blocking([] { (void)storage::set_setting("lightweightModeActive", false); });
    (void)co_await app.window_action(kMain, WindowAction::show);
  }
  // 14–15: the settling passes and the window's event handler.
  app.runtime().spawn(settle_main_window(app, mode), "window settling");
  g_window_handler_attached = true;
  // 16: an address on the command line wins over the deep link the process was opened
  // with; either is imported once the page has had time to load.
  std::optional<std::string> url;
  for (const auto& arg : args) {
    if ((url = subscription_url_from_protocol_arg(arg))) break;
  }
  if (!url) url = current_deep_link_import(app);
  if (url) app.runtime().spawn(schedule_import_subscription(app, std::move(*url), kStartupImportDelay), "import");
}

Task<void> import_in_order(App& app, std::vector<std::string> urls) {
  for (auto& url : urls) co_await emit_import_subscription(app, std::move(url));
}

Task<void> handle_window_event(App& app, MainWindowEvent event) {
  if (!app.has_window(kMain)) co_return;
  if (event == MainWindowEvent::theme_changed) {
    co_await apply_appearance_mode_for_theme(app, co_await read_appearance_mode(app, "dynamic"));
    co_return;
  }
  app.emit(app::events::kWindowStateChanged, co_await desktop::platform::window_state_payload(app, kMain));
  co_await apply_appearance_mode_for_theme(app, co_await read_appearance_mode(app, "dynamic"));
  co_await desktop::platform::kick_window_paint(app, kMain, co_await is_visible(app));
}

Task<void> handle_close_request(App& app, std::function<void()> close_now) {
  const json minimize_to_tray =
      co_await app.runtime().run_blocking([] { return read_setting("minimizeToTray", true); });
  if (minimize_to_tray.is_boolean() && !minimize_to_tray.get<bool>()) {
    close_now();
    co_return;
  }
  (void)co_await app.window_action(kMain, WindowAction::hide);
  co_await app.runtime().run_blocking([&app] { desktop::platform::schedule_auto_lightweight_timer(app); });
}

}  // namespace

// --- Deep-link plug-in -------------------------------------------------------------

void register_deep_link_plugin(App& app, const std::vector<std::string>& args) {
  auto plugin = std::make_shared<DeepLinkPlugin>();
  for (auto scheme : desktop::deep_link::kSchemes) plugin->schemes.emplace_back(scheme);
  plugin->start_links = desktop::deep_link::links_in_arguments(args);
  app.manage(std::move(plugin));
}

void notify_open_url(App& app, const std::string& payload) {
  auto* plugin = app.try_state<DeepLinkPlugin>();
  if (!plugin) return;
  std::function<void(App&, const std::string&)> handler;
  {
    std::lock_guard lock(plugin->mutex);
    handler = plugin->open_url_handler;
  }
  if (handler) handler(app, payload);
}

// --- Addresses ---------------------------------------------------------------------

std::optional<std::string> subscription_url_from_protocol_arg(std::string_view text) {
  const bool qualifies =
      text.starts_with("clash://") || text.starts_with("quorvi://") || text.find("?url=") != std::string_view::npos;
  if (!qualifies) return std::nullopt;
  const auto marker = text.find("?url=");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(marker + 5);
  if (const auto end = value.find('&'); end != std::string_view::npos) value = value.substr(0, end);

  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = hex_digit(value[i + 1]);
      const int lo = hex_digit(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(value[i]);
  }
  if (!base::json_text::is_valid_utf8(decoded)) return std::nullopt;
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(decoded);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> current_deep_link_import(App& app) {
  auto* plugin = app.try_state<DeepLinkPlugin>();
  if (!plugin) return std::nullopt;
  for (const auto& link : plugin->start_links) {
    if (auto url = subscription_url_from_protocol_arg(link)) return url;
  }
  return std::nullopt;
}

Task<bool> emit_import_subscription(App& app, std::string url) {
  co_await desktop::platform::show_main_window(app);
  if (!app.has_window(kMain)) co_return false;
  app.emit(app::events::kImportSubscription, json(url));
  co_return true;
}

Task<void> schedule_import_subscription(App& app, std::string url, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  co_await emit_import_subscription(app, std::move(url));
}

void on_second_start(App& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto url = subscription_url_from_protocol_arg(arg)) {
      app.runtime().spawn(import_in_order(app, {std::move(*url)}), "second start");
      return;
    }
  }
  app.runtime().spawn(desktop::platform::show_main_window(app), "second start");
}

void on_open_url(App& app, const std::string& payload) {
  const json urls = base::json_text::parse(payload);
  if (!urls.is_array()) return;
  std::vector<std::string> found;
  for (const auto& item : urls) {
    if (!item.is_string()) continue;
    if (auto url = subscription_url_from_protocol_arg(item.get_ref<const std::string&>())) {
      found.push_back(std::move(*url));
    }
  }
  if (!found.empty()) app.runtime().spawn(import_in_order(app, std::move(found)), "opened links");
}

// --- Set-up ------------------------------------------------------------------------

VoidResult run_setup_hook(App& app, const std::vector<std::string>& args) {
  // 1. The earlier product's autostart entry comes back under the current name.
  app.runtime().spawn_blocking(
      [&app] {
        if (storage::legacy_migration::remove_legacy_autostart()) (void)desktop::platform::set_autostart(app, true);
      },
      "legacy autostart");
  // 2–3. The tray (its failure ends start-up), then the background tasks.
  if (auto tray = tray::tray::setup_tray(
          app, {app_exit::request_app_quit, core::core_lifecycle_commands::apply_tun_runtime_change});
      !tray) {
    return tray;
  }
  profiles::subscription_commands::start_subscription_scheduler(app);
  usage::recorder::start_usage_recorder(app);
  core::core_lifecycle_commands::schedule_mihomo_autostart(app);
  // 4. The link schemes, in order; the first failure stops the rest. The desktop tools
  // may be slow or hang, so this runs on the blocking pool.
  std::vector<std::string> schemes;
  if (auto* plugin = app.try_state<DeepLinkPlugin>()) schemes = plugin->schemes;
  app.runtime().spawn_blocking(
      [schemes] {
        for (const auto& scheme : schemes) {
          if (auto registered = desktop::deep_link::register_scheme(scheme); !registered) {
            std::fprintf(stderr, "Failed to register deep link protocols: %s\n", registered.error().c_str());
            break;
          }
        }
      },
      "deep-link registration");
  // 5. A TUN switch-on waiting for a restart (core lifecycle, not landed).
  core::tun_service::schedule_pending_tun_enable(app);
  // 6. Opened links.
  if (auto* plugin = app.try_state<DeepLinkPlugin>()) {
    std::lock_guard lock(plugin->mutex);
    plugin->open_url_handler = [](App& a, const std::string& payload) { on_open_url(a, payload); };
  }
  // 7–16. The main window.
  if (!app.has_window(kMain)) return {};
  app.runtime().spawn(prepare_main_window(app, args), "main window set-up");
  return {};
}

Task<void> settle_main_window(App& app, std::string appearance_mode) {
  for (auto wait : {40ms, 160ms, 480ms, 1200ms}) {
    co_await sleep_for(wait);
    if (!app.has_window(kMain)) continue;
    co_await apply_appearance_mode_for_theme(app, co_await read_appearance_mode(app, appearance_mode));
    const bool silent = co_await app.runtime().run_blocking([] { return is_true(read_setting("silentStart", false)); });
    if (!silent) {
      // The start has shown and focused the window; the passes only repaint it. Showing
      // or focusing again brought back a window hidden meanwhile (closed to the tray),
      // and the lightweight timer then never fired.
      co_await desktop::platform::kick_window_paint(app, kMain, false);
      continue;
    }
    co_await desktop::platform::kick_window_paint(app, kMain, co_await is_visible(app));
    // A window the user opened meanwhile stays; otherwise the silent start keeps it hidden.
    if (!co_await is_visible(app)) (void)co_await app.window_action(kMain, WindowAction::hide);
  }
}

void on_main_window_event(App& app, MainWindowEvent event) {
  if (!g_window_handler_attached) return;
  app.runtime().spawn(handle_window_event(app, event), "window event");
}

void on_main_window_close_requested(App& app, std::function<void()> close_now) {
  if (!g_window_handler_attached) {
    close_now();
    return;
  }
  app.runtime().spawn(handle_close_request(app, std::move(close_now)), "close request");
}

}  // namespace quorvi::wiring::app_setup
