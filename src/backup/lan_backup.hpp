#pragma once
// This device as other Quorvi devices on the local network see it.
#include <string>

namespace quorvi::backup::lan_backup {

// The system's host name (gethostname), trimmed; "Desktop" when it is empty or cannot
// be read. Environment variables are not consulted: they are easily stale or wrong.
std::string host_name();

// "Quorvi · " followed by `host_name()`.
std::string device_name();

}  // namespace quorvi::backup::lan_backup
