#pragma once
// The application's exit: every exit request (the shell's own, signals, the last
// window closing, the tray's quit) is held back once for a clean-up that runs at most
// once per process, and the process then ends with status 0.
#include "app/app.hpp"

namespace quorvi::wiring::app_exit {

// True once the clean-up has begun (it is never cleared).
bool exit_cleanup_started();

// The once-only clean-up, on the main thread (it blocks it while the core stops; the
// stop never waits for the main thread). With `lightweightModeActive` true the core and
// the system proxy are left running; otherwise the proxy variables are cleared (the
// stored preference is kept), the core is stopped and `coreRunningMode` is written
// "notRunning". Later calls return at once.
void cleanup_on_exit(App& app);

// The run event "exit requested" on the main thread: the first request runs the
// clean-up, then (and for every later request) `exit_now` ends the loop with status 0.
void on_exit_requested(App& app, const std::function<void()>& exit_now);

// The tray's quit: stores `lightweightModeActive` false (so the core is stopped), then
// asks the application to exit.
void request_app_quit(App& app);

}  // namespace quorvi::wiring::app_exit
