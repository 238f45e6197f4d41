#pragma once
// Whether a streaming or AI service, or any web address, can be used through the route
// the core currently selects: every request goes through the core's mixed port as an
// HTTP proxy, and the answer is judged by status, markers in the page and the region
// the service reports.
//
// Pages are read up to 16 MiB; a longer one fails its fetch with "HTTP response is too
// large". Regular expressions are RE2 (linear time on hostile pages), compiled once per
// pattern and kept for the life of the process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvi::diagnostics::media_streaming {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,application/json;q=0.8,*/*;q=0.7";
inline constexpr std::size_t kPageLimit = 16u << 20;
inline constexpr std::chrono::seconds kRequestLimit{15};
inline constexpr std::chrono::seconds kTestLimit{25};
inline constexpr int kMaxRedirects = 10;

// The requests of one call: proxied, 15 s each, redirects followed. Once stopped,
// running requests end at once and new ones fail without being sent.
class MediaClient {
 public:
  MediaClient(Runtime& runtime, std::string proxy) : runtime_(runtime), proxy_(std::move(proxy)) {}
  Runtime& runtime() const { return runtime_; }
  const std::string& proxy() const { return proxy_; }
  // The interrupt of a new request, or none once stopped.
  std::shared_ptr<net::http_client::Interrupt> enlist();
  void stop();

 private:
  Runtime& runtime_;
  std::string proxy_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<net::http_client::Interrupt>> interrupts_;
};

using ClientRef = std::shared_ptr<MediaClient>;
using Headers = net::http_client::Headers;

struct Page {
  long status = 0;
  std::string text;
};
using FetchResult = Result<Page>;

// GET through the client with the common headers, then `extra` (repeats kept); the
// body decoded as text (a byte-order mark wins over the charset, U+FFFD for bad bytes).
Task<FetchResult> media_fetch_text(ClientRef client, std::string url, Headers extra);

// "reachable", "restricted", "partial", "failed" or "unknown" from a status and page.
std::string_view access_verdict(long status, std::string_view body);
// The trimmed group 1 of the first pattern that matches with that group, in list order;
// a pattern RE2 refuses is skipped.
std::optional<std::string> first_regex_capture(std::string_view text, std::span<const std::string_view> patterns);
// The six-member record {available, checkTime, dnsStatus {resolved: true}, fullSupport,
// message, region (text or null)}.
nlohmann::json media_result(bool available, bool full_support, std::string message, std::optional<std::string> region,
                            std::uint64_t check_time);
// The four-member reply of the verdict tests.
nlohmann::json verdict_reply(std::string_view verdict, bool available, std::uint64_t check_time);

// The AbemaTV verdict from a 2xx/3xx JSON body: available, and the region (upper case).
std::pair<bool, std::optional<std::string>> abema_decision(std::string_view body);
// ChatGPT's two verdicts combined (order does not matter).
std::string_view combine_chatgpt(std::string_view a, std::string_view b);
// The YouTube Premium and BBC iPlayer records for a fetched page.
nlohmann::json youtube_record(const FetchResult& page, std::uint64_t check_time);
nlohmann::json bbc_record(const FetchResult& page, std::uint64_t check_time);

// Unix milliseconds now (0 before 1970), and the time since `start` (0 if negative).
std::uint64_t unix_ms();
std::uint64_t elapsed_since(std::uint64_t start);

// `testMediaStreaming`: args [service name, test address]; the proxy is
// "http://127.0.0.1:{mixed_port}".
Task<Result<nlohmann::json>> test_media_streaming(Runtime& runtime, nlohmann::json args, std::uint16_t mixed_port);

// The test of a named service, or none for a name without one.
Task<std::optional<nlohmann::json>> specialized_media_streaming(ClientRef client, std::string name,
                                                                std::uint64_t start);
// The status-only test of any address.
Task<nlohmann::json> generic_url_test(ClientRef client, std::string name, std::optional<std::string> address,
                                      std::uint64_t start);

}  // namespace quorvi::diagnostics::media_streaming
