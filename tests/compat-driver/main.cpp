// quorvi-compat: the headless driver. It starts like the application (start routine,
// AppState, the neighbouring services, the IPC command, plugin set-ups) with the
// recording application handle and one window "main", then serves standard input:
//
//   {"method": NAME, "args": [...]}   calls brask_compat_call with
//                                     {"request": {"method": NAME, "args": [...]}}
//                                     ("args" left out when the line has none)
//   {"command": NAME, "args": {...}}  invokes any registered command with that
//                                     arguments object ({} when absent)
//
// Lines are served one after the other, each awaited before the next. For each input
// line one output line, in input order: {"ok":REPLY} (REPLY exactly as the page would
// receive it) or {"err":"TEXT"}. A line that is not a JSON object, or has neither
// "method" nor "command", gets {"err":…} and the next line is still served. Events are
// printed as {"event":"NAME","payload":PAYLOAD} when they are emitted, and each body on a
// channel (an argument {"channel":N}) as {"channel":N,"body":"…"}; every line is written
// whole.
//
// Driver-only requests, answered here and never routed (driver_requests.hpp):
//   {"method": "driver.prepareRuntimeConfig", "args": [PATH, CORE_EXE]} and the like;
//   {"method": "driver.trayState"}, "driver.trayMenuEvent" [ID] and "driver.trayIconEvent"
//   [{kind, button, pressed}] read the recorded tray and call its handlers.
//
//   --linger MS   after the end of input keep running MS milliseconds (background
//                 tasks, streams, events), then exit.
//   --setup       run the application's set-up hook after the plugin set-ups (the core
//                 autostart, the pending TUN resume, the main window's first showing).
//   --no-main-window  start without the window "main".
//   --dialog-answer PATH|cancel  what the next file dialog answers (repeatable, in
//                 order); without one left a dialog counts as cancelled.
//   --tools DIR   run the privileged tools (pkexec, setcap, getcap, chmod) as DIR/NAME
//                 instead of their system paths (test builds only).
//   --readiness-wait ATTEMPTS:MS  a core start waits for the controller ATTEMPTS tries,
//                 MS milliseconds apart, instead of the application's defaults.
//
// Every platform request of the recording handle is written to standard error as
// "[recorder] CALL" ("window main hide", "open_url URL", "dialog {…}", "exit 0").
//
// Exit status 0, unless the driver itself could not start (bad options: 2; a plugin
// set-up failure: 1). Storage that cannot be used at start is one tagged line on
// standard error; the driver still serves.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "wiring/app_exit.hpp"
#include "wiring/app_setup.hpp"
#include "app/compat.hpp"
#include "wiring/backend.hpp"
#include "driver_requests.hpp"
#include "base/json_text.hpp"
#include "recording_app.hpp"
#include "app/services.hpp"
#include "storage/startup.hpp"
#include "app/state.hpp"
#include "core/lifecycle.hpp"
#include "core/tun_service.hpp"

using nlohmann::json;
using namespace quorvi;

namespace {

// Standard output, one whole line per write.
class Output {
 public:
  void line(std::string text) {
    text += '\n';
    std::lock_guard lk(mutex_);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nobody reads any more
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

std::string err_line(std::string_view text) {
  std::string out = "{\"err\":";
  base::json_text::append_string(out, text);
  out += '}';
  return out;
}

// The invocation an input line asks for, or the text of its {"err"} line. `input` is the
// line parsed, `error` what the parse said of it.
Result<Invocation> read_line(json input, const std::string& error) {
  if (error == base::json_text::kTooDeep) return fail("input line is not JSON: " + error);
  if (input.is_discarded()) return fail("input line is not JSON");
  if (!input.is_object()) return fail("input line is not a JSON object");
  Invocation call;
  call.window = "main";
  if (auto method = input.find("method"); method != input.end()) {
    json request = json::object();
    request["method"] = std::move(*method);
    if (auto args = input.find("args"); args != input.end()) request["args"] = std::move(*args);
    call.command = std::string(app::compat::kCommandName);
    call.args = json::object();
    call.args[app::compat::kRequestKey] = std::move(request);
    return call;
  }
  if (auto command = input.find("command"); command != input.end()) {
    if (!command->is_string()) return fail("input line's command is not a text");
    call.command = command->get<std::string>();
    auto args = input.find("args");
    call.args = args != input.end() ? std::move(*args) : json::object();
    return call;
  }
  return fail("input line has neither method nor command");
}

Task<std::string> serve(recording::RecordingApp& app, std::string line) {
  // The line is parsed once, for both kinds of request. Driver-only requests never reach
  // the router.
  std::string error;
  json input = base::json_text::parse(line, &error);
  if (driver::is_driver_request(input)) co_return co_await driver::serve_driver_request(app, std::move(input));
  auto call = read_line(std::move(input), error);
  if (!call) co_return err_line(call.error());
  auto reply = co_await app.call(std::move(*call));
  if (!reply) co_return err_line(reply.error());
  std::string out = "{\"ok\":";
  reply->append_to(out);
  out += '}';
  co_return out;
}

// Input lines handed from the reading thread to the serving task. Bounded, so a large
// input is read ahead only so far.
class LineQueue {
 public:
  void push(std::string line) {
    std::unique_lock lk(mutex_);
    space_.wait(lk, [this] { return lines_.size() < kCapacity; });
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lk(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next line if one is queued (never waits); `closed` tells whether none will come.
  std::optional<std::string> try_pop(bool& closed) {
    std::lock_guard lk(mutex_);
    closed = closed_ && lines_.empty();
    return take();
  }
  // Waits for the next line; none at the end of input.
  std::optional<std::string> pop_wait() {
    std::unique_lock lk(mutex_);
    ready_.wait(lk, [this] { return closed_ || !lines_.empty(); });
    return take();
  }

 private:
  static constexpr std::size_t kCapacity = 1024;
  // A full queue wakes its reader again only once it is half empty: woken at every line
  // taken, the reader and the serving task took turns, a thread wake-up per line.
  static constexpr std::size_t kRefill = kCapacity / 2;
  std::optional<std::string> take() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (lines_.size() == kRefill) space_.notify_one();
    return line;
  }
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Serves the lines one after the other, each awaited before the next. Lines already
// queued are taken without leaving the runtime; only an empty queue waits on the
// blocking pool for the reading thread.
Task<void> serve_lines(recording::RecordingApp& app, LineQueue& queue, Output& out) {
  for (;;) {
    bool closed = false;
    std::optional<std::string> line = queue.try_pop(closed);
    if (!line && !closed) line = co_await app.runtime().run_blocking([&queue] { return queue.pop_wait(); });
    if (!line) co_return;
    out.line(co_await serve(app, std::move(*line)));
  }
}

int usage(const char* problem) {
  std::fprintf(stderr,
               "[quorvi-compat] %s\nusage: quorvi-compat [--linger MS] [--setup] [--no-main-window] [--tools DIR]"
               " [--readiness-wait ATTEMPTS:MS] [--dialog-answer PATH|cancel]...\n",
               problem);
  return 2;
}

// "ATTEMPTS:MS", both positive.
std::optional<core::lifecycle::ReadinessWait> parse_readiness_wait(std::string_view v) {
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int attempts = 0;
  long ms = 0;
  const char* end_attempts = v.data() + colon;
  const char* end = v.data() + v.size();
  auto [a_end, a_ec] = std::from_chars(v.data(), end_attempts, attempts);
  auto [m_end, m_ec] = std::from_chars(end_attempts + 1, end, ms);
  if (a_ec != std::errc() || a_end != end_attempts || m_ec != std::errc() || m_end != end || attempts <= 0 || ms <= 0) {
    return std::nullopt;
  }
  return core::lifecycle::ReadinessWait{attempts, std::chrono::milliseconds(ms)};
}

}  // namespace

int main(int argc, char** argv) {
  long linger_ms = 0;
  bool main_window = true;
  bool setup = false;
  std::vector<std::optional<std::string>> dialog_answers;
  std::optional<core::lifecycle::ReadinessWait> readiness_wait;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--linger" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), linger_ms);
      if (ec != std::errc() || end != v.data() + v.size() || linger_ms < 0) return usage("--linger takes milliseconds");
    } else if (arg == "--dialog-answer" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      dialog_answers.push_back(v == "cancel" ? std::nullopt : std::optional<std::string>(v));
    } else if (arg == "--setup") {
      setup = true;
    } else if (arg == "--no-main-window") {
      main_window = false;
    } else if (arg == "--readiness-wait" && i + 1 < argc) {
      readiness_wait = parse_readiness_wait(argv[++i]);
      if (!readiness_wait) return usage("--readiness-wait takes ATTEMPTS:MS");
    } else if (arg == "--tools" && i + 1 < argc) {
#if QUORVI_TEST_HOOKS
      core::tun_service::use_tool_folder_for_tests(argv[++i]);
#else
      return usage("--tools needs a test build");
#endif
    } else {
      return usage("unknown option");
    }
  }
  std::ios::sync_with_stdio(false);

  // Like the application: storage first; a failure is one tagged line and we serve on.
  (void)storage::startup::run_start_routine();

  Output out;
  recording::RecordingApp app;
  app.set_event_sink([&out](const std::string& line) { out.line(line); });
  app.set_call_echo(true);
  for (auto& answer : dialog_answers) app.queue_dialog_answer(std::move(answer));
  if (main_window) app.add_window("main");
  if (readiness_wait) app.manage(std::make_shared<core::lifecycle::ReadinessWait>(*readiness_wait));
  if (auto r = wiring::backend::install_backend(app, {.args = {argv[0]}}); !r) {
    std::fprintf(stderr, "[quorvi-compat] back-end set-up failed: %s\n", r.error().c_str());
    return 1;
  }
  if (setup) {
    if (auto r = wiring::app_setup::run_setup_hook(app, {argv[0]}); !r) {
      std::fprintf(stderr, "[quorvi-compat] set-up hook failed: %s\n", r.error().c_str());
      return 1;
    }
  }

  // This thread reads; a task on the runtime serves (so a line costs no hop between
  // this thread and the runtime).
  LineQueue queue;
  auto served = boost::asio::co_spawn(app.runtime().executor(), serve_lines(app, queue, out), boost::asio::use_future);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    queue.push(std::move(line));
  }
  queue.close();
  served.get();
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  // The application's exit clean-up, as at every exit of the application.
  wiring::app_exit::cleanup_on_exit(app);
  return 0;
}
