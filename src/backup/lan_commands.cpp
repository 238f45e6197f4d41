/*
 * Connects the LAN backup functions to the method table that `dispatch` looks names up in.
 * Starting the receiver, discovering, sending and unpacking go through `run_blocking` and are
 * awaited, because they can block (a discovery alone lasts about 2.5 s); status and stop run
 * directly in the coroutine. A failed result becomes `fail`, and a successful one has its JSON
 * wrapped as a Reply. Restoring depends on the receiver already holding a received file.
 */
#include "backup/lan_commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/backup.hpp"
#include "backup/lan_discovery.hpp"
#include "backup/lan_receiver.hpp"
#include "backup/lan_session.hpp"
#include "backup/lan_transfer.hpp"

namespace quorvi::backup::lan_commands {

using nlohmann::json;
namespace fs = std::filesystem;
using app::compat::CompatCall;
using lan_discovery::discover_devices;
using lan_receiver::start_receiver;
using lan_session::receiver_status;
using lan_session::stop_receiver;
using lan_transfer::send_backup;

namespace {

Task<Result<Reply>> start_method(CompatCall& call) {
  auto started = co_await call.app.runtime().run_blocking([] { return start_receiver(); });
  if (!started) co_return fail(std::move(started.error()));
  co_return Reply(std::move(*started));
}

Task<Result<Reply>> stop_method(CompatCall&) {
  stop_receiver(true);
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> status_method(CompatCall&) {
  co_return Reply(json{{"status", receiver_status()}, {"success", true}});
}

Task<Result<Reply>> discover_method(CompatCall& call) {
  auto found = co_await call.app.runtime().run_blocking([] { return discover_devices(); });
  if (!found) co_return fail(std::move(found.error()));
  co_return Reply(std::move(*found));
}

Task<Result<Reply>> send_method(CompatCall& call) {
  auto sent = co_await call.app.runtime().run_blocking([&] { return send_backup(call.app, call.args); });
  if (!sent) co_return fail(std::move(sent.error()));
  co_return Reply(std::move(*sent));
}

Task<Result<Reply>> restore_method(CompatCall& call) {
  std::optional<fs::path> file = lan_session::received_file();
  if (!file) co_return fail("当前没有待导入的备份");
  // Kept in the coroutine frame, which outlives the awaited work, so the lambda may hold it by
  // reference; it also names the file to delete afterwards.
  const fs::path path = *file;
  auto restored = co_await call.app.runtime().run_blocking([&] { return restore_backup_zip(path); });
  if (!restored) co_return fail(std::move(restored.error()));
  // A failed unpack has returned before this point, leaving the received file and the receiver as
  // they were. From here on both are cleaned up whether or not finalizing succeeds, so its error
  // is reported only after the cleanup.
  auto finalized = co_await finalize_backup_restore(call.app, call.state, std::move(*restored));
  std::error_code ec;
  fs::remove(path, ec);
  // The file was already removed above, hence `false`.
  stop_receiver(false);
  if (!finalized) co_return fail(std::move(finalized.error()));
  co_return Reply(std::move(*finalized));
}

using app::compat::Method;
constexpr Method kMethods[] = {
    {"backupLanDiscover", discover_method}, {"backupLanRestoreReceived", restore_method},
    {"backupLanSend", send_method},         {"backupLanStartReceiver", start_method},
    {"backupLanStatus", status_method},     {"backupLanStopReceiver", stop_method},
};
// Breaks the build when an entry is added out of name order; "backupLanRestoreReceived" precedes
// "backupLanSend" because R sorts before S.
static_assert(app::compat::sorted_by_name(kMethods));
constexpr app::compat::FamilyTable kFamily{"lan_backup", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

Task<Result<Reply>> dispatch(CompatCall& call) {
  return app::compat::dispatch(kFamily, call, "Unsupported LAN backup method: ");
}

}  // namespace quorvi::backup::lan_commands
