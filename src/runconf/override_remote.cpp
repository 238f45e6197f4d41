// Remote override contents: one GET through the shared HTTP client. Redirects are
// followed here, hop by hop, so that every address (the first and each redirect
// target) passes the same scheme rule before anything connects to it.
#include "runconf/override_remote.hpp"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <memory>

#include "net/http_client.hpp"
#include "base/json_text.hpp"
#include "runconf/overrides.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::runconf::override_remote {
namespace {

using overrides::kMissingUrl;
using overrides::kRemoteBodyLimit;

constexpr int kMaxRedirects = 10;
constexpr auto kTotalLimit = std::chrono::seconds(30);
constexpr std::string_view kSchemeRefused = "远程覆写 URL 必须以 http:// 或 https:// 开头";
constexpr std::string_view kPlainHttpRefused = "远程覆写 URL 必须使用 https://，http:// 仅允许本机地址";
constexpr std::string_view kTooLarge = "远程覆写内容超过 16 MiB";

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (first < 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

// Plain http:// is allowed only to this machine: 127.0.0.0/8, ::1 and localhost.
bool loopback_host(std::string_view url) {
  const auto host = net::http_client::url_host(url);
  if (!host) return false;
  return *host == "localhost" || *host == "[::1]" || *host == "::1" || is_ipv4_loopback(*host);
}

std::optional<std::string> header_value(const net::http_client::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::text_util::ascii_lower(key) == name) return value;
  }
  return std::nullopt;
}

// `location` resolved against `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// The scheme rule for one address: https anywhere, http to this machine only.
std::optional<std::string_view> refused(const std::string& url) {
  if (url.starts_with("https://")) return std::nullopt;
  if (!url.starts_with("http://")) return kSchemeRefused;
  if (!loopback_host(url)) return kPlainHttpRefused;
  return std::nullopt;
}

}  // namespace

Result<std::string> fetch_override_remote_content(std::string_view address) {
  std::string url(base::text_util::trim_unicode_whitespace(address));
  if (url.empty()) return fail(std::string(kMissingUrl));
  if (!url.starts_with("http://") && !url.starts_with("https://")) return fail(std::string(kSchemeRefused));

  const auto deadline = std::chrono::steady_clock::now() + kTotalLimit;
  for (int hop = 0;; ++hop) {
    if (auto why = refused(url)) return fail(std::string(*why));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("Operation timed out");
    net::http_client::Request request;
    request.url = url;
    request.timeout = left;
    request.body_limit = kRemoteBodyLimit;
    auto response = net::http_client::perform(request);
    if (!response) {
      if (response.error().kind == net::http_client::ErrorKind::too_large) return fail(std::string(kTooLarge));
      return fail(response.error().message);
    }
    if (response->status >= 300 && response->status < 400) {
      if (auto location = header_value(response->headers, "location")) {
        if (hop >= kMaxRedirects) return fail("too many redirects");
        auto next = resolve(url, *location);
        if (!next) return fail(std::string(kSchemeRefused));
        url = std::move(*next);
        continue;
      }
    }
    std::string body = base::json_text::lossy_utf8(response->body);
    if (response->status < 200 || response->status > 299) {
      return fail(format_text("获取远程覆写失败: HTTP {} {}", static_cast<int>(response->status),
                              base::text_util::trim_unicode_whitespace(body)));
    }
    if (base::text_util::is_blank(body)) return fail("远程覆写内容为空");
    return body;
  }
}

}  // namespace quorvi::runconf::override_remote
