#pragma once
// The tray's own state for the run, kept as managed state of the application handle
// (`app.state_or_create<TrayState>()`). Every mutex guards one value and is held only
// to copy it in or out: never across a build, an apply, a wait or a controller call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/state.hpp"
#include "base/result.hpp"
#include "tray/snapshot.hpp"

namespace quorvi::tray::state {

struct TrayHooks {
  // The application's quit.
  std::function<void(App&)> quit;
  // Makes a stored TUN switch take effect: (app, window, state, enable, previous,
  // rollback) to the change's reply, or an error text.
  std::function<Task<Result<nlohmann::json>>(App&, std::string, AppState&, bool, bool, bool)> apply_tun_runtime_change;
};

struct TrayState {
  std::mutex snapshot_mutex;
  std::optional<snapshot::TrayProxySnapshot> snapshot;
  // Advanced by every started snapshot refresh and every node switch: a refresh whose
  // token moved on discards its result.
  std::atomic<std::uint64_t> token{0};
  std::atomic<bool> snapshot_inflight{false};

  std::mutex hold_mutex;
  std::optional<std::chrono::steady_clock::time_point> hold;
  std::mutex pending_mutex;
  std::optional<std::string> pending;
  std::atomic<bool> after_hold_scheduled{false};

  // Numbers every menu build at its start; the shell drops an apply older than the one
  // it shows.
  std::atomic<std::uint64_t> builds{0};
  // Set by the exit clean-up: nothing touches the tray afterwards.
  std::atomic<bool> closed{false};

  // What the wiring hands the tray at set-up (both live above it).
  TrayHooks hooks;
};

inline TrayState& tray_state(App& app) { return app.state_or_create<TrayState>(); }

}  // namespace quorvi::tray::state
