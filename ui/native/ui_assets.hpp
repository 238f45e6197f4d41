#pragma once
// The pages of the interface (the static export of ui/), embedded in the binary, and the
// rules by which the shell's internal scheme serves them. Pure table lookups: nothing
// here touches the filesystem, so no request path can reach a file outside the table.
#include <cstddef>
#include <span>
#include <string_view>

namespace quorvi::ui {

// One embedded file. Every view points into static storage that lives for the whole
// process, so the bytes can be handed to the web view without a copy.
struct Asset {
  std::string_view path;          // table path: "/index.html", "/nodes/index.html", "/brask-compat.js"
  std::string_view bytes;         // the file's contents (any bytes)
  std::string_view content_type;  // for the Content-Type header, e.g. "text/html; charset=utf-8"
  std::string_view csp;           // HTML: the page's whole Content-Security-Policy; else empty
};

// What to answer for one request: `status` 200 with the asset, or 404 with the not-found
// page. `asset` is never null (the build refuses an export without "/404.html").
struct AssetResponse {
  int status = 404;
  const Asset* asset = nullptr;
};

// Requests with a longer path are answered with the not-found page unread.
inline constexpr std::size_t kMaxRequestPathLength = 2048;

// The entry stored under exactly `path`, or nullptr. No path rules are applied.
const Asset* find_asset(std::string_view path);

// The path rules of the app's scheme, for the path part of a request URI:
// - a query ("?...") or fragment ("#...") is ignored;
// - the path is percent-decoded once ("%XX"); a malformed escape or a NUL byte is not found;
// - "/" is "/index.html"; "/x" and "/x/" are "/x/index.html" unless "/x" is a file;
// - "/404.html" and "/404/index.html" hold the same bytes;
// - anything else, "..", over-long or malformed paths included, gets the not-found page
//   ("/404.html") with status 404.
AssetResponse resolve_asset(std::string_view request_path);

// Every entry, sorted by path.
std::span<const Asset> all_assets();

}  // namespace quorvi::ui
