#pragma once
// The fixed texts of the core's controller replies, one enum each.
//
// Closed enums refuse a text they do not know; open enums keep any other text in
// `Other` (the empty text included) and write it back unchanged. Every enum is written
// as its variant's text.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::plugin::models {

enum class ClashMode : std::uint8_t { Rule, Global, Direct };
enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error, Silent };
enum class FindProcessMode : std::uint8_t { Strict, Always, Off };
enum class TunStack : std::uint8_t { Mixed, GVisor, System };
enum class ProviderType : std::uint8_t { Proxy, Rule };
enum class VehicleType : std::uint8_t { File, HTTP, Compatible, Inline };
enum class RuleBehavior : std::uint8_t { Domain, IPCIDR, Classical };
// Read only: the `channel` argument of the core upgrade.
enum class CoreUpdaterChannel : std::uint8_t { Release, Alpha, Auto };

// How a closed enum is read:
//  - `texts` are the written texts, in variant order;
//  - `lower_case_alias`: the same words all in lower case are accepted too;
//  - `unit_object`: `{"<text>":null}` is accepted besides the plain string;
//  - `tun_stack_error`: an unknown text fails with "invalid tun stack";
//  - `expected`: the expected part of the type error for a value that is no string.
template <class E>
struct EnumTraits;

#define QUORVI_CLOSED_ENUM_TRAITS(E, LOWER, UNIT, TUN, EXPECTED, ...)             \
  template <>                                                                     \
  struct EnumTraits<E> {                                                          \
    static constexpr std::string_view name = #E;                                  \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
    static constexpr bool lower_case_alias = LOWER;                               \
    static constexpr bool unit_object = UNIT;                                     \
    static constexpr bool tun_stack_error = TUN;                                  \
    static constexpr std::string_view expected = EXPECTED;                        \
  };

QUORVI_CLOSED_ENUM_TRAITS(ClashMode, false, true, false, "enum ClashMode", "rule", "global", "direct")
QUORVI_CLOSED_ENUM_TRAITS(LogLevel, true, false, false, "enum LogLevel", "DEBUG", "INFO", "WARNING", "ERROR", "SILENT")
QUORVI_CLOSED_ENUM_TRAITS(FindProcessMode, true, false, false, "enum FindProcessMode", "Strict", "Always", "Off")
QUORVI_CLOSED_ENUM_TRAITS(TunStack, false, false, true, "a string", "Mixed", "gVisor", "System")
QUORVI_CLOSED_ENUM_TRAITS(ProviderType, false, true, false, "enum ProviderType", "Proxy", "Rule")
QUORVI_CLOSED_ENUM_TRAITS(VehicleType, false, true, false, "enum VehicleType", "File", "HTTP", "Compatible", "Inline")
QUORVI_CLOSED_ENUM_TRAITS(RuleBehavior, false, true, false, "enum RuleBehavior", "Domain", "IPCIDR", "Classical")
QUORVI_CLOSED_ENUM_TRAITS(CoreUpdaterChannel, false, true, false, "enum CoreUpdaterChannel", "release", "alpha", "auto")
#undef QUORVI_CLOSED_ENUM_TRAITS

template <class E>
concept ClosedEnum = requires {
  EnumTraits<E>::texts;
};

// The written text of a closed enum.
template <ClosedEnum E>
constexpr std::string_view to_text(E value) {
  return EnumTraits<E>::texts[static_cast<std::size_t>(value)];
}

// The lower-case text form of a log level, as the log stream's `level` query takes it.
std::string_view level_query_text(LogLevel level);
// The word sent as the core upgrade's `channel` query.
inline std::string_view channel_query_text(CoreUpdaterChannel channel) { return to_text(channel); }

// Reads a closed enum from one JSON value by the enum's rules; the error is the
// reader's text. Instantiated for every closed enum above.
template <ClosedEnum E>
Result<E> read_enum(const nlohmann::json& value);

// The two command-argument readers. The error is the reader's text, which the plugin
// wraps in its invalid-argument message.
inline Result<LogLevel> read_log_level_arg(const nlohmann::json& value) { return read_enum<LogLevel>(value); }
inline Result<CoreUpdaterChannel> read_core_updater_channel_arg(const nlohmann::json& value) {
  return read_enum<CoreUpdaterChannel>(value);
}

// Open enums: a known variant, or `Other` with the text exactly as read.
#define QUORVI_ENUM_ID(id, text) id,
#define QUORVI_ENUM_TEXT(id, text) text,
#define QUORVI_OPEN_ENUM(Name, LIST)                                                                \
  struct Name {                                                                                     \
    enum class Kind : std::uint8_t { LIST(QUORVI_ENUM_ID) Other };                                  \
    static constexpr auto texts = std::to_array<std::string_view>({LIST(QUORVI_ENUM_TEXT)});        \
    Kind kind = Kind::Other;                                                                        \
    std::string other; /* the text when kind is Other */                                            \
    Name() = default;                                                                               \
    Name(Kind k) : kind(k) {}                                                                       \
    static Name from_text(std::string_view text) {                                                  \
      Name out;                                                                                     \
      for (std::size_t i = 0; i < texts.size(); ++i) {                                              \
        if (texts[i] == text) {                                                                     \
          out.kind = static_cast<Kind>(i);                                                          \
          return out;                                                                               \
        }                                                                                           \
      }                                                                                             \
      out.other.assign(text);                                                                       \
      return out;                                                                                   \
    }                                                                                               \
    std::string_view text() const {                                                                 \
      return kind == Kind::Other ? std::string_view(other) : texts[static_cast<std::size_t>(kind)]; \
    }                                                                                               \
    bool operator==(const Name& o) const { return kind == o.kind && other == o.other; }             \
  };

// The X-lists keep their hand-made lines.
// clang-format off
// An inline rule provider sends an empty format: the format is kept as any other text.
#define QUORVI_RULE_FORMATS(X) X(YamlRule, "YamlRule") X(TextRule, "TextRule") X(MrsRule, "MrsRule")
#define QUORVI_DNS_MODES(X) X(Normal, "normal") X(FakeIp, "fake-ip") X(RedirHost, "redir-host") X(Hosts, "hosts")
#define QUORVI_NETWORKS(X) X(Tcp, "tcp") X(Udp, "udp") X(All, "all")
#define QUORVI_CONNECTION_TYPES(X)                                                                                 \
  X(HTTP, "HTTP") X(HTTPS, "HTTPS") X(Socks4, "Socks4") X(Socks5, "Socks5") X(ShadowSocks, "ShadowSocks")           \
  X(Snell, "Snell") X(Vmess, "Vmess") X(Vless, "Vless") X(Redir, "Redir") X(TProxy, "TProxy") X(Trojan, "Trojan") \
  X(Tunnel, "Tunnel") X(Tun, "Tun") X(Tuic, "Tuic") X(Hysteria2, "Hysteria2") X(AnyTLS, "AnyTLS")                 \
  X(Mieru, "Mieru") X(Sudoku, "Sudoku") X(TrustTunnel, "TrustTunnel") X(Inner, "Inner")
#define QUORVI_RULE_TYPES(X)                                                                                       \
  X(Domain, "Domain") X(DomainSuffix, "DomainSuffix") X(DomainKeyword, "DomainKeyword")                           \
  X(DomainRegex, "DomainRegex") X(DomainWildcard, "DomainWildcard") X(GeoSite, "GeoSite") X(GeoIP, "GeoIP")       \
  X(SrcGeoIP, "SrcGeoIP") X(IPASN, "IPASN") X(SrcIPASN, "SrcIPASN") X(IPCIDR, "IPCIDR")                           \
  X(SrcIPCIDR, "SrcIPCIDR") X(IPSuffix, "IPSuffix") X(SrcIPSuffix, "SrcIPSuffix") X(SrcPort, "SrcPort")           \
  X(DstPort, "DstPort") X(InPort, "InPort") X(DSCP, "DSCP") X(InUser, "InUser") X(InName, "InName")               \
  X(InType, "InType") X(ProcessName, "ProcessName") X(ProcessPath, "ProcessPath")                                 \
  X(ProcessNameRegex, "ProcessNameRegex") X(ProcessPathRegex, "ProcessPathRegex")                                 \
  X(ProcessNameWildcard, "ProcessNameWildcard") X(ProcessPathWildcard, "ProcessPathWildcard") X(Match, "Match")   \
  X(RuleSet, "RuleSet") X(Network, "Network") X(Uid, "Uid") X(SubRules, "SubRules") X(AND, "AND") X(OR, "OR")     \
  X(NOT, "NOT")
#define QUORVI_PROXY_TYPES(X)                                                                                      \
  X(Direct, "Direct") X(Reject, "Reject") X(RejectDrop, "RejectDrop") X(Compatible, "Compatible") X(Pass, "Pass") \
  X(PassRule, "PassRule") X(Dns, "Dns") X(Shadowsocks, "Shadowsocks") X(ShadowsocksR, "ShadowsocksR")             \
  X(Snell, "Snell") X(Socks5, "Socks5") X(Http, "Http") X(Vmess, "Vmess") X(Vless, "Vless") X(Trojan, "Trojan")   \
  X(Hysteria, "Hysteria") X(Hysteria2, "Hysteria2") X(WireGuard, "WireGuard") X(Tuic, "Tuic") X(Ssh, "Ssh")       \
  X(Mieru, "Mieru") X(Masque, "Masque") X(AnyTLS, "AnyTLS") X(Relay, "Relay") X(Sudoku, "Sudoku")                 \
  X(TrustTunnel, "TrustTunnel") X(OpenVPN, "OpenVPN") X(Tailscale, "Tailscale") X(GostRelay, "GostRelay")         \
  X(Selector, "Selector") X(Fallback, "Fallback") X(URLTest, "URLTest") X(LoadBalance, "LoadBalance")

// clang-format on
QUORVI_OPEN_ENUM(DNSMode, QUORVI_DNS_MODES)
QUORVI_OPEN_ENUM(RuleFormat, QUORVI_RULE_FORMATS)
QUORVI_OPEN_ENUM(Network, QUORVI_NETWORKS)
QUORVI_OPEN_ENUM(ConnectionType, QUORVI_CONNECTION_TYPES)
QUORVI_OPEN_ENUM(RuleType, QUORVI_RULE_TYPES)
QUORVI_OPEN_ENUM(ProxyType, QUORVI_PROXY_TYPES)

#undef QUORVI_OPEN_ENUM
#undef QUORVI_ENUM_ID
#undef QUORVI_ENUM_TEXT

template <class E>
concept OpenEnum = requires(const E& e) {
  typename E::Kind;
  { e.text() } -> std::convertible_to<std::string_view>;
  { E::from_text(std::string_view{}) } -> std::same_as<E>;
};

}  // namespace quorvi::plugin::models
