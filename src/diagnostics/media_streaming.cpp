/*
 * Finds out whether a service can be used through the local proxy and describes the answer as
 * JSON. test_media_streaming is the way in: it makes one MediaClient per call, runs the service's
 * own test against a time limit, and turns to generic_url_test when the name has no such test. The
 * service tests fetch through media_fetch_text and pass status and text to decision functions that
 * do no network work, so a failed fetch ends as a record and not as an error. The client is the
 * state a call's requests share: every page fetch enlists an interrupt before it is sent, and stop
 * fires them.
 */
#include "diagnostics/media_streaming.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "app/started.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "diagnostics/netflix.hpp"
#include "net/endpoints.hpp"
#include "net/fetch.hpp"

namespace quorvi::diagnostics::media_streaming {

using nlohmann::json;
namespace http = net::http_client;

namespace {

constexpr std::string_view kCancelled = "transfer aborted";

// Compiled patterns by their text, kept for the process (a refused one as null).
const RE2* cached_regex(std::string_view pattern) {
  // The lock covers search, compilation and insertion, so two threads cannot compile the same
  // pattern twice. The returned pointer stays good after the lock is released, because entries are
  // never removed and the RE2 object does not move when the map grows. Matching on a const RE2
  // needs no lock.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(std::string(pattern));
  if (it == cache.end()) {
    RE2::Options options;
    // RE2 logs a pattern it refuses by default; here the null entry tells the caller instead, so
    // each caller must test the pointer.
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) re.reset();
    it = cache.emplace(std::string(pattern), std::move(re)).first;
  }
  return it->second.get();
}

// A plain, case-sensitive substring search: callers pass lowercased text, so a marker with a
// capital letter would never match.
bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

std::string fetch_error_text(const http::Error& error) {
  if (error.kind == http::ErrorKind::too_large) return std::string(net::fetch::kTooLarge);
  return error.message;
}

}  // namespace

// The stopped test and the registration share one lock. Either stop finds the new interrupt in the
// list or this call sees the flag, so no request slips between the two. The interrupt of a
// finished request stays listed until stop or the end of the client.
std::shared_ptr<http::Interrupt> MediaClient::enlist() {
  auto interrupt = std::make_shared<http::Interrupt>();
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  interrupts_.push_back(interrupt);
  return interrupt;
}

void MediaClient::stop() {
  std::vector<std::shared_ptr<http::Interrupt>> all;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The list is taken out under the lock and fired after it, so whatever fire sets off can take
    // the mutex again. A second stop finds an empty list. The flag is never cleared, so a stopped
    // client stays stopped.
    all.swap(interrupts_);
  }
  for (auto& i : all) i->fire();
}

std::uint64_t unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The system clock can be set back during a test, and the unsigned subtraction would then wrap to
// a huge number. With start 1000 and now 990 the result is 0.
std::uint64_t elapsed_since(std::uint64_t start) {
  const std::uint64_t now = unix_ms();
  return now > start ? now - start : 0;
}

// The arguments are taken by value because the coroutine can be suspended after the caller's
// temporaries are gone. The status is not judged here: a 404 page is a success, and callers must
// test the status themselves.
Task<FetchResult> media_fetch_text(ClientRef client, std::string url, Headers extra) {
  http::Request request;
  request.url = std::move(url);
  request.proxy = client->proxy();
  request.max_redirects = kMaxRedirects;
  request.timeout = kRequestLimit;
  request.body_limit = kPageLimit;
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)},
                     {"Accept-Language", std::string(kAcceptLanguage)},
                     {"Accept", std::string(kAccept)}};
  // The extra headers are added behind the common ones and replace none of them.
  for (auto& h : extra) request.headers.push_back(std::move(h));
  request.interrupt = client->enlist();
  if (!request.interrupt) co_return fail(std::string(kCancelled));
  auto outcome = co_await http::perform_async(client->runtime(), std::move(request));
  if (!outcome) co_return fail(fetch_error_text(outcome.error()));
  const auto content_type = http::header_value(outcome->headers, "Content-Type");
  co_return Page{outcome->status, net::fetch::decode_body_text(outcome->body, content_type.value_or(""))};
}

// Words in the page outrank the status, and a restriction outranks a challenge. A 200 page with
// "captcha" is "unknown", a 403 page with "unsupported_country" is "restricted", and a 403 page
// with no marker is "unknown".
std::string_view access_verdict(long status, std::string_view body) {
  static constexpr std::string_view kRestricted[] = {"unsupported_country", "forbidden-location",
                                                     "not available in your location", "not available in your country"};
  static constexpr std::string_view kChallenge[] = {"cf-chl-", "just a moment", "captcha"};
  const std::string lower = base::text_util::ascii_lower(body);
  if (contains_any(lower, kRestricted)) return "restricted";
  if (contains_any(lower, kChallenge)) return "unknown";
  if (status >= 200 && status <= 299) return "reachable";
  if (status == 451) return "restricted";
  return "unknown";
}

std::optional<std::string> first_regex_capture(std::string_view text, std::span<const std::string_view> patterns) {
  const re2::StringPiece input(text.data(), text.size());
  for (const auto pattern : patterns) {
    const RE2* re = cached_regex(pattern);
    if (!re || re->NumberOfCapturingGroups() < 1) continue;
    // Slot 0 receives the whole match and slot 1 the first group, hence two slots for one wanted
    // value.
    std::array<re2::StringPiece, 2> groups;
    if (!re->Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), 2)) continue;
    // A null pointer means the group took no part in the match, and the next pattern is tried. A
    // group that matched empty text has a pointer and is returned as an empty string.
    if (groups[1].data() == nullptr) continue;
    return std::string(base::text_util::trim_unicode_whitespace(std::string_view(groups[1].data(), groups[1].size())));
  }
  return std::nullopt;
}

// dnsStatus is a constant here, not a measurement: a record made for a failed fetch carries
// resolved true as well.
json media_result(bool available, bool full_support, std::string message, std::optional<std::string> region,
                  std::uint64_t check_time) {
  return json{{"available", available},        {"fullSupport", full_support},
              {"message", std::move(message)}, {"region", region ? json(std::move(*region)) : json(nullptr)},
              {"checkTime", check_time},       {"dnsStatus", {{"resolved", true}}}};
}

// fullSupport is fixed at false for these tests; the verdict text carries the detail.
json verdict_reply(std::string_view verdict, bool available, std::uint64_t check_time) {
  return json{{"available", available}, {"fullSupport", false}, {"verdict", verdict}, {"checkTime", check_time}};
}

std::pair<bool, std::optional<std::string>> abema_decision(std::string_view body) {
  const json doc = base::json_text::parse(body);
  std::optional<std::string> region;
  if (doc.is_object()) {
    // The first key that is present ends the search, even when its value is no string:
    // {"isoCountryCode": null, "country": "JP"} leaves the region empty.
    for (const char* key : {"isoCountryCode", "countryCode", "country"}) {
      const auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (it->is_string()) region = base::text_util::ascii_upper(it->get<std::string>());
      break;
    }
  }
  std::optional<bool> decided;
  if (doc.is_object()) {
    // The same rule holds for the flag: a present "isAvailable" that is not a boolean hides
    // "available" and leaves the decision to the region.
    for (const char* key : {"isAvailable", "available"}) {
      const auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (it->is_boolean()) decided = it->get<bool>();
      break;
    }
  }
  // An explicit flag beats the region: {"isAvailable": false, "country": "jp"} gives unavailable
  // with region "JP". Without a flag only "JP" counts. An empty region compares unequal, so a body
  // that is not a JSON object gives unavailable.
  const bool available = decided ? *decided : region == "JP";
  return {available, region};
}

// One reachable side is enough for "partial", so the test for both must come first. Unlike
// verdicts without a reachable side, such as "failed" and "restricted", give "unknown".
std::string_view combine_chatgpt(std::string_view a, std::string_view b) {
  if (a == "reachable" && b == "reachable") return "reachable";
  if (a == "reachable" || b == "reachable") return "partial";
  if (a == "failed" && b == "failed") return "failed";
  if (a == "restricted" && b == "restricted") return "restricted";
  return "unknown";
}

json youtube_record(const FetchResult& page, std::uint64_t check_time) {
  if (!page)
    return media_result(false, false, format_text("YouTube Premium 检测失败: {}", page.error()), {}, check_time);
  static constexpr std::string_view kRegion[] = {R"re("GL"\s*:\s*"([A-Z]{2})")re",
                                                 R"re("countryCode"\s*:\s*"([A-Z]{2})")re",
                                                 R"re("country"\s*:\s*"([A-Z]{2})")re"};
  // The region is read before the status is judged, so an HTTP error record can still name it. The
  // patterns need the original text, because they look for capital letters that the lowercased
  // copy below no longer has.
  auto region = first_regex_capture(page->text, kRegion);
  if (page->status < 200 || page->status > 399) {
    return media_result(false, false, format_text("YouTube Premium HTTP {}", page->status), std::move(region),
                        check_time);
  }
  static constexpr std::string_view kBlocked[] = {"not available in your country", "premium is not available",
                                                  "youtube premium isn't available"};
  static constexpr std::string_view kPremium[] = {"ad-free", "youtube premium"};
  const std::string lower = base::text_util::ascii_lower(page->text);
  // This test must precede the premium one: "youtube premium isn't available" contains "youtube
  // premium" and would otherwise count as full support.
  if (contains_any(lower, kBlocked)) {
    return media_result(false, false, "YouTube Premium 区域不支持", std::move(region), check_time);
  }
  if (contains_any(lower, kPremium))
    return media_result(true, true, "支持 YouTube Premium", std::move(region), check_time);
  return media_result(true, false, "YouTube 可访问，Premium 状态未知", std::move(region), check_time);
}

// The region is "UK" in each of these records, failures included; it is not read from the page.
// The status is judged before the markers, so a 403 page that mentions "geolocation" is reported
// as HTTP 403.
json bbc_record(const FetchResult& page, std::uint64_t check_time) {
  const std::string uk = "UK";
  if (!page) return media_result(false, false, format_text("BBC iPlayer 检测失败: {}", page.error()), uk, check_time);
  if (page->status < 200 || page->status > 399) {
    return media_result(false, false, format_text("BBC iPlayer HTTP {}", page->status), uk, check_time);
  }
  static constexpr std::string_view kRestricted[] = {"geolocation", "notuk", "outside", "unavailable"};
  if (contains_any(base::text_util::ascii_lower(page->text), kRestricted)) {
    return media_result(false, false, "BBC iPlayer 区域限制", uk, check_time);
  }
  return media_result(true, true, "BBC iPlayer 可用", uk, check_time);
}

namespace {

// No slash is added or removed at the joint, so the path must bring its own.
std::string address(std::string_view entry, std::string_view path) {
  return net::endpoints::address(entry) + std::string(path);
}

Task<json> test_youtube(ClientRef client, std::uint64_t start) {
  auto page = co_await media_fetch_text(client, address("mediaYoutube", "/premium"), {});
  co_return youtube_record(page, elapsed_since(start));
}

Task<json> test_bbc(ClientRef client, std::uint64_t start) {
  auto page = co_await media_fetch_text(
      client,
      address("mediaBbc",
              "/mediaselector/6/select/version/2.0/mediaset/pc/vpid/bbc_one_london/format/json/jsfunc/JS_callbacks0"),
      {});
  co_return bbc_record(page, elapsed_since(start));
}

Task<json> test_abema(ClientRef client, std::uint64_t start) {
  // This goes out in addition to the common Accept header, so the request carries two.
  Headers extra = {{"Accept", "application/json"}};
  auto page = co_await media_fetch_text(client, address("mediaAbema", "/v1/ip/check?device=android"), std::move(extra));
  if (!page) {
    co_return media_result(false, false, format_text("AbemaTV 检测失败: {}", page.error()), {}, elapsed_since(start));
  }
  if (page->status < 200 || page->status > 399) {
    co_return media_result(false, false, format_text("AbemaTV HTTP {}", page->status), {}, elapsed_since(start));
  }
  auto [available, region] = abema_decision(page->text);
  if (available) {
    // "JP" is filled in only when the reply names no region: {"isAvailable": true} reports "JP",
    // while a region of "US" beside the same flag stays "US".
    co_return media_result(true, true, "AbemaTV 完全支持", region ? std::move(region) : std::string("JP"),
                           elapsed_since(start));
  }
  co_return media_result(false, false, "AbemaTV 仅限日本地区", std::move(region), elapsed_since(start));
}

// "failed" arises here and not in access_verdict, so it means that no page came back at all.
std::string_view verdict_of(const FetchResult& page) {
  return page ? access_verdict(page->status, page->text) : std::string_view("failed");
}

Task<json> test_disney(ClientRef client, std::uint64_t start) {
  auto page = co_await media_fetch_text(client, address("mediaDisney", "/"), {});
  const auto verdict = verdict_of(page);
  co_return verdict_reply(verdict, verdict == "reachable", elapsed_since(start));
}

Task<json> test_chatgpt(ClientRef client, std::uint64_t start) {
  const auto failed = FetchResult(fail(std::string(kCancelled)));
  // The API request is started before the iOS page is awaited and collected afterwards, so neither
  // has to wait for the other to finish.
  app::Started<FetchResult> api(
      co_await boost::asio::this_coro::executor,
      media_fetch_text(client, address("mediaChatgptApi", "/compliance/cookie_requirements"), {}), failed);
  auto ios = co_await media_fetch_text(client, address("mediaChatgptIos", "/"), {});
  auto compliance = co_await api.get();
  const auto verdict = combine_chatgpt(verdict_of(compliance), verdict_of(ios));
  // One usable side is enough for available; the verdict still tells "partial" from "reachable".
  co_return verdict_reply(verdict, verdict == "partial" || verdict == "reachable", elapsed_since(start));
}

}  // namespace

// Names are compared exactly, capitals included: "netflix" finds no test here, and the caller goes
// on to the plain address test.
Task<std::optional<json>> specialized_media_streaming(ClientRef client, std::string name, std::uint64_t start) {
  if (name == "Netflix") co_return co_await netflix::test_netflix(client, start);
  if (name == "YouTube Premium") co_return co_await test_youtube(client, start);
  if (name == "ChatGPT") co_return co_await test_chatgpt(client, start);
  if (name == "Disney+") co_return co_await test_disney(client, start);
  if (name == "BBC iPlayer") co_return co_await test_bbc(client, start);
  if (name == "AbemaTV" || name == "Abema TV" || name == "Abema") co_return co_await test_abema(client, start);
  co_return std::nullopt;
}

Task<json> generic_url_test(ClientRef client, std::string name, std::optional<std::string> address,
                            std::uint64_t start) {
  // Without an address nothing is sent; the reply has a checkTime of 0 and no dnsStatus member.
  if (!address || base::text_util::is_blank(*address)) {
    co_return json{{"available", false}, {"fullSupport", false}, {"message", "缺少检测地址"}, {"checkTime", 0}};
  }
  // resolved false stands for any failure on this path, a refused address or a timeout included,
  // not just for a failed name lookup.
  auto failed = [&](const std::string& text) {
    return json{{"available", false},
                {"fullSupport", false},
                {"message", format_text("检测失败: {}", text)},
                {"checkTime", elapsed_since(start)},
                {"dnsStatus", {{"resolved", false}}}};
  };
  // libcurl would guess a missing scheme; the address must stand as written.
  if (auto refused = http::url_parse_error(*address)) co_return failed(*refused);
  // This request enlists no interrupt, so stop does not reach it and its own time limit is what
  // bounds it.
  http::Request request;
  request.url = *address;
  request.proxy = client->proxy();
  request.max_redirects = kMaxRedirects;
  request.timeout = kRequestLimit;
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}, {"Accept-Language", std::string(kAcceptLanguage)}};
  // Returning false declines the body, since only the status is used below.
  request.on_head = [](const http::ResponseHead&) { return false; };
  auto outcome = co_await http::perform_async(client->runtime(), std::move(request));
  if (!outcome) co_return failed(fetch_error_text(outcome.error()));
  const long status = outcome->status;
  bool available = false, full = false;
  std::string message;
  // These three statuses show that the server answered but refused, so the address counts as
  // available without full support. A 404 or 500 falls through to unavailable.
  if (status == 401 || status == 403 || status == 451) {
    available = true;
    message = format_text("{} 返回限制状态 {}", name, status);
  } else if (status >= 200 && status <= 399) {
    available = full = true;
    message = format_text("{} 可访问", name);
  } else {
    message = format_text("{} 不可用: HTTP {}", name, status);
  }
  co_return json{{"available", available},
                 {"fullSupport", full},
                 {"message", std::move(message)},
                 {"checkTime", elapsed_since(start)},
                 {"dnsStatus", {{"resolved", true}}}};
}

namespace {

Task<std::optional<json>> run_specialized(ClientRef client, std::string name, std::uint64_t start) {
  co_return co_await specialized_media_streaming(std::move(client), std::move(name), start);
}

}  // namespace

Task<Result<json>> test_media_streaming(Runtime& runtime, json args, std::uint16_t mixed_port) {
  // Missing or mistyped arguments are not an error. The default name has no test of its own, so it
  // leads to the address test, and every path returns a record.
  std::string name = "Media";
  if (args.is_array() && !args.empty() && args[0].is_string()) name = args[0].get<std::string>();
  std::optional<std::string> address;
  if (args.is_array() && args.size() > 1 && args[1].is_string()) address = args[1].get<std::string>();
  const std::uint64_t start = unix_ms();
  // Ownership is shared with the running test, so a fetch still winding down after the time limit
  // keeps the client alive.
  auto client = std::make_shared<MediaClient>(runtime, format_text("http://127.0.0.1:{}", mixed_port));

  // The service test races the time limit; when the limit wins, its requests are
  // interrupted so that nothing keeps running for an answer nobody reads.
  const std::optional<json> none;
  app::Started<std::optional<json>> test(co_await boost::asio::this_coro::executor,
                                         run_specialized(client, name, start), none);
  auto finished = co_await test.get_within(kTestLimit);
  // The two levels differ: an empty outer value means the time limit won, an empty inner one means
  // the name has no test of its own.
  if (!finished) {
    client->stop();
    // 25000 is kTestLimit in milliseconds, written out by hand; change the two together.
    co_return json{{"available", false}, {"fullSupport", false}, {"verdict", "failed"}, {"checkTime", 25000}};
  }
  if (*finished) co_return std::move(**finished);
  co_return co_await generic_url_test(client, std::move(name), std::move(address), start);
}

}  // namespace quorvi::diagnostics::media_streaming
