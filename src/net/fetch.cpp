/*
 * Turns loosely typed JSON options into an HTTP request and the answer into one JSON reply.
 * `read_fetch_options` checks each member as it fills a `FetchOptions`; `http_fetch` builds a
 * client request from it, runs it and decodes the body, first from bytes to UTF-8 text and then,
 * if it parses, to JSON. `http_fetch` does not look at the `proxy` option: it takes a ready proxy
 * address as an argument, and `fetch_proxy_url` makes such an address from the option. Nothing
 * here keeps state between calls, and failures come back as texts in the result.
 */
#include "net/fetch.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "base/json_text.hpp"
#include "net/http_client.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::net::fetch {

using nlohmann::json;

// --- Options -----------------------------------------------------------------------

namespace {

// Both the size of `kMembers` and the longest array form accepted, so a new member must raise it.
constexpr std::size_t kOptionCount = 6;

VoidResult read_method(const json& value, FetchOptions& out) {
  if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
  out.method = value.get<std::string>();
  return {};
}

VoidResult read_headers(const json& value, FetchOptions& out) {
  if (!value.is_object()) return fail(invalid_type_text(value, "a map"));
  out.headers = value;
  return {};
}

// Null leaves the body absent, so `set_request_body` sends none instead of the JSON text of a
// null.
VoidResult read_body(const json& value, FetchOptions& out) {
  if (!value.is_null()) out.body = value;
  return {};
}

// Null leaves the option unset and `http_fetch` applies its default. A JSON integer may be held as
// signed or unsigned, hence the two branches: 5000 passes either way, -1 fails with its value in
// the text, and 5.0 is a type error.
VoidResult read_timeout(const json& value, FetchOptions& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    out.timeout = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return fail(format_text("invalid value: integer `{}`, expected u64", n));
    out.timeout = static_cast<std::uint64_t>(n);
    return {};
  }
  return fail(invalid_type_text(value, "u64"));
}

VoidResult read_url(const json& value, FetchOptions& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
  out.url = value.get<std::string>();
  return {};
}

VoidResult read_proxy(const json& value, FetchOptions& out) {
  if (!value.is_null()) out.proxy = value;
  return {};
}

using MemberReader = VoidResult (*)(const json&, FetchOptions&);
struct Member {
  std::string_view name;
  MemberReader read;
};
// The order is part of the array form: element i goes to row i, so moving a row changes what an
// array means. ["POST", {}] sets method and headers and leaves the rest at their defaults.
constexpr std::array<Member, kOptionCount> kMembers{{
    {"method", read_method},
    {"headers", read_headers},
    {"body", read_body},
    {"timeout", read_timeout},
    {"url", read_url},
    {"proxy", read_proxy},
}};

}  // namespace

Result<FetchOptions> read_fetch_options(const json* options) {
  FetchOptions out;
  if (options == nullptr || options->is_null()) return out;
  if (options->is_object()) {
    // Walking the table, not the object, makes the first error follow the table's order and passes
    // over unknown members.
    for (const Member& member : kMembers) {
      const auto it = options->find(member.name);
      if (it == options->end()) continue;
      if (auto r = member.read(*it, out); !r) return fail(std::move(r.error()));
    }
    return out;
  }
  if (options->is_array()) {
    // Must come before the loop, which indexes `kMembers` by element position and would run past
    // its end.
    if (options->size() > kOptionCount) {
      return fail(format_text("invalid length {}, expected fewer elements in array", options->size()));
    }
    for (std::size_t i = 0; i < options->size(); ++i) {
      if (auto r = kMembers[i].read((*options)[i], out); !r) return fail(std::move(r.error()));
    }
    return out;
  }
  return fail(invalid_type_text(*options, "struct FetchOptions"));
}

Result<json> read_json_text(std::string_view text) {
  std::string message;
  if (json value = base::json_text::parse(text, &message); !value.is_discarded()) return value;
  // "[json.exception.parse_error.101] parse error at …; last read: '…'": keep the
  // reader's words, drop its tag and the echo of the input (it may be a secret).
  if (message.starts_with("[json.exception.")) {
    const std::size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  // The 14 covers the marker and its opening quote, so the search finds the closing one. "…; last
  // read: 'ab'; expected x" becomes "…; expected x"; when nothing follows the echo, the rest of
  // the message is dropped.
  if (const std::size_t echo = message.find("; last read: "); echo != std::string::npos) {
    const std::size_t end = message.find("'; ", echo + 14);
    message.erase(echo, end == std::string::npos ? std::string::npos : end + 1 - echo);
  }
  return fail(std::move(message));
}

// --- Methods and texts -------------------------------------------------------------

bool is_method_token(std::string_view method) {
  // `all_of` is true for an empty range, so the empty method needs its own test.
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

namespace {

std::string lower(std::string_view text) { return base::text_util::ascii_lower(text); }

// The `charset` parameter of a content type, lower-cased, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    content_type.remove_prefix(at + 1);
    // Moves on to the next semicolon before any `continue`, so the loop condition already refers
    // to the following parameter. For the last one `at` is npos and `substr` takes the rest:
    // `text/html; Charset="GBK"` gives `gbk`.
    at = content_type.find(';');
    const std::string_view param = base::text_util::trim_unicode_whitespace(content_type.substr(0, at));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos ||
        lower(base::text_util::trim_unicode_whitespace(param.substr(0, eq))) != "charset") {
      continue;
    }
    std::string_view value = base::text_util::trim_unicode_whitespace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(value);
  }
  return {};
}

// The empty label is what `charset_of` answers when no charset is named, which makes UTF-8 the
// default.
bool is_utf8_label(std::string_view label) {
  return label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// Labels that web content means as windows-1252.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" || label == "iso8859-1" ||
      label == "l1" || label == "cp819") {
    return "WINDOWS-1252";
  }
  return label;
}

// Decodes with iconv; undecodable bytes become U+FFFD. None when iconv lacks the set.
std::optional<std::string> iconv_decode(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // An unknown set answers none, not an empty text, so that the caller can fall back to another
  // decoding.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  std::array<char, 16384> chunk;
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  // Each pass converts what fits into the chunk. iconv advances `in` and `in_left` itself, even
  // when it stops at a bad byte, so the output before that byte is kept.
  while (in_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (r == static_cast<std::size_t>(-1)) {
      // A full chunk is no error: it was appended above, and the next pass starts with an empty
      // one.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or a cut-off sequence at the end
      // Steps over one input byte, or the loop would meet the same bad byte again; the call below
      // then puts the converter back into its initial state.
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark decides, as browsers do.
  if (body.starts_with("\xEF\xBB\xBF")) return base::json_text::lossy_utf8(body.substr(3));
  // The mark is cut off so it does not show up in the text. If iconv lacks the set, the steps
  // below still try the content type and then UTF-8.
  if (body.starts_with("\xFF\xFE")) {
    if (auto out = iconv_decode(body.substr(2), "UTF-16LE")) return std::move(*out);
  }
  if (body.starts_with("\xFE\xFF")) {
    if (auto out = iconv_decode(body.substr(2), "UTF-16BE")) return std::move(*out);
  }
  const std::string label = charset_of(content_type);
  if (!is_utf8_label(label)) {
    if (auto out = iconv_decode(body, iconv_name(label))) return std::move(*out);
  }
  if (base::json_text::is_valid_utf8(body)) return std::string(body);
  return base::json_text::lossy_utf8(body);
}

// --- Proxy of a proxied fetch -------------------------------------------------------

namespace {

// Digits with an optional leading plus. The five-character limit keeps the sum within `unsigned`,
// so the range test sees the true number: "+8080" gives 8080, while "65536" and "80a" give none.
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_of(const json* port) {
  if (!port) return std::nullopt;
  if (port->is_string()) return port_text(port->get_ref<const std::string&>());
  if (port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  // nlohmann counts unsigned numbers as integers too; the second test keeps an unsigned value
  // above 65535, turned down before, from being read as signed.
  if (port->is_number_integer() && !port->is_number_unsigned() && port->get<std::int64_t>() >= 0 &&
      port->get<std::int64_t>() <= 65535) {
    return static_cast<std::uint16_t>(port->get<std::int64_t>());
  }
  return std::nullopt;
}

// A member that is a text, not blank: trimmed.
std::optional<std::string> trimmed_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<std::string> fetch_proxy_url(const std::optional<json>& proxy,
                                    const std::function<std::uint16_t()>& mixed_port) {
  // Points into `proxy` without copying. An absent proxy, or one that is not an object, gives null
  // for every member and so the defaults.
  const auto field = [&](std::string_view name) -> const json* {
    if (!proxy || !proxy->is_object()) return nullptr;
    const auto it = proxy->find(name);
    return it == proxy->end() ? nullptr : &*it;
  };
  const std::string host = trimmed_text(field("host")).value_or("127.0.0.1");
  const auto given_port = port_of(field("port"));
  // An unusable port such as "abc" or 70000 counts as not given and falls back to the mixed port,
  // while a given 0 is kept and fails below. `mixed_port` runs only when it is needed.
  const std::uint16_t port = given_port ? *given_port : mixed_port();
  if (port == 0) return fail(std::string(kInvalidProxyPort));
  std::string protocol = lower(trimmed_text(field("protocol")).value_or("http"));
  if (protocol != "http" && protocol != "https") {
    return fail(format_text("暂不支持 {} 代理协议，请使用 Mihomo mixed-port 的 HTTP 代理", protocol));
  }
  return format_text("{}://{}:{}", protocol, host, port);
}

// --- The fetch -----------------------------------------------------------------------

namespace {

constexpr std::size_t kBodyCap = 10'485'760;
constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr int kMaxRedirects = 10;
// A caller's limit beyond this is as good as none (libcurl takes a long).
constexpr std::uint64_t kLongestTimeoutMs = 1'000ull * 60 * 60 * 24 * 365;

// A header value as the reply shows it: empty when a byte is neither a tab nor
// visible ASCII.
std::string shown_header_value(const std::string& value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  return visible ? value : std::string();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> text_headers(const json& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {  // ascending names
    if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Call this after the headers are set, since it looks for a Content-Type among them. A JSON string
// goes out as its bare characters, without quotes, and gets no type here.
void set_request_body(net::http_client::Request& request, const std::optional<json>& body) {
  if (!body) return;
  if (body->is_string()) {
    request.body = body->get<std::string>();
    return;
  }
  request.body = base::json_text::dump(*body);
  const bool named = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return lower(h.first) == "content-type"; });
  if (!named) request.headers.emplace_back("Content-Type", "application/json");
}

Result<json> http_fetch(const std::string& url, const FetchOptions& options, const std::optional<std::string>& proxy) {
  if (!is_method_token(options.method)) return fail(std::string(kInvalidMethod));
  net::http_client::Request request;
  request.method = options.method;
  request.url = url;
  request.headers = text_headers(options.headers);
  set_request_body(request, options.body);
  // Empty means no proxy; `perform` hands even the empty text to libcurl, which then ignores the
  // proxy variables.
  request.proxy = proxy.value_or("");
  request.max_redirects = kMaxRedirects;
  const std::uint64_t timeout = std::min(options.timeout.value_or(kDefaultTimeoutMs), kLongestTimeoutMs);
  // `perform` takes 0 as no limit, so a timeout of 0 becomes 1 ms instead of switching the bound
  // off.
  request.timeout = std::chrono::milliseconds(std::max<std::uint64_t>(timeout, 1));
  request.body_limit = kBodyCap;

  auto outcome = net::http_client::perform(request);
  if (!outcome) {
    if (outcome.error().kind == net::http_client::ErrorKind::too_large) return fail(std::string(kTooLarge));
    return fail(std::move(outcome.error().message));
  }
  const net::http_client::Response& response = *outcome;
  json headers = json::object();
  std::string content_type;
  for (const auto& [name, value] : response.headers) {  // the last value of a name wins
    const std::string key = lower(name);
    headers[key] = shown_header_value(value);
    // Keeps the raw value, because `shown_header_value` may blank the one in the reply and the
    // charset would be lost with it.
    if (key == "content-type") content_type = value;
  }
  const std::string_view phrase = net::http_client::reason_phrase(response.status);
  std::string text = decode_body_text(response.body, content_type);
  // A body of {"a":1} makes `data` an object; one that is not JSON, such as a web page, makes it a
  // string equal to `text`.
  json data = base::json_text::parse(text);
  if (data.is_discarded()) data = text;
  // Any status counts as an answer: a 404 is a successful result with `ok` false. `text` can be
  // moved here because `data` holds its own copy.
  return json{{"data", std::move(data)},
              {"headers", std::move(headers)},
              {"ok", response.status >= 200 && response.status <= 299},
              {"status", static_cast<std::uint64_t>(std::max(response.status, 0L))},
              {"statusText", phrase == "<unknown status code>" ? std::string_view() : phrase},
              {"text", std::move(text)}};
}

}  // namespace quorvi::net::fetch
