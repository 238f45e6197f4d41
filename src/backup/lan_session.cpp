/*
 * Keeps the current receiver in one slot and lets other code stop it or read its status and file.
 * Stopping takes the session out of the slot and sets a flag; the threads are not joined but end
 * at their next check, holding their own references meanwhile.
 */
#include "backup/lan_session.hpp"

#include <system_error>
#include <utility>

namespace quorvi::backup::lan_session {

using nlohmann::json;
namespace fs = std::filesystem;

void set_status(Shared& shared, json status) {
  std::lock_guard lock(shared.status_mutex);
  shared.status = std::move(status);
}

json waiting_status(const std::string& code, std::uint16_t port) {
  return json{{"pairingCode", code}, {"port", port}, {"state", "waiting"}};
}

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Shared> session;
};

// Never destroyed: receiver threads may outlive the exit clean-up.
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

void install(std::shared_ptr<Shared> session) {
  std::lock_guard lock(slot().mutex);
  slot().session = std::move(session);
}

void stop_receiver(bool delete_received) {
  std::shared_ptr<Shared> session;
  {
    std::lock_guard lock(slot().mutex);
    session = std::exchange(slot().session, nullptr);
  }
  if (!session) return;
  session->stop = true;
  if (delete_received) {
    std::optional<fs::path> file;
    {
      std::lock_guard lock(session->file_mutex);
      // Clearing the path together with reading it means received_file no longer reports a file
      // that is about to be removed.
      file = std::exchange(session->received_file, std::nullopt);
    }
    if (file) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
  }
}

json receiver_status() {
  std::shared_ptr<Shared> session;
  {
    std::lock_guard lock(slot().mutex);
    session = slot().session;
  }
  if (!session) return json{{"state", "idle"}};
  std::lock_guard lock(session->status_mutex);
  return session->status;
}

std::optional<fs::path> received_file() {
  std::lock_guard lock(slot().mutex);
  if (!slot().session) return std::nullopt;
  // Locks go from slot to file here, so code holding file_mutex must not take the slot's mutex.
  std::lock_guard file_lock(slot().session->file_mutex);
  return slot().session->received_file;
}

}  // namespace quorvi::backup::lan_session
