// Conversion speed against a floor measured in the same run: nlohmann::json parsing
// and writing a JSON array of the same node records. Also checks that ten times the
// links cost about ten times the time, with distinct names and with all names equal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <limits>

#include "base/base64.hpp"
#include "converter/converter.hpp"
#include "converter/links.hpp"
#include "base/json_text.hpp"
#include "support/in_child.hpp"
#include "support/ratio.hpp"
#include "synthetic_links.hpp"

namespace {

using quorvi::bench::print_ratio;
using quorvi::converter::converter_conversion_payload;

// CPU time of the process (user and system, page faults included): the work is
// single-threaded, and CPU time does not count the moments other programs on a busy
// machine hold the core.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double best_seconds(const std::function<void()>& f, int runs) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Seconds per conversion: the best of five samples, each `batch` conversions in a
// row after a warm-up run. Short runs are timed in batches so that every sample spans
// about the same time and meets the same noise of a busy machine.
double convert_seconds(const std::string& source, const char* target, int batch) {
  auto once = [&] {
    auto reply = converter_conversion_payload(source, std::string(target), std::nullopt, std::nullopt, std::nullopt);
    if (reply["success"] != true) {
      std::fprintf(stderr, "conversion failed: %s\n", reply.dump().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(reply);
  };
  once();
  return best_seconds(
             [&] {
               for (int i = 0; i < batch; ++i) once();
             },
             5) /
         batch;
}

// Runs `measure` in a child process (a fresh heap for each measurement) and answers its
// result; a failed child ends the run.
double in_child(const std::function<double()>& measure) {
  const std::optional<double> value = quorvi::bench::in_child(measure);
  if (!value) std::exit(1);
  return *value;
}

// Seconds per conversion of `count` synthetic links (Base64-wrapped), in a child.
double conversion(std::size_t count, const char* target, const std::string& name = {}) {
  return in_child([=] {
    const std::string source = quorvi::base::base64::encode(quorvi::bench::synthetic_list(count, name));
    return convert_seconds(source, target, count >= 100'000 ? 1 : 10);
  });
}

struct Scaling {
  double large = std::numeric_limits<double>::infinity();
  double small = std::numeric_limits<double>::infinity();
};

// The large and the small list converted in alternating children, the best of each
// kept: a scaling ratio compares two figures taken a minute apart otherwise, and a
// change of load in between moved it by a third and more.
Scaling scaling(std::size_t large, std::size_t small, const char* target, const std::string& name = {}) {
  constexpr int kPairs = 3;
  Scaling out;
  for (int i = 0; i < kPairs; ++i) {
    out.large = std::min(out.large, conversion(large, target, name));
    out.small = std::min(out.small, conversion(small, target, name));
  }
  return out;
}

}  // namespace

int main() {
  constexpr std::size_t kLinks = 100'000;

  // The floor: the same node records as a JSON text, parsed and written again. Its best
  // over three children taken before, between and after the conversions (as each
  // conversion's figure is the best of three): one child's best moved from 0.46 to 0.73 s
  // between two runs, and every "vs_json_floor" ratio with it.
  const auto floor_once = [] {
    return in_child([] {
      const std::string list = quorvi::bench::synthetic_list(kLinks);
      nlohmann::json records = nlohmann::json::array();
      std::size_t start = 0;
      while (start < list.size()) {
        const std::size_t nl = list.find('\n', start);
        if (auto r = quorvi::converter::converter_proxy_from_line(std::string_view(list).substr(start, nl - start))) {
          records.push_back(std::move(*r));
        }
        start = nl + 1;
      }
      if (records.size() != kLinks) {
        std::fprintf(stderr, "generator made %zu readable links of %zu\n", records.size(), kLinks);
        std::exit(1);
      }
      const std::string records_text = quorvi::base::json_text::dump(records);
      records = nullptr;
      auto once = [&] {
        auto v = nlohmann::json::parse(records_text);
        auto text = v.dump();
        benchmark::DoNotOptimize(text);
      };
      once();
      return best_seconds(once, 5);
    });
  };

  double floor = floor_once();
  const Scaling clash = scaling(kLinks, kLinks / 10, "clash-meta");
  floor = std::min(floor, floor_once());
  const Scaling sing_box = scaling(kLinks, kLinks / 10, "sing-box");
  floor = std::min(floor, floor_once());
  std::printf("floor %.3fs, clash-meta %.3fs, sing-box %.3fs for %zu links\n", floor, clash.large, sing_box.large,
              kLinks);
  print_ratio("converter_clash_meta_vs_json_floor", clash.large / floor, "<=", 3);
  print_ratio("converter_sing_box_vs_json_floor", sing_box.large / floor, "<=", 3);
  print_ratio("converter_clash_meta_100k_vs_10k", clash.large / clash.small, "<=", 12);
  print_ratio("converter_sing_box_100k_vs_10k", sing_box.large / sing_box.small, "<=", 12);
  // All names equal: renaming must stay linear.
  const Scaling equal = scaling(kLinks, kLinks / 10, "clash-meta", "HK");
  print_ratio("converter_equal_names_100k_vs_10k", equal.large / equal.small, "<=", 12);
  return 0;
}
