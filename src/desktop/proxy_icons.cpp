/*
 * Finds an icon for a proxy group or a profile and answers it as a data URL, from inline data, a
 * disk cache or a download. proxy_group_icon picks the address, either the group's own or that of
 * the first matching rule, and cached_icon_data_url judges it, looks in the cache folder and
 * downloads only on a miss. The rules live in one setting that rule_update reads, changes and
 * stores as a whole. The handlers near the end unpack page arguments and are listed in one table,
 * which family() exposes.
 */
#include "desktop/proxy_icons.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/text_util.hpp"
#include "net/http_client.hpp"
#include "storage/storage.hpp"

namespace quorvi::desktop::proxy_icons {

using nlohmann::json;
using app::compat::CompatCall;
namespace fs = std::filesystem;
namespace http = net::http_client;

namespace {

constexpr std::string_view kConfigKey = "proxyIconConfig";
// Used to recognise image addresses, to accept an extension from a URL and to look up cached
// files. Every extension that the icon_extension_from_* functions can return has to be listed
// here, or a file stored under it would not be found again.
constexpr std::string_view kExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".bmp"};
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr int kMaxRedirects = 5;
constexpr std::chrono::seconds kDownloadLimit{10};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the text out of libcurl's buffer, which has to be released with curl_free. A part that
// the URL lacks, such as a port that was not written, comes back as none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The scheme is in small letters. The port is set only when the address spells one out, and the
// host of an IPv6 address keeps its brackets.
struct ParsedUrl {
  std::string scheme, host, path;
  std::optional<std::string> port;
};

std::optional<ParsedUrl> parse(std::string_view address) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  const std::string text(address);
  // Without CURLU_NON_SUPPORT_SCHEME, libcurl would refuse schemes it cannot transfer; here they
  // parse, and callers judge the scheme themselves. The std::string copy supplies the ending NUL
  // that a string_view does not promise.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = base::text_util::ascii_lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
  out.host = part(url.get(), CURLUPART_HOST).value_or("");
  out.path = part(url.get(), CURLUPART_PATH).value_or("/");
  out.port = part(url.get(), CURLUPART_PORT);
  return out;
}

bool ipv4_allowed(std::uint32_t host_order) {
  const auto in = [host_order](std::uint32_t net, int bits) {
    return (host_order >> (32 - bits)) == (net >> (32 - bits));
  };
  if (host_order == 0) return false;
  return !(in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xA9FE0000u, 16) || in(0xAC100000u, 12) ||
           in(0xC0A80000u, 16));
}

bool ipv6_allowed(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ipv4_allowed(ntohl(v4));
  }
  return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a);
}

}  // namespace

json proxy_icon_default_config() { return json{{"enabled", true}, {"rules", json::array()}}; }

std::string favicon_url(std::string_view address) {
  auto url = parse(address);
  if (!url || url->host.empty()) return std::string(address);
  std::string out = url->scheme + "://" + url->host;
  const bool default_port =
      (url->scheme == "http" && url->port == "80") || (url->scheme == "https" && url->port == "443");
  if (url->port && !default_port) out += ":" + *url->port;
  return out + "/favicon.ico";
}

// Looks for an extension anywhere in the address, not just at its end, so that "logo.png?v=2"
// counts as an image.
bool is_icon_image_url(std::string_view address) {
  const std::string lower = base::text_util::ascii_lower(address);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](std::string_view ext) { return lower.find(ext) != std::string::npos; });
}

// Judges an address by its text alone, with no name lookup. It is used on the first address and
// again on each redirect target.
bool icon_remote_url_allowed(std::string_view address) {
  auto url = parse(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return false;
  if (base::text_util::ascii_lower(url->host) == "localhost") return false;
  // inet_pton does not accept the brackets around an IPv6 host, so "[::1]" has to become "::1"
  // before it can be recognised as a literal address.
  std::string host = url->host;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv4_allowed(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ipv6_allowed(v6);
  // A host name passes here because its addresses are not known yet; socket_address_allowed judges
  // them when a connection is about to be made.
  return true;
}

// The length is compared before each cast, so a structure shorter than its family needs is never
// read. Families other than IPv4 and IPv6 are refused.
bool socket_address_allowed(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return ipv4_allowed(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return ipv6_allowed(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return false;
}

// Works on the path alone, so a query or fragment cannot supply the extension.
// "/img/Logo.JPEG?s=2" gives ".jpeg"; a last component without a dot, or with an extension not in
// kExtensions, gives ".png".
std::string icon_extension_from_url(std::string_view address) {
  auto url = parse(address);
  if (!url) return ".png";
  const std::string_view path = url->path;
  const std::string_view last =
      path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return ".png";
  const std::string ext = "." + base::text_util::ascii_lower(last.substr(dot + 1));
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions) ? ext : ".png";
}

std::string icon_extension_from_mime(std::string_view content_type) {
  // Parameters are cut off at the first ';', so "image/jpeg; q=1" is compared as "image/jpeg". A
  // type not listed below is stored as ".png".
  const std::string type = base::text_util::ascii_lower(
      base::text_util::trim_unicode_whitespace(content_type.substr(0, content_type.find(';'))));
  if (type == "image/gif") return ".gif";
  if (type == "image/bmp") return ".bmp";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  if (type == "image/x-icon" || type == "image/vnd.microsoft.icon") return ".ico";
  if (type == "image/svg+xml") return ".svg";
  return ".png";
}

std::string icon_mime_from_extension(std::string_view extension) {
  const std::string ext = base::text_util::ascii_lower(extension);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".bmp") return "image/bmp";
  return "image/png";
}

std::string icon_cache_stem(std::string_view prefix, std::string_view address, std::string_view key) {
  std::string material(address);
  // The NUL separates the two texts: without it the pairs "ab" + "c" and "a" + "bc" would hash
  // alike and share one cache file.
  material.push_back('\0');
  material += key;
  return std::string(prefix) + "_" + base::crypto::sha256_hex(material).substr(0, 24);
}

namespace {

// Creates the folder when it is absent, so measuring or clearing a cache that was never used
// succeeds with nothing to do.
Result<fs::path> icon_cache_dir(std::string_view folder) {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  fs::path dir = *data / folder;
  if (auto made = base::fs_util::ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  base::base64::encode_append(url, bytes);
  return url;
}

// Accepts a header value only when it starts with "image/" in small letters and holds nothing but
// tabs and printable ASCII. Otherwise the caller keeps the extension taken from the URL.
bool printable_image_type(std::string_view value) {
  for (char c : value) {
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  }
  return value.starts_with("image/");
}

}  // namespace

// There are three outcomes: a data URL, none for an empty or refused address, and an error when
// the disk or the download fails. The address is judged before the cache is searched, so a refused
// one is not answered from disk either.
Result<std::optional<std::string>> cached_icon_data_url(std::string_view folder, std::string_view prefix,
                                                        std::string_view raw_address, std::string_view key,
                                                        bool favicon_fallback) {
  const std::string address(base::text_util::trim_unicode_whitespace(raw_address));
  if (address.empty()) return std::optional<std::string>{};
  // Inline data is handed back as it is, without touching the cache or the network.
  if (address.starts_with("data:")) return std::optional<std::string>(address);
  const std::string download = favicon_fallback && !is_icon_image_url(address) ? favicon_url(address) : address;
  if (!icon_remote_url_allowed(download)) return std::optional<std::string>{};
  std::string extension = icon_extension_from_url(download);
  auto dir = icon_cache_dir(folder);
  if (!dir) return fail(std::move(dir.error()));
  // The stem is made from the address as given, not from the favicon address derived from it, so
  // two pages of one site get separate files.
  const std::string stem = icon_cache_stem(prefix, address, key);
  // The stem alone does not tell the extension, since the content type can overrule the URL: a
  // "/favicon.ico" served as image/png is stored as ".png". Each known extension is therefore
  // tried in list order, and the first file present is answered with no check of its age.
  for (auto ext : kExtensions) {
    const fs::path path = *dir / (stem + std::string(ext));
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
    // read_file.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) continue;
    auto bytes = base::fs_util::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::optional<std::string>(data_url(icon_mime_from_extension(ext), *bytes));
  }

  // Set by both callbacks below, which hold it by reference, so it has to outlive the request. It
  // tells a refused target from an ordinary network error.
  bool refused = false;
  http::Request request;
  request.url = download;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.body_limit = kMaxIconBytes;
  request.admit_address = [&refused](const sockaddr* a, socklen_t n) {
    const bool ok = socket_address_allowed(a, n);
    if (!ok) refused = true;
    return ok;
  };
  http::RedirectPolicy policy;
  policy.max_hops = kMaxRedirects;
  // This text spells out the value of kMaxRedirects, so the two have to change together.
  policy.too_many_text = "Maximum (5) redirects followed";
  policy.unresolvable_text = "redirect location could not be resolved";
  policy.refuse = [&refused](const std::string& url) -> std::optional<std::string> {
    if (icon_remote_url_allowed(url)) return std::nullopt;
    refused = true;
    return std::string("refused");
  };
  policy.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  auto response = http::perform_following_redirects(std::move(request), policy);
  // Tested before the response, because a refusal can also surface as a failed request: the page
  // then gets "no icon" instead of an error message.
  if (refused) return std::optional<std::string>{};
  if (!response) {
    if (response.error().kind == http::ErrorKind::too_large) return fail("图标文件过大");
    return fail(response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    return fail("下载图标失败: HTTP " + std::to_string(response->status) + " " +
                std::string(http::reason_phrase(response->status)));
  }
  if (auto type = http::header_value(response->headers, "content-type"); type && printable_image_type(*type)) {
    extension = icon_extension_from_mime(*type);
  }
  // An empty body must not reach the cache, where later calls would find it and answer it as the
  // icon.
  if (response->body.empty()) return fail("图标内容为空");
  // The same extension names the file and picks the type in the reply, so a later cache hit
  // answers the same data URL. A failed write fails the call even though the icon was received.
  if (auto written = base::fs_util::write_file_atomic(*dir / (stem + extension), response->body, 0600); !written) {
    return fail(std::move(written.error()));
  }
  return std::optional<std::string>(data_url(icon_mime_from_extension(extension), response->body));
}

// --- Cache folders -----------------------------------------------------------------

namespace {

// Calls `each` with every regular file of a cache folder; the first error (of the
// listing, of an entry or of `each`) ends the walk with its message.
template <class Each>
VoidResult each_cached_file(std::string_view folder, Each each) {
  auto dir = icon_cache_dir(folder);
  if (!dir) return fail(std::move(dir.error()));
  // Errors of the listing and of single entries are kept apart. A listing error turns the iterator
  // into the end iterator or stops the loop, so it has to be looked at again after the loop.
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) {
      if (entry_ec) return fail(entry_ec.message());
      continue;
    }
    if (each(*it, entry_ec); entry_ec) return fail(entry_ec.message());
  }
  if (ec) return fail(ec.message());
  return {};
}

Result<json> icon_cache_size(std::string_view folder) {
  std::uint64_t total = 0;
  auto walked = each_cached_file(folder, [&total](const fs::directory_entry& file, std::error_code& ec) {
    const auto size = file.file_size(ec);
    // On failure file_size returns the largest possible value, which must not be added; the walk
    // reports the error through ec.
    if (ec) return;
    // The sum stops at the 64-bit maximum instead of wrapping round. The test subtracts, since the
    // addition itself could overflow.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  });
  if (!walked) return fail(std::move(walked.error()));
  return json{{"size", total}, {"success", true}};
}

// The walk ends at the first file that cannot be removed; those removed before it stay removed.
Result<json> clear_icon_cache(std::string_view folder) {
  auto walked = each_cached_file(folder, [](const fs::directory_entry& file, std::error_code& ec) {
    fs::remove(file.path(), ec);
  });
  if (!walked) return fail(std::move(walked.error()));
  return json{{"success", true}};
}

// --- Rules -------------------------------------------------------------------------

std::string text_arg(const CompatCall& call, std::size_t index) {
  return app::compat::arg_string(call.args, index).value_or("");
}

Result<json> read_config() { return storage::setting(kConfigKey, proxy_icon_default_config()); }

// Anything but a whole number counts as 0, so 2.5, "7" and a missing member all rank alike. The
// unsigned case comes first because is_number_integer is also true for unsigned values, and one
// above the signed 64-bit maximum becomes 0 instead of turning negative.
std::int64_t priority_of(const json& rule) {
  if (!rule.is_object()) return 0;
  auto p = rule.find("priority");
  if (p == rule.end()) return 0;
  if (p->is_number_unsigned()) {
    const auto v = p->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (p->is_number_integer()) return p->get<std::int64_t>();
  return 0;
}

// Compiled patterns by their text; a pattern that does not compile is kept as null.
std::shared_ptr<const RE2> compiled(const std::string& pattern) {
  // The lock covers both lookup and compilation, so a pattern is compiled once even when calls
  // overlap. Keeping null for a bad pattern spares compiling it again on the next lookup. Entries
  // stay for the life of the process.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  std::shared_ptr<const RE2> kept = re->ok() ? re : nullptr;
  cache.emplace(pattern, kept);
  return kept;
}

// Serves four actions that share the reading, the shape check and the storing. "add" ignores the
// id, while the others need one that matches a rule. "update" merges the members of value into the
// rule, "delete" ignores value, and any other action sets "enabled" to value instead of flipping
// it, with anything but true meaning false.
Result<json> rule_update(const std::optional<std::string>& id, const json& value, std::string_view action) {
  auto config = read_config();
  if (!config) return fail(std::move(config.error()));
  if (!config->is_object() || !config->contains("rules") || !(*config)["rules"].is_array()) {
    return fail("proxy icon config is invalid");
  }
  json& rules = (*config)["rules"];
  if (action == "add") {
    json rule = value.is_object() ? value : json::object();
    // The settings page sends new rules with an empty id: they get one too.
    if (!rule.contains("id") || (rule["id"].is_string() && rule["id"].get_ref<const std::string&>().empty())) {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      // The id is the current time in milliseconds as decimal text. It is a string because the
      // lookup below matches string ids only.
      rule["id"] = std::to_string(now.count());
    }
    if (!rule.contains("enabled")) rule["enabled"] = true;
    if (!rule.contains("priority")) rule["priority"] = 0;
    rules.push_back(std::move(rule));
  } else {
    if (!id) return fail("missing rule id");
    auto it = std::find_if(rules.begin(), rules.end(), [&](const json& r) {
      // The contains test has to come first: operator[] on a const json requires the key to exist.
      return r.is_object() && r.contains("id") && r["id"].is_string() && r["id"].get_ref<const std::string&>() == *id;
    });
    if (it == rules.end()) return fail("规则不存在");
    if (action == "update") {
      if (it->is_object() && value.is_object()) {
        // Members that value does not name keep their old content. A value that is not an object
        // changes nothing, and the call still reports success.
        for (const auto& [k, v] : value.items()) (*it)[k] = v;
      }
    } else if (action == "delete") {
      rules.erase(it);
    } else {  // toggle
      (*it)["enabled"] = value.is_boolean() && value.get<bool>();
    }
  }
  if (auto stored = storage::set_setting(kConfigKey, *config); !stored) return fail(std::move(stored.error()));
  return json{{"success", true}};
}

// A failed download is answered like a missing icon, with a null path and success true, so its
// message does not reach the page.
json icon_reply(const Result<std::optional<std::string>>& icon) {
  return json{{"iconPath", icon && *icon ? json(**icon) : json(nullptr)}, {"success", true}};
}

}  // namespace

Result<json> proxy_group_icon(const std::string& group, const std::optional<std::string>& own_address) {
  // An address of the group's own wins before the setting is read, so it works even when the rules
  // are switched off.
  if (own_address && !own_address->empty()) {
    return icon_reply(cached_icon_data_url("icon-cache", "config", *own_address, group, false));
  }
  auto config = read_config();
  if (!config) return fail(std::move(config.error()));
  const json null_icon{{"iconPath", nullptr}, {"success", true}};
  // Only a literal false switches the rules off; a missing member or another type leaves them on.
  if (config->is_object() && config->contains("enabled") && (*config)["enabled"] == false) return null_icon;
  // The pointers lead into config, which must stay alive and unchanged until the loop below is
  // done.
  std::vector<const json*> rules;
  if (config->is_object() && config->contains("rules") && (*config)["rules"].is_array()) {
    for (const auto& r : (*config)["rules"]) rules.push_back(&r);
  }
  // The stable sort keeps the stored order among equal priorities: stored priorities 0, 5, 5 are
  // tried as second, third, first.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const json* a, const json* b) { return priority_of(*a) > priority_of(*b); });
  for (const json* rule : rules) {
    if (!rule->is_object()) continue;
    if (rule->contains("enabled") && (*rule)["enabled"] == false) continue;
    auto regex = rule->find("regex");
    if (regex == rule->end() || !regex->is_string()) continue;
    auto re = compiled(regex->get<std::string>());
    // A pattern may match anywhere in the name, so "HK" matches "Auto HK 1"; it needs its own
    // anchors to match the whole. Rules whose pattern does not compile are passed over.
    if (!re || !RE2::PartialMatch(group, *re)) continue;
    const auto type = rule->find("iconType");
    const auto data = rule->find("iconData");
    const std::string icon_data = data != rule->end() && data->is_string() ? data->get<std::string>() : "";
    // Inline data needs no cache or download. Bare Base64 text gets a PNG prefix, while text that
    // already starts with "data:" keeps its own type.
    if (type != rule->end() && *type == "BASE64") {
      return json{{"iconPath", icon_data.starts_with("data:") ? icon_data : "data:image/png;base64," + icon_data},
                  {"success", true}};
    }
    const auto rid = rule->find("id");
    // With the rule's id as key, all groups matched by one rule share a cached file. The first
    // match settles the answer, even when its download fails and the path is null.
    const std::string key = rid != rule->end() && rid->is_string() ? rid->get<std::string>() : group;
    return icon_reply(cached_icon_data_url("icon-cache", "rule", icon_data, key, false));
  }
  return null_icon;
}

namespace {

// --- Methods -----------------------------------------------------------------------

Result<json> get_config(CompatCall&) {
  auto config = read_config();
  if (!config) return fail(std::move(config.error()));
  return json{{"config", std::move(*config)}, {"success", true}};
}

// Stores argument 0 without checking its shape, which is why the functions that read the setting
// test for objects and arrays themselves. A missing argument restores the default.
Result<json> save_config(CompatCall& call) {
  const json* value = app::compat::arg_value(call.args, 0);
  if (auto stored = storage::set_setting(kConfigKey, value ? *value : proxy_icon_default_config()); !stored) {
    return fail(std::move(stored.error()));
  }
  return json{{"success", true}};
}

Result<json> add_rule(CompatCall& call) {
  const json* value = app::compat::arg_value(call.args, 0);
  return rule_update(std::nullopt, value ? *value : json::object(), "add");
}

// Accepts two call forms: an id followed by the members to change, or one object that carries its
// own id. Without a string id, the second form ends in "missing rule id".
Result<json> update_rule(CompatCall& call) {
  const json* first = app::compat::arg_value(call.args, 0);
  if (first && first->is_string()) {
    const json* members = app::compat::arg_value(call.args, 1);
    return rule_update(first->get<std::string>(), members ? *members : json::object(), "update");
  }
  const json value = first ? *first : json::object();
  std::optional<std::string> id;
  if (value.is_object() && value.contains("id") && value["id"].is_string()) id = value["id"].get<std::string>();
  return rule_update(id, value, "update");
}

Result<json> delete_rule(CompatCall& call) {
  return rule_update(app::compat::arg_string(call.args, 0), nullptr, "delete");
}

Result<json> toggle_rule(CompatCall& call) {
  return rule_update(app::compat::arg_string(call.args, 0), json(app::compat::arg_bool(call.args, 1)), "toggle");
}

Result<json> get_group_icon(CompatCall& call) {
  return proxy_group_icon(text_arg(call, 0), app::compat::arg_string(call.args, 1));
}

Result<json> proxy_clear_cache(CompatCall&) { return clear_icon_cache("icon-cache"); }
Result<json> config_clear_cache(CompatCall&) { return clear_icon_cache("config-icons"); }
Result<json> config_cache_size(CompatCall&) { return icon_cache_size("config-icons"); }

// Allows the favicon fallback, so a profile's web page address yields its site's icon. Unlike
// icon_reply, it passes the error message on to the page.
Result<json> config_get_icon(CompatCall& call) {
  auto icon = cached_icon_data_url("config-icons", "config", text_arg(call, 0), text_arg(call, 1), true);
  if (!icon) return app::compat::failure(icon.error());
  return json{{"iconPath", *icon ? json(**icon) : json(nullptr)}, {"success", true}};
}

// Each handler is listed under both of its spellings. The rows must stay in byte order, where '-'
// sorts before capital letters, or the static_assert below stops the build.
constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"config-icon:clear-cache", config_clear_cache},
    {"config-icon:get-cache-size", config_cache_size},
    {"config-icon:get-icon", config_get_icon},
    {"configIcon.clearCache", config_clear_cache},
    {"configIcon.getCacheSize", config_cache_size},
    {"configIcon.getIcon", config_get_icon},
    {"proxy-icon:add-rule", add_rule},
    {"proxy-icon:clear-cache", proxy_clear_cache},
    {"proxy-icon:delete-rule", delete_rule},
    {"proxy-icon:get-config", get_config},
    {"proxy-icon:get-group-icon", get_group_icon},
    {"proxy-icon:save-config", save_config},
    {"proxy-icon:toggle-rule", toggle_rule},
    {"proxy-icon:update-rule", update_rule},
    {"proxyIcon.addRule", add_rule},
    {"proxyIcon.clearCache", proxy_clear_cache},
    {"proxyIcon.deleteRule", delete_rule},
    {"proxyIcon.getConfig", get_config},
    {"proxyIcon.getGroupIcon", get_group_icon},
    {"proxyIcon.saveConfig", save_config},
    {"proxyIcon.toggleRule", toggle_rule},
    {"proxyIcon.updateRule", update_rule},
};
static_assert(app::compat::sorted_by_name(kSyncMethods));

constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr std::string_view kPrefixes[] = {"proxyIcon.", "proxy-icon:", "configIcon.", "config-icon:"};
constexpr app::compat::FamilyTable kFamily{"proxy_icons", kMethods, kPrefixes, kUnsupported};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::desktop::proxy_icons
