#pragma once
// Theme, accent colour, appearance mode and the custom background: stored in the
// settings, applied to the main window and its web view through the application
// handle, and told to the page through events.
//
// Applying a mode: the native theme source first, then by mode "solid" (solid colours),
// "custom" (everything transparent, the page draws the picture), "acrylic" or anything
// else (window effects over a transparent background). A refused effect falls back to
// the solid colours and says so on standard error, so a platform without effects ends
// in the solid look.
//
// Threads: the window requests are tasks (the shell does the work on its main thread);
// settings and the picture file are read on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::desktop::appearance {

inline constexpr Rgba kSolidLight{229, 231, 235, 255};
inline constexpr Rgba kSolidDark{26, 26, 26, 255};
inline constexpr Rgba kTransparent{0, 0, 0, 0};
// Pictures larger than this are not sent to the page.
inline constexpr std::uintmax_t kMaxBackgroundBytes = 16u * 1024 * 1024;

// The image type of a path's extension (ASCII case ignored): jpg/jpeg, png, gif, webp,
// bmp; anything else "application/octet-stream".
std::string_view image_type_for_path(std::string_view path);
// A non-negative integer capped at 100, else `fallback`.
int percent_or(const nlohmann::json* value, int fallback);

// The stored `theme` when it is a text, else "system" (also when the read fails).
// Blocking.
std::string theme_setting();

// Applies `mode` to the window. `use_stored_theme` false applies as if the theme were
// "system" (the native theme follows the desktop). Only colour requests can fail.
Task<VoidResult> apply_appearance_mode_for_theme(App& app, std::string label, std::string mode,
                                                 bool use_stored_theme = true);

// The stored custom background: none, the value, or the store's or parser's text.
// Blocking.
Result<std::optional<nlohmann::json>> custom_background_config();
// Emits `apply-custom-background` for the stored background (nothing when there is
// none or it has no picture path). Blocking (reads the picture).
VoidResult emit_custom_background(App& app);

// The platform family's appearance methods.
Task<Result<Reply>> get_theme(app::compat::CompatCall& call);
Task<Result<Reply>> set_theme(app::compat::CompatCall& call);
Task<Result<Reply>> get_theme_color(app::compat::CompatCall& call);
Task<Result<Reply>> set_theme_color(app::compat::CompatCall& call);
Task<Result<Reply>> get_appearance_mode(app::compat::CompatCall& call);
Task<Result<Reply>> set_appearance_mode(app::compat::CompatCall& call);
Task<Result<Reply>> get_custom_background(app::compat::CompatCall& call);
Task<Result<Reply>> set_custom_background(app::compat::CompatCall& call);
Task<Result<Reply>> clear_custom_background(app::compat::CompatCall& call);
Task<Result<Reply>> select_background_image(app::compat::CompatCall& call);

}  // namespace quorvi::desktop::appearance
