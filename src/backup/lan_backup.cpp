/*
 * Moves a backup archive between two devices on a local network. A receiver answers UDP search
 * datagrams and listens on TCP; a sender finds it, proves it knows the six-digit pairing code and
 * streams the archive encrypted. Both ends derive equal keys from an X25519 secret, the session id
 * and the code. The TCP exchange has a fixed order: header line, READY, payload with its tag, OK.
 * The receiver's two detached threads share one Shared object, and the slot hands that object to
 * the status, stop and restore calls.
 */
#include "backup/lan_backup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include "base/text_format.hpp"
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "backup/backup.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "net/endpoints.hpp"

namespace quorvi::backup::lan_backup {

using nlohmann::json;
namespace fs = std::filesystem;
namespace crypto = base::crypto;
using base::fs_util::os_error_text;
using Fd = base::fs_util::UniqueFd;
using Clock = std::chrono::steady_clock;
using app::compat::CompatCall;

namespace {

std::string ipv4_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Address without the port. For a family other than IPv4 and IPv6 the zeroed buffer stays as it
// is, so the result is empty.
std::string source_text(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
  } else if (from.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
  }
  return text;
}

// With no write limit given, the send time-out of the socket is left as it was. A limit of zero
// must not be passed, since the socket options take a zero timeval as "wait forever".
void set_timeouts(int fd, std::chrono::milliseconds read, std::optional<std::chrono::milliseconds> write) {
  auto tv_of = [](std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The rest below a second goes into microseconds: 250 ms gives 0 s and 250000 us, 60000 ms
    // gives 60 s and 0 us.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return tv;
  };
  timeval r = tv_of(read);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  if (write) {
    timeval w = tv_of(*write);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
  }
}

// The resolver's host out of the entry, whatever form it was written in
// ("1.1.1.1", "udp://1.1.1.1:53", "http://127.0.0.1:P").
std::string probe_host() {
  std::string text = net::endpoints::address("lanRouteProbe");
  if (auto at = text.find("://"); at != std::string::npos) text.erase(0, at + 3);
  if (auto slash = text.find('/'); slash != std::string::npos) text.erase(slash);
  if (auto colon = text.find(':'); colon != std::string::npos) text.erase(colon);
  return text;
}

// A whole number of 0 or more (JSON parsers keep positive numbers unsigned, JSON made
// in code may hold them signed); none for anything else, floats included.
std::optional<std::uint64_t> whole(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The sign is checked before the cast; otherwise -1 would turn into a huge unsigned value and
  // could slip past lower bounds.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A non-object, a missing key and a value that is not a whole number all give none, so callers
// need a single check.
std::optional<std::uint64_t> whole_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : whole(*it);
}

// An empty optional never equals a value, so a missing or wrongly typed member compares as false.
bool is_unsigned(const json& object, const char* key, std::uint64_t value) {
  return whole_member(object, key) == value;
}

bool has_text(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  // The type test must stand before get_ref, which throws when the JSON value is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Missing and wrongly typed members both give none, while an empty string is still a value.
// Callers that need content test for blank text themselves.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text form of a 16-byte id: 32 lower-case hex digits. Upper-case digits are refused.
bool is_session_id(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Leans on is_session_id for an even length and lower-case digits, so the loop can read pairs
// without further checks. "a7" gives 10 * 16 + 7 = 167; the result is 16 raw bytes.
std::optional<std::string> hex_bytes(std::string_view text) {
  if (!is_session_id(text)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

// Gives the raw key bytes, and none unless the decoded text has exactly the length of an X25519
// key. Key agreement and pairing_proof both rely on that fixed length.
std::optional<std::string> public_key_bytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = base::base64::decode(value.get<std::string>());
  if (!bytes || bytes->size() != crypto::kX25519KeySize) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// --- Identity ------------------------------------------------------------------------------

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a zero byte stays at the end even if the name was
  // cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Desktop";
  std::string name(
      base::text_util::trim_unicode_whitespace(std::string_view(buffer, ::strnlen(buffer, sizeof buffer))));
  // A name made of nothing but white space is empty after trimming and falls back just like a
  // failed lookup.
  return name.empty() ? "Desktop" : name;
}

std::string device_name() { return "Quorvi · " + host_name(); }

std::uint64_t now_millis() { return backup::now_millis(); }

// Both magics are accepted from a peer that searches or sends. answer_discover echoes the one it
// got, and handle_incoming picks the key label by it; read_offer, on the searching side, takes
// kMagic alone.
bool is_known_magic(const std::optional<std::string>& magic) {
  return magic && (*magic == kMagic || *magic == kLegacyMagic);
}

// Finds the local address that the default choice of route would use. Connecting a UDP socket
// sends nothing; it makes the kernel pick a route and a source address, which getsockname then
// reads back.
std::optional<std::string> primary_ipv4() {
  in_addr resolver{};
  // inet_pton takes numeric addresses alone, so an entry with a host name ends here with none and
  // no name lookup is made.
  if (::inet_pton(AF_INET, probe_host().c_str(), &resolver) != 1) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(53);
  target.sin_addr = resolver;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  // An unset local address would be useless as a base for a broadcast address, so it counts as no
  // address.
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  return ipv4_text(local.sin_addr);
}

// The set drops duplicates: on a /24 network the guess from the primary address and the
// interface's own broadcast are the same text, and the request goes there once.
std::vector<std::string> broadcast_targets() {
  std::set<std::string> targets{"255.255.255.255"};
  if (auto primary = primary_ipv4()) {
    in_addr a{};
    if (::inet_pton(AF_INET, primary->c_str(), &a) == 1) {
      a.s_addr = htonl((ntohl(a.s_addr) & 0xFFFFFF00u) | 0xFFu);
      targets.insert(ipv4_text(a));
    }
  }
  // Every subnet this device is on, so discovery also works without a default route
  // and on networks wider than /24.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs may list interfaces with no address or netmask, so both pointers are tested
      // before they are read.
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST)) continue;
      const auto address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      in_addr broadcast{};
      broadcast.s_addr = htonl(address | ~mask);
      targets.insert(ipv4_text(broadcast));
    }
    ::freeifaddrs(list);
  }
  return {targets.begin(), targets.end()};
}

// --- Pairing -------------------------------------------------------------------------------

std::string pairing_code_text(std::uint32_t drawn) {
  // Room for six digits and the closing zero byte. The remainder keeps the number below 1000000
  // and the format pads it: 1000042 becomes "000042".
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(drawn % 1000000u));
  return text;
}

// Draws 64 bytes from HKDF and cuts them in two: the first 32 for encryption, the other 32 for the
// pairing proof. Code and label are joined as one input, so a different code or label on one side
// gives unrelated keys, which show up as a proof that does not match.
Result<TransferKeys> derive_transfer_keys(std::string_view shared_secret, std::string_view session_id,
                                          std::string_view code, std::string_view label) {
  auto okm = crypto::hkdf_sha256(shared_secret, session_id, std::string(code) + std::string(label), 64);
  if (!okm) return fail(std::move(okm.error()));
  return TransferKeys{okm->substr(0, 32), okm->substr(32, 32)};
}

// Sender and receiver must both append the receiver's key before the sender's, whichever of them
// is computing. The parts have no separators; the callers pass a 16-byte id and keys of fixed
// length, so the joined bytes can be read in one way alone.
std::string pairing_proof(std::string_view mac_key, std::string_view session_id, std::string_view receiver_public,
                          std::string_view sender_public) {
  std::string data;
  data.append(session_id).append(receiver_public).append(sender_public);
  return crypto::hex(crypto::hmac_sha256(mac_key, data));
}

// --- Discovery -------------------------------------------------------------------------------

std::optional<std::string> answer_discover(std::string_view datagram, const OfferFacts& facts) {
  json request = base::json_text::parse(datagram);
  if (request.is_discarded() || !request.is_object()) return std::nullopt;
  const auto magic = text_member(request, "magic");
  // A datagram that does not fit gets no reply at all, as other programs may send to the same
  // port. None means "stay silent", not an error.
  if (!is_known_magic(magic) || !is_unsigned(request, "version", kProtocolVersion) ||
      !has_text(request, "type", "discover")) {
    return std::nullopt;
  }
  // The id goes back just as it came, whatever its JSON type, or as null when absent. The searcher
  // uses it to match the answer to its own request.
  auto request_id = request.find("requestId");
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

// Turns one answer into a device entry in the form that read_receiver later takes back from the
// caller. The address comes from the datagram's source, not from its text, and the request id must
// match, so answers to an earlier search are dropped.
std::optional<json> read_offer(std::string_view datagram, const std::string& address, const std::string& request_id) {
  json offer = base::json_text::parse(datagram);
  if (offer.is_discarded() || !offer.is_object()) return std::nullopt;
  if (!has_text(offer, "magic", kMagic) || !is_unsigned(offer, "version", kProtocolVersion) ||
      !has_text(offer, "type", "offer") || !has_text(offer, "requestId", request_id)) {
    return std::nullopt;
  }
  const auto port = whole_member(offer, "port");
  // Zero cannot be connected to, and anything above 65535 would be cut when read_receiver narrows
  // the port to 16 bits.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  const auto public_key = text_member(offer, "publicKey");
  const auto session_id = text_member(offer, "sessionId");
  if (!public_key || base::text_util::is_blank(*public_key) || !session_id || base::text_util::is_blank(*session_id)) {
    return std::nullopt;
  }
  const std::uint64_t p = *port;
  auto host = text_member(offer, "hostName");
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

// Sends one request to the broadcast targets, then gathers answers for 2.5 seconds. The call
// blocks for that whole time even if a device answers at once, so it belongs on a blocking worker,
// as in discover_method.
Result<json> discover_devices() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(os_error_text(errno));
  int one = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(os_error_text(errno));
  // The short wait lets the loop below look at its deadline when nothing arrives. A wait begun
  // just before the deadline can stretch the search by up to about 250 ms.
  set_timeouts(fd.get(), std::chrono::milliseconds(250), std::nullopt);

  // Process id plus time sets this search apart from others running on the network and from
  // earlier ones of this process.
  const std::string request_id = format_text("{}-{}", ::getpid(), now_millis());
  const std::string request = base::json_text::dump(
      json{{"magic", kMagic}, {"requestId", request_id}, {"type", "discover"}, {"version", kProtocolVersion}});
  // Send failures are passed over, since one unreachable subnet must not end a search that other
  // targets can still answer.
  for (const auto& target : broadcast_targets()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) continue;
    (void)::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Keyed by device id: a device reached through several broadcast addresses answers more than
  // once but is listed once, with its latest answer. The list comes out sorted by id.
  std::map<std::string, json> devices;
  const auto deadline = Clock::now() + std::chrono::milliseconds(2500);
  char buffer[kDatagramLimit];
  while (Clock::now() < deadline) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (auto device =
            read_offer(std::string_view(buffer, static_cast<std::size_t>(got)), source_text(from), request_id)) {
      // The id is copied out before the entry is moved into the map.
      std::string id = (*device)["id"].get<std::string>();
      devices[std::move(id)] = std::move(*device);
    }
  }
  json list = json::array();
  for (auto& [id, device] : devices) list.push_back(std::move(device));
  return json{{"devices", std::move(list)}, {"success", true}};
}

// --- Receiver ----------------------------------------------------------------------------------

namespace {

// One pairing: session id, key pair, code and the wrong-code count. Renewed after the
// third wrong code; the responder and the acceptor read it under its own mutex.
struct Pairing {
  std::string session_id;  // 16 bytes
  crypto::X25519KeyPair keys;
  std::string code;
  // Counts over the life of the pairing; a renewed pairing starts again at 0.
  int wrong = 0;
};

// Builds a whole pairing or none: a failure at any step returns before the caller has replaced
// anything, so an old pairing is not left half changed.
Result<Pairing> new_pairing() {
  Pairing p;
  auto session = crypto::random_bytes(16);
  if (!session) return fail(std::move(session.error()));
  p.session_id = std::move(*session);
  auto keys = crypto::x25519_keypair();
  if (!keys) return fail(std::move(keys.error()));
  p.keys = std::move(*keys);
  unsigned char drawn[4];
  if (auto r = crypto::random_bytes(drawn, sizeof drawn); !r) return fail(std::move(r.error()));
  std::uint32_t value = 0;
  std::memcpy(&value, drawn, sizeof value);
  p.code = pairing_code_text(value);
  return p;
}

// State of one receiver run, held by shared_ptr in both threads and in the slot, so it lives until
// the last of them lets go. status, received_file and pairing each have their own mutex. The port
// is written before the threads start and only read after that, so it needs none.
struct Shared {
  std::atomic<bool> stop{false};
  std::mutex status_mutex;
  json status;
  std::mutex file_mutex;
  std::optional<fs::path> received_file;
  std::mutex pairing_mutex;
  Pairing pairing;
  std::uint16_t port = 0;
};

// The status is swapped as a whole under its lock, so a reader sees the old or the new one, not a
// mix. Fields that should stay visible must be put into each new status again.
void set_status(Shared& shared, json status) {
  std::lock_guard lock(shared.status_mutex);
  shared.status = std::move(status);
}

// Used at the start and again after a renewed pairing, which is how a caller polling the status
// learns the new code.
json waiting_status(const std::string& code, std::uint16_t port) {
  return json{{"pairingCode", code}, {"port", port}, {"state", "waiting"}};
}

// Holds the current receiver run, or null when idle. Its mutex guards the pointer alone, not what
// is inside the session.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<Shared> session;
};

// The 60 s limits of a transfer, told in the language of the transfer's other texts
// (the system's own text is English).
constexpr std::string_view kWriteTimeout = "传输超时：对方 60 秒内没有接收数据";
constexpr std::string_view kReadTimeout = "传输超时：对方 60 秒内没有响应";

// Never destroyed: receiver threads may outlive the exit clean-up.
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

// Writes everything within the write limit. A socket send time-out alone would let a
// peer that takes a byte now and then hold the writer far longer.
VoidResult write_all(int fd, std::string_view bytes) {
  // The deadline is set once per call and covers all the bytes passed in, not each single send.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full send buffer come back as EAGAIN even on a blocking socket, so the
    // waiting happens in poll against the deadline. MSG_NOSIGNAL turns a closed peer into an error
    // code instead of a SIGPIPE that would end the process.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    // Worked out anew on each round. When poll times out it returns 0, the loop tries one more
    // send, and if that still cannot proceed the remaining time is used up and the call fails.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(kWriteTimeout));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(os_error_text(errno));
  }
  return {};
}

// The other end stops at the first newline, so the text must not hold one itself.
VoidResult write_line(int fd, std::string_view text) { return write_all(fd, std::string(text) + "\n"); }

// Reads byte by byte so that nothing after the newline is taken from the socket; whoever reads
// next finds the stream exactly there. The wait comes from the socket's receive time-out, so the
// caller must have run set_timeouts, and the limit applies to each byte rather than to the line.
Result<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(std::string(kReadTimeout));
      return fail(os_error_text(errno));
    }
    if (got == 0) return fail("连接提前断开");
    if (c == '\n') break;
    line.push_back(c);
    // Bounds the memory a peer can make this line take. The line fails as soon as it holds
    // kHeaderLimit bytes, even if the newline would have come next.
    if (line.size() >= kHeaderLimit) return fail("协议头过长");
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!base::json_text::is_valid_utf8(line)) return fail("invalid UTF-8 in protocol line");
  return line;
}

struct Refusal {
  std::string line;
};

// With need_content set, a missing or blank value becomes the general device name. Without it a
// missing value becomes "unknown" and a blank one is kept.
std::string sender_text(const json& header, const char* key, bool need_content) {
  auto value = text_member(header, key);
  if (!value) return need_content ? "Quorvi device" : "unknown";
  if (need_content && base::text_util::is_blank(*value)) return "Quorvi device";
  return *value;
}

// One transfer on an accepted connection. A refusal writes its line and leaves the
// status alone; an error text becomes the "error" status.
VoidResult handle_incoming(int fd, Shared& shared, const fs::path& target) {
  // The reads below wait through the receive time-out, which has no effect on a non-blocking
  // socket, so that flag is cleared first.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  set_timeouts(fd, std::chrono::seconds(60), std::chrono::milliseconds(60000));
  auto line = read_line(fd);
  if (!line) return fail(std::move(line.error()));
  json header = base::json_text::parse(*line);
  if (header.is_discarded() || !header.is_object()) return fail("无效的跨设备备份协议头");
  // Returns success on purpose: the acceptor takes a failure as a reason to change the status. The
  // sender's control_line cuts off "ERROR " and shows the rest, so the text should make sense to
  // the person sending.
  auto refuse = [&](std::string_view text) -> VoidResult {
    (void)write_line(fd, std::string("ERROR ") + std::string(text));
    return {};
  };
  const auto magic = text_member(header, "magic");
  if (!is_known_magic(magic) || !is_unsigned(header, "version", kProtocolVersion)) return refuse("协议版本不兼容");
  if (!has_text(header, "encryption", kEncryption)) return refuse("不支持的传输加密方式");

  // Works on a copy, so the lock is not held during key agreement or network writes. The pairing
  // may be renewed meanwhile, which is why the id is compared again before a wrong code is
  // counted.
  Pairing pairing;
  {
    std::lock_guard lock(shared.pairing_mutex);
    pairing = shared.pairing;
  }
  if (!has_text(header, "sessionId", crypto::hex(pairing.session_id))) return refuse("接收设备会话已失效，请重新搜索");
  auto sender_public = header.contains("publicKey") ? public_key_bytes(header["publicKey"]) : std::nullopt;
  if (!sender_public) return refuse("无效的传输加密参数");
  auto secret = crypto::x25519_shared_secret(pairing.keys.private_key, *sender_public);
  if (!secret) return refuse("无效的传输加密参数");
  // Must be the label the sender used, which its magic tells; with the other label the keys differ
  // and a correct code would look wrong.
  const std::string_view label = *magic == kLegacyMagic ? kLegacyLabel : kLabel;
  auto keys = derive_transfer_keys(*secret, pairing.session_id, pairing.code, label);
  if (!keys) return refuse("无效的传输加密参数");
  const std::string expected = pairing_proof(keys->mac, pairing.session_id, pairing.keys.public_key, *sender_public);
  // A header without a proof is handled like one with a wrong proof and counts towards the three
  // tries.
  const std::string given = text_member(header, "pairingProof").value_or("");
  if (!crypto::constant_time_equal(given, expected)) {
    // Held through the count and the renewal, so the responder reads either the whole old pairing
    // or the whole new one.
    std::unique_lock lock(shared.pairing_mutex);
    // Only a proof against the pairing still current counts.
    if (shared.pairing.session_id != pairing.session_id) return refuse("接收设备会话已失效，请重新搜索");
    // The first and second wrong codes leave the pairing usable, so the sender may try again with
    // the same session. The third falls through to the renewal, after which old offers no longer
    // match.
    if (++shared.pairing.wrong < 3) return refuse("配对码错误，请重新输入");
    auto renewed = new_pairing();
    if (!renewed) return fail(std::move(renewed.error()));
    shared.pairing = std::move(*renewed);
    const std::string code = shared.pairing.code;
    // Let go before set_status takes its own mutex, so that the two locks are not held together.
    lock.unlock();
    set_status(shared, waiting_status(code, shared.port));
    return refuse("配对码错误次数过多，请重新搜索并输入新的配对码");
  }
  // The declared size is that of the payload, ciphertext plus tag. It is bounded here because the
  // receive loop below runs until this many bytes have arrived.
  const auto declared = whole_member(header, "size");
  if (!declared || *declared < 1 || *declared > kPayloadLimit) return refuse("备份大小无效");
  const std::uint64_t size = *declared;
  // Lower case, to compare with the hex text made further down. A missing digest becomes empty
  // text, and that mismatch shows once the payload has been read.
  const std::string digest = base::text_util::ascii_lower(text_member(header, "sha256").value_or(""));
  auto nonce_text = text_member(header, "nonce");
  if (!nonce_text) return fail("缺少传输随机数");
  auto nonce = base::base64::decode(*nonce_text);
  if (!nonce) return fail("传输随机数无效");

  const json facts{{"senderDeviceType", sender_text(header, "deviceType", false)},
                   {"senderName", sender_text(header, "deviceName", true)},
                   {"senderPlatform", sender_text(header, "platform", false)}};
  // The sender's facts are added each time because set_status replaces the whole status.
  auto receiving = [&](std::uint64_t progress) {
    json status = facts;
    status["progress"] = progress;
    status["state"] = "receiving";
    return status;
  };
  set_status(shared, receiving(0));
  if (auto r = write_line(fd, "READY"); !r) return r;

  // The payload is decrypted as it arrives into a private temp beside the target, so
  // neither the payload nor the archive is ever held in memory; only an authentic whole
  // is renamed into place, and whatever fails removes the temp. The last 16 bytes are
  // the tag.
  const fs::path temp = base::fs_util::temp_path_beside(target);
  // Runs on each way out of the function. Clearing the path after the rename turns it off; it is
  // declared before the output file, so on an early return the file is closed first and then
  // removed.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } remove_temp{temp};
  // Mode 0600 keeps the decrypted archive readable by its owner alone.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return fail(os_error_text(errno));
  // A nonce of the wrong length or a failed open leaves this empty. The payload is still read and
  // hashed to the end without being written, and the refusal follows then, when the sender is
  // waiting for a reply.
  std::optional<crypto::Gcm> gcm;
  if (nonce->size() == crypto::kGcmNonceSize) {
    if (auto opened = crypto::Gcm::open(keys->enc, *nonce)) gcm = std::move(*opened);
  }
  // A size of 1016 with a 16-byte tag means 1000 bytes of ciphertext. A size below the tag length
  // gives 0: all bytes count as tag, and the length check after the loop refuses it.
  const std::uint64_t cipher_size = size >= crypto::kGcmTagSize ? size - crypto::kGcmTagSize : 0;
  std::string tag;
  crypto::Sha256 hasher;
  std::uint64_t received = 0;
  std::string piece(kPiece, '\0');
  while (received < size) {
    // Never asks for more than is left of the declared size, so bytes beyond the payload stay in
    // the socket.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, kPiece));
    const ssize_t got = ::recv(fd, piece.data(), want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) return fail("连接提前断开");
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    // Hash and tag must take their bytes before the decryption below, which writes the plain text
    // over the same buffer.
    hasher.update(bytes);
    // Splits a piece that crosses into the tag. With 1000 bytes of ciphertext, 900 received and
    // 116 just read, 100 go to decryption and 16 to the tag. The tag may also arrive spread over
    // several reads, so it is appended.
    const std::size_t cipher_bytes =
        received < cipher_size ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cipher_size - received))
                               : 0;
    tag.append(bytes.substr(cipher_bytes));
    if (gcm && cipher_bytes > 0) {
      // After a failed update the cipher is dropped, nothing more is written, and the transfer
      // ends in the refusal below.
      if (!gcm->update(bytes.substr(0, cipher_bytes), piece.data())) gcm.reset();
    }
    // A write may take fewer bytes than offered, so the rest is offered again. Without a cipher
    // the view is empty and the loop does not run.
    for (std::string_view rest(piece.data(), gcm ? cipher_bytes : 0); !rest.empty();) {
      const ssize_t put = ::write(out.get(), rest.data(), rest.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    received += static_cast<std::uint64_t>(got);
    set_status(shared, receiving(received * 100 / size));
  }
  // The digest covers the payload as sent, ciphertext and tag, which is what the sender hashed in
  // its first pass.
  if (crypto::hex(hasher.finish()) != digest) {
    (void)write_line(fd, "ERROR SHA-256 校验失败");
    return fail("SHA-256 校验失败");
  }
  std::string refused;
  if (!gcm) {
    refused = "无效的传输加密参数";
  } else if (tag.size() != crypto::kGcmTagSize || !gcm->finish_open(tag)) {
    refused = "接收会话已失效或备份已损坏";
  }
  if (!refused.empty()) {
    (void)write_line(fd, "ERROR " + refused);
    // Sets the status here and returns success, so sender and receiver get the same text and the
    // acceptor has nothing to add.
    set_status(shared, json{{"error", refused}, {"state", "error"}});
    return {};
  }
  // No fsync: the received file is only known to this receiver's memory, so after a
  // crash nothing would read it anyway; the rename keeps a partial file from ever
  // standing under its name.
  if (out.close_checked() != 0) return fail(os_error_text(errno));
  // Comes after the checked close, so an error reported on closing stops the file before it gets
  // its final name.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  remove_temp.path.clear();
  {
    std::lock_guard lock(shared.file_mutex);
    // Stored before the status says "received", so a caller that reacts to that status finds the
    // file when it asks for the restore.
    shared.received_file = target;
  }
  json status = facts;
  status["progress"] = 100;
  status["size"] = size;
  status["state"] = "received";
  set_status(shared, std::move(status));
  if (auto r = write_line(fd, "OK"); !r) return r;
  // Ends both loops after one completed transfer. The session stays in the slot, so its status can
  // still be read and the file restored. If the OK line could not be written, this is not reached
  // and the acceptor goes on listening.
  shared.stop = true;
  return {};
}

// Answers searches until told to stop. It owns the UDP socket, so the discovery port becomes free
// when the function returns; the receive time-out set by start_receiver bounds how long that
// takes.
void responder_loop(std::shared_ptr<Shared> shared, Fd udp, std::string device_id, std::string name) {
  char buffer[kDatagramLimit];
  while (!shared->stop) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(udp.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      set_status(*shared, json{{"error", os_error_text(errno)}, {"state", "error"}});
      return;
    }
    if (shared->stop) return;
    // Built anew for each datagram, so the first answer after a renewal already carries the new
    // session id and key. The lock covers just the copying, not the send.
    OfferFacts facts{device_id, name, shared->port, {}, {}};
    {
      std::lock_guard lock(shared->pairing_mutex);
      facts.public_key_b64 = base::base64::encode(shared->pairing.keys.public_key);
      facts.session_id_hex = crypto::hex(shared->pairing.session_id);
    }
    if (auto offer = answer_discover(std::string_view(buffer, static_cast<std::size_t>(got)), facts)) {
      (void)::sendto(udp.get(), offer->data(), offer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

// Serves one connection at a time; others wait in the listen queue. The stop flag is looked at
// between connections, so a transfer already running goes on to its own end.
void acceptor_loop(std::shared_ptr<Shared> shared, Fd listener, fs::path target) {
  while (!shared->stop) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The listener is non-blocking, so an idle accept returns at once. The pause keeps the
        // loop from spinning and lets it notice the stop flag within about 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      set_status(*shared, json{{"error", os_error_text(errno)}, {"state", "error"}});
      return;
    }
    if (auto r = handle_incoming(conn.get(), *shared, target); !r) {
      // A failed transfer changes the status but not the loop: the same pairing stays open for
      // another try.
      set_status(*shared, json{{"error", r.error()}, {"state", "error"}});
    }
  }
}

}  // namespace

// Takes the session out of the slot first, so later calls see an idle receiver, and then works on
// its own reference without the slot's lock. The threads are told to stop but not waited for. With
// no session it does nothing.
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
      // Takes the path out of the session as well, so the session no longer points to a file that
      // is about to be deleted.
      file = std::exchange(session->received_file, std::nullopt);
    }
    if (file) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
  }
}

// Does all that can fail before the threads start, so an error return leaves no thread behind and
// the sockets close by themselves. An earlier receiver is gone by then, along with a received file
// that was not restored.
Result<json> start_receiver() {
  stop_receiver(true);
  // The old responder lets go of the UDP port within one 250 ms receive wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(os_error_text(errno));
  // The port stays zero, so the system picks a free one; getsockname reads it back below and the
  // offers pass it on.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener.get(), 16) != 0) {
    return fail(os_error_text(errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(os_error_text(errno));
  }
  const std::uint16_t port = ntohs(bound.sin_port);
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp) return fail(os_error_text(errno));
  // Unlike the TCP port this one is fixed, because searchers must know where to send. If another
  // program holds it, the receiver cannot start.
  sockaddr_in discovery{};
  discovery.sin_family = AF_INET;
  discovery.sin_port = htons(kDiscoveryPort);
  discovery.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&discovery), sizeof discovery) != 0) {
    return fail(format_text("无法启动局域网发现服务: {}", os_error_text(errno)));
  }
  int one = 1;
  if (::setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(os_error_text(errno));
  // Lets the responder look at the stop flag several times a second. The pause at the top of this
  // function matches this wait, so the two should change together.
  set_timeouts(udp.get(), std::chrono::milliseconds(250), std::nullopt);

  auto pairing = new_pairing();
  if (!pairing) return fail(std::move(pairing.error()));
  const std::uint64_t started = now_millis();
  const std::string device_id = format_text("desktop-{}-{}", ::getpid(), started);
  const std::string name = device_name();
  auto dir = backup_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path target = *dir / format_text("lan_received_{}.zip", started);

  auto shared = std::make_shared<Shared>();
  shared->port = port;
  // Copied before the pairing is moved into the shared state, as the status and the reply still
  // need it.
  const std::string code = pairing->code;
  // Pairing and status are set without their locks because no thread knows the object yet. Both
  // must be complete before the threads below start.
  shared->pairing = std::move(*pairing);
  shared->status = waiting_status(code, port);
  std::thread(responder_loop, shared, std::move(udp), device_id, name).detach();
  std::thread(acceptor_loop, shared, std::move(listener), target).detach();
  {
    std::lock_guard lock(slot().mutex);
    slot().session = shared;
  }
  return json{{"deviceName", name},  {"deviceType", "desktop"}, {"hostName", host_name()},
              {"pairingCode", code}, {"platform", "linux"},     {"port", port},
              {"success", true}};
}

// Takes its own reference and lets go of the slot before waiting for the status lock. The session
// cannot vanish in between, even if it is stopped.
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

// --- Sender ------------------------------------------------------------------------------------

namespace {

// Takes numeric addresses alone: IPv4 as it is, IPv6 in square brackets such as "[fe80::1]". Names
// are not looked up. The socket comes back in blocking mode with the 60-second limits set.
Result<Fd> connect_to(const std::string& address, std::uint16_t port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (in_addr v4{}; ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    length = sizeof(sockaddr_in);
  } else if (in6_addr v6{}; address.size() > 2 && address.front() == '[' && address.back() == ']' &&
                            ::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    length = sizeof(sockaddr_in6);
  } else {
    return fail("接收设备地址无效");
  }
  // Non-blocking for the connect, so that poll can limit the wait to 8 seconds instead of the
  // system's longer one.
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 8000);
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    if (ready < 0) return fail(os_error_text(errno));
    // poll reports the socket as writable when the attempt has failed too, so the outcome must be
    // read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(os_error_text(err));
  }
  // Back to blocking mode, since read_line depends on the receive time-out to wait.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // A receiver that stops reading must not hold the sender forever.
  set_timeouts(fd.get(), std::chrono::seconds(60), std::chrono::milliseconds(60000));
  return fd;
}

// Waits for one reply line. The expected word passes, "ERROR text" fails with that text, and any
// other line fails with the message given in `other`.
Result<std::string> control_line(int fd, std::string_view expected, std::string_view other) {
  auto line = read_line(fd);
  if (!line) return fail(std::move(line.error()));
  if (*line == expected) return std::move(*line);
  if (line->size() >= 6 && line->starts_with("ERROR ")) return fail(line->substr(6));
  return fail(std::string(other));
}

// The payload (the archive's ciphertext, then the tag) in order, encrypted from the
// archive file as it is asked for, so the sender never holds the archive in memory.
// The header needs the payload's digest before the payload is sent, so the payload is
// made twice from the same key and nonce: once to hash it, once to send it. The second
// pass must end in the first pass's tag (the archive did not change in between).
class PayloadStream {
 public:
  // The descriptor is borrowed: whoever makes the stream keeps the file open while it is read.
  // Without an expected tag, as in the first pass, the tag is accepted as it comes.
  PayloadStream(int fd, std::uint64_t size, crypto::Gcm gcm, std::optional<std::string> expected_tag)
      : fd_(fd), size_(size), gcm_(std::move(gcm)), expected_tag_(std::move(expected_tag)) {}

  // Fills `out` with up to `want` payload bytes; 0 at the end.
  Result<std::size_t> read(char* out, std::size_t want) {
    // For a 100-byte archive and pieces of 64, the calls give 64, then 36 bytes of ciphertext with
    // the 16 of the tag, then 0.
    std::size_t n = 0;
    while (n < want) {
      if (offset_ < size_) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(want - n, size_ - offset_));
        for (std::size_t got = 0; got < k;) {
          // Reads at the stream's own offset and leaves the file position alone, so the second
          // pass starts at the beginning without a seek.
          const ssize_t r = ::pread(fd_, out + n + got, k - got, static_cast<off_t>(offset_ + got));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return fail(os_error_text(errno));
          // The file ended before the size taken at the start, so it has become shorter and the
          // payload can no longer match the declared length.
          if (r == 0) return fail("备份加密失败");
          got += static_cast<std::size_t>(r);
        }
        if (!gcm_.update(std::string_view(out + n, k), out + n)) return fail("备份加密失败");
        offset_ += k;
        n += k;
        continue;
      }
      // Sealing is finished once, when the archive bytes are used up; a filled tag marks that as
      // done. Later rounds just hand out what is left of it.
      if (tag_.empty()) {
        auto tag = gcm_.finish_seal();
        if (!tag || (expected_tag_ && *tag != *expected_tag_)) return fail("备份加密失败");
        tag_ = std::move(*tag);
      }
      const std::size_t k = std::min(want - n, tag_.size() - tag_offset_);
      // Nothing left to hand out. Without this the loop would never end at the close of the
      // payload.
      if (k == 0) break;
      std::memcpy(out + n, tag_.data() + tag_offset_, k);
      tag_offset_ += k;
      n += k;
    }
    return n;
  }
  // Empty until a read has gone past the last archive byte, so the caller should read to the end
  // before taking it.
  const std::string& tag() const { return tag_; }

 private:
  int fd_;
  std::uint64_t size_;
  crypto::Gcm gcm_;
  std::optional<std::string> expected_tag_;
  std::uint64_t offset_ = 0;
  std::string tag_;
  std::size_t tag_offset_ = 0;
};

}  // namespace

// Accepts an entry as made by read_offer, but checks each field again because it comes back
// through the caller's arguments. The session id is turned into raw bytes here, the form that key
// derivation and proof use.
Result<Receiver> read_receiver(const json& device) {
  const auto address = text_member(device, "address");
  if (!address) return fail("接收设备地址无效");
  const auto port = whole_member(device, "port");
  if (!port || *port < 1 || *port > 65535) return fail("接收设备端口无效");
  const auto session_hex = text_member(device, "sessionId");
  auto session_id = session_hex ? hex_bytes(*session_hex) : std::nullopt;
  auto public_key = device.contains("publicKey") ? public_key_bytes(device["publicKey"]) : std::nullopt;
  if (!session_id || !public_key) return fail("接收设备会话已失效，请重新搜索");
  return Receiver{*address, static_cast<std::uint16_t>(*port), std::move(*public_key), std::move(*session_id)};
}

// Hashes the whole payload before connecting, so the receiver is not kept waiting during the first
// pass. The code must be the one shown by the receiver; a wrong one surfaces as an ERROR line in
// place of READY.
Result<json> send_archive(App& app, const fs::path& archive_path, const Receiver& to, std::string_view code) {
  Fd archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return fail(os_error_text(errno));
  struct stat facts {};
  if (::fstat(archive.get(), &facts) != 0) return fail(os_error_text(errno));
  // This size is used for both passes and for the header, even if the file changes later.
  const auto archive_size = static_cast<std::uint64_t>(facts.st_size);
  if (archive_size == 0 || archive_size > kArchiveLimit) return fail("备份大小无效或超过 512 MiB 限制");
  // A new key pair for each transfer, so keys differ from one send to the next even with the same
  // receiver and code.
  auto own = crypto::x25519_keypair();
  if (!own) return fail(std::move(own.error()));
  auto secret = crypto::x25519_shared_secret(own->private_key, to.public_key);
  if (!secret) return fail("无效的传输加密参数");
  auto keys = derive_transfer_keys(*secret, to.session_id, code, kLabel);
  if (!keys) return fail("无效的传输加密参数");
  auto nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  if (!nonce) return fail(std::move(nonce.error()));
  // Both passes start from the same key and nonce and so yield the same bytes while the archive is
  // unchanged. The tag passed to the second one makes it fail otherwise.
  auto stream = [&](std::optional<std::string> expected_tag) -> Result<PayloadStream> {
    auto gcm = crypto::Gcm::seal(keys->enc, *nonce);
    if (!gcm) return fail("备份加密失败");
    return PayloadStream(archive.get(), archive_size, std::move(*gcm), std::move(expected_tag));
  };
  std::string piece(kPiece, '\0');
  const std::uint64_t total = archive_size + crypto::kGcmTagSize;
  std::string digest;
  std::string tag;
  {
    auto first = stream(std::nullopt);
    if (!first) return fail(std::move(first.error()));
    crypto::Sha256 hasher;
    for (;;) {
      auto n = first->read(piece.data(), piece.size());
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) break;
      hasher.update(std::string_view(piece.data(), *n));
    }
    digest = crypto::hex(hasher.finish());
    tag = first->tag();
  }
  auto fd = connect_to(to.address, to.port);
  if (!fd) return fail(std::move(fd.error()));
  // The pairing code itself is not sent, just the proof made with a key derived from it. The
  // receiver needs the public key and nonce from here to reach the same keys and decrypt.
  const json header{
      {"deviceName", device_name()},
      {"deviceType", "desktop"},
      {"encryption", kEncryption},
      {"hostName", host_name()},
      {"magic", kMagic},
      {"nonce", base::base64::encode(*nonce)},
      {"pairingProof", pairing_proof(keys->mac, to.session_id, to.public_key, own->public_key)},
      {"platform", "linux"},
      {"publicKey", base::base64::encode(own->public_key)},
      {"sessionId", crypto::hex(to.session_id)},
      {"sha256", digest},
      {"size", total},
      {"version", kProtocolVersion},
  };
  if (auto r = write_line(fd->get(), base::json_text::dump(header)); !r) return fail(std::move(r.error()));
  // No payload goes out before READY, which the receiver sends once the proof, size and nonce text
  // have passed.
  if (auto r = control_line(fd->get(), "READY", "接收端拒绝了传输"); !r) return fail(std::move(r.error()));
  auto second = stream(tag);
  if (!second) return fail(std::move(second.error()));
  std::uint64_t sent = 0;
  while (sent < total) {
    auto n = second->read(piece.data(), piece.size());
    if (!n) return fail(std::move(n.error()));
    // The stream ended before the announced total, which would leave the receiver waiting for
    // bytes that do not come.
    if (*n == 0) return fail("备份加密失败");
    if (auto r = write_all(fd->get(), std::string_view(piece.data(), *n)); !r) return fail(std::move(r.error()));
    sent += *n;
    // Counts bytes handed to the socket, so 100 percent can appear before the receiver has checked
    // the archive. The OK line below decides success.
    app.emit(kProgressEvent, json{{"percentage", sent * 100 / total}, {"sent", sent}, {"total", total}});
  }
  if (auto r = control_line(fd->get(), "OK", "接收端校验失败"); !r) return fail(std::move(r.error()));
  return json{{"sent", total}, {"success", true}};
}

// Arguments are the device entry, the backup type and the pairing code, in that order. All of them
// are checked before the archive is built, so bad input costs no work and leaves no file behind.
Result<json> send_backup(App& app, const json& args) {
  if (!args.is_array() || args.empty()) return fail("缺少接收设备");
  auto to = read_receiver(args[0]);
  if (!to) return fail(std::move(to.error()));
  const std::string code = args.size() > 2 && args[2].is_string() ? args[2].get<std::string>() : "";
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) return fail("请输入 6 位配对码");
  const std::string type = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "CONFIG_ONLY";
  auto created = create_backup_zip(type);
  if (!created) return fail(std::move(created.error()));
  if (!created->contains("filePath") || !(*created)["filePath"].is_string()) return fail("备份创建失败");
  const fs::path archive_path((*created)["filePath"].get<std::string>());
  auto result = send_archive(app, archive_path, *to, code);
  // The archive was made for this transfer and goes away whether it succeeded or not. The error
  // code overload keeps a failed removal from throwing and so from hiding the result.
  std::error_code ec;
  fs::remove(archive_path, ec);
  return result;
}

// --- Methods -----------------------------------------------------------------------------------

namespace {

// Runs on a blocking worker because start_receiver sleeps and does socket and file system work.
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
  // Capturing by reference works because the coroutine stays suspended, with `call` alive, until
  // the worker is done.
  auto sent = co_await call.app.runtime().run_blocking([&] { return send_backup(call.app, call.args); });
  if (!sent) co_return fail(std::move(sent.error()));
  co_return Reply(std::move(*sent));
}

Task<Result<Reply>> restore_method(CompatCall& call) {
  std::optional<fs::path> file;
  {
    // Takes the slot's lock before the session's file lock; other code that needs both should keep
    // that order. Both are released before the first co_await, so no lock is held across a
    // suspension.
    std::lock_guard lock(slot().mutex);
    if (slot().session) {
      std::lock_guard file_lock(slot().session->file_mutex);
      file = slot().session->received_file;
    }
  }
  if (!file) co_return fail("当前没有待导入的备份");
  const fs::path path = *file;
  auto restored = co_await call.app.runtime().run_blocking([&] { return restore_backup_zip(path); });
  // An archive that cannot be restored returns here with file and session untouched, so the caller
  // may try again or stop the receiver.
  if (!restored) co_return fail(std::move(restored.error()));
  auto finalized = co_await finalize_backup_restore(call.app, call.state, std::move(*restored));
  std::error_code ec;
  // From here the file is used up, whatever finalizing gave. The result is looked at after the
  // clean-up so that a failure there leaves no file or session either.
  fs::remove(path, ec);
  // Passes false because the file has just been removed above.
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
// New entries must go in at their place by name, or the build stops here.
static_assert(app::compat::sorted_by_name(kMethods));
constexpr app::compat::FamilyTable kFamily{"lan_backup", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

Task<Result<Reply>> dispatch(CompatCall& call) {
  return app::compat::dispatch(kFamily, call, "Unsupported LAN backup method: ");
}

}  // namespace quorvi::backup::lan_backup
