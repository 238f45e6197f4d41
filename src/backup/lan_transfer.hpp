#pragma once
// The transfer protocol over one TCP connection: the sender's header line, the
// receiver's READY, the encrypted payload (ciphertext, then the GCM tag) and the
// receiver's OK or "ERROR text". Both ends are here: the receiving of one accepted
// connection and the sending of one archive.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "backup/lan_session.hpp"
#include "base/result.hpp"

namespace quorvi::backup::lan_transfer {

// One transfer on an accepted connection into `target`. A refusal writes its line and
// leaves the status alone; an error text becomes the "error" status (the caller's).
VoidResult receive(int fd, lan_session::Shared& shared, const std::filesystem::path& target);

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
// {sent, success: true} or the failure's text; the archive made for it is always
// deleted.
Result<nlohmann::json> send_backup(App& app, const nlohmann::json& args);

}  // namespace quorvi::backup::lan_transfer
