#pragma once
// The script API the shell injects at document start into the top frame of the app's
// own pages: `window.__BRASK__` (invoke, listen, window.startDragging,
// window.onDragDropEvent, and `endpoints`, the frozen {name: address} map of the
// outside-address table with a test build's overrides applied) and the drag-region
// listener. The contract the pages rely on
// is the comment block at the top of ui/public/brask-compat.js.
//
// Wire format between the script and the shell:
// - page → shell: the script message handler "brask" receives one text: the command
//   name, a line feed, and the arguments' JSON text as the page wrote it (the shell
//   never parses it on the main thread). The reply is a text: "1" followed by the
//   reply's JSON text, or "0" followed by the error text (so the page sees the back
//   end's key order and a plain-string rejection).
// - shell → page: `window.__BRASK_DELIVER__(batch)`, called through
//   call_async_javascript_function with the batch as an argument: one JSON text,
//   [[name, payload], ...] in emission order.
#include <string>
#include <string_view>

namespace quorvi::shell {

inline constexpr std::string_view kAppScheme = "brask";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "brask://localhost";
inline constexpr std::string_view kStartPage = "brask://localhost/";

// The script message handler's name (window.webkit.messageHandlers.brask).
inline constexpr std::string_view kMessageHandlerName = "brask";

// Commands the injected script sends for itself; the shell answers them directly.
inline constexpr std::string_view kReadyCommand = "brask:ready";
inline constexpr std::string_view kStartDraggingCommand = "brask:start_dragging";

// The body run by call_async_javascript_function to deliver a batch (argument `b`).
inline constexpr std::string_view kDeliverBody =
    "const d = window.__BRASK_DELIVER__; if (typeof d === 'function') d(b); return null;";

// The injected script's source text, with the outside addresses filled in.
std::string injected_api_source();

}  // namespace quorvi::shell
