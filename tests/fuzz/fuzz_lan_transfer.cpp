// A LAN backup transfer arriving at a running receiver on 127.0.0.1: the header line,
// then the encrypted payload. The harness plays the sender's side it can know: in the
// header, "{session}", "{public}", "{proof}", "{nonce}", "{sha256}" and "{size}" stand
// for the receiver's session, a key of the harness's, the proof that pairs the two, a
// nonce and the payload's digest and size. The first byte's bit 0 seals the payload with
// the session's key (bit 1 then flips one of its bytes), so the authentic path is
// reached too; the receiver is started again after a transfer it accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

#include "backup/lan_discovery.hpp"
#include "backup/lan_pairing.hpp"
#include "backup/lan_protocol.hpp"
#include "backup/lan_receiver.hpp"
#include "backup/lan_session.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json_text.hpp"
#include "loopback.hpp"
#include "scratch.hpp"

namespace {

namespace lan {
using namespace quorvi::backup::lan_protocol;
using quorvi::backup::lan_discovery::read_offer;
using quorvi::backup::lan_pairing::derive_transfer_keys;
using quorvi::backup::lan_pairing::pairing_proof;
using quorvi::backup::lan_receiver::start_receiver;
using quorvi::backup::lan_session::receiver_status;
using quorvi::backup::lan_session::stop_receiver;
}  // namespace lan
namespace crypto = quorvi::base::crypto;

struct Session {
  std::string id;          // 16 bytes
  std::string public_key;  // 32 bytes
};

// The receiver's offer for a search sent to its discovery port.
std::optional<Session> discover() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(quorvi::backup::lan_protocol::discovery_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string search = quorvi::base::json_text::dump(
      nlohmann::json{{"magic", lan::kMagic}, {"requestId", "fuzz"}, {"type", "discover"}, {"version", 3}});
  std::optional<Session> found;
  if (::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (auto device = lan::read_offer(std::string_view(buffer, static_cast<std::size_t>(n)), "127.0.0.1", "fuzz")) {
          auto key = quorvi::base::base64::decode((*device)["publicKey"].get<std::string>());
          const std::string hex = (*device)["sessionId"].get<std::string>();
          std::string id;
          for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            id.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
          }
          if (key) found = Session{std::move(id), std::move(*key)};
        }
      }
    }
  }
  ::close(fd);
  return found;
}

struct Receiver {
  quorvi::fuzz::Scratch home{"lan-home"};
  std::uint16_t port = 0;
  std::string code;
  Receiver() {
    // The received file lands in the data folder: a scratch one, never the user's.
    for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(home.path() / sub);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    start();
  }
  ~Receiver() {
    lan::stop_receiver(true);
    // The receiver's threads notice the stop within one 250 ms read; the process must not
    // end under them while they still hold a session's keys, or the leak check at exit
    // reports what they were about to free.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  void start() {
    port = 0;
    if (auto started = lan::start_receiver()) {
      port = (*started)["port"].get<std::uint16_t>();
      code = (*started)["pairingCode"].get<std::string>();
    }
  }
  // The code after a renewal shows in the waiting status.
  void refresh() {
    const auto status = lan::receiver_status();
    if (status.contains("pairingCode") && status["pairingCode"].is_string()) code = status["pairingCode"];
    if (status.value("state", "") == "received") start();
  }
};

void replace_all(std::string& text, std::string_view mark, std::string_view value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Receiver receiver;
  receiver.refresh();
  if (receiver.port == 0) return 0;  // the discovery port is taken: nothing to fuzz here
  const auto session = discover();
  if (!session) return 0;

  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nl = rest.find('\n');
  std::string header(rest.substr(0, nl));
  std::string payload(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));

  auto own = crypto::x25519_keypair();
  if (!own) return 0;
  auto secret = crypto::x25519_shared_secret(own->private_key, session->public_key);
  if (!secret) return 0;
  auto keys = lan::derive_transfer_keys(*secret, session->id, receiver.code, lan::kLabel);
  if (!keys) return 0;
  const std::string nonce(crypto::kGcmNonceSize, '\x07');
  if (data[0] & 1) {
    if (auto gcm = crypto::Gcm::seal(keys->enc, nonce)) {
      (void)gcm->update(payload, payload.data());
      if (auto tag = gcm->finish_seal()) payload += *tag;
      if ((data[0] & 2) && !payload.empty()) payload[payload.size() / 2] ^= 0x20;
    }
  }
  crypto::Sha256 hasher;
  hasher.update(payload);
  replace_all(header, "{session}", crypto::hex(session->id));
  replace_all(header, "{public}", quorvi::base::base64::encode(own->public_key));
  replace_all(header, "{proof}", lan::pairing_proof(keys->mac, session->id, session->public_key, own->public_key));
  replace_all(header, "{nonce}", quorvi::base::base64::encode(nonce));
  replace_all(header, "{sha256}", crypto::hex(hasher.finish()));
  replace_all(header, "{size}", std::to_string(payload.size()));

  quorvi::fuzz::exchange_on_loopback(receiver.port, header + "\n" + payload);
  return 0;
}
