#pragma once
// Rebuilding the tray after a change, the hold that defers rebuilds while the menu is
// open after a right click, and the background refresh of the proxy snapshot.
//
// - `refresh_tray_menu_after(reason)` is what every subsystem calls (through the
//   services slot). It builds on the calling thread, which must not be the main thread
//   or a runtime worker (the build reads the store): callers hand it to the blocking
//   pool. The shell applies the built menu on its main thread, dropping an apply older
//   than the one it shows.
// - While held (3.2 s after a right click) rebuilds are deferred: the latest reason is
//   kept, and one waiter task rebuilds once under "{reason}-after-hold" when the hold
//   ends, then asks for a snapshot refresh.
// - Snapshot refreshes asked for while the menu is held, or while one runs, are dropped.
#include <chrono>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/result.hpp"

namespace quorvi::tray::refresh {

inline constexpr std::chrono::nanoseconds kHoldLength = std::chrono::seconds(3) + std::chrono::milliseconds(200);
inline constexpr std::chrono::milliseconds kHoldPoll{200};

inline constexpr std::string_view kTrayId = "main";

// Builds and applies; failures are one "[tray] failed to refresh menu after …" line.
void refresh_tray_menu_after(App& app, const std::string& reason);
VoidResult refresh_tray_menu(App& app);

void mark_tray_menu_hold(App& app);
bool tray_menu_is_held(App& app);
void queue_tray_menu_refresh(App& app, std::string reason);
std::optional<std::string> take_tray_menu_pending_refresh(App& app);
void schedule_tray_menu_refresh_after_hold(App& app);

void schedule_tray_proxy_snapshot_refresh(App& app);

// Builds the menu and applies it (numbered) to the tray; no tray is no error.
VoidResult build_and_apply(App& app);

}  // namespace quorvi::tray::refresh
