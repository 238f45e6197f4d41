#pragma once
// The Netflix test: a self-produced title and a licensed one are fetched in turn, each
// page read for the region, blocked and error-page markers and the media tracks in its
// embedded data; the two outcomes say whether all content, own productions only, or
// nothing can be watched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/media_streaming.hpp"

namespace quorvi::diagnostics::netflix {

inline constexpr std::string_view kOwnTitle = "81280792";
inline constexpr std::string_view kLicensedTitle = "70143836";

// Looked for in the lower-cased page: the service says it is not offered here, or it
// served its error page.
inline constexpr std::string_view kBlockedMarkers[] = {
    "oh no!",
    "not available in your country",
    "isn't available to watch in your country",
    "isn't available in your country",
    "not available in your region",
    "isn't available in your region",
    "currently isn't available",
    "isn't available to watch",
    "not available to watch",
    "unavailable in your area",
    "locally-unavailable",
    "nses-nti",
};
inline constexpr std::string_view kErrorPageMarkers[] = {
    "<title>netflix - error</title>",
    "<title>netflix - oops</title>",
    "<title>netflix - 出错了</title>",
    "error-page",
    "serviceerrormessage",
    "nses-403",
    "nses-404",
    "nses-500",
};

struct Outcome {
  bool reachable = false;
  bool available = false;
  std::optional<std::string> region;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// Every `\xHH` replaced by the character U+00HH (UTF-8); everything else copied.
std::string decode_js_hex_escapes(std::string_view text);

Outcome netflix_analyze_response(long status, std::string_view body, std::string_view title);

// The media result record from the outcomes of the own (P) and licensed (L) titles.
nlohmann::json combine(const Outcome& own, const Outcome& licensed, std::uint64_t check_time);

Task<nlohmann::json> test_netflix(media_streaming::ClientRef client, std::uint64_t start);

}  // namespace quorvi::diagnostics::netflix
