/*
 * Models the core's replies as plain structs whose `fields` tables drive both directions of JSON
 * conversion: a reply is read under the core's key names and written under the pages' names.
 * Larger records nest smaller ones, and a failure in a nested value fails the whole `read_json`
 * call. A struct's constants and extra fields govern its own keys, so one reply can mix both ways
 * of treating absent values. `Rules` adds a step after reading that fills in missing indexes. The
 * macro list at the end ties the declarations here to the definitions in records.cpp.
 */
#pragma once
// The records of the core's REST controller replies.
//
// Each record lists its keys once, in `fields`, in declared order: the key as the core
// sends it, the key as the pages get it, and whether the value is required (`req`),
// defaulted when missing (`def`, the member's initial value) or optional (`opt`, a
// std::optional; a missing key or null reads as absent). `read_json` and `write_json`
// (codec) walk that list:
//  - reading is strict: exact key spelling, exact integer widths, no null for required
//    or defaulted values, a named key seen twice fails, the first missing required key
//    in table order is named;
//  - records with `extra_fields` keep every key they do not name, in the order the
//    keys first appeared, with the value exactly as read, and write them back after the
//    named keys; the others skip unknown keys and may also be read from a JSON array;
//  - writing is compact JSON, named keys in declared order. `kOmitAbsent` says whether
//    an absent optional value is left out (true) or written as null (false).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/models/enums.hpp"
#include "plugin/models/ordered_map.hpp"
#include "base/result.hpp"

namespace quorvi::plugin::models {

// The catch-all: every key of the object that the record does not name.
using ExtraFields = OrderedMap<nlohmann::ordered_json>;
using StringList = std::vector<std::string>;

// ---- configuration sub-records ----

struct BrutalOption {
  static constexpr std::string_view kName = "BrutalOption";
  static constexpr bool kOmitAbsent = true;
  bool enabled = false;
  std::optional<std::string> up;
  std::optional<std::string> down;

  // S is deduced as the plain record when reading and as a const one when writing, since
  // `write_json` takes a const reference. One table therefore serves both directions and they
  // cannot drift apart.
  template <class S, class V>
  static void fields(S& s, V& v) {
    // With two arguments the key is the same for the core and the pages; the three-argument form
    // used further down gives the core's key first and the pages' key second.
    v.def("enabled", s.enabled);
    v.opt("up", s.up);
    v.opt("down", s.down);
  }
};

struct MuxOption {
  static constexpr std::string_view kName = "MuxOption";
  static constexpr bool kOmitAbsent = true;
  std::optional<bool> padding;
  // Absent and empty differ here: `"brutal":null` leaves the optional unset and the key is not
  // written, while `"brutal":{}` is a present BrutalOption and is written as `{"enabled":false}`.
  std::optional<BrutalOption> brutal;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.opt("padding", s.padding);
    v.opt("brutal", s.brutal);
  }
};

// No key is required, so `{}` is a valid value. The defaulted members are still written in that
// case, for example `"privateKey":""`, whereas absent optional ones such as `alpn` are left out.
struct TuicServer {
  static constexpr std::string_view kName = "TuicServer";
  static constexpr bool kOmitAbsent = true;
  bool enable = false;
  std::string listen;
  // An empty list from the core stays a present, empty list and is written as `[]`; only null or a
  // missing key makes it absent.
  std::optional<StringList> token;
  std::optional<OrderedMap<std::string>> users;
  std::optional<std::string> client_auth_type;
  std::optional<std::string> client_auth_cert;
  std::string certificate;
  std::string private_key;
  std::string ech_key;
  std::optional<std::string> congestion_controller;
  std::optional<std::int64_t> max_idle_time;
  std::optional<std::int64_t> authentication_timeout;
  std::optional<StringList> alpn;
  std::optional<std::int64_t> max_udp_relay_packet_size;
  std::optional<std::int64_t> max_datagram_frame_size;
  std::optional<std::int64_t> cwnd;
  std::optional<std::string> bbr_profile;
  std::optional<MuxOption> mux_option;
  // Not named in `fields`: having this member is what makes the record keep unknown keys. They are
  // written with the core's spelling, so an unknown `foo-bar` reaches the pages as `foo-bar`, not
  // `fooBar`.
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // A null for a `def` key fails the read, although leaving the key out is accepted.
    v.def("enable", s.enable);
    v.def("listen", s.listen);
    v.opt("token", s.token);
    v.opt("users", s.users);
    v.opt("client-auth-type", "clientAuthType", s.client_auth_type);
    v.opt("client-auth-cert", "clientAuthCert", s.client_auth_cert);
    v.def("certificate", s.certificate);
    v.def("private-key", "privateKey", s.private_key);
    v.def("ech-key", "echKey", s.ech_key);
    v.opt("congestion-controller", "congestionController", s.congestion_controller);
    v.opt("max-idle-time", "maxIdleTime", s.max_idle_time);
    v.opt("authentication-timeout", "authenticationTimeout", s.authentication_timeout);
    v.opt("alpn", s.alpn);
    v.opt("max-udp-relay-packet-size", "maxUdpRelayPacketSize", s.max_udp_relay_packet_size);
    v.opt("max-datagram-frame-size", "maxDatagramFrameSize", s.max_datagram_frame_size);
    v.opt("cwnd", s.cwnd);
    v.opt("bbr-profile", "bbrProfile", s.bbr_profile);
    v.opt("mux-option", "muxOption", s.mux_option);
  }
};

// Has no `extra_fields`, so a key added by the core is dropped here even though the enclosing
// BaseConfig keeps its own unknown keys. Reading `{"geo-ip":"a","x":1}` and writing it gives
// `{"geoIp":"a","mmdb":"","asn":"","geoSite":""}`.
struct GeoXUrl {
  static constexpr std::string_view kName = "GeoXUrl";
  static constexpr bool kOmitAbsent = true;
  std::string geo_ip;
  std::string mmdb;
  std::string asn;
  std::string geo_site;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("geo-ip", "geoIp", s.geo_ip);
    v.def("mmdb", s.mmdb);
    v.def("asn", s.asn);
    v.def("geo-site", "geoSite", s.geo_site);
  }
};

// ---- configuration and version ----

struct TunConfig {
  static constexpr std::string_view kName = "TunConfig";
  static constexpr bool kOmitAbsent = true;
  // The initial values of the `req` members never stand in for missing keys; they only describe a
  // record built in code.
  bool enable = false;
  std::string device;
  TunStack stack = TunStack::Mixed;
  StringList dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  // The width is part of the check: 4294967295 is the largest value that reads, and 4294967296 or
  // -1 fails the whole record instead of being cut down.
  std::optional<std::uint32_t> mtu;
  std::optional<bool> gso;
  std::optional<std::uint32_t> gso_max_size;
  std::optional<StringList> inet4_address;
  std::optional<StringList> inet6_address;
  std::optional<std::int64_t> iproute2_table_index;
  std::optional<std::int64_t> iproute2_rule_index;
  std::optional<bool> auto_redirect;
  std::optional<std::uint32_t> auto_redirect_input_mark;
  std::optional<std::uint32_t> auto_redirect_output_mark;
  std::optional<std::int64_t> auto_redirect_iproute2_fallback_rule_index;
  std::optional<StringList> loopback_address;
  std::optional<bool> strict_route;
  std::optional<StringList> route_address;
  std::optional<StringList> route_address_set;
  std::optional<StringList> route_exclude_address;
  std::optional<StringList> route_exclude_address_set;
  std::optional<StringList> include_interface;
  std::optional<StringList> exclude_interface;
  // Single ids are numbers, while the matching `_range` lists hold text that is passed on without
  // being parsed here. The port lists below follow the same split, with 16-bit numbers.
  std::optional<std::vector<std::uint32_t>> include_uid;
  std::optional<StringList> include_uid_range;
  std::optional<std::vector<std::uint32_t>> exclude_uid;
  std::optional<StringList> exclude_uid_range;
  std::optional<std::vector<std::uint16_t>> exclude_src_port;
  std::optional<StringList> exclude_src_port_range;
  std::optional<std::vector<std::uint16_t>> exclude_dst_port;
  std::optional<StringList> exclude_dst_port_range;
  std::optional<std::vector<std::int64_t>> include_android_user;
  std::optional<StringList> include_package;
  std::optional<StringList> exclude_package;
  std::optional<StringList> include_mac_address;
  std::optional<StringList> exclude_mac_address;
  std::optional<bool> endpoint_independent_nat;
  std::optional<std::int64_t> udp_timeout;
  std::optional<bool> disable_icmp_forwarding;
  // Signed, so a negative number from the core reads without error.
  std::int64_t file_descriptor = 0;
  std::optional<StringList> inet4_route_address;
  std::optional<StringList> inet6_route_address;
  std::optional<StringList> inet4_route_exclude_address;
  std::optional<StringList> inet6_route_exclude_address;
  std::optional<bool> recvmsgx;
  std::optional<bool> sendmsgx;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // Table order also decides the error: with both `enable` and `file-descriptor` missing, the
    // message names `enable`, because it comes first.
    v.req("enable", s.enable);
    v.req("device", s.device);
    v.req("stack", s.stack);
    v.req("dns-hijack", "dnsHijack", s.dns_hijack);
    v.req("auto-route", "autoRoute", s.auto_route);
    v.req("auto-detect-interface", "autoDetectInterface", s.auto_detect_interface);
    v.opt("mtu", s.mtu);
    v.opt("gso", s.gso);
    v.opt("gso-max-size", "gsoMaxSize", s.gso_max_size);
    v.opt("inet4-address", "inet4Address", s.inet4_address);
    v.opt("inet6-address", "inet6Address", s.inet6_address);
    v.opt("iproute2-table-index", "iproute2TableIndex", s.iproute2_table_index);
    v.opt("iproute2-rule-index", "iproute2RuleIndex", s.iproute2_rule_index);
    v.opt("auto-redirect", "autoRedirect", s.auto_redirect);
    v.opt("auto-redirect-input-mark", "autoRedirectInputMark", s.auto_redirect_input_mark);
    v.opt("auto-redirect-output-mark", "autoRedirectOutputMark", s.auto_redirect_output_mark);
    // The pages' name is spelled out by hand rather than derived from the core's, so a slip in
    // either string changes what is read or what the pages see without a compile error.
    v.opt("auto-redirect-iproute2-fallback-rule-index", "autoRedirectIproute2FallbackRuleIndex",
          s.auto_redirect_iproute2_fallback_rule_index);
    v.opt("loopback-address", "loopbackAddress", s.loopback_address);
    v.opt("strict-route", "strictRoute", s.strict_route);
    v.opt("route-address", "routeAddress", s.route_address);
    v.opt("route-address-set", "routeAddressSet", s.route_address_set);
    v.opt("route-exclude-address", "routeExcludeAddress", s.route_exclude_address);
    v.opt("route-exclude-address-set", "routeExcludeAddressSet", s.route_exclude_address_set);
    v.opt("include-interface", "includeInterface", s.include_interface);
    v.opt("exclude-interface", "excludeInterface", s.exclude_interface);
    v.opt("include-uid", "includeUid", s.include_uid);
    v.opt("include-uid-range", "includeUidRange", s.include_uid_range);
    v.opt("exclude-uid", "excludeUid", s.exclude_uid);
    v.opt("exclude-uid-range", "excludeUidRange", s.exclude_uid_range);
    v.opt("exclude-src-port", "excludeSrcPort", s.exclude_src_port);
    v.opt("exclude-src-port-range", "excludeSrcPortRange", s.exclude_src_port_range);
    v.opt("exclude-dst-port", "excludeDstPort", s.exclude_dst_port);
    v.opt("exclude-dst-port-range", "excludeDstPortRange", s.exclude_dst_port_range);
    v.opt("include-android-user", "includeAndroidUser", s.include_android_user);
    v.opt("include-package", "includePackage", s.include_package);
    v.opt("exclude-package", "excludePackage", s.exclude_package);
    v.opt("include-mac-address", "includeMacAddress", s.include_mac_address);
    v.opt("exclude-mac-address", "excludeMacAddress", s.exclude_mac_address);
    v.opt("endpoint-independent-nat", "endpointIndependentNat", s.endpoint_independent_nat);
    v.opt("udp-timeout", "udpTimeout", s.udp_timeout);
    v.opt("disable-icmp-forwarding", "disableIcmpForwarding", s.disable_icmp_forwarding);
    // The one required key among the optional ones in this stretch. A reply that leaves it out
    // fails, however complete the rest is.
    v.req("file-descriptor", "fileDescriptor", s.file_descriptor);
    v.opt("inet4-route-address", "inet4RouteAddress", s.inet4_route_address);
    v.opt("inet6-route-address", "inet6RouteAddress", s.inet6_route_address);
    v.opt("inet4-route-exclude-address", "inet4RouteExcludeAddress", s.inet4_route_exclude_address);
    v.opt("inet6-route-exclude-address", "inet6RouteExcludeAddress", s.inet6_route_exclude_address);
    v.opt("recvmsgx", s.recvmsgx);
    v.opt("sendmsgx", s.sendmsgx);
  }
};

// The largest record, with most keys required: a core that stops sending one of them makes the
// whole configuration unreadable, so a key that some core versions lack belongs under `def` or
// `opt`.
struct BaseConfig {
  static constexpr std::string_view kName = "BaseConfig";
  // Applies to the optional lists declared directly in this record: an absent `authentication` is
  // written as null. The nested `tun` and `tuicServer` follow their own constant and leave absent
  // keys out.
  static constexpr bool kOmitAbsent = false;
  // Ports are numbers of 0 to 65535; 65536 fails the read.
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;
  std::uint16_t mixed_port = 0;
  TunConfig tun;
  TuicServer tuic_server;
  std::string ss_config;
  std::string vmess_config;
  std::optional<StringList> authentication;
  std::optional<StringList> skip_auth_prefixes;
  std::optional<StringList> lan_allowed_ips;
  std::optional<StringList> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  ClashMode mode = ClashMode::Rule;
  bool unified_delay = false;
  LogLevel log_level = LogLevel::Info;
  bool ipv6 = false;
  std::string interface_name;
  // Wider than Proxy's `routing_mark`, which is 32 bits. A mark of 3000000000 reads here but would
  // fail in a proxy.
  std::int64_t routing_mark = 0;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  std::int64_t geo_update_interval = 0;
  bool geodata_mode = false;
  std::string geodata_loader;
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  FindProcessMode find_process_mode = FindProcessMode::Strict;
  bool sniffing = false;
  std::string global_ua;
  bool etag_support = false;
  std::int64_t keep_alive_interval = 0;
  std::int64_t keep_alive_idle = 0;
  bool disable_keep_alive = false;
  // Holds unknown top-level keys only. Unknown keys inside `tun` or `tuic-server` stay with those
  // records and are written back inside them.
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("port", s.port);
    v.req("socks-port", "socksPort", s.socks_port);
    v.req("redir-port", "redirPort", s.redir_port);
    v.req("tproxy-port", "tproxyPort", s.tproxy_port);
    v.req("mixed-port", "mixedPort", s.mixed_port);
    // The key itself must be there, and so must the required keys within it, since a failure in
    // TunConfig ends the read of this record too.
    v.req("tun", s.tun);
    // The key is required although nothing inside it is, so `"tuic-server":{}` passes while null
    // or no key fails. `geox-url` below behaves the same way.
    v.req("tuic-server", "tuicServer", s.tuic_server);
    v.req("ss-config", "ssConfig", s.ss_config);
    v.req("vmess-config", "vmessConfig", s.vmess_config);
    v.opt("authentication", s.authentication);
    v.opt("skip-auth-prefixes", "skipAuthPrefixes", s.skip_auth_prefixes);
    v.opt("lan-allowed-ips", "lanAllowedIps", s.lan_allowed_ips);
    v.opt("lan-disallowed-ips", "lanDisallowedIps", s.lan_disallowed_ips);
    v.req("allow-lan", "allowLan", s.allow_lan);
    v.req("bind-address", "bindAddress", s.bind_address);
    v.req("inbound-tfo", "inboundTfo", s.inbound_tfo);
    v.req("inbound-mptcp", "inboundMptcp", s.inbound_mptcp);
    v.req("mode", s.mode);
    v.req("unified-delay", "unifiedDelay", s.unified_delay);
    v.req("log-level", "logLevel", s.log_level);
    v.req("ipv6", s.ipv6);
    v.req("interface-name", "interfaceName", s.interface_name);
    v.req("routing-mark", "routingMark", s.routing_mark);
    v.req("geox-url", "geoxUrl", s.geox_url);
    v.req("geo-auto-update", "geoAutoUpdate", s.geo_auto_update);
    v.req("geo-update-interval", "geoUpdateInterval", s.geo_update_interval);
    v.req("geodata-mode", "geodataMode", s.geodata_mode);
    v.req("geodata-loader", "geodataLoader", s.geodata_loader);
    v.req("geosite-matcher", "geositeMatcher", s.geosite_matcher);
    v.req("tcp-concurrent", "tcpConcurrent", s.tcp_concurrent);
    v.req("find-process-mode", "findProcessMode", s.find_process_mode);
    v.req("sniffing", s.sniffing);
    v.req("global-ua", "globalUa", s.global_ua);
    v.req("etag-support", "etagSupport", s.etag_support);
    v.req("keep-alive-interval", "keepAliveInterval", s.keep_alive_interval);
    v.req("keep-alive-idle", "keepAliveIdle", s.keep_alive_idle);
    v.req("disable-keep-alive", "disableKeepAlive", s.disable_keep_alive);
  }

  // Uses the pages' key names, so `socks-port` comes out as `socksPort`; the text is meant for the
  // pages and does not reproduce the core's reply.
  std::string body() const;
};

// Both named keys have defaults, so `{}` reads as `meta` false and an empty `version`. A caller
// that needs a real version has to check for the empty string, because the read does not fail.
struct MihomoVersion {
  static constexpr std::string_view kName = "MihomoVersion";
  static constexpr bool kOmitAbsent = true;
  bool meta = false;
  std::string version;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("meta", s.meta);
    v.def("version", s.version);
  }

  std::string body() const;
};

// ---- proxies and groups ----

struct DelayHistory {
  static constexpr std::string_view kName = "DelayHistory";
  static constexpr bool kOmitAbsent = true;
  std::string time;
  // Narrower than the 32-bit `delay` of ProxyDelay: a history entry above 65535 fails, and with it
  // the proxy and the list that contain it.
  std::uint16_t delay = 0;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("time", s.time);
    v.def("delay", s.delay);
  }
};

// Neither this record nor DelayHistory keeps unknown keys, so new keys in these entries do not
// reach the pages.
struct Extra {
  static constexpr std::string_view kName = "Extra";
  static constexpr bool kOmitAbsent = true;
  bool alive = false;
  std::vector<DelayHistory> history;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("alive", s.alive);
    v.def("history", s.history);
  }
};

// Serves both single proxies and the group entries of `Groups`. The optional keys come first in
// the table and therefore in the written text; those the core did not send are left out, so the
// pages can tell "not sent" from "empty".
struct Proxy {
  static constexpr std::string_view kName = "Proxy";
  static constexpr bool kOmitAbsent = true;
  std::optional<StringList> all;
  std::optional<std::string> expected_status;
  std::optional<std::string> fixed;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> now;
  std::optional<std::string> test_url;
  std::optional<std::string> id;
  bool alive = false;
  std::vector<DelayHistory> history;
  // The values are whole Extra records, so an entry of `{}` is valid and is written as
  // `{"alive":false,"history":[]}`.
  OrderedMap<Extra> extra;
  std::string name;
  bool udp = false;
  bool uot = false;
  // Has no initial value of its own, but the key is required, so a successfully read proxy holds
  // what the core sent.
  ProxyType type;
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface;
  std::string dialer_proxy;
  // Signed 32-bit, so the largest mark that reads is 2147483647.
  std::int32_t routing_mark = 0;
  std::string provider_name;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.opt("all", s.all);
    v.opt("expectedStatus", s.expected_status);
    v.opt("fixed", s.fixed);
    v.opt("hidden", s.hidden);
    v.opt("icon", s.icon);
    v.opt("now", s.now);
    v.opt("testUrl", s.test_url);
    v.opt("id", s.id);
    v.req("alive", s.alive);
    v.req("history", s.history);
    v.req("extra", s.extra);
    v.req("name", s.name);
    v.req("udp", s.udp);
    v.req("uot", s.uot);
    v.req("type", s.type);
    v.req("xudp", s.xudp);
    v.req("tfo", s.tfo);
    v.req("mptcp", s.mptcp);
    v.req("smux", s.smux);
    v.req("interface", s.interface);
    // This key and the two after it come in kebab case while the other keys of the table are the
    // same on both sides, so only these three are renamed for the pages.
    v.req("dialer-proxy", "dialerProxy", s.dialer_proxy);
    v.req("routing-mark", "routingMark", s.routing_mark);
    // Cores before the provider name was added send none: a proxy of no provider.
    v.def("provider-name", "providerName", s.provider_name);
  }

  std::string body() const;
};

// The `proxies` value is an object of named entries here but a list in `Groups`; the two replies
// share the key and are not interchangeable. One entry that cannot be read fails the whole reply
// rather than being skipped.
struct Proxies {
  static constexpr std::string_view kName = "Proxies";
  static constexpr bool kOmitAbsent = true;
  OrderedMap<Proxy> proxies;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // A reply without the key gives an empty map and is written as `{"proxies":{}}`; a null value
    // fails.
    v.def("proxies", s.proxies);
  }

  std::string body() const;
};

struct Groups {
  static constexpr std::string_view kName = "Groups";
  static constexpr bool kOmitAbsent = true;
  // A list, so the order of the groups is the order in the reply.
  std::vector<Proxy> proxies;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("proxies", s.proxies);
  }

  std::string body() const;
};

struct ProxyDelay {
  static constexpr std::string_view kName = "ProxyDelay";
  static constexpr bool kOmitAbsent = true;
  std::uint32_t delay = 0;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // A reply without the key reads as 0, which a caller cannot tell from a 0 the core sent.
    v.def("delay", s.delay);
  }

  std::string body() const;
};

// ---- connections ----

struct ConnectionMetaData {
  static constexpr std::string_view kName = "ConnectionMetaData";
  // Affects the two geo lists, the only optional keys here: absent ones are written as null, so
  // the pages find both keys in every written record.
  static constexpr bool kOmitAbsent = false;
  // This, `type` and `dns_mode` have no initial value, but all three keys are required, so a read
  // record has them set.
  Network network;
  ConnectionType type;
  std::string source_ip;
  std::string destination_ip;
  std::optional<StringList> source_geo_ip;
  std::optional<StringList> destination_geo_ip;
  std::string source_ip_asn;
  std::string destination_ip_asn;
  // Ports are text in this record, unlike the numeric ports of BaseConfig: `"443"` reads and a
  // bare 443 fails.
  std::string source_port;
  std::string destination_port;
  std::string inbound_ip;
  std::string inbound_port;
  std::string inbound_name;
  std::string inbound_user;
  std::string host;
  DNSMode dns_mode;
  std::uint32_t uid = 0;
  std::string process;
  std::string process_path;
  std::string special_proxy;
  std::string special_rules;
  std::string remote_destination;
  // One byte: 255 is the largest value that reads, and 256 fails the connection.
  std::uint8_t dscp = 0;
  std::string sniff_host;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("network", s.network);
    v.req("type", s.type);
    v.req("sourceIP", s.source_ip);
    v.req("destinationIP", s.destination_ip);
    v.opt("sourceGeoIP", s.source_geo_ip);
    v.opt("destinationGeoIP", s.destination_geo_ip);
    v.req("sourceIPASN", s.source_ip_asn);
    v.req("destinationIPASN", s.destination_ip_asn);
    v.req("sourcePort", s.source_port);
    v.req("destinationPort", s.destination_port);
    v.req("inboundIP", s.inbound_ip);
    v.req("inboundPort", s.inbound_port);
    v.req("inboundName", s.inbound_name);
    v.req("inboundUser", s.inbound_user);
    v.req("host", s.host);
    v.req("dnsMode", s.dns_mode);
    v.req("uid", s.uid);
    v.req("process", s.process);
    v.req("processPath", s.process_path);
    v.req("specialProxy", s.special_proxy);
    v.req("specialRules", s.special_rules);
    v.req("remoteDestination", s.remote_destination);
    v.req("dscp", s.dscp);
    v.req("sniffHost", s.sniff_host);
  }
};

// Strict down to its metadata: one entry without, say, `sniffHost` fails, and with it the whole
// `Connections` reply it came in.
struct Connection {
  static constexpr std::string_view kName = "Connection";
  static constexpr bool kOmitAbsent = false;
  std::string id;
  ConnectionMetaData metadata;
  // Unsigned counters, so a negative number fails. SubScriptionInfo has signed fields of the same
  // names, where one reads.
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  // Kept as the core's text; nothing here checks or converts the time format.
  std::string start;
  StringList chains;
  std::optional<StringList> provider_chains;
  std::string rule;
  std::string rule_payload;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("id", s.id);
    v.req("metadata", s.metadata);
    v.req("upload", s.upload);
    v.req("download", s.download);
    v.req("start", s.start);
    v.req("chains", s.chains);
    v.opt("providerChains", s.provider_chains);
    v.req("rule", s.rule);
    v.req("rulePayload", s.rule_payload);
  }
};

struct Connections {
  static constexpr std::string_view kName = "Connections";
  static constexpr bool kOmitAbsent = false;
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  // Null and an empty list stay apart: null is absent and written as null, while `[]` is present
  // and written as `[]`. A missing key cannot be told from null and is written as null too. Code
  // that walks the connections has to test the optional first.
  std::optional<std::vector<Connection>> connections;
  std::uint64_t memory = 0;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("downloadTotal", s.download_total);
    v.req("uploadTotal", s.upload_total);
    v.opt("connections", s.connections);
    v.req("memory", s.memory);
  }

  std::string body() const;
};

// ---- providers and rules ----

struct SubScriptionInfo {
  static constexpr std::string_view kName = "SubScriptionInfo";
  static constexpr bool kOmitAbsent = false;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // These keys start with a capital on both sides and are not renamed. Since the match is exact,
    // a lower-case `upload` counts as an unknown key, is skipped, and leaves the value at 0.
    v.def("Upload", s.upload);
    v.def("Download", s.download);
    v.def("Total", s.total);
    v.def("Expire", s.expire);
  }
};

// `test_url` and `expected_status` are required here although the same keys are optional in Proxy,
// so a provider that has none must send empty strings.
struct ProxyProvider {
  static constexpr std::string_view kName = "ProxyProvider";
  static constexpr bool kOmitAbsent = false;
  std::string name;
  ProviderType type = ProviderType::Proxy;
  VehicleType vehicle_type = VehicleType::File;
  // The proxies are written by their own rule: a proxy without an icon has no `icon` key, while a
  // provider without `updatedAt` has that key with null.
  std::vector<Proxy> proxies;
  std::string test_url;
  std::string expected_status;
  std::optional<std::string> updated_at;
  // Null means no subscription data, whereas `{}` is a present record with four zeros.
  std::optional<SubScriptionInfo> subscription_info;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("name", s.name);
    v.req("type", s.type);
    v.req("vehicleType", s.vehicle_type);
    v.req("proxies", s.proxies);
    v.req("testUrl", s.test_url);
    v.req("expectedStatus", s.expected_status);
    v.opt("updatedAt", s.updated_at);
    v.opt("subscriptionInfo", s.subscription_info);
  }

  std::string body() const;
};

// An unreadable provider, or an unreadable proxy within one, fails the whole reply, because
// reading stops at the first error.
struct ProxyProviders {
  static constexpr std::string_view kName = "ProxyProviders";
  static constexpr bool kOmitAbsent = false;
  OrderedMap<ProxyProvider> providers;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("providers", s.providers);
  }

  std::string body() const;
};

struct RuleProvider {
  static constexpr std::string_view kName = "RuleProvider";
  static constexpr bool kOmitAbsent = false;
  // This and the other enum defaults are not used when reading, since their keys are required.
  RuleBehavior behavior = RuleBehavior::Domain;
  RuleFormat format{RuleFormat::Kind::YamlRule};
  std::string name;
  std::uint32_t rule_count = 0;
  ProviderType type = ProviderType::Rule;
  // Required here, unlike ProxyProvider's optional `updated_at`, so null or a missing key fails.
  std::string updated_at;
  VehicleType vehicle_type = VehicleType::File;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("behavior", s.behavior);
    v.req("format", s.format);
    v.req("name", s.name);
    v.req("ruleCount", s.rule_count);
    v.req("type", s.type);
    v.req("updatedAt", s.updated_at);
    v.req("vehicleType", s.vehicle_type);
  }
};

// Same shape as ProxyProviders, but the entries are RuleProvider records, which have neither
// proxies nor subscription data.
struct RuleProviders {
  static constexpr std::string_view kName = "RuleProviders";
  static constexpr bool kOmitAbsent = false;
  OrderedMap<RuleProvider> providers;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("providers", s.providers);
  }

  std::string body() const;
};

struct Rule {
  static constexpr std::string_view kName = "Rule";
  static constexpr bool kOmitAbsent = false;
  // No rule sits at this position: marks an index the core did not send.
  static constexpr std::int32_t kNoIndex = std::numeric_limits<std::int32_t>::min();
  RuleType type;
  // 0 would not do as the default, because it is the real index of the first rule.
  std::int32_t index = kNoIndex;
  std::string payload;
  std::string proxy;
  std::int32_t size = 0;
  ExtraFields extra_fields;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.req("type", s.type);
    // Falls back to `kNoIndex`, which only `Rules` replaces. A Rule read on its own through
    // `read_json` keeps it and would be written with index -2147483648.
    v.def("index", s.index);
    v.req("payload", s.payload);
    v.req("proxy", s.proxy);
    v.req("size", s.size);
  }
};

// Keeps the core's rule order, which `after_read` relies on when it numbers the rules.
struct Rules {
  static constexpr std::string_view kName = "Rules";
  static constexpr bool kOmitAbsent = false;
  std::vector<Rule> rules;

  template <class S, class V>
  static void fields(S& s, V& v) {
    v.def("rules", s.rules);
  }

  // Cores before rule indexes were added send none: a rule's index is its position.
  void after_read() {
    // Needs the complete list, so it has to run after the rules are read. Indexes the core did
    // send stay untouched: missing, missing, 7 becomes 0, 1, 7. A second run changes nothing, as
    // no marker is left.
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].index == Rule::kNoIndex) rules[i].index = static_cast<std::int32_t>(i);
    }
  }

  std::string body() const;
};

// ---- the core's error body ----

// The body of a reply whose status is outside 200 to 299. Read only.
struct ErrorResponse {
  static constexpr std::string_view kName = "ErrorResponse";
  static constexpr bool kOmitAbsent = false;
  std::string message;

  template <class S, class V>
  static void fields(S& s, V& v) {
    // A body without the key still reads and gives an empty message, so callers need their own
    // text for that case. Unknown keys are skipped.
    v.def("message", s.message);
  }
};

// Reads one record from a JSON text: the record, or the reader's error text. Never
// throws. Instantiated for every record above.
template <class T>
Result<T> read_json(std::string_view text);

// Writes a record as compact JSON text. Cannot fail for a record that was read.
template <class T>
std::string write_json(const T& value);

// clang-format off
#define QUORVI_MODEL_RECORDS(X)                                                                              \
  X(BrutalOption) X(MuxOption) X(TuicServer) X(GeoXUrl) X(TunConfig) X(BaseConfig) X(MihomoVersion)         \
  X(DelayHistory) X(Extra) X(Proxy) X(Proxies) X(Groups) X(ProxyDelay) X(ConnectionMetaData) X(Connection) \
  X(Connections) X(SubScriptionInfo) X(ProxyProvider) X(ProxyProviders) X(RuleProvider) X(RuleProviders)   \
  X(Rule) X(Rules)
// clang-format on

#define QUORVI_DECLARE_MODEL_IO(T)                          \
  extern template Result<T> read_json<T>(std::string_view); \
  extern template std::string write_json<T>(const T&);
// Tells including files that the code is instantiated elsewhere. records.cpp expands the same
// list, so a new record needs one entry there; without it the declaration still compiles, but its
// use fails to link.
QUORVI_MODEL_RECORDS(QUORVI_DECLARE_MODEL_IO)
extern template Result<ErrorResponse> read_json<ErrorResponse>(std::string_view);
#undef QUORVI_DECLARE_MODEL_IO

}  // namespace quorvi::plugin::models
