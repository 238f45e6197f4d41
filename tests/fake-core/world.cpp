// The fake core's data: fixture records shaped like the core's controller replies,
// completed from the scenario's partial records, and the built-in controller routes.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <ctime>
#include <cstdio>

#include "fake_core.hpp"

namespace fake {
namespace {

using standin::Request;

// Every JSON body as the core writes it (Go's json.Encoder): compact, `<`, `>` and `&`
// escaped, a final newline; a body over 2048 bytes goes chunked, as net/http sends it.
std::string core_json_text(const json& body) {
  const std::string compact = standin::to_json_text(body);
  std::string out;
  out.reserve(compact.size() + 8);
  for (const char ch : compact) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  out += '\n';
  return out;
}

// The body travels as finished text, so the size test below sees the bytes after escaping. Replies
// built elsewhere without this helper are the ones with no JSON body.
json core_reply(int status, const json& body) {
  const std::string text = core_json_text(body);
  // The inner `json::array` calls matter: nlohmann::json would read braces around pairs that start
  // with a string as an object, not as a list of pairs.
  json reply = {{"status", status},
                {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                         json::array({"Vary", "Origin"})})},
                {"body", text}};
  // The final newline counts: 2048 bytes in all still go out unchunked, 2049 do not.
  if (text.size() > 2048) reply["chunked"] = true;
  return reply;
}

json error_reply(int status, const std::string& message) { return core_reply(status, {{"message", message}}); }
json ok_json(json body) { return core_reply(200, body); }
json no_content() { return {{"status", 204}}; }
// The router's own answers: an unknown path, and a known path with another method.
json not_found_text() {
  return {{"status", 404},
          {"headers", json::array({json::array({"Content-Type", "text/plain; charset=utf-8"}),
                                   json::array({"X-Content-Type-Options", "nosniff"})})},
          {"body", "404 page not found\n"}};
}
json method_not_allowed() { return {{"status", 405}, {"content_length", 0}}; }

// These are the types that `complete_proxy` gives a member list; anything else is treated as a
// single node. The match is exact, including case.
bool is_group_type(const std::string& type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance" || type == "Relay";
}
// Used to leave the core's own policies out of the lists that are derived from the configuration,
// namely GLOBAL and the `default` provider.
bool is_builtin_type(const std::string& type) {
  return type == "Direct" || type == "Reject" || type == "RejectDrop" || type == "Compatible" || type == "Pass";
}

// The core's local zone is the test machine's; a fixed +08:00 keeps the form visible.
const char* kTime = "2025-02-28T15:48:25.12345678+08:00";
// This is how Go writes an unset time; it marks rules never hit or missed and providers never
// updated.
const char* kZeroTime = "0001-01-01T00:00:00Z";
// Serves both as the groups' `testUrl` and as the key under a node's `extra`, so the results of a
// group's test address can be found there.
const char* kTestUrl = "https://www.gstatic.com/generate_204";

// A stable UUID-like id per node name (the core makes a UUIDv6 per adapter).
std::string node_id(const std::string& name) {
  // An FNV-1a style hash: xor in a byte, then multiply, wrapping at 64 bits. The same name gives
  // the same id in each run. The unsigned cast keeps bytes above 127 from being sign-extended into
  // the upper bits.
  unsigned long long h = 1469598103934665603ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char buf[40];
  // The masks hold each group to its width, so the text is 36 characters and fits the buffer with
  // its terminator. The fixed 6 and 8 are the UUID version and variant digits. The last group is
  // the low 48 bits, which overlap the groups before it.
  std::snprintf(buf, sizeof buf, "1efd%04llx-%04llx-6%03llx-8%03llx-%012llx", (h >> 48) & 0xffff, (h >> 32) & 0xffff,
                (h >> 20) & 0xfff, (h >> 8) & 0xfff, h & 0xffffffffffffull);
  return buf;
}

// A proxy record as the core writes it: the adapter's own keys for its type, then the
// common ones; the partial record's keys win. The older era sends no `provider-name`.
json complete_proxy(const std::string& name, const json& partial, bool new_era, const std::string& provider = "") {
  json p = {{"alive", true},
            {"history", json::array()},
            {"extra", json::object()},
            {"name", name},
            {"udp", true},
            {"uot", false},
            {"xudp", false},
            {"tfo", false},
            {"mptcp", false},
            {"smux", false},
            {"interface", ""},
            {"dialer-proxy", ""},
            {"routing-mark", 0}};
  // The type is settled before the rest because it decides which keys follow. A given `type` wins;
  // without one, a record that has `all` becomes a Selector and any other a Shadowsocks node.
  p["type"] = partial.is_object() && partial.contains("all") ? "Selector" : "Shadowsocks";
  if (partial.is_object() && partial.contains("type")) p["type"] = partial["type"];
  // A `type` that is not a string counts as empty here, so the record is completed as a node with
  // an id.
  const std::string type = p["type"].is_string() ? p["type"].get<std::string>() : "";
  if (is_group_type(type)) {
    p["all"] = json::array();
    p["hidden"] = false;
    p["icon"] = "";
    // These two have no single current member, so the key is left out, and the fallback to the
    // first member further down skips them.
    if (type != "LoadBalance" && type != "Relay") p["now"] = "";
    if (type == "URLTest" || type == "Fallback" || type == "LoadBalance") {
      p["testUrl"] = kTestUrl;
      p["expectedStatus"] = "*";
    }
    // An empty `fixed` means that no member is pinned. A PUT on the group fills it; a DELETE or a
    // group delay test empties it again.
    if (type == "URLTest" || type == "Fallback") p["fixed"] = "";
  } else {
    p["id"] = node_id(name);
  }
  if (new_era) p["provider-name"] = provider;
  if (partial.is_object()) {
    // The merge is one level deep: a partial `extra` or `history` replaces the default completely,
    // and a null is stored as null.
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  // A group with no chosen member starts on its first one: `all` of A and B with an empty `now`
  // gives `now` A. This has to follow the merge, as the members come from the partial record.
  if (p.contains("now") && p["now"] == "" && p.contains("all") && !p["all"].empty()) p["now"] = p["all"][0];
  // Removed after the merge, so a scenario that spells the key out still does not show it in the
  // older era.
  if (!new_era) p.erase("provider-name");
  return p;
}

json history_entry(const char* time, int delay) { return {{"time", time}, {"delay", delay}}; }

// The samples appear twice, in the record and under the test address, the same layout that
// `append_history_locked` keeps up later.
json tested(json history) {
  return {{"history", history}, {"extra", {{kTestUrl, {{"alive", true}, {"history", history}}}}}};
}

// The default world when the scenario names no proxies. Its groups nest: GLOBAL uses PROXY, PROXY
// uses Auto and Auto uses HK-1. HK-1 has two samples, oldest first, and US-1 is dead with no
// history. `complete_proxy` adds the remaining keys.
json default_proxies() {
  json hk = tested({history_entry("2025-02-28T15:40:00.5+08:00", 99), history_entry(kTime, 120)});
  hk["type"] = "Shadowsocks";
  json jp = tested({history_entry(kTime, 180)});
  jp["type"] = "Vmess";
  return {
      {"HK-1", hk},
      {"JP-1", jp},
      {"US-1", {{"type", "Trojan"}, {"alive", false}}},
      {"Auto", {{"type", "URLTest"}, {"all", {"HK-1", "JP-1", "US-1"}}, {"now", "HK-1"}}},
      {"PROXY", {{"type", "Selector"}, {"all", {"Auto", "HK-1", "JP-1", "US-1", "DIRECT"}}, {"now", "Auto"}}},
      {"GLOBAL",
       {{"type", "Selector"},
        {"all", {"DIRECT", "REJECT", "HK-1", "JP-1", "US-1", "Auto", "PROXY"}},
        {"now", "PROXY"}}},
  };
}

// The core's own policies, always in /proxies.
json builtin_proxies() {
  return {{"DIRECT", {{"type", "Direct"}}},
          {"REJECT", {{"type", "Reject"}}},
          {"REJECT-DROP", {{"type", "RejectDrop"}}},
          {"COMPATIBLE", {{"type", "Compatible"}}},
          {"PASS", {{"type", "Pass"}}}};
}

// Merges like `complete_proxy`, then turns the member list into full records. `proxies` must
// already be completed, because its records are copied in as they are.
json complete_provider(const std::string& name, const json& partial, const json& proxies, bool new_era) {
  json p = {{"name", name},
            {"type", "Proxy"},
            {"vehicleType", "HTTP"},
            {"proxies", json::array()},
            {"testUrl", kTestUrl},
            {"expectedStatus", "*"},
            {"updatedAt", kTime}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  // Checked after the merge, since the vehicle type usually comes from the partial record. A time
  // given by the scenario is kept.
  if (p["vehicleType"] == "Compatible" && !(partial.is_object() && partial.contains("updatedAt")))
    p["updatedAt"] = kZeroTime;
  // Members may be given by name: they become the world's proxy records.
  json members = json::array();
  for (const json& m : p["proxies"]) {
    if (m.is_string()) {
      const std::string n = m.get<std::string>();
      // A known name gets a copy of the world's record, so later selections or delay samples in
      // `proxies_` do not show here until the next rebuild. An unknown name becomes a default node
      // that carries this provider's name.
      members.push_back(proxies.contains(n) ? proxies[n] : complete_proxy(n, json::object(), new_era, name));
    } else {
      members.push_back(complete_proxy(m.value("name", std::string("node")), m, new_era, name));
    }
  }
  p["proxies"] = members;
  return p;
}

// The providers the core makes itself: `default` holding every policy of the
// configuration, and one per group that lists `proxies:`, named like the group.
json derived_providers(const json& proxies) {
  json out = json::object();
  json all = json::array();
  // Put in front by hand, because the loop below skips built-in types. In the default world this
  // makes seven entries: these two, three nodes, Auto and PROXY.
  for (const char* builtin : {"DIRECT", "REJECT"}) all.push_back(builtin);
  for (const auto& [name, p] : proxies.items()) {
    const std::string type = p.value("type", std::string());
    if (name == "GLOBAL" || is_builtin_type(type)) continue;
    all.push_back(name);
  }
  out["default"] = {{"vehicleType", "Compatible"}, {"proxies", all}};
  for (const auto& [name, p] : proxies.items()) {
    // GLOBAL lists members too, but gets no provider of its own. In the default world that leaves
    // Auto and PROXY.
    if (name == "GLOBAL" || !p.contains("all") || !p["all"].is_array()) continue;
    // The members are still plain names at this point; `complete_provider` swaps them for records.
    out[name] = {{"vehicleType", "Compatible"}, {"proxies", p["all"]}, {"testUrl", p.value("testUrl", kTestUrl)}};
  }
  return out;
}

// Its members are names from `default_proxies`, which is why `rebuild_locked` adds it only when
// the scenario brings no proxies of its own.
json sub_provider() {
  return {{"vehicleType", "HTTP"},
          {"proxies", {"HK-1", "JP-1"}},
          {"subscriptionInfo", {{"Upload", 1024}, {"Download", 4096}, {"Total", 1073741824}, {"Expire", 1893456000}}}};
}

// One level deep like the other completions; an empty partial, as for `ads`, yields a remote
// domain list of 3 rules.
json complete_rule_provider(const std::string& name, const json& partial) {
  json p = {{"behavior", "Domain"}, {"format", "YamlRule"}, {"name", name},         {"ruleCount", 3},
            {"type", "Rule"},       {"updatedAt", kTime},   {"vehicleType", "HTTP"}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  return p;
}

json default_rule_providers() {
  // An inline provider sends an empty format and its payload.
  return {{"ads", json::object()},
          {"lan",
           {{"behavior", "Classical"},
            {"format", ""},
            {"ruleCount", 1},
            {"vehicleType", "Inline"},
            {"payload", {"IP-CIDR,192.168.0.0/16"}}}}};
}

// `index` is the rule's place in the list. The -1 size is the default for a rule that has no rule
// set behind it.
json complete_rule(size_t index, const json& partial, bool new_era) {
  json r = {{"type", "Match"}, {"payload", ""}, {"proxy", "DIRECT"}, {"size", -1}};
  if (new_era) {
    r["index"] = index;
    // A partial `extra` replaces this object as a whole instead of being merged into it.
    r["extra"] = {{"disabled", false},
                  {"hitAt", kZeroTime},
                  {"hitCount", 0},
                  {"missAt", kZeroTime},
                  {"missCount", 0}};
  }
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) r[k] = v;
  }
  // As with proxies, the newer keys go after the merge, so the scenario cannot bring them back in
  // the older era.
  if (!new_era) {
    r.erase("index");
    r.erase("extra");
  }
  return r;
}

// The RuleSet entry points at the `ads` provider, and its size of 3 agrees with that provider's
// default rule count.
json default_rules() {
  return json::array({{{"type", "DomainSuffix"}, {"payload", "example.com"}, {"proxy", "PROXY"}},
                      {{"type", "RuleSet"}, {"payload", "ads"}, {"proxy", "REJECT"}, {"size", 3}},
                      {{"type", "Match"}, {"proxy", "PROXY"}}});
}

// A connection as the tracker writes it. The first one went through a proxy to a domain
// the core never resolved: its destination address is empty, the usual case.
json complete_connection(size_t index, const json& partial, bool new_era) {
  char id[40];
  // The id is built from the position, so tests can predict it: index 0 gives
  // 00000001-0000-4000-8000-000000000001.
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", index + 1, index + 1);
  // Odd indexes count as resolved, so a list of two shows both forms: the first with empty
  // destination addresses, the second with them filled in.
  const bool resolved = index % 2 == 1;
  json metadata = {{"network", "tcp"},
                   {"type", "HTTP"},
                   {"sourceIP", "127.0.0.1"},
                   {"destinationIP", resolved ? "93.184.216.34" : ""},
                   {"sourceGeoIP", nullptr},
                   {"destinationGeoIP", nullptr},
                   {"sourceIPASN", ""},
                   {"destinationIPASN", ""},
                   {"sourcePort", std::to_string(50000 + index % 10000)},
                   {"destinationPort", "443"},
                   {"inboundIP", "127.0.0.1"},
                   {"inboundPort", "7890"},
                   {"inboundName", "DEFAULT-MIXED"},
                   {"inboundUser", ""},
                   {"host", "example.com"},
                   {"dnsMode", "normal"},
                   {"uid", 1000},
                   {"process", "curl"},
                   {"processPath", "/usr/bin/curl"},
                   {"specialProxy", ""},
                   {"specialRules", ""},
                   {"remoteDestination", resolved ? "93.184.216.34" : ""},
                   {"dscp", 0},
                   {"sniffHost", ""}};
  // The counters grow with the index so that connections can be told apart: index 1 has 2048 up
  // and 8192 down.
  json c = {{"id", id},
            {"upload", 1024 * (index + 1)},
            {"download", 4096 * (index + 1)},
            {"start", kTime},
            {"chains", {"HK-1", "Auto", "PROXY"}},
            {"rule", "Match"},
            {"rulePayload", ""}};
  // One empty name for each of the three default entries in `chains`, since those nodes come from
  // no provider.
  if (new_era) c["providerChains"] = json::array({"", "", ""});
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) {
      if (k == "metadata" && v.is_object()) {
        // Metadata is merged key by key, unlike the other keys: a scenario that gives just a
        // `host` keeps the ports, process and the rest.
        for (const auto& [mk, mv] : v.items()) metadata[mk] = mv;
      } else {
        c[k] = v;
      }
    }
  }
  if (!new_era) c.erase("providerChains");
  // Stored last, after the overrides have been gathered, so this object is what ends up under
  // `metadata`.
  c["metadata"] = metadata;
  return c;
}

// The port is the one value that varies here; scenarios change the others through the merge patch
// in `rebuild_locked`.
json default_configs(int mixed_port) {
  return {
      {"port", 0},
      {"socks-port", 0},
      {"redir-port", 0},
      {"tproxy-port", 0},
      {"mixed-port", mixed_port},
      {"tun",
       {{"enable", false},
        {"device", ""},
        {"stack", "Mixed"},
        {"dns-hijack", {"0.0.0.0:53"}},
        {"auto-route", false},
        {"auto-detect-interface", false},
        {"file-descriptor", 0}}},
      {"tuic-server",
       {{"enable", false},
        {"listen", ""},
        {"certificate", ""},
        {"private-key", ""},
        {"mux-option", {{"brutal", {{"enabled", false}}}}}}},
      {"ss-config", ""},
      {"vmess-config", ""},
      {"authentication", nullptr},
      {"skip-auth-prefixes", json::array()},
      {"lan-allowed-ips", {"0.0.0.0/0", "::/0"}},
      {"lan-disallowed-ips", nullptr},
      {"allow-lan", false},
      {"bind-address", "*"},
      {"inbound-tfo", false},
      {"inbound-mptcp", false},
      {"mode", "rule"},
      {"unified-delay", false},
      {"log-level", "info"},
      {"ipv6", false},
      {"interface-name", ""},
      {"routing-mark", 0},
      {"geox-url", {{"geo-ip", ""}, {"mmdb", ""}, {"asn", ""}, {"geo-site", ""}}},
      {"geo-auto-update", false},
      {"geo-update-interval", 24},
      {"geodata-mode", false},
      {"geodata-loader", "memconservative"},
      {"geosite-matcher", "succinct"},
      {"tcp-concurrent", false},
      {"find-process-mode", "strict"},
      {"sniffing", false},
      {"global-client-fingerprint", ""},
      {"global-ua", "clash.meta"},
      {"etag-support", true},
      {"keep-alive-interval", 0},
      {"keep-alive-idle", 0},
      {"disable-keep-alive", false}};
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    // Empty parts are dropped, so a trailing or doubled slash makes no difference and `/` gives an
    // empty list. Decoding comes after the split, so an encoded slash stays inside its name:
    // `/proxies/a%2Fb/delay` has three segments, the middle one `a/b`.
    if (!part.empty()) out.push_back(standin::percent_decode(part));
  }
  return out;
}

// Takes off, in this order, a trailing comment, the blanks at both ends and one pair of quotes: `
// "rule"  # note` becomes `rule`. The order matters, as the quotes are recognised only once they
// stand at both ends.
std::string trim_value(std::string v) {
  // A `#` counts as a comment only after a space, so `a#b` stays whole.
  size_t hash = v.find(" #");
  if (hash != std::string::npos) v.resize(hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) v.pop_back();
  size_t b = v.find_first_not_of(" \t");
  v = b == std::string::npos ? "" : v.substr(b);
  // At least two characters are needed, or a lone quote would be taken as both the opening and the
  // closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// "key: value" of a line, key unquoted; nothing when the line has no mapping key.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view line) {
  size_t colon = std::string::npos;
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    size_t close = line.find(line[0], 1);
    // After a quoted key the colon must follow at once; colons inside the quotes are passed over.
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    for (size_t i = 0; i < line.size(); ++i) {
      // As in YAML, a colon separates only before a blank or the line's end: `mode: rule` has a
      // key, `a:b` has none.
      if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
        colon = i;
        break;
      }
    }
  }
  if (colon == std::string::npos) return std::nullopt;
  // The key comes back trimmed and unquoted, the value raw, with its leading blank and any
  // comment; callers run `trim_value` on it.
  return std::make_pair(trim_value(std::string(line.substr(0, colon))), std::string(line.substr(colon + 1)));
}

}  // namespace

// ---- the configuration file

bool ConfigFacts::has_top_key(std::string_view key) const {
  // Scans the stored text again on each call. Indented lines, comments and list items are skipped,
  // so a nested key of the same name does not count.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-') continue;
    auto kv = split_key(line);
    if (kv && kv->first == key) return true;
  }
  return false;
}

// A line scan rather than a YAML parser: it looks for `mixed-port` and the `enable` key of `tun`
// and ignores the rest. The full text is kept for `has_top_key`.
ConfigFacts read_config(const std::string& path) {
  ConfigFacts facts;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the facts at their defaults, without setting `readable`.
  if (!in) return facts;
  std::ostringstream s;
  s << in.rdbuf();
  facts.readable = true;
  facts.text = s.str();
  std::istringstream lines(facts.text);
  std::string line;
  // True between a top-level `tun` key and the next unindented line. Empty lines and comments in
  // the first column do not end the section.
  bool in_tun = false;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const bool top = line[0] != ' ' && line[0] != '\t';
    if (top) {
      in_tun = false;
      auto kv = split_key(line);
      if (!kv) continue;
      const std::string value = trim_value(kv->second);
      // `atoi` gives 0 for text that is not a number.
      if (kv->first == "mixed-port") facts.mixed_port = std::atoi(value.c_str());
      if (kv->first == "tun") {
        in_tun = true;
        // Flow form: tun: {enable: true, ...}
        std::string flow = kv->second;
        // With the spaces gone, `{enable: true}` and `{enable:true}` both match the search below.
        flow.erase(std::remove(flow.begin(), flow.end(), ' '), flow.end());
        if (flow.find("enable:true") != std::string::npos) facts.tun_enabled = true;
      }
    } else if (in_tun) {
      size_t b = line.find_first_not_of(" \t");
      auto kv = split_key(std::string_view(line).substr(b));
      // The flag is only ever raised: `enable: false` leaves it untouched, and a value has to be
      // exactly `true`.
      if (kv && kv->first == "enable" && trim_value(kv->second) == "true") facts.tun_enabled = true;
    }
  }
  return facts;
}

// ---- the world

World& World::get() {
  // The single instance is made on first use; C++ guarantees that this happens once even when
  // several threads arrive together.
  static World world;
  return world;
}

// Without a scenario path nothing is watched and the defaults are served. The executable name
// later picks the entry in `version_by_name`.
void World::init(const std::string& scenario_path, const std::string& exe_name, int config_mixed_port) {
  std::lock_guard lock(mutex_);
  exe_name_ = exe_name;
  config_mixed_port_ = config_mixed_port;
  if (!scenario_path.empty()) watched_ = std::make_unique<standin::WatchedJson>(scenario_path);
  // If the first load fails, an empty object takes its place: the `value` lookups in the rebuild
  // throw on anything that is not an object.
  if (!watched_ || !watched_->refresh(scenario_)) scenario_ = json::object();
  rebuild_locked();
}

// The caller must hold `mutex_`. A rebuild starts from the scenario again, so selections, patched
// configs, delay samples and closed connections made by earlier requests are lost with it.
void World::refresh_locked() {
  if (watched_ && watched_->refresh(scenario_)) rebuild_locked();
}

// Works in order of dependence: proxies first, then the providers that copy them, then the
// provider members that go back into the proxies. The caller must hold `mutex_`.
void World::rebuild_locked() {
  routes_.load(scenario_.value("routes", json::array()));
  // Only the exact text `v1.19` selects the older era; no `era` at all means the newer one.
  new_era_ = scenario_.value("era", std::string()) != "v1.19";
  // Scenario proxies replace the default set rather than extend it; the built-in policies and
  // GLOBAL are then added if absent.
  json partial = scenario_.contains("proxies") ? scenario_["proxies"] : default_proxies();
  const json builtins = builtin_proxies();
  for (const auto& [name, p] : builtins.items()) {
    if (!partial.contains(name)) partial[name] = p;
  }
  if (!partial.contains("GLOBAL")) {
    // DIRECT comes first, so `complete_proxy` makes it GLOBAL's current member when the scenario
    // sets none.
    json all = json::array({"DIRECT", "REJECT"});
    for (const auto& [name, p] : partial.items()) {
      const std::string type = p.is_object() ? p.value("type", std::string()) : std::string();
      if (!is_builtin_type(type)) all.push_back(name);
    }
    partial["GLOBAL"] = {{"type", "Selector"}, {"all", all}};
  }
  proxies_ = json::object();
  for (const auto& [name, p] : partial.items()) proxies_[name] = complete_proxy(name, p, new_era_);

  json provider_partial;
  if (scenario_.contains("providers")) {
    provider_partial = scenario_["providers"];
  } else {
    // Derived from the completed records, because the type and the member list may have been
    // filled in there.
    provider_partial = derived_providers(proxies_);
    if (!scenario_.contains("proxies")) provider_partial["sub"] = sub_provider();
  }
  providers_ = json::object();
  for (const auto& [name, p] : provider_partial.items())
    providers_[name] = complete_provider(name, p, proxies_, new_era_);
  // The core lists every provider's proxies in /proxies too.
  for (const auto& [name, p] : providers_.items()) {
    for (const json& member : p["proxies"]) {
      const std::string n = member.value("name", std::string());
      // A name that already exists keeps its own record. The rest join the world, so nodes known
      // only to a provider can also be read and tested under `/proxies`.
      if (!n.empty() && !proxies_.contains(n)) proxies_[n] = member;
    }
  }

  json rule_provider_partial =
      scenario_.contains("rule_providers") ? scenario_["rule_providers"] : default_rule_providers();
  rule_providers_ = json::object();
  for (const auto& [name, p] : rule_provider_partial.items()) rule_providers_[name] = complete_rule_provider(name, p);

  json rule_partial = scenario_.contains("rules") ? scenario_["rules"] : default_rules();
  rules_ = json::array();
  for (size_t i = 0; i < rule_partial.size(); ++i) rules_.push_back(complete_rule(i, rule_partial[i], new_era_));

  // `items` gives each connection as a partial record; without it `count` default ones are made,
  // two if that is absent as well.
  const json conn = scenario_.value("connections", json::object());
  connections_ = json::array();
  if (conn.contains("items")) {
    for (size_t i = 0; i < conn["items"].size(); ++i) connections_.push_back(complete_connection(i, conn["items"][i], new_era_));
  } else {
    const size_t count = conn.value("count", 2u);
    for (size_t i = 0; i < count; ++i) connections_.push_back(complete_connection(i, json::object(), new_era_));
  }
  totals_ = {{"downloadTotal", conn.value("downloadTotal", 2048)},
             {"uploadTotal", conn.value("uploadTotal", 1024)},
             {"memory", conn.value("memory", 33554432)}};

  // A port of zero or less counts as not configured.
  const int mixed = config_mixed_port_ > 0 ? config_mixed_port_ : 7890;
  configs_ = default_configs(mixed);
  // A JSON merge patch goes deeper than the completions above: `{"tun": {"enable": true}}` keeps
  // the other `tun` keys, and a null removes a key.
  if (scenario_.contains("configs")) configs_.merge_patch(scenario_["configs"]);
}

// Returns a copy, so the caller can use it without the lock; null stands for an absent key.
json World::setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return scenario_.contains(key) ? scenario_[key] : json();
}

// The same lookup inside the scenario's `run` object, again null when the key is absent.
json World::run_setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json run = scenario_.value("run", json::object());
  return run.contains(key) ? run[key] : json();
}

// The entry for this executable's name wins over the common `version`. `builtin` makes the same
// lookup for GET `/version` while it holds the lock, so the two need to change together.
std::string World::version() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json by_name = scenario_.value("version_by_name", json::object());
  if (by_name.contains(exe_name_)) return by_name[exe_name_].get<std::string>();
  return scenario_.value("version", std::string("v1.19.0"));
}

// Starts the clock for `ready_delay_ms`: until that time has passed, GET `/version` answers 503.
void World::mark_listening() {
  std::lock_guard lock(mutex_);
  listening_ms_ = standin::now_ms();
}

std::optional<json> World::scripted(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
  }
  // The lock has been released by now; the block above just brings the routes up to date with the
  // scenario.
  return routes_.pick(request);
}

// Null means that the scenario has no script for this stream path.
json World::stream_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json streams = scenario_.value("streams", json::object());
  return streams.contains(path) ? streams[path] : json();
}

// An empty list goes out as null, the way Go writes a nil slice. GET `/connections` and the stream
// frames share this body. The caller must hold `mutex_`.
json World::connections_body_locked() const {
  return {{"downloadTotal", totals_["downloadTotal"]},
          {"uploadTotal", totals_["uploadTotal"]},
          {"connections", connections_.empty() ? json(nullptr) : connections_},
          {"memory", totals_["memory"]}};
}

// Log events: what the core logs (here: the mixed port's requests, and the scenario's
// `log_every_ms` lines), kept for the /logs streams that are open.
void World::publish_log(const std::string& level, const std::string& payload) {
  std::lock_guard lock(mutex_);
  logs_.push_back({{"type", level}, {"payload", payload}});
  if (logs_.size() > 1000) {
    logs_.erase(logs_.begin(), logs_.begin() + 500);
    logs_base_ += 500;
  }
}

// `seq` is the absolute position of the next line a reader wants. It is moved past everything
// returned, so passing it back yields only newer lines.
std::vector<json> World::logs_since(long long& seq) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const long long every = scenario_.value("log_every_ms", 0LL);
  if (every > 0) {
    const long long now = standin::now_ms();
    // The first read sets the starting point, so no periodic lines appear at once.
    if (last_periodic_log_ms_ == 0) last_periodic_log_ms_ = now;
    // Periodic lines are made when somebody reads, by catching up. With a step of 100, a last time
    // of 1000 and now 1350, three lines are added and 50 ms carry over. The time is shared, so
    // several readers do not multiply the lines.
    while (now - last_periodic_log_ms_ >= every) {
      last_periodic_log_ms_ += every;
      logs_.push_back({{"type", "info"},
                       {"payload", "[TCP] 127.0.0.1:50000 --> example.com:443 match Match using PROXY[HK-1] " +
                                       std::to_string(periodic_logs_++)}});
    }
  }
  std::vector<json> out;
  // A reader that fell behind the trimmed part goes on from the oldest line still kept.
  if (seq < logs_base_) seq = logs_base_;
  for (long long i = seq - logs_base_; i < static_cast<long long>(logs_.size()); ++i) out.push_back(logs_[i]);
  seq = logs_base_ + static_cast<long long>(logs_.size());
  return out;
}

// The position just after the newest line: a stream that starts here sees nothing logged before
// it.
long long World::log_position() {
  std::lock_guard lock(mutex_);
  return logs_base_ + static_cast<long long>(logs_.size());
}

// `index` counts a stream's frames from 0. Traffic grows with it, 1000 up and 2000 down in the
// first frame, while memory reports 0 first. Any other path gets the connections body.
json World::stream_frame(const std::string& path, const std::string&, long long index) {
  std::lock_guard lock(mutex_);
  if (path == "/traffic") return {{"up", 1000 * (index + 1)}, {"down", 2000 * (index + 1)}};
  if (path == "/memory") return {{"inuse", index == 0 ? 0 : 33554432 + index}, {"oslimit", 0}};
  return connections_body_locked();
}

// Gives a plan only for GET `/proxies/<node>/delay` when the scenario's `dial` names a target text
// for that node; any other request yields nothing.
std::optional<json> World::dial_plan(const Request& request) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const std::vector<std::string> seg = segments(request.path);
  if (request.method != "GET" || seg.size() != 3 || seg[0] != "proxies" || seg[2] != "delay") return std::nullopt;
  const json dial = scenario_.value("dial", json::object());
  if (!dial.is_object() || !dial.contains(seg[1]) || !dial[seg[1]].is_string()) return std::nullopt;
  const json delays = scenario_.value("delays", json::object());
  // The node's entry in `delays` wins, then the common `delay`, then 123. A value that is not a
  // number becomes 0 below, the same as a failed test.
  const json delay = delays.contains(seg[1]) ? delays[seg[1]] : scenario_.value("delay", json(123));
  return json{{"node", seg[1]}, {"target", dial[seg[1]]}, {"delay", delay.is_number() ? delay.get<long long>() : 0}};
}

namespace {

// Now as the core writes times: RFC 3339 with nanoseconds, trailing zeros trimmed, in
// the core's zone (UTC here, written "Z").
std::string iso_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Adding 1000000000 and cutting the first digit keeps the leading zeros: 5000000 ns gives
  // 005000000, trimmed to 005. On a whole second nothing is left, and the dot is left out too.
  std::string nanos = std::to_string(1000000000L + ts.tv_nsec).substr(1);
  while (!nanos.empty() && nanos.back() == '0') nanos.pop_back();
  return std::string(date) + (nanos.empty() ? "" : "." + nanos) + "Z";
}

// Returns the decoded value of the first pair with this key. An absent key and an empty value both
// give an empty string. The key is compared as it stands in the query, undecoded.
std::string query_value(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : standin::percent_decode(pair.substr(eq + 1));
    // For the last pair this steps one past the end, which stops the loop.
    at = end + 1;
  }
  return "";
}

}  // namespace

// For nodes listed in `delay_history` the sample is to arrive some milliseconds after the request.
// The nodes concerned are collected under the lock, and the threads start once it is released.
void World::note_delay_test(const Request& request) {
  std::vector<std::pair<std::string, long long>> due;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const json plan = scenario_.value("delay_history", json::object());
    const std::vector<std::string> seg = segments(request.path);
    if (!plan.is_object() || plan.empty() || request.method != "GET" || seg.size() != 3 || seg[2] != "delay") return;
    url = query_value(request.query, "url");
    for (const auto& [node, ms] : plan.items()) {
      if (!ms.is_number()) continue;
      bool hit = false;
      if (seg[0] == "proxies") hit = seg[1] == node;
      if (seg[0] == "group" && proxies_.contains(seg[1]) && proxies_[seg[1]].contains("all")) {
        // A group test concerns the group's direct members; nodes inside a nested group are not
        // looked up.
        for (const json& member : proxies_[seg[1]]["all"]) hit = hit || member == node;
      }
      if (hit) due.emplace_back(node, ms.get<long long>());
    }
  }
  for (auto& [node, ms] : due) {
    // The thread outlives this call, so it takes copies of the node, the time and the address. It
    // is detached, and a negative wait counts as none.
    std::thread([this, node, ms, url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, ms)));
      append_history(node, url);
    }).detach();
  }
}

void World::append_history(const std::string& node, const std::string& url) {
  std::lock_guard lock(mutex_);
  const json delays = scenario_.value("delays", json::object());
  // The delay is looked up when the wait is over, not when the request came in.
  const json delay = delays.contains(node) ? delays[node] : scenario_.value("delay", json(123));
  append_history_locked(node, url, delay.is_number() ? delay.get<long long>() : 0);
}

// The core keeps the last ten samples, oldest first, in `history` and per test address.
void World::append_history_locked(const std::string& node, const std::string& url, long long delay) {
  // A scenario can name nodes that the world does not hold; without this check the lookup below
  // would create an empty record.
  if (!proxies_.contains(node)) return;
  // A failed test is kept as a sample with delay 0, and it marks the node and the address as not
  // alive.
  const json entry = {{"time", iso_now()}, {"delay", std::max(0LL, delay)}};
  auto push = [&](json& list) {
    // A scenario may have put something other than a list here; it is replaced, since `push_back`
    // would throw on it.
    if (!list.is_array()) list = json::array();
    list.push_back(entry);
    // The eleventh sample pushes out the oldest one.
    if (list.size() > 10) list.erase(list.begin());
  };
  json& proxy = proxies_[node];
  push(proxy["history"]);
  if (!proxy["extra"].is_object()) proxy["extra"] = json::object();
  json& extra = proxy["extra"][url];
  if (!extra.is_object()) extra = json::object();
  extra["alive"] = delay > 0;
  push(extra["history"]);
  proxy["alive"] = delay > 0;
  // Logs the very entry that was stored, so its time and delay can be compared with what the API
  // returns.
  standin::log_event({{"event", "delay_history"}, {"node", node}, {"url", url}, {"entry", entry}});
}

namespace {

// The paths the core's router knows, by segment shape ("*" any one segment), with the
// methods each one takes; a known path with another method is 405.
struct KnownRoute {
  std::vector<const char*> shape;
  std::vector<const char*> methods;
};

// This table only decides between 404 and 405. The answers are in `builtin`, so a new path needs a
// branch there too. The empty shape is the root path.
const std::vector<KnownRoute>& known_routes() {
  static const std::vector<KnownRoute> routes = {
      {{}, {"GET"}},
      {{"version"}, {"GET"}},
      {{"configs"}, {"GET", "PUT", "PATCH"}},
      {{"configs", "geo"}, {"POST"}},
      {{"proxies"}, {"GET"}},
      {{"proxies", "*"}, {"GET", "PUT", "DELETE"}},
      {{"proxies", "*", "delay"}, {"GET"}},
      {{"group"}, {"GET"}},
      {{"group", "*"}, {"GET", "DELETE"}},
      {{"group", "*", "delay"}, {"GET"}},
      {{"providers", "proxies"}, {"GET"}},
      {{"providers", "proxies", "*"}, {"GET", "PUT"}},
      {{"providers", "proxies", "*", "healthcheck"}, {"GET"}},
      {{"providers", "proxies", "*", "*"}, {"GET"}},
      {{"providers", "proxies", "*", "*", "healthcheck"}, {"GET"}},
      {{"providers", "rules"}, {"GET"}},
      {{"providers", "rules", "*"}, {"PUT"}},
      {{"rules"}, {"GET"}},
      {{"connections"}, {"GET", "DELETE"}},
      {{"connections", "*"}, {"DELETE"}},
      {{"cache", "fakeip", "flush"}, {"POST"}},
      {{"dns", "query"}, {"GET"}},
      {{"restart"}, {"POST"}},
      {{"upgrade"}, {"POST"}},
      {{"upgrade", "ui"}, {"POST"}},
      {{"upgrade", "geo"}, {"POST"}},
      {{"logs"}, {"GET"}},
      {{"traffic"}, {"GET"}},
      {{"memory"}, {"GET"}},
  };
  return routes;
}

// Routes only the newer era has.
const std::vector<KnownRoute>& newer_routes() {
  static const std::vector<KnownRoute> routes = {
      {{"cache", "dns", "flush"}, {"POST"}},
      {{"rules", "disable"}, {"PATCH"}},
  };
  return routes;
}

bool shape_matches(const KnownRoute& r, const std::vector<std::string>& seg) {
  // The lengths must agree, so `*` stands for exactly one segment.
  if (r.shape.size() != seg.size()) return false;
  for (size_t i = 0; i < seg.size(); ++i) {
    // The `string_view` makes this a comparison of text; two plain `const char*` would compare
    // addresses.
    if (std::string_view(r.shape[i]) != "*" && seg[i] != r.shape[i]) return false;
  }
  return true;
}

// 0: unknown path, 1: known with this method, 2: known with other methods only.
int route_kind(const std::vector<std::string>& seg, const std::string& method, bool new_era) {
  int kind = 0;
  auto scan = [&](const std::vector<KnownRoute>& table) {
    for (const KnownRoute& r : table) {
      if (!shape_matches(r, seg)) continue;
      // A row with the right shape but another method is noted as 2 and the search goes on,
      // because a later row may accept the method. DELETE `/version` ends as 2 and is answered
      // with 405.
      for (const char* m : r.methods) {
        if (method == m) return 1;
      }
      kind = 2;
    }
    return 0;
  };
  if (scan(known_routes()) == 1) return 1;
  if (new_era && scan(newer_routes()) == 1) return 1;
  return kind;
}

// The core reads a delay test's timeout as a 16-bit number (a group's as 32-bit).
std::optional<long long> parse_timeout(const std::string& text, int bits) {
  if (text.empty()) return std::nullopt;
  size_t at = 0;
  if (text[0] == '-' || text[0] == '+') at = 1;
  if (at == text.size()) return std::nullopt;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Keeps the text short enough for `stoll`, which would throw on a number too large for it.
  if (text.size() > 12) return std::nullopt;
  const long long v = std::stoll(text);
  const long long limit = bits == 16 ? 32767 : 2147483647;
  if (v > limit || v < -limit - 1) return std::nullopt;
  return v;
}

}  // namespace

// Answers one request from the world's state, with the lock held throughout, so everything called
// from here has to be a `_locked` function or take no lock. Unknown paths and wrong methods are
// turned away first; the branches below then run in order and the first match answers.
json World::builtin(const Request& request) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const std::vector<std::string> seg = segments(request.path);
  const std::string& m = request.method;
  const size_t n = seg.size();
  const int kind = route_kind(seg, m, new_era_);
  if (kind == 0) return not_found_text();
  if (kind == 2) return method_not_allowed();
  // Compares the path with a list of segments, where `*` accepts any one segment, as in the route
  // tables.
  auto is = [&](std::initializer_list<const char*> want) {
    if (want.size() != n) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (*w != '*' && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  const json delays = scenario_.value("delays", json::object());
  auto delay_of = [&](const std::string& name) {
    const json d = delays.contains(name) ? delays[name] : scenario_.value("delay", json(123));
    return d.is_number() ? d.get<long long>() : 0LL;
  };
  const json later = scenario_.value("delay_history", json::object());
  const std::string url = query_value(request.query, "url");
  // A delay test as the core runs it: its sample joins the node's history either way.
  auto test_node = [&](const std::string& name) {
    const long long d = delay_of(name);
    // Nodes in `delay_history` get their sample later through `note_delay_test`; adding it here
    // too would record it twice.
    if (!(later.is_object() && later.contains(name))) append_history_locked(name, url, d);
    return d;
  };
  // Parsing does not throw: bad text gives a discarded value and an empty body gives null. A PATCH
  // of `/configs` with no body therefore succeeds and changes nothing.
  json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  const json ok_status = {{"status", "ok"}};

  if (m == "GET" && n == 0) return ok_json({{"hello", "mihomo"}});
  if (m == "GET" && is({"version"})) {
    const long long ready = scenario_.value("run", json::object()).value("ready_delay_ms", 0LL);
    // Counts from the moment `mark_listening` was called; a delay of 0 means ready at once.
    if (ready > 0 && standin::now_ms() < listening_ms_ + ready) return error_reply(503, "core is starting");
    const json by_name = scenario_.value("version_by_name", json::object());
    const std::string v = by_name.contains(exe_name_) ? by_name[exe_name_].get<std::string>()
                                                      : scenario_.value("version", std::string("v1.19.0"));
    return ok_json({{"meta", scenario_.value("meta", true)}, {"version", v}});
  }
  if (m == "GET" && is({"configs"})) return ok_json(configs_);
  if (m == "PATCH" && is({"configs"})) {
    if (body.is_discarded()) return error_reply(400, "Body invalid");
    // The change lasts until the scenario causes the next rebuild.
    if (body.is_object()) configs_.merge_patch(body);
    return no_content();
  }
  if (m == "PUT" && is({"configs"})) return no_content();
  if (m == "POST" && (is({"restart"}) || is({"upgrade"}) || is({"upgrade", "ui"}))) return ok_json(ok_status);
  // Takes each POST path that the line above did not, so a new POST route with its own answer has
  // to come before this.
  if (m == "POST") return no_content();  // geo updates and cache flushes
  if (m == "PATCH" && is({"rules", "disable"})) {
    if (!body.is_object()) return error_reply(400, "Body invalid");
    for (const auto& [key, value] : body.items()) {
      const long long index = std::atoll(key.c_str());
      // Indexes out of range and values that are not booleans are passed over, and the reply is
      // still 204.
      if (index >= 0 && index < static_cast<long long>(rules_.size()) && value.is_boolean())
        rules_[static_cast<size_t>(index)]["extra"]["disabled"] = value;
    }
    return no_content();
  }
  if (m == "GET" && is({"dns", "query"})) return error_reply(500, "dns is not enabled");

  if (m == "GET" && is({"proxies"})) return ok_json({{"proxies", proxies_}});
  if (is({"proxies", "*"})) {
    const std::string& name = seg[1];
    if (!proxies_.contains(name)) return error_reply(404, "Resource not found");
    // A reference, so the PUT and DELETE below change the world itself.
    json& group = proxies_[name];
    const std::string type = group.value("type", std::string());
    if (m == "GET") return ok_json(group);
    if (m == "PUT") {
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        return error_reply(400, "Body invalid");
      // LoadBalance, Relay and plain nodes stop here, so the member check below only sees types
      // that carry an `all` list.
      if (type != "Selector" && type != "URLTest" && type != "Fallback") return error_reply(400, "Must be a Selector");
      bool member = false;
      for (const json& x : group["all"]) member = member || x == body["name"];
      if (!member) return error_reply(400, "Selector update error: proxy not exist");
      // Selecting a member: the group now uses it (an automatic group also fixes it).
      group["now"] = body["name"];
      if (type != "Selector") group["fixed"] = body["name"];
      return no_content();
    }
    if (m == "DELETE") {
      // Unpinning applies to automatic groups only; `now` keeps its value.
      if (type != "URLTest" && type != "Fallback") return error_reply(400, "Body invalid");
      group["fixed"] = "";
      return no_content();
    }
  }
  if (m == "GET" && (is({"proxies", "*", "delay"}) || is({"providers", "proxies", "*", "*", "healthcheck"}))) {
    // The node is the second segment in `/proxies/HK-1/delay` and the fourth in
    // `/providers/proxies/sub/HK-1/healthcheck`.
    const std::string& name = seg[0] == "proxies" ? seg[1] : seg[3];
    if (!proxies_.contains(name)) return error_reply(404, "Resource not found");
    const auto timeout = parse_timeout(query_value(request.query, "timeout"), 16);
    if (!timeout) return error_reply(400, "Body invalid");
    // With a timeout of zero or less the test fails without leaving a sample. A node whose delay
    // is 0 also gets 504, but that test goes through `test_node`.
    const long long d = *timeout <= 0 ? 0 : test_node(name);
    if (d <= 0) return error_reply(504, "Timeout");
    return ok_json({{"delay", d}});
  }
  if (m == "GET" && is({"group"})) {
    // The core walks a map: the order differs from call to call.
    json groups = json::array();
    for (const auto& [name, p] : proxies_.items()) {
      if (p.contains("all")) groups.push_back(p);
    }
    // `std::shuffle` needs random access, so it works on a vector; the stored proxies keep their
    // order.
    std::vector<json> shuffled(groups.begin(), groups.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng_);
    return ok_json({{"proxies", groups.empty() ? json(nullptr) : json(shuffled)}});
  }
  if (is({"group", "*"})) {
    const std::string& name = seg[1];
    if (!proxies_.contains(name) || !proxies_[name].contains("all")) return error_reply(404, "Resource not found");
    if (m == "GET") return ok_json(proxies_[name]);
    // The route table allows just GET and DELETE here, so this is the DELETE.
    proxies_[name]["fixed"] = "";
    return no_content();
  }
  if (m == "GET" && is({"group", "*", "delay"})) {
    const std::string& name = seg[1];
    if (!proxies_.contains(name) || !proxies_[name].contains("all")) return error_reply(404, "Resource not found");
    // The timeout is only checked for its form; unlike the single test, zero does not make this
    // one fail.
    if (!parse_timeout(query_value(request.query, "timeout"), 32)) return error_reply(400, "Body invalid");
    json& group = proxies_[name];
    // Testing a group releases its pinned member.
    if (group.contains("fixed")) group["fixed"] = "";
    json result = json::object();
    for (const json& member : group["all"]) {
      const std::string mn = member.get<std::string>();
      const long long d = test_node(mn);
      // Failed members are left out of the reply. In the default world a test of Auto returns 123
      // for all three nodes, and the new sample marks US-1 as alive.
      if (d > 0) result[mn] = d;
    }
    if (result.empty()) return error_reply(504, "get delay: all proxies timeout");
    return ok_json(result);
  }

  if (m == "GET" && is({"providers", "proxies"})) return ok_json({{"providers", providers_}});
  if (is({"providers", "proxies", "*"})) {
    if (!providers_.contains(seg[2])) return error_reply(404, "Resource not found");
    if (m == "GET") return ok_json(providers_[seg[2]]);
    // An update request is acknowledged without changing the provider.
    return no_content();
  }
  // Has to come before the branch for a single proxy, which has the same number of segments and
  // would look for a proxy named `healthcheck`.
  if (m == "GET" && is({"providers", "proxies", "*", "healthcheck"})) {
    if (!providers_.contains(seg[2])) return error_reply(404, "Resource not found");
    return no_content();
  }
  if (m == "GET" && is({"providers", "proxies", "*", "*"})) {
    if (!providers_.contains(seg[2])) return error_reply(404, "Resource not found");
    // Searches the provider's own copies, which show the state at the last rebuild.
    for (const json& p : providers_[seg[2]]["proxies"]) {
      if (p.value("name", std::string()) == seg[3]) return ok_json(p);
    }
    return error_reply(404, "Resource not found");
  }
  if (m == "GET" && is({"providers", "rules"})) return ok_json({{"providers", rule_providers_}});
  if (m == "PUT" && is({"providers", "rules", "*"})) {
    return rule_providers_.contains(seg[2]) ? no_content() : error_reply(404, "Resource not found");
  }
  if (m == "GET" && is({"rules"})) return ok_json({{"rules", rules_}});

  if (m == "GET" && is({"connections"})) return ok_json(connections_body_locked());
  if (m == "DELETE" && is({"connections"})) {
    // The next connections body then has null as its list; the totals stay as they were.
    connections_ = json::array();
    return no_content();
  }
  if (m == "DELETE" && is({"connections", "*"})) {
    // Keeps the connections with other ids, so an unknown id changes nothing and is still answered
    // with 204.
    json kept = json::array();
    for (const json& c : connections_) {
      if (c["id"] != seg[1]) kept.push_back(c);
    }
    connections_ = kept;
    return no_content();
  }
  // Reached when the route table accepts a path that none of the branches above answers.
  return not_found_text();
}

}  // namespace fake
