/*
 * Works out what this device is called and where its broadcasts should go. `broadcast_targets`
 * merges three sources into one set: the fixed limited broadcast address, the /24 around
 * `primary_ipv4`, and the interfaces' own subnets. A source that fails just adds nothing, so the
 * list is never empty. Nothing is cached; each call asks the system again, so a changed network
 * shows up in the next discovery.
 */
#include "backup/lan_identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>

#include "base/fs_util.hpp"
#include "base/text_util.hpp"
#include "net/endpoints.hpp"
#include "net/socket_address.hpp"

namespace quorvi::backup::lan_identity {

using net::socket_address::ipv4_text;
using Fd = base::fs_util::UniqueFd;

namespace {

// The resolver's host out of the entry, whatever form it was written in
// ("1.1.1.1", "udp://1.1.1.1:53", "http://127.0.0.1:P").
std::string probe_host() {
  std::string text = net::endpoints::address("lanRouteProbe");
  if (auto at = text.find("://"); at != std::string::npos) text.erase(0, at + 3);
  if (auto slash = text.find('/'); slash != std::string::npos) text.erase(slash);
  if (auto colon = text.find(':'); colon != std::string::npos) text.erase(colon);
  return text;
}

}  // namespace

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, because a truncated name need not be terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Desktop";
  std::string name(
      base::text_util::trim_unicode_whitespace(std::string_view(buffer, ::strnlen(buffer, sizeof buffer))));
  return name.empty() ? "Desktop" : name;
}

std::string device_name() { return "Quorvi · " + host_name(); }

std::optional<std::string> primary_ipv4() {
  in_addr resolver{};
  // Accepts only a dotted IPv4 address; a host name gives none, and no DNS lookup is made.
  if (::inet_pton(AF_INET, probe_host().c_str(), &resolver) != 1) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(53);
  target.sin_addr = resolver;
  // Connecting a datagram socket makes the kernel choose a route and a source address, which
  // `getsockname` then reads; with no route it fails.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  return ipv4_text(local.sin_addr);
}

std::vector<std::string> broadcast_targets() {
  std::set<std::string> targets{"255.255.255.255"};
  if (auto primary = primary_ipv4()) {
    in_addr a{};
    if (::inet_pton(AF_INET, primary->c_str(), &a) == 1) {
      // Masking is done in host byte order: a.b.20.7 becomes a.b.20.255, whatever the real netmask
      // is.
      a.s_addr = htonl((ntohl(a.s_addr) & 0xFFFFFF00u) | 0xFFu);
      targets.insert(ipv4_text(a));
    }
  }
  // Every subnet this device is on, so discovery also works without a default route
  // and on networks wider than /24.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface entry may carry no address at all, so the pointers are checked before the
      // family is read.
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST)) continue;
      const auto address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      in_addr broadcast{};
      // Sets every host bit: a.b.20.7 with a /20 mask gives a.b.31.255, which the /24 guess above
      // would miss.
      broadcast.s_addr = htonl(address | ~mask);
      targets.insert(ipv4_text(broadcast));
    }
    ::freeifaddrs(list);
  }
  return {targets.begin(), targets.end()};
}

}  // namespace quorvi::backup::lan_identity
