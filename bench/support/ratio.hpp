#pragma once
// Measures a subject against a floor in the same run and prints
//   ratio NAME VALUE <= TARGET
// for scripts/run-bench.sh. Floor and subject batches alternate, so load from other
// processes falls on both; the ratio is that of the two medians (or of the two fastest
// batches, when asked).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvi::bench {

struct RatioOptions {
  int rounds = 15;  // alternating batches of each
  int batch = 1;    // calls per batch
  double target = 1.0;
  const char* op = "<=";
  // Compare the fastest batch of each side instead of the medians: for work whose time
  // falls into one of two modes from one run to the next for reasons outside it (a
  // loopback transfer that now and then waits ~45 ms more), where a median of a few
  // rounds lands in either mode.
  bool fastest = false;
};

// Prints "PROGRAM: TEXT" on standard error; answers the exit status 1.
inline int die(const char* program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  return 1;
}

// The middle sample (the upper one of an even count). Every bench compares medians.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The sample below which 99 % of the others fall.
inline double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// Prints one "ratio NAME VALUE OP TARGET" line for a ratio the bench computed itself.
inline void print_ratio(const char* name, double value, const char* op, double target) {
  std::printf("ratio %s %.3f %s %g\n", name, value, op, target);
}

// Returns the ratio and prints it; also prints both medians for the reader.
inline double report_ratio(const std::string& name, const std::function<void()>& floor,
                           const std::function<void()>& subject, const RatioOptions& o) {
  using Clock = std::chrono::steady_clock;
  auto time_batch = [&](const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    for (int i = 0; i < o.batch; ++i) fn();
    benchmark::ClobberMemory();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / o.batch;
  };
  floor();  // warm-up
  subject();
  std::vector<double> f, s;
  for (int r = 0; r < o.rounds; ++r) {
    f.push_back(time_batch(floor));
    s.push_back(time_batch(subject));
  }
  const auto pick = [&](const std::vector<double>& v) {
    return o.fastest ? *std::min_element(v.begin(), v.end()) : median(v);
  };
  const double ratio = pick(s) / pick(f);
  std::printf("# %s: subject %.1f us, floor %.1f us%s\n", name.c_str(), pick(s), pick(f),
              o.fastest ? " (fastest)" : "");
  std::printf("ratio %s %.3f %s %g\n", name.c_str(), ratio, o.op, o.target);
  std::fflush(stdout);
  return ratio;
}

}  // namespace quorvi::bench
