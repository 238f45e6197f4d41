#pragma once
// The AI assistant relay: HTTP requests made for the pages' assistant, whole or
// streamed back as events.
//
// - aiProxyFetch [options]: one request through `request_inner` (absolute addresses
//   fetched directly, other paths to the controller) → {body, ok, status}.
// - aiProxyStreamStart [options with requestId]: registers the stream under the trimmed
//   id, runs it on the blocking pool and answers the ready answer once the response
//   head is in: {ok: true, status} or {errorBody, ok: false, status}. After an ok answer
//   the body arrives as events, each naming the id:
//     ai-proxy-stream-chunk {chunk: [byte values], requestId}  (one per piece, never
//                                                              collected)
//     then exactly one of ai-proxy-stream-end {requestId} or
//     ai-proxy-stream-error {error, requestId} ("AbortError", "流响应超时", or the
//     client's text).
//   Limits: T = `timeout` ms (0 → 1), else 60 s, bounds the connection and the head;
//   120 s without data ends a body; a non-2xx body is read up to 1 MiB and for 10 s.
//   Streams use no proxy.
// - aiProxyStreamAbort [id]: {aborted, success: true}; the id is not trimmed.
//
// The registry is the relay's own managed state; every access is one map operation
// under its mutex. Starting a stream under an id in use aborts the older one;
// a stream that ends removes only its own entry. No failure leaves an entry behind.
// Header values and bodies never appear in an error text or a log line.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::ai::ai_proxy {

inline constexpr std::string_view kMissingRequestId = "missing AI stream requestId";
inline constexpr std::string_view kTaskStopped = "AI stream task stopped before response";
inline constexpr std::string_view kHeadTimeout = "请求超时，请检查网络连接";
inline constexpr std::string_view kIdleTimeout = "流响应超时";

// Aborts one running stream. `token` tells one stream's registration from a later one
// under the same request id, so a stream that ends removes only its own entry.
struct AbortSender {
  std::uint64_t token = 0;
  std::function<void()> abort;  // called at most once
};

// Registry operations (one locked map operation each).
// Inserts the sender; a sender already under the id is replaced and signalled.
void register_stream(App& app, const std::string& id, AbortSender sender);
// Removes the entry only while it still holds the sender with `token`.
void unregister_stream(App& app, const std::string& id, std::uint64_t token);
// Removes the entry and signals it; whether there was one.
bool abort_stream(App& app, const std::string& id);

// The event payload of one piece: {"chunk":[…],"requestId":…} written directly.
std::string chunk_payload(std::string_view request_id, std::string_view bytes);

// One method by name, outside the router. Unknown names fail with "Unsupported AI proxy
// method: {name}".
Task<Result<Reply>> dispatch_compat_call(std::string method, nlohmann::json args, App& app);
// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::ai::ai_proxy
