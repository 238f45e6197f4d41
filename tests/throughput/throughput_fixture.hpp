#pragma once
// What the throughput tests share: replies parsed from the driver, polling a status at
// the page's pace, and waiting for a listener.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/compat_driver.hpp"

namespace quorvi::test {

// The `ok` member of a reply line (null when the line is an error or not JSON).
nlohmann::json ok_of(const std::string& line);

// Calls `method` every `pace` until `done` accepts its `ok` value or `limit` passes;
// answers the last value.
nlohmann::json poll_until(CompatDriver& driver, const std::string& method, std::chrono::milliseconds pace,
                          std::chrono::milliseconds limit, const std::function<bool(const nlohmann::json&)>& done);

// True once something listens on TCP `port` (any address), within `limit`.
bool wait_listening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvi::test
