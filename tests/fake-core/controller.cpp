// The fake core's controller: HTTP/1.1 REST routes (absolute or origin form, keep-alive)
// and the WebSocket streams, on the Unix socket and the optional TCP port.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "fake_core.hpp"

namespace fake {
namespace {

using standin::After;
using standin::Request;
using standin::Stream;

// Each connection is served by a loop that reads a request, logs it and answers it, until a
// stream, a reply or the peer ends the connection. What is answered comes from World: a scripted
// reply or stream first, the built-in behaviour otherwise. A WebSocket request passes its stream
// and unread bytes to a Session, which sends frames and logs what the client sends. Log events
// carry the connection's number, so a test can follow one connection from "open" to "close".
std::atomic<long long> g_next_conn{0};
// Connections now open on each listener, raised on entry to serve_controller and lowered in its
// "close" event. They are atomic so that connections served at the same time can count.
std::atomic<int> g_open_unix{0};
std::atomic<int> g_open_tcp{0};

// In bytes. A payload of exactly this size is still logged.
constexpr size_t kMaxLoggedPayload = 4096;

std::string base64(const unsigned char* data, size_t size) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 20 bytes need 28 + 1. The resize drops the NUL again.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string websocket_accept(const std::string& key) {
  // The fixed GUID of the WebSocket standard. Clients check the hash of their key with it, so it
  // must stay exactly as it is.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// Builds an unmasked frame, as a server must send it. The first byte holds the FIN bit and the
// opcode, for example 0x81 for a complete text frame. The length takes the shortest of the three
// forms.
std::string frame(uint8_t first_byte, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2C.
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    // From 65536 bytes on, 127 announces a 64-bit length, also high byte first.
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

// The code goes first in two bytes, high byte first: 1000 gives 0x03 0xE8. Without a code the
// payload stays empty and a reason is ignored, since a reason may only follow a code.
std::string close_payload(const json& spec) {
  std::string p;
  if (spec.is_object() && spec.contains("code")) {
    const int code = spec["code"].get<int>();
    p.push_back(static_cast<char>((code >> 8) & 0xff));
    p.push_back(static_cast<char>(code & 0xff));
    p += spec.value("reason", std::string());
  }
  return p;
}

const char* opcode_name(int op) {
  switch (op) {
    case 0: return "continuation";
    case 1: return "text";
    case 2: return "binary";
    case 8: return "close";
    case 9: return "ping";
    case 10: return "pong";
    default: return "reserved";
  }
}

// Takes two digits per byte; a single digit left at the end is dropped. Text that does not start
// as a hex number makes stoi throw.
std::string hex_decode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A text payload `{"seq":N,"pad":"xxx"}` of exactly `size` bytes when it fits.
std::string numbered_payload(long long seq, size_t size) {
  std::string head = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
  // For seq 0 the head is 16 bytes and the tail 2, so a size of 200 gets 182 letters of padding.
  // Sizes up to 18 get none, and the payload is then 18 bytes, longer than a smaller size asked
  // for.
  if (head.size() + 2 < size) head.append(size - head.size() - 2, 'x');
  return head + "\"}";
}

json payload_log(std::string_view payload) {
  // A large payload is logged as null, not cut short, so a shortened text can't pass for the real
  // one.
  return payload.size() <= kMaxLoggedPayload ? json(std::string(payload)) : json(nullptr);
}

// One WebSocket session after the handshake. The core never reads its stream sockets:
// pings go unanswered and a Close frame is not echoed; the stream goes on until a write
// fails. What the client sends is still read here, only to log it.
class Session {
 public:
  // Stream and input are held by reference and must outlive the session. The input may already
  // hold frames that arrived together with the opening request.
  Session(Stream& stream, std::string& in, long long conn) : stream_(stream), in_(in), conn_(conn) {}

  bool ended() const { return ended_; }
  // A Close frame from the client sets this flag but does not end the session; that takes a failed
  // write, a failed read or end of file.
  bool saw_close() const { return saw_close_; }

  // Once the session has ended this does nothing, so callers may ignore the result and check
  // ended() later. A frame is logged only after its write succeeded, and a null log sends it
  // without an event.
  bool send(uint8_t first_byte, std::string_view payload, json log) {
    if (ended_) return false;
    if (!stream_.write_all(frame(first_byte, payload))) {
      ended_ = true;
      return false;
    }
    if (!log.is_null()) {
      log["event"] = "frame_out";
      log["conn"] = conn_;
      standin::log_event(std::move(log));
    }
    return true;
  }

  // Writes the bytes as given, so a script can send broken frames and push_frames can send many
  // frames in one write.
  bool send_raw(std::string_view bytes, json log) {
    if (ended_ || !stream_.write_all(bytes)) {
      ended_ = true;
      return false;
    }
    log["event"] = "frame_out";
    log["conn"] = conn_;
    standin::log_event(std::move(log));
    return true;
  }

  // Handles what arrives within the time; false once the connection has ended.
  bool pump(int timeout_ms) {
    // Frames already in the buffer are handled before waiting, or they would lie there until the
    // client sent something more.
    while (!ended_ && take_frame()) {
    }
    if (ended_) return false;
    // Silence is not an end: a timeout returns true. With 0 this just looks whether anything is
    // there.
    if (!stream_.readable(timeout_ms)) return true;
    char buf[65536];
    const long n = stream_.read_some(buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    // One read can bring several frames or part of one. A partial frame stays in the buffer for
    // the next call.
    while (!ended_ && take_frame()) {
    }
    return !ended_;
  }

  // pump() returns after its first read, so the time left is worked out again each round. Zero or
  // negative times return at once without reading.
  void pump_for(long long ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) return;
    }
  }

 private:
  // Parses one complete frame from the input, if there is one.
  bool take_frame() {
    // False means the frame is not complete yet. The buffer is left untouched in that case, so
    // parsing starts again from the first byte when more has arrived.
    if (in_.size() < 2) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
    const int op = b[0] & 0x0f;
    const bool masked = b[1] & 0x80;
    uint64_t len = b[1] & 0x7f;
    size_t at = 2;
    // The 7-bit length is either the size itself or a marker: 126 for two more bytes, 127 for
    // eight. The bytes 0x01 0x2C after 126 make 300.
    if (len == 126) {
      if (in_.size() < 4) return false;
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    // The four mask bytes sit between the length and the payload, so the payload starts four bytes
    // later in a masked frame.
    const size_t mask_at = at;
    if (masked) at += 4;
    if (in_.size() < at + len) return false;
    std::string payload = in_.substr(at, len);
    if (masked) {
      // The mask repeats every four bytes. It is read from the input buffer, so this has to come
      // before the frame is erased.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in_[mask_at + i % 4]);
    }
    in_.erase(0, at + len);

    json log = {{"event", "frame_in"},       {"conn", conn_},    {"opcode", opcode_name(op)},
                {"fin", (b[0] & 0x80) != 0}, {"masked", masked}, {"size", payload.size()}};
    if (op == 8) {
      // A Close may be empty; with two bytes or more it starts with the code, and the rest is the
      // reason.
      if (payload.size() >= 2) {
        log["code"] = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        log["reason"] = payload.substr(2);
      }
    } else {
      log["payload"] = payload_log(payload);
    }
    standin::log_event(std::move(log));

    if (op == 8) saw_close_ = true;
    return true;
  }

  Stream& stream_;
  std::string& in_;
  long long conn_;
  bool ended_ = false;
  bool saw_close_ = false;
};

// The first match wins, and a missing parameter gives the same empty text as an empty one. The "="
// in the comparison keeps "level" from matching "levels=".
std::string query_param(const std::string& query, const std::string& key) {
  std::stringstream ss(query);
  std::string part;
  while (std::getline(ss, part, '&')) {
    if (part.rfind(key + "=", 0) == 0) return standin::percent_decode(part.substr(key.size() + 1));
  }
  return {};
}

// The log levels in order; an empty level is the default, info. -1: not a level.
int log_rank(const std::string& level) {
  if (level == "debug") return 0;
  if (level == "info" || level.empty()) return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  if (level == "silent") return 4;
  return -1;
}

bool is_stream_path(const std::string& path) {
  return path == "/logs" || path == "/traffic" || path == "/memory" || path == "/connections";
}

bool wants_upgrade(const Request& request) {
  const std::string* upgrade = request.header("Upgrade");
  // A missing header or another spelling such as "WebSocket" is no upgrade, and the request is
  // served as plain HTTP.
  return upgrade && *upgrade == "websocket";  // the core compares the header exactly
}

// Sends the scripted frames of a stream; false once the connection has ended.
bool play_frames(Session& session, const json& frames) {
  // An entry is played in three steps: its delay, then the first kind of frame found in the order
  // below, then a look at the client's input. An entry with a delay alone is just a pause.
  for (const json& f : frames) {
    // The wait goes through the session, so frames that arrive meanwhile are logged when they
    // come.
    if (f.contains("delay_ms")) session.pump_for(f["delay_ms"].get<long long>());
    if (f.contains("text")) {
      const std::string t = f["text"].get<std::string>();
      session.send(0x81, t, {{"opcode", "text"}, {"payload", payload_log(t)}});
    } else if (f.contains("binary")) {
      const std::string t = f["binary"].get<std::string>();
      session.send(0x82, t, {{"opcode", "binary"}, {"size", t.size()}});
    } else if (f.contains("ping")) {
      session.send(0x89, f["ping"].get<std::string>(), {{"opcode", "ping"}});
    } else if (f.contains("pong")) {
      session.send(0x8A, f["pong"].get<std::string>(), {{"opcode", "pong"}});
    } else if (f.contains("close")) {
      const json& c = f["close"];
      json log = {{"opcode", "close"}};
      if (c.is_object() && c.contains("code")) {
        log["code"] = c["code"];
        log["reason"] = c.value("reason", std::string());
      }
      // Does not stop the playing: entries after a Close are still sent.
      session.send(0x88, close_payload(c), log);
    } else if (f.contains("raw")) {
      session.send_raw(f["raw"].get<std::string>(), {{"raw", true}});
    } else if (f.contains("raw_hex")) {
      session.send_raw(hex_decode(f["raw_hex"].get<std::string>()), {{"raw", true}});
    } else if (f.value("invalid", false)) {
      // A text frame with RSV1 set although no extension was agreed: a protocol error.
      session.send_raw(std::string("\xC1\x01"
                                   "a",
                                   3),
                       {{"raw", true}, {"invalid", true}});
    }
    // Logs what the client has sent so far. It also turns a failed send above, whose result was
    // ignored, into an early return.
    if (!session.pump(0)) return false;
  }
  return !session.ended();
}

void push_frames(Session& session, const json& push, long long conn) {
  // Without a count nothing is sent, but "push_done" is still logged.
  const long long count = push.value("count", 0LL);
  const size_t size = push.value("size", 200u);
  std::string batch;
  bool ok = true;
  for (long long i = 0; i < count && ok; ++i) {
    batch += frame(0x81, numbered_payload(i, size));
    // Frames are gathered up to 256 KiB, and the last batch goes out whatever its size. A payload
    // of 200 bytes makes a frame of 204, so a batch holds 1286 frames, or 262344 bytes.
    if (batch.size() >= (256u << 10) || i + 1 == count) {
      ok = session.send_raw(batch, {{"opcode", "batch"}, {"bytes", batch.size()}});
      batch.clear();
    }
  }
  // "ok" is false when a batch could not be written, and "count" is the number asked for, not the
  // number sent.
  standin::log_event({{"event", "push_done"}, {"conn", conn}, {"count", count}, {"size", size}, {"ok", ok}});
}

// A stream path asked without the upgrade: the same JSON lines as a chunked HTTP body,
// until a write fails.
void serve_http_stream(Stream& stream, const Request& request) {
  World& world = World::get();
  if (!stream.write_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
    return;
  const json interval = world.run_setting("stream_interval_ms");
  const long long every = interval.is_number() ? interval.get<long long>() : 1000;
  auto chunk = [&](const std::string& line) {
    // The size line is in hex and counts the line without its closing CRLF: 26 bytes give "1a".
    // Twenty characters hold the 16 digits of a 64-bit size, the CRLF and the NUL.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    return stream.write_all(std::string(size) + line + "\r\n");
  };
  // Taken on entry, so the stream starts with events logged after this point and not with older
  // ones.
  long long seq = world.log_position();
  for (long long i = 0;; ++i) {
    if (request.path == "/logs") {
      for (const json& event : world.logs_since(seq)) {
        if (!chunk(standin::to_json_text(event) + "\n")) return;
      }
      standin::sleep_ms(50);
      continue;
    }
    if (request.path == "/traffic" || i > 0) standin::sleep_ms(every);
    if (!chunk(standin::to_json_text(world.stream_frame(request.path, request.query, i)) + "\n")) return;
  }
}

// Serves a stream after its opening request; true when the client sent a Close frame.
bool serve_websocket(Stream& stream, std::string& in, const Request& request, long long conn) {
  World& world = World::get();
  const json script = world.stream_script(request.path);
  // A scripted handshake can take the place of the real one: "stall" never answers, an object is
  // played as an HTTP reply, and "close" ends the connection without a word. Any other value falls
  // through to the normal handshake.
  if (script.is_object() && script.contains("handshake")) {
    const json& h = script["handshake"];
    standin::log_event({{"event", "handshake_scripted"}, {"conn", conn}, {"handshake", h}});
    if (h == "stall") {
      standin::hold_until_closed(stream);
      return false;
    }
    if (h.is_object()) {
      if (standin::play_reply(stream, h, request) == After::hold) standin::hold_until_closed(stream);
      return false;
    }
    if (h == "close") return false;
  }
  // Checked before the upgrade, so an unknown level gets an HTTP error, not an open stream. A
  // missing level counts as info and passes.
  if (request.path == "/logs" && log_rank(query_param(request.query, "level")) < 0) {
    standin::play_reply(stream,
                        {{"status", 400},
                         {"headers", {{"Content-Type", "application/json"}}},
                         {"body", "{\"message\":\"Body invalid\"}\n"}},
                        request);
    return false;
  }
  const std::string* key = request.header("Sec-WebSocket-Key");
  if (!key) {
    standin::play_reply(stream, {{"status", 400}, {"body", "missing Sec-WebSocket-Key"}, {"connection_close", true}},
                        request);
    return false;
  }
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept(*key) + "\r\n\r\n";
  if (!stream.write_all(response)) return false;
  standin::log_event({{"event", "ws_open"}, {"conn", conn}, {"path", request.path}, {"query", request.query}});

  Session session(stream, in, conn);
  if (script.is_object()) {
    // Frames come before a push when a script has both, and a connection lost during the frames
    // skips the push.
    if (!play_frames(session, script.value("frames", json::array()))) return session.saw_close();
    if (script.contains("push")) push_frames(session, script["push"], conn);
  }
  // A stream given frames holds after them (closes, after a scripted Close frame, as a
  // server ends the connection after its Close); otherwise it goes on with the default frames.
  const bool scripted_frames = script.is_object() && (script.contains("frames") || script.contains("push"));
  // Holds whether any entry is a Close, wherever it stands in the list.
  bool scripted_close = false;
  if (script.is_object() && script.contains("frames")) {
    for (const json& f : script["frames"]) scripted_close = scripted_close || f.contains("close");
  }
  const std::string after_frames = scripted_close ? "close" : "hold";
  // An explicit "then" wins. Otherwise a script with "frames", even an empty list, holds or
  // closes, while one with just "interval_ms" goes on with the default frames at that pace.
  const std::string then =
      script.is_object() ? script.value("then", std::string(scripted_frames ? after_frames : "default")) : "default";
  if (then == "close") {
    // After its own Close a server waits for the client's before it closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Waits one second at most, in steps of 50 ms so the client's Close is noticed soon. With no
    // scripted Close it does not wait at all.
    while (scripted_close && !session.saw_close() && std::chrono::steady_clock::now() < deadline && session.pump(50)) {
    }
    return session.saw_close();
  }
  if (then == "default") {
    // The period comes from the script, then the run setting, then 1000 ms. For /connections an
    // "interval" in the query goes before all of them, if it is made of digits only.
    json interval = script.is_object() && script.contains("interval_ms") ? script["interval_ms"]
                                                                         : world.run_setting("stream_interval_ms");
    long long every = interval.is_number() ? interval.get<long long>() : 1000;
    if (request.path == "/connections") {
      const std::string asked = query_param(request.query, "interval");
      if (!asked.empty() && std::all_of(asked.begin(), asked.end(), ::isdigit)) every = std::stoll(asked);
    }
    if (request.path == "/logs") {
      // Only log events make frames: a quiet core sends nothing.
      const int wanted = log_rank(query_param(request.query, "level"));
      long long seq = world.log_position();
      while (!session.ended()) {
        for (const json& event : world.logs_since(seq)) {
          // With level=warning the rank wanted is 2, so info (1) and debug (0) are dropped. An
          // event of an unknown type ranks -1 and is never sent.
          if (log_rank(event.value("type", std::string())) < wanted) continue;
          const std::string payload = standin::to_json_text(event) + "\n";
          if (!session.send(0x81, payload, {{"opcode", "text"}, {"payload", payload_log(payload)}})) break;
        }
        // The pause between two looks at the log also reads from the client, which is how a closed
        // connection is noticed while the core is quiet.
        session.pump_for(50);
      }
      return session.saw_close();
    }
    // The traffic stream's first frame comes after one period, the others' at once.
    if (request.path == "/traffic") session.pump_for(every);
    for (long long i = 0; !session.ended(); ++i) {
      const std::string payload = standin::to_json_text(world.stream_frame(request.path, request.query, i)) + "\n";
      if (!session.send(0x81, payload, {{"opcode", "text"}, {"payload", payload_log(payload)}})) break;
      // The period is spent reading, so a Close from the client is logged at once and a lost
      // connection ends the wait early.
      session.pump_for(every);
    }
    return session.saw_close();
  }
  // Holding: nothing more is sent, but input is still read and logged. The client's Close alone
  // does not end this; the connection has to end.
  while (session.pump(1000)) {
  }
  return session.saw_close();
}

bool authorized(const Request& request) {
  // Read for every request, so a changed secret holds from the next one on. An empty or missing
  // secret lets everything in; otherwise either the Bearer header or the "token" parameter is
  // enough.
  const json tcp = World::get().run_setting("tcp_controller");
  const std::string secret = tcp.is_object() ? tcp.value("secret", std::string()) : std::string();
  if (secret.empty()) return true;
  const std::string* auth = request.header("Authorization");
  if (auth && *auth == "Bearer " + secret) return true;
  return query_param(request.query, "token") == secret;
}

}  // namespace

namespace {

// The delay test of a node listed under `dial`: a real connection from this process to
// the node's server, open while the delay passes, closed about 200 ms after the answer
// (`close_later`). Only loopback and this namespace's own interface addresses are
// dialled, so a test never reaches outside its machine or namespace.
bool dial_allowed(const std::string& host) {
  in_addr want{};
  // Accepts only a dotted IPv4 address, so a host name is refused here and never looked up.
  if (inet_pton(AF_INET, host.c_str(), &want) != 1) return false;
  if ((ntohl(want.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
    // Both addresses are in network byte order and can be compared as they are. An interface may
    // have no address, hence the null check.
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == want.s_addr;
  }
  freeifaddrs(list);
  return found;
}

// Returns the connected descriptor, still open, which the caller has to close, or -1 when the
// target was refused or the connection failed.
int dial_for_delay(const json& plan) {
  const std::string target = plan["target"].get<std::string>();
  const auto colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  json entry{{"event", "dial"}, {"node", plan["node"]}, {"target", target}};
  if (!dial_allowed(host) || port <= 0 || port > 65535) {
    entry["refused"] = true;
    standin::log_event(std::move(entry));
    return -1;
  }
  std::string error;
  const int fd = standin::connect_tcp(host, port, 3000, &error);
  entry["ok"] = fd >= 0;
  if (fd < 0) entry["error"] = error;
  standin::log_event(std::move(entry));
  // The delay passes after a failed connection too; just a refused target returns at once.
  standin::sleep_ms(plan["delay"].get<long long>());
  return fd;
}

// The descriptor now belongs to the detached thread, so the connection loop goes on without
// waiting. A negative value, meaning nothing was dialled, is ignored.
void close_later(int fd) {
  if (fd < 0) return;
  std::thread([fd] {
    standin::sleep_ms(200);
    ::close(fd);
  }).detach();
}

}  // namespace

void serve_controller(int fd, const char* listener) {
  const bool tcp = std::string_view(listener) == "tcp";
  std::atomic<int>& counter = tcp ? g_open_tcp : g_open_unix;
  // The first connection gets number 1.
  const long long conn = ++g_next_conn;
  standin::log_event({{"event", "open"}, {"conn", conn}, {"listener", listener}, {"open", ++counter}});
  World& world = World::get();
  auto stream = std::make_unique<Stream>(fd);
  // Lives as long as the connection: bytes read past one request are the start of the next, or of
  // the first WebSocket frames.
  std::string buffer;
  bool close_frame = false;
  // Stands when reading ends without a request and is neither a timeout nor malformed input.
  std::string ended_by = "peer";
  for (;;) {
    // Asked again for each request, so a changed setting takes effect on connections already open.
    const json idle = world.run_setting("idle_close_ms");
    standin::Request request;
    const standin::ReadResult read =
        standin::read_request(*stream, buffer, request, idle.is_number() ? idle.get<int>() : -1);
    if (read == standin::ReadResult::timeout) {
      ended_by = "idle";
      break;
    }
    if (read == standin::ReadResult::malformed) {
      ended_by = "malformed";
      break;
    }
    if (read != standin::ReadResult::request) break;
    // Logged before the secret is checked, so refused requests show up as well.
    json entry = request.to_log();
    entry["event"] = "request";
    entry["conn"] = conn;
    entry["listener"] = listener;
    standin::log_event(std::move(entry));

    // Only the TCP listener asks for the secret. After a 401 the connection stays usable if the
    // reply allows it, and the client can try again on it.
    if (tcp && !authorized(request)) {
      if (standin::play_reply(*stream, {{"status", 401}, {"json", {{"message", "Unauthorized"}}}}, request) !=
          After::keep) {
        ended_by = "server";
        break;
      }
      continue;
    }
    if (is_stream_path(request.path) && wants_upgrade(request)) {
      // Once the session is over the bytes are no longer HTTP, so the loop ends whatever the
      // result.
      close_frame = serve_websocket(*stream, buffer, request, conn);
      ended_by = "websocket";
      break;
    }
    // /connections without an upgrade is left to the ordinary replies below, and so is any method
    // other than GET on the other stream paths.
    if (is_stream_path(request.path) && request.path != "/connections" && request.method == "GET") {
      serve_http_stream(*stream, request);
      ended_by = "server";
      break;
    }
    world.note_delay_test(request);
    // A scripted reply takes precedence over both the dial and the built-in answer, so a scripted
    // delay test opens no connection.
    const std::optional<json> scripted = world.scripted(request);
    int dialled = -1;
    if (!scripted) {
      // This blocks for the node's delay, so the answer below goes out only after the delay has
      // passed.
      if (auto plan = world.dial_plan(request)) dialled = dial_for_delay(*plan);
    }
    const json reply = scripted ? *scripted : world.builtin(request);
    standin::log_event({{"event", "response"},
                        {"conn", conn},
                        {"scripted", scripted.has_value()},
                        {"status", reply.value("status", 200)}});
    const After after = standin::play_reply(*stream, reply, request);
    // Started before a held reply, which would otherwise keep the dialled connection open until
    // the client leaves.
    close_later(dialled);
    if (after == After::hold) standin::hold_until_closed(*stream);
    if (after != After::keep) {
      // After a held reply the client is the one who ended the connection.
      ended_by = after == After::hold ? "peer" : "server";
      break;
    }
  }
  // Logged before the descriptor closes, so a client that sees EOF finds the line.
  standin::log_event({{"event", "close"},
                      {"conn", conn},
                      {"listener", listener},
                      {"open", --counter},
                      {"close_frame", close_frame},
                      {"ended_by", ended_by}});
  stream.reset();
}

}  // namespace fake
