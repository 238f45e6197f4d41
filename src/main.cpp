// Quorvi's entry point: the start routine (the earlier product's folders moved, the
// database and the installation key ready), then the desktop application.
#include "shell/shell.hpp"
#include "storage/startup.hpp"

int main(int argc, char** argv) {
  if (!quorvi::storage::startup::run_start_routine()) return 1;
  return quorvi::shell::run(argc, argv);
}
