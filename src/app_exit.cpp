#include "app_exit.hpp"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform.hpp"
#include "runtime_commands.hpp"
#include "state.hpp"
#include "storage.hpp"

namespace quorvi::app_exit {

namespace {

std::atomic<bool> g_exit_cleanup_started{false};

Task<void> stop_core(App& app) {
  co_await app.runtime().run_blocking([&app] {
    // Afterwards the recorded mode is "sidecar" or "notRunning" (a "service" is cleared).
    (void)runtime_commands::sync_core_running_state(app);
    app_state(app).with_runtime([](RuntimeState& runtime) {
      // The core lifecycle stops (kills and reaps) a sidecar child here once it lands;
      // until then no core can have been started.
      runtime.core_manager.mark_not_running();
    });
    runtime_commands::set_runtime_running_mode(app, RunningMode::notRunning);
  });
}

}  // namespace

bool exit_cleanup_started() { return g_exit_cleanup_started.load(); }

void cleanup_on_exit(App& app) {
  if (g_exit_cleanup_started.exchange(true)) return;
  auto lightweight = storage::setting("lightweightModeActive", false);
  if (lightweight && lightweight->is_boolean() && lightweight->get<bool>()) {
    std::fprintf(stderr, "[exit] lightweight service-exit: keep core and system proxy\n");
    return;
  }
  if (auto off = platform::set_system_proxy_with_options(app, false, false); !off) {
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

}  // namespace quorvi::app_exit
