// Content recognition and quota reading: pure functions, checked as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.hpp"
#include "converter/nodes.hpp"
#include "profiles/profiles.hpp"
#include "profiles/quota.hpp"
#include "profiles/subscription_content.hpp"

using nlohmann::json;
using namespace quorvi;
using namespace quorvi::profiles::subscription_content;

namespace {

// "ok:<text>" or "err:<message>" for a compact comparison.
std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

std::string b64(std::string_view s) { return base::base64::encode(s); }

}  // namespace

TEST(Recognition, NormalizeInner) {
  const std::string config = "proxies: []\nrules: []";
  // The doctype opens this page, and the filler makes the text long. The table row with `<html>`
  // does the reverse: the tag sits 304 bytes in, inside a quoted YAML value, and that text must
  // still pass as a profile.
  const std::string page_after_yaml = "<!DOCTYPE HTML>\n" + std::string(300, 'x');
  struct Case {
    std::string input;
    std::string expected;
  };
  // Wrappers are peeled off and the inner text is what comes back: byte order marks, a code fence,
  // quotes, a `content` or `config` key, Base64. Two Base64 layers are opened, but a third leaves
  // the text unrecognised. `outbounds` alone marks another core's configuration, while `outbounds`
  // beside `proxies` is accepted unchanged.
  const std::vector<Case> cases = {
      {" \xEF\xBB\xBF\xEF\xBB\xBF  ", "err:" + std::string(kEmpty)},
      {"```\n```", "err:" + std::string(kEmpty)},
      {"```yaml\n" + config + "\n```\n", "ok:" + config},
      {"\xEF\xBB\xBF  " + config + "\n\n", "ok:" + config},
      {page_after_yaml, "err:" + std::string(kWebPage)},
      {"a: '" + std::string(300, 'x') + "<html>'", "ok:a: '" + std::string(300, 'x') + "<html>'"},
      {"<head><title>x</title></head>", "err:" + std::string(kWebPage)},
      {R"({"code": 403, "message": "expired"})", "err:" + std::string(kErrorReply)},
      {"data: 5", "err:" + std::string(kErrorReply)},
      {"success: false\nmsg: no", "err:" + std::string(kErrorReply)},
      {"outbounds: []\nlog: {}", "err:" + std::string(kOtherCore)},
      {"outbounds: []\nproxies: []", "ok:outbounds: []\nproxies: []"},
      {"{}", "ok:{}"},
      {"content: " + b64(config), "ok:" + config},
      {"config:\n  proxies: []\n", "ok:proxies: []"},
      {"'mode: rule'", "ok:mode: rule"},
      {"\"mixed-port: 1\"", "ok:mixed-port: 1"},
      {b64(config), "ok:" + config},
      {b64(b64(config)), "ok:" + config},
      {b64(b64(b64(config))), "err:" + std::string(kUnrecognised)},
      {"just words", "err:" + std::string(kUnrecognised)},
      {"12345", "err:" + std::string(kUnrecognised)},
  };
  // Error rows compare the full message constant, so a text refused for the wrong reason fails
  // here too.
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_inner(c.input)), c.expected) << c.input;
}

// The expected side is computed by the converter itself. If the converter refuses a text,
// `normalize_inner` must hand on that same error, not one of its own.
TEST(Recognition, ListsGoToTheConverterAsAWholeText) {
  for (const std::string text :
       {"ss://YWVzLTEyOC1nY206cA@1.2.3.4:8388#A", "# nodes\nfoo\nvmess://x\n", "- name: a\n  type: ss\n"}) {
    // The added blanks must be gone before the converter sees the text, otherwise the two outcomes
    // could differ.
    EXPECT_EQ(outcome(normalize_inner("  " + text + "  ")), outcome(converter::convert_import_nodes(text))) << text;
  }
  // Equal names are made unique.
  auto two =
      normalize_inner("ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#A\nss://YWVzLTEyOC1nY206cGFzcw@1.2.3.5:8388#A\n");
  ASSERT_TRUE(two) << two.error();
  // The newline in the pattern matters: without it `name: A 2` would match as well, and the check
  // would pass even if the first node had been renamed.
  EXPECT_NE(two->find("name: A\n"), std::string::npos);
  EXPECT_NE(two->find("name: A 2\n"), std::string::npos);
  // A Base64 link list is decoded first.
  const std::string links = "ss://YWVzLTEyOC1nY206cA@1.2.3.4:8388#A\n";
  // The decoded list ends in a newline that is trimmed before conversion, so the expected side
  // drops the last character of `links`.
  EXPECT_EQ(outcome(normalize_inner(b64(links))),
            outcome(converter::convert_import_nodes(links.substr(0, links.size() - 1))));
}

// There are three answers: no value means an address, a value holding text means usable content,
// and a value holding an error means content that was recognised and refused.
TEST(Recognition, InlineContentTellsAddressesFromContent) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;  // nothing: an address to download
  };
  const std::string config = "proxies: []";
  // A line break can decide the case: the doctype page on one line counts as an address, and the
  // same page over two lines is refused as a web page. A single line is still content when it
  // reads as a profile, as `proxies: []` does, or decodes to one.
  const std::vector<Case> cases = {
      {"HTTPS://example.com/sub", std::nullopt},
      {"clash://install-config?url=x", std::nullopt},
      {"  'https://example.com/sub'  ", std::nullopt},
      {"example.com/sub", std::nullopt},
      {"token", std::nullopt},
      {"", std::nullopt},
      {config, "ok:" + config},
      {"{\"proxies\":[]}", "ok:{\"proxies\":[]}"},
      {"<!doctype html><html></html>", std::nullopt},
      {"<!doctype html>\n<html></html>", "err:" + std::string(kWebPage)},
      {b64(config), "ok:" + config},
  };
  for (const auto& c : cases) {
    auto r = inline_content(c.input);
    // The result is an optional around a Result. Only the inner part is flattened to text, so "no
    // value" stays distinct from an error.
    EXPECT_EQ(r ? std::optional<std::string>(outcome(*r)) : std::nullopt, c.expected) << c.input;
  }
  const std::string link = "trojan://pw@1.2.3.4:443#T";
  // A node link has a scheme just as a download address does, but it must be treated as content.
  // The assertion also guards the dereference that follows.
  ASSERT_TRUE(inline_content(link));
  EXPECT_EQ(outcome(*inline_content(link)), outcome(converter::convert_import_nodes(link)));
}

TEST(Recognition, Base64Variants) {
  const std::string text = "a?b>c~";  // needs "+" or "/" in the standard alphabet
  const std::string standard = b64(text);
  std::string url_safe = standard;
  // The encoded text is `YT9iPmN+`, so the URL-safe form differs in its last character alone:
  // `YT9iPmN-`.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = standard;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  EXPECT_EQ(decode_subscription(standard), text);
  EXPECT_EQ(decode_subscription(url_safe), text);
  EXPECT_EQ(decode_subscription(unpadded + "\n"), text);
  // Blanks and a line break are placed before and between the two groups of four, as in wrapped
  // Base64, and must be skipped.
  EXPECT_EQ(decode_subscription(" " + standard.substr(0, 4) + "\n " + standard.substr(4)), text);
  // `Y` and `R` are 24 and 17, bits 011000 010001. The first eight give the letter a, and the
  // remaining 0001 should be zero; the canonical form is `YQ==`.
  EXPECT_EQ(decode_subscription("YR=="), std::nullopt);           // spare bits set
  EXPECT_EQ(decode_subscription(b64("\xff\xfe")), std::nullopt);  // not UTF-8
  // Blank input gives no value, not an empty text.
  EXPECT_EQ(decode_subscription("  "), std::nullopt);
  // The letter A belongs to the alphabet, so the characters are valid and the text is four bytes
  // over the limit.
  EXPECT_EQ(decode_subscription(std::string(kMaxBase64Bytes + 4, 'A')), std::nullopt);
}

TEST(Quota, HeaderReadingRules) {
  using profiles::HeaderList;
  struct Case {
    HeaderList headers;
    // An empty optional means the headers gave no usable figure. Zero depends on the source: in
    // the combined header it reads as no value, in a separate header it is a real 0.
    std::optional<std::string> used, remaining, expiry;
  };
  // First row: 1024 + 2048 = 3072 bytes used, and 10240 - 3072 = 7168 left, shown as 3.00 KB and
  // 7.00 KB. Usage above the total leaves 0 B instead of wrapping below zero, and a sum past 64
  // bits stays at the maximum, 16777216.00 TB. In the row mixing both kinds, the remainder still
  // uses the combined upload: 4096 - 2048 = 2.00 KB.
  const std::vector<Case> cases = {
      {{{"Subscription-Userinfo", "upload=1024; download=2048; total=10240; expire=86400"}},
       "3.00 KB",
       "7.00 KB",
       "86400"},
      {{{"subscription-userinfo", "upload=0; download=0; total=0; expire=0"}}, {}, {}, {}},
      {{{"subscription-userinfo-upload", "0"},
        {"subscription-userinfo-download", "0"},
        {"subscription-userinfo-total", "0"},
        {"subscription-userinfo-expire", "0"}},
       "0 B",
       "0 B",
       "0"},
      {{{"subscription-userinfo", "download=5000; total=100"}}, "4.88 KB", "0 B", {}},
      {{{"x-subscription-userinfo", "upload=1024"}}, "1.00 KB", {}, {}},
      {{{"subscription-userinfo-extra", "upload=1024"}}, {}, {}, {}},
      {{{"subscription-userinfo", "UPLOAD=1024; Download=9"}}, {}, {}, {}},
      {{{"subscription-userinfo", "upload=+7; download=x; total=-1; expire"}}, "7 B", {}, {}},
      {{{"subscription-userinfo", "upload=18446744073709551615; download=5"}}, "16777216.00 TB", {}, {}},
      {{{"subscription-userinfo", "upload=1; upload=2"}}, "2 B", {}, {}},
      {{{"subscription-userinfo", "upload=1024\xc3\xa9"}}, {}, {}, {}},
      // The separate headers win, 0 included, and count only their own numbers.
      {{{"subscription-userinfo", "upload=2048; total=4096; expire=9"},
        {"subscription-userinfo-download", " +0 "},
        {"subscription-userinfo-expire", "18446744073709551616"}},
       "0 B",
       "2.00 KB",
       "9"},
      {{{"subscription-userinfo-total", "2048"}, {"subscription-userinfo-upload", "-1"}}, {}, "2.00 KB", {}},
  };
  for (const auto& c : cases) {
    const auto q = profiles::subscription_info_from_headers(c.headers);
    // The failure message reads the first header, so each row needs at least one.
    EXPECT_EQ(q.used_traffic, c.used) << c.headers[0].second;
    EXPECT_EQ(q.remaining_traffic, c.remaining) << c.headers[0].second;
    EXPECT_EQ(q.expiry, c.expiry) << c.headers[0].second;
  }
}

TEST(Quota, TextsBackToNumbers) {
  using profiles::parse_traffic_string;
  // A number and its unit must be separated by a space, and units count in steps of 1024: 1.5 GB
  // is 1.5 * 1024^3 = 1610612736. An unknown unit counts as bytes, words after the unit are
  // ignored, negative numbers and nan become 0, and too large a value stops at the 64-bit maximum.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> traffic = {
      {"1.5 GB", 1610612736ull},
      {"2 gib", 2147483648ull},
      {"100", 100},
      {"1.5GB", std::nullopt},
      {"-3 KB", 0},
      {"", std::nullopt},
      {"x KB", std::nullopt},
      {"1e3 kb", 1024000},
      {"3 PB", 3},
      {"1e30 TB", 18446744073709551615ull},
      {"nan", 0},
      {"1024.00 KB extra", 1048576}};
  for (const auto& [text, value] : traffic) EXPECT_EQ(parse_traffic_string(text), value) << text;

  using profiles::parse_expiry_timestamp;
  // Dates become seconds at midnight UTC. The month is checked, but a day past the month's end
  // runs on: 2023-02-31 is day 19419, which is 3 March. Dates before 1970 give no value.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> expiry = {
      {"1970-01-02", 86400},        {"1970/01/02", 86400},
      {" 86400 ", 86400},           {"+86400", 86400},
      {"1969-12-31", std::nullopt}, {"2024-13-01", std::nullopt},
      {"2023-02-31", 1677801600},   {"2024-01-02 10:00", std::nullopt},
      {"2024-01", std::nullopt},    {"", std::nullopt},
      {"1-2-3-4", std::nullopt}};
  for (const auto& [text, value] : expiry) EXPECT_EQ(parse_expiry_timestamp(text), value) << text;
  // 30 years * 365 + 7 leap days = 10957, then 31 + 29 days for January and February of 2000 give
  // 11017.
  EXPECT_EQ(profiles::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(profiles::days_from_civil(1970, 1, 0), std::nullopt);
}

TEST(Quota, SaveReplacesTheRowOrRemovesIt) {
  auto saved = profiles::save_subscription("local:x", "a: 1", "Work", nullptr);
  ASSERT_TRUE(saved);
  const std::string path = (*saved)["filePath"];
  // Reads the store again at each call, so the checks see what was saved. It takes the first row,
  // which must be the profile saved above.
  auto listed = [&] { return profiles::to_json(profiles::read_subscriptions().value().front()); };
  ASSERT_TRUE(profiles::save_subscription_info(
      path, json{{"usedTraffic", "1 KB"}, {"remainingTraffic", "1 KB"}, {"expiryDate", "1970-01-02"}}));
  // The text comes back reformatted, not echoed as it was passed in.
  EXPECT_EQ(listed()["remainingTraffic"], "1.00 KB");
  EXPECT_EQ(listed()["expiryDate"], "1970-01-02");
  // Unreadable values do not make the save fail; they are stored as missing. The expiry is absent
  // from this call, and the earlier one disappears: the row is replaced, not merged.
  ASSERT_TRUE(profiles::save_subscription_info(path, json{{"usedTraffic", "x"}, {"remainingTraffic", 5}}));
  EXPECT_TRUE(listed()["usedTraffic"].is_null());
  EXPECT_TRUE(listed()["expiryDate"].is_null());
  ASSERT_TRUE(profiles::save_subscription_info(path, nullptr));
  // A path with no profile behind it is also answered with success.
  ASSERT_TRUE(profiles::save_subscription_info("quorvi-db://nope.yaml", json{{"usedTraffic", "1 KB"}}));
}
