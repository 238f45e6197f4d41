#pragma once
// Request options of controller requests and fetches (`FetchOptions`), their reader,
// and the HTTP(S) fetch of an absolute address that `request_inner`
// (mihomo_transport.hpp) makes, directly or through the core's mixed port.
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "net/http_client.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::net::fetch {

// The options, read from a JSON object (exact member names, unknown members ignored)
// or from an array of up to six values in the order of the members below.
struct FetchOptions {
  std::string method = "GET";                         // null is a type error
  nlohmann::json headers = nlohmann::json::object();  // name → value; only texts are sent
  std::optional<nlohmann::json> body;                 // null counts as absent
  std::optional<std::uint64_t> timeout;               // milliseconds
  std::optional<std::string> url;
  std::optional<nlohmann::json> proxy;  // {protocol, host, port}
};

// Reads the options; absent (nullptr) or null gives the defaults. Errors are the
// reader's texts, such as "invalid type: string \"5\", expected u64".
Result<FetchOptions> read_fetch_options(const nlohmann::json* options);

// Parses JSON text (surrounding white space allowed); the error is the reader's
// message without the input echoed back.
Result<nlohmann::json> read_json_text(std::string_view text);

inline constexpr std::string_view kTooLarge = "HTTP response is too large";
inline constexpr std::string_view kInvalidMethod = "invalid HTTP method";
inline constexpr std::string_view kInvalidProxyPort = "代理端口无效";

// The proxy of a proxied fetch from the `proxy` option: "{protocol}://{host}:{port}",
// host "127.0.0.1" and port `mixed_port()` (the core's mixed port) unless given. Fails
// with "代理端口无效" for port 0 and with the unsupported-protocol text for anything
// but http and https. `mixed_port` may touch the settings store: call it off the
// runtime's workers.
Result<std::string> fetch_proxy_url(const std::optional<nlohmann::json>& proxy,
                                    const std::function<std::uint16_t()>& mixed_port);

// True for a method token (RFC 9110 tchar, at least one).
bool is_method_token(std::string_view method);

// The body text decoded with the charset the content type names (UTF-8 by default);
// bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The request headers of the options: the members whose value is a text, in ascending
// order of their names.
std::vector<std::pair<std::string, std::string>> text_headers(const nlohmann::json& headers);
// The body of the options on a request: a text as it is; any other value as its
// compact JSON text with Content-Type application/json unless a header names one.
void set_request_body(net::http_client::Request& request, const std::optional<nlohmann::json>& body);

// Fetches `url` with the options and answers the fetch form of the controller reply:
// {data, headers, ok, status, statusText, text}. Through `proxy` when given. The body
// is capped at 10 MiB ("HTTP response is too large"); the whole exchange is bounded by
// `timeout`, else 30 s. Transport failures are the HTTP client's texts. Blocking: run
// it on the blocking pool.
Result<nlohmann::json> http_fetch(const std::string& url, const FetchOptions& options,
                                  const std::optional<std::string>& proxy);

}  // namespace quorvi::net::fetch
