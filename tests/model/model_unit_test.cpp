// Enum and argument readers, the plugin error texts, and the handshake key generator.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/models/enums.hpp"
#include "plugin/models/error.hpp"
#include "plugin/models/records.hpp"
#include "plugin/models/ws.hpp"

using namespace quorvi::plugin::models;
using nlohmann::json;

namespace {

// Reads `value` as E and answers the written text, or "error: ..." .
template <class E>
std::string roundtrip(const json& value) {
  // Success and failure both come back as one string, so a table row can hold either; the "error:
  // " prefix keeps a failure from passing for an enum text.
  auto r = read_enum<E>(value);
  if (!r) return "error: " + r.error();
  return std::string(to_text(*r));
}

}  // namespace

// Each row sends a JSON value through read_enum and to_text, so it pins both what is accepted and
// what is written back: "debug" goes in and "DEBUG" comes out. Refused rows pin the whole error
// text, including the order in which the variants are listed.
TEST(EnumReaders, AcceptedSpellingsAndErrors) {
  // Five levels in two spellings give ten variants. Matching is exact, so `Debug`, which is
  // neither `DEBUG` nor `debug`, is refused.
  const std::string ten_levels =
      "error: unknown variant `Debug`, expected one of `DEBUG`, `INFO`, `WARNING`, `ERROR`, `SILENT`, `debug`, "
      "`info`, `warning`, `error`, `silent`";
  struct Case {
    std::string got, want;
  };
  // ClashMode also reads an object with one key and a null value as that variant, while LogLevel
  // refuses such a map. With the keys `a` and `b` the error is about the unknown name `a`, not
  // about the number of keys.
  const Case cases[] = {
      {roundtrip<LogLevel>("debug"), "DEBUG"},
      {roundtrip<LogLevel>("DEBUG"), "DEBUG"},
      {roundtrip<LogLevel>("silent"), "SILENT"},
      {roundtrip<LogLevel>("Debug"), ten_levels},
      {roundtrip<LogLevel>(5), "error: invalid type: integer `5`, expected enum LogLevel"},
      {roundtrip<LogLevel>(json::object({{"debug", nullptr}})), "error: invalid type: map, expected enum LogLevel"},
      {roundtrip<FindProcessMode>("off"), "Off"},
      {roundtrip<FindProcessMode>("OFF"),
       "error: unknown variant `OFF`, expected one of `Strict`, `Always`, `Off`, `strict`, `always`, `off`"},
      {roundtrip<TunStack>("gVisor"), "gVisor"},
      {roundtrip<TunStack>("mixed"), "error: invalid tun stack"},
      {roundtrip<TunStack>(true), "error: invalid type: boolean `true`, expected a string"},
      {roundtrip<ClashMode>(json::object({{"global", nullptr}})), "global"},
      {roundtrip<ClashMode>(json::object({{"global", 1}})), "error: invalid type: map, expected enum ClashMode"},
      {roundtrip<ClashMode>(json::object({{"a", nullptr}, {"b", nullptr}})),
       "error: unknown variant `a`, expected one of `rule`, `global`, `direct`"},
      {roundtrip<ClashMode>("Rule"), "error: unknown variant `Rule`, expected one of `rule`, `global`, `direct`"},
      {roundtrip<ProviderType>("Remote"), "error: unknown variant `Remote`, expected `Proxy` or `Rule`"},
      {roundtrip<CoreUpdaterChannel>("alpha"), "alpha"},
      {roundtrip<CoreUpdaterChannel>("Release"),
       "error: unknown variant `Release`, expected one of `release`, `alpha`, `auto`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The text form of a level is lower case whichever spelling was read.
  EXPECT_EQ(level_query_text(*read_log_level_arg("DEBUG")), "debug");
  // The reader's result is dereferenced unchecked here, so use only spellings it accepts.
  EXPECT_EQ(level_query_text(*read_log_level_arg("warning")), "warning");
  EXPECT_EQ(channel_query_text(*read_core_updater_channel_arg("auto")), "auto");
}

// from_text has no failure: a text it does not know becomes Kind::Other and text() still returns
// it. Matching is case-sensitive, and the two types differ: ConnectionType knows "ShadowSocks" and
// ProxyType knows "Shadowsocks", so each sees the other's spelling as Other.
TEST(EnumReaders, OpenEnumsKeepUnknownTextsAndEachListItsSpelling) {
  EXPECT_EQ(ConnectionType::from_text("ShadowSocks").kind, ConnectionType::Kind::ShadowSocks);
  EXPECT_EQ(ProxyType::from_text("ShadowSocks").kind, ProxyType::Kind::Other);
  EXPECT_EQ(ProxyType::from_text("ShadowSocks").text(), "ShadowSocks");
  EXPECT_EQ(ProxyType::from_text("Shadowsocks").kind, ProxyType::Kind::Shadowsocks);
  EXPECT_EQ(ConnectionType::from_text("Shadowsocks").kind, ConnectionType::Kind::Other);
  EXPECT_EQ(ProxyType::from_text("Http").kind, ProxyType::Kind::Http);
  EXPECT_EQ(ConnectionType::from_text("HTTP").kind, ConnectionType::Kind::HTTP);
  // The empty text takes the same path as an unknown one and comes back empty.
  EXPECT_EQ(ProxyType::from_text("").kind, ProxyType::Kind::Other);
  EXPECT_EQ(ProxyType::from_text("").text(), "");
  EXPECT_EQ(RuleType::from_text("NOT").kind, RuleType::Kind::NOT);
  EXPECT_EQ(DNSMode::from_text("fake-ip").kind, DNSMode::Kind::FakeIp);
  EXPECT_EQ(Network::from_text("quic").text(), "quic");
}

TEST(PluginError, EveryCaseText) {
  struct Case {
    Error error;
    const char* text;
  };
  // One row per error kind, 18 in all. A new kind needs a row here and a higher count below.
  const Case cases[] = {
      {Error::io("missing socket path"), "I/O error: missing socket path"},
      {Error::request("error sending request for url (http://localhost/version)"),
       "error sending request for url (http://localhost/version)"},
      {Error::json("expected value at line 1 column 1"), "expected value at line 1 column 1"},
      {Error::websocket("Broken pipe"), "Websocket error: Broken pipe"},
      {Error::connection_not_found(4294967295u), "Connection not found for the given id: 4294967295"},
      {Error::invalid_header_value("failed to parse header value"), "failed to parse header value"},
      {Error::invalid_header_name("invalid HTTP header name"), "invalid HTTP header name"},
      {Error::ipc_send_timeout(), "IPC send timeout"},
      {Error::method_not_supported("TRACE"), "The TRACE method not supported"},
      {Error::failed_response("proxy not found"), "Failed Response, proxy not found"},
      {Error::http("invalid uri character"), "invalid uri character"},
      {Error::http_parse("bad status line"), "Http Parse failed, bad status line"},
      {Error::parse("bad id"), "Parse error, bad id"},
      {Error::pool_not_initialized(), "Connection pool not initialized"},
      {Error::pool_init_failed(), "Connection pool init failed"},
      {Error::pool_full(), "Connection pool is full"},
      {Error::connection_failed("refused"), "Connection failed, refused"},
      {Error::connection_lost(), "Connection lost"},
  };
  // The set drops repeats, so 18 entries from 18 rows prove that no two factories share a kind.
  std::set<Error::Kind> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    kinds.insert(c.error.kind());
  }
  EXPECT_EQ(kinds.size(), 18u);
  // The JSON form is a bare string holding the same text as text(), not an object; the next check
  // shows quotes and the newline being escaped in it.
  EXPECT_EQ(Error::pool_full().to_json(), "\"Connection pool is full\"");
  EXPECT_EQ(Error::failed_response("say \"hi\"\n").to_json(), "\"Failed Response, say \\\"hi\\\"\\n\"");
}

namespace {

// Strict standard Base64 with padding: answers the bytes, or nothing.
std::optional<std::string> strict_base64(const std::string& s) {
  // A character's position in this string is its 6-bit value: 'A' is 0 and '/' is 63.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    // Four characters of 6 bits gather into 24 bits, which are then cut into three bytes. "TWFu"
    // has the values 19, 22, 5 and 46, giving 0x4D616E, the text "Man".
    unsigned v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = s[i + k];
      unsigned d = 0;
      if (ch == '=') {
        // Padding may stand only in the last group and only as its third or fourth character,
        // since a single character carries 6 bits, too few for a byte.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
      } else {
        // Once padding has begun, no data character may follow it, so "TW=u" is refused.
        if (pad) return std::nullopt;
        auto p = alphabet.find(ch);
        if (p == std::string::npos) return std::nullopt;
        d = static_cast<unsigned>(p);
      }
      // A '=' shifts in six zero bits, so the real characters keep their places whatever the
      // padding.
      v = (v << 6) | d;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Unused bits of the last character must be zero.
    if (pad == 2 && (v & 0xffff)) return std::nullopt;
    // With one '=' the low 8 bits are its six zeros and two spare bits of the third character.
    // "TWE=" passes because E is 4 (000100); "TWF=" fails because F is 5 (000101).
    if (pad == 1 && (v & 0xff)) return std::nullopt;
  }
  return out;
}

}  // namespace

TEST(WebSocketKey, ManyThreadsGiveDistinctWellFormedKeys) {
  constexpr int kThreads = 8, kPerThread = 1250;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own inner one, so no lock is needed around the lists.
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&keys, t] {
      for (int i = 0; i < kPerThread; ++i) keys[t].push_back(generate_websocket_key());
    });
  }
  // The lists may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : keys) {
    for (const auto& k : list) {
      // 16 bytes are five groups of three and one byte left over: 5 * 4 characters, then two
      // characters and "==", 24 in all.
      ASSERT_EQ(k.size(), 24u) << k;
      ASSERT_TRUE(k.ends_with("==")) << k;
      auto bytes = strict_base64(k);
      ASSERT_TRUE(bytes.has_value()) << k;
      ASSERT_EQ(bytes->size(), 16u) << k;
      all.insert(k);
    }
  }
  // Repeated keys would collapse in the set, so a size of 8 * 1250 = 10000 means that no key came
  // up twice, within a thread or across threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
