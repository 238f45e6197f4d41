// The working configuration, on the generated 5 MB profile:
//  - build: `prepare_runtime_config_file` (parse, one YAML override step with the
//    applied cache cleared each time, overlay merge, atomic write) against libyaml's
//    bare event scan of the same text plus writing the same byte count beside it; and
//    the peak RSS growth of one build against the input size;
//  - warm reload: `prepare_runtime_config_for_reload` of the unchanged stored profile
//    with one YAML and one script override, against reading the profile and one
//    SipHash-1-3 pass over its text (the working file must stay untouched).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runconf/config_cache.hpp"
#include "core/config.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "base/siphash.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "runconf/runtime_config.hpp"
#include "support/proc_status.hpp"
#include "support/ratio.hpp"
#include "support/sample_profile.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

int die(const std::string& text) { return bench::die("runconf_bench", text); }

void write_plain(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main() {
  // The allocator as the application sets it up.
  storage::startup::tune_allocator();
  const fs::path root = fs::temp_directory_path() / ("quorvi-runconf-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const fs::path dir = root / "mihomo";
  fs::create_directories(dir);

  const std::string profile = bench::make_profile();
  const std::string path = "quorvi-db://Bench.yaml";
  auto added = runconf::overrides::override_add(nlohmann::json{{"name", "rules"},
                                                               {"ext", "yaml"},
                                                               {"global", true},
                                                               {"enabled", true},
                                                               {"file", "rules+:\n  - MATCH,DIRECT\n"}});
  if (!added) return die(added.error());
  auto overlay = runconf::runtime_config::runtime_user_settings();
  if (!overlay) return die(overlay.error());

  auto build = [&] {
    runconf::config_cache::invalidate_override_caches();
    auto r = core::config::prepare_runtime_config_file(profile, *overlay, dir, path);
    if (!r) std::exit(die(r.error().message));
  };
  // Peak RSS growth of the first build, before any allocation of earlier builds can be
  // reused.
  bench::reset_peak_rss();
  const long before = bench::status_kib("VmRSS");
  build();
  const long peak = bench::status_kib("VmHWM");
  const double growth = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(profile.size());
  std::printf("# peak RSS growth %ld kB for a %zu-byte profile\n", peak - before, profile.size());
  std::printf("ratio runconf_build_rss_growth %.2f <= 20\n", growth);

  const std::string filler(fs::file_size(dir / "work-config.yaml"), 'x');
  auto floor = [&] {
    if (!bench::bare_scan(profile)) std::exit(die("scan failed"));
    write_plain(dir / "floor.yaml", filler);
  };
  bench::report_ratio("runconf_build", floor, build, {.rounds = 9, .batch = 1, .target = 4.0});

  // --- Warm reload: 50 reloads of the unchanged stored profile with one YAML and one
  // script override, against reading the profile and one SipHash pass over its text.
  {
    auto saved = profiles::save_subscription(std::string("local:imported"), profile, std::string("Bench"), nullptr);
    if (!saved) return die(saved.error());
    const std::string stored = "quorvi-db://Bench.yaml";
    auto js = runconf::overrides::override_add(nlohmann::json{{"id", "js"},
                                                              {"name", "js"},
                                                              {"ext", "js"},
                                                              {"enabled", true},
                                                              {"file", "function main(c){ c.x = 1; return c }"}});
    if (!js) return die(js.error());
    {
      auto conn = storage::db();
      if (!conn) return die(conn.error());
      auto stmt = conn->prepare("UPDATE subscriptions SET overrides = '[\"js\"]' WHERE file_path = ?1");
      if (!stmt || !stmt->bind(1, stored) || !stmt->run()) return die("cannot link the script override");
    }
    auto first = core::config::prepare_runtime_config_for_reload(stored);
    if (!first) return die(first.error().message);
    const auto mtime = fs::last_write_time(*first);
    auto reload = [&] {
      auto r = core::config::prepare_runtime_config_for_reload(stored);
      if (!r) std::exit(die(r.error().message));
    };
    auto floor = [&] {
      auto text = profiles::config_content(stored);
      if (!text) std::exit(die(text.error()));
      benchmark::DoNotOptimize(base::siphash::hash13(*text));
    };
    bench::report_ratio("runconf_warm_reload", floor, reload, {.rounds = 50, .batch = 1, .target = 1.5});
    if (fs::last_write_time(*first) != mtime) return die("the working file was rewritten by a warm reload");
  }

  fs::remove_all(root);
  return 0;
}
