// The core-log viewer on a large log, against a floor measured in the same run:
//   ratio usage_core_logs  getLogs on a 256 MiB log held in the page cache / the same
//                          call on a file that holds only that log's last 500 lines <= 1.5
// The viewer reads the log from its end, so the size of what lies before the last 500
// lines must not matter.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "recording_app.hpp"
#include "storage/resources.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "wiring/backend.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr std::size_t kLogBytes = 256u << 20;
constexpr int kTailLines = 500;

int die(const std::string& text) { return bench::die("usage_core_logs", text); }

std::string log_line(std::size_t i) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "time=\"2026-12-17T08:%02zu:%02zu.%09zuZ\" level=%s msg=\"[TCP] 198.18.0.1:%zu --> "
                "w%zu.example.com:443 match DomainSuffix(example.com) using HK 01\"\n",
                i / 60 % 60, i % 60, i * 7919 % 1000000000, i % 17 == 0 ? "warning" : "info", 40000 + i % 20000, i);
  return buf;
}

// Reads a file once so that it sits in the page cache.
void warm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
  }
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("logs");
  if (root.empty()) return die("mkdtemp failed");
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);

  int failures = 0;
  {
    recording::RecordingApp app;
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}); !r) {
      return die(r.error());
    }
    auto dir = storage::resources::mihomo_dir();
    if (!dir) return die(dir.error());
    fs::create_directories(*dir);
    const fs::path log = *dir / "quorvi-mihomo.log";

    // The large log, and a file of its last 500 lines.
    const fs::path big = root / "big.log";
    const fs::path small = root / "small.log";
    std::size_t lines = 0;
    {
      std::ofstream out(big, std::ios::binary);
      std::string chunk;
      std::size_t written = 0;
      while (written < kLogBytes) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) chunk += log_line(lines++);
        out << chunk;
        written += chunk.size();
      }
    }
    {
      std::ofstream out(small, std::ios::binary);
      for (std::size_t i = lines - kTailLines; i < lines; ++i) out << log_line(i);
    }
    if (fs::file_size(big) < kLogBytes) return die("the large log is too small");
    warm(big);
    warm(small);

    const std::string request = json{{"request", {{"method", "getLogs"}, {"args", json::array()}}}}.dump();
    // Each side points the log's name at its file (a hard link renamed into place, the
    // same small cost on both sides), then asks for the entries.
    auto call_on = [&](const fs::path& file) {
      const fs::path staged = root / "staged.log";
      // (Renaming a link onto another link of the same file leaves both: drop it first.)
      ::unlink(staged.c_str());
      if (::link(file.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), log.c_str()) != 0) {
        if (failures++ == 0) std::perror("usage_core_logs: link");
        return;
      }
      auto reply = app.runtime().block_on(app.call_text("brask_compat_call", request, "main"));
      const json entries = reply ? json::parse(*reply, nullptr, false) : json();
      if (!entries.is_array() || entries.size() != kTailLines) {
        if (failures++ == 0)
          std::fprintf(stderr, "usage_core_logs: %s\n", reply ? reply->substr(0, 200).c_str() : reply.error().c_str());
      }
    };
    bench::report_ratio(
        "usage_core_logs", [&] { call_on(small); }, [&] { call_on(big); }, {.rounds = 21, .batch = 5, .target = 1.5});
  }
  bench::finish_run(-1, root);
  if (failures != 0) return die(std::to_string(failures) + " calls failed");
  return 0;
}
