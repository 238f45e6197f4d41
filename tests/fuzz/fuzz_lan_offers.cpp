// A datagram on the LAN backup's discovery port: a search a receiver answers with its
// offer, and an offer a sender reads into a device.
#include <cstdint>
#include <string_view>

#include "backup/lan_discovery.hpp"
#include "backup/lan_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lan = quorvi::backup::lan_discovery;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  static const lan::OfferFacts kFacts{
      "device-1", "Quorvi · host", 45873,
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "00112233445566778899aabbccddeeff"};
  (void)lan::answer_discover(datagram, kFacts);
  (void)lan::read_offer(datagram, "192.168.1.20", "request-1");
  if (auto device = lan::read_offer(datagram, "192.168.1.20", "request-1")) (void)quorvi::backup::lan_transfer::read_receiver(*device);
  return 0;
}
