/*
 * Turns the tray's state into menu words and carries free text through menu ids. Wording passes
 * through `TrayLocale`, which returns the Chinese source itself or looks it up in a constant
 * table, so the source text doubles as the lookup key. Ids are escaped byte by byte and checked as
 * UTF-8 once decoded, since escapes can spell arbitrary bytes. Labels are measured in characters
 * but cut at byte offsets, with the helpers at the top converting between the two. The core facts
 * come from the runtime record first and from stored settings only when that record names no
 * configuration.
 */
#include "tray/texts.hpp"

#include <array>
#include <utility>

#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "core/running_state.hpp"
#include "profiles/paths.hpp"
#include "storage/storage.hpp"

namespace quorvi::tray::texts {

using nlohmann::json;

namespace {

// Chinese source and English form of every text the tray shows.
constexpr auto kEnglish = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"核心：{}", "Core: {}"},
    {"配置：{}", "Configuration: {}"},
    {"配置：未选择", "Configuration: none selected"},
    {"节点：{}", "Node: {}"},
    {"节点：未选择", "Node: none selected"},
    {"系统代理：{}", "System proxy: {}"},
    {"TUN：{}", "TUN: {}"},
    {"未选择", "None selected"},
    {"已启用", "Enabled"},
    {"已关闭", "Disabled"},
    {"未运行", "Not running"},
    {"服务", "Service"},
    {"子进程", "Sidecar"},
    {"未命名配置", "Unnamed configuration"},
    {"显示主窗口", "Show window"},
    {"隐藏到托盘", "Hide to tray"},
    {"进入轻量模式", "Enter lightweight mode"},
    {"重启核心", "Restart core"},
    {"启动核心", "Start core"},
    {"停止核心", "Stop core"},
    {"关闭系统代理", "Disable system proxy"},
    {"启用系统代理", "Enable system proxy"},
    {"关闭 TUN 模式", "Disable TUN mode"},
    {"启用 TUN 模式", "Enable TUN mode"},
    {"断开所有连接", "Close all connections"},
    {"退出", "Quit"},
    {"Quorvi · {} · 核心 {} · 代理 {} · TUN {}", "Quorvi · {} · Core {} · Proxy {} · TUN {}"},
    {"Quorvi · 核心 {} · 代理 {} · TUN {}", "Quorvi · Core {} · Proxy {} · TUN {}"},
    {"开", "On"},
    {"关", "Off"},
    {"节点", "Node"},
    {"代理组", "Proxy groups"},
    {"超时", "Timed out"},
    {"组", "Group"},
    {"配置切换", "Switch configuration"},
    {"当前配置", "Current configuration"},
    {"暂无配置", "No configurations"},
    {"配置读取失败", "Failed to read configurations"},
    {"配置读取失败：{}", "Failed to read configurations: {}"},
    {"还有 {} 个配置，请在配置管理中查看", "{} more configurations; see Configuration Management"},
});

// Takes both cases, although `encode_id_part` writes upper case only. -1 marks a character that is
// not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte offset of the first invalid UTF-8 sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong two-byte forms, so the range begins at C2; leads above
    // F4 would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // Must precede the loop below, which reads `len - 1` bytes after the lead without its own
    // bounds check.
    if (i + len > text.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects what the lead byte alone cannot: overlong forms, surrogates and values past the
    // Unicode range. For example ED A0 80 has well-formed continuation bytes but gives 0xD800, a
    // surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += len;
  }
  return std::nullopt;
}

// The byte length of the first `n` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  // Stops at the lead byte of character `n` counted from zero, so a cut there never splits a
  // sequence. For "节点A" and `n` = 2 the leads are at 0, 3 and 6, and the result is 6. A text with
  // `n` characters or fewer gives its whole length.
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
    ++i;
  }
  return i;
}

// `from` must not be empty, or `pos` would stop advancing. The search resumes after the match in
// the source text, so inserted text is not searched again: "&" to "&&" ends after one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// --- Locale --------------------------------------------------------------------------

TrayLocale TrayLocale::from_language(const json& value) {
  // The type test comes first because `get_ref` throws on a value that is not a string. "zh-CN"
  // gives Chinese; "ZH", null or a number gives English.
  return TrayLocale(value.is_string() && value.get_ref<const std::string&>().starts_with("zh"));
}

TrayLocale TrayLocale::load() {
  auto stored = storage::setting("language", "en-US");
  return stored ? from_language(*stored) : TrayLocale(false);
}

// The match is exact, including full-width punctuation and each "{}". The returned view points at
// a literal in the table and stays valid for the whole run.
std::optional<std::string_view> english_text(std::string_view source) {
  for (const auto& [zh, en] : kEnglish) {
    if (zh == source) return en;
  }
  return std::nullopt;
}

std::string TrayLocale::text(std::string_view source) const {
  if (chinese_) return std::string(source);
  return std::string(english_text(source).value_or(source));
}

// Arguments go straight into `out` while only the template is scanned, so a node name containing
// "{}" is shown as it is. Matching is by position, so an English template must take its arguments
// in the same order as the Chinese one.
std::string TrayLocale::format(std::string_view source, const std::vector<std::string>& args) const {
  const std::string tmpl = text(source);
  std::string out;
  std::size_t pos = 0;
  std::size_t index = 0;
  for (;;) {
    const std::size_t hit = tmpl.find("{}", pos);
    if (hit == std::string::npos) break;
    out.append(tmpl, pos, hit - pos);
    if (index < args.size()) out += args[index];
    else
      out += "{}";
    // Counts placeholders, not arguments used, so it also advances past one left unfilled.
    ++index;
    pos = hit + 2;
  }
  out.append(tmpl, pos);
  return out;
}

// --- Menu ids ---------------------------------------------------------------------------

std::string encode_id_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned copy keeps `c >> 4` within 0 to 15; a negative `char` would index outside
    // `kHex`. ":" (0x3A) becomes "%3A", and "节" becomes "%E8%8A%82", one escape per byte.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<std::string> decode_id_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%4" at the end is copied unchanged, while "%3a" gives
    // 3 and 10, which combine to 0x3A. "%" itself is encoded as "%25", so encoding and then
    // decoding valid UTF-8 returns the same text.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Runs on the finished text because one character may be spread over several escapes. The
  // reported offset counts decoded bytes, not positions in the id.
  if (auto bad = first_invalid_utf8(out)) {
    return fail(base::format_text("invalid UTF-8 sequence at byte {} of the decoded text", *bad));
  }
  return out;
}

// --- Labels -----------------------------------------------------------------------------

std::size_t char_count(std::string_view text) {
  // Counts the bytes that are not continuation bytes, so it is exact only for valid UTF-8.
  // `prefix_bytes` uses the same test, which keeps the count and the cut in agreement.
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string clean_label(std::string_view text, std::string_view fallback, std::size_t max_chars) {
  // Doubling comes before the length check, so each "&" uses two of `max_chars`.
  std::string label = replace_all(text, "&", "&&");
  for (char& c : label) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Trimming follows the line break replacement, so a text made only of line breaks ends up empty
  // and takes the fallback. The fallback is not cleaned, but it is still subject to the cut.
  label = std::string(base::text_util::trim_unicode_whitespace(label));
  if (label.empty()) label = std::string(fallback);
  // The "..." comes on top of the limit: with `max_chars` = 5, "abcdefg" becomes "abcde...", eight
  // characters.
  if (char_count(label) > max_chars) {
    label.resize(prefix_bytes(label, max_chars));
    label += "...";
  }
  return label;
}

// Builds a folded copy and compares it whole, so "Load-Balance" and "load_balance" both become
// "loadbalance", while a longer word such as "selector2" does not match.
bool is_selector_like(std::string_view type) {
  std::string folded;
  std::size_t i = 0;
  while (i < type.size()) {
    if (const std::size_t space = base::text_util::leading_space_length(type.substr(i)); space > 0) {
      i += space;
      continue;
    }
    const char c = type[i];
    if (c == '-' || c == '_') {
      ++i;
      continue;
    }
    // The Kelvin sign lower-cases to "k"; every other non-ASCII character stays
    // non-ASCII when lower-cased, so it can never complete one of the ASCII words.
    if (type.substr(i).starts_with("\u212A")) {
      folded += 'k';
      // The Kelvin sign takes three bytes in UTF-8.
      i += 3;
      continue;
    }
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++i;
  }
  static constexpr std::array<std::string_view, 6> kTypes = {"relay",    "smart",    "urltest",
                                                             "selector", "fallback", "loadbalance"};
  for (const auto t : kTypes) {
    if (folded == t) return true;
  }
  return false;
}

// --- Core facts -----------------------------------------------------------------------------

TrayCoreSnapshot tray_core_snapshot(App& app) {
  (void)core::running_state::sync_core_running_state(app);
  // Every early return below hands back this object, so `running` and `mode` survive even when no
  // configuration path is found.
  TrayCoreSnapshot out;
  std::optional<std::string> candidate = app_state(app).with_runtime([&out](RuntimeState& rt) {
    out.running = rt.core_manager.is_running();
    // The recorded mode is used only while the core runs, so a stopped core is not reported with a
    // leftover service or sidecar mode.
    out.mode = out.running ? rt.core_manager.mode : RunningMode::notRunning;
    return rt.core_manager.active_config_path;
  });
  // The saved path is consulted only when the run has none. A failed read and an absent value end
  // the same way, with `config_path` unset.
  if (!candidate) {
    auto last = profiles::read_last_config();
    if (!last || !*last) return out;
    candidate = std::move(**last);
  }
  const std::string trimmed(base::text_util::trim_unicode_whitespace(*candidate));
  if (trimmed.empty()) return out;
  auto resolved = profiles::resolve_subscription_path(trimmed);
  if (!resolved) return out;
  // A successful lookup that finds no stored profile keeps the trimmed path; a failed lookup has
  // already returned without one.
  std::string result = resolved->value_or(trimmed);
  if (base::text_util::is_blank(result)) return out;
  out.config_path = std::move(result);
  return out;
}

// `notRunning` leaves the switch and shares the final return with any value outside the listed
// ones.
std::string running_mode_label(const TrayLocale& locale, RunningMode mode) {
  switch (mode) {
    case RunningMode::service: return locale.text("服务");
    case RunningMode::sidecar: return locale.text("子进程");
    case RunningMode::notRunning: break;
  }
  return locale.text("未运行");
}

std::string config_name(const TrayLocale& locale, std::string_view path,
                        const std::vector<profiles::SubscriptionMeta>& profiles) {
  // Both sides are trimmed before comparing, so stray white space in a stored path does not hide
  // its profile.
  const std::string_view wanted = base::text_util::trim_unicode_whitespace(path);
  for (const auto& profile : profiles) {
    if (base::text_util::trim_unicode_whitespace(profile.path) != wanted) continue;
    const std::string_view name = base::text_util::trim_unicode_whitespace(profile.name);
    if (!name.empty()) return std::string(name);
    // The first profile with this path decides: if its name is blank, later duplicates are not
    // tried and the display name is used instead.
    break;
  }
  if (auto display = profiles::config_display_name(wanted)) return *display;
  return locale.text("未命名配置");
}

}  // namespace quorvi::tray::texts
