#pragma once
// The receiver: a responder thread answering discoveries on the discovery port and an
// acceptor thread taking transfers on a port of its own, for the session in the slot.
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::backup::lan_receiver {

// Stops any receiver before, then starts one with a new pairing:
// {deviceName, deviceType, hostName, pairingCode, platform, port, success: true}.
Result<nlohmann::json> start_receiver();

}  // namespace quorvi::backup::lan_receiver
