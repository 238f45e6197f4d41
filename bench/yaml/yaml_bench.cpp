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

#include "yaml_text.hpp"

namespace {

namespace yt = quorvi::yaml_text;
using Clock = std::chrono::steady_clock;

const char* const kFlags[] = {"🇭🇰 HK", "🇯🇵 JP", "🇺🇸 US", "🇸🇬 SG", "🇹🇼 TW", "🇬🇧 UK", "🇩🇪 DE", "🇰🇷 KR"};

// About 5 MB: 10,000 proxies with flag names, three groups listing all of them, 40,000 rules.
std::string make_profile() {
  std::string t;
  t.reserve(6 << 20);
  t += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  t += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - 119.29.29.29\n";
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back(std::string(kFlags[i % 8]) + " " + std::to_string(10000 + i));
  t += "proxies:\n";
  for (int i = 0; i < 10000; ++i) {
    t += "  - name: " + names[i] + "\n";
    t += "    type: vmess\n    server: node" + std::to_string(i) + ".example.com\n";
    t += "    port: " + std::to_string(10000 + i % 50000) + "\n";
    t += "    uuid: 2b7c9e1a-5d4f-4c3b-9a8e-" + std::to_string(100000000000 + i) + "\n";
    t += "    alterId: 0\n    udp: true\n    tls: true\n";
    t += "    network: ws\n    ws-opts:\n      path: /ray" + std::to_string(i) + "\n";
    t += "      headers:\n        Host: cdn" + std::to_string(i) + ".example.com\n";
  }
  t += "proxy-groups:\n";
  for (const char* g : {"PROXY", "Auto", "Fallback"}) {
    t += std::string("  - name: ") + g + "\n    type: " + (g[0] == 'P' ? "select" : "url-test") + "\n";
    t += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
    for (const auto& n : names) t += "      - " + n + "\n";
  }
  t += "rules:\n";
  for (int i = 0; i < 40000; ++i) {
    t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.org," + (i % 3 ? "PROXY" : "DIRECT") + "\n";
  }
  t += "  - MATCH,PROXY\n";
  return t;
}

bool bare_scan(const std::string& text) {
  yaml_parser_t p;
  yaml_event_t ev;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    if (!yaml_parser_parse(&p, &ev)) {
      ok = false;
      break;
    }
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    if (end) break;
  }
  yaml_parser_delete(&p);
  return ok;
}

void write_file(const std::filesystem::path& path, const char* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

template <class F>
double elapsed_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string profile = make_profile();
  const auto dir = std::filesystem::temp_directory_path() / ("quorvi-yaml-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out_path = dir / "out.yaml";

  auto tree = yt::parse(profile);
  auto written = tree ? yt::write(*tree) : quorvi::Result<std::string>(quorvi::fail("parse failed"));
  if (!written) {
    std::fprintf(stderr, "%s\n", tree ? written.error().c_str() : tree.error().message.c_str());
    return 1;
  }
  const size_t out_size = written->size();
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
  std::printf("ratio yaml_parse_write_ordered %.2f <= 3\n", ordered / floor);
  std::printf("ratio yaml_parse_write_config %.2f <= 3\n", config / floor);
  return 0;
}
