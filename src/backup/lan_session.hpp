#pragma once
// The receiver's session: its pairing, status and received file, shared by the
// responder and acceptor threads, behind one process-wide slot.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "backup/lan_pairing.hpp"

namespace quorvi::backup::lan_session {

struct Shared {
  std::atomic<bool> stop{false};
  std::mutex status_mutex;
  nlohmann::json status;
  std::mutex file_mutex;
  std::optional<std::filesystem::path> received_file;
  std::mutex pairing_mutex;
  lan_pairing::Pairing pairing;
  std::uint16_t port = 0;
};

void set_status(Shared& shared, nlohmann::json status);
nlohmann::json waiting_status(const std::string& code, std::uint16_t port);

// Puts `session` into the slot (the caller stopped the one before).
void install(std::shared_ptr<Shared> session);
// Empties the slot and stops its session; `delete_received` removes its received file.
void stop_receiver(bool delete_received);
// {state: "idle"} or a copy of the receiver's status.
nlohmann::json receiver_status();
// The file the current session received, if any.
std::optional<std::filesystem::path> received_file();

}  // namespace quorvi::backup::lan_session
