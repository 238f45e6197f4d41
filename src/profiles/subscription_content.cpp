/*
 * Peels a text one layer at a time until it is a configuration, a list of nodes for the converter,
 * or a refusal. normalize_frame does the recognising; an unpacked wrapper, quoted string or Base64
 * text goes through normalize_inner back into it with the level raised by one, which bounds the
 * recursion. A configuration that needs no change is reported as a slice of the input, which
 * normalize_inner copies and normalize_body cuts out of its own buffer. inline_content decides
 * beforehand whether a typed text is content at all. No state is kept between calls.
 */
#include "profiles/subscription_content.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "converter/nodes.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::profiles::subscription_content {
namespace {

// Fences, wrappers and quoted strings are unpacked below this level, so nested input cannot
// recurse without end.
constexpr int kMaxLevel = 3;
constexpr std::string_view kFence = "```";
constexpr std::array<std::string_view, 3> kWrapperKeys = {"content", "config", "data"};
// "data" is a wrapper key as well: a lone "data" is first tried as a wrapper and counts as an
// error reply if nothing could be unpacked from it, as with {"data": null}.
constexpr std::array<std::string_view, 8> kErrorKeys = {"error",  "message", "msg",    "code",
                                                        "status", "success", "detail", "data"};
constexpr std::array<std::string_view, 5> kLinkPrefixes = {"http://", "https://", "clash://", "dovav-evuve://",
                                                           "quorvi://"};

// The first `count` characters (code points) of a text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut never splits a
    // character: "é" is C3 A9 and counts once.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

bool looks_like_web_page(std::string_view text) {
  const std::string head = base::text_util::ascii_lower(first_chars(text, 256));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos ||
         head.starts_with("<head");
}

bool any_line_holds_link(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::text_util::trim_unicode_whitespace(line).find("://") != std::string_view::npos) return true;
    // Needed before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// One strict decoding: the text in the standard form (URL-safe characters mapped,
// padding added where it is forbidden), then the strict standard decoder.
std::optional<std::string> decode_variant(std::string_view compact, bool url_safe, bool padded) {
  std::string text(compact);
  if (url_safe) {
    // Each alphabet refuses the other's special characters, so a text mixing "+" with "-" fails in
    // every variant.
    if (text.find_first_of("+/") != std::string::npos) return std::nullopt;
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  } else if (text.find_first_of("-_") != std::string::npos) {
    return std::nullopt;
  }
  if (!padded) {
    // One character left over carries 6 bits, less than a byte, so that length cannot be Base64.
    // Otherwise 6 characters get two "=", 7 get one and 8 get none.
    if (text.find('=') != std::string::npos || text.size() % 4 == 1) return std::nullopt;
    text.append((4 - text.size() % 4) % 4, '=');
  }
  auto decoded = base::base64::decode(text);
  // The UTF-8 test also turns away ordinary words that happen to be Base64: "test" decodes to B5
  // EB 2D, which is not UTF-8.
  if (!decoded || !base::json_text::is_valid_utf8(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

Result<std::string> refuse(std::string_view message) { return fail(std::string(message)); }

}  // namespace

std::optional<std::string> decode_subscription(std::string_view text) {
  const std::string compact = base::text_util::remove_spaces(text);
  if (compact.empty() || compact.size() > kMaxBase64Bytes) return std::nullopt;
  for (const bool url_safe : {false, true}) {
    for (const bool padded : {true, false}) {
      if (auto decoded = decode_variant(compact, url_safe, padded)) return decoded;
    }
  }
  return std::nullopt;
}

// One level of recognition. When the result is a slice of `input` itself (a
// configuration passed unchanged), `slice` is set and the returned text is empty, so
// that a caller owning the input can keep it instead of copying it.
Result<std::string> normalize_frame(std::string_view input, int level, std::optional<std::string_view>& slice) {
  // From here on text stays a view into input; the slice handed back depends on that.
  std::string_view text = base::text_util::strip_edges(input);
  for (;;) {
    // Tested again after each fence, since a block may hold nothing: "```" directly followed by a
    // closing "```" line ends here.
    if (text.empty()) return refuse(kEmpty);
    // A fenced block: the text between the fence lines.
    if (level >= kMaxLevel || !text.starts_with(kFence)) break;
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    // Starting after the first newline also drops a language name behind the opening fence.
    std::string_view inner = base::text_util::trim_end(text.substr(nl + 1));
    if (inner.size() < kFence.size() || !inner.ends_with(kFence)) break;
    inner.remove_suffix(kFence.size());
    ++level;
    text = base::text_util::strip_edges(inner);
  }

  // Must come before the link search below: a page with addresses in it would otherwise go to the
  // converter.
  if (looks_like_web_page(text)) return refuse(kWebPage);

  auto root = base::yaml_text::scan_root(text);
  // Deeper than the reader ever reads: no later step could make a configuration of it.
  if (!root && root.error().too_deep) return fail(format_text("配置 YAML 解析失败: {}", root.error().message));
  // A text that fails as YAML for another reason is not refused yet; it may still be a link list
  // or Base64.
  if (root) {
    switch (root->kind) {
      case base::yaml_text::RootKind::mapping: {
        const auto& keys = root->keys;
        if (level < kMaxLevel && keys.size() == 1) {
          for (const auto wrapper : kWrapperKeys) {
            if (keys.front() != wrapper) continue;
            auto value = base::yaml_text::parse_top_level_value(text, wrapper);
            if (!value || !*value) continue;
            const auto& v = **value;
            // The string belongs to value, which outlives the nested call.
            if (v.is_string()) return normalize_inner(v.get_ref<const std::string&>(), level + 1);
            if (v.is_object() || v.is_array()) {
              if (auto written = base::yaml_text::write(v)) return normalize_inner(*written, level + 1);
            }
          }
        }
        // all_of is true for no keys, so the emptiness test lets an empty mapping pass as a
        // configuration.
        const bool error_reply = !keys.empty() && std::all_of(keys.begin(), keys.end(), [](const std::string& k) {
          return std::find(kErrorKeys.begin(), kErrorKeys.end(), k) != kErrorKeys.end();
        });
        if (error_reply) return refuse(kErrorReply);
        const bool outbounds = std::find(keys.begin(), keys.end(), "outbounds") != keys.end();
        const bool proxies = std::find(keys.begin(), keys.end(), "proxies") != keys.end();
        if (outbounds && !proxies) return refuse(kOtherCore);
        slice = text;
        return std::string();
      }
      case base::yaml_text::RootKind::sequence: return converter::convert_import_nodes(text);
      case base::yaml_text::RootKind::text:
        // Plain unquoted text is left for the link and Base64 steps.
        if (level < kMaxLevel && (text.front() == '\'' || text.front() == '"') && root->text != text)
          return normalize_inner(root->text, level + 1);
        break;
      case base::yaml_text::RootKind::other: break;
    }
  }

  if (any_line_holds_link(text)) return converter::convert_import_nodes(text);
  // Base64 is tried at levels 0 and 1, so two nested encodings are unpacked and a third is
  // refused.
  if (level <= 1) {
    if (auto decoded = decode_subscription(text)) return normalize_inner(*decoded, level + 1);
  }
  return refuse(kUnrecognised);
}

Result<std::string> normalize_inner(std::string_view text, int level) {
  std::optional<std::string_view> slice;
  auto r = normalize_frame(text, level, slice);
  // The copy is required: the slice may point into a caller's temporary, such as a decoded or
  // rewritten text.
  if (r && slice) return std::string(*slice);
  return r;
}

Result<std::string> normalize_body(std::string body) {
  std::optional<std::string_view> slice;
  auto r = normalize_frame(body, 0, slice);
  if (!r || !slice) return r;
  // The slice is set by the outermost frame alone, so it points into body and the subtraction is
  // valid.
  const auto offset = static_cast<std::size_t>(slice->data() - body.data());
  const std::size_t length = slice->size();
  // The tail goes first, while offset still holds. With offset 2 and length 7, bytes from 9 on are
  // cut, then the first 2.
  body.erase(offset + length);
  body.erase(0, offset);
  return body;
}

std::optional<Result<std::string>> inline_content(std::string_view input) {
  std::string_view text = base::text_util::strip_edges(input);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    text = base::text_util::trim_unicode_whitespace(text.substr(1, text.size() - 2));

  // Must precede the "://" test, which would take a download address for content.
  for (const auto prefix : kLinkPrefixes)
    if (base::text_util::starts_with_ascii_ci(text, prefix)) return std::nullopt;

  if (text.find("://") != std::string_view::npos || text.find('\n') != std::string_view::npos ||
      (!text.empty() && (text.front() == '{' || text.front() == '[')))
    return normalize_inner(text, 0);

  if (auto root = base::yaml_text::scan_root(text);
      (root && (root->kind == base::yaml_text::RootKind::mapping || root->kind == base::yaml_text::RootKind::sequence)) ||
      (!root && root.error().too_deep))
    return normalize_inner(text, 0);

  // The decoded text is used just as a test; normalize_inner starts again from the original.
  if (decode_subscription(text)) return normalize_inner(text, 0);
  return std::nullopt;
}

}  // namespace quorvi::profiles::subscription_content
