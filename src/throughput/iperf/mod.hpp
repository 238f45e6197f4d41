#pragma once
// The LAN throughput test as the pages see it: the `iperf` compat family. It keeps the
// process-wide client test, the test server with its discovery responder, and the two
// records the page polls (this device's own test, and the test a peer runs against
// this device's server). There are no events.
#include "app/compat.hpp"

namespace quorvi::throughput::iperf::mod {

const app::compat::FamilyTable& family();

}  // namespace quorvi::throughput::iperf::mod
