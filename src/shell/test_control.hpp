#pragma once
// Test builds only (QUORVI_TEST_HOOKS): a control socket through which tests drive the
// running application. Release builds compile none of it.
//
// The socket is the path in the environment variable named by kControlVariable. Its
// folder must be a real folder owned by the user with mode 0700, else no socket is
// opened; the socket itself is 0600, and every peer's uid must be the user's
// (SO_PEERCRED). It speaks JSON lines; each request is one object with "cmd" and may
// carry an "id" that its answer repeats. Answers are {"ok": VALUE} or {"err": TEXT}.
//
//   {"cmd":"eval","body":JS}             runs JS as the body of an async function in the page;
//                                        answers its value (JSON) or its rejection text
//   {"cmd":"events"}                     answers {"ok":true}, then streams every emitted event
//                                        as {"event":NAME,"payload":PAYLOAD}
//   {"cmd":"window","action":A}          close (the window manager's path), show, hide,
//                                        minimize, maximize, unmaximize
//   {"cmd":"state"}                      {"visible","minimized","maximized","fullscreen","width","height"}
//   {"cmd":"exit","code":N}              the shell's exit request
//   {"cmd":"quit"}                       the tray's quit (request_app_quit)
//   {"cmd":"emit","event":E,"payloads":[P...]}   emits each payload from a worker thread, in order
//   {"cmd":"drop","uris":[U...]}         a file drop of these text/uri-list items
//   {"cmd":"dialog","answer":PATH|null}  the next file dialog answers this (null: cancelled)
//                                        without showing one; answers queue in order
//   {"cmd":"click","selector":S,"button":N,"mods":"ctrl,shift"}
//                                        scrolls the first match of S into view and presses
//                                        and releases button N (default 1) at its centre as
//                                        real input; {"x","y"} in view pixels, or an error
//                                        when nothing matches
//   {"cmd":"key","keys":[COMBO...]}      real key presses to the focused element ("ctrl+r",
//                                        "F12", "ctrl+shift+i", "space", "Right", "Escape")
//   {"cmd":"type","text":T}              a real key press for each character of T
//   {"cmd":"screenshot","file":F}        the window as drawn, as a PNG at F (an absolute
//                                        path); {"width","height","colours"}
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::shell {

#if QUORVI_TEST_HOOKS
inline constexpr const char* kControlVariable = "QUORVI_TEST_CONTROL";

// What the control socket drives; every member is called on the main thread.
struct ControlTarget {
  // Answers through `done` (on the main thread), later.
  std::function<void(const std::string& body, std::function<void(Result<std::string>)> done)> eval;
  std::function<VoidResult(const std::string& action)> window_action;
  std::function<nlohmann::json()> state;
  std::function<void(int code)> exit;
  std::function<void()> quit;
  std::function<void(std::string event, std::string payload)> emit;  // thread-safe
  std::function<void(const std::vector<std::string>& uris)> drop;
  std::function<void(std::optional<std::string> answer)> queue_dialog_answer;
  // Answers through `done` (on the main thread), later.
  std::function<void(const std::string& selector, int button, const std::string& mods,
                     std::function<void(Result<std::string>)> done)>
      click;
  std::function<VoidResult(const std::vector<std::string>& combos)> keys;
  std::function<VoidResult(const std::string& text)> type;
  std::function<Result<nlohmann::json>(const std::string& file)> screenshot;
};

class TestControl {
 public:
  // Opens the socket named by the environment, when the variable is set. Problems are
  // printed with the tag "[test-control]" and leave the application running without it.
  static void start_from_env(ControlTarget target);
  // Every emitted event, in order (main thread).
  static void publish_event(const std::string& name, const std::string& payload);
};
#endif

}  // namespace quorvi::shell
