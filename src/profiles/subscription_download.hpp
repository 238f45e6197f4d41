#pragma once
// Download of one subscription: the address as typed becomes one http(s) address, and
// the address is tried over a list of routes (direct, or an HTTP proxy) with two TLS
// implementations, each attempt bounded by strict limits. Every failure ends in one
// Chinese message that tells the user what to check. A complete body goes through
// content recognition, so a success is always a configuration text, together with the
// final response's headers (for the quota).
//
// `download` and `attempt` block their thread (callers run them on the blocking
// pool); a `DownloadControl` carries the whole download's deadline and a cancel flag,
// checked while transfers run and during the pauses between attempts.
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "base/result.hpp"

namespace quorvi::profiles::subscription_download {

inline constexpr std::string_view kAccept = "application/yaml, text/yaml, text/plain, */*";
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;

inline constexpr std::string_view kDownloadFailed = "订阅下载失败";
inline constexpr std::string_view kDeadline = "订阅下载及线路重试已超时，请检查订阅地址或网络后重试";
inline constexpr std::string_view kTooLarge = "订阅文件超过 16 MiB，请检查下载地址";
inline constexpr std::string_view kNotUtf8 = "订阅文件不是 UTF-8 编码";
inline constexpr std::string_view kTls = "订阅服务器 TLS 协议或证书校验失败，请检查服务器证书和本机时间";
inline constexpr std::string_view kTimeout = "订阅下载超时，请检查网络或代理节点后重试";
inline constexpr std::string_view kConnect = "连接订阅服务器失败，请检查网络、DNS 或代理设置";
inline constexpr std::string_view kBadRequest = "订阅请求参数无效，请检查链接与 User-Agent";
inline constexpr std::string_view kRedirects = "订阅链接重定向次数过多";
inline constexpr std::string_view kReset = "订阅连接被中断或重置（ECONNRESET），请检查线路或稍后重试";

// The limits of one download; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds attempt{15000};
  std::chrono::seconds keepalive{60};
  std::chrono::milliseconds pause{150};
  std::chrono::milliseconds deadline{45000};  // the whole download (set by the fetch)
};

// The deadline and cancel flag of one download. Every live control is known to
// `cancel_all_downloads`.
class DownloadControl {
 public:
  explicit DownloadControl(std::chrono::milliseconds budget);
  ~DownloadControl();
  DownloadControl(const DownloadControl&) = delete;
  DownloadControl& operator=(const DownloadControl&) = delete;
  void cancel() { cancelled_.store(true); }
  // True once the deadline has passed or the download was cancelled.
  bool stopped() const { return cancelled_.load() || std::chrono::steady_clock::now() >= deadline_; }
  // Sleeps for `pause`, waking early when stopped: false then.
  bool pause(std::chrono::milliseconds pause) const;

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
};

// Cancels every download now running (the application is exiting): each ends at
// its next check with kDeadline.
void cancel_all_downloads();

enum class RetryClass { Stop, NextRoute, ServerError };

struct AttemptError {
  std::string message;
  RetryClass retry = RetryClass::Stop;
  bool stopped = false;  // the download's deadline passed (or it was cancelled)
};

// A route: nothing for a direct connection, else "http://host:port".
using Route = std::optional<std::string>;

struct Downloaded {
  net::http_client::Headers headers;
  std::string content;
};

// The subscription address of a typed or pasted text, or the message why not.
Result<std::string> normalize_url(std::string_view text);

// Every route with both TLS passes until one succeeds, a failure stops it, or the
// control stops it (then the message is kDeadline).
std::expected<Downloaded, std::string> download(const std::string& url, const std::vector<Route>& routes,
                                                const std::string& user_agent, const DownloadControl& control,
                                                const Limits& limits = {});

std::expected<Downloaded, AttemptError> attempt(const Route& route, const std::string& user_agent,
                                                const std::string& url, bool tls_pass, const DownloadControl& control,
                                                const Limits& limits = {});

// The message and retry class of an HTTP client error, by libcurl's code.
AttemptError transport_failure(const net::http_client::Error& error);

// The libcurl of the second TLS pass: GnuTLS, opened at run time; the linked client
// (with one line on standard error) when it cannot be loaded.
const net::http_client::CurlApi& second_tls_api();

}  // namespace quorvi::profiles::subscription_download
