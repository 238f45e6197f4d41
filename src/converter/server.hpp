#pragma once
// The loopback subscription server: other programs on this machine fetch the stored
// converted subscriptions from http://127.0.0.1:PORT ("/list" and "/sub/ID").
//
// - One thread that accepts, and one thread per connection (at most 64 at once; one
//   more is answered 503 and closed at once), one reply per connection, then close.
//   It never takes the runtime lock and only reads the record folder.
// - It binds 127.0.0.1 only and serves a request only when its Host header is
//   "127.0.0.1:PORT" or "localhost:PORT" (ASCII case-insensitive), so a web page that
//   points some other name at this address cannot read the records (421 otherwise).
// - A client gets at most 5 s to send its head (up to its blank line, at most 8,192
//   bytes: a longer head is answered 431) and at most 5 s per write of the reply; a
//   client still sending its head after 5 s is dropped unanswered. A stop cuts every
//   waiting client off.
// - The handle sits in the converter's own managed state (`ServerSlot`). Start and stop
//   take it out of the slot under the slot's lock and signal and join the thread after
//   releasing it, so status questions never wait for a join. Starts and stops are
//   serialised among themselves.
// - A server thread that ended on its own (an accept error) counts as stopped: status
//   answers `isRunning` false and the next start binds anew.
//
// These operations block (settings, files, bind, join): call them from the
// blocking pool. Each answers the status object {isRunning, port, running,
// subscriptionCount, success} (status adds `mode` "local") or a failure text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"

namespace quorvi::converter {

// The server's thread while it runs. Dropping (or assigning over) a handle whose
// thread still runs stops and joins it first, so no path ends with a running thread
// and no handle.
struct ConverterServerHandle {
  std::function<void()> send_stop;  // the sending side of the server's stop channel
  std::optional<std::thread> thread;
  std::uint16_t port = 0;
  std::function<bool()> alive;  // false once the thread has ended on its own

  ConverterServerHandle() = default;
  ConverterServerHandle(ConverterServerHandle&& other) noexcept;
  ConverterServerHandle& operator=(ConverterServerHandle&& other) noexcept;
  ~ConverterServerHandle();
  // Signals the thread to stop and waits for it. Idempotent.
  void stop_and_join() noexcept;
};

// The converter's managed state: the running server, if any.
struct ServerSlot {
  std::mutex mutex;  // held only to read or swap `handle`
  std::optional<ConverterServerHandle> handle;
};

// The server alone on `port`, over the records in `dir`, outside the managed slot (no
// settings read): for the fuzz target, which sends it request heads.
Result<ConverterServerHandle> converter_spawn_server(std::uint16_t port, const std::filesystem::path& dir);

Result<nlohmann::json> converter_start_server(App& app);
Result<nlohmann::json> converter_stop_server(App& app);
Result<nlohmann::json> converter_server_status(App& app);

}  // namespace quorvi::converter
