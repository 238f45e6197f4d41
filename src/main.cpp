// Quorvi's entry point: the start routine (the earlier product's folders moved, the
// database and the installation key ready), then the desktop application.
#include <cstdlib>

#include "core/tun_service.hpp"
#include "shell/shell.hpp"
#include "storage/startup.hpp"

int main(int argc, char** argv) {
#if QUORVI_TEST_HOOKS
  // Window tests run the privileged tools as stubs from this folder.
  if (const char* tools = std::getenv("QUORVI_TEST_TOOLS"); tools && *tools) {
    quorvi::core::tun_service::use_tool_folder_for_tests(tools);
  }
#endif
  // Storage that cannot be opened is no reason not to run: the window shows the fault.
  (void)quorvi::storage::startup::run_start_routine();
  return quorvi::shell::run(argc, argv);
}
