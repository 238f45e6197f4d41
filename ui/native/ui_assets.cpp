/*
 * Turns a request URI path into an embedded asset and a status. The path is cut at the query,
 * length-checked, percent-decoded, then looked up by binary search in the generated table, first
 * as a file and then as a folder page. Failures at any step end in the same 404 answer.
 */
#include "ui_assets.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvi::ui {
namespace detail {
// Defined in the generated table (sorted by path, byte order).
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace detail

namespace {

constexpr std::string_view kNotFoundPage = "/404.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" fails here, while "%41" passes and becomes 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and "%00" are both rejected.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

AssetResponse not_found() { return {404, find_asset(kNotFoundPage)}; }

}  // namespace

std::span<const Asset> all_assets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* find_asset(std::string_view path) {
  const auto table = all_assets();
  const auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  // The search yields the first entry not less than `path`, which may be a different one, hence
  // the equality check.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

AssetResponse resolve_asset(std::string_view request_path) {
  const auto end = request_path.find_first_of("?#");
  // Cutting before decoding keeps an escaped "%3F" as a literal '?' in the path.
  if (end != std::string_view::npos) request_path = request_path.substr(0, end);
  if (request_path.size() > kMaxRequestPathLength) return not_found();

  const auto decoded = percent_decode(request_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return not_found();
  const std::string& path = *decoded;

  if (const Asset* exact = find_asset(path)) return {200, exact};
  // "/nodes" and "/nodes/" both become "/nodes/index.html"; back() relies on the empty check
  // above.
  const std::string folder_page = path.back() == '/' ? path + "index.html" : path + "/index.html";
  if (const Asset* page = find_asset(folder_page)) return {200, page};
  return not_found();
}

}  // namespace quorvi::ui
