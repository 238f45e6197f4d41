#pragma once
// The window benchmarks run the real shell in a desktop session of their own, in
// private folders, with the pages' update check off and every outside address pointed
// at a closed port on 127.0.0.1: a benchmark never reaches outside this machine.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <filesystem>
#include <map>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/loopback.hpp"

namespace quorvi::bench {

// Without a display, runs this program again under scripts/gui-session.sh and answers
// the status to exit with; with one, answers nothing and the benchmark goes on.
inline std::optional<int> rerun_in_window_session(int argc, char** argv) {
  if (std::getenv("DISPLAY")) return std::nullopt;
  if (std::getenv("QUORVI_BENCH_SESSION")) {
    std::fprintf(stderr, "[bench] no display inside the benchmark's session\n");
    return 1;
  }
  setenv("QUORVI_BENCH_SESSION", "1", 1);
  const std::string script = std::string(QUORVI_SOURCE_DIR) + "/scripts/gui-session.sh";
  std::vector<char*> args{const_cast<char*>(script.c_str())};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(script.c_str(), args.data());
  std::perror("[bench] gui-session.sh");
  return 1;
}

// Every outside address of this process pointed at a closed port on 127.0.0.1. Each
// process that builds the application calls it (a subject run as a child included).
inline bool keep_outside_addresses_local() {
  const int closed = free_port();
  if (closed < 0) {
    std::fprintf(stderr, "[bench] no free port on 127.0.0.1 for the outside addresses\n");
    return false;
  }
  std::map<std::string, std::string, std::less<>> local;
  for (const auto& entry : net::endpoints::all())
    local.emplace(entry.name, "http://127.0.0.1:" + std::to_string(closed));
  net::http_client::set_endpoint_overrides(std::move(local));
  return true;
}

// Private folders for the run and the settings a window benchmark needs.
inline bool prepare_window_run(const std::string& tag) {
  const std::filesystem::path root = isolated_root(tag);
  if (root.empty()) {
    std::fprintf(stderr, "[bench] could not make a private folder\n");
    return false;
  }
  // GTK and WebKit expect the home and XDG folders to exist.
  std::error_code ignored;
  for (const char* name : {"home", "data", "config", "cache"})
    std::filesystem::create_directories(root / name, ignored);
  if (auto off = storage::write_settings({{"autoCheckUpdate", false}}); !off) {
    std::fprintf(stderr, "[bench] %s\n", off.error().c_str());
    return false;
  }
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in the benchmark's session
  return keep_outside_addresses_local();
}

// The whole run of a window benchmark: its own session and folders, then the shell
// started as `quorvi` starts it (the start routine first, with the allocator settings it
// makes), with `Bench` started once the page is ready. `failures` is read after the loop
// ends.
template <class Bench>
int run_window_bench(int argc, char** argv, const std::string& tag, const int& failures) {
  if (auto status = rerun_in_window_session(argc, argv)) return *status;
  if (!prepare_window_run(tag)) return 1;
  (void)storage::startup::run_start_routine();
  int status = 0;
  auto app = shell::build_application({argv[0]}, status);
  if (!app) return status;
  std::unique_ptr<Bench> bench;
  app->on_page_ready_once([&](shell::MainWindow& window) {
    bench = std::make_unique<Bench>(*app, window);
    bench->start();
  });
  app->run(1, argv);
  return failures == 0 ? 0 : 1;
}

}  // namespace quorvi::bench
