#pragma once
// Quota figures: reading the subscription-userinfo headers, turning display texts back
// into numbers, and storing a profile's quota row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sqlite_db.hpp"

namespace quorvi::profiles {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SubscriptionQuota {
  std::optional<std::string> used_traffic;
  std::optional<std::string> remaining_traffic;
  std::optional<std::string> expiry;  // Unix seconds in decimal
};

// {usedTraffic, remainingTraffic, expiryDate}, null for absent texts.
nlohmann::json to_json(const SubscriptionQuota& quota);

SubscriptionQuota subscription_info_from_headers(const HeaderList& headers);
std::optional<std::uint64_t> header_u64(const HeaderList& headers, std::string_view name);
std::optional<std::uint64_t> parse_traffic_string(std::string_view text);
std::optional<std::uint64_t> parse_expiry_timestamp(std::string_view text);
std::optional<std::int64_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);
// Replaces the profile's quota row (one transaction) from {usedTraffic,
// remainingTraffic, expiryDate}; a path of no profile writes nothing.
VoidResult save_subscription_info(std::string_view path, const nlohmann::json& info);

namespace detail {

// Quota figures in bytes (and the expiry as stored), read from a quota object
// {usedTraffic, remainingTraffic, expiryDate}; non-text members count as absent.
struct QuotaNumbers {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> expiry;
  bool any() const { return used || total || expiry; }
};
QuotaNumbers quota_numbers(const nlohmann::json* info);

// Deletes the profile's quota row and, when `numbers.total` or `numbers.expiry` is
// present, inserts the new one.
VoidResult replace_quota_row(base::sqlite_db::Connection& conn, std::int64_t id, const QuotaNumbers& numbers);

}  // namespace detail
}  // namespace quorvi::profiles
