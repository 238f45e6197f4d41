#pragma once
// Discovery over UDP broadcasts on the discovery port: the offer a receiver answers a
// request with, and the sender's gathering of offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::backup::lan_discovery {

// The offer answering one received datagram, or none (ignored).
struct OfferFacts {
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;
  std::string public_key_b64;
  std::string session_id_hex;
};
std::optional<std::string> answer_discover(std::string_view datagram, const OfferFacts& facts);
// The device an offer lists, or none when it is not an answer to `request_id`.
std::optional<nlohmann::json> read_offer(std::string_view datagram, const std::string& address,
                                         const std::string& request_id);
// Broadcasts one request and gathers offers for 2.5 s: {devices, success: true}.
Result<nlohmann::json> discover_devices();

}  // namespace quorvi::backup::lan_discovery
