#pragma once
// The LAN throughput test as the pages see it: the `iperf` compat family. It keeps the
// process-wide client test, the test server with its discovery responder, and the two
// records the page polls (this device's own test, and the test a peer runs against
// this device's server). There are no events.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "throughput/iperf/engine.hpp"

namespace quorvi::throughput::iperf::mod {

// What `iperfStart` runs, read from the page's object (clamped; defaults for the rest).
struct StartOptions {
  std::string host;  // trimmed, brackets removed
  std::uint16_t port = 5201;
  std::uint32_t duration = 10;
  std::uint32_t parallel = 1;
  bool reverse = false;
  std::string label;  // the host when not given
};
// None for a missing or blank host ("invalid_target").
std::optional<StartOptions> start_options(const nlohmann::json& options);
// An integer `port` 1..65535, else 5201.
std::uint16_t server_port(const nlohmann::json& options);

// Appends one interval to a polled record, keeping at most an hour of them.
void push_interval(engine::Record& record, const engine::Interval& interval);

const app::compat::FamilyTable& family();

}  // namespace quorvi::throughput::iperf::mod
