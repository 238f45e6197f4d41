// One `ping` run's output as the route trace reads it; the first line names the target.
#include <cstdint>
#include <string_view>

#include "diagnostics/route_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace trace = quorvi::diagnostics::route_trace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view target = text.substr(0, nl);
  const std::string_view output = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)trace::parse_ping_output(output, target);
  (void)trace::parse_ipv4(target);
  (void)trace::valid_host_name(target);
  // The `ip` outputs the trace reads on the way: the default route and the address.
  (void)trace::default_route_device(output);
  (void)trace::global_ipv4(output);
  return 0;
}
