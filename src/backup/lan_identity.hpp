#pragma once
// This device as other devices on the local network see it: its names and the IPv4
// addresses a discovery is broadcast to.
#include <optional>
#include <string>
#include <vector>

namespace quorvi::backup::lan_identity {

// The system's host name (gethostname), trimmed; "Desktop" when it is empty or cannot
// be read. Environment variables are not consulted: they are easily stale or wrong.
std::string host_name();
// "Quorvi · " followed by `host_name()`.
std::string device_name();

// This device's IPv4 address on its default route: the local address of a UDP socket
// connected (nothing is sent) to the `lanRouteProbe` resolver on port 53.
std::optional<std::string> primary_ipv4();
// Where a discovery goes: 255.255.255.255, a.b.c.255 of `primary_ipv4`, and the
// broadcast address of every up, non-loopback IPv4 interface; sorted, each once.
std::vector<std::string> broadcast_targets();

}  // namespace quorvi::backup::lan_identity
