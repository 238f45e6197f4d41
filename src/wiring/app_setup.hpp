#pragma once
// What happens once the application's loop is up: the set-up hook, the deep links and
// second starts that bring subscription addresses, the first appearance of the main
// window and the passes that settle it, and the main window's events.
//
// Every address found (a link, the command line, a second start) becomes the event
// "import-subscription" for the page. Window work goes through the application handle
// as tasks; nothing here blocks the main thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::wiring::app_setup {

inline constexpr std::string_view kOpenUrlEvent = "deep-link://new-url";
inline constexpr std::chrono::milliseconds kStartupImportDelay{1200};

// The deep-link plug-in's state (managed state): its schemes, the links the process
// was opened with, and the handler of opened-link notifications.
struct DeepLinkPlugin {
  std::vector<std::string> schemes;      // "clash", "quorvi": registered in this order
  std::vector<std::string> start_links;  // the links among the start's arguments
  std::mutex mutex;
  std::function<void(App&, const std::string& payload)> open_url_handler;  // guarded by mutex
};
// Registers the plug-in's state for a start with `args` (the program path first).
void register_deep_link_plugin(App& app, const std::vector<std::string>& args);
// Hands a "deep-link://new-url" notification (a JSON text) to the registered handler.
void notify_open_url(App& app, const std::string& payload);

// The subscription address a link or argument carries: the text must begin with
// "clash://" or "quorvi://" or contain "?url="; the value after the first "?url=" up to
// the next "&" is percent-decoded ("%XX" only), must be UTF-8, is trimmed, and must
// begin with "http://" or "https://".
std::optional<std::string> subscription_url_from_protocol_arg(std::string_view text);
// The first address among the links the process was opened with.
std::optional<std::string> current_deep_link_import(App& app);

// Shows the main window and emits "import-subscription"; false (the address dropped)
// when there is no main window.
Task<bool> emit_import_subscription(App& app, std::string url);
// Waits `delay`, then emit_import_subscription.
Task<void> schedule_import_subscription(App& app, std::string url, std::chrono::milliseconds delay);

// The second-start callback: the first argument carrying an address is imported;
// with none, the main window is shown. Returns at once (the work is a task).
void on_second_start(App& app, const std::vector<std::string>& args);
// The open-URL handler: a JSON array of URL texts; each that carries an address is
// imported, in order. Anything else is ignored.
void on_open_url(App& app, const std::string& payload);

// The set-up hook, on the main thread, for a start with `args`. Its only failing step
// would be the tray.
VoidResult run_setup_hook(App& app, const std::vector<std::string>& args);
// The four settling passes after 40, 160, 480 and 1200 ms.
Task<void> settle_main_window(App& app, std::string appearance_mode);

// The main window's events.
enum class MainWindowEvent { resized, focus_gained, theme_changed };
void on_main_window_event(App& app, MainWindowEvent event);
// A close request (already held back by the shell). Unless `minimizeToTray` is the
// boolean false the window is hidden and the automatic lightweight timer is armed;
// with false `close_now` is called (from a runtime thread) to close the window for real.
void on_main_window_close_requested(App& app, std::function<void()> close_now);

}  // namespace quorvi::wiring::app_setup
