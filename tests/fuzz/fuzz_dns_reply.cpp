// A DNS server's answer to an A or AAAA question (UDP, TCP without its length prefix,
// or DNS over HTTPS), as the lookup reads it: once against the question's id (the first
// two bytes) and once without the id check.
#include <cstdint>
#include <string_view>

#include "net/dns_lookup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = quorvi::net::dns_lookup;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  dns::LookupResult checked;
  (void)dns::parse_response(bytes, true, id, checked);
  dns::LookupResult unchecked;
  (void)dns::parse_response(bytes, false, 0, unchecked);
  // A nameserver text as the core's configuration writes it.
  (void)dns::parse_nameserver(bytes);
  (void)dns::socket_addr(bytes);
  return 0;
}
