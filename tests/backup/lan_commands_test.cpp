// The LAN transfer between two headless drivers over 127.0.0.1: the receiver in a
// second installation, offers fetched with a unicast probe (nothing is broadcast), wrong
// codes and their limit, a transfer with its progress, and the restore of what arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "support/compat_driver.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends a discover request to the receiver's discovery port (the one this test run moved
// it to) on 127.0.0.1; the offer, or none within `wait`.
std::optional<json> probe(const json& request, std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The wait is split into seconds and microseconds: 600 ms becomes 0 s and 600000 us. A wait of 0
  // must not be passed, because a zero timeout lets recv block without end.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The environment variable must be set before this runs; there is no default port.
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::getenv("QUORVI_TEST_LAN_DISCOVERY_PORT"))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string text = request.dump();
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buffer[8192];
  // One datagram is one offer, and anything beyond the buffer would be cut off and fail to parse.
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  // A timeout returns -1 and is reported as no offer, which is how the tests observe a receiver
  // that stays silent.
  if (got <= 0) return std::nullopt;
  return json::parse(std::string(buffer, static_cast<std::size_t>(got)));
}

// The defaults form a request the receiver answers; the tests change one value at a time to see
// what it ignores.
json discover_request(const char* magic = "QUORVI_LAN_BACKUP", json version = 3) {
  return json{{"magic", magic}, {"requestId", "probe-1"}, {"type", "discover"}, {"version", version}};
}

// The device object the page would pass on, from an offer.
json device_from(const json& offer) {
  // The offer does not supply the address, so loopback is filled in. The offer's deviceId and
  // deviceName are passed on as id and name.
  return json{{"address", "127.0.0.1"},  {"deviceType", offer["deviceType"]}, {"hostName", offer["hostName"]},
              {"id", offer["deviceId"]}, {"name", offer["deviceName"]},       {"platform", offer["platform"]},
              {"port", offer["port"]},   {"publicKey", offer["publicKey"]},   {"sessionId", offer["sessionId"]}};
}

// Gives the second driver its own home and XDG directories, so that the two installations share no
// profiles, settings or backups although they run on one machine.
DriverOptions installation_b() {
  const fs::path root = env().root / "b";
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);
  DriverOptions o;
  o.env = {{"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()}};
  return o;
}

// Returns six digits that are sure to differ from the given code, even when that code is all
// zeros.
std::string wrong_code(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

TEST(LanBackup, PairTransferAndRestore) {
  // Installation A: one profile, active.
  ASSERT_EQ(run_compat({method_line("saveSubscription", R"(["local:x","proxies: []\n","Home",null])"),
                        method_line("saveSubscription", R"(["local:y","proxies: []\n","Work",null])"),
                        method_line("setSetting", R"(["active_config","quorvi-db://Home.yaml"])")})
                .replies()
                .size(),
            3u);
  // The receiver must stay one running process for the whole test, since its pairing code, session
  // and received file are followed from call to call.
  CompatDriver b(installation_b());
  const json started = json::parse(b.call("backupLanStartReceiver", "[]"))["ok"];
  const std::string code = started["pairingCode"];
  const auto port = started["port"].get<int>();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(started["deviceName"], "Quorvi · " + started["hostName"].get<std::string>());
  EXPECT_EQ(b.call("backupLanStatus", "[]"), R"({"ok":{"status":{"pairingCode":")" + code + R"(","port":)" +
                                                 std::to_string(port) + R"(,"state":"waiting"},"success":true}})");
  // Nothing has arrived yet, so a restore is refused without disturbing the waiting receiver.
  EXPECT_EQ(b.call("backupLanRestoreReceived", "[]"), R"({"err":"当前没有待导入的备份"})");

  auto offer = probe(discover_request());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->size(), 12u);
  EXPECT_EQ((*offer)["requestId"], "probe-1");
  // 32 key bytes in Base64 take 44 characters, padding included.
  EXPECT_EQ((*offer)["publicKey"].get<std::string>().size(), 44u);
  // The older magic word is still answered, and the offer repeats the word that was asked with.
  auto legacy = probe(discover_request("PERNWICK_LAN_BACKUP"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)["magic"], "PERNWICK_LAN_BACKUP");
  // Only the integer 3 is accepted: 3.0 and the text "3" get no answer either. Silence can be told
  // only by waiting, so each of these costs the full second.
  for (const json& version : {json(2), json(3.0), json("3")}) {
    EXPECT_FALSE(probe(discover_request("QUORVI_LAN_BACKUP", version), std::chrono::milliseconds(1000)))
        << version.dump();
  }

  CompatDriver a;
  const json device = device_from(*offer);
  const std::string wrong = wrong_code(code);
  // The same wrong code is sent three times. Two tries are answered as wrong and leave the code in
  // place, which the status check between them and the third confirms; the third uses up the
  // limit.
  const std::string send_wrong = json::array({device, "FULL_BACKUP", wrong}).dump();
  EXPECT_EQ(a.call("backupLanSend", send_wrong), R"({"err":"配对码错误，请重新输入"})");
  EXPECT_EQ(a.call("backupLanSend", send_wrong), R"({"err":"配对码错误，请重新输入"})");
  EXPECT_NE(b.call("backupLanStatus", "[]").find(R"("pairingCode":")" + code + "\""), std::string::npos);
  EXPECT_EQ(a.call("backupLanSend", send_wrong), R"({"err":"配对码错误次数过多，请重新搜索并输入新的配对码"})");
  // Reaching the limit gives the receiver a new code and a new session, but it goes on waiting on
  // the same port.
  const json renewed = json::parse(b.call("backupLanStatus", "[]"))["ok"]["status"];
  EXPECT_EQ(renewed["port"], port);
  EXPECT_EQ(renewed["state"], "waiting");
  const std::string new_code = renewed["pairingCode"];
  // The old device with the new code: its session is gone.
  EXPECT_EQ(a.call("backupLanSend", json::array({device, "FULL_BACKUP", new_code}).dump()),
            R"({"err":"接收设备会话已失效，请重新搜索"})");
  // The sender keeps no archive of its own after a refused send.
  EXPECT_TRUE(fs::is_empty(app_data_dir() / "backups"));
  // Drops the events of the failed tries, so that the progress checked below belongs to the one
  // successful transfer.
  a.take_events();

  // A new offer is needed because the old one carries the session that ended with the code.
  auto fresh = probe(discover_request());
  ASSERT_TRUE(fresh);
  const std::string reply = a.call("backupLanSend", json::array({device_from(*fresh), "FULL_BACKUP", new_code}).dump());
  const json sent = json::parse(reply);
  ASSERT_TRUE(sent.contains("ok")) << reply;
  const std::uint64_t n = sent["ok"]["sent"];
  EXPECT_EQ(reply, R"({"ok":{"sent":)" + std::to_string(n) + R"(,"success":true}})");
  const auto events = a.take_events();
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& line : events) {
    const json e = json::parse(line);
    ASSERT_EQ(e["event"], "backup-lan-progress");
    const std::uint64_t s = e["payload"]["sent"];
    // Progress comes at least once per 64 KiB. The numbers are unsigned, so a count that went
    // backwards would wrap to a huge difference and fail here as well.
    EXPECT_LE(s - last, 65536u);
    // This percentage rounds down: 2 of 3 would be 66, where the rounding progress payload gives
    // 67.
    EXPECT_EQ(e["payload"]["percentage"], s * 100 / n);
    last = s;
  }
  EXPECT_EQ(events.back(), R"({"event":"backup-lan-progress","payload":{"percentage":100,"sent":)" + std::to_string(n) +
                               R"(,"total":)" + std::to_string(n) + "}}");
  EXPECT_TRUE(fs::is_empty(app_data_dir() / "backups"));

  const json status = json::parse(b.call("backupLanStatus", "[]"))["ok"]["status"];
  // Both drivers run on the same host, so the sender's name equals the device name the receiver
  // reported for itself.
  EXPECT_EQ(status, (json{{"progress", 100},
                          {"senderDeviceType", "desktop"},
                          {"senderName", started["deviceName"]},
                          {"senderPlatform", "linux"},
                          {"size", n},
                          {"state", "received"}}));
  const fs::path backups = env().root / "b" / "data" / "com.wexo318.quorvi.desktop" / "backups";
  fs::path received;
  for (const auto& entry : fs::directory_iterator(backups)) {
    // The rest of the file name is not known in advance, so the archive is found by its prefix.
    if (entry.path().filename().string().starts_with("lan_received_")) received = entry.path();
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(file_mode(received), 0600u);
  // The count of bytes sent is 16 more than the size of the stored archive, because the encrypted
  // stream is longer than its content.
  EXPECT_EQ(fs::file_size(received), n - 16);
  // A receiver that holds a finished backup no longer answers searches.
  EXPECT_FALSE(probe(discover_request(), std::chrono::milliseconds(600)));

  const std::string restored = b.call("backupLanRestoreReceived", "[]");
  // Two restored items match the two profiles saved in installation A, and the active one comes
  // along.
  EXPECT_NE(restored.find(R"("stats":{"errors":[],"failed":0,"restored":2},"success":true)"), std::string::npos)
      << restored;
  EXPECT_NE(restored.find(R"("activeConfig":"quorvi-db://Home.yaml")"), std::string::npos) << restored;
  // A restore uses up the received backup: the status returns to idle, the file is gone and a
  // second restore finds nothing. Stopping the receiver still succeeds afterwards.
  EXPECT_EQ(b.call("backupLanStatus", "[]"), R"({"ok":{"status":{"state":"idle"},"success":true}})");
  EXPECT_FALSE(fs::exists(received));
  EXPECT_EQ(b.call("backupLanRestoreReceived", "[]"), R"({"err":"当前没有待导入的备份"})");
  EXPECT_EQ(b.call("backupLanStopReceiver", "[]"), R"({"ok":{"success":true}})");
  a.finish();
  b.finish();
}

// Runs a separate Node implementation of the sender, so the receiver is checked against something
// other than its own code. `kase` picks how that peer behaves, and the result is what it printed,
// one JSON string per line.
std::vector<std::string> peer_send(const json& offer, const std::string& code, const std::string& kase) {
  auto r = test::run({"/usr/bin/node", source_path("tests/backup/lan_peer.mjs").string(), "send", "127.0.0.1",
                      std::to_string(offer["port"].get<int>()), offer["publicKey"], offer["sessionId"], code, kase},
                     {.input = {}, .env = {}, .timeout = std::chrono::milliseconds(20000), .cwd = {}});
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    // Output that does not end in a line break still yields its last line.
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(json::parse(r.out.substr(start, end - start)).get<std::string>());
    start = end + 1;
  }
  return lines;
}

// The status once it stops changing for a moment (a refused or failed transfer ends
// shortly after the peer's last line).
json settled_status(CompatDriver& b) {
  // Starts as null, which no status equals, so at least two polls are made. The status counts as
  // settled when two polls in a row agree; after 50 polls, about five seconds of waiting, the
  // latest is returned as it is.
  json last;
  for (int i = 0; i < 50; ++i) {
    const json now = json::parse(b.call("backupLanStatus", "[]"))["ok"]["status"];
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

TEST(LanBackup, IndependentPeerMeetsEveryReceiverRule) {
  CompatDriver b(installation_b());
  const json started = json::parse(b.call("backupLanStartReceiver", "[]"))["ok"];
  const std::string code = started["pairingCode"];
  auto offer = probe(discover_request());
  ASSERT_TRUE(offer);
  const json waiting = settled_status(b);
  // One misbehaviour, the lines the peer should see, and the status the receiver should show
  // afterwards.
  struct Row {
    std::string kase;
    std::vector<std::string> peer;
    json status;  // null: unchanged
  };
  // The first four are refused on the header, before READY, and leave the status as it was. The
  // later ones end the transfer with an error status. An overlong header gets no reply at all,
  // just a closed connection, yet is still recorded as an error.
  const std::vector<Row> rows = {
      {"size", {"ERROR 备份大小无效", "closed"}, nullptr},
      {"version2", {"ERROR 协议版本不兼容", "closed"}, nullptr},
      {"stale_session", {"ERROR 接收设备会话已失效，请重新搜索", "closed"}, nullptr},
      {"short_key", {"ERROR 无效的传输加密参数", "closed"}, nullptr},
      {"tamper",
       {"READY", "ERROR 接收会话已失效或备份已损坏", "closed"},
       json{{"error", "接收会话已失效或备份已损坏"}, {"state", "error"}}},
      {"wrong_sha",
       {"READY", "ERROR SHA-256 校验失败", "closed"},
       json{{"error", "SHA-256 校验失败"}, {"state", "error"}}},
      {"halfway", {"READY", "closed"}, json{{"error", "连接提前断开"}, {"state", "error"}}},
      {"long_header", {"closed"}, json{{"error", "协议头过长"}, {"state", "error"}}},
  };
  // Carried from row to row, because a refusal before READY must leave whatever status the
  // previous row set.
  json expected = waiting;
  for (const auto& row : rows) {
    // All rows reuse one offer and code, so each also shows that the failure before it did not end
    // the session.
    EXPECT_EQ(peer_send(*offer, code, row.kase), row.peer) << row.kase;
    if (!row.status.is_null()) expected = row.status;
    EXPECT_EQ(settled_status(b), expected) << row.kase;
  }
  const fs::path backups = env().root / "b" / "data" / "com.wexo318.quorvi.desktop" / "backups";
  EXPECT_TRUE(fs::is_empty(backups));
  // After all those failures a proper transfer in the older form still goes through on the same
  // session, and none of them left a partial file behind.
  EXPECT_EQ(peer_send(*offer, code, "legacy"), (std::vector<std::string>{"READY", "OK", "closed"}));
  EXPECT_EQ(settled_status(b)["state"], "received");
  b.finish();
}

TEST(LanBackup, IndependentPeerReceivesAndDecrypts) {
  ASSERT_EQ(
      run_compat({method_line("saveSubscription", R"(["local:x","proxies: []\n","Home",null])")}).replies().size(), 1u);
  const fs::path out = env().root / "peer.zip";
  // The roles are turned round: the Node peer receives and our driver sends. The peer runs in the
  // background and first prints its port, key and session, which must be read before anything can
  // be sent.
  Child peer({"/usr/bin/node", source_path("tests/backup/lan_peer.mjs").string(), "receive", "123456", out.string()});
  auto first = peer.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  const json facts = json::parse(*first);
  // These four fields are enough to send; names and platform from a real offer are not needed.
  const json device{{"address", "127.0.0.1"},
                    {"port", facts["port"]},
                    {"publicKey", facts["publicKey"]},
                    {"sessionId", facts["sessionId"]}};
  auto sent = run_compat({method_line("backupLanSend", json::array({device, "FULL_BACKUP", "123456"}).dump())});
  EXPECT_NE(sent.replies()[0].find(R"("success":true)"), std::string::npos) << sent.replies()[0];
  auto verdict = peer.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(verdict);
  // The peer judges the transfer itself, reporting on the pairing proof and on the checksum of
  // what it decrypted.
  EXPECT_EQ(json::parse(*verdict)["proof"], true);
  EXPECT_EQ(json::parse(*verdict)["sha"], true);
  // Python's own ZIP reader opens the decrypted file, so the archive format is checked by a third
  // implementation.
  auto meta = test::run({"/usr/bin/python3", "-c",
                         "import "
                         "json,sys,zipfile;print(json.loads(zipfile.ZipFile(sys.argv[1]).read('enhanced_backup_"
                         "metadata.json'))['backupType'])",
                         out.string()});
  EXPECT_EQ(meta.out, "FULL_BACKUP\n") << meta.err;
  EXPECT_TRUE(fs::is_empty(app_data_dir() / "backups"));
}

// A receiver that says READY and then reads nothing, with a small receive buffer: the
// sender's writes block until its write limit ends the send.
TEST(LanBackup, AStalledReceiverEndsTheSendAtTheWriteLimit) {
  // The padding goes into YAML comment lines, so the profile stays valid however random the text
  // is.
  std::string text = "x-pad:\n";
  // Random bytes in Base64 keep the profile incompressible (and under the 16 MiB a
  // profile may hold).
  std::string random(10 * 1024 * 1024, '\0');
  // Fills the buffer eight bytes at a time from two calls, since one call to std::rand gives fewer
  // than 64 bits. It has no need to be unpredictable, only hard to compress.
  for (std::size_t i = 0; i < random.size(); i += 8) {
    const std::uint64_t v = (static_cast<std::uint64_t>(std::rand()) << 32) ^ static_cast<std::uint64_t>(std::rand());
    std::memcpy(random.data() + i, &v, std::min<std::size_t>(8, random.size() - i));
  }
  const std::string encoded = base::base64::encode(random);
  // 10 MiB becomes 13981016 characters of Base64, split into 183961 lines with five extra
  // characters each. With the first line that makes 14900828 bytes, below the 16777216 of the
  // limit.
  for (std::size_t i = 0; i < encoded.size(); i += 76) text += "  # " + encoded.substr(i, 76) + "\n";
  ASSERT_NE(run_compat({method_line("saveSubscription", json::array({"local:x", text, "Big", nullptr}).dump())})
                .replies()[0]
                .find("\"success\":true"),
            std::string::npos);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before listening, so that the accepted connection takes over the small buffer. A large one
  // could swallow more of the archive before the sender's writes block.
  int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  // Limits the wait in accept: if the sender never connects, the thread ends after 90 s and the
  // join below does not hang.
  timeval limit{90, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::atomic<bool> done{false};
  // `done` is captured by reference, which holds because the thread is joined before the variable
  // goes out of scope.
  std::thread peer([listener, &done] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char c = 0;
    // Reads one byte at a time so that it stops exactly at the end of the header line and takes
    // nothing of the data behind it.
    while (::recv(conn, &c, 1, 0) == 1 && c != '\n') {
    }
    ::send(conn, "READY\n", 6, MSG_NOSIGNAL);
    // Reads nothing more until the sender has given up.
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(conn);
  });
  // The key and session are made up. This peer checks neither, so they only need a form the sender
  // accepts.
  const json device{{"address", "127.0.0.1"},
                    {"port", ntohs(at.sin_port)},
                    {"publicKey", base::base64::encode(std::string(32, '\x09'))},
                    {"sessionId", std::string(32, 'a')}};
  const auto started = std::chrono::steady_clock::now();
  // The driver may run for 120 s, twice the write limit, so that the sender's own limit ends the
  // call and not the harness.
  auto run =
      run_compat({method_line("backupLanSend", json::array({device, "CONFIG_ONLY", "123456"}).dump())},
                 {.args = {}, .prefix = {}, .env = {}, .timeout = std::chrono::milliseconds(120000), .program = {}});
  const auto took = std::chrono::steady_clock::now() - started;
  // Must come before the join, since the peer thread loops until it sees this flag.
  done = true;
  peer.join();
  ::close(listener);
  // Asserted only after the join: a failed ASSERT leaves the function at once, and destroying a
  // thread that is still joinable ends the whole test program.
  ASSERT_EQ(run.replies().size(), 1u);
  EXPECT_EQ(run.replies()[0], R"x({"err":"传输超时：对方 60 秒内没有接收数据"})x");
  // One second below the 60 the message names, to allow for timer differences; a send that failed
  // early for another reason would be far shorter.
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_TRUE(fs::is_empty(app_data_dir() / "backups"));
}

}  // namespace
}  // namespace quorvi::test
