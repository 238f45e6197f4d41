/*
 * Answers platform requests without a window system by turning them into text lines in a call log
 * and, where there is state to change, by updating maps of windows and trays. One non-recursive
 * mutex guards the shared state, so methods that both log and change state call record() first and
 * take the lock again afterwards. The event sink is called while that lock is held and must not
 * call back into the handle, whereas tray handlers are copied out and run after it is released.
 * Channels made here keep a reference to the handle and send their bodies back through deliver(),
 * so events and bodies share one sink.
 */
#include "recording_app.hpp"

#include <cstdio>
#include <utility>

#include "base/json_text.hpp"

namespace quorvi::recording {

using nlohmann::json;

namespace {

const char* action_name(WindowAction a) {
  switch (a) {
    case WindowAction::show: return "show";
    case WindowAction::hide: return "hide";
    case WindowAction::minimize: return "minimize";
    case WindowAction::unminimize: return "unminimize";
    case WindowAction::maximize: return "maximize";
    case WindowAction::unmaximize: return "unmaximize";
    case WindowAction::close: return "close";
    case WindowAction::focus: return "focus";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler that warns
  // about switches can point out a newly added action.
  return "?";
}

// The name is escaped as a JSON string, but the payload is pasted in as it is and must already be
// valid JSON text: name a with payload {} gives {"event":"a","payload":{}}.
std::string event_line(std::string_view name, std::string_view payload) {
  std::string line = "{\"event\":";
  base::json_text::append_string(line, name);
  line += ",\"payload\":";
  line += payload;
  line += '}';
  return line;
}

// A channel of the recording handle: each body goes to the handle (memory and sink).
class RecordingChannel final : public Channel {
 public:
  RecordingChannel(RecordingApp& app, std::string id_json) : app_(app), id_json_(std::move(id_json)) {}
  bool send(std::string body) override { return app_.deliver(id_json_, std::move(body)); }

 private:
  // Not owned: the handle must outlive each channel, even though channels are handed out as shared
  // pointers.
  RecordingApp& app_;
  // The id in its JSON form, so the number 7 and the text "7" stay two different channels.
  std::string id_json_;
};

std::string missing_window(const std::string& label) { return "window " + label + " not found"; }

}  // namespace

RecordingApp::RecordingApp(Runtime::Options options) : App(options) {}

// Called in this body because the mutex, maps and sink are still alive here; they are already
// destroyed when the base class destructor runs.
RecordingApp::~RecordingApp() { shutdown_runtime(); }

void RecordingApp::set_event_sink(LineSink sink) {
  std::lock_guard lk(mutex_);
  sink_ = std::move(sink);
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<std::string> RecordingApp::calls() const {
  std::lock_guard lk(mutex_);
  return calls_;
}

void RecordingApp::set_call_echo(bool on) {
  std::lock_guard lk(mutex_);
  echo_calls_ = on;
}

// Takes the lock itself, so a caller that already holds mutex_ would deadlock. Echoing under the
// same lock keeps stderr in the order of the log.
void RecordingApp::record(std::string call) {
  std::lock_guard lk(mutex_);
  if (echo_calls_) {
    const std::string line = "[recorder] " + call + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  calls_.push_back(std::move(call));
}

void RecordingApp::add_window(const std::string& label) {
  std::lock_guard lk(mutex_);
  // emplace leaves a window that already exists untouched, with its title and flags.
  windows_.emplace(label, WindowRecord{});
}

std::optional<WindowRecord> RecordingApp::window(const std::string& label) const {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void RecordingApp::queue_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lk(mutex_);
  // Answers are used first in, first out, and an empty one stands for a cancelled dialog. After
  // queueing "/a" and then nullopt, the first dialog gets "/a", the second is cancelled, and so is
  // a third because the queue has run out.
  dialog_answers_.push_back(std::move(path));
}

template <class F>
auto RecordingApp::with_window(const std::string& label, F&& fn)
    -> Result<decltype(fn(std::declval<WindowRecord&>()))> {
  // The lock is held while fn runs, so fn must not call record() or another method that locks. It
  // may use windows_ directly.
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(missing_window(label));
  // A void fn gives no value to build the result from, so it is called first and an empty success
  // is returned.
  if constexpr (std::is_void_v<decltype(fn(it->second))>) {
    fn(it->second);
    return {};
  } else {
    return fn(it->second);
  }
}

void RecordingApp::emit_text(std::string_view event, std::string payload_json) {
  std::lock_guard lk(mutex_);
  // The sink comes first because the payload is moved into events_ on the next line. Holding the
  // lock across both keeps the sink's lines in the order of events_.
  if (sink_) sink_(event_line(event, payload_json));
  events_.push_back({std::string(event), std::move(payload_json)});
}

bool RecordingApp::has_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  return windows_.find(label) != windows_.end();
}

Task<VoidResult> RecordingApp::window_action(std::string label, WindowAction action) {
  // Logged before the lookup, so a request for an unknown window still shows in the log although
  // it fails.
  record("window " + label + " " + action_name(action));
  co_return with_window(label, [&](WindowRecord& w) {
    switch (action) {
      case WindowAction::show: w.visible = true; break;
      // Hiding also takes the focus away, and a later show does not bring it back.
      case WindowAction::hide:
        w.visible = false;
        w.focused = false;
        break;
      case WindowAction::minimize: w.minimized = true; break;
      case WindowAction::unminimize: w.minimized = false; break;
      case WindowAction::maximize: w.maximized = true; break;
      case WindowAction::unmaximize: w.maximized = false; break;
      // Destroys the record that w refers to, so nothing may touch w afterwards. The label is the
      // coroutine's own copy rather than the map's key, so it outlives the erase.
      case WindowAction::close: windows_.erase(label); break;
      case WindowAction::focus: w.focused = true; break;
    }
  });
}

Task<Result<bool>> RecordingApp::window_query(std::string label, WindowQuery query) {
  co_return with_window(label, [&](WindowRecord& w) {
    switch (query) {
      case WindowQuery::visible: return w.visible;
      case WindowQuery::minimized: return w.minimized;
      case WindowQuery::maximized: return w.maximized;
      // None of the window actions sets this flag, so it keeps its initial false.
      case WindowQuery::fullscreen: return w.fullscreen;
      case WindowQuery::focused: return w.focused;
    }
    return false;
  });
}

Task<VoidResult> RecordingApp::window_set_title(std::string label, std::string title) {
  record("window " + label + " title " + title);
  co_return with_window(label, [&](WindowRecord& w) { w.title = title; });
}

Task<Result<std::string>> RecordingApp::window_theme(std::string label) {
  co_return with_window(label, [](WindowRecord& w) { return w.theme; });
}

Task<VoidResult> RecordingApp::window_set_theme(std::string label, ThemeChoice theme) {
  const char* name = theme == ThemeChoice::light ? "light" : theme == ThemeChoice::dark ? "dark" : "follow-system";
  record("window " + label + " theme " + name);
  // Only checks that the window exists. The record's theme stays as it was, and window_theme goes
  // on answering that.
  co_return with_window(label, [](WindowRecord&) {});
}

Task<VoidResult> RecordingApp::window_set_background(std::string label, BackgroundTarget target, Rgba c) {
  record("window " + label + (target == BackgroundTarget::window ? " background " : " webview-background ") +
         std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a));
  co_return with_window(label, [](WindowRecord&) {});
}

Task<VoidResult> RecordingApp::window_set_effects(std::string label, std::vector<std::string> effects) {
  std::string call = "window " + label + " effects";
  for (const auto& e : effects) call += " " + e;
  record(std::move(call));
  auto found = with_window(label, [](WindowRecord&) {});
  // A missing window is reported before unsupported effects, and an empty list succeeds. Asking
  // for one or more effects on an existing window always fails.
  if (!found || effects.empty()) co_return found;
  co_return fail(std::string(kEffectsUnsupported));
}

Task<VoidResult> RecordingApp::window_eval(std::string label, std::string script) {
  // The log gets the length rather than the script, which is not run: "a()" on main is logged as
  // "window main eval 3 bytes".
  record("window " + label + " eval " + std::to_string(script.size()) + " bytes");
  co_return with_window(label, [](WindowRecord&) {});
}

VoidResult RecordingApp::tray_create(TraySpec spec) {
  record("tray create " + spec.id);
  std::lock_guard lk(mutex_);
  // Copied before the spec is moved into the record, since the map key is still needed after that.
  std::string id = spec.id;
  TrayRecord record{std::move(spec), 0, 0, 0};
  // Both counters start at the build of the spec, so an update older than the creation is dropped
  // too.
  record.menu_build = record.tooltip_build = record.spec.build;
  // Creating a tray under an existing id replaces it, handlers included, and sets applied back to
  // 0.
  trays_.insert_or_assign(std::move(id), std::move(record));
  return {};
}

bool RecordingApp::has_tray(std::string_view id) {
  std::lock_guard lk(mutex_);
  return trays_.find(id) != trays_.end();
}

// Like the shell: an apply older than the one shown is dropped.
VoidResult RecordingApp::tray_set_menu(std::string id, std::vector<TrayMenuItem> menu, std::uint64_t build) {
  record("tray menu " + id + " " + std::to_string(menu.size()) + " items");
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray " + id + " not found");
  // Dropping a stale menu counts as success and leaves applied alone. With build 5 shown, build 4
  // is ignored, while 5 and 6 are applied.
  if (build < it->second.menu_build) return {};
  it->second.menu_build = build;
  it->second.spec.menu = std::move(menu);
  ++it->second.applied;
  return {};
}

VoidResult RecordingApp::tray_set_tooltip(std::string id, std::string tooltip, std::uint64_t build) {
  record("tray tooltip " + id + " " + tooltip);
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray " + id + " not found");
  // The tooltip has its own counter, so a menu applied at build 7 does not block a tooltip of
  // build 6.
  if (build < it->second.tooltip_build) return {};
  it->second.tooltip_build = build;
  it->second.spec.tooltip = std::move(tooltip);
  return {};
}

std::optional<RecordingApp::TrayRecord> RecordingApp::tray(const std::string& id) const {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

bool RecordingApp::tray_menu_event(const std::string& id, const std::string& item) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lk(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    // Copied so that it can run after the lock is released; a handler may then call back into the
    // handle, for instance to set a new menu, without deadlocking.
    handler = it->second.spec.on_menu;
  }
  // A tray without a handler still answers true, since the result tells only whether the tray
  // exists.
  if (handler) handler(item);
  return true;
}

bool RecordingApp::tray_icon_event(const std::string& id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lk(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    // Copied out under the lock for the same reason as the menu handler.
    handler = it->second.spec.on_icon;
  }
  if (handler) handler(event);
  return true;
}

Task<Result<std::optional<std::string>>> RecordingApp::file_dialog(FileDialog dialog) {
  // Starts as an array so that a dialog without filters is logged with [] and not null.
  json filters = json::array();
  for (const auto& f : dialog.filters) filters.push_back(json{{"extensions", f.extensions}, {"name", f.name}});
  record("dialog " + base::json_text::dump(json{{"filters", std::move(filters)},
                                                {"initial_folder", dialog.initial_folder},
                                                {"initial_name", dialog.initial_name},
                                                {"mode", file_dialog_mode_name(dialog.mode)},
                                                {"title", dialog.title}}));
  std::optional<std::string> answer;
  {
    std::lock_guard lk(mutex_);
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // A cancelled dialog is a success holding no path, not an error.
  co_return answer;
}

// No main loop here: the job runs inline, on the awaiting task's thread.
Task<void> RecordingApp::run_on_main(std::function<void()> job) {
  job();
  co_return;
}

VoidResult RecordingApp::open_url(std::string url) {
  record("open_url " + url);
  return {};
}

VoidResult RecordingApp::open_path(std::string path) {
  record("open_path " + path);
  return {};
}

Result<std::shared_ptr<Channel>> RecordingApp::channel(const json& arg) {
  // {"channel": ID}, as a page passes it, or the bare ID.
  const json& id = arg.is_object() && arg.size() == 1 && arg.contains("channel") ? arg["channel"] : arg;
  // Fractions, booleans, null and objects with a second key end in the error below.
  if (id.is_number_unsigned() || id.is_number_integer() || id.is_string()) {
    return std::make_shared<RecordingChannel>(*this, base::json_text::dump(id));
  }
  return fail("invalid channel: expected a number or a text id");
}

bool RecordingApp::deliver(const std::string& id_json, std::string body) {
  std::lock_guard lk(mutex_);
  // A body for a closed channel is neither kept nor passed to the sink.
  if (closed_channels_.contains(id_json)) return false;
  if (sink_) {
    std::string line = "{\"channel\":" + id_json + ",\"body\":";
    base::json_text::append_string(line, body);
    line += '}';
    sink_(line);
  }
  channel_bodies_[id_json].push_back(std::move(body));
  return true;
}

std::vector<std::string> RecordingApp::channel_bodies(const json& id) const {
  std::lock_guard lk(mutex_);
  // The lookup uses the same JSON text as channel(), so this takes the bare ID and not the
  // {"channel": ID} form.
  auto it = channel_bodies_.find(base::json_text::dump(id));
  return it == channel_bodies_.end() ? std::vector<std::string>{} : it->second;
}

void RecordingApp::close_channel(const json& id) {
  std::lock_guard lk(mutex_);
  // Bodies already delivered stay readable. An id can be closed before it is first used, and
  // nothing here opens it again.
  closed_channels_.insert(base::json_text::dump(id));
}

// The exit is only logged; the process goes on running.
void RecordingApp::request_exit(int code) { record("exit " + std::to_string(code)); }

}  // namespace quorvi::recording
