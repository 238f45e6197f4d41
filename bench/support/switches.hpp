#pragma once
// Context switches of a process, summed over its threads, from /proc/PID/task/*/status.
// A latency benchmark prints them per request beside its ratio: on an idle machine every
// voluntary switch of a thread on the path is a sleep and a wake-up on a cold core, which
// is what a single request's time is mostly made of, and unlike the time it is not
// blurred by load from other processes. Threads that ended during the run are not
// counted (their figures leave with them).
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvi::bench {

struct Switches {
  long voluntary = 0;
  long involuntary = 0;
  Switches operator-(const Switches& o) const { return {voluntary - o.voluntary, involuntary - o.involuntary}; }
  Switches& operator+=(const Switches& o) {
    voluntary += o.voluntary;
    involuntary += o.involuntary;
    return *this;
  }
};

// The switches of every live thread of `pid` (0: this process) so far.
inline Switches context_switches(pid_t pid = 0) {
  Switches out;
  const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.voluntary += std::stol(line.substr(24));
      else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out.involuntary += std::stol(line.substr(27));
    }
  }
  return out;
}

// Runs `fn`, adding the switches of the processes in `pids` (0: this process) it caused
// to `into`.
template <class F>
void count_switches(Switches& into, std::initializer_list<pid_t> pids, F&& fn) {
  Switches before;
  for (pid_t p : pids) before += context_switches(p);
  fn();
  Switches after;
  for (pid_t p : pids) after += context_switches(p);
  into += after - before;
}

// "# NAME switches per request: subject V voluntary (I involuntary), floor ..."
inline void print_switches(const std::string& name, const Switches& subject, long subject_requests,
                           const Switches& floor, long floor_requests) {
  const auto per = [](long n, long requests) { return requests > 0 ? double(n) / double(requests) : 0.0; };
  std::printf("# %s switches per request: subject %.2f voluntary (%.2f involuntary), floor %.2f (%.2f)\n", name.c_str(),
              per(subject.voluntary, subject_requests), per(subject.involuntary, subject_requests),
              per(floor.voluntary, floor_requests), per(floor.involuntary, floor_requests));
  std::fflush(stdout);
}

}  // namespace quorvi::bench
