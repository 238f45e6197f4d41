#pragma once
// The gate in front of the controller socket: a whitelist of routes, two body
// checks, one exchange (mihomo_local_socket), and the reply record every controller
// request answers with.
//
// `ControllerReply` is a JSON object (keys in byte order, never an `error` member):
// - socket form, for core answers and refusals:
//   {controllerMode:"ipc", data, headers:{}, httpFallback:false, ok, socketArg,
//    socketPath, status, statusText, text}
//   ok: a 2xx core answer. statusText: "" when ok, else "Mihomo IPC request failed".
//   data on success: the body parsed as JSON, else the body as a JSON text, null for a
//   blank body; on failure {message}. text: the body as received, or the message.
// - fetch form (fetch.hpp): {data, headers, ok, status, statusText, text}.
//
// Refusals are replies with status 400 and never open the socket; a body text that is
// not JSON and every socket failure are error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/fetch.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::controller::mihomo_ipc {

inline constexpr std::string_view kFailureText = "Mihomo IPC request failed";
inline constexpr std::string_view kMissingNodeName = "缺少代理节点名称";
inline constexpr std::string_view kMissingConfigPath = "缺少配置文件路径";

// The part of `path` before its first "?".
std::string_view endpoint_path(std::string_view path);
// "/" trimmed from both ends, split on "/", empty pieces dropped, each piece
// percent-decoded (a piece whose decoded bytes are not UTF-8 stays as written).
std::vector<std::string> endpoint_segments(std::string_view path);
// Whether the upper-case method and the segments name a whitelisted route.
bool is_supported_route(std::string_view method, const std::vector<std::string>& segments);

// The body to send: none or null gives null; a text that is not blank is parsed (its
// reader error is the failure); a blank text and any other value are sent as they are.
Result<nlohmann::json> fetch_body_json(const std::optional<nlohmann::json>& body);
// The trimmed member `name` of an object when it is a text that is not blank.
std::optional<std::string> body_string_field(const nlohmann::json& value, std::string_view name);

nlohmann::json response(const ControllerEndpoint& endpoint, bool ok, std::uint16_t status, nlohmann::json data,
                        std::string text);
nlohmann::json failure(const ControllerEndpoint& endpoint, std::uint16_t status, std::string_view message);

// Reads a 2xx body into the `data` a caller needs, in place of the whole parse; a
// discarded value for a body that is not JSON.
using BodyView = nlohmann::json (*)(std::string_view body);

// The view that keeps the body's text as it is (for a caller that reads the text its
// own way): it discards every body, so `request` moves the body into `data`.
nlohmann::json body_text_view(std::string_view body);

// One whitelisted controller request. Of the options it uses `method`, `body` and
// `timeout`. With a `view`, a 2xx reply's `data` is the view of the body (the body as a
// text when the view discards it) and its `text` is empty, so that a large body is
// neither parsed whole nor kept.
Task<Result<nlohmann::json>> request(ControllerEndpoint endpoint, std::string path, net::fetch::FetchOptions options,
                                     BodyView view = nullptr);
// The same request, its reply as JSON text: exactly the text our JSON writer makes of
// `request`'s reply, with a 2xx body's `data` written straight from the body, so that a
// large body is never held as a parsed value.
Task<Result<std::string>> request_text(ControllerEndpoint endpoint, std::string path,
                                       net::fetch::FetchOptions options);

}  // namespace quorvi::controller::mihomo_ipc
