// Text operations of the converter: Base64 and percent escapes, link splitting, the
// node readers and the query writer of written share links.
#include "converter/text.hpp"

#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/json_text.hpp"

namespace quorvi::converter {
namespace detail {
namespace {

// Byte length of a White_Space character starting at `i`, or 0.
size_t space_at(std::string_view s, size_t i) {
  // `i` must lie inside the text. The byte tests below follow the UTF-8 encoding, so no character
  // has to be decoded first.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // ASCII bytes that are not white space and continuation bytes end here; two-byte characters
  // start at 0xC2.
  if (c < 0xC2) return 0;
  // Bytes past the end read as 0, which matches none of the tests, so a sequence cut off at the
  // end is never taken for white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  // U+0085 and U+00A0.
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    const unsigned b = at(1), d = at(2);
    // U+2000 to U+200A, then U+2028, U+2029 and U+202F; the next line adds U+205F.
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
  return 0;
}

// Byte length of a White_Space character ending just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The character must fill the span up to `end` exactly. For a text ending in E3 80 80 the
    // lengths 1 and 2 start on a continuation byte and fail, and length 3 matches.
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// Explicit ranges keep the answer independent of the locale and give false for non-ASCII bytes.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character of the text that is not white space and not in a comment line.
char first_significant(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      const size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) return '\0';
      i = nl + 1;
    } else {
      return c;
    }
  }
  // A text of nothing but blanks and comment lines gives NUL, the same answer as an unfinished
  // last comment line.
  return '\0';
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. A text of white
// space only ends up empty, because the first loop has already moved `begin` to the end.
std::string_view trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// The view points into the JSON value and is not trimmed; blankness only decides whether there is
// a result.
std::optional<std::string_view> non_blank(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const std::string&>();
  if (is_blank(s)) return std::nullopt;
  return std::string_view(s);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed by hand: "+42" gives 42, while "+" and
  // "++4" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leftover characters are refused as well as overflow, so "42x" is not read as 42.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_true(const nlohmann::json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// These names count as claimed, so a node called "Auto" is handed out as "Auto 2".
UniqueNames::UniqueNames() : used_{"Proxy", "Auto", "DIRECT", "REJECT", "GLOBAL"} {}

UniqueNames::UniqueNames(std::span<const std::string_view> also_reserved) : UniqueNames() {
  for (const auto name : also_reserved) used_.emplace(name);
}

// Three claims of "HK" give "HK", "HK 2" and "HK 3". If "HK 2" was already claimed as a name of
// its own, the loop skips it and the second claim gets "HK 3".
std::string UniqueNames::claim(std::string base) {
  if (used_.insert(base).second) return base;
  // Starts at 2 for a new base name and keeps the stored number for a known one. The reference
  // stays valid through the loop, which inserts into `used_` only.
  auto [it, fresh] = next_.try_emplace(base, 2);
  std::uint64_t& n = it->second;
  std::string candidate;
  for (;; ++n) {
    candidate = base;
    candidate += ' ';
    candidate += std::to_string(n);
    if (used_.insert(candidate).second) break;
  }
  // Moves past the number just used, so the next claim of this base does not try it again.
  ++n;
  return candidate;
}

void UniqueNames::reserve(std::size_t count) { used_.reserve(used_.size() + count); }

bool may_hold_yaml_list(std::string_view text) {
  // An empty or comment-only text also answers true, because its NUL is neither letter nor digit.
  if (!is_ascii_alnum(first_significant(text))) return true;
  // A backslash may belong to an escaped spelling of the key inside a quoted YAML text, so it is
  // enough for a yes.
  return text.find("proxies") != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

bool may_hold_yaml_sequence(std::string_view text) { return !is_ascii_alnum(first_significant(text)); }

}  // namespace detail

namespace {

using detail::member;
using detail::non_blank;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Printable ASCII as it goes into the decoder ("-" and "_" as "+" and "/"); 0 for the
// bytes that need a closer look (white space, controls, non-ASCII).
constexpr std::array<char, 256> compact_table() {
  std::array<char, 256> t{};
  // "=" maps to itself, so padding already present in the text is kept.
  for (int c = 0x21; c < 0x7F; ++c) t[c] = c == '-' ? '+' : c == '_' ? '/' : static_cast<char>(c);
  return t;
}
constexpr auto kCompactTable = compact_table();

std::optional<std::string> decode_base64_text(std::string_view text) {
  const std::string_view trimmed = detail::trim(text);
  // Three spare bytes leave room for the padding added at the end without a new allocation.
  std::string compact(trimmed.size() + 3, '\0');
  char* w = compact.data();
  for (size_t i = 0; i < trimmed.size();) {
    const auto u = static_cast<unsigned char>(trimmed[i]);
    // A zero entry means white space, which is skipped over its full byte length, or another byte,
    // which is copied as it is and left to the decoder.
    if (const char mapped = kCompactTable[u]) {
      *w++ = mapped;
      ++i;
    } else if (const size_t space = detail::space_at(trimmed, i)) {
      i += space;
    } else {
      *w++ = trimmed[i++];
    }
  }
  compact.resize(static_cast<size_t>(w - compact.data()));
  // "YWI" has three characters, gets one "=" and decodes to "ab". Empty input has already returned
  // none by then.
  if (compact.empty()) return std::nullopt;
  while (compact.size() % 4 != 0) compact += '=';
  auto bytes = base::base64::decode(compact);
  if (!bytes || !base::json_text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string decode_url_text(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: a "%4" at the very end and a "%zz" are copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // All or nothing: for "%41%FF" the whole input comes back, although "%41" alone would decode to
  // "A".
  if (!base::json_text::is_valid_utf8(out)) return std::string(text);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a character of several bytes becomes several escapes: C3 A9 is written
  // as "%C3%A9".
  for (const char c : text) {
    if (detail::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

QueryMap converter_query_map(std::string_view query) {
  QueryMap map;
  size_t start = 0;
  // The last piece ends at the text's end, which sets `start` one past the size and stops the
  // loop. An empty query yields one empty piece, dropped for its empty key.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const size_t eq = piece.find('=');
    std::string key = decode_url_text(piece.substr(0, eq));
    if (!key.empty()) {
      // The last of several equal keys wins: "a=1&a=2" keeps "2". Only the first "=" separates, so
      // "a=b=c" has the value "b=c", and a lone "a" gets an empty value.
      map.insert_or_assign(std::move(key),
                           eq == std::string_view::npos ? std::string() : decode_url_text(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return map;
}

std::optional<SplitUri> converter_split_uri(std::string_view link, std::string_view prefix) {
  if (!link.starts_with(prefix)) return std::nullopt;
  std::string_view rest = link.substr(prefix.size());
  SplitUri out;
  // The fragment is cut off before the query is searched, so a "?" in the name stays there:
  // "abc?k=v#N?1" splits into "abc", k=v and "N?1".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.name = decode_url_text(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = converter_query_map(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.main = std::string(rest);
  return out;
}

std::optional<UserHostPort> converter_split_user_host_port(std::string_view text) {
  // The last "@" separates, so "a@b@h:1" has the user "a@b" and the host "h".
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view host_part = text.substr(at + 1);
  // The last colon starts the port, which leaves the colons of an IPv6 host alone: "[::1]:443"
  // gives "::1" and 443.
  const size_t colon = host_part.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = detail::trim(host_part.substr(0, colon));
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  // Link generators write "host:port/?query" (SIP002 and the same form for other
  // schemes): one "/" after the port belongs to the address, not to the port.
  std::string_view port_text = host_part.substr(colon + 1);
  // "443/" is read as 443; with a second slash the number parser refuses the text.
  if (port_text.ends_with('/')) port_text.remove_suffix(1);
  const auto port = detail::parse_u64(port_text);
  if (!port || *port > 65535) return std::nullopt;
  // The user part is decoded only after the split, so an escaped "@" or ":" in it cannot act as a
  // separator. The host is not decoded.
  return UserHostPort{decode_url_text(text.substr(0, at)), std::string(host), static_cast<std::uint16_t>(*port)};
}

// The view points into `node`, which must outlive it. An empty text is returned as a value, not as
// none.
std::optional<std::string_view> proxy_str(const nlohmann::json& node, std::string_view key) {
  const auto* v = member(node, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::uint64_t> proxy_u64(const nlohmann::json& node, std::string_view key) {
  const auto* v = member(node, key);
  if (v == nullptr) return std::nullopt;
  // Asked first because the library's integer test also accepts unsigned numbers, and a value
  // above the signed range would turn negative below.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  // Numbers written as text are accepted too, so "443" and 443 read the same; a fraction such as
  // 443.0 gives none.
  if (v->is_string()) return detail::parse_u64(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string_view> converter_sni(const nlohmann::json& node) {
  const auto* v = member(node, "sni");
  // `servername` is used only when `sni` is absent or not a text; a blank `sni` gives none.
  if (v == nullptr || !v->is_string()) v = member(node, "servername");
  return non_blank(v);
}

std::optional<std::string_view> converter_ws_host(const nlohmann::json& node) {
  const auto* opts = member(node, "ws-opts");
  const auto* headers = opts != nullptr ? member(*opts, "headers") : nullptr;
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  const auto* host = member(*headers, "Host");
  // The lower-case spelling counts only when `Host` is absent, not when it is blank.
  if (host == nullptr) host = member(*headers, "host");
  return non_blank(host);
}

std::optional<std::string_view> converter_ws_path(const nlohmann::json& node) {
  const auto* opts = member(node, "ws-opts");
  return opts != nullptr ? non_blank(member(*opts, "path")) : std::nullopt;
}

std::string converter_join_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (detail::is_blank(value)) continue;
    // Tests the output instead of the position, so dropped pairs leave no stray "&".
    if (!out.empty()) out += '&';
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

// The pairs are written in the order they are added here. For sni "h", network "ws" and path "/p"
// the result is "sni=h&type=ws&path=%2Fp".
std::string converter_uri_query(const nlohmann::json& node) {
  QueryPairs pairs;
  if (auto sni = converter_sni(node)) pairs.emplace_back("sni", std::string(*sni));
  if (detail::is_true(member(node, "skip-cert-verify"))) pairs.emplace_back("allowInsecure", "1");
  const auto network = proxy_str(node, "network");
  if (network) pairs.emplace_back("type", std::string(*network));
  // An absent network compares unequal, so the WebSocket options are read only for an explicit
  // "ws".
  if (network == "ws") {
    if (auto path = converter_ws_path(node)) pairs.emplace_back("path", std::string(*path));
    if (auto host = converter_ws_host(node)) pairs.emplace_back("host", std::string(*host));
  }
  return converter_join_query(pairs);
}

}  // namespace quorvi::converter
