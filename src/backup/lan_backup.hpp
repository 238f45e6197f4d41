#pragma once
// Backups sent to another Quorvi on the local network: this device as others see it,
// discovery over UDP broadcasts on port 38457, the receiver (a responder and an
// acceptor thread behind one process-wide slot), the sender, and the family of LAN
// backup methods.
//
// Pairing: the receiver shows a six-digit code and offers an X25519 public key and a
// session id. Per transfer the sender makes its own key pair; both ends derive the
// AES-256-GCM key and a MAC key with HKDF-SHA256 from the shared secret, salted with
// the session id and bound to the code, and the sender proves the code with an HMAC
// over both public keys. A listener on the network never sees a key; three wrong codes
// draw a new code, session and key pair. (Someone who rewrites offers and intercepts
// the connection can still stand in the middle: that would need a password-
// authenticated exchange.)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::backup::lan_backup {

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

// --- Identity ----------------------------------------------------------------------------

// The system's host name (gethostname), trimmed; "Desktop" when it is empty or cannot
// be read. Environment variables are not consulted: they are easily stale or wrong.
std::string host_name();
// "Quorvi · " followed by `host_name()`.
std::string device_name();
std::uint64_t now_millis();
bool is_known_magic(const std::optional<std::string>& magic);

// This device's IPv4 address on its default route: the local address of a UDP socket
// connected (nothing is sent) to the `lanRouteProbe` resolver on port 53.
std::optional<std::string> primary_ipv4();
// Where a discovery goes: 255.255.255.255, a.b.c.255 of `primary_ipv4`, and the
// broadcast address of every up, non-loopback IPv4 interface; sorted, each once.
std::vector<std::string> broadcast_targets();

// --- Pairing -----------------------------------------------------------------------------

// "%06u" of a drawn value modulo one million.
std::string pairing_code_text(std::uint32_t drawn);

struct TransferKeys {
  std::string enc;  // AES-256-GCM key
  std::string mac;  // HMAC key of the proof
};
// HKDF-SHA256 of the shared secret, salted with the 16 session-id bytes, bound to the
// code and the label.
Result<TransferKeys> derive_transfer_keys(std::string_view shared_secret, std::string_view session_id,
                                          std::string_view code, std::string_view label);
// Lower-case hex HMAC-SHA256(mac key, session id ‖ receiver key ‖ sender key).
std::string pairing_proof(std::string_view mac_key, std::string_view session_id, std::string_view receiver_public,
                          std::string_view sender_public);

// --- Discovery ---------------------------------------------------------------------------

// The offer answering one received datagram, or none (ignored).
struct OfferFacts {
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;
  std::string public_key_b64;
  std::string session_id_hex;
};
std::optional<std::string> answer_discover(std::string_view datagram, const OfferFacts& facts);
// The device an offer lists, or none when it is not an answer to `request_id`.
std::optional<nlohmann::json> read_offer(std::string_view datagram, const std::string& address,
                                         const std::string& request_id);
// Broadcasts one request and gathers offers for 2.5 s: {devices, success: true}.
Result<nlohmann::json> discover_devices();

// --- Receiver and sender -------------------------------------------------------------------

Result<nlohmann::json> start_receiver();
void stop_receiver(bool delete_received);
// {state: "idle"} or a copy of the receiver's status.
nlohmann::json receiver_status();
// {sent, success: true} or the failure's text; the archive made for it is always
// deleted.
Result<nlohmann::json> send_backup(App& app, const nlohmann::json& args);

// A receiver as discovery lists it: its address, port, public key and session id
// (raw bytes), or the sender's text for the first member that is not valid.
struct Receiver {
  std::string address;
  std::uint16_t port = 0;
  std::string public_key;
  std::string session_id;
};
Result<Receiver> read_receiver(const nlohmann::json& device);
// The transfer step of `send_backup`: one archive file to `to`, paired with `code`
// (six digits, checked by the caller); the file is left in place.
Result<nlohmann::json> send_archive(App& app, const std::filesystem::path& archive, const Receiver& to,
                                    std::string_view code);

// The family of LAN backup methods.
const app::compat::FamilyTable& family();
// Runs the method of `call.method`; any other name fails with
// "Unsupported LAN backup method: {name}".
Task<Result<Reply>> dispatch(app::compat::CompatCall& call);

}  // namespace quorvi::backup::lan_backup
