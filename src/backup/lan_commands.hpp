#pragma once
// The family of LAN backup methods: start, stop and read the receiver, discover
// receivers, send a backup, and restore the one received.
#include "app/compat.hpp"

namespace quorvi::backup::lan_commands {

// The family of LAN backup methods.
const app::compat::FamilyTable& family();
// Runs the method of `call.method`; any other name fails with
// "Unsupported LAN backup method: {name}".
Task<Result<Reply>> dispatch(app::compat::CompatCall& call);

}  // namespace quorvi::backup::lan_commands
