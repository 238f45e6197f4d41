// Quota figures: reading the subscription-userinfo headers, turning display texts back
// into numbers, and storing a profile's quota row.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "profiles/quota.hpp"

#include "base/json_members.hpp"
#include "profiles/paths.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"

namespace quorvi::profiles {
using nlohmann::json;
using base::json_members::text_member;

namespace {

constexpr std::string_view kCombined = "subscription-userinfo";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Equal length plus a case-insensitive prefix match amounts to equality: "Subscription-Userinfo"
// matches kCombined, while "subscription-userinfo-upload" is too long to match.
bool name_is(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && base::text_util::starts_with_ascii_ci(name, wanted);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         base::text_util::starts_with_ascii_ci(text.substr(text.size() - suffix.size()), suffix);
}

// Header values are used only when they are visible ASCII, blanks and tabs.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Among duplicate headers the first in list order wins. The pointer aims into the list, so it
// holds only while the caller's headers live.
const std::string* first_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (name_is(n, name)) return &v;
  return nullptr;
}

// kMax - a cannot wrap, so the overflow is found before the addition happens: a = kMax - 1 with b
// = 5 gives kMax, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

json to_json(const SubscriptionQuota& q) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"usedTraffic", opt(q.used_traffic)},
              {"remainingTraffic", opt(q.remaining_traffic)},
              {"expiryDate", opt(q.expiry)}};
}

// A missing header, one with other bytes and one that is no number all come back as nothing, so
// callers can tell these apart from a header that really says 0.
std::optional<std::uint64_t> header_u64(const HeaderList& headers, std::string_view name) {
  const std::string* value = first_value(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return base::text_util::parse_u64(base::text_util::trim_unicode_whitespace(*value));
}

// The combined header is read first and the separate ones afterwards, so a separate figure that is
// present replaces the text taken from the combined header.
SubscriptionQuota subscription_info_from_headers(const HeaderList& headers) {
  SubscriptionQuota q;
  const std::string* combined = first_value(headers, kCombined);
  if (!combined) {
    for (const auto& [n, v] : headers) {
      // Without an exact match, the first header with a prefix in front of the name serves
      // instead, such as "x-subscription-userinfo".
      if (n.size() > kCombined.size() && ends_with_ci(n, "-subscription-userinfo")) {
        combined = &v;
        break;
      }
    }
  }
  if (combined && visible_ascii(*combined)) {
    std::uint64_t upload = 0, download = 0, total = 0, expire = 0;
    std::string_view rest = *combined;
    // Each round takes the text up to the next semicolon, or all that is left after the last one.
    // For "upload=100; download=200; total=1000" that is three rounds; a trailing semicolon adds
    // an empty part, which has no equals sign and is skipped.
    for (;;) {
      const auto semi = rest.find(';');
      const std::string_view part = base::text_util::trim_unicode_whitespace(rest.substr(0, semi));
      const auto eq = part.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = base::text_util::trim_unicode_whitespace(part.substr(0, eq));
        // A figure that does not parse counts as 0, which the checks after the loop treat as
        // absent. If a key is repeated, its last figure stays.
        const std::uint64_t number =
            base::text_util::parse_u64(base::text_util::trim_unicode_whitespace(part.substr(eq + 1))).value_or(0);
        if (key == "upload") upload = number;
        else if (key == "download")
          download = number;
        else if (key == "total")
          total = number;
        else if (key == "expire")
          expire = number;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    const std::uint64_t used = saturating_add(upload, download);
    if (used > 0) q.used_traffic = display_size(used);
    // With upload 100, download 200 and total 1000 the used figure is 300 and 700 remain. Once
    // usage passes the total, 0 is shown, since the unsigned subtraction would wrap to a huge
    // number.
    if (total > 0) q.remaining_traffic = display_size(total > used ? total - used : 0);
    if (expire > 0) q.expiry = std::to_string(expire);
  }

  const auto up = header_u64(headers, "subscription-userinfo-upload");
  const auto down = header_u64(headers, "subscription-userinfo-download");
  const auto total = header_u64(headers, "subscription-userinfo-total");
  const auto expire = header_u64(headers, "subscription-userinfo-expire");
  const std::uint64_t separate_used = saturating_add(up.value_or(0), down.value_or(0));
  // Here presence decides, not the value: a separate upload header of 0 still yields a used text,
  // whereas a 0 in the combined header yields none.
  if (up || down) q.used_traffic = display_size(separate_used);
  if (total) q.remaining_traffic = display_size(*total > separate_used ? *total - separate_used : 0);
  if (expire) q.expiry = std::to_string(*expire);
  return q;
}

// Turns "1.5 GB" into 1610612736. Units are powers of 1024 in either spelling, and no unit means
// bytes. The number must fill its whole piece, so "1.5GB" without a space gives nothing; pieces
// after the unit are not looked at.
std::optional<std::uint64_t> parse_traffic_string(std::string_view input) {
  // Pieces split at white space: a number, then an optional unit.
  std::string_view rest = base::text_util::trim_start(input);
  auto next_piece = [&]() -> std::string_view {
    rest = base::text_util::trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size() && base::text_util::leading_space_length(rest.substr(end)) == 0) ++end;
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    return piece;
  };
  std::string_view number = next_piece();
  if (number.empty()) return std::nullopt;
  // std::from_chars accepts no leading plus, so one is removed here. The check after it keeps
  // "+-5" from being read as -5.
  const bool plus = number.front() == '+';
  if (plus) number.remove_prefix(1);
  if (number.empty() || number.front() == '+' || (plus && number.front() == '-')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // On a range error from_chars leaves value untouched, so the sign picks a replacement: "1e999"
  // becomes infinity and ends as kMax, "-1e999" ends as 0.
  if (ec == std::errc::result_out_of_range) {
    value = number.front() == '-' ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  const std::string unit = [&] {
    std::string u(next_piece());
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();
  double multiplier = 1;
  if (unit == "KB" || unit == "KIB") multiplier = 1024.0;
  else if (unit == "MB" || unit == "MIB")
    multiplier = 1048576.0;
  else if (unit == "GB" || unit == "GIB")
    multiplier = 1073741824.0;
  else if (unit == "TB" || unit == "TIB")
    multiplier = 1099511627776.0;
  const double bytes = value * multiplier;
  if (!(bytes > 0)) return 0;  // negative, zero and not-a-number
  // The bound is 2^64, which a double holds exactly. Converting a double of that size or more to a
  // 64-bit integer is undefined, so the test has to come before the cast.
  if (bytes >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(bytes);
}

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it. Years are taken to
// begin in March, which puts the leap day at the end of a year, so January and February belong to
// the year before.
std::optional<std::int64_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Integer division rounds toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  // March is month 0 here, and (153 * mp + 2) / 5 is the number of days before a month: 0 for
  // March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// A plain number is taken as Unix seconds. Otherwise the text must be year, month and day with
// dashes or slashes, and becomes midnight UTC: "2024/01/01" gives 1704067200.
std::optional<std::uint64_t> parse_expiry_timestamp(std::string_view input) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(input);
  if (trimmed.empty()) return std::nullopt;
  if (auto seconds = base::text_util::parse_u64(trimmed)) return seconds;
  std::string date(trimmed);
  for (char& c : date)
    if (c == '/') c = '-';
  std::string_view parts[3];
  std::string_view rest = date;
  for (int i = 0; i < 3; ++i) {
    const auto dash = rest.find('-');
    // Exactly two separators are required: the first two rounds fail without a dash, and the third
    // fails if one is left over.
    if (i < 2 && dash == std::string_view::npos) return std::nullopt;
    if (i == 2 && dash != std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, dash);
    if (i < 2) rest.remove_prefix(dash + 1);
  }
  const auto y = base::text_util::parse_i32(parts[0]);
  const auto m = base::text_util::parse_u32(parts[1]);
  const auto d = base::text_util::parse_u32(parts[2]);
  if (!y || !m || !d) return std::nullopt;
  const auto days = days_from_civil(*y, *m, *d);
  // Dates before 1970 give negative days, which would wrap in the unsigned conversion below.
  if (!days || *days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*days) * 86400u;
}

VoidResult save_subscription_info(std::string_view path, const json& info) {
  auto resolved = resolve_subscription_path(path);
  if (!resolved) return fail(resolved.error());
  const std::string key = resolved->value_or(std::string(base::text_util::trim_unicode_whitespace(path)));
  const detail::QuotaNumbers numbers = detail::quota_numbers(&info);
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  // The lookup, the delete and the insert share one transaction, because replace_quota_row removes
  // the old row before it writes the new one.
  return conn->transaction([&]() -> VoidResult {
    auto id = detail::profile_id(*conn, key);
    if (!id) return fail(id.error());
    if (!*id) return {};
    return detail::replace_quota_row(*conn, **id, numbers);
  });
}

namespace detail {

QuotaNumbers quota_numbers(const json* info) {
  QuotaNumbers q;
  if (!info) return q;
  std::optional<std::uint64_t> remaining;
  if (auto t = text_member(*info, "usedTraffic")) q.used = parse_traffic_string(*t);
  if (auto t = text_member(*info, "remainingTraffic")) remaining = parse_traffic_string(*t);
  // The object carries no total, so it is rebuilt from its parts: 300 used and 700 remaining give
  // 1000. If just one part is present the other counts as 0, and a sum beyond the range stops at
  // the maximum.
  if (q.used || remaining) {
    const std::uint64_t u = q.used.value_or(0), r = remaining.value_or(0);
    q.total = r > std::numeric_limits<std::uint64_t>::max() - u ? std::numeric_limits<std::uint64_t>::max() : u + r;
  }
  if (auto t = text_member(*info, "expiryDate")) q.expiry = parse_expiry_timestamp(*t);
  return q;
}

VoidResult replace_quota_row(base::sqlite_db::Connection& conn, std::int64_t id, const QuotaNumbers& q) {
  auto del = conn.prepare("DELETE FROM subscription_info WHERE subscription_id = ?1");
  if (!del) return fail(del.error());
  if (auto r = del->bind(1, id); !r) return r;
  if (auto r = del->run(); !r) return r;
  // Testing total and expiry is enough, since quota_numbers sets a total whenever it has a used
  // figure. With neither present, the profile is left without a row.
  if (!q.total && !q.expiry) return {};
  // SQLite integers are signed: figures beyond its range are stored as its largest
  // value rather than wrapping into a negative number that no listing could read.
  auto stored = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::int64_t>::max()));
  };
  auto ins = conn.prepare(
      "INSERT INTO subscription_info (subscription_id, used_traffic, total_traffic, expiry_timestamp) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return fail(ins.error());
  if (auto r = ins->bind_all(id, stored(q.used), stored(q.total), stored(q.expiry)); !r) return r;
  return ins->run();
}

}  // namespace detail
}  // namespace quorvi::profiles
