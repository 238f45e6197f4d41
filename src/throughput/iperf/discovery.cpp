/*
 * Finds peers over IPv4 UDP and answers the searches of others. A search sends one JSON request to
 * the broadcast targets and turns each datagram that passes the offer checks into a device entry.
 * A detached responder thread does the reverse: it turns an accepted request into an offer built
 * from what its probe reports. Both directions carry the process's device id, by which a device
 * drops its own datagrams, and a request id that ties an offer to the search that asked for it.
 */
#include "throughput/iperf/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "net/socket_address.hpp"
#include "net/socket_limits.hpp"
#include "throughput/iperf/engine.hpp"

namespace quorvi::throughput::iperf::discovery {

using nlohmann::json;
using net::socket_address::address_text;
using net::socket_limits::set_read_limit;
using base::clock::now_millis;
using Fd = base::fs_util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

bool is_text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The member has to be an integer, so 1.0 or the text "1" does not pass.
bool has_version_1(const json& object) {
  auto it = object.find("version");
  return it != object.end() && (it->is_number_unsigned() || it->is_number_integer()) && it->get<std::int64_t>() == 1;
}

bool has_text(const json& object, const char* key, std::string_view value) {
  return is_text(object, key) && object[key].get<std::string>() == value;
}

// The bound discovery socket, or none.
Fd bind_discovery_socket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Set before bind, because bind is what consults it: on Linux, UDP sockets that have all set
  // this option can share one port. Its result is ignored; a port that is still taken shows up as
  // a failed bind.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return Fd();
  // Bounds each receive, so the responder's loop gets back to its stop flag even when no datagram
  // arrives.
  set_read_limit(fd.get(), std::chrono::milliseconds(500));
  return fd;
}

}  // namespace

// C++ runs a function's static initialiser once even when the search and the responder thread
// arrive together, so both see the same id. Each byte gives two digits, high half first: 0x3F
// becomes "3f".
const std::string& device_id() {
  static const std::string id = [] {
    unsigned char raw[16];
    engine::random_bytes(raw, sizeof raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
    return text;
  }();
  return id;
}

// Blocks for two passes of 750 ms, plus up to one 250 ms read that began just before a pass ended.
// Socket set-up failures are returned as errors, while a target that does not parse or a failed
// send is passed over; with no targets the answer is an empty list after the full wait.
Result<json> discover() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(base::fs_util::os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and the fixed port is left to the responder.
  // Offers still arrive here because a responder replies to the address the request came from.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return fail(base::fs_util::os_error_text(errno));
  }
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return fail(base::fs_util::os_error_text(errno));
  }
  set_read_limit(fd.get(), std::chrono::milliseconds(250));

  const std::string request_id = std::to_string(::getpid()) + "-" + std::to_string(now_millis());
  const std::string request = json{
      {"deviceId", device_id()},
      {"magic", kMagic},
      {"requestId", request_id},
      {"type", "discover"},
      {"version", 1}}.dump();
  const auto targets = broadcast_targets();
  // Keyed by device id, since one device may answer in both passes and through several targets; a
  // later offer replaces the earlier one. The map also makes the list come out sorted by id.
  std::map<std::string, json> devices;
  // Both passes send the same request id, so a late answer to the first is still accepted during
  // the second.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& target : targets) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) continue;
      (void)::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const auto until = Clock::now() + std::chrono::milliseconds(750);
    while (Clock::now() < until) {
      char buffer[4096];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Covers a time-out, an error and an empty datagram alike; the steady clock, not the read's
      // result, ends the pass.
      if (n <= 0) continue;
      auto device = read_offer(std::string_view(buffer, static_cast<std::size_t>(n)), address_text(from), request_id);
      if (!device) continue;
      const std::string id = (*device)["id"].get<std::string>();
      devices[id] = std::move(*device);
    }
  }
  json list = json::array();
  for (auto& [id, entry] : devices) list.push_back(std::move(entry));
  return json{{"devices", std::move(list)}, {"success", true}};
}

// Text that is not JSON parses to a value that is no object, so the first test refuses it before
// any member is looked up.
std::optional<json> read_offer(std::string_view datagram, const std::string& address, const std::string& request_id) {
  json offer = base::json_text::parse(datagram);
  if (!offer.is_object() || !has_text(offer, "magic", kMagic) || !has_version_1(offer) ||
      !has_text(offer, "type", "offer") || !has_text(offer, "requestId", request_id)) {
    return std::nullopt;
  }
  auto port = offer.find("port");
  if (port == offer.end() || !(port->is_number_unsigned() || port->is_number_integer())) return std::nullopt;
  // An unsigned number too large for the signed type turns negative here, so the range test
  // refuses it as well.
  const auto port_value = port->get<std::int64_t>();
  if (port_value < 1 || port_value > 65535) return std::nullopt;
  if (is_text(offer, "deviceId") && offer["deviceId"].get<std::string>() == device_id()) return std::nullopt;
  const std::string id =
      is_text(offer, "deviceId") ? offer["deviceId"].get<std::string>() : address + ":" + std::to_string(port_value);
  // The fallback also replaces a member of the wrong type, so the entry's names and platform are
  // text, apart from a host name, which may be null.
  auto text_or = [&](const char* key, json fallback) { return is_text(offer, key) ? offer[key] : fallback; };
  const bool busy = offer.contains("busy") && offer["busy"].is_boolean() && offer["busy"].get<bool>();
  return json{{"address", address},
              {"busy", busy},
              {"deviceType", text_or("deviceType", "unknown")},
              {"hostName", text_or("hostName", nullptr)},
              {"id", id},
              {"name", text_or("deviceName", "Quorvi device")},
              {"platform", text_or("platform", "unknown")},
              {"port", port_value}};
}

bool is_local_source(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // The shifts compare whole prefixes in host byte order. For the 12-bit range, bytes 172 and 20
    // give (172 << 4) | 1 = 2753, because 20 >> 4 is 1, and match; bytes 172 and 32 give 2754 and
    // do not.
    const auto a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 24) == 127 || (a >> 16) == ((169u << 8) | 254u);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    const auto* b = v6.s6_addr;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The thread is detached, so it owns its share of `stop` and its copy of `probe`; whatever the
// probe refers to must stay valid until the thread ends. Binding is tried ten times, 200 ms apart,
// after which the thread ends without answering anyone.
void start_responder(std::shared_ptr<std::atomic<bool>> stop, ServerProbe probe) {
  std::thread([stop = std::move(stop), probe = std::move(probe)] {
    Fd fd;
    for (int attempt = 0; attempt < 10 && !fd; ++attempt) {
      if (stop->load()) return;
      fd = bind_discovery_socket();
      if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!fd) return;
    while (!stop->load()) {
      char buffer[4096];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Looked at again because the receive may have blocked while the flag was set; otherwise one
      // more request could be answered after the stop.
      if (stop->load()) return;
      if (n <= 0 || !is_local_source(address_text(from))) continue;
      json request = base::json_text::parse(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (!request.is_object() || !has_text(request, "magic", kMagic) || !has_version_1(request) ||
          !has_text(request, "type", "discover")) {
        continue;
      }
      if (is_text(request, "deviceId") && request["deviceId"].get<std::string>() == device_id()) continue;
      // Asked anew for each valid request, so the port and busy state in the offer are current,
      // and no offer goes out while nothing is served.
      const auto served = probe();
      if (!served) continue;
      const std::string offer = json{
          {"busy", served->busy},
          {"deviceId", device_id()},
          {"deviceName", backup::lan_identity::device_name()},
          {"deviceType", "desktop"},
          {"hostName", backup::lan_identity::host_name()},
          {"magic", kMagic},
          {"platform", "linux"},
          {"port", served->port},
          {"requestId", request.contains("requestId") ? request["requestId"] : json(nullptr)},
          {"type", "offer"},
          {"version", 1}}.dump();
      (void)::sendto(fd.get(), offer.data(), offer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }).detach();
}

}  // namespace quorvi::throughput::iperf::discovery
