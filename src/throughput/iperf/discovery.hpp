#pragma once
// Finding other Quorvi devices whose throughput-test server runs, over UDP broadcasts
// on port 38458 (JSON datagrams with the magic "QUORVI_LAN_IPERF"), and answering such
// requests while this device's server runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/lan_identity.hpp"
#include "base/result.hpp"

namespace quorvi::throughput::iperf::discovery {

inline constexpr std::uint16_t kPort = 38458;
inline constexpr std::string_view kMagic = "QUORVI_LAN_IPERF";

// 32 lowercase hex digits, made once per process.
const std::string& device_id();

// This device's primary IPv4 address and where a request goes: shared with the LAN
// backup's discovery.
using backup::lan_identity::broadcast_targets;
using backup::lan_identity::primary_ipv4;

// Broadcasts a request twice and collects the offers for about 1.5 s:
// {"devices": [...], "success": true}, or the text of a socket set-up failure.
Result<nlohmann::json> discover();

// The server the responder speaks for: its port and whether it runs a test; none while
// no server runs.
struct Served {
  std::uint16_t port = 0;
  bool busy = false;
};
using ServerProbe = std::function<std::optional<Served>()>;

// The device entry a datagram offers in answer to request `request_id`, received from
// `address`; none for anything else (a foreign or malformed datagram, a port outside
// 1..65535, this device's own offer). An offer without a device id is listed as
// "{address}:{port}".
std::optional<nlohmann::json> read_offer(std::string_view datagram, const std::string& address,
                                         const std::string& request_id);

// Starts the responder thread; it ends once `stop` is set (within 500 ms).
void start_responder(std::shared_ptr<std::atomic<bool>> stop, ServerProbe probe);

// True for sources the responder answers: private, loopback and link-local addresses.
bool is_local_source(const std::string& address);

}  // namespace quorvi::throughput::iperf::discovery
