/*
 * Works out which server the core's traffic really enters: the selected node, the node at the end
 * of its dialer chain, and that node's host and public IPv4 address. Control runs from `resolve`,
 * which reads the controller's live state and the work config, picks a group, walks its selections
 * to a node and then walks the dialers to the entry node. The address comes from the first source
 * that gives one: a new TCP connection seen while the core probes the node, then an address
 * written in the config, then a DNS lookup. Work that runs side by side shares its state on a
 * strand, so flags and values need no lock. Each failure ends up as a short code in the record,
 * next to what was found before it.
 */
#include "controller/proxy_entry.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <unordered_set>

#include "app/services.hpp"
#include "base/fs_util.hpp"
#include "base/json_members.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"
#include "controller/mihomo_local_socket.hpp"
#include "converter/text.hpp"
#include "net/dns_lookup.hpp"
#include "net/endpoints.hpp"
#include "net/fetch.hpp"
#include "runconf/config_cache.hpp"
#include "storage/resources.hpp"

namespace quorvi::controller::proxy_entry {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using base::json_members::text_ref;
using base::json_members::member;

namespace {

// Folds only A to Z, so the result does not depend on the locale; bytes of multi-byte characters
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The static code of a walk's error text.
std::string_view code_of(const std::string& error) {
  // The view returned is the constant's own, not one into `error`, so it stays valid after the
  // failed Result is gone.
  for (std::string_view code : {kSelectionCycle, kNodeNotFound, kNoSelection, kNoEntry}) {
    if (error == code) return code;
  }
  // A text that is none of the walk codes is reported as a missing selection.
  return kNoSelection;
}

// DIRECT is left out on purpose: it has no remote entry either, but the callers treat it as a
// result and not as an error.
bool ends_without_entry(std::string_view name) { return name == "PASS" || name == "REJECT" || name == "REJECT-DROP"; }

// A task started now whose value is collected later, perhaps with a limit. The value
// and the wake-up live on one strand, so a value that arrives before the wait starts
// is seen, and one that arrives during it ends the wait.
template <class T>
struct Pending {
  // The timer is built on the strand too, so its completions are serialised with the code that
  // stores the value.
  explicit Pending(const asio::any_io_executor& s) : strand(s), timer(s) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
  // Empty until `run_into` stores the result. Collecting moves the content out but leaves the
  // optional engaged, so a Pending is to be collected once.
  std::optional<T> value;
};

// Holds its own reference to the Pending, so the task can finish and store its value even after a
// collector has given up and gone.
template <class T>
Task<void> run_into(std::shared_ptr<Pending<T>> pending, Task<T> task) {
  auto value = co_await std::move(task);
  // The value is stored before the cancel, with no suspension between them: a collector woken by
  // the cancel finds it. If nobody waits yet, the cancel does nothing and the collector's first
  // check sees the value.
  pending->value.emplace(std::move(value));
  pending->timer.cancel();
}

template <class T>
std::shared_ptr<Pending<T>> start(const asio::any_io_executor& ex, Task<T> task) {
  // A strand per task, because `ex` may be served by several threads and the Pending has no lock.
  auto pending = std::make_shared<Pending<T>>(asio::make_strand(ex));
  asio::co_spawn(pending->strand, run_into(pending, std::move(task)), asio::detached);
  return pending;
}

template <class T>
Task<std::optional<T>> collect_on_strand(std::shared_ptr<Pending<T>> pending, std::chrono::milliseconds limit) {
  // Must run on the Pending's strand. Nothing suspends between this check and the start of the
  // wait, so `run_into` cannot slip its value and its cancel in between and leave the collector
  // asleep until the limit.
  if (!pending->value) {
    pending->timer.expires_after(limit);
    boost::system::error_code ec;
    // Both expiry and cancellation end here; `ec` takes the cancellation, which would otherwise be
    // thrown.
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The value decides, not `ec`: one that was stored just as the timer expired is still returned.
  co_return std::move(pending->value);
}

// The task's value, or none when `limit` passes first (the task then runs on alone).
template <class T>
Task<std::optional<T>> collect(std::shared_ptr<Pending<T>> pending, std::chrono::milliseconds limit) {
  // The caller usually runs on another executor, so the wait is spawned on the strand and only its
  // result comes back.
  auto wait = collect_on_strand(pending, limit);
  co_return co_await asio::co_spawn(pending->strand, std::move(wait), asio::use_awaitable);
}

// One GET over the controller socket: the parsed body of a 2xx answer, else a text
// (which never reaches the reply).
Task<Result<json>> controller_get(ControllerEndpoint endpoint, std::string path) {
  // With no limit given the route's own applies, which is 5 s for the GET paths used here, since
  // only a PUT of the configs gets 30 s. The null body sends no content.
  auto answer = co_await mihomo_local_socket::request_json_with_timeout(endpoint.socket_path, std::nullopt, "GET",
                                                                        std::move(path), nullptr);
  if (!answer) co_return fail(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) co_return fail(format_text("控制接口返回 {}", answer->status));
  co_return net::fetch::read_json_text(answer->body);
}

// The explicit limit replaces the route's, which for the path made by `probe_path` would be 4000 +
// 3000 = 7000 ms. Failure and success look alike to the caller, because the probe only serves to
// make the core open a connection.
Task<bool> probe(ControllerEndpoint endpoint, std::string path) {
  // Only its end matters; the answer is not read.
  const auto limit = std::chrono::duration_cast<mihomo_local_socket::Millis>(kProbeLimit);
  (void)co_await mihomo_local_socket::request_json_with_timeout(endpoint.socket_path, limit, "GET", std::move(path),
                                                                nullptr);
  co_return true;
}

// The number is in host byte order, first octet highest. An IPv6 address gives none, an
// IPv4-mapped one included.
std::optional<std::uint32_t> ipv4_word(const asio::ip::address& a) {
  if (!a.is_v4()) return std::nullopt;
  return a.to_v4().to_uint();
}

// Shared by the probe and the watch loop. Both run on `strand`, which is why `probe_done` is a
// plain bool, and both hold a shared pointer, so whichever ends last frees it.
struct Watch {
  explicit Watch(const asio::any_io_executor& s) : strand(s), timer(s) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
  bool probe_done = false;
};

Task<void> run_probe(std::shared_ptr<Watch> watch, ControllerEndpoint endpoint, std::string path) {
  co_await probe(std::move(endpoint), std::move(path));
  // Set before the cancel so that a loop woken by it already sees the flag. When the loop is
  // inside a snapshot there is no wait to cancel, and the flag alone carries the news.
  watch->probe_done = true;
  watch->timer.cancel();
}

// The watch loop, on the watch's strand.
Task<tcp_table::EndpointSet> watch_loop(Runtime& runtime, std::shared_ptr<Watch> watch, std::uint32_t pid,
                                        tcp_table::EndpointSet baseline) {
  using clock = std::chrono::steady_clock;
  // Gathers the new endpoints of all snapshots, so a connection that is open during just one of
  // them still counts.
  tcp_table::EndpointSet candidates;
  const auto deadline = clock::now() + kWatchLimit;
  // Due at once, so the first snapshot does not wait a tick.
  auto next_tick = clock::now();
  while (true) {
    // Read once per round so that the deadline and the tick are judged by the same instant. The
    // deadline is tested only between snapshots; one already begun is allowed to finish.
    const auto now = clock::now();
    if (now >= deadline) break;
    if (now >= next_tick) {
      // Read before the snapshot, not after it: a probe that ends while the snapshot is being
      // taken may have connected too late to be in it, so another round is needed.
      const bool finished = watch->probe_done;
      // The table is read on a blocking thread. While this is awaited the strand is free, and
      // `run_probe` can set its flag.
      auto seen = co_await runtime.run_blocking([pid] { return tcp_table::snapshot(pid); });
      // A failed snapshot is skipped and the watch goes on with what it has.
      if (seen) {
        for (const auto& e : *seen) {
          if (!baseline.contains(e)) candidates.insert(e);
        }
      }
      // Exactly one snapshot follows the probe's end.
      if (finished) break;
      // Steps from the planned time and not from now, so the ticks do not drift; after a slow
      // snapshot the next one may be due immediately.
      next_tick += kTick;
      continue;
    }
    // Wait for the next tick or the deadline; the probe's end cancels the wait.
    watch->timer.expires_at(std::min(next_tick, deadline));
    boost::system::error_code ec;
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return candidates;
}

}  // namespace

// --- The record ------------------------------------------------------------------------

json ProxyEntry::to_json() const {
  // A missing field becomes null instead of being left out, so the page always gets the same set
  // of keys. The generic parameter lets one lambda serve optionals of different text types.
  const auto text = [](const auto& v) { return v ? json(std::string(*v)) : json(nullptr); };
  json out = json::object();
  out["node"] = text(node);
  out["entryNode"] = text(entry_node);
  out["host"] = text(host);
  out["ip"] = text(ip);
  out["privateDns"] = private_dns;
  out["source"] = text(source);
  out["error"] = text(error);
  return out;
}

// --- The walks -----------------------------------------------------------------------

bool is_builtin(std::string_view name) {
  // Exact, case-sensitive names. `resolve_node` accepts them without an entry in the proxies map.
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS";
}

// Chooses the group whose selection stands for the whole core. For groups GLOBAL, Auto, PROXY in
// the config it gives PROXY; for GLOBAL, Auto it gives Auto; for GLOBAL alone, GLOBAL.
std::optional<std::string> primary_group(const json& config, const json& proxies, std::string_view mode) {
  // These two modes bypass the groups, so the config and the proxies map are not consulted. Every
  // other mode is handled like rule mode.
  if (mode.size() == 6) {
    if (iequals(mode, "global")) return "GLOBAL";
    if (iequals(mode, "direct")) return "DIRECT";
  }
  std::vector<std::string> candidates;
  if (const json* groups = member(config, "proxy-groups"); groups && groups->is_array()) {
    for (const auto& g : *groups) {
      const json* hidden = member(g, "hidden");
      if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
      const std::string* name = text_ref(g, "name");
      // A group counts only if the running core knows it too, since the walk that follows looks
      // its name up in `proxies`.
      if (!name || !proxies.is_object() || !proxies.contains(*name)) continue;
      candidates.push_back(*name);
    }
  }
  for (const auto& c : candidates) {
    if (c == "PROXY") return c;
  }
  for (const auto& c : candidates) {
    if (c != "GLOBAL") return c;
  }
  if (!candidates.empty()) return candidates.front();
  // Reached when the config is null or has no usable group: the core's own PROXY entry can still
  // serve.
  if (proxies.is_object() && proxies.contains("PROXY")) return "PROXY";
  return std::nullopt;
}

// Follows `now` from group to group until a name without one. With PROXY set to Auto and Auto set
// to the node N, it returns N after two links.
Result<std::string> resolve_node(const std::string& start, const json& proxies) {
  std::unordered_set<std::string> visited;
  std::string current = start;
  int links = 0;
  while (true) {
    // A name met twice means the selections loop: A to B to A fails on the second A.
    if (!visited.insert(current).second) return fail(std::string(kSelectionCycle));
    if (is_builtin(current)) return current;
    const json* proxy = member(proxies, current);
    if (!proxy) return fail(std::string(kNodeNotFound));
    const std::string* now = text_ref(*proxy, "now");
    if (now && !now->empty()) {
      // Exactly `kMaxLinks` links are allowed; one more is reported as a cycle, even if no name
      // was repeated.
      if (++links > kMaxLinks) return fail(std::string(kSelectionCycle));
      current = *now;
      continue;
    }
    // A member list without a current choice marks a group with nothing selected. An entry with
    // neither is a real node and ends the walk.
    if (member(*proxy, "all")) return fail(std::string(kNoSelection));
    return current;
  }
}

// The first definition of a name stays, so the order of the calls sets the precedence. Elements
// without a string `name` are skipped.
void add_nodes(ConfiguredNodes& nodes, const json& value) {
  const json* list = member(value, "proxies");
  if (!list || !list->is_array()) return;
  for (const auto& element : *list) {
    const std::string* name = text_ref(element, "name");
    if (name && !nodes.contains(*name)) nodes.emplace(*name, element);
  }
}

// Nodes written in the config itself come first and so win over provider nodes of the same name.
// Providers follow in key order, and one that cannot be read is passed over without failing the
// rest.
ConfiguredNodes configured_nodes(const json& config, const fs::path& mihomo_dir) {
  ConfiguredNodes nodes;
  add_nodes(nodes, config);
  const json* providers = member(config, "proxy-providers");
  if (!providers || !providers->is_object()) return nodes;
  for (const auto& [name, provider] : providers->items()) {
    // Wrapped to give the inline list the shape `add_nodes` reads. It is added before the
    // provider's file, so an inline node wins over one of the same name in the file.
    if (const json* payload = member(provider, "payload")) add_nodes(nodes, json{{"proxies", *payload}});
    const std::string* path = text_ref(provider, "path");
    if (!path) continue;
    // Profile content names this file: it is read only from inside the core's folder.
    const auto file = base::fs_util::canonical_within(mihomo_dir / fs::path(*path), mihomo_dir);
    if (!file) continue;
    std::error_code ec;
    // The size is checked before reading, so an oversized file is never loaded; one of exactly the
    // limit is still accepted.
    const auto size = fs::file_size(*file, ec);
    if (ec || size > kProviderFileLimit) continue;
    auto text = base::fs_util::read_file(*file);
    if (!text) continue;
    auto parsed = base::yaml_text::parse_config(*text);
    if (parsed) add_nodes(nodes, *parsed);
  }
  return nodes;
}

// Finds the node the core contacts first. If N has the dialer group Relay, which currently selects
// J, and J has no dialer, the entry node is J.
Result<std::string> entry_node(const std::string& node, const json& proxies, const ConfiguredNodes& nodes) {
  if (nodes.empty()) return node;
  std::unordered_set<std::string> visited;
  std::string current = node;
  int steps = 0;
  while (true) {
    if (!visited.insert(current).second) return fail(std::string(kSelectionCycle));
    ++steps;
    const auto it = nodes.find(current);
    // A node without a definition cannot name a dialer, so the chain ends at it.
    if (it == nodes.end()) return current;
    const std::string* dialer = text_ref(it->second, "dialer-proxy");
    if (!dialer || dialer->empty() || *dialer == "DIRECT") return current;
    // The dialer may be a group, so its current selection is resolved before the next step.
    auto next = resolve_node(*dialer, proxies);
    if (!next) return next;
    if (ends_without_entry(*next)) return fail(std::string(kNoEntry));
    // The count starts at 1, so this allows `kMaxLinks` dialer hops, on top of the links
    // `resolve_node` counts for itself in each hop.
    if (steps > kMaxLinks) return fail(std::string(kSelectionCycle));
    current = std::move(*next);
  }
}

// A single string is treated as a list of one. Elements that are not strings are dropped, and a
// missing list, passed as null, gives an empty one.
std::vector<std::string> strings(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// The second part of the result tells whether the servers come from the settings specific to proxy
// servers. The order is policy, then the proxy-server list, then the general list, which is the
// one case that gives false.
Nameservers nameservers(const json& config, std::string_view host) {
  static const json kNull;
  const json* dns = member(config, "dns");
  const auto list = [&](std::string_view key) {
    const json* m = dns ? member(*dns, key) : nullptr;
    return strings(m ? *m : kNull);
  };
  auto proxy_server = list("proxy-server-nameserver");
  if (const json* policy = dns ? member(*dns, "proxy-server-nameserver-policy") : nullptr;
      policy && policy->is_object()) {
    for (const auto& [key, value] : policy->items()) {
      if (!net::dns_lookup::policy_matches(key, host)) continue;
      auto servers = strings(value);
      // A matching rule without a usable server does not end the search; later rules and then the
      // lists still get their turn.
      if (!servers.empty()) return {std::move(servers), true};
    }
  }
  if (!proxy_server.empty()) return {std::move(proxy_server), true};
  return {list("nameserver"), false};
}

// Accepts a whole number or its decimal text, so 443, "443" and "+443" agree, while "", "+", "
// 443" and 443.0 give none. The range of a port is left to the caller.
std::optional<std::uint64_t> read_port(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values were returned above, so what arrives here fits the signed type.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v at 1844674407370955161 a final 5 still
    // fits in 64 bits, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Brackets are removed because the address parser in `resolve` takes a bare IPv6 address: "[::1]"
// becomes "::1".
std::optional<std::string> entry_host(const json& definition) {
  const std::string* server = text_ref(definition, "server");
  if (!server) return std::nullopt;
  std::string_view host = base::text_util::trim_unicode_whitespace(*server);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

// --- Watching ------------------------------------------------------------------------

std::string probe_path(std::string_view node, std::string_view test_address) {
  // The node name sits inside a path segment and the address inside a query value, so both are
  // encoded to keep their own slashes and ampersands from being read as separators.
  return format_text("/proxies/{}/delay?url={}&timeout=4000", converter::percent_encode(node),
                     converter::percent_encode(test_address));
}

// Answers only when the evidence is clear. The address from the config wins if it was seen;
// otherwise exactly one distinct address must remain. Two connections to one address count once,
// while two different addresses on the right port give none.
std::optional<std::uint32_t> select_candidate(const tcp_table::EndpointSet& candidates, bool port_known,
                                              std::uint16_t port, std::optional<std::uint32_t> literal) {
  std::set<std::uint32_t> addresses;
  for (const auto& e : candidates) {
    if (!tcp_table::is_public_ipv4(e.address)) continue;
    if (port_known && e.port != port) continue;
    addresses.insert(e.address);
  }
  if (literal && addresses.contains(*literal)) return literal;
  if (addresses.size() == 1) return *addresses.begin();
  return std::nullopt;
}

Task<std::optional<std::uint32_t>> observe_entry(Runtime& runtime, std::optional<std::uint32_t> pid,
                                                 ControllerEndpoint endpoint, std::string node, bool port_known,
                                                 std::uint16_t port, std::optional<std::uint32_t> literal) {
  // Without a baseline nothing is sent to the core.
  auto first = co_await runtime.run_blocking([pid] { return tcp_table::snapshot(pid); });
  // This is the only gate before `pid` is dereferenced below, so `snapshot` has to fail for an
  // empty pid.
  if (!first) co_return std::nullopt;
  tcp_table::EndpointSet baseline(first->begin(), first->end());

  auto watch = std::make_shared<Watch>(asio::make_strand(co_await asio::this_coro::executor));
  const std::string test_address = net::endpoints::address("delayTest");
  auto probe_task = run_probe(watch, endpoint, probe_path(node, test_address));
  // Detached because the loop may reach its deadline first; the probe then ends on its own, with
  // its reference keeping the Watch alive.
  asio::co_spawn(watch->strand, std::move(probe_task), asio::detached);
  auto loop = watch_loop(runtime, watch, *pid, std::move(baseline));
  auto candidates = co_await asio::co_spawn(watch->strand, std::move(loop), asio::use_awaitable);

  // Without a port or a literal address nothing ties a new connection to this node and not to
  // other traffic of the core.
  if (!port_known && !literal) co_return std::nullopt;
  co_return select_candidate(candidates, port_known, port, literal);
}

// --- Resolution ----------------------------------------------------------------------

Task<ProxyEntry> resolve(App& app) {
  // Every exit returns this record as filled so far, so an error may come with the node or the
  // entry node already set.
  ProxyEntry r;
  Runtime& runtime = app.runtime();
  const ControllerEndpoint endpoint =
      co_await runtime.run_blocking([&app] { return app::services::controller_endpoint(app); });

  // The two reads run side by side, each to its end.
  auto ex = co_await asio::this_coro::executor;
  // Started before the other read is awaited, so the two overlap and the wait is about that of the
  // slower one.
  auto configs_pending = start(ex, controller_get(endpoint, "/configs"));
  auto proxies_read = co_await controller_get(endpoint, "/proxies");
  // The hour is only the limit `collect` asks for; the exchange's own time limits end it far
  // sooner.
  auto configs_read = co_await collect(configs_pending, std::chrono::hours(1));
  if (!configs_read || !*configs_read || !proxies_read) {
    r.error = kCoreUnavailable;
    co_return r;
  }
  const json configs = std::move(**configs_read);

  auto dir = co_await runtime.run_blocking([] { return storage::resources::mihomo_dir(); });
  if (!dir) {
    r.error = kConfigUnavailable;
    co_return r;
  }
  // Missing, unreadable or not YAML: null, and the resolution goes on.
  json config = co_await runtime.run_blocking([&dir]() -> json {
    auto text = base::fs_util::read_file(*dir / runconf::config_cache::kWorkConfigName);
    if (!text) return nullptr;
    auto parsed = base::yaml_text::parse_config(*text);
    return parsed ? json(std::move(*parsed)) : json(nullptr);
  });

  // A copy of its own, because provider entries are added to it below.
  json proxies = json::object();
  if (const json* p = member(*proxies_read, "proxies")) proxies = *p;

  // Provider proxies complete the map; the core's own entries (and earlier providers)
  // win, and any failure here is ignored.
  if (auto providers = co_await controller_get(endpoint, "/providers/proxies")) {
    if (const json* all = member(*providers, "providers"); all && all->is_object()) {
      for (const auto& [provider_name, provider] : all->items()) {
        const json* list = member(provider, "proxies");
        if (!list || !list->is_array()) continue;
        for (const auto& element : *list) {
          const std::string* name = text_ref(element, "name");
          if (name && !proxies.contains(*name)) proxies[*name] = element;
        }
      }
    }
  }

  const std::string* mode_text = text_ref(configs, "mode");
  // Without a mode in the answer the groups decide, as they do in rule mode.
  const std::string mode = mode_text ? *mode_text : std::string("rule");
  const auto group = primary_group(config, proxies, mode);
  if (!group) {
    r.error = kNoSelection;
    co_return r;
  }
  auto selected = resolve_node(*group, proxies);
  if (!selected) {
    r.error = code_of(selected.error());
    co_return r;
  }
  const std::string node = std::move(*selected);
  r.node = node;

  const json* node_proxy = member(proxies, node);
  const std::string* node_type = node_proxy ? text_ref(*node_proxy, "type") : nullptr;
  // The type is checked as well as the name, so a direct outbound under another name is also
  // recognised.
  if (node == "DIRECT" || (node_type && *node_type == "Direct")) {
    r.entry_node = node;
    r.source = "direct";
    co_return r;
  }
  if (ends_without_entry(node)) {
    r.error = kNoEntry;
    co_return r;
  }

  // The references stay valid because this coroutine keeps `config` and `dir` while it awaits the
  // work.
  const ConfiguredNodes nodes =
      co_await runtime.run_blocking([&config, &dir] { return configured_nodes(config, *dir); });
  auto entry = entry_node(node, proxies, nodes);
  if (!entry) {
    r.error = code_of(entry.error());
    co_return r;
  }
  r.entry_node = *entry;

  // Points into `nodes` or `proxies`, so neither may change from here on. The config's definition
  // is preferred to the controller's entry.
  const json* definition = nullptr;
  if (auto it = nodes.find(*entry); it != nodes.end()) {
    definition = &it->second;
  } else {
    definition = member(proxies, *entry);
  }
  std::optional<std::string> host;
  std::optional<std::uint64_t> port_value;
  if (definition) {
    host = entry_host(*definition);
    if (const json* p = member(*definition, "port")) port_value = read_port(*p);
  }
  // A port of 0 or 70000 counts as unknown and not as an error. The check also keeps the narrowing
  // below from turning 70000 into 4464.
  const bool port_known = port_value && *port_value >= 1 && *port_value <= 65535;
  const auto port = static_cast<std::uint16_t>(port_known ? *port_value : 0);
  std::optional<asio::ip::address> literal;
  if (host) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(*host, ec);
    // A host name sets `ec` and leaves `literal` empty, which is how names and addresses are told
    // apart from here on.
    if (!ec) literal = a;
  }

  const Nameservers ns = nameservers(config, host ? std::string_view(*host) : std::string_view());
  // Only a name needs a lookup, so a literal address is never marked, whatever servers are
  // configured.
  r.private_dns = host && !literal && ns.proxy_server;
  r.host = host;

  // The core's process: a core run by the helper service has none Quorvi can read.
  std::optional<std::uint32_t> pid = app_state(app).with_runtime([](RuntimeState& rt) -> std::optional<std::uint32_t> {
    const json state = rt.core_manager.state();
    const json* p = member(state, "pid");
    if (!p || !p->is_number_unsigned()) return std::nullopt;
    return p->get<std::uint32_t>();
  });

  const auto literal_v4 = literal ? ipv4_word(*literal) : std::nullopt;
  // A connection that was really seen outranks the config and DNS, which say only where the core
  // might connect.
  if (auto seen = co_await observe_entry(runtime, pid, endpoint, node, port_known, port, literal_v4)) {
    r.ip = tcp_table::to_dotted(*seen);
    r.source = "tcp";
    co_return r;
  }
  // The config's own address is used when no connection confirmed it, but only if it is public.
  if (literal_v4) {
    if (tcp_table::is_public_ipv4(*literal_v4)) {
      r.ip = tcp_table::to_dotted(*literal_v4);
      r.source = "config";
    } else {
      r.error = kUnroutableAddress;
    }
    co_return r;
  }
  if (literal) {
    r.error = kIpv6Only;
    co_return r;
  }
  // Has to come before the lookup, which dereferences `host`.
  if (!host) {
    r.error = kNodeConfigUnavailable;
    co_return r;
  }

  auto lookup_task = net::dns_lookup::lookup(runtime, *host, ns.servers);
  auto lookup_pending = start(ex, std::move(lookup_task));
  auto found = co_await collect(lookup_pending, std::chrono::duration_cast<std::chrono::milliseconds>(kLookupLimit));
  // An empty `found` means the limit passed and an empty `*found` that the lookup failed; both get
  // the same code.
  if (!found || !*found) {
    r.error = kDnsFailed;
    co_return r;
  }
  const auto& result = **found;
  // Takes the first public address in the order of the answer and skips the others.
  for (const auto& a : result.ipv4) {
    if (tcp_table::is_public_ipv4(a.to_uint())) {
      r.ip = a.to_string();
      r.source = "dns";
      co_return r;
    }
  }
  if (!result.ipv4.empty()) {
    r.error = kUnroutableAddress;
  } else {
    // With no IPv4 answer at all, IPv6 answers separate a host reachable only that way from a
    // lookup that found nothing.
    r.error = result.ipv6.empty() ? kDnsFailed : kIpv6Only;
  }
  co_return r;
}

// --- The compat family -----------------------------------------------------------------

namespace {

// The call itself succeeds even when no entry was found; the page has to look at the record's
// `error`.
Task<Result<Reply>> resolve_proxy_entry(app::compat::CompatCall& call) {
  const ProxyEntry entry = co_await resolve(call.app);
  co_return Reply(entry.to_json());
}

constexpr app::compat::Method kMethods[] = {
    {"resolveProxyEntry", resolve_proxy_entry},
};
// A method added out of name order stops the build here.
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"proxy_entry", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::controller::proxy_entry
