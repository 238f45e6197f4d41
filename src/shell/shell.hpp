#pragma once
// The desktop application: one process per user (GApplication on the session bus),
// the main window with its web view, events to the page, the run events (exit
// requests, signals, the last window closing) and, in test builds, the control socket.
namespace quorvi::shell {

// Runs the application on the calling (main) thread and answers the process's exit
// status: 0 after the clean-up, or the status of a start-up failure.
int run(int argc, char** argv);

}  // namespace quorvi::shell
