#pragma once
// `request_inner`: the one entry through which the back end and the pages reach the
// core's controller, and through which some callers fetch an absolute address.
//
//   using namespace quorvi::controller::mihomo_transport;
//   auto reply = co_await request_inner(app, "/proxies", std::nullopt, kBackEnd);
//   if (!reply) { /* transport failure: show reply.error() unchanged */ }
//   else if (reply_ok(*reply)) { const json& data = (*reply)["data"]; ... }
//
// Targets:
// - a controller path ("/proxies/GLOBAL", query included) goes over the core's Unix
//   socket only, through the route whitelist (mihomo_ipc.hpp), to the endpoint of the
//   running core (or the shared endpoint while none is recorded);
// - an absolute address ("http://" or "https://", lower case exactly) is fetched with
//   the HTTP client when the switches allow it: directly for back-end callers, through
//   the core's mixed port for the pages' proxied fetches.
// The target argument wins over the options' `url`; with neither the call fails with
// "missing request url".
//
// Outcome: a `ControllerReply` (mihomo_ipc.hpp: socket form, or fetch form for an
// absolute address), whatever the status; refusals are replies with status 400.
// Error texts: unreadable options (the reader's text), socket failures
// ("failed to connect unix socket …", time limits, malformed answers), proxy settings
// ("代理端口无效", unsupported protocol) and the HTTP client's failures.
//
// Cost: no state is kept between calls; every socket request opens its own connection
// and every fetch builds its own client. Holds no lock across the request.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "controller/mihomo_ipc.hpp"

namespace quorvi::controller::mihomo_transport {

struct Switches {
  bool proxy_only = false;  // absolute addresses only, fetched through the proxy
  bool allow_fetch = true;  // absolute addresses may be fetched at all
};
// Every back-end caller: controller paths over the socket, absolute addresses fetched
// directly.
inline constexpr Switches kBackEnd{false, true};
// `requestMihomoAPI`: controller paths only.
inline constexpr Switches kSocketOnly{false, false};
// `proxyFetch`, `fetchWithProxy`: absolute addresses through the core's mixed port.
inline constexpr Switches kProxiedFetch{true, true};

inline constexpr std::string_view kMissingUrl = "missing request url";
inline constexpr std::string_view kFallbackDisabled =
    "Mihomo controller HTTP fallback has been disabled; use IPC endpoints only";

// `view` applies to controller paths only (see mihomo_ipc::request).
Task<Result<nlohmann::json>> request_inner(App& app, std::optional<std::string> target,
                                           std::optional<nlohmann::json> options, Switches switches,
                                           controller::mihomo_ipc::BodyView view = nullptr);
// The same request, its reply as the JSON text our writer makes of `request_inner`'s
// reply; a controller answer's body is never held as a parsed value on the way.
Task<Result<std::string>> request_inner_text(App& app, std::optional<std::string> target,
                                             std::optional<nlohmann::json> options, Switches switches);

// True when the reply's `ok` is the boolean true.
bool reply_ok(const nlohmann::json& reply);
// The reply's `data` when it has one, else the reply itself.
const nlohmann::json& reply_payload(const nlohmann::json& reply);

}  // namespace quorvi::controller::mihomo_transport
