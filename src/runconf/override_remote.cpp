// Remote override contents: one GET through the shared HTTP client. Redirects are
// followed here, hop by hop, so that every address (the first and each redirect
// target) passes the same scheme rule before anything connects to it.
#include "runconf/override_remote.hpp"

#include <chrono>
#include <optional>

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

// The scheme rule for one address: https anywhere, http to this machine only.
std::optional<std::string_view> refused(const std::string& url) {
  if (url.starts_with("https://")) return std::nullopt;
  if (!url.starts_with("http://")) return kSchemeRefused;
  if (!net::http_client::loopback_url(url)) return kPlainHttpRefused;
  return std::nullopt;
}

}  // namespace

Result<std::string> fetch_override_remote_content(std::string_view address) {
  std::string url(base::text_util::trim_unicode_whitespace(address));
  if (url.empty()) return fail(std::string(kMissingUrl));
  if (!url.starts_with("http://") && !url.starts_with("https://")) return fail(std::string(kSchemeRefused));

  net::http_client::Request request;
  request.url = url;
  request.body_limit = kRemoteBodyLimit;
  net::http_client::RedirectPolicy policy;
  policy.max_hops = kMaxRedirects;
  policy.unresolvable_text = std::string(kSchemeRefused);
  policy.refuse = [](const std::string& hop) -> std::optional<std::string> {
    if (auto why = refused(hop)) return std::string(*why);
    return std::nullopt;
  };
  policy.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTotalLimit);
  auto response = net::http_client::perform_following_redirects(std::move(request), policy);
  if (!response) {
    if (response.error().kind == net::http_client::ErrorKind::too_large) return fail(std::string(kTooLarge));
    return fail(response.error().message);
  }
  std::string body = base::json_text::lossy_utf8(response->body);
  if (response->status < 200 || response->status > 299) {
    return fail(format_text("获取远程覆写失败: HTTP {} {}", static_cast<int>(response->status),
                            base::text_util::trim_unicode_whitespace(body)));
  }
  if (base::text_util::is_blank(body)) return fail("远程覆写内容为空");
  return body;
}

}  // namespace quorvi::runconf::override_remote
