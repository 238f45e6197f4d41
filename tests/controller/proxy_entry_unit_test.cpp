// The exit-node resolver's pure parts and the per-process TCP table, without a core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/proxy_entry.hpp"
#include "controller/tcp_table.hpp"

namespace pe = quorvi::controller::proxy_entry;
namespace tt = quorvi::controller::tcp_table;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// Flattens a result into one string for comparison. The "=" in front of a value keeps a node name
// apart from an error code: "=B" is a node, "no_entry" is a fault.
std::string error_of(const quorvi::Result<std::string>& r) { return r ? "=" + *r : r.error(); }

// The directory is created if needed but not emptied, so files from an earlier run may still be
// there. A test has to overwrite or remove what it depends on.
fs::path temp_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / name;
  fs::create_directories(dir);
  return dir;
}

// Parent folders come first because an ofstream does not create them. Binary mode keeps the byte
// count exact, which the provider size limit test needs, and the temporary stream closes at the
// end of the statement, so the file is complete on return.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// --- TCP table ---------------------------------------------------------------------------

TEST(TcpTable, ParsesOnlyTheProcessesNonListeningIpv4Lines) {
  // Addresses are hex with the lowest byte first: 0B16212C reads 0B, 16, 21, 2C, which backwards
  // is 44.33.22.11. Row 0 is in state 0A, listening. Row 1 ends in CR LF and row 2 has a signed
  // inode, and both still count. Row 4 lacks the inode column, row 5 the remote port. Row 6 has an
  // address above 32 bits, and row 8 has port 0x10000, one above 65535.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 101\r\n"
      "   2: 0100007F:C351 0B16212C:01BB 08 00000000:00000000 00:00000000 00000000     0        0 +102\n"
      "   3: 0100007F:C352 0B16212C:01BB 01 00000000:00000000 00:00000000 00000000     0        0 999\n"
      "   4: 0100007F:C353 0B16212C:01BB 01 00000000:00000000 00:00000000 00000000     0        0\n"
      "   5: 0100007F:C354 0B16212C 01 00000000:00000000 00:00000000 00000000     0        0 103\n"
      "   6: 0100007F:C355 100000000:01BB 01 00000000:00000000 00:00000000 00000000     0        0 104\n"
      "   7: 0100007F 000000001:0050 01 00000000:00000000 00:00000000 00000000     0        0 105\n"
      "   8: 0100007F:C356 0100007F:10000 01 00000000:00000000 00:00000000 00000000     0        0 106\n";
  // 999 is absent, so row 3, otherwise well formed, is dropped for its owner alone. 100 is
  // present, so row 0 can be dropped just for its state. 107 matches no row and must do no harm.
  const std::unordered_set<std::uint64_t> inodes{100, 101, 102, 103, 104, 105, 106, 107};
  const auto endpoints = tt::parse_tcp_table(table, inodes);
  const std::vector<tt::RemoteEndpoint> expected = {
      {ip("127.0.0.1"), 8080, 0xC350},
      {ip("44.33.22.11"), 443, 0xC351},
      {ip("1.0.0.0"), 80, 0},  // leading zeros do not count; no local colon gives 0
  };
  EXPECT_EQ(endpoints, expected);
  // An empty inode set means that the process owns no sockets. It must match nothing rather than
  // act as "no filter".
  EXPECT_TRUE(tt::parse_tcp_table(table, {}).empty());
}

TEST(TcpTable, ReadsSocketInodesFromDescriptorLinks) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  };
  // At least one digit is required and a leading plus is accepted, as in the table.
  // 18446744073709551616 is 2^64, one more than the type holds, and must be refused instead of
  // wrapping to 0.
  const Case cases[] = {
      {"socket:[12345]", 12345},
      {"socket:[+12]", 12},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[+]", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"socket:[18446744073709551616]", std::nullopt},
      {"/dev/null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::socket_inode(c.link), c.inode) << c.link;
}

TEST(TcpTable, PublicAddressesExcludeExactlyTheReservedBlocks) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"100.63.255.255", true},   {"100.64.0.1", false},  {"100.127.255.255", false}, {"100.128.0.1", true},
      {"172.15.0.1", true},       {"172.16.0.1", false},  {"172.31.255.255", false},  {"172.32.0.1", true},
      {"198.17.255.255", true},   {"198.18.0.1", false},  {"198.19.255.255", false},  {"198.20.0.1", true},
      {"192.0.0.1", true},        {"192.0.2.1", false},   {"192.88.99.1", true},      {"192.168.1.1", false},
      {"198.51.100.7", false},    {"203.0.113.9", false}, {"169.254.1.1", false},     {"0.1.2.3", false},
      {"10.0.0.5", false},        {"127.0.0.1", false},   {"239.255.255.255", false}, {"240.0.0.1", false},
      {"255.255.255.255", false}, {"11.22.33.44", true},  {"8.8.8.8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::is_public_ipv4(ip(c.address)), c.is_public) << c.address;
}

TEST(TcpTable, SnapshotSeesThisProcessesConnectionsWithTheirLocalPorts) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one. The getsockname call below is what
  // puts the real port into addr before the client connects.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // No accept is needed: the kernel completes the handshake for a connection waiting in the listen
  // backlog, so the client socket is already established when the snapshot is taken.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The client's own port is assigned during connect, so it can be read from here on and not
  // earlier.
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  auto seen = tt::snapshot(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(seen) << seen.error();
  // This is the client's end of the connection: the listener's port is the remote one and the
  // client's port the local one. Both go through ntohs because endpoints hold host order.
  const tt::RemoteEndpoint mine{ip("127.0.0.1"), ntohs(addr.sin_port), ntohs(local.sin_port)};
  // The process may hold other connections too, so the test looks for its own entry and does not
  // compare the whole list.
  EXPECT_NE(std::find(seen->begin(), seen->end(), mine), seen->end());
  ::close(client);
  ::close(listener);

  auto none = tt::snapshot(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), tt::kUnknownProcess);
  // The child exits at once and waitpid reaps it, which leaves an id that no longer names a
  // process. _exit keeps the child from running the exit handlers it inherited from the test
  // program.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto gone = tt::snapshot(static_cast<std::uint32_t>(child));
  ASSERT_FALSE(gone);
  // A process that is gone reports the permission error. kUnknownProcess is the answer when no id
  // was given at all.
  EXPECT_EQ(gone.error(), tt::kNoPermission);
}

// --- Selection walks ---------------------------------------------------------------------

TEST(ProxyEntryWalks, PrimaryGroupFollowsTheModeThenTheVisibleGroups) {
  const json proxies = {{"PROXY", json::object()}, {"Auto", json::object()}, {"GLOBAL", json::object()}};
  const auto groups = [](std::vector<json> list) { return json{{"proxy-groups", list}}; };
  struct Case {
    const char* what;
    json config;
    json proxies;
    const char* mode;
    std::optional<std::string> group;
  };
  // The mode is compared without regard to case but as a whole word: "Global" selects GLOBAL,
  // "globally" falls through to the groups. There a visible PROXY wins even when listed second,
  // and GLOBAL gives way to another group and is taken when it stands alone. A group the core does
  // not list is no choice, and without configured groups just a PROXY known to the core will do.
  const std::vector<Case> cases = {
      {"Global", nullptr, proxies, "Global", "GLOBAL"},
      {"DIRECT", nullptr, proxies, "DIRECT", "DIRECT"},
      {"PROXY first", groups({{{"name", "Auto"}}, {{"name", "PROXY"}}}), proxies, "rule", "PROXY"},
      {"not GLOBAL", groups({{{"name", "GLOBAL"}}, {{"name", "Auto"}}}), proxies, "rule", "Auto"},
      {"only GLOBAL", groups({{{"name", "GLOBAL"}}}), proxies, "rule", "GLOBAL"},
      {"eight letters", groups({{{"name", "GLOBAL"}}, {{"name", "Auto"}}}), proxies, "globally", "Auto"},
      {"hidden PROXY", groups({{{"name", "PROXY"}, {"hidden", true}}, {{"name", "Auto"}}}), proxies, "rule", "Auto"},
      {"unknown to the core", groups({{{"name", "Other"}}}), json{{"X", 1}}, "rule", std::nullopt},
      {"no groups, PROXY known", nullptr, proxies, "rule", "PROXY"},
      {"no groups", nullptr, json{{"Auto", 1}}, "rule", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pe::primary_group(c.config, c.proxies, c.mode), c.group) << c.what;
}

TEST(ProxyEntryWalks, ResolveNodeStopsAtLeavesBuiltInsAndFaults) {
  // An entry with "now" and "all" is a group to follow, and one without them is a leaf. The chain
  // entries carry the number 1 as "all", so the key's presence must be enough, whatever its type.
  json proxies = {
      {"PROXY", {{"now", "HK"}, {"all", {"HK"}}}},
      {"HK", {{"now", "node1"}, {"all", {"node1"}}}},
      {"node1", {{"type", "Vmess"}}},
      {"Self", {{"now", "Self"}, {"all", {"Self"}}}},
      {"Empty", {{"now", ""}, {"all", json::array()}}},
      {"Lost", {{"now", "ghost"}, {"all", {"ghost"}}}},
      {"Block", {{"now", "REJECT"}, {"all", {"REJECT"}}}},
  };
  // A chain of 31 links resolves; one more is a cycle.
  for (int i = 0; i < 32; ++i) proxies["g" + std::to_string(i)] = {{"now", "g" + std::to_string(i + 1)}, {"all", 1}};
  proxies["g32"] = {{"type", "Trojan"}};
  EXPECT_EQ(error_of(pe::resolve_node("PROXY", proxies)), "=node1");
  // REJECT has no entry in the map, yet resolves to itself as a built-in. A missing name such as
  // "ghost" is a fault instead.
  EXPECT_EQ(error_of(pe::resolve_node("Block", proxies)), "=REJECT");
  EXPECT_EQ(error_of(pe::resolve_node("direct", proxies)), "node_not_found");  // built-ins are case-sensitive
  EXPECT_EQ(error_of(pe::resolve_node("Self", proxies)), "selection_cycle");
  EXPECT_EQ(error_of(pe::resolve_node("Empty", proxies)), "no_selection");
  EXPECT_EQ(error_of(pe::resolve_node("Lost", proxies)), "node_not_found");
  EXPECT_EQ(error_of(pe::resolve_node("g1", proxies)), "=g32");
  // g0 needs 32 links to reach g32, g1 needs 31. No name repeats in this chain, so the fault comes
  // from the length limit and not from noticing a repeated node.
  EXPECT_EQ(error_of(pe::resolve_node("g0", proxies)), "selection_cycle");
}

TEST(ProxyEntryWalks, EntryNodeFollowsDialerProxyChains) {
  // Hop is a group that selects B, so a dialer-proxy naming a group must be resolved to a node
  // before the walk goes on.
  const json proxies = {{"B", {{"type", "Ss"}}},
                        {"Hop", {{"now", "B"}, {"all", {"B"}}}},
                        {"Drop", {{"now", "REJECT"}, {"all", {"REJECT"}}}},
                        {"A", json::object()}};
  pe::ConfiguredNodes nodes;
  nodes["A"] = {{"name", "A"}, {"dialer-proxy", "Hop"}};
  nodes["B"] = {{"name", "B"}};
  nodes["C"] = {{"name", "C"}, {"dialer-proxy", "Drop"}};
  nodes["D"] = {{"name", "D"}, {"dialer-proxy", "DIRECT"}};
  nodes["E"] = {{"name", "E"}, {"dialer-proxy", 7}};
  nodes["X"] = {{"name", "X"}, {"dialer-proxy", "Y"}};
  nodes["Y"] = {{"name", "Y"}, {"dialer-proxy", "X"}};
  // Both names are plain leaves here, so each lookup succeeds and the fault can come just from the
  // two dialer-proxy settings pointing at each other.
  const json loop = {{"X", json::object()}, {"Y", json::object()}};
  EXPECT_EQ(error_of(pe::entry_node("A", proxies, nodes)), "=B");
  EXPECT_EQ(error_of(pe::entry_node("B", proxies, nodes)), "=B");
  // C dials through a group that selects REJECT, so no connection leaves and there is no entry. D
  // below names DIRECT, which adds no hop, so D is its own entry.
  EXPECT_EQ(error_of(pe::entry_node("C", proxies, nodes)), "no_entry");
  EXPECT_EQ(error_of(pe::entry_node("D", proxies, nodes)), "=D");
  // A dialer-proxy that is not a string is ignored, as if the node had none.
  EXPECT_EQ(error_of(pe::entry_node("E", proxies, nodes)), "=E");
  EXPECT_EQ(error_of(pe::entry_node("X", loop, nodes)), "selection_cycle");
  // Without a configured node there is no dialer-proxy to read, so the selected name itself is the
  // entry.
  EXPECT_EQ(error_of(pe::entry_node("A", proxies, {})), "=A");
}

TEST(ProxyEntryWalks, ConfiguredNodesReadProvidersInsideTheCoreFolderOnly) {
  const fs::path dir = temp_dir("mihomo");
  // This folder is a sibling of the core folder, so "../outside/outside.yaml" really leads to the
  // file and its absence from the result is not due to a broken path.
  const fs::path outside = temp_dir("outside") / "outside.yaml";
  // The same node name is used inside and outside with different servers, so the address found for
  // X tells which file was read.
  write(outside, "proxies:\n  - {name: X, server: 11.22.33.44}\n");
  write(dir / "providers/inside.yaml", "proxies:\n  - {name: X, server: 11.22.33.45}\n  - {name: Own, server: p}\n");
  // Exactly the limit is read, one byte more is not.
  std::string body = "proxies:\n  - {name: Big, server: 1.1.1.1}\n#";
  // The padding follows the "#" that ends the body, so it is a YAML comment and both files parse
  // alike. Subtracting the body's size makes the total length exactly the limit, here, and the
  // limit plus one below.
  write(dir / "providers/limit.yaml", body + std::string(pe::kProviderFileLimit - body.size(), 'x'));
  write(dir / "providers/over.yaml", body + std::string(pe::kProviderFileLimit + 1 - body.size(), 'x'));
  const json config = {
      {"proxies", {{{"name", "Own"}, {"server", "own"}}, {{"server", "nameless"}}}},
      {"proxy-providers",
       {{"b-out", {{"path", "../outside/outside.yaml"}}},
        {"a-in", {{"payload", {{{"name", "Inline"}, {"server", "i"}}}}, {"path", "providers/inside.yaml"}}},
        {"c-abs", {{"path", outside.string()}}},
        {"d-limit", {{"path", "providers/limit.yaml"}}},
        {"e-over", {{"path", "providers/over.yaml"}}}}},
  };
  const auto nodes = pe::configured_nodes(config, dir);
  ASSERT_TRUE(nodes.contains("X"));
  EXPECT_EQ(nodes.at("X")["server"], "11.22.33.45");
  // Own is also in inside.yaml with server "p"; the entry from the configuration's own proxies
  // must win.
  EXPECT_EQ(nodes.at("Own")["server"], "own");
  EXPECT_TRUE(nodes.contains("Inline"));
  EXPECT_TRUE(nodes.contains("Big"));
  // Own, Inline, X and Big. The entry without a name is left out, and a repeated name does not add
  // a second node. Inline and X both come from a-in, so a payload does not stop the path from
  // being read.
  EXPECT_EQ(nodes.size(), 4u);

  // The file outside the core folder is never read, by relative or absolute path.
  const json outside_only = {
      {"proxy-providers", {{"p", {{"path", "../outside/outside.yaml"}}}, {"q", {{"path", outside.string()}}}}}};
  EXPECT_TRUE(pe::configured_nodes(outside_only, dir).empty());
}

TEST(ProxyEntryWalks, NameserversPreferTheProxyServerSettings) {
  // Packs both results into one JSON pair: the server list, and the flag telling whether it came
  // from the proxy-server settings.
  const auto pick = [](const json& dns, const char* host) {
    auto ns = pe::nameservers(json{{"dns", dns}}, host);
    return json{ns.servers, ns.proxy_server};
  };
  // The host's own policy entry comes first. Items that are not strings are dropped and the rest
  // stay verbatim, with spaces and "#p" suffix. An empty policy list counts as no answer, so
  // two.test falls back to proxy-server-nameserver, where a single string stands for a list of
  // one.
  const json dns = {
      {"nameserver", {"1.1.1.1"}},
      {"proxy-server-nameserver", "tcp://9.9.9.9"},
      {"proxy-server-nameserver-policy",
       {{"+.test", json::array()}, {"geosite:cn", {"x"}}, {"one.test", {"udp://8.8.8.8", 5, " 2.2.2.2 #p"}}}},
  };
  EXPECT_EQ(pick(dns, "one.test"), (json{{"udp://8.8.8.8", " 2.2.2.2 #p"}, true}));
  EXPECT_EQ(pick(dns, "two.test"), (json{{"tcp://9.9.9.9"}, true}));
  EXPECT_EQ(pick(json{{"nameserver", "1.1.1.1"}}, "two.test"), (json{{"1.1.1.1"}, false}));
  EXPECT_EQ(pick(nullptr, "two.test"), (json{json::array(), false}));
  EXPECT_EQ(pe::strings(json{"a", 1, "b"}), (std::vector<std::string>{"a", "b"}));
}

// --- The entry ---------------------------------------------------------------------------

TEST(ProxyEntryParts, PortAndHostReadLikeTheCoreWritesThem) {
  struct Case {
    json port;
    std::optional<std::uint64_t> value;
  };
  // Zero is a value, distinct from the nullopt for unusable input. Floats are refused even when
  // whole, as are booleans, exponents and strings with spaces around the digits.
  const std::vector<Case> cases = {
      {443, 443},          {json(0), 0},           {"+443", 443},         {"443", 443},
      {-1, std::nullopt},  {443.0, std::nullopt},  {"1e3", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {" 443", std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pe::read_port(c.port), c.value) << c.port.dump();
  // Surrounding spaces go first, then the brackets, even when doubled, leaving the bare IPv6 text.
  EXPECT_EQ(pe::entry_host(json{{"server", " [[2001:db8::1]] "}}), "2001:db8::1");
  EXPECT_EQ(pe::entry_host(json{{"server", 5}}), std::nullopt);
}

TEST(ProxyEntryParts, CandidateIsTheLiteralOrTheOnlyPublicAddressOnThePort) {
  const tt::EndpointSet two = {{ip("11.22.33.44"), 443, 1000},
                               {ip("11.22.33.45"), 443, 1001},
                               {ip("10.0.0.1"), 443, 1002},
                               {ip("8.8.8.8"), 80, 1003}};
  // Two different public addresses are on port 443, so without a literal the choice is ambiguous
  // and nothing is returned. The private address and the one on port 80 do not take part.
  EXPECT_EQ(pe::select_candidate(two, true, 443, std::nullopt), std::nullopt);
  EXPECT_EQ(pe::select_candidate(two, true, 443, ip("11.22.33.45")), ip("11.22.33.45"));
  // One address seen through two local ports still counts as a single candidate, and loopback is
  // not public.
  const tt::EndpointSet one = {
      {ip("11.22.33.44"), 443, 1000}, {ip("11.22.33.44"), 443, 1001}, {ip("127.0.0.1"), 443, 1002}};
  EXPECT_EQ(pe::select_candidate(one, true, 443, ip("1.2.3.4")), ip("11.22.33.44"));
  EXPECT_EQ(pe::select_candidate(one, true, 8443, std::nullopt), std::nullopt);
  EXPECT_EQ(pe::select_candidate(two, false, 0, ip("8.8.8.8")), ip("8.8.8.8"));
  EXPECT_EQ(pe::probe_path("HK 1/é", "https://t/204?a"),
            "/proxies/HK%201%2F%C3%A9/delay?url=https%3A%2F%2Ft%2F204%3Fa&timeout=4000");
}

TEST(ProxyEntryWatch, WithoutAProcessNothingIsSentToTheCore) {
  // A core run by the helper service has no process Quorvi can read: no baseline, so
  // no probe either.
  const fs::path socket_path = temp_dir("watch") / "core.sock";
  // temp_dir keeps old files, and bind fails on a path that already exists, so a socket left by an
  // earlier run has to go first.
  fs::remove(socket_path);
  // Non-blocking, so that the accept at the end returns at once when nobody has connected, instead
  // of hanging the test.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  quorvi::Runtime runtime;
  quorvi::ControllerEndpoint endpoint{socket_path.string()};
  const auto seen =
      runtime.block_on(pe::observe_entry(runtime, std::nullopt, endpoint, "HK-1", true, 443, ip("11.22.33.44")));
  EXPECT_EQ(seen, std::nullopt);
  // block_on has returned by now, so a connection made by the call would already wait in the
  // backlog. A negative result means there was none.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the probe was sent";
  ::close(listener);
}
