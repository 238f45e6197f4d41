#pragma once
// The loopback subscription server: other programs on this machine fetch the stored
// converted subscriptions from http://127.0.0.1:PORT ("/list" and "/sub/ID").
//
// - One thread of its own, one connection at a time, one reply per connection, then
//   close. It never takes the runtime lock and only reads the record folder.
// - It binds 127.0.0.1 only and serves a request only when its Host header is
//   "127.0.0.1:PORT" or "localhost:PORT" (ASCII case-insensitive), so a web page that
//   points some other name at this address cannot read the records (421 otherwise).
// - A client gets at most 5 s to send its head (up to its blank line, at most 8,192
//   bytes) and at most 5 s per write of the reply; a stop cuts a waiting client off.
// - The handle sits in `RuntimeState::converter_server`. Start and stop take it out of
//   the slot under the runtime lock and signal and join the thread after releasing
//   it, so status questions (and every other user of the runtime lock) never wait for
//   a join. Starts and stops are serialised among themselves.
// - A server thread that ended on its own (an accept error) counts as stopped: status
//   answers `isRunning` false and the next start binds anew.
//
// The three operations block (settings, files, bind, join): call them from the
// blocking pool. Each answers the status object {isRunning, port, running,
// subscriptionCount, success} (status adds `mode` "local") or a failure text.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "app/state.hpp"

namespace quorvi::converter {

Result<nlohmann::json> converter_start_server(AppState& state);
Result<nlohmann::json> converter_stop_server(AppState& state);
Result<nlohmann::json> converter_server_status(AppState& state);

}  // namespace quorvi::converter
