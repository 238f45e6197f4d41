// A datagram arriving on the LAN discovery port.
#include <cstdint>
#include <string>
#include <string_view>

#include "throughput/iperf/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  (void)quorvi::throughput::iperf::discovery::read_offer(datagram, "192.168.1.20", "request-1");
  return 0;
}
