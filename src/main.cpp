// Quorvi's entry point. Until the desktop shell lands it runs the start routine and
// says that the window is not built yet.
#include <cstdio>

int main() {
  std::fprintf(stdout, "Quorvi %s: the window is not built yet\n", QUORVI_VERSION);
  return 0;
}
