/*
 * Holds both ends of finding a receiver: `discover_devices` broadcasts a JSON request and collects
 * offers until a fixed deadline, `answer_discover` builds the receiver's reply, and `read_offer`
 * checks a reply before it is listed. The request id ties them together: it is made for one
 * discovery, echoed in the offer and compared on return, so a late answer to an earlier request is
 * dropped. Datagrams that do not fit are ignored, not reported as errors. The functions share no
 * mutable state.
 */
#include "backup/lan_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "backup/lan_identity.hpp"
#include "backup/lan_protocol.hpp"
#include "base/clock.hpp"
#include "base/fs_util.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "net/socket_address.hpp"
#include "net/socket_limits.hpp"

namespace quorvi::backup::lan_discovery {

using nlohmann::json;
using net::socket_address::address_text;
using namespace lan_protocol;
using base::fs_util::os_error_text;
using base::json_members::text_member;
using base::json_members::whole_member;
using base::clock::now_millis;
using lan_identity::broadcast_targets;
using lan_identity::host_name;
using Fd = base::fs_util::UniqueFd;
using Clock = std::chrono::steady_clock;

std::optional<std::string> answer_discover(std::string_view datagram, const OfferFacts& facts) {
  json request = base::json_text::parse(datagram);
  if (request.is_discarded() || !request.is_object()) return std::nullopt;
  const auto magic = text_member(request, "magic");
  if (!is_known_magic(magic) || !is_unsigned(request, "version", kProtocolVersion) ||
      !has_text(request, "type", "discover")) {
    return std::nullopt;
  }
  // A request without an id is still answered, with a null one; `read_offer` would refuse such an
  // offer, since it compares the id as text.
  auto request_id = request.find("requestId");
  // The magic goes back as it was received, so a requester using another accepted magic gets its
  // own in the answer.
  const json offer{
      {"deviceId", facts.device_id},
      {"deviceName", facts.device_name},
      {"deviceType", "desktop"},
      {"hostName", host_name()},
      {"magic", *magic},
      {"platform", "linux"},
      {"port", facts.port},
      {"publicKey", facts.public_key_b64},
      {"requestId", request_id != request.end() ? *request_id : json(nullptr)},
      {"sessionId", facts.session_id_hex},
      {"type", "offer"},
      {"version", kProtocolVersion},
  };
  return base::json_text::dump(offer);
}

std::optional<json> read_offer(std::string_view datagram, const std::string& address, const std::string& request_id) {
  json offer = base::json_text::parse(datagram);
  if (offer.is_discarded() || !offer.is_object()) return std::nullopt;
  // Narrower than `answer_discover`: only `kMagic` passes, which is what `discover_devices` sends
  // and therefore what is echoed to it.
  if (!has_text(offer, "magic", kMagic) || !is_unsigned(offer, "version", kProtocolVersion) ||
      !has_text(offer, "type", "offer") || !has_text(offer, "requestId", request_id)) {
    return std::nullopt;
  }
  const auto port = whole_member(offer, "port");
  // Port 0 and anything above 65535 drop the whole offer, so a listed port always fits in 16 bits.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  const auto public_key = text_member(offer, "publicKey");
  const auto session_id = text_member(offer, "sessionId");
  if (!public_key || base::text_util::is_blank(*public_key) || !session_id || base::text_util::is_blank(*session_id)) {
    return std::nullopt;
  }
  const std::uint64_t p = *port;
  auto host = text_member(offer, "hostName");
  // Port, key and session id are required above; the descriptive members have fallbacks. A missing
  // id becomes "address:port", so the device still has a key in the map of `discover_devices`, and
  // a missing host name stays null.
  return json{
      {"address", address},
      {"deviceType", text_member(offer, "deviceType").value_or("unknown")},
      {"hostName", host ? json(*host) : json(nullptr)},
      {"id", text_member(offer, "deviceId").value_or(format_text("{}:{}", address, p))},
      {"name", text_member(offer, "deviceName").value_or("Quorvi device")},
      {"platform", text_member(offer, "platform").value_or("unknown")},
      {"port", p},
      {"publicKey", *public_key},
      {"sessionId", *session_id},
  };
}

Result<json> discover_devices() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is left at zero, so the system picks a free one and a discovery does not compete for
  // the discovery port.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(os_error_text(errno));
  int one = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(os_error_text(errno));
  // Bounds each wait, so the loop below looks at its deadline even when nobody answers; it can
  // overrun the 2.5 s by roughly one such wait.
  net::socket_limits::set_read_limit(fd.get(), std::chrono::milliseconds(250));

  const std::string request_id = format_text("{}-{}", ::getpid(), now_millis());
  const std::string request = base::json_text::dump(
      json{{"magic", kMagic}, {"requestId", request_id}, {"type", "discover"}, {"version", kProtocolVersion}});
  // A target that cannot be parsed or sent to is passed over, so one unreachable network does not
  // end the discovery.
  for (const auto& target : broadcast_targets()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(discovery_port());
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) continue;
    (void)::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Keyed by device id, because a receiver reached through several targets may answer more than
  // once: the last offer wins, and the list comes out ordered by id.
  std::map<std::string, json> devices;
  const auto deadline = Clock::now() + std::chrono::milliseconds(2500);
  char buffer[kDatagramLimit];
  while (Clock::now() < deadline) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      // A timeout or an interrupting signal only leads back to the deadline check; other socket
      // errors end the discovery and discard what was gathered.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (auto device =
            read_offer(std::string_view(buffer, static_cast<std::size_t>(got)), address_text(from), request_id)) {
      // The id is copied out before the device is moved into the map under it.
      std::string id = (*device)["id"].get<std::string>();
      devices[std::move(id)] = std::move(*device);
    }
  }
  json list = json::array();
  for (auto& [id, device] : devices) list.push_back(std::move(device));
  return json{{"devices", std::move(list)}, {"success", true}};
}

}  // namespace quorvi::backup::lan_discovery
