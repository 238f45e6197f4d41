/*
 * Decides when the tray is rebuilt and runs the two background tasks behind it. A request either
 * builds at once through build_and_apply or, during a hold, leaves its reason in the shared
 * TrayState for the after_hold task. Two atomic flags in that state keep each task to one running
 * instance, and a token ties a fetched snapshot to the request that started it. The closed flag is
 * tested again after waits and builds, since the tray may have gone meanwhile.
 */
#include "tray/refresh.hpp"

#include <algorithm>
#include <cstdio>

#include "tray/menu.hpp"
#include "tray/snapshot.hpp"
#include "tray/state.hpp"

namespace quorvi::tray::refresh {

using state::TrayState;
using state::tray_state;
using Clock = std::chrono::steady_clock;

namespace {

// Clears a flag when the task that owns it ends, also when the runtime drops it.
struct FlagReset {
  std::atomic<bool>& flag;
  ~FlagReset() { flag.store(false); }
};

std::optional<Clock::time_point> hold_until(App& app) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.hold_mutex);
  return s.hold;
}

Task<void> after_hold(App& app) {
  FlagReset reset{tray_state(app).after_hold_scheduled};
  for (;;) {
    // The hold is read anew on each pass because another right click can extend it. With 500 ms
    // left the task sleeps 200, 200 and then about 100 ms.
    const auto until = hold_until(app);
    if (!until) break;
    const auto now = Clock::now();
    if (*until <= now) break;
    co_await sleep_for(std::min<Clock::duration>(*until - now, kHoldPoll));
  }
  if (tray_state(app).closed.load()) co_return;
  co_await app.runtime().run_blocking([&app] {
    if (auto reason = take_tray_menu_pending_refresh(app)) {
      const std::string label = *reason + "-after-hold";
      if (auto r = refresh_tray_menu(app); !r) {
        std::fprintf(stderr, "[tray] failed to refresh menu after hold (%s): %s\n", label.c_str(), r.error().c_str());
      }
      schedule_tray_proxy_snapshot_refresh(app);
    }
  });
}

Task<void> snapshot_refresh(App& app, std::uint64_t token) {
  TrayState& s = tray_state(app);
  FlagReset reset{s.snapshot_inflight};
  auto fresh = co_await snapshot::fetch_tray_proxy_snapshot(app);
  if (s.closed.load()) co_return;
  std::optional<std::string> reason;
  if (!fresh) {
    if (s.token.load() != token) co_return;
    // With nothing stored there is nothing to clear, so a core that keeps failing does not rebuild
    // the menu each time.
    if (!snapshot::read_tray_proxy_snapshot(app)) co_return;
    snapshot::write_tray_proxy_snapshot(app, std::nullopt);
    if (!tray_menu_is_held(app)) reason = "proxy-snapshot-clear";
  } else {
    if (s.token.load() != token) co_return;
    // Compared before the write, which replaces the old value.
    const bool changed = snapshot::snapshot_changed(snapshot::read_tray_proxy_snapshot(app), *fresh);
    snapshot::write_tray_proxy_snapshot(app, std::move(*fresh));
    if (changed && !tray_menu_is_held(app)) reason = "proxy-snapshot";
  }
  if (reason) {
    // Capturing reason by reference works because it lives in the coroutine frame, which lasts
    // until the await is over.
    co_await app.runtime().run_blocking([&app, &reason] { refresh_tray_menu_after(app, *reason); });
  }
}

}  // namespace

VoidResult build_and_apply(App& app) {
  TrayState& s = tray_state(app);
  // Numbered before the state is read, so the number follows the age of the data: if build 8 is
  // applied before 7, the shell drops 7.
  const std::uint64_t build = ++s.builds;
  auto built = menu::build_tray_menu(app);
  if (!built) return fail(std::move(built.error()));
  if (s.closed.load() || !app.has_tray(kTrayId)) return {};
  if (auto r = app.tray_set_menu(std::string(kTrayId), std::move(built->items), build); !r) return r;
  return app.tray_set_tooltip(std::string(kTrayId), std::move(built->tooltip), build);
}

void refresh_tray_menu_after(App& app, const std::string& reason) {
  // Checked here as well as in refresh_tray_menu, so that the caller's reason is queued instead of
  // the plain "held".
  if (tray_menu_is_held(app)) {
    queue_tray_menu_refresh(app, reason);
    schedule_tray_menu_refresh_after_hold(app);
    return;
  }
  if (auto r = refresh_tray_menu(app); !r) {
    std::fprintf(stderr, "[tray] failed to refresh menu after %s: %s\n", reason.c_str(), r.error().c_str());
  }
}

VoidResult refresh_tray_menu(App& app) {
  if (tray_state(app).closed.load()) return {};
  if (tray_menu_is_held(app)) {
    queue_tray_menu_refresh(app, "held");
    schedule_tray_menu_refresh_after_hold(app);
    return {};
  }
  return build_and_apply(app);
}

void mark_tray_menu_hold(App& app) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.hold_mutex);
  s.hold = Clock::now() + std::chrono::duration_cast<Clock::duration>(kHoldLength);
}

bool tray_menu_is_held(App& app) {
  const auto until = hold_until(app);
  return until && Clock::now() < *until;
}

void queue_tray_menu_refresh(App& app, std::string reason) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.pending_mutex);
  s.pending = std::move(reason);
}

std::optional<std::string> take_tray_menu_pending_refresh(App& app) {
  auto& s = tray_state(app);
  std::lock_guard lk(s.pending_mutex);
  return std::exchange(s.pending, std::nullopt);
}

void schedule_tray_menu_refresh_after_hold(App& app) {
  auto& s = tray_state(app);
  // exchange returns the old value: the first caller sets the flag and spawns, later ones leave
  // until FlagReset clears it.
  if (s.closed.load() || s.after_hold_scheduled.exchange(true)) return;
  app.runtime().spawn(after_hold(app), "tray after-hold refresh");
}

void schedule_tray_proxy_snapshot_refresh(App& app) {
  auto& s = tray_state(app);
  if (s.closed.load() || tray_menu_is_held(app)) return;
  if (s.snapshot_inflight.exchange(true)) return;
  const std::uint64_t token = ++s.token;
  app.runtime().spawn(snapshot_refresh(app, token), "tray snapshot refresh");
}

}  // namespace quorvi::tray::refresh
