#pragma once
// The recording application handle: the App of the headless driver `quorvi-compat`
// and of the back end's unit tests. No window system: windows are records with a
// state, the tray and dialogs are recorders, and every platform request is written to
// an in-order call log ("window main show", "open_url https://…", "exit 0").
//
// Events are kept in memory and, when a sink is set, handed to it as whole lines
// {"event":"NAME","payload":PAYLOAD} (the driver prints them). A channel argument is
// {"channel": ID} or a bare ID (a JSON number or text); each body sent on it is kept in
// memory and handed to the sink as {"channel":ID,"body":"…"} (the body as a JSON string).
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace quorvi::recording {

struct WindowRecord {
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  std::string title;
  std::string theme = "light";  // what `window_theme` answers
};

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingApp : public App {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  explicit RecordingApp(Runtime::Options options = {});
  ~RecordingApp() override;

  // Where event lines go, besides the memory record (set before any call runs).
  void set_event_sink(LineSink sink);
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> calls() const;

  void add_window(const std::string& label);
  std::optional<WindowRecord> window(const std::string& label) const;
  // The bodies delivered on a channel so far, in order.
  std::vector<std::string> channel_bodies(const nlohmann::json& id) const;
  // The page side of a channel goes away: later deliveries fail.
  void close_channel(const nlohmann::json& id);
  // Delivers one body on the channel with this id (JSON text); false once it is closed.
  bool deliver(const std::string& id_json, std::string body);

  // Every recorded call is also written to standard error as "[recorder] CALL".
  void set_call_echo(bool on);

  // A tray as it shows now: its spec with the menu and tooltip last applied, and how
  // many menus were applied after its creation.
  struct TrayRecord {
    TraySpec spec;
    std::uint64_t menu_build = 0;
    std::uint64_t tooltip_build = 0;
    std::uint64_t applied = 0;
  };
  std::optional<TrayRecord> tray(const std::string& id) const;
  // Calls the tray's stored handlers as the shell would; false when there is no tray.
  bool tray_menu_event(const std::string& id, const std::string& item);
  bool tray_icon_event(const std::string& id, const TrayIconEvent& event);

  // The next file dialog answers this (default: cancelled).
  void queue_dialog_answer(std::optional<std::string> path);

  // App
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
  void record(std::string call);
  // Applies `fn` to the window under the lock; the window's absence is an error.
  template <class F>
  auto with_window(const std::string& label, F&& fn) -> Result<decltype(fn(std::declval<WindowRecord&>()))>;

  mutable std::mutex mutex_;
  LineSink sink_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> calls_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::map<std::string, TrayRecord, std::less<>> trays_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::map<std::string, std::vector<std::string>, std::less<>> channel_bodies_;
  bool echo_calls_ = false;
  std::set<std::string, std::less<>> closed_channels_;
};

}  // namespace quorvi::recording
