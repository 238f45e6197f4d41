#pragma once
// The tray's texts and the small operations its menus share.
//
// - `TrayLocale`: the tray speaks Chinese when `language` starts with a lower-case "zh",
//   English otherwise. Texts are written in Chinese; the English forms come from the
//   tray's own table, compiled in. A text missing from the table shows its Chinese source.
// - Menu ids carry free text (paths, group and node names) percent-encoded: ASCII letters,
//   digits and "-", ".", "_", "~" stay, every other byte is "%XX" in upper-case hex, so
//   ":" is always encoded and "::" can only be a separator.
// - Labels are cleaned before they reach the menu: "&" doubled (the menu would read a
//   single one as a mnemonic), line breaks made spaces, trimmed, a fallback for an empty
//   text, and a cut to a maximum number of characters plus "...".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "base/result.hpp"
#include "profiles/profiles.hpp"

namespace quorvi::tray::texts {

class TrayLocale {
 public:
  TrayLocale() = default;
  explicit TrayLocale(bool chinese) : chinese_(chinese) {}
  // Reads `language` (default "en-US"); an unreadable store counts as the default.
  // Blocking.
  static TrayLocale load();
  // The locale a stored `language` value gives.
  static TrayLocale from_language(const nlohmann::json& value);

  bool chinese() const { return chinese_; }
  // The displayed form of a source text.
  std::string text(std::string_view source) const;
  // The displayed template with each "{}" taking the next argument; a "{}" without an
  // argument stays, surplus arguments are ignored, arguments are never expanded again.
  std::string format(std::string_view source, const std::vector<std::string>& args) const;

 private:
  bool chinese_ = false;
};

// The English form of a source text, when the table has one.
std::optional<std::string_view> english_text(std::string_view source);

// --- Menu ids ---------------------------------------------------------------------

std::string encode_id_part(std::string_view text);
// "%XX" in either case becomes its byte; a "%" without two hex digits and every other
// character stay. Fails with a description of the first invalid UTF-8 byte.
Result<std::string> decode_id_part(std::string_view text);

// --- Labels ---------------------------------------------------------------------------

// Length in characters (Unicode scalar values).
std::size_t char_count(std::string_view text);
std::string clean_label(std::string_view text, std::string_view fallback, std::size_t max_chars);
// True for the selectable group types: relay, smart, urltest, selector, fallback,
// loadbalance, compared without white space, "-" and "_", in any case.
bool is_selector_like(std::string_view type);
// True for the two names the tray treats as the main group.
inline bool is_main_group(std::string_view name) { return name == "GLOBAL" || name == "PROXY"; }

// --- Core facts ------------------------------------------------------------------------

struct TrayCoreSnapshot {
  bool running = false;
  RunningMode mode = RunningMode::notRunning;
  std::optional<std::string> config_path;  // never blank
};

// Reconciles the running state, then reads the record and the active configuration
// (the run's, else the saved one, resolved to a stored profile). Blocking.
TrayCoreSnapshot tray_core_snapshot(App& app);
// "服务", "子进程" or "未运行", translated (the words the settings page uses for the modes).
std::string running_mode_label(const TrayLocale& locale, RunningMode mode);
// The name of the profile with this path, else the path's display name, else
// "未命名配置" translated.
std::string config_name(const TrayLocale& locale, std::string_view path,
                        const std::vector<profiles::SubscriptionMeta>& profiles);

}  // namespace quorvi::tray::texts
