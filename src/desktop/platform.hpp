#pragma once
// Desktop platform services the application shell needs from its first moment: the
// main window's show, hide, state record and repaint nudge; autostart; lightweight
// mode with its automatic timer; the system-proxy switch; and the platform compat
// family that serves them to the page (window, theme and appearance, autostart and
// silent start, URL schemes, lightweight mode, system-proxy state, process icons, and
// the loopback-exemption names, which only another operating system serves and which
// answer fixed stubs here).
//
// Threads: the window operations are tasks that go through the application handle (the
// main thread does the work); settings are read and written on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::desktop::platform {

inline constexpr std::string_view kMainWindow = "main";

// --- Main window -------------------------------------------------------------------

// Cancels the automatic lightweight timer, stores `lightweightModeActive` false, then
// asks the main window to show, unminimise and take focus. Never fails.
Task<void> show_main_window(App& app);
// Hides the main window when it exists. Never fails.
Task<void> hide_main_window(App& app);
// {"fullScreen","isFullscreen","isMaximized","maximized","success":true}; a failed
// query counts as false.
Task<nlohmann::json> window_state_payload(App& app, std::string label);
// Emits `window-state-changed` with the window-state record.
Task<void> emit_window_state(App& app, std::string label);
// The repaint nudge: when `show_and_focus` and the window is not minimised, show and
// focus it; then run the nudge script in the page. Never fails.
Task<void> kick_window_paint(App& app, std::string label, bool show_and_focus);
// The nudge script (kept as one text so it can be checked).
std::string_view window_paint_script();

// --- Autostart ---------------------------------------------------------------------

// "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=\"{exe}\" --autostart\n
// X-GNOME-Autostart-enabled=true\n"
std::string autostart_entry_text(std::string_view executable);
// Stores `autoStart`, then writes or removes $HOME/.config/autostart/quorvi.desktop.
// Blocking.
VoidResult set_autostart(App& app, bool enabled);
// Whether the entry exists (stored as `autoStart`); the stored value when HOME is
// unknown. Blocking.
bool autostart_enabled(App& app);
// A URL scheme from user text (trimmed, trailing ':' then '/' removed, lower-cased),
// or none when it is empty or has a character other than a letter, digit, '+', '-', '.'.
std::optional<std::string> normalized_protocol_scheme(std::string_view text);

// --- Lightweight mode --------------------------------------------------------------

// The automatic timer's delay in seconds from the stored `lightweightModeDelay`: a
// non-negative whole number clamped to 10..600; anything else 60.
std::uint64_t lightweight_delay_seconds(const nlohmann::json& stored);
// Voids every armed timer (the generation counter moves on, saturating).
void cancel_auto_lightweight_timer();
// Reads the delay and `autoEnterLightweightMode`; only the boolean true arms a new
// timer (voiding earlier ones), which enters lightweight mode after the delay unless
// it was voided meanwhile or the main window is visible then. Blocking (settings).
void schedule_auto_lightweight_timer(App& app);
// Stores `lightweightModeActive` true and hides the main window: the tray-mode reply,
// or the store's error text.
Task<Result<nlohmann::json>> enter_lightweight_mode(App& app);

// --- System proxy ------------------------------------------------------------------

inline constexpr std::string_view kSystemProxyUnsupported = "当前平台暂不支持自动设置系统代理";
// Turning on is refused with kSystemProxyUnsupported. Turning off removes HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY and their lower-case forms from this process's environment,
// then, when `persist`, stores `systemProxyEnabled` false. Changes the environment:
// call it on the main thread (App::run_on_main from a task; the exit clean-up is on it
// already).
VoidResult set_system_proxy_with_options(App& app, bool enabled, bool persist);
// The same from a task: the variables are cleared on the main thread, the preference
// stored on the blocking pool.
Task<VoidResult> switch_system_proxy(App& app, bool enabled, bool persist);
// {"enabled": stored preference is true, "host": null, "port": null,
//  "source": "stored", "success": true}. Blocking.
nlohmann::json system_proxy_status(App& app);

// --- Helpers for the open commands ---------------------------------------------------

// Opens the folder holding `path` with the desktop's default application; a path
// without a parent does nothing. The opener's text on failure. Blocking (the launch can
// wait on D-Bus activation).
VoidResult open_file_location(App& app, std::string_view path);

// --- The compat family -------------------------------------------------------------

inline constexpr std::string_view kUnsupportedLoopback = "Unsupported loopback method: ";
const app::compat::FamilyTable& family();

}  // namespace quorvi::desktop::platform
