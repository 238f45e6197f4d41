#pragma once
// Holding a benchmark's two roles (a server and its client) on one core each. Left to
// the scheduler on a machine of many virtual cores, the floor and the subject ran on
// different cores from one run to the next, and the same program's ratio moved by half
// between runs: the cost of waking a thread differs from core to core.
#include <sched.h>

namespace quorvi::bench {

// The two cores the roles are held on, the last two of those this process may use (the
// same one twice when it may use only one). -1 when the process's cores cannot be read.
struct RoleCores {
  int server = -1;
  int client = -1;
};

inline RoleCores role_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  RoleCores cores;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (cores.client < 0) {
      cores.client = cpu;
    } else {
      cores.server = cpu;
      break;
    }
  }
  if (cores.server < 0) cores.server = cores.client;
  return cores;
}

// Holds the calling thread, and so every thread and process it starts from now on, on
// `cpu`.
inline void hold_on(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)::sched_setaffinity(0, sizeof one, &one);
}

}  // namespace quorvi::bench
