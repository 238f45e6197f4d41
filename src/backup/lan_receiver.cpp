/*
 * Opens a TCP socket for transfers and a UDP socket for discoveries, draws a pairing and starts
 * two detached threads that share one Shared object. The responder puts the current public key and
 * session id into its offers, and the acceptor hands connections to lan_transfer::receive. Both
 * loops end once the stop flag is set, either by stop_receiver or by receive after it has stored a
 * file. Each thread owns its socket, so a port is freed when its loop returns.
 */
#include "backup/lan_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "backup/backup.hpp"
#include "backup/lan_discovery.hpp"
#include "backup/lan_identity.hpp"
#include "backup/lan_pairing.hpp"
#include "backup/lan_protocol.hpp"
#include "backup/lan_session.hpp"
#include "backup/lan_transfer.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/text_format.hpp"
#include "net/socket_limits.hpp"

namespace quorvi::backup::lan_receiver {

using nlohmann::json;
namespace fs = std::filesystem;
namespace crypto = base::crypto;
using namespace lan_protocol;
using base::fs_util::os_error_text;
using base::clock::now_millis;
using lan_discovery::answer_discover;
using lan_discovery::OfferFacts;
using lan_identity::device_name;
using lan_identity::host_name;
using lan_pairing::new_pairing;
using lan_session::set_status;
using lan_session::Shared;
using lan_session::stop_receiver;
using lan_session::waiting_status;
using Fd = base::fs_util::UniqueFd;

namespace {

// The socket's 250 ms read limit makes recvfrom return with EAGAIN when nothing arrives, and that
// is how the loop gets back to checking the stop flag.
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
    // The flag may have been set while recvfrom waited; a request that came in meanwhile gets no
    // offer.
    if (shared->stop) return;
    OfferFacts facts{device_id, name, shared->port, {}, {}};
    {
      // Both values are taken under one lock, so an offer cannot mix the key of one pairing with
      // the session id of the next when receive renews it.
      std::lock_guard lock(shared->pairing_mutex);
      facts.public_key_b64 = base::base64::encode(shared->pairing.keys.public_key);
      facts.session_id_hex = crypto::hex(shared->pairing.session_id);
    }
    if (auto offer = answer_discover(std::string_view(buffer, static_cast<std::size_t>(got)), facts)) {
      (void)::sendto(udp.get(), offer->data(), offer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

// Transfers run one after another on this thread; a second sender waits in the listen backlog
// until receive returns.
void acceptor_loop(std::shared_ptr<Shared> shared, Fd listener, fs::path target) {
  while (!shared->stop) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The listener is non-blocking, so accept4 returns at once when nobody connects. The pause
        // keeps the loop from spinning and bounds how late it sees the stop flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      set_status(*shared, json{{"error", os_error_text(errno)}, {"state", "error"}});
      return;
    }
    // A failed transfer changes only the status, and the loop goes on to the next connection. A
    // refused sender counts as success here, so the pairing code stays on show.
    if (auto r = lan_transfer::receive(conn.get(), *shared, target); !r) {
      set_status(*shared, json{{"error", r.error()}, {"state", "error"}});
    }
  }
}

}  // namespace

Result<json> start_receiver() {
  stop_receiver(true);
  // The old responder lets go of the UDP port within one 250 ms receive wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(os_error_text(errno));
  // sin_port stays 0, so the kernel picks a free port; getsockname below reads which one it was.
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
  sockaddr_in discovery{};
  discovery.sin_family = AF_INET;
  discovery.sin_port = htons(discovery_port());
  discovery.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&discovery), sizeof discovery) != 0) {
    return fail(format_text("无法启动局域网发现服务: {}", os_error_text(errno)));
  }
  int one = 1;
  if (::setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(os_error_text(errno));
  // Both the responder's check of the stop flag and the pause at the start of this function rely
  // on this limit.
  net::socket_limits::set_read_limit(udp.get(), std::chrono::milliseconds(250));

  auto pairing = new_pairing();
  if (!pairing) return fail(std::move(pairing.error()));
  const std::uint64_t started = now_millis();
  const std::string device_id = format_text("desktop-{}-{}", ::getpid(), started);
  const std::string name = device_name();
  auto dir = backup_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path target = *dir / format_text("lan_received_{}.zip", started);

  auto shared = std::make_shared<Shared>();
  // The port has no mutex: it is set before the threads start and not changed afterwards.
  shared->port = port;
  // Copied first, because the pairing is moved away on the next line and the code is still needed
  // for the status and the result.
  const std::string code = pairing->code;
  shared->pairing = std::move(*pairing);
  shared->status = waiting_status(code, port);
  // Each thread holds its own reference to the session, so the object outlives its removal from
  // the slot until the last loop has returned.
  std::thread(responder_loop, shared, std::move(udp), device_id, name).detach();
  std::thread(acceptor_loop, shared, std::move(listener), target).detach();
  lan_session::install(shared);
  return json{{"deviceName", name},  {"deviceType", "desktop"}, {"hostName", host_name()},
              {"pairingCode", code}, {"platform", "linux"},     {"port", port},
              {"success", true}};
}

}  // namespace quorvi::backup::lan_receiver
