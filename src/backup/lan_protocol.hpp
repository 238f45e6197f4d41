#pragma once
// The wire facts of LAN backups shared by discovery, pairing and the transfer: the
// magic words, the protocol version, the size limits, and the readers of the members
// of a peer's JSON lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvi::backup::lan_protocol {

inline constexpr std::uint16_t kDiscoveryPort = 38457;
inline constexpr std::uint64_t kProtocolVersion = 3;
inline constexpr std::string_view kMagic = "QUORVI_LAN_BACKUP";
inline constexpr std::string_view kLegacyMagic = "PERNWICK_LAN_BACKUP";
inline constexpr std::string_view kLabel = "quorvi-lan-pair";
inline constexpr std::string_view kLegacyLabel = "pernwick-lan-pair";
inline constexpr std::string_view kEncryption = "AES-256-GCM-SESSION";
inline constexpr std::string_view kProgressEvent = "backup-lan-progress";
inline constexpr std::size_t kHeaderLimit = 16384;
inline constexpr std::size_t kDatagramLimit = 8192;
inline constexpr std::uint64_t kArchiveLimit = 536870912;
inline constexpr std::uint64_t kPayloadLimit = kArchiveLimit + 32;
inline constexpr std::size_t kPiece = 65536;

// The port discovery listens and asks on: kDiscoveryPort. Test builds can move it, so
// that the test runs of several checkouts on one machine do not take it from each other.
std::uint16_t discovery_port();

bool is_known_magic(const std::optional<std::string>& magic);

bool is_unsigned(const nlohmann::json& object, const char* key, std::uint64_t value);
bool has_text(const nlohmann::json& object, const char* key, std::string_view value);

}  // namespace quorvi::backup::lan_protocol
