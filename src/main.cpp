// Quorvi's entry point. Until the desktop shell lands it runs the start routine and
// says that the window is not built yet.
#include <cstdio>

#include "fs_util.hpp"
#include "startup.hpp"

int main() {
  auto database = quorvi::startup::run_start_routine();
  if (!database) return 1;
  std::printf("Quorvi %s: storage is ready in %s; the window is not built yet\n", QUORVI_VERSION,
              quorvi::fs_util::path_string(*database).c_str());
  return 0;
}
