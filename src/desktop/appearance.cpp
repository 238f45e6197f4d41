/*
 * Keeps the theme, theme colour, appearance mode and background picture in the settings store and
 * applies them to the invoking window. A setter writes its setting before it changes the window or
 * emits an event; store and picture access runs on the blocking pool. Applying a mode sets the
 * native theme, works out whether the window is dark, and ends in solid colours, a transparent
 * window, or window effects with solid colours as the fallback. Listeners get the picture as a
 * data URL, while the store keeps its path, opacity and blur.
 */
#include "desktop/appearance.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/events.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "storage/storage.hpp"

namespace quorvi::desktop::appearance {

using nlohmann::json;
using app::compat::CompatCall;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThemeKey = "theme";
constexpr std::string_view kThemeColorKey = "themeColor";
constexpr std::string_view kAppearanceModeKey = "appearanceMode";
constexpr std::string_view kCustomBackgroundKey = "customBackground";
constexpr std::string_view kDefaultColor = "#2563eb";

bool is_supported_mode(std::string_view mode) {
  return mode == "solid" || mode == "custom" || mode == "acrylic" || mode == "dynamic";
}

std::string text_arg_or(const json& args, std::size_t index, std::string_view fallback) {
  auto text = app::compat::arg_string(args, index);
  return text ? std::move(*text) : std::string(fallback);
}

// Runs a settings read or write on the blocking pool.
template <class F>
auto on_pool(App& app, F fn) {
  // Callers capture their locals by reference: the awaiting coroutine stays suspended, with its
  // frame alive, until the job has returned.
  return app.runtime().run_blocking(std::move(fn));
}

Result<json> read(std::string_view key, const json& fallback) { return storage::setting(key, fallback); }

// The stored mode: a value that is not a text counts as "dynamic".
Result<std::string> stored_mode() {
  auto mode = read(kAppearanceModeKey, "dynamic");
  if (!mode) return fail(std::move(mode.error()));
  return mode->is_string() ? mode->get<std::string>() : std::string("dynamic");
}

// A theme other than light or dark follows the system. A refusal is logged and not returned, so
// the caller still goes on to the colours.
Task<void> apply_native_theme_source(App& app, const std::string& label, const std::string& theme) {
  const ThemeChoice choice = theme == "light"  ? ThemeChoice::light
                             : theme == "dark" ? ThemeChoice::dark
                                               : ThemeChoice::follow_system;
  if (auto set = co_await app.window_set_theme(label, choice); !set) {
    std::fprintf(stderr, "[appearance] set_theme(%s) failed: %s\n", theme.c_str(), set.error().c_str());
  }
}

Task<std::string> resolved_theme(App& app, const std::string& label, const std::string& theme) {
  if (theme != "system") co_return theme;
  auto current = co_await app.window_theme(label);
  co_return current ? std::move(*current) : std::string("light");
}

Task<VoidResult> set_backgrounds(App& app, const std::string& label, Rgba colour) {
  if (auto r = co_await app.window_set_background(label, BackgroundTarget::window, colour); !r) co_return r;
  co_return co_await app.window_set_background(label, BackgroundTarget::webview, colour);
}

// The empty effect list takes away what an earlier mode had set. Its result is dropped, so a
// refusal does not keep the solid colours from being applied.
Task<VoidResult> apply_solid_appearance(App& app, const std::string& label, bool dark) {
  (void)co_await app.window_set_effects(label, {});
  co_return co_await set_backgrounds(app, label, dark ? kSolidDark : kSolidLight);
}

// The backgrounds turn transparent first, since opaque ones would cover the effect. When the
// effects are refused, solid colours replace the transparency and their result becomes the answer,
// so a missing effect alone is no failure.
Task<VoidResult> apply_effectful_appearance(App& app, const std::string& label, std::vector<std::string> effects,
                                            std::string_view what, bool dark) {
  if (auto r = co_await set_backgrounds(app, label, kTransparent); !r) co_return r;
  if (auto applied = co_await app.window_set_effects(label, std::move(effects)); !applied) {
    std::fprintf(stderr, "[appearance] %.*s effect failed, falling back to solid: %s\n", static_cast<int>(what.size()),
                 what.data(), applied.error().c_str());
    co_return co_await apply_solid_appearance(app, label, dark);
  }
  co_return VoidResult{};
}

json empty_success() { return app::compat::success(json::object()); }

}  // namespace

// Goes by the name's ending and does not open the file. The folder part is cut off first, so
// "/a.png/photo" has no ending; "/a/Photo.JPG" gives image/jpeg, and "/a/.png" stays
// application/octet-stream because its one dot leads the name.
std::string_view image_type_for_path(std::string_view path) {
  const std::string_view name =
      path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = base::text_util::ascii_lower(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  return "application/octet-stream";
}

int percent_or(const json* value, int fallback) {
  if (!value) return fallback;
  // Unsigned numbers come first, since one above the signed 64-bit maximum would not fit the read
  // below. The cap is taken before the narrowing to int: 250 gives 100.
  if (value->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 100));
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    // A negative number gives the fallback, not 0: with fallback 80, -5 becomes 80. Fractions such
    // as 42.5 and texts end at the fallback too.
    return v < 0 ? fallback : static_cast<int>(std::min<std::int64_t>(v, 100));
  }
  return fallback;
}

std::string theme_setting() {
  auto theme = read(kThemeKey, "system");
  return theme && theme->is_string() ? theme->get<std::string>() : std::string("system");
}

// The native theme is set first because `resolved_theme` asks the window when the theme is
// "system"; asked earlier, it could still report the previous choice. With `use_stored_theme`
// false the store is not read and the theme is "system".
Task<VoidResult> apply_appearance_mode_for_theme(App& app, std::string label, std::string mode, bool use_stored_theme) {
  std::string theme = "system";
  if (use_stored_theme) theme = co_await on_pool(app, [] { return theme_setting(); });
  co_await apply_native_theme_source(app, label, theme);
  const bool dark = co_await resolved_theme(app, label, theme) == "dark";
  if (mode == "solid") co_return co_await apply_solid_appearance(app, label, dark);
  if (mode == "custom") {
    (void)co_await app.window_set_effects(label, {});
    co_return co_await set_backgrounds(app, label, kTransparent);
  }
  std::vector<std::string> effects;
  std::string_view what;
  if (mode == "acrylic") {
    // The tint would go with the effect; no window effect is supported here, so only
    // the effect's name is asked for and the refusal leads to the solid colours.
    effects.emplace_back("acrylic");
    what = "acrylic";
  } else {
    // For a dark window this asks for tabbedDark, micaDark and blur, in that order. An unknown
    // stored mode lands here as well and is treated as dynamic.
    for (const char* e : {dark ? "tabbedDark" : "tabbedLight", dark ? "micaDark" : "micaLight", "blur"}) {
      effects.emplace_back(e);
    }
    what = dark ? "dynamic-dark" : "dynamic-light";
  }
  co_return co_await apply_effectful_appearance(app, label, std::move(effects), what, dark);
}

// The result tells a failed read or parse, the optional inside it whether anything is configured;
// null and blank text count as none. A text is parsed as JSON, so a config stored that way reads
// like a stored object. The shape is not checked here, so callers must do it.
Result<std::optional<json>> custom_background_config() {
  auto stored = read(kCustomBackgroundKey, nullptr);
  if (!stored) return fail(std::move(stored.error()));
  if (stored->is_null()) return std::optional<json>{};
  if (stored->is_string()) {
    const std::string& text = stored->get_ref<const std::string&>();
    if (base::text_util::is_blank(text)) return std::optional<json>{};
    try {
      return std::optional<json>(json::parse(text));
    } catch (const json::exception& e) {
      return fail(e.what());
    }
  }
  return std::optional<json>(std::move(*stored));
}

namespace {

// The picture as a data URL, or null when it cannot be read or is too large.
json picture_data_url(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return nullptr;
  if (size > kMaxBackgroundBytes) {
    std::fprintf(stderr, "[appearance] background image larger than 16 MiB: %s\n", path.c_str());
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes;
  // Asks for one byte more than the limit, so a file that grew after the size check is still
  // noticed. A shorter file ends the read with the eof and fail bits set, hence the test of `bad`
  // alone; `gcount` then gives the real length.
  bytes.resize(static_cast<std::size_t>(kMaxBackgroundBytes) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return nullptr;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxBackgroundBytes) {
    std::fprintf(stderr, "[appearance] background image larger than 16 MiB: %s\n", path.c_str());
    return nullptr;
  }
  std::string url = "data:";
  url += image_type_for_path(path);
  url += ";base64,";
  base::base64::encode_append(url, bytes);
  return url;
}

}  // namespace

// Blocking, as it reads the store and the picture, so callers run it on the pool. No config, a
// non-object or an empty path succeeds without an event; a picture that cannot be loaded is still
// announced, with `imageData` null.
VoidResult emit_custom_background(App& app) {
  auto config = custom_background_config();
  if (!config) return fail(std::move(config.error()));
  if (!*config || !(*config)->is_object()) return {};
  const json& c = **config;
  auto path = c.find("imagePath");
  if (path == c.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return {};
  const std::string image_path = path->get<std::string>();
  auto opacity = c.find("opacity");
  auto blur = c.find("blur");
  app.emit(app::events::kApplyCustomBackground,
           json{{"imagePath", image_path},
                {"imageData", picture_data_url(image_path)},
                {"opacity", percent_or(opacity == c.end() ? nullptr : &*opacity, 80)},
                {"blur", percent_or(blur == c.end() ? nullptr : &*blur, 10)}});
  return {};
}

// --- Methods -------------------------------------------------------------------------

Task<Result<Reply>> get_theme(CompatCall& call) {
  auto theme = co_await on_pool(call.app, [] { return read(kThemeKey, "system"); });
  if (!theme) co_return fail(std::move(theme.error()));
  co_return Reply(json{{"success", true}, {"theme", std::move(*theme)}});
}

Task<Result<Reply>> set_theme(CompatCall& call) {
  const std::string theme = text_arg_or(call.args, 0, "system");
  auto stored = co_await on_pool(call.app, [&theme] { return storage::set_setting(kThemeKey, theme); });
  if (!stored) co_return fail(std::move(stored.error()));
  co_await apply_native_theme_source(call.app, call.window, theme);
  // Sent after the native theme is set, so for "system" listeners get the light or dark the window
  // then reports, while the store and the reply keep "system".
  call.app.emit(app::events::kThemeChanged, co_await resolved_theme(call.app, call.window, theme));
  // Colours and effects depend on light or dark, so the stored mode is applied again for the new
  // theme. A failure to apply it is dropped, as the theme is already stored and announced.
  auto mode = co_await on_pool(call.app, [] { return stored_mode(); });
  if (!mode) co_return fail(std::move(mode.error()));
  (void)co_await apply_appearance_mode_for_theme(call.app, call.window, std::move(*mode));
  co_return Reply(json{{"success", true}, {"theme", theme}});
}

Task<Result<Reply>> get_theme_color(CompatCall& call) {
  auto color = co_await on_pool(call.app, [] { return read(kThemeColorKey, kDefaultColor); });
  if (!color) co_return fail(std::move(color.error()));
  co_return Reply(json{{"color", std::move(*color)}, {"success", true}});
}

Task<Result<Reply>> set_theme_color(CompatCall& call) {
  const std::string color = text_arg_or(call.args, 0, kDefaultColor);
  auto stored = co_await on_pool(call.app, [&color] { return storage::set_setting(kThemeColorKey, color); });
  if (!stored) co_return fail(std::move(stored.error()));
  call.app.emit(app::events::kThemeColorChanged, color);
  co_return Reply(empty_success());
}

Task<Result<Reply>> get_appearance_mode(CompatCall& call) {
  auto mode = co_await on_pool(call.app, [] { return read(kAppearanceModeKey, "dynamic"); });
  if (!mode) co_return fail(std::move(mode.error()));
  co_return Reply(json{{"mode", std::move(*mode)}, {"success", true}});
}

Task<Result<Reply>> set_appearance_mode(CompatCall& call) {
  const std::string mode = text_arg_or(call.args, 0, "dynamic");
  // An unknown mode gets a failure reply before anything is stored; store and window errors fail
  // the call itself.
  if (!is_supported_mode(mode)) co_return Reply(app::compat::failure("Unsupported appearance mode"));
  auto stored = co_await on_pool(call.app, [&mode] { return storage::set_setting(kAppearanceModeKey, mode); });
  if (!stored) co_return fail(std::move(stored.error()));
  // The mode is already stored at this point: when applying it fails, the new mode stays in the
  // store and none of the events below goes out.
  if (auto applied = co_await apply_appearance_mode_for_theme(call.app, call.window, mode); !applied) {
    co_return fail(std::move(applied.error()));
  }
  if (mode == "custom") {
    auto emitted = co_await on_pool(call.app, [&call] { return emit_custom_background(call.app); });
    if (!emitted) co_return fail(std::move(emitted.error()));
  } else {
    call.app.emit(app::events::kClearCustomBackground, json::object());
  }
  call.app.emit(app::events::kAppearanceModeChanged, mode);
  co_return Reply(json{{"mode", mode}, {"success", true}});
}

Task<Result<Reply>> get_custom_background(CompatCall& call) {
  auto config = co_await on_pool(call.app, [] { return custom_background_config(); });
  if (!config) co_return fail(std::move(config.error()));
  co_return Reply(json{{"config", *config ? std::move(**config) : json(nullptr)}, {"success", true}});
}

Task<Result<Reply>> set_custom_background(CompatCall& call) {
  const json* arg = app::compat::arg_value(call.args, 0);
  const json config = arg ? *arg : json(nullptr);
  // `config` is const, and nlohmann's const `operator[]` needs the key to exist, so each lookup is
  // guarded by `contains`. The pointers refer into this local copy.
  const json* path = config.is_object() && config.contains("imagePath") ? &config["imagePath"] : nullptr;
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    co_return Reply(app::compat::failure("Image path cannot be empty"));
  }
  const json* opacity = config.contains("opacity") ? &config["opacity"] : nullptr;
  const json* blur = config.contains("blur") ? &config["blur"] : nullptr;
  // A fresh record drops other keys of the argument and settles the numbers: opacity 150 with blur
  // -3 is stored as 100 and 10.
  const json record{{"blur", percent_or(blur, 10)}, {"imagePath", *path}, {"opacity", percent_or(opacity, 80)}};
  // The record is stored in every mode, but the picture is announced only in custom mode;
  // otherwise a later switch through `set_appearance_mode` announces it.
  auto done = co_await on_pool(call.app, [&record, &call]() -> VoidResult {
    if (auto r = storage::set_setting(kCustomBackgroundKey, record); !r) return r;
    auto mode = read(kAppearanceModeKey, "dynamic");
    if (!mode) return fail(std::move(mode.error()));
    if (mode->is_string() && mode->get_ref<const std::string&>() == "custom") return emit_custom_background(call.app);
    return {};
  });
  if (!done) co_return fail(std::move(done.error()));
  co_return Reply(empty_success());
}

Task<Result<Reply>> clear_custom_background(CompatCall& call) {
  // The mode goes back to dynamic only when it was custom, since that mode leaves the window
  // transparent for a picture that is now gone. The stored null reads back as no config.
  auto was_custom = co_await on_pool(call.app, []() -> Result<bool> {
    if (auto r = storage::set_setting(kCustomBackgroundKey, nullptr); !r) return fail(std::move(r.error()));
    auto mode = read(kAppearanceModeKey, "dynamic");
    if (!mode) return fail(std::move(mode.error()));
    if (!mode->is_string() || mode->get_ref<const std::string&>() != "custom") return false;
    if (auto r = storage::set_setting(kAppearanceModeKey, "dynamic"); !r) return fail(std::move(r.error()));
    return true;
  });
  if (!was_custom) co_return fail(std::move(was_custom.error()));
  if (*was_custom) {
    if (auto applied = co_await apply_appearance_mode_for_theme(call.app, call.window, "dynamic", false); !applied) {
      co_return fail(std::move(applied.error()));
    }
    call.app.emit(app::events::kAppearanceModeChanged, "dynamic");
  }
  call.app.emit(app::events::kClearCustomBackground, json::object());
  co_return Reply(empty_success());
}

// Picks a path and nothing more: the picture is stored and announced through
// `set_custom_background`. A dialog closed without a choice is a success with `canceled` true and
// no `path`.
Task<Result<Reply>> select_background_image(CompatCall& call) {
  FileDialog dialog;
  dialog.mode = FileDialog::Mode::open_file;
  dialog.title = "Select background image";
  dialog.filters = {FileFilter{"Image files", {"jpg", "jpeg", "png", "gif", "bmp", "webp"}}};
  auto chosen = co_await call.app.file_dialog(std::move(dialog));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Reply(json{{"canceled", true}, {"success", true}});
  co_return Reply(json{{"path", base::json_text::lossy_utf8(**chosen)}, {"success", true}});
}

}  // namespace quorvi::desktop::appearance
