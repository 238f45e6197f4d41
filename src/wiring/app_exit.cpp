#include "wiring/app_exit.hpp"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/lifecycle.hpp"
#include "desktop/platform.hpp"
#include "core/runtime_commands.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "tray/tray.hpp"

namespace quorvi::wiring::app_exit {

namespace {

std::atomic<bool> g_exit_cleanup_started{false};

// The core lifecycle's exit stop: it never waits for a start or reload in progress
// (their lock is not taken) and leaves no core behind, including one a start is still
// waiting for.
Task<void> stop_core(App& app) { return core::lifecycle::stop_core_for_exit(app, app_state(app)); }

}  // namespace

bool exit_cleanup_started() { return g_exit_cleanup_started.load(); }

void cleanup_on_exit(App& app) {
  if (g_exit_cleanup_started.exchange(true)) return;
  tray::tray::close_tray(app);
  auto lightweight = storage::setting("lightweightModeActive", false);
  if (lightweight && lightweight->is_boolean() && lightweight->get<bool>()) {
    std::fprintf(stderr, "[exit] lightweight service-exit: keep core and system proxy\n");
    return;
  }
  if (auto off = desktop::platform::set_system_proxy_with_options(app, false, false); !off) {
    std::fprintf(stderr, "[exit] disable system proxy failed: %s\n", off.error().c_str());
  }
  app.runtime().block_on(stop_core(app));
}

void on_exit_requested(App& app, const std::function<void()>& exit_now) {
  if (!exit_cleanup_started()) cleanup_on_exit(app);
  exit_now();
}

void request_app_quit(App& app) {
  (void)storage::set_setting("lightweightModeActive", false);
  app.request_exit(0);
}

}  // namespace quorvi::wiring::app_exit
