#pragma once
// Test builds only (QUORVI_TEST_HOOKS): real input for the page and pictures of the
// window, for the control socket. Input goes through GTK's own event dispatch as
// native GDK events, so the page sees trusted pointer and key events, exactly as
// from a user. Release builds compile none of it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::shell::test_input {

#if QUORVI_TEST_HOOKS
// "ctrl,shift" → the GDK modifier mask; an unknown name fails.
Result<GdkModifierType> parse_modifiers(const std::string& names);

// A pointer move, press and release of `button` at (x, y) in view coordinates, with
// `mods` held; `done` runs on the main thread after the release.
void click(WebKitWebView* view, double x, double y, guint button, GdkModifierType mods, std::function<void()> done);

// Key combos such as "ctrl+r", "F12", "ctrl+shift+i", "space", "Right", "Escape": a press
// and release each, to the focused element. Checks every combo before sending any.
VoidResult keys(GtkWindow* window, WebKitWebView* view, const std::vector<std::string>& combos);

// A key press and release for each character of UTF-8 `text`.
VoidResult type(GtkWindow* window, WebKitWebView* view, const std::string& text);

// The window as drawn, saved as a PNG at `file`: {"width","height","colours"}.
Result<nlohmann::json> screenshot(GtkWindow* window, const std::filesystem::path& file);
#endif

}  // namespace quorvi::shell::test_input
