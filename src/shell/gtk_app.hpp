#pragma once
// The application handle of the desktop application: `App` on GTK and WebKit. It owns
// the GApplication (one instance per user on the session bus), the main window and
// the event pump, serves the platform operations of app.hpp on the main thread, and
// routes the page's invokes through the command registry.
//
// Threads: the platform operations may be called from any thread; their GTK work is
// posted to the main thread and the awaiting task resumes on the runtime afterwards.
#include <deque>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/app_context.hpp"
#include "shell/event_pump.hpp"
#include "shell/main_window.hpp"

namespace quorvi::shell {

namespace tray_host {
class TrayHost;
}

class GtkApp final : public App {
 public:
  explicit GtkApp(AppContext context);
  ~GtkApp() override;

  // Runs the application on the calling (main) thread: the hand-over to a running
  // instance, or the primary's loop until the exit. Answers the process's status.
  int run(int argc, char** argv);

  const AppContext& context() const { return context_; }

  // For in-process harnesses (the benchmarks): `fn` runs once, on the main thread,
  // when the page first reports that it is ready.
  void on_page_ready_once(std::function<void(MainWindow&)> fn) { page_ready_once_ = std::move(fn); }

  // Whether the page's current document is `document` (channels made for an earlier
  // one stop delivering). Any thread.
  bool document_is(std::uint64_t document) const {
    return window_alive_.load(std::memory_order_acquire) && document_.load(std::memory_order_acquire) == document;
  }

  // --- App
  void emit_text(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  Task<VoidResult> window_action(std::string label, WindowAction action) override;
  Task<Result<bool>> window_query(std::string label, WindowQuery query) override;
  Task<VoidResult> window_set_title(std::string label, std::string title) override;
  Task<Result<std::string>> window_theme(std::string label) override;
  Task<VoidResult> window_set_theme(std::string label, ThemeChoice theme) override;
  Task<VoidResult> window_set_background(std::string label, BackgroundTarget target, Rgba colour) override;
  Task<VoidResult> window_set_effects(std::string label, std::vector<std::string> effects) override;
  Task<VoidResult> window_eval(std::string label, std::string script) override;
  VoidResult tray_create(TraySpec spec) override;
  bool has_tray(std::string_view id) override;
  VoidResult tray_set_menu(std::string id, std::vector<TrayMenuItem> menu, std::uint64_t build) override;
  VoidResult tray_set_tooltip(std::string id, std::string tooltip, std::uint64_t build) override;
  Task<Result<std::optional<std::string>>> file_dialog(FileDialog dialog) override;
  Task<void> run_on_main(std::function<void()> job) override;
  VoidResult open_url(std::string url) override;
  VoidResult open_path(std::string path) override;
  Result<std::shared_ptr<Channel>> channel(const nlohmann::json& arg) override;
  void request_exit(int code) override;

 private:
  static void on_startup(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
  static gboolean on_signal(gpointer self);

  GApplication* make_application(GApplicationFlags flags);
  void start_primary();
  void on_invoke(std::string command, std::string args_json, InvokeReply reply);
  bool on_close_request();
  void on_window_destroyed();
  void quit_loop();
  // Main thread: the main window when `label` names it and it exists.
  MainWindow* window_for(const std::string& label) const;
#if QUORVI_TEST_HOOKS
  void start_test_control();
#endif

  AppContext context_;
  GApplication* app_ = nullptr;
  MainWindow* window_ = nullptr;  // main thread only
  std::atomic<bool> window_alive_{false};
  std::atomic<std::uint64_t> document_{0};  // bumped when a document goes away
  EventPump pump_;
  bool started_ = false;
  bool setup_done_ = false;
  bool quitting_ = false;
  bool close_confirmed_ = false;
  int initial_prefer_dark_ = -1;
  // The settings portal's colour scheme (0 none, 1 dark, 2 light), -1 without a portal.
  std::atomic<int> portal_scheme_{-1};
  GDBusConnection* portal_bus_ = nullptr;
  guint portal_signal_ = 0;
  void watch_settings_portal();
#if QUORVI_TEST_HOOKS
  std::mutex dialog_answers_mutex_;
  std::deque<std::optional<std::string>> dialog_answers_;  // queued by the control socket
#endif
  std::function<void(MainWindow&)> page_ready_once_;
  std::unique_ptr<tray_host::TrayHost> tray_;  // main thread only
  std::atomic<bool> tray_created_{false};
};

}  // namespace quorvi::shell
