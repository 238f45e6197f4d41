// A subscription download's response headers, one "Name: value" a line, as the quota
// reader takes them (subscription-userinfo and its neighbours).
#include <cstdint>
#include <string>
#include <string_view>

#include "profiles/quota.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace profiles = quorvi::profiles;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  profiles::HeaderList headers;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a name is read as a bare value: the texts the page sends back.
      (void)profiles::parse_traffic_string(line);
      (void)profiles::parse_expiry_timestamp(line);
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  const auto quota = profiles::subscription_info_from_headers(headers);
  const auto info = profiles::to_json(quota);
  (void)profiles::detail::quota_numbers(&info);
  (void)profiles::header_u64(headers, "subscription-userinfo");
  return 0;
}
