/*
 * Implements both ends of a transfer over one TCP connection. The sender writes a JSON header line
 * and waits for "READY", then streams ciphertext and tag and waits for "OK"; the receiver may
 * answer "ERROR " and a text instead. The receiver checks protocol, session, pairing proof and
 * size before it asks for the payload, and digest and tag after it. Both ends derive their keys
 * from the session id, the code and the shared secret, so a change to the header, the labels or
 * the order of steps must be made on both sides.
 */
#include "backup/lan_transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "backup/backup.hpp"
#include "backup/lan_identity.hpp"
#include "backup/lan_pairing.hpp"
#include "backup/lan_protocol.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "net/socket_limits.hpp"

namespace quorvi::backup::lan_transfer {

using nlohmann::json;
namespace fs = std::filesystem;
namespace crypto = base::crypto;
using namespace lan_protocol;
using base::fs_util::os_error_text;
using base::json_members::text_member;
using base::json_members::whole_member;
using lan_identity::device_name;
using lan_identity::host_name;
using lan_pairing::derive_transfer_keys;
using lan_pairing::hex_bytes;
using lan_pairing::new_pairing;
using lan_pairing::Pairing;
using lan_pairing::pairing_proof;
using lan_pairing::public_key_bytes;
using lan_session::set_status;
using lan_session::Shared;
using lan_session::waiting_status;
using Fd = base::fs_util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// A peer that stops reading or writing must not hold either end forever.
void set_transfer_limits(int fd) {
  net::socket_limits::set_read_limit(fd, std::chrono::seconds(60));
  net::socket_limits::set_write_limit(fd, std::chrono::milliseconds(60000));
}

// The 60 s limits of a transfer, told in the language of the transfer's other texts
// (the system's own text is English).
constexpr std::string_view kWriteTimeout = "传输超时：对方 60 秒内没有接收数据";
constexpr std::string_view kReadTimeout = "传输超时：对方 60 秒内没有响应";

// Writes everything within the write limit. A socket send time-out alone would let a
// peer that takes a byte now and then hold the writer far longer. A socket that has not
// become writable within the limit ends the send then: the system reports a socket
// writable only once a good part of its send buffer is free, a send still takes what
// little room is left (and the buffer grows), so with a send tried after the wait a
// receiver that read nothing held the writer a piece or so every 60 s, for as long as
// the payload lasted.
VoidResult write_all(int fd, std::string_view bytes) {
  // One deadline covers the whole call, however many sends it takes. A 65536-byte piece that goes
  // out in ten parts still has 60 s in all.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full send buffer return EAGAIN even on a blocking socket, so the poll
    // below does the waiting. MSG_NOSIGNAL turns a connection closed by the peer into an error
    // code instead of a SIGPIPE, which would by default end the process.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    // The wait is what remains of the 60 s: after 45 s, poll gets 15000 ms. A remainder under one
    // millisecond is cut to 0 and ends the send.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(kWriteTimeout));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round the loop again, and the remaining time is worked out anew
    // from the deadline.
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (ready == 0) return fail(std::string(kWriteTimeout));
  }
  return {};
}

// The text must not contain a newline itself, because read_line ends at the first one.
VoidResult write_line(int fd, std::string_view text) { return write_all(fd, std::string(text) + "\n"); }

// Takes one byte per call so that nothing after the newline is consumed: what follows on the
// connection is left for the next reader, such as the payload loop in receive.
Result<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The socket's read limit shows up as EAGAIN. It applies to each recv, so it starts again
      // with each byte that arrives.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(std::string(kReadTimeout));
      return fail(os_error_text(errno));
    }
    // The peer closed before the newline; the part read so far is dropped.
    if (got == 0) return fail("连接提前断开");
    if (c == '\n') break;
    line.push_back(c);
    // The line is refused on reaching 16384 bytes, so the longest one accepted has 16383, a
    // trailing carriage return included.
    if (line.size() >= kHeaderLimit) return fail("协议头过长");
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Texts from the header are copied into the status JSON, which must hold valid UTF-8.
  if (!base::json_text::is_valid_utf8(line)) return fail("invalid UTF-8 in protocol line");
  return line;
}

std::string sender_text(const json& header, const char* key, bool need_content) {
  auto value = text_member(header, key);
  if (!value) return need_content ? "Quorvi device" : "unknown";
  if (need_content && base::text_util::is_blank(*value)) return "Quorvi device";
  return *value;
}

}  // namespace

// Takes one transfer from a connected sender. An error returned here is put into the status by
// acceptor_loop; a refusal is told to the sender and returns success, so that a wrong code or an
// outdated session leaves the receiver waiting for the next attempt.
VoidResult receive(int fd, Shared& shared, const fs::path& target) {
  int flags = ::fcntl(fd, F_GETFL);
  // The reads below rely on a blocking socket: only there does recv wait for data up to the read
  // limit.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  set_transfer_limits(fd);
  auto line = read_line(fd);
  if (!line) return fail(std::move(line.error()));
  json header = base::json_text::parse(*line);
  if (header.is_discarded() || !header.is_object()) return fail("无效的跨设备备份协议头");
  auto refuse = [&](std::string_view text) -> VoidResult {
    (void)write_line(fd, std::string("ERROR ") + std::string(text));
    return {};
  };
  const auto magic = text_member(header, "magic");
  // Past this check the magic is known to be present, which the choice of label further down
  // relies on.
  if (!is_known_magic(magic) || !is_unsigned(header, "version", kProtocolVersion)) return refuse("协议版本不兼容");
  if (!has_text(header, "encryption", kEncryption)) return refuse("不支持的传输加密方式");

  // Works on a copy, so the mutex is not held during the key derivation and the responder can go
  // on making offers. Id, keys and code come from the same moment.
  Pairing pairing;
  {
    std::lock_guard lock(shared.pairing_mutex);
    pairing = shared.pairing;
  }
  // Once a pairing has been renewed, a sender still holding the older offer is turned away here,
  // without adding to the wrong-code count.
  if (!has_text(header, "sessionId", crypto::hex(pairing.session_id))) return refuse("接收设备会话已失效，请重新搜索");
  auto sender_public = header.contains("publicKey") ? public_key_bytes(header["publicKey"]) : std::nullopt;
  if (!sender_public) return refuse("无效的传输加密参数");
  auto secret = crypto::x25519_shared_secret(pairing.keys.private_key, *sender_public);
  if (!secret) return refuse("无效的传输加密参数");
  // The label goes into the key derivation, so it has to follow the magic the sender used; with
  // the other label even the right code would give different keys and a failing proof.
  const std::string_view label = *magic == kLegacyMagic ? kLegacyLabel : kLabel;
  auto keys = derive_transfer_keys(*secret, pairing.session_id, pairing.code, label);
  if (!keys) return refuse("无效的传输加密参数");
  // The code itself is not in the header. It is part of the key derivation, so a sender with
  // another code has another MAC key and its proof differs. The receiver's key comes before the
  // sender's, as in send_archive.
  const std::string expected = pairing_proof(keys->mac, pairing.session_id, pairing.keys.public_key, *sender_public);
  const std::string given = text_member(header, "pairingProof").value_or("");
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of a proof was right.
  if (!crypto::constant_time_equal(given, expected)) {
    std::unique_lock lock(shared.pairing_mutex);
    // Only a proof against the pairing still current counts.
    if (shared.pairing.session_id != pairing.session_id) return refuse("接收设备会话已失效，请重新搜索");
    // The count lives in the shared pairing, not in the copy, so it lasts across connections. The
    // first two wrong codes raise it to 1 and 2 and are refused; the third makes it 3 and goes on
    // to renew the pairing.
    if (++shared.pairing.wrong < 3) return refuse("配对码错误，请重新输入");
    auto renewed = new_pairing();
    if (!renewed) return fail(std::move(renewed.error()));
    shared.pairing = std::move(*renewed);
    // The new code is copied while the lock is held. The lock is then released, so neither the
    // status update nor the write to the sender holds up the responder.
    const std::string code = shared.pairing.code;
    lock.unlock();
    set_status(shared, waiting_status(code, shared.port));
    return refuse("配对码错误次数过多，请重新搜索并输入新的配对码");
  }
  const auto declared = whole_member(header, "size");
  // The declared size counts the payload, tag included. The upper limit is 536870912 + 32 =
  // 536870944 bytes.
  if (!declared || *declared < 1 || *declared > kPayloadLimit) return refuse("备份大小无效");
  const std::uint64_t size = *declared;
  const std::string digest = base::text_util::ascii_lower(text_member(header, "sha256").value_or(""));
  auto nonce_text = text_member(header, "nonce");
  if (!nonce_text) return fail("缺少传输随机数");
  auto nonce = base::base64::decode(*nonce_text);
  if (!nonce) return fail("传输随机数无效");

  // What is known of the sender goes into both the progress statuses and the final one.
  const json facts{{"senderDeviceType", sender_text(header, "deviceType", false)},
                   {"senderName", sender_text(header, "deviceName", true)},
                   {"senderPlatform", sender_text(header, "platform", false)}};
  auto receiving = [&](std::uint64_t progress) {
    json status = facts;
    status["progress"] = progress;
    status["state"] = "receiving";
    return status;
  };
  set_status(shared, receiving(0));
  // The sender holds the payload back until it reads this line, so all header checks have to be
  // done by now.
  if (auto r = write_line(fd, "READY"); !r) return r;

  // The payload is decrypted as it arrives into a private temp beside the target, so
  // neither the payload nor the archive is ever held in memory; only an authentic whole
  // is renamed into place, and whatever fails removes the temp. The last 16 bytes are
  // the tag.
  const fs::path temp = base::fs_util::temp_path_beside(target);
  // Runs on each return from here on, until its path is cleared after the rename.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } remove_temp{temp};
  // Mode 0600 keeps the decrypted backup readable by its owner only, and the rename carries that
  // mode over to the target.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return fail(os_error_text(errno));
  // Stays empty if the nonce has the wrong length or GCM cannot be opened. The payload is then
  // still read and hashed but not written, and the refusal follows at the end, when the sender is
  // reading its next control line.
  std::optional<crypto::Gcm> gcm;
  if (nonce->size() == crypto::kGcmNonceSize) {
    if (auto opened = crypto::Gcm::open(keys->enc, *nonce)) gcm = std::move(*opened);
  }
  // A payload of 1000 bytes is 984 bytes of ciphertext and a 16-byte tag. One shorter than a tag
  // has no ciphertext; all of it lands in the tag, whose length is then refused below.
  const std::uint64_t cipher_size = size >= crypto::kGcmTagSize ? size - crypto::kGcmTagSize : 0;
  std::string tag;
  crypto::Sha256 hasher;
  std::uint64_t received = 0;
  std::string piece(kPiece, '\0');
  while (received < size) {
    // Limited to what is left of the declared size, so bytes beyond it are not read as payload.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, kPiece));
    const ssize_t got = ::recv(fd, piece.data(), want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) return fail("连接提前断开");
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    // Must come before the decryption, which writes the plaintext over the same buffer: the digest
    // is that of the bytes as sent.
    hasher.update(bytes);
    // One read can hold the end of the ciphertext and the start of the tag. With cipher_size 65536
    // and 65530 bytes received, a read of 22 splits into 6 and 16. The comparison also keeps the
    // subtraction from wrapping below zero when the tag arrives in several parts.
    const std::size_t cipher_bytes =
        received < cipher_size ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cipher_size - received))
                               : 0;
    tag.append(bytes.substr(cipher_bytes));
    if (gcm && cipher_bytes > 0) {
      // Dropping the cipher marks the transfer as failed: later pieces are only hashed, and the
      // check after the loop refuses it.
      if (!gcm->update(bytes.substr(0, cipher_bytes), piece.data())) gcm.reset();
    }
    for (std::string_view rest(piece.data(), gcm ? cipher_bytes : 0); !rest.empty();) {
      const ssize_t put = ::write(out.get(), rest.data(), rest.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    received += static_cast<std::uint64_t>(got);
    // Rounded down: 65536 of 65552 bytes give 99. The value reaches 100 with the last byte, while
    // the state stays "receiving" until digest and tag have been checked.
    set_status(shared, receiving(received * 100 / size));
  }
  // The digest covers ciphertext and tag, as send_archive computes it. It needs no key, so it
  // finds damage on the way; only the tag shows that the holder of the key made the payload.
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
    // The status is set here and success returned, so acceptor_loop leaves it alone and goes on to
    // the next connection.
    set_status(shared, json{{"error", refused}, {"state", "error"}});
    return {};
  }
  // No fsync: the received file is only known to this receiver's memory, so after a
  // crash nothing would read it anyway; the rename keeps a partial file from ever
  // standing under its name.
  if (out.close_checked() != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  // The temp name no longer exists, so the clean-up has nothing left to do.
  remove_temp.path.clear();
  {
    // The path is stored before the status says "received", so whoever sees that state finds the
    // file.
    std::lock_guard lock(shared.file_mutex);
    shared.received_file = target;
  }
  // The session is over once the file stands under its name: discovery stops answering
  // before anyone can read "received" or the sender its "OK".
  shared.stop = true;
  json status = facts;
  status["progress"] = 100;
  status["size"] = size;
  status["state"] = "received";
  set_status(shared, std::move(status));
  return write_line(fd, "OK");
}

namespace {

// Takes an IPv4 address, or an IPv6 address in square brackets, and returns a connected blocking
// socket with the transfer limits set. Host names are not resolved.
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
  // Non-blocking, so that connect returns with EINPROGRESS and the poll below can limit the wait
  // to 8 s; a blocking connect would wait as long as the system likes.
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 8000);
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    if (ready < 0) return fail(os_error_text(errno));
    // The socket becomes writable after a failed connect as well as after a successful one;
    // SO_ERROR tells which it was.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(os_error_text(err));
  }
  // Back to blocking mode, because read_line treats EAGAIN as an expired read limit and would
  // otherwise fail before the receiver could answer.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // A receiver that stops reading must not hold the sender forever.
  set_transfer_limits(fd.get());
  return fd;
}

// Waits for one answer of the receiver. The text after "ERROR " becomes this end's error message,
// so the user sees the receiver's reason; a line that is neither that nor the expected word gives
// `other`.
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
  PayloadStream(int fd, std::uint64_t size, crypto::Gcm gcm, std::optional<std::string> expected_tag)
      : fd_(fd), size_(size), gcm_(std::move(gcm)), expected_tag_(std::move(expected_tag)) {}

  // Fills `out` with up to `want` payload bytes; 0 at the end.
  Result<std::size_t> read(char* out, std::size_t want) {
    std::size_t n = 0;
    // One call can cross from ciphertext into the tag. With an archive of 65530 bytes and a want
    // of 65536, the first call returns 65530 bytes of ciphertext and 6 of the tag, the second the
    // remaining 10, the third 0.
    while (n < want) {
      if (offset_ < size_) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(want - n, size_ - offset_));
        for (std::size_t got = 0; got < k;) {
          // pread takes its offset from this object and leaves the descriptor's file position
          // alone, so the second stream starts at the beginning without a seek.
          const ssize_t r = ::pread(fd_, out + n + got, k - got, static_cast<off_t>(offset_ + got));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return fail(os_error_text(errno));
          // The file ended before the size measured at the start, so it was shortened meanwhile.
          if (r == 0) return fail("备份加密失败");
          got += static_cast<std::size_t>(r);
        }
        // Encrypts in place, in the caller's buffer; pieces have to pass through in file order,
        // because GCM keeps a running state.
        if (!gcm_.update(std::string_view(out + n, k), out + n)) return fail("备份加密失败");
        offset_ += k;
        n += k;
        continue;
      }
      // An empty tag_ means the cipher has not been finished yet, so this runs once. The
      // comparison comes before the first tag byte is handed out: if the archive changed, the
      // receiver does not get a complete payload.
      if (tag_.empty()) {
        auto tag = gcm_.finish_seal();
        if (!tag || (expected_tag_ && *tag != *expected_tag_)) return fail("备份加密失败");
        tag_ = std::move(*tag);
      }
      const std::size_t k = std::min(want - n, tag_.size() - tag_offset_);
      // The loop still wants bytes here, so a zero means the tag has been handed out in full.
      if (k == 0) break;
      std::memcpy(out + n, tag_.data() + tag_offset_, k);
      tag_offset_ += k;
      n += k;
    }
    return n;
  }
  // Empty until read has got past the ciphertext; send_archive takes it after reading to the end.
  const std::string& tag() const { return tag_; }

 private:
  // Borrowed, not closed here: the archive's descriptor must stay open as long as the stream is
  // read.
  int fd_;
  std::uint64_t size_;
  crypto::Gcm gcm_;
  std::optional<std::string> expected_tag_;
  // Counts archive bytes already encrypted; tag_offset_ does the same for the tag bytes handed
  // out.
  std::uint64_t offset_ = 0;
  std::string tag_;
  std::size_t tag_offset_ = 0;
};

}  // namespace

// Checks the device entry the caller passes in and turns the session id and key from text into raw
// bytes, the form key derivation and proof work on. A malformed id or key is reported as an
// expired session, which asks the user to search again.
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

// Hashes the encrypted archive, connects, sends the header and, after "READY", encrypts the
// archive again while sending it. The size is measured once and used for both passes, the limit
// and the header, so the file must not change until this returns.
Result<json> send_archive(App& app, const fs::path& archive_path, const Receiver& to, std::string_view code) {
  Fd archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return fail(os_error_text(errno));
  struct stat facts {};
  if (::fstat(archive.get(), &facts) != 0) return fail(os_error_text(errno));
  const auto archive_size = static_cast<std::uint64_t>(facts.st_size);
  // The largest archive, 536870912 bytes, plus its tag still fits the payload limit that receive
  // applies.
  if (archive_size == 0 || archive_size > kArchiveLimit) return fail("备份大小无效或超过 512 MiB 限制");
  auto own = crypto::x25519_keypair();
  if (!own) return fail(std::move(own.error()));
  auto secret = crypto::x25519_shared_secret(own->private_key, to.public_key);
  if (!secret) return fail("无效的传输加密参数");
  // kLabel belongs with the kMagic in the header below: the receiver picks its label by the magic,
  // so the two have to change together.
  auto keys = derive_transfer_keys(*secret, to.session_id, code, kLabel);
  if (!keys) return fail("无效的传输加密参数");
  auto nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  if (!nonce) return fail(std::move(nonce.error()));
  auto stream = [&](std::optional<std::string> expected_tag) -> Result<PayloadStream> {
    // Both passes must use this same key and nonce. With another nonce the second ciphertext would
    // differ and no longer match the digest already sent in the header.
    auto gcm = crypto::Gcm::seal(keys->enc, *nonce);
    if (!gcm) return fail("备份加密失败");
    return PayloadStream(archive.get(), archive_size, std::move(*gcm), std::move(expected_tag));
  };
  std::string piece(kPiece, '\0');
  // The payload is the ciphertext, as long as the archive, and the tag: 1000 bytes of archive make
  // 1016.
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
  // The connection is opened after the hashing pass, so the time spent on a large archive does not
  // count against the receiver's 60 s wait for the header.
  auto fd = connect_to(to.address, to.port);
  if (!fd) return fail(std::move(fd.error()));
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
  // A refused header, for instance after a wrong code, ends here with the receiver's text and
  // before a byte of the payload is sent.
  if (auto r = control_line(fd->get(), "READY", "接收端拒绝了传输"); !r) return fail(std::move(r.error()));
  // Passing the first pass's tag makes the stream fail at its end if the archive's content has
  // changed since it was hashed.
  auto second = stream(tag);
  if (!second) return fail(std::move(second.error()));
  std::uint64_t sent = 0;
  while (sent < total) {
    auto n = second->read(piece.data(), piece.size());
    if (!n) return fail(std::move(n.error()));
    // The stream must not end before `total`; without this check an early end would loop here
    // forever.
    if (*n == 0) return fail("备份加密失败");
    if (auto r = write_all(fd->get(), std::string_view(piece.data(), *n)); !r) return fail(std::move(r.error()));
    sent += *n;
    // `sent` counts bytes handed to the system, not bytes the receiver has confirmed. 100 percent
    // can therefore be shown before its checks are done; only the "OK" below means success.
    app.emit(kProgressEvent, json{{"percentage", sent * 100 / total}, {"sent", sent}, {"total", total}});
  }
  if (auto r = control_line(fd->get(), "OK", "接收端校验失败"); !r) return fail(std::move(r.error()));
  return json{{"sent", total}, {"success", true}};
}

// Expects an array of device, backup type and pairing code. Device and code are checked before the
// archive is created, so wrong input leaves no file behind.
Result<json> send_backup(App& app, const json& args) {
  if (!args.is_array() || args.empty()) return fail("缺少接收设备");
  auto to = read_receiver(args[0]);
  if (!to) return fail(std::move(to.error()));
  const std::string code = args.size() > 2 && args[2].is_string() ? args[2].get<std::string>() : "";
  // The code is text of exactly six digits, so leading zeros count: "004217" is accepted, while
  // "4217" or a JSON number is not.
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) return fail("请输入 6 位配对码");
  // A missing type, or one that is not text, selects "CONFIG_ONLY"; other text goes to
  // create_backup_zip as it is.
  const std::string type = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "CONFIG_ONLY";
  auto created = create_backup_zip(type);
  if (!created) return fail(std::move(created.error()));
  if (!created->contains("filePath") || !(*created)["filePath"].is_string()) return fail("备份创建失败");
  const fs::path archive_path((*created)["filePath"].get<std::string>());
  auto result = send_archive(app, archive_path, *to, code);
  std::error_code ec;
  // The archive was made only for this transfer, so it is removed whether sending worked or not. A
  // failed removal does not change the result.
  fs::remove(archive_path, ec);
  return result;
}

}  // namespace quorvi::backup::lan_transfer
