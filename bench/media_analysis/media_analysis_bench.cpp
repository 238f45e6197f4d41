// The page analysis of the service tests on a 16 MiB page that matches none of their
// patterns or markers: the Netflix analysis, the YouTube and BBC records and the access
// verdict. The floor is what any analysis must do: lower-case the page once and look for
// each marker once with std::string::find. Every pass of the subject is linear, so the
// ratio stays bounded however the page is written.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/media_streaming.hpp"
#include "diagnostics/netflix.hpp"
#include "support/ratio.hpp"

using namespace quorvi;
namespace media = diagnostics::media_streaming;

namespace {

// The other analyses' markers; the Netflix lists come from the module itself.
constexpr std::string_view kMarkers[] = {
    "netflix",
    "premium is not available",
    "youtube premium isn't available",
    "ad-free",
    "youtube premium",
    "geolocation",
    "notuk",
    "outside",
    "unavailable",
    "unsupported_country",
    "forbidden-location",
    "not available in your location",
    "cf-chl-",
    "just a moment",
    "captcha",
    "netflix.reactContext = ",
    "\"GL\"",
    "\"countryCode\"",
    "\"country\"",
    "requestCountry",
    "data-country=",
    "\"countryOfSignup\"",
    "\"originalUrl\"",
    "/title/",
};

std::string page() {
  const std::string line =
      "<div class=\"row\" data-id=\"a1\"><span title=\"Lorem Ipsum\">lorem ipsum dolor sit amet, consectetur "
      "adipiscing elit {x: 1, y: [2, 3]} \\u0041</span></div>\n";
  std::string out;
  out.reserve(16u << 20);
  while (out.size() + line.size() <= (16u << 20)) out += line;
  return out;
}

}  // namespace

int main() {
  const std::string body = page();
  std::size_t sink = 0;
  auto floor = [&] {
    std::string lower(body);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (const auto& list : {std::span<const std::string_view>(kMarkers),
                             std::span<const std::string_view>(diagnostics::netflix::kBlockedMarkers),
                             std::span<const std::string_view>(diagnostics::netflix::kErrorPageMarkers)}) {
      for (auto m : list) sink += lower.find(m) == std::string::npos ? 0 : 1;
    }
  };
  auto subject = [&] {
    const auto outcome = diagnostics::netflix::netflix_analyze_response(200, body, "81280792");
    sink += outcome.reachable ? 1 : 0;
    const media::FetchResult fetched(media::Page{200, body});
    sink += media::youtube_record(fetched, 0).size();
    sink += media::bbc_record(fetched, 0).size();
    sink += media::access_verdict(200, body).size();
  };
  bench::report_ratio("media_analysis", floor, subject, {.rounds = 7, .batch = 1, .target = 5});
  std::fprintf(stderr, "# %zu\n", sink);
  return 0;
}
