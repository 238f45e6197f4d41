#pragma once
// The network tools family: `checkConnectivity` measures how fast six well-known sites
// answer through the core's mixed port, and `testMediaStreaming` tells whether a
// service can be used through it (diagnostics/media_streaming). Nothing is kept
// between calls; every attempt builds its own request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "base/result.hpp"

namespace quorvi::diagnostics::network_tools {

inline constexpr std::chrono::seconds kAttemptLimit{6};
inline constexpr std::chrono::milliseconds kRetryPause{300};

struct Target {
  std::string id;
  std::string url;
};

// The six targets in their fixed order, from the outside-address table.
std::vector<Target> connectivity_targets();

// One attempt through `proxy`: the whole milliseconds until the response head, or none.
std::optional<std::uint64_t> connectivity_measure(const std::string& proxy, const std::string& url);
// Two attempts with a pause between them; the latency of the one that answered.
Task<std::optional<std::uint64_t>> connectivity_probe(Runtime& runtime, std::string proxy, std::string url);
// {success: true, results: [{id, delay}], checkedAt}: every target probed at once.
Task<nlohmann::json> check_connectivity(Runtime& runtime, std::uint16_t mixed_port, std::vector<Target> targets);

// "checkConnectivity" and "testMediaStreaming"; any other name fails with
// "Unsupported network tools method: {name}".
Task<Result<nlohmann::json>> dispatch_compat_call(Runtime& runtime, std::string method, nlohmann::json args,
                                                  std::uint16_t mixed_port);

// The compat family; its handlers read the mixed port just before each call.
const app::compat::FamilyTable& family();

}  // namespace quorvi::diagnostics::network_tools
