#pragma once
// The tray: one icon with the id "main", its tooltip and menu, created once at start-up.
//
//   tray::setup_tray(app, hooks)  builds the first menu, creates the icon through the
//                                 application handle and asks for a first proxy snapshot;
//                                 its error ends start-up.
//
// Menu picks and icon events arrive on the main thread and return at once: the core
// and proxy actions run on the runtime (tray/actions.hpp). A right click holds rebuilds
// for 3.2 s; a left release shows or hides the main window.
#include <functional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/result.hpp"
#include "tray/state.hpp"

namespace quorvi::tray::tray {

// Runs the menu pick's action: "switch-config:…" (at least 14 characters), then
// "switch-node:…" (at least 12), then the fixed ids, exactly; anything else is ignored.
void on_menu_event(App& app, std::string_view id);
void on_icon_event(App& app, const TrayIconEvent& event);

// The first build, the icon and the first snapshot request. `hooks` are the
// application's operations above the tray (quit, the TUN change). Builds on the calling
// thread.
VoidResult setup_tray(App& app, state::TrayHooks hooks);
// The exit clean-up's end of the tray: nothing builds or applies afterwards.
void close_tray(App& app);

// The icon the tray shows: the 64x64 application icon when it decodes, else our
// 32x32 fallback when it decodes, else empty (the application's own icon).
std::string choose_icon(std::string_view primary, std::string_view fallback);
// A PNG that decodes: signature, chunk checksums, header, and image data that inflates
// to the size its header promises.
bool png_decodes(std::string_view bytes);
// The 32x32 fallback picture, made on first use.
std::string_view fallback_icon_png();

}  // namespace quorvi::tray::tray
