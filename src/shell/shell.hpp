#pragma once
// The desktop application: one process per user (GApplication on the session bus),
// the main window with its web view, events to the page, the run events (exit
// requests, signals, the last window closing) and, in test builds, the control socket.
#include <memory>
#include <string>
#include <vector>

namespace quorvi::shell {

class GtkApp;

// Builds the application as a start does: the context (on its own start-up thread),
// the managed state, the plug-ins and the IPC command. Null on failure, with the
// message printed and `status` set.
std::unique_ptr<GtkApp> build_application(const std::vector<std::string>& args, int& status);

// Builds and runs the application on the calling (main) thread and answers the
// process's exit status: 0 after the clean-up, or the status of a start-up failure.
int run(int argc, char** argv);

}  // namespace quorvi::shell
