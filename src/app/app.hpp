#pragma once
// The application handle: the one seam between the back end and the desktop platform.
//
// `App` is abstract. The GTK shell implements it with the real window, web view, tray
// and dialogs; the headless driver `quorvi-compat` and the tests implement it with
// recorders. Back-end modules see only this header, never GTK or WebKit.
//
// It holds three things every part of the program reaches through the handle:
//
// 1. The runtime (runtime.hpp): `app.runtime()`. Created with the handle, shut down
//    first when it goes (see Lifetime).
//
// 2. Managed state, found by type: `app.manage<T>(ptr)` once at start-up (before any
//    plugin, command or task can ask), then `app.state<T>()` anywhere. Asking for a
//    type that was never registered is a programming error: the process stops at once
//    with "[app] managed state <type> was read before it was registered".
//
// 3. The command registry that the page's invoke and the driver both call.
//    - A command is a name and an asynchronous handler taking the arguments object
//      (`Invocation::args`, always a JSON object) and answering a `Reply` or an error
//      text. Every call runs as its own task on the runtime.
//    - Plugins: `register_plugin({name, commands, setup})`; their commands are invoked
//      as "plugin:NAME|COMMAND". `run_plugin_setups()` runs each set-up hook once, in
//      registration order, and stops at the first failure.
//    - Unknown commands fail with `unknown_command_text(name)`, one text for the shell
//      and the driver alike.
//    - Argument errors use the shell's texts: `missing_key_text` ("command {command}
//      missing required key {key}") and `invalid_args_text` ("invalid args `{key}` for
//      command `{command}`: {reason}"); `invalid_type_text` builds the common reason
//      "invalid type: {found}, expected {expected}".
//    - Channels: a command argument that names a page-side callback becomes a
//      `Channel` through `app.channel(arg)`; bodies are delivered raw, in order.
//
// Thread rules for implementers of the platform operations:
// - Every operation may be called from any thread: runtime workers, the blocking pool
//   and the main thread. None may block its caller on the GTK main loop; operations
//   that need the main loop's answer are awaitable (`Task<...>`) and resume the
//   awaiting task on the runtime when the main loop has answered.
// - `emit_text` never blocks; events of one name reach the page in emission order.
// - Window operations name the window by label ("main"); a missing window fails the
//   operation with a text of the shell's own (queries: `has_window` first).
//
// Lifetime: the handle outlives everything started through it. The concrete class's
// destructor must call `shutdown_runtime()` first, so that suspended tasks are
// destroyed while its own members are still alive.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi {

class App;

// --- Replies -----------------------------------------------------------------------

// A command's reply on its way to the page: a JSON value (written with our JSON
// writer: keys sorted, numbers in the "60.0"/"1e-7" forms), or JSON text that was
// written already (for example records whose keys keep their declared order), carried
// byte for byte.
class Reply {
 public:
  Reply() = default;                                         // null
  Reply(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Reply json_text(std::string text) {
    Reply r;
    r.text_ = std::move(text);
    r.is_text_ = true;
    return r;
  }
  bool is_json_text() const { return is_text_; }
  // The value; null for a reply made from JSON text.
  const nlohmann::json& value() const { return value_; }
  nlohmann::json& value() { return value_; }
  // The reply's JSON text, exactly as the page receives it.
  std::string text() const&;
  std::string text() &&;  // moves written text out
  void append_to(std::string& out) const;

 private:
  nlohmann::json value_;
  std::string text_;
  bool is_text_ = false;
};

// --- Commands ----------------------------------------------------------------------

struct Invocation {
  std::string command;  // the name as invoked ("brask_compat_call", "plugin:mihomo|get_version")
  nlohmann::json args = nlohmann::json::object();  // the arguments object
  std::string window;                              // label of the calling window ("main")
};

using CommandHandler = std::function<Task<Result<Reply>>(App&, Invocation)>;

// A plugin of the shell: commands invoked as "plugin:NAME|COMMAND", and a set-up hook
// run once by `App::run_plugin_setups` (it typically registers managed state).
struct Plugin {
  std::string name;
  std::map<std::string, CommandHandler, std::less<>> commands;
  std::function<VoidResult(App&)> setup;
};

std::string plugin_command_name(std::string_view plugin, std::string_view command);  // "plugin:P|C"

// The shell's texts.
std::string unknown_command_text(std::string_view command);  // "unknown command {}"
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// How a value found in the arguments is named in errors: "null", "boolean `true`",
// "integer `7`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_value_text(const nlohmann::json& value);
// "invalid type: {unexpected_value_text(found)}, expected {expected}"
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

// The value under `key` in the invocation's arguments, or the missing-key text.
Result<const nlohmann::json*> required_arg(const Invocation& call, std::string_view key);
// The value under `key`, or none when the key is absent or holds null.
const nlohmann::json* optional_arg(const Invocation& call, std::string_view key);

// --- Channels ----------------------------------------------------------------------

// A page-side callback that a command delivers bodies to, in order.
class Channel {
 public:
  virtual ~Channel() = default;
  // Delivers one body as it is (usually JSON text); false when the page side is gone,
  // after which the sender stops.
  virtual bool send(std::string body) = 0;
};

// --- Platform types ----------------------------------------------------------------

enum class WindowAction : std::uint8_t { show, hide, minimize, unminimize, maximize, unmaximize, close, focus };
enum class WindowQuery : std::uint8_t { visible, minimized, maximized, fullscreen, focused };
enum class ThemeChoice : std::uint8_t { light, dark, follow_system };
enum class BackgroundTarget : std::uint8_t { window, webview };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct TrayMenuItem {
  enum class Kind : std::uint8_t { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                // check items
  std::vector<TrayMenuItem> children;  // submenus
};

enum class MouseButton : std::uint8_t { left, right, middle };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;  // click, double_click
  bool pressed = false;                    // click: pressed (true) or released
};

struct TraySpec {
  std::string id;  // "main"
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::string icon_png;  // PNG bytes; empty: the application icon
  bool menu_on_left_click = false;
  std::uint64_t build = 0;                                  // the number of the build this menu and tooltip come from
  std::function<void(const std::string& item_id)> on_menu;  // called on the main thread
  std::function<void(const TrayIconEvent&)> on_icon;        // called on the main thread
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "png", "jpg"
};

struct FileDialog {
  enum class Mode : std::uint8_t { open_file, save_file, pick_folder };
  Mode mode = Mode::open_file;
  std::string title;
  std::vector<FileFilter> filters;  // a filter with the extension "*" matches every file
  std::string initial_folder;       // empty: the chooser's own choice
  std::string initial_name;         // the proposed file name (save)
};
// "open_file", "save_file", "pick_folder".
std::string_view file_dialog_mode_name(FileDialog::Mode mode);

inline constexpr std::string_view kEffectsUnsupported = "window effects are not supported on this platform";

// --- The handle --------------------------------------------------------------------

class App {
 public:
  explicit App(Runtime::Options runtime_options = {});
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Runtime& runtime() noexcept { return *runtime_; }

  // ---- Managed state
  // Registers `value` as the state of type T; false (and nothing changes) when a T is
  // registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lk(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The registered T; stops the process when there is none (a programming error).
  template <class T>
  T& state() {
    if (T* found = try_state<T>()) return *found;
    missing_state(typeid(T));
  }
  template <class T>
  T* try_state() {
    std::shared_lock lk(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The registered T, registering a default-made one first when there is none: a
  // subsystem's own state, made on its first use wherever the subsystem is reached from.
  template <class T>
  T& state_or_create() {
    if (T* found = try_state<T>()) return *found;
    std::unique_lock lk(state_mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>();
    return *static_cast<T*>(it->second.get());
  }

  // ---- Commands
  // Registers (or replaces) a command.
  void register_command(std::string name, CommandHandler handler);
  // Registers a plugin's commands under "plugin:NAME|"; fails when the name is taken.
  VoidResult register_plugin(Plugin plugin);
  // Runs every plugin's set-up once, in registration order; the first failure stops
  // and is answered.
  VoidResult run_plugin_setups();
  bool has_command(std::string_view name) const;

  // Calls a command and awaits its outcome. Unknown name: `unknown_command_text`. An
  // exception escaping the handler fails this call only, with
  // "command {name} failed: {what}".
  Task<Result<Reply>> call(Invocation invocation);
  // The same from argument text (a JSON object) to reply text.
  Task<Result<std::string>> call_text(std::string command, std::string args_json, std::string window);
  // The shell's entry: checks the name, starts the call as its own task and runs its
  // first steps here, up to where it first waits (start_here in app/launch.hpp). `done`
  // runs exactly once where the call ended (here when it never waited, else a worker or
  // a blocking-pool thread) with the reply or the error text; it must be safe there and
  // return promptly. An unknown name calls `done` at once, on the calling thread.
  void invoke(std::string command, std::string args_json, std::string window,
              std::function<void(Result<std::string>)> done);

  // ---- Events: broadcast to every listener of the page.
  void emit(std::string_view event, const nlohmann::json& payload);
  virtual void emit_text(std::string_view event, std::string payload_json) = 0;

  // ---- Windows (by label)
  virtual bool has_window(std::string_view label) = 0;
  virtual Task<VoidResult> window_action(std::string label, WindowAction action) = 0;
  virtual Task<Result<bool>> window_query(std::string label, WindowQuery query) = 0;
  virtual Task<VoidResult> window_set_title(std::string label, std::string title) = 0;
  // The theme the window shows now: "dark" or "light".
  virtual Task<Result<std::string>> window_theme(std::string label) = 0;
  virtual Task<VoidResult> window_set_theme(std::string label, ThemeChoice theme) = 0;
  virtual Task<VoidResult> window_set_background(std::string label, BackgroundTarget target, Rgba colour) = 0;
  // Applies the named window effects; an empty list clears them. A platform without
  // effects refuses a non-empty list with kEffectsUnsupported.
  virtual Task<VoidResult> window_set_effects(std::string label, std::vector<std::string> effects) = 0;
  // Evaluates a script in the window's web view (the result is not read).
  virtual Task<VoidResult> window_eval(std::string label, std::string script) = 0;

  // ---- Tray
  // Menus and tooltips are built off the main thread and applied on it, never awaited.
  // Each carries the number of the build it comes from: an apply older than the one
  // shown is dropped, so a slow build never overwrites a newer one.
  virtual VoidResult tray_create(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual VoidResult tray_set_menu(std::string id, std::vector<TrayMenuItem> menu, std::uint64_t build) = 0;
  virtual VoidResult tray_set_tooltip(std::string id, std::string tooltip, std::uint64_t build) = 0;

  // ---- Native dialogs: the chosen path, or none when cancelled.
  virtual Task<Result<std::optional<std::string>>> file_dialog(FileDialog dialog) = 0;

  // ---- Desktop: open an address, file or folder with the default application.
  virtual VoidResult open_url(std::string url) = 0;
  virtual VoidResult open_path(std::string path) = 0;

  // ---- Channels: the channel a command argument names, or the reason it names none.
  virtual Result<std::shared_ptr<Channel>> channel(const nlohmann::json& arg) = 0;

  // ---- Main thread: runs `job` there (the shell posts it to the GTK loop; a handle
  // without one runs it inline) and resumes the awaiting task afterwards. Never await it
  // from the main thread itself.
  virtual Task<void> run_on_main(std::function<void()> job) = 0;

  // ---- Exit: asks the application to exit (the run-event path decides what follows).
  virtual void request_exit(int code) = 0;

 protected:
  // Stops the runtime (see runtime.hpp); the concrete class's destructor calls it first.
  void shutdown_runtime() { runtime_->shutdown(); }

 private:
  [[noreturn]] static void missing_state(const std::type_info& type);
  CommandHandler find_command(std::string_view name) const;

  std::unique_ptr<Runtime> runtime_;
  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::shared_mutex command_mutex_;
  std::unordered_map<std::string, CommandHandler> commands_;
  std::vector<Plugin> plugins_;  // kept for their set-up hooks
};

}  // namespace quorvi
