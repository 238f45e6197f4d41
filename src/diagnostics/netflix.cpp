/*
 * Judges access to Netflix from two title pages and merges the findings into one record.
 * test_netflix runs probe for each title in turn on the shared client; probe fetches the page and
 * lets netflix_analyze_response turn it into an Outcome. combine then weighs the two outcomes
 * against each other. Analysis and combination do no network work and depend only on their
 * arguments.
 */
#include "diagnostics/netflix.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "net/endpoints.hpp"

namespace quorvi::diagnostics::netflix {

using nlohmann::json;
using media_streaming::Headers;

namespace {

// The result -1 marks a character that is no hex digit, which keeps it apart from the valid digit
// 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// Looks for the title's media tracks in the JSON that the page assigns inside a script. A missing
// piece at any step gives false, which means no proof was found, not that the title is blocked;
// the caller then goes on to weaker signs.
bool has_media_tracks(std::string_view body, std::string_view title) {
  constexpr std::string_view kStart = "netflix.reactContext = ";
  const auto begin = body.find(kStart);
  if (begin == std::string_view::npos) return false;
  const auto from = begin + kStart.size();
  const auto end = body.find(";</script>", from);
  if (end == std::string_view::npos) return false;
  // JSON knows no \x escape, so the text must be decoded before it is parsed.
  const json doc = base::json_text::parse(decode_js_hex_escapes(body.substr(from, end - from)));
  if (doc.is_discarded()) return false;
  const json::json_pointer pointer("/models/graphql/data");
  if (!doc.contains(pointer)) return false;
  const json& data = doc.at(pointer);
  if (!data.is_object()) return false;
  // The key is one flat string that merely looks like JSON. For a title of 123 it is
  // Show:{"videoId":123}, and the Movie form is tried next.
  auto it = data.find("Show:{\"videoId\":" + std::string(title) + "}");
  if (it == data.end()) it = data.find("Movie:{\"videoId\":" + std::string(title) + "}");
  if (it == data.end() || !it->is_object()) return false;
  const auto tracks = it->find("mediaTracks");
  if (tracks == it->end()) return false;
  return (tracks->is_array() || tracks->is_object()) && !tracks->empty();
}

}  // namespace

// Each \xHH becomes the character with that code, written as UTF-8: \x20 gives one space, \xE9
// gives the two bytes C3 A9. An escape that is cut short or has a bad digit is copied unchanged.
// The output is never longer than the input, so the reservation is enough.
std::string decode_js_hex_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hex_digit(text[i + 2]);
      const int lo = hex_digit(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        const unsigned value = static_cast<unsigned>(hi * 16 + lo);
        if (value < 0x80) {
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(static_cast<char>(0xC0 | (value >> 6)));
          out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
        i += 4;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

Outcome netflix_analyze_response(long status, std::string_view body, std::string_view title) {
  static constexpr std::string_view kListA[] = {
      R"re("requestCountry"\s*:\s*\{[^}]*"id"\s*:\s*"([A-Za-z]{2})")re",
      R"re(requestCountry"?\s*:\s*\{[^}]*"id"?\s*:\s*"([A-Za-z]{2})")re",
      R"re(data-country=["']([A-Z]{2})["'])re",
      R"re("countryCode"\s*:\s*"([A-Z]{2})")re",
      R"re("countryOfSignup"\s*:\s*"([A-Za-z]{2})")re",
  };
  static constexpr std::string_view kListB[] = {
      R"re("originalUrl"\s*:\s*"/*([A-Za-z]{2})-[A-Za-z]{2}/)re",
      R"re(/([a-z]{2})-[A-Za-z]{2}/title/)re",
  };
  const std::string decoded = decode_js_hex_escapes(body);
  auto region = media_streaming::first_regex_capture(decoded, kListA);
  // The second list takes the country from a locale in an address, so "/jp-en/title/" gives "JP".
  // It is asked only when the first list finds nothing.
  if (!region) region = media_streaming::first_regex_capture(decoded, kListB);
  if (region) region = base::text_util::ascii_upper(std::move(*region));

  const std::string lower = base::text_util::ascii_lower(body);
  const bool blocked = contains_any(lower, kBlockedMarkers);
  const bool error_page = contains_any(lower, kErrorPageMarkers);
  const bool mentioned = lower.find("netflix") != std::string::npos && body.find(title) != std::string_view::npos;

  Outcome out;
  out.region = std::move(region);
  // The order ranks the evidence. Media tracks win over any status. Otherwise 403, 404 or a
  // blocked marker means reachable but not available, with no error. A 500 gives only the error
  // "HTTP 500", and a page that lacks the name or the title cannot be judged.
  if (has_media_tracks(body, title)) {
    out.reachable = out.available = true;
  } else if (status == 403 || status == 404 || blocked) {
    out.reachable = true;
  } else if (status < 200 || status > 399) {
    out.error = format_text("HTTP {}", status);
  } else if (!mentioned || error_page) {
    out.error = "Netflix页面结构变化，无法判定";
  } else {
    out.reachable = out.available = true;
  }
  return out;
}

json combine(const Outcome& own, const Outcome& licensed, std::uint64_t check_time) {
  // The region of the first outcome wins; the second fills in only when the first has none.
  std::optional<std::string> region = own.region ? own.region : licensed.region;
  const auto result = [&](bool available, bool full, std::string message) {
    return media_streaming::media_result(available, full, std::move(message), region, check_time);
  };
  if (own.available && licensed.available) return result(true, true, "解锁所有内容");
  if (own.available) return result(true, false, "仅支持自制剧");
  if (licensed.available) return result(true, true, "解锁非自制剧");
  // Neither title is available from here on. A licensed page that was reached settles the answer
  // as unsupported. If only the own page was reached, the licensed error is reported: 404 and then
  // HTTP 500 gives a failure naming HTTP 500.
  if (licensed.reachable) return result(false, false, "不支持");
  if (own.reachable) {
    return result(false, false, format_text("检测失败: {}", licensed.error.value_or("非自制剧检测失败")));
  }
  const std::string error = own.error ? *own.error : licensed.error ? *licensed.error : std::string("未知错误");
  return result(false, false, format_text("检测失败: {}", error));
}

namespace {

// The version 125 matches the one in kBrowserUserAgent, so change them together. media_fetch_text
// adds these behind its common headers, so Accept and Accept-Language are sent twice.
Headers probe_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Sec-CH-UA", R"("Google Chrome";v="125", "Chromium";v="125", "Not.A/Brand";v="24")"},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", R"("Windows")"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

Task<Outcome> probe(media_streaming::ClientRef client, std::string title) {
  auto page = co_await media_streaming::media_fetch_text(
      client, net::endpoints::address("mediaNetflix") + "/title/" + title, probe_headers());
  if (!page) {
    // A failed fetch sets the error alone, which combine uses when no page was reached.
    Outcome unreachable;
    unreachable.error = std::move(page.error());
    co_return unreachable;
  }
  co_return netflix_analyze_response(page->status, page->text, title);
}

}  // namespace

Task<json> test_netflix(media_streaming::ClientRef client, std::uint64_t start) {
  // The probes run one after the other. Each request may take up to 15 s, so the caller's limit of
  // 25 s can end the test during the second.
  const Outcome own = co_await probe(client, std::string(kOwnTitle));
  const Outcome licensed = co_await probe(client, std::string(kLicensedTitle));
  co_return combine(own, licensed, media_streaming::elapsed_since(start));
}

}  // namespace quorvi::diagnostics::netflix
