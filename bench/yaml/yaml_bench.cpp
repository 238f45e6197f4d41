// Parse + write of a large generated profile against a floor measured in the same
// run: libyaml's bare event scan of the same text plus writing the same number of
// bytes to a file.
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ratio.hpp"
#include "support/sample_profile.hpp"
#include "base/yaml_text.hpp"

namespace {

namespace yt = quorvi::base::yaml_text;
using quorvi::bench::bare_scan;
using quorvi::bench::make_profile;
using quorvi::bench::median;
using Clock = std::chrono::steady_clock;

// Ends the whole benchmark on any failure, so no timing can cover a partial write. The close is
// checked too, because buffered bytes may reach the file only then and a full disk would show up
// there first.
void write_file(const std::filesystem::path& path, const char* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Uses a steady clock, so a change of the system time during a run cannot bend the result.
template <class F>
double elapsed_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string profile = make_profile();
  const auto dir = std::filesystem::temp_directory_path() / ("quorvi-yaml-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out_path = dir / "out.yaml";

  // This untimed pass gives the output size for the floor and stops early if the profile cannot be
  // parsed or written.
  auto tree = yt::parse(profile);
  auto written = tree ? yt::write(*tree) : quorvi::Result<std::string>(quorvi::fail("parse failed"));
  if (!written) {
    // The two steps fail with different error types. The text "parse failed" above only fills the
    // result and is not printed, since a failed parse prints its own message here.
    std::fprintf(stderr, "%s\n", tree ? written.error().c_str() : tree.error().message.c_str());
    return 1;
  }
  const size_t out_size = written->size();
  // The floor writes as many bytes as the ordered tree produces, so both pay the same file cost
  // and the ratio shows the work of parsing and writing YAML.
  const std::string filler(out_size, 'x');
  std::printf("profile %zu bytes, written %zu bytes\n", profile.size(), out_size);

  // Interleaved runs, so that load from elsewhere on the machine hits all three alike.
  std::vector<double> floor_ms, ordered_ms, config_ms;
  for (int run = 0; run < 11; ++run) {
    floor_ms.push_back(elapsed_ms([&] {
      if (!bare_scan(profile)) std::exit(1);
      write_file(out_path, filler.data(), filler.size());
    }));
    ordered_ms.push_back(elapsed_ms([&] {
      auto t = yt::parse(profile);
      auto w = yt::write(*t);
      write_file(out_path, w->data(), w->size());
    }));
    config_ms.push_back(elapsed_ms([&] {
      auto t = yt::parse_config(profile);
      auto w = yt::write(*t);
      write_file(out_path, w->data(), w->size());
    }));
  }
  const double floor = median(floor_ms), ordered = median(ordered_ms), config = median(config_ms);
  std::filesystem::remove_all(dir);
  std::printf("floor %.1f ms, ordered tree %.1f ms, configuration value %.1f ms\n", floor, ordered, config);
  // With a floor of 20 ms and an ordered median of 50 ms this prints 2.50. The limit is only part
  // of the text: the exit code stays 0 whatever the ratio.
  std::printf("ratio yaml_parse_write_ordered %.2f <= 3\n", ordered / floor);
  std::printf("ratio yaml_parse_write_config %.2f <= 3\n", config / floor);
  return 0;
}
