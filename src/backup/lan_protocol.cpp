/*
 * Chooses the UDP port for discovery and checks single members of a peer's JSON against the values
 * this protocol version expects.
 */
#include "backup/lan_protocol.hpp"

#include <cstdlib>
#include <string>

#include "base/json_members.hpp"

namespace quorvi::backup::lan_protocol {

using nlohmann::json;
using base::json_members::whole_member;

std::uint16_t discovery_port() {
#ifdef QUORVI_TEST_HOOKS
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static const std::uint16_t port = [] {
    const char* moved = std::getenv("QUORVI_TEST_LAN_DISCOVERY_PORT");
    if (moved == nullptr || *moved == '\0') return kDiscoveryPort;
    char* end = nullptr;
    const unsigned long value = std::strtoul(moved, &end, 10);
    // The whole text must be a number from 1 to 65535: "4000x" stops at the x and "70000" is too
    // large, so both give kDiscoveryPort.
    return (*end == '\0' && value > 0 && value <= 65535) ? static_cast<std::uint16_t>(value) : kDiscoveryPort;
  }();
  return port;
#else
  return kDiscoveryPort;
#endif
}

bool is_known_magic(const std::optional<std::string>& magic) {
  return magic && (*magic == kMagic || *magic == kLegacyMagic);
}

bool is_unsigned(const json& object, const char* key, std::uint64_t value) {
  return whole_member(object, key) == value;
}

bool has_text(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace quorvi::backup::lan_protocol
