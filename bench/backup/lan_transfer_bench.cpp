// lan_transfer: the LAN transfer step alone, a 256 MiB incompressible archive from a
// sender process to a receiver process over 127.0.0.1, timed in the sender from the
// connection to the receiver's "OK". Floor, same run: a raw TCP copy of the same bytes
// over 127.0.0.1 plus AES-256-GCM encryption and decryption and two SHA-256 passes.
// Also each side's peak resident growth over the archive size.
//
// The program plays both sides itself: "receiver" starts a receiver and prints its
// reply, then its peak growth once the transfer is stored; "sender ARCHIVE DEVICE CODE"
// prints the transfer's time and its peak growth. Offers are fetched with a unicast
// probe on 127.0.0.1, so nothing is broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/lan_discovery.hpp"
#include "backup/lan_protocol.hpp"
#include "backup/lan_receiver.hpp"
#include "backup/lan_session.hpp"
#include "backup/lan_transfer.hpp"
#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "recording_app.hpp"
#include "support/isolated.hpp"
#include "support/proc_status.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi;
using Clock = std::chrono::steady_clock;

namespace {

// 256 << 20 is 268,435,456 bytes, a multiple of 8, so the eight-byte fill in main leaves no tail.
// The parent holds four buffers of this size, 1 GiB in all.
constexpr std::size_t kArchiveSize = std::size_t{256} << 20;
constexpr const char* kProgram = "lan_transfer_bench";

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Prints two lines that transfer_round depends on: the start reply as JSON, then the peak growth
// in KiB. The reply carries the pairing code the sender needs.
int receiver_role() {
  auto started = backup::lan_receiver::start_receiver();
  if (!started) return bench::die(kProgram, started.error());
  // The baseline is taken once the receiver is running, so its start-up memory is left out of the
  // growth.
  const long base = bench::status_kib("VmRSS");
  bench::reset_peak_rss();
  std::printf("%s\n", started->dump().c_str());
  // Standard output is a file here and so fully buffered. Without the flush the parent would not
  // see the reply until this process exits, and would give up after 10 s.
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  json status;
  // Polls until the transfer is stored, fails, or 120 s pass. A status with no "state" reads as an
  // empty string and keeps the loop going.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = backup::lan_session::receiver_status();
  } while (status.value("state", "") != "received" && status.value("state", "") != "error" && Clock::now() < deadline);
  // Read before stop_receiver, so that memory used by the teardown does not count as the
  // transfer's.
  const long peak = bench::status_kib("VmHWM");
  backup::lan_session::stop_receiver(true);
  if (status.value("state", "") != "received") return bench::die(kProgram, "receiver: " + status.dump());
  std::printf("%ld\n", peak - base);
  return 0;
}

// `device` is the offer found by probe_offer, passed on the command line as JSON text.
int sender_role(const char* archive, const char* device, const char* code) {
  auto to = backup::lan_transfer::read_receiver(json::parse(device));
  if (!to) return bench::die(kProgram, to.error());
  recording::RecordingApp app;
  const long base = bench::status_kib("VmRSS");
  bench::reset_peak_rss();
  // The clock covers the send_archive call alone; process start, parsing the offer and creating
  // the app handle stay outside it.
  const auto t0 = Clock::now();
  auto sent = backup::lan_transfer::send_archive(app, archive, *to, code);
  const double elapsed = micros_since(t0);
  if (!sent) return bench::die(kProgram, "sender: " + sent.error());
  // Time first, then KiB: transfer_round reads the two numbers in this order.
  std::printf("%.1f %ld\n", elapsed, bench::status_kib("VmHWM") - base);
  return 0;
}

// The receiver's offer, asked for on 127.0.0.1.
std::optional<json> probe_offer() {
  base::fs_util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // 200,000 microseconds: each recv gives up after 200 ms, so 50 unanswered attempts take about 10
  // s.
  timeval wait{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(backup::lan_protocol::kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      json{{"magic", "QUORVI_LAN_BACKUP"}, {"requestId", "bench"}, {"type", "discover"}, {"version", 3}}.dump();
  // The request goes out again on each attempt, since UDP may drop it or its answer. A datagram
  // that read_offer refuses also just leads to the next attempt.
  for (int attempt = 0; attempt < 50; ++attempt) {
    ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buffer[8192];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      if (auto device = backup::lan_discovery::read_offer(std::string_view(buffer, static_cast<std::size_t>(got)),
                                                       "127.0.0.1", "bench")) {
        return *device;
      }
    }
  }
  return std::nullopt;
}

// Waits for a child's first complete line, opening the file afresh on each try. Returns an empty
// string when the limit passes, which the caller's non-throwing parse turns into a value that is
// not an object.
std::string first_line(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    std::string line;
    // getline reaches end of file when the line has no newline yet, so a half-written line is read
    // again later rather than returned cut short.
    if (std::getline(in, line) && !in.eof()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A child ended by a signal has no exit code and is reported as 1, a failure like any other.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Round {
  double micros = 0;
  long sender_kib = 0;
  long receiver_kib = 0;
};

// One transfer between two fresh processes.
std::optional<Round> transfer_round(const std::string& self, const fs::path& root, const fs::path& archive) {
  const fs::path receiver_out = root / "receiver.out", sender_out = root / "sender.out";
  const pid_t receiver = bench::spawn_quiet({self, "receiver"}, receiver_out.string());
  // The reply's arrival shows that the receiver has started, so the probe is not sent before then.
  const json started = json::parse(first_line(receiver_out, std::chrono::seconds(10)), nullptr, false);
  const auto device = started.is_object() ? probe_offer() : std::nullopt;
  if (!device) {
    ::kill(receiver, SIGTERM);
    wait_child(receiver);
    return std::nullopt;
  }
  const pid_t sender =
      bench::spawn_quiet({self, "sender", archive.string(), device->dump(), started["pairingCode"].get<std::string>()},
                         sender_out.string());
  // Both children write to files, so neither can block on a full pipe while the other is waited
  // for. If the sender fails, the receiver may run on until its own 120 s deadline.
  const int sender_status = wait_child(sender);
  const int receiver_status = wait_child(receiver);
  if (sender_status != 0 || receiver_status != 0) return std::nullopt;
  Round round;
  std::ifstream(sender_out) >> round.micros >> round.sender_kib;
  std::ifstream in(receiver_out);
  // Skips the start reply; the growth is on the second line.
  std::string skip;
  std::getline(in, skip);
  in >> round.receiver_kib;
  return round;
}

// The raw TCP copy of `bytes` over 127.0.0.1 in pieces of 64 KiB, into `into`.
void tcp_copy(const std::string& bytes, std::string& into) {
  base::fs_util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into `at`
  // for the connect below.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener.get(), 1);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
  // Reading needs its own thread: the data far exceeds what socket buffers hold, so a single
  // thread would block in send for good.
  std::thread reader([&] {
    base::fs_util::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    std::size_t got = 0;
    // The size of `into` is the number of bytes expected, so the caller must size it beforehand.
    while (got < into.size()) {
      const ssize_t n = ::recv(conn.get(), into.data() + got, std::min<std::size_t>(65536, into.size() - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  base::fs_util::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::connect(out.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  // send may accept less than it is offered, so the offset moves by what was really taken.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(out.get(), bytes.data() + sent, std::min<std::size_t>(65536, bytes.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The thread uses `listener` and `into` by reference, so it must end before this function
  // returns.
  reader.join();
}

}  // namespace

int main(int argc, char** argv) {
  // The child roles are handled before anything else, so a child never creates a folder or an
  // archive of its own.
  if (argc == 2 && std::strcmp(argv[1], "receiver") == 0) return receiver_role();
  if (argc == 5 && std::strcmp(argv[1], "sender") == 0) return sender_role(argv[2], argv[3], argv[4]);

  const fs::path root = bench::isolated_root("lan-transfer");
  if (root.empty()) return bench::die(kProgram, "no private folder");
  // An absolute path to this program, so that starting the children does not depend on argv[0] or
  // the working directory.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path archive = root / "tmp" / "archive.zip";
  std::string bytes(kArchiveSize, '\0');
  {
    // Random bytes do not compress, and the fixed seed gives the same archive on every run.
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    if (auto r = base::fs_util::write_file_atomic(archive, bytes, 0600); !r) return bench::die(kProgram, r.error());
  }
  // The floor's buffers are made and touched once, outside the timing: the work it
  // stands for is the copy, the cipher and the digests, not page faults.
  const std::string key(32, 'k'), nonce(12, 'n');
  std::string cipher(kArchiveSize, '\1'), received(kArchiveSize, '\1'), plain(kArchiveSize, '\1');
  auto floor = [&] {
    const auto t0 = Clock::now();
    auto seal = base::crypto::Gcm::seal(key, nonce);
    (void)seal->update(bytes, cipher.data());
    // The tag does not cross the socket: both digests and the opening take it from memory, so the
    // copy carries the ciphertext only.
    const std::string tag = *seal->finish_seal();
    base::crypto::Sha256 sent;
    sent.update(cipher);
    sent.update(tag);
    tcp_copy(cipher, received);
    base::crypto::Sha256 got;
    got.update(received);
    got.update(tag);
    auto open = base::crypto::Gcm::open(key, nonce);
    (void)open->update(received, plain.data());
    if (!open->finish_open(tag) || sent.finish() != got.finish()) {
      std::exit(bench::die(kProgram, "the floor's copy differs"));
    }
    return micros_since(t0);
  };

  std::vector<double> floors, subjects;
  long sender_peak = 0, receiver_peak = 0;
  constexpr int kRounds = 5;
  // Six passes, with pass 0 dropped below, leave five samples, so each median is a measured value.
  // Floor and transfer alternate, so a slow spell on the machine tends to hit both.
  for (int r = 0; r <= kRounds; ++r) {
    const double f = floor();
    auto round = transfer_round(self, root, archive);
    if (!round) {
      bench::finish_run(-1, root);
      return bench::die(kProgram, "a transfer failed");
    }
    if (r == 0) continue;  // warm-up
    floors.push_back(f);
    subjects.push_back(round->micros);
    // Times are reported as medians but memory as the largest of the counted rounds, because the
    // limit is on the peak.
    sender_peak = std::max(sender_peak, round->sender_kib);
    receiver_peak = std::max(receiver_peak, round->receiver_kib);
  }
  const double archive_kib = static_cast<double>(kArchiveSize) / 1024;
  std::printf("# lan_transfer: subject %.1f us, floor %.1f us; peak growth sender %ld KiB, receiver %ld KiB\n",
              bench::median(subjects), bench::median(floors), sender_peak, receiver_peak);
  bench::print_ratio("lan_transfer", bench::median(subjects) / bench::median(floors), "<=", 1.5);
  // The worse side is judged. The archive is 262,144 KiB, so 2.2 allows a growth of about 576,717
  // KiB.
  bench::print_ratio("lan_transfer_rss", static_cast<double>(std::max(sender_peak, receiver_peak)) / archive_kib,
                     "<=", 2.2);
  std::fflush(stdout);
  bench::finish_run(-1, root);
  return 0;
}
