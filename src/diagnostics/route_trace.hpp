#pragma once
// The route trace: the page resolves its target, asks once for the address of the
// physical interface that carries the main default route (passing over tunnel devices
// such as the core's TUN), then probes hop after hop with single echo requests from
// that address through the system `ping`. Every call stands alone; failures are short
// codes the page knows.
//
// `ip` and `ping` are system commands found on PATH, run with argument vectors. Their
// output is read while they run (at most 1 MiB per stream), so a chatty command cannot
// stall on a full pipe; standard input is /dev/null; a command past its limit is killed
// with its process group and reaped before the call answers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "app/runtime.hpp"
#include "base/result.hpp"

namespace quorvi::diagnostics::route_trace {

inline constexpr std::string_view kInvalidProbeAddress = "invalid_probe_address";
inline constexpr std::string_view kInvalidTarget = "invalid_target";
inline constexpr std::string_view kIpv6Only = "ipv6_only";
inline constexpr std::string_view kDnsFailed = "dns_failed";
inline constexpr std::string_view kNoPhysicalInterface = "physical_interface_unavailable";
inline constexpr std::string_view kProbeTimeout = "probe_timeout";
inline constexpr std::string_view kIcmpPermission = "icmp_permission_required";

inline constexpr std::chrono::seconds kIpLimit{3};
inline constexpr std::chrono::seconds kFallbackLookupLimit{10};

using Ipv4 = boost::asio::ip::address_v4;

// A dotted IPv4 address (four decimal parts), or none.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// First octet 1..223, not 127, not in 198.18.0.0/15.
bool usable_probe_address(const Ipv4& address);
// Not 0.0.0.0, first octet not 127.
bool usable_source(const Ipv4& address);
// 1..253 ASCII bytes, labels of 1..63 letters, digits and "-", no "-" at either end.
bool valid_host_name(std::string_view name);

// Why a command gave no output: "probe_timeout" past its limit (`timed_out`), else the
// runner's text.
struct CommandFailure {
  bool timed_out = false;
  std::string text;
};
// Runs `argv` (found on PATH) with `extra_env` added; standard output, "\n", standard
// error, whatever the exit status.
std::expected<std::string, CommandFailure> bounded_output(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds limit,
                                                          const std::vector<std::string>& extra_env = {});

// From `ip -j route show default table main`: the first device that is not a tunnel.
Result<std::string> default_route_device(std::string_view output);
// From `ip -j -4 addr show dev D`: the first global address, as printed.
Result<std::string> global_ipv4(std::string_view output);
Result<std::string> physical_source();

// One `ping` attempt read from its output.
struct Attempt {
  std::optional<std::string> ip;   // who answered
  std::optional<double> time_ms;   // as printed, when printed
  bool reached = false;            // an echo reply from the target
  bool permission_denied = false;  // no answer line and the output names a refused permission
};
Attempt parse_ping_output(std::string_view output, std::string_view target);

// The clamped request members: none when the value is not a non-negative integer.
struct ProbeRequest {
  Ipv4 target, source;
  int ttl = 1, count = 3, timeout_ms = 1000;
};
Result<ProbeRequest> read_probe_request(const nlohmann::json& args);

// The hop reply {avg, ip, loss, max, min, reached, received, sent, ttl}, fed attempt by
// attempt; `wall_ms` is the run's measured time, used when the output shows none.
class HopTally {
 public:
  void add(const Attempt& attempt, double wall_ms);
  nlohmann::json reply(int ttl, int sent) const;

 private:
  std::optional<std::string> ip_;
  std::vector<double> times_;
  bool reached_ = false;
};

Result<nlohmann::json> probe(const ProbeRequest& request);

Task<Result<nlohmann::json>> resolve_target(Runtime& runtime, std::string text);

// The compat family: prepareRouteTrace, probeHop, resolveRouteTarget.
const app::compat::FamilyTable& family();

}  // namespace quorvi::diagnostics::route_trace
