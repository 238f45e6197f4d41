#pragma once
// The one set-up of the back end, in one order: the application state, the deep-link
// plug-in, the controller plug-in, the slots that let lower subsystems reach higher
// ones, the IPC command `brask_compat_call`, and the plug-ins' set-ups. The desktop
// shell, the headless driver and the tests all call it; the set-up hook
// (wiring/app_setup) runs later, once the application's loop is up.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"

namespace quorvi::wiring::backend {

struct BackendOptions {
  // The start's arguments (the program path first): deep links among them are the
  // links the process was opened with.
  std::vector<std::string> args;
  // The controller plug-in keeps one connection pool per process, so only one
  // application per process can set it up; in-process tests that build several
  // handles leave it out.
  bool controller_plugin = true;
};

// Fails with the first failing step's text (a plug-in's registration or set-up).
VoidResult install_backend(App& app, const BackendOptions& options = {});

// Fills the slots of `Services` (app/services.hpp) with the subsystems' operations.
void fill_services(App& app);

}  // namespace quorvi::wiring::backend
