#pragma once
// A small stub resolver: turns a host name into its IPv4 and IPv6 addresses by asking
// DNS servers written in the proxy core's notation ("223.5.5.5", "udp://1.1.1.1:53",
// "tcp://8.8.8.8", "https://dns.example/dns-query", "system", "dhcp://en0"), and tells
// whether a host falls under a key of the core's nameserver-policy maps.
//
//   auto found = co_await net::dns_lookup::lookup(runtime, "example.com", {"udp://127.0.0.1:5353"});
//   // found->ipv4 == {93.184.216.34}
//
// No cache and no state: every question opens its own socket, connection or HTTP
// client. Each question has one 4 s limit (a UDP answer's TCP retry included); callers
// bound a whole lookup themselves. Queries carry no EDNS record; DNS over HTTPS never
// takes a proxy from the environment. Plain DNS exchanges and the system resolver run
// on the runtime's blocking pool (short socket work with poll limits), which measured
// far cheaper per question than a strand, a timer and reactor waits on the workers.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.hpp"
#include "base/result.hpp"

namespace quorvi::net::dns_lookup {

inline constexpr std::string_view kInvalidName = "域名格式无效";
inline constexpr std::string_view kTimedOut = "DNS 查询超时";
inline constexpr std::string_view kUnparsable = "DNS 响应无法解析";
inline constexpr std::string_view kNoAddresses = "没有解析结果";
inline constexpr std::string_view kNoSupportedServer = "配置中没有受支持的 DNS 服务器";

inline constexpr std::chrono::seconds kQuestionLimit{4};
inline constexpr std::size_t kUdpBufferSize = 4096;
// The largest DNS message; a longer DoH body is refused.
inline constexpr std::size_t kMaxDohBody = 65'535;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;

struct LookupResult {
  std::vector<boost::asio::ip::address_v4> ipv4;  // answer order, duplicates kept
  std::vector<boost::asio::ip::address_v6> ipv6;
};

struct SocketAddr {
  boost::asio::ip::address address;
  std::uint16_t port = 53;
  bool operator==(const SocketAddr&) const = default;
};

struct Nameserver {
  enum class Kind : std::uint8_t { Udp, Tcp, Https, System };
  Kind kind = Kind::System;
  SocketAddr address;  // Udp, Tcp
  std::string url;     // Https: the text as written, cut at "#" and trimmed
  bool operator==(const Nameserver&) const = default;
};

struct Query {
  std::uint16_t id = 0;
  std::string message;
};

// The addresses of `host`, asking `servers` (nameserver texts) one after another; an
// empty list asks the system resolver.
Task<Result<LookupResult>> lookup(Runtime& runtime, std::string host, std::vector<std::string> servers);

// The system resolver (getaddrinfo on the blocking pool), limited to 4 s; a result
// with no address is still a result.
Task<Result<LookupResult>> lookup_system(Runtime& runtime, std::string host);

// One question (type A or AAAA) to one server that is not System; its addresses are
// appended to `result`.
Task<VoidResult> query_one(Runtime& runtime, const Nameserver& server, std::string host, std::uint16_t type,
                           LookupResult& result);

// The transports, each under the question's limit: the raw answer bytes. UDP retries a
// truncated answer over TCP with the same message, within the same limit.
Task<Result<std::string>> query_udp(Runtime& runtime, SocketAddr server, std::string message);
Task<Result<std::string>> query_tcp(Runtime& runtime, SocketAddr server, std::string message);
Task<Result<std::string>> query_https(Runtime& runtime, std::string url, std::string message);

// The GET address of a DoH question: the URL, "?" or "&", "dns=" and the message in
// unpadded URL-safe Base64.
std::string doh_url(std::string_view url, std::string_view message);

Result<Query> build_query(std::string_view host, std::uint16_t type);

// True when the answer is acceptable; its A and AAAA records are appended to `result`
// (also those read before a later defect).
bool parse_response(std::string_view bytes, bool check_id, std::uint16_t id, LookupResult& result);

// A nameserver text as the core writes it, or none when this client cannot use it.
std::optional<Nameserver> parse_nameserver(std::string_view text);
// "1.2.3.4:53", "[::1]:53", or a bare (optionally bracketed) address on port 53.
std::optional<SocketAddr> socket_addr(std::string_view text);

// Whether the host falls under a key of a nameserver-policy map.
bool policy_matches(std::string_view key, std::string_view host);

}  // namespace quorvi::net::dns_lookup
