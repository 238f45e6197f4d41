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

json error_reply(int status, const std::string& message) {
  return {{"status", status}, {"json", {{"message", message}}}};
}
json ok_json(json body) { return {{"status", 200}, {"json", std::move(body)}}; }
json no_content() { return {{"status", 204}}; }

bool is_group_type(const std::string& type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance" || type == "Relay";
}

const char* kTime = "2025-01-01T00:00:00.000000000Z";

// A proxy record with every key the client requires, the partial one's keys winning.
json complete_proxy(const std::string& name, const json& partial) {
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
            {"routing-mark", 0},
            {"provider-name", ""}};
  p["type"] = partial.is_object() && partial.contains("all") ? "Selector" : "Shadowsocks";
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  if (is_group_type(p["type"].get<std::string>())) {
    if (!p.contains("all")) p["all"] = json::array();
    if (!p.contains("now")) p["now"] = p["all"].empty() ? json("") : p["all"][0];
    if (!p.contains("testUrl")) p["testUrl"] = "http://localhost/generate_204";
  }
  return p;
}

json default_proxies() {
  json partial = {
      {"DIRECT", {{"type", "Direct"}}},
      {"REJECT", {{"type", "Reject"}}},
      {"HK-1", {{"type", "Shadowsocks"}, {"history", {{{"time", kTime}, {"delay", 120}}}}}},
      {"JP-1", {{"type", "Vmess"}, {"history", {{{"time", kTime}, {"delay", 180}}}}}},
      {"US-1", {{"type", "Trojan"}, {"alive", false}}},
      {"Auto", {{"type", "URLTest"}, {"all", {"HK-1", "JP-1", "US-1"}}, {"now", "HK-1"}}},
      {"PROXY", {{"type", "Selector"}, {"all", {"Auto", "HK-1", "JP-1", "US-1", "DIRECT"}}, {"now", "Auto"}}},
      {"GLOBAL",
       {{"type", "Selector"},
        {"all", {"PROXY", "Auto", "HK-1", "JP-1", "US-1", "DIRECT", "REJECT"}},
        {"now", "PROXY"},
        {"hidden", true}}},
  };
  return partial;
}

json complete_provider(const std::string& name, const json& partial, const json& proxies) {
  json p = {{"name", name},
            {"type", "Proxy"},
            {"vehicleType", "HTTP"},
            {"proxies", json::array()},
            {"testUrl", "http://localhost/generate_204"},
            {"expectedStatus", "*"},
            {"updatedAt", kTime}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  // Members may be given by name: they become the world's proxy records.
  json members = json::array();
  for (const json& m : p["proxies"]) {
    if (m.is_string()) {
      const std::string n = m.get<std::string>();
      members.push_back(proxies.contains(n) ? proxies[n] : complete_proxy(n, json::object()));
    } else {
      members.push_back(complete_proxy(m.value("name", std::string("node")), m));
    }
  }
  p["proxies"] = members;
  return p;
}

json default_providers() {
  return {
      {"default", {{"vehicleType", "Compatible"}, {"proxies", {"HK-1", "JP-1", "US-1"}}}},
      {"sub",
       {{"vehicleType", "HTTP"},
        {"proxies", {"HK-1", "JP-1"}},
        {"subscriptionInfo", {{"Upload", 1024}, {"Download", 4096}, {"Total", 1073741824}, {"Expire", 1893456000}}}}}};
}

json complete_rule_provider(const std::string& name, const json& partial) {
  json p = {{"behavior", "Domain"}, {"format", "YamlRule"}, {"name", name},         {"ruleCount", 3},
            {"type", "Rule"},       {"updatedAt", kTime},   {"vehicleType", "HTTP"}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) p[k] = v;
  }
  return p;
}

json complete_rule(size_t index, const json& partial) {
  json r = {{"type", "Match"}, {"index", index}, {"payload", ""}, {"proxy", "DIRECT"}, {"size", -1}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) r[k] = v;
  }
  return r;
}

json default_rules() {
  return json::array({{{"type", "DomainSuffix"}, {"payload", "example.com"}, {"proxy", "PROXY"}},
                      {{"type", "RuleSet"}, {"payload", "ads"}, {"proxy", "REJECT"}, {"size", 3}},
                      {{"type", "Match"}, {"proxy", "PROXY"}}});
}

json complete_connection(size_t index, const json& partial) {
  const std::string id = "conn-" + std::to_string(index + 1);
  json metadata = {{"network", "tcp"},
                   {"type", "HTTP"},
                   {"sourceIP", "127.0.0.1"},
                   {"destinationIP", "93.184.216.34"},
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
                   {"remoteDestination", "93.184.216.34"},
                   {"dscp", 0},
                   {"sniffHost", ""}};
  json c = {{"id", id},
            {"upload", 1024 * (index + 1)},
            {"download", 4096 * (index + 1)},
            {"start", kTime},
            {"chains", {"HK-1", "Auto", "PROXY"}},
            {"providerChains", json::array()},
            {"rule", "Match"},
            {"rulePayload", ""}};
  if (partial.is_object()) {
    for (const auto& [k, v] : partial.items()) {
      if (k == "metadata" && v.is_object()) {
        for (const auto& [mk, mv] : v.items()) metadata[mk] = mv;
      } else {
        c[k] = v;
      }
    }
  }
  c["metadata"] = metadata;
  return c;
}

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
        {"dns-hijack", json::array()},
        {"auto-route", false},
        {"auto-detect-interface", false},
        {"file-descriptor", 0}}},
      {"tuic-server", {{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}, {"ech-key", ""}}},
      {"ss-config", ""},
      {"vmess-config", ""},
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
    if (!part.empty()) out.push_back(standin::percent_decode(part));
  }
  return out;
}

std::string trim_value(std::string v) {
  size_t hash = v.find(" #");
  if (hash != std::string::npos) v.resize(hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) v.pop_back();
  size_t b = v.find_first_not_of(" \t");
  v = b == std::string::npos ? "" : v.substr(b);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// "key: value" of a line, key unquoted; nothing when the line has no mapping key.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view line) {
  size_t colon = std::string::npos;
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
        colon = i;
        break;
      }
    }
  }
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(trim_value(std::string(line.substr(0, colon))), std::string(line.substr(colon + 1)));
}

}  // namespace

// ---- the configuration file

bool ConfigFacts::has_top_key(std::string_view key) const {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-') continue;
    auto kv = split_key(line);
    if (kv && kv->first == key) return true;
  }
  return false;
}

ConfigFacts read_config(const std::string& path) {
  ConfigFacts facts;
  std::ifstream in(path, std::ios::binary);
  if (!in) return facts;
  std::ostringstream s;
  s << in.rdbuf();
  facts.readable = true;
  facts.text = s.str();
  std::istringstream lines(facts.text);
  std::string line;
  bool in_tun = false;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const bool top = line[0] != ' ' && line[0] != '\t';
    if (top) {
      in_tun = false;
      auto kv = split_key(line);
      if (!kv) continue;
      const std::string value = trim_value(kv->second);
      if (kv->first == "mixed-port") facts.mixed_port = std::atoi(value.c_str());
      if (kv->first == "tun") {
        in_tun = true;
        // Flow form: tun: {enable: true, ...}
        std::string flow = kv->second;
        flow.erase(std::remove(flow.begin(), flow.end(), ' '), flow.end());
        if (flow.find("enable:true") != std::string::npos) facts.tun_enabled = true;
      }
    } else if (in_tun) {
      size_t b = line.find_first_not_of(" \t");
      auto kv = split_key(std::string_view(line).substr(b));
      if (kv && kv->first == "enable" && trim_value(kv->second) == "true") facts.tun_enabled = true;
    }
  }
  return facts;
}

// ---- the world

World& World::get() {
  static World world;
  return world;
}

void World::init(const std::string& scenario_path, const std::string& exe_name, int config_mixed_port) {
  std::lock_guard lock(mutex_);
  exe_name_ = exe_name;
  config_mixed_port_ = config_mixed_port;
  if (!scenario_path.empty()) watched_ = std::make_unique<standin::WatchedJson>(scenario_path);
  if (!watched_ || !watched_->refresh(scenario_)) scenario_ = json::object();
  rebuild_locked();
}

void World::refresh_locked() {
  if (watched_ && watched_->refresh(scenario_)) rebuild_locked();
}

void World::rebuild_locked() {
  routes_.load(scenario_.value("routes", json::array()));
  json partial = scenario_.contains("proxies") ? scenario_["proxies"] : default_proxies();
  proxies_ = json::object();
  for (const auto& [name, p] : partial.items()) proxies_[name] = complete_proxy(name, p);

  json provider_partial = scenario_.contains("providers") ? scenario_["providers"] : default_providers();
  providers_ = json::object();
  for (const auto& [name, p] : provider_partial.items()) providers_[name] = complete_provider(name, p, proxies_);

  json rule_provider_partial =
      scenario_.contains("rule_providers") ? scenario_["rule_providers"] : json{{"ads", json::object()}};
  rule_providers_ = json::object();
  for (const auto& [name, p] : rule_provider_partial.items()) rule_providers_[name] = complete_rule_provider(name, p);

  json rule_partial = scenario_.contains("rules") ? scenario_["rules"] : default_rules();
  rules_ = json::array();
  for (size_t i = 0; i < rule_partial.size(); ++i) rules_.push_back(complete_rule(i, rule_partial[i]));

  const json conn = scenario_.value("connections", json::object());
  connections_ = json::array();
  if (conn.contains("items")) {
    for (size_t i = 0; i < conn["items"].size(); ++i) connections_.push_back(complete_connection(i, conn["items"][i]));
  } else {
    const size_t count = conn.value("count", 2u);
    for (size_t i = 0; i < count; ++i) connections_.push_back(complete_connection(i, json::object()));
  }
  totals_ = {{"downloadTotal", conn.value("downloadTotal", 2048)},
             {"uploadTotal", conn.value("uploadTotal", 1024)},
             {"memory", conn.value("memory", 33554432)}};

  const int mixed = config_mixed_port_ > 0 ? config_mixed_port_ : 7890;
  configs_ = default_configs(mixed);
  if (scenario_.contains("configs")) configs_.merge_patch(scenario_["configs"]);
}

json World::setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return scenario_.contains(key) ? scenario_[key] : json();
}

json World::run_setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json run = scenario_.value("run", json::object());
  return run.contains(key) ? run[key] : json();
}

std::string World::version() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json by_name = scenario_.value("version_by_name", json::object());
  if (by_name.contains(exe_name_)) return by_name[exe_name_].get<std::string>();
  return scenario_.value("version", std::string("v1.19.0"));
}

void World::mark_listening() {
  std::lock_guard lock(mutex_);
  listening_ms_ = standin::now_ms();
}

std::optional<json> World::scripted(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
  }
  return routes_.pick(request);
}

json World::stream_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const json streams = scenario_.value("streams", json::object());
  return streams.contains(path) ? streams[path] : json();
}

json World::connections_body_locked() const {
  return {{"downloadTotal", totals_["downloadTotal"]},
          {"uploadTotal", totals_["uploadTotal"]},
          {"connections", connections_},
          {"memory", totals_["memory"]}};
}

json World::stream_frame(const std::string& path, const std::string& query, long long index) {
  std::lock_guard lock(mutex_);
  if (path == "/logs") {
    std::string level = "info";
    const size_t at = query.find("level=");
    if (at != std::string::npos) level = standin::lower(query.substr(at + 6, query.find('&', at) - at - 6));
    return {{"type", level}, {"payload", "[TCP] fake log line " + std::to_string(index)}};
  }
  if (path == "/traffic") return {{"up", 1000 * (index + 1)}, {"down", 2000 * (index + 1)}};
  if (path == "/memory") return {{"inuse", 33554432 + index}, {"oslimit", 0}};
  return connections_body_locked();
}

std::optional<json> World::dial_plan(const Request& request) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const std::vector<std::string> seg = segments(request.path);
  if (request.method != "GET" || seg.size() != 3 || seg[0] != "proxies" || seg[2] != "delay") return std::nullopt;
  const json dial = scenario_.value("dial", json::object());
  if (!dial.is_object() || !dial.contains(seg[1]) || !dial[seg[1]].is_string()) return std::nullopt;
  const json delays = scenario_.value("delays", json::object());
  const json delay = delays.contains(seg[1]) ? delays[seg[1]] : scenario_.value("delay", json(123));
  return json{{"node", seg[1]}, {"target", dial[seg[1]]}, {"delay", delay.is_number() ? delay.get<long long>() : 0}};
}

namespace {

// Now as the core writes history times: UTC with milliseconds.
std::string iso_now() {
  const long long ms = standin::now_ms();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const std::string millis = std::to_string(1000 + ms % 1000).substr(1);
  return std::string(date) + "." + millis + "Z";
}

std::string query_value(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : standin::percent_decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return "";
}

}  // namespace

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
        for (const json& member : proxies_[seg[1]]["all"]) hit = hit || member == node;
      }
      if (hit) due.emplace_back(node, ms.get<long long>());
    }
  }
  for (auto& [node, ms] : due) {
    std::thread([this, node, ms, url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, ms)));
      append_history(node, url);
    }).detach();
  }
}

void World::append_history(const std::string& node, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (!proxies_.contains(node)) return;
  const json delays = scenario_.value("delays", json::object());
  const json delay = delays.contains(node) ? delays[node] : scenario_.value("delay", json(123));
  const json entry = {{"time", iso_now()}, {"delay", delay}};
  json& proxy = proxies_[node];
  if (!proxy["history"].is_array()) proxy["history"] = json::array();
  proxy["history"].push_back(entry);
  if (!proxy["extra"].is_object()) proxy["extra"] = json::object();
  json& extra = proxy["extra"][url];
  if (!extra.is_object()) extra = json::object();
  if (!extra["history"].is_array()) extra["history"] = json::array();
  extra["history"].push_back(entry);
  standin::log_event({{"event", "delay_history"}, {"node", node}, {"url", url}, {"entry", entry}});
}

json World::builtin(const Request& request) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const std::vector<std::string> seg = segments(request.path);
  const std::string& m = request.method;
  const size_t n = seg.size();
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
    return delays.contains(name) ? delays[name] : scenario_.value("delay", json(123));
  };
  json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);

  if (m == "GET" && is({"version"})) {
    const long long ready = scenario_.value("run", json::object()).value("ready_delay_ms", 0LL);
    if (ready > 0 && standin::now_ms() < listening_ms_ + ready) return error_reply(503, "core is starting");
    const json by_name = scenario_.value("version_by_name", json::object());
    const std::string v = by_name.contains(exe_name_) ? by_name[exe_name_].get<std::string>()
                                                      : scenario_.value("version", std::string("v1.19.0"));
    return ok_json({{"meta", scenario_.value("meta", true)}, {"version", v}});
  }
  if (m == "GET" && is({"configs"})) return ok_json(configs_);
  if (m == "PATCH" && is({"configs"})) {
    if (body.is_object()) configs_.merge_patch(body);
    return no_content();
  }
  if (m == "PUT" && is({"configs"})) return no_content();
  if (m == "POST" && (is({"configs", "geo"}) || is({"upgrade"}) || is({"upgrade", "geo"}) || is({"upgrade", "ui"}) ||
                      is({"restart"}) || is({"cache", "dns", "flush"}) || is({"cache", "fakeip", "flush"}))) {
    return no_content();
  }
  if (m == "PATCH" && is({"rules", "disable"})) return no_content();

  if (m == "GET" && is({"proxies"})) return ok_json({{"proxies", proxies_}});
  if (is({"proxies", "*"})) {
    const std::string& name = seg[1];
    if (m == "GET") return proxies_.contains(name) ? ok_json(proxies_[name]) : error_reply(404, "Resource not found");
    if (m == "PUT") {
      // Selecting a member: the group now uses it (an automatic group also fixes it).
      if (proxies_.contains(name) && body.is_object() && body.contains("name") && body["name"].is_string()) {
        json& group = proxies_[name];
        group["now"] = body["name"];
        if (group["type"] != "Selector" && group.contains("all")) group["fixed"] = body["name"];
      }
      return no_content();
    }
    if (m == "DELETE") {
      if (proxies_.contains(name)) proxies_[name].erase("fixed");
      return no_content();
    }
  }
  if (m == "GET" && is({"proxies", "*", "delay"})) return ok_json({{"delay", delay_of(seg[1])}});
  if (m == "GET" && is({"group"})) {
    json groups = json::array();
    for (const auto& [name, p] : proxies_.items()) {
      if (p.contains("all")) groups.push_back(p);
    }
    return ok_json({{"proxies", groups}});
  }
  if (m == "GET" && is({"group", "*"})) {
    const std::string& name = seg[1];
    return proxies_.contains(name) && proxies_[name].contains("all") ? ok_json(proxies_[name])
                                                                     : error_reply(404, "Resource not found");
  }
  if (m == "GET" && is({"group", "*", "delay"})) {
    const std::string& name = seg[1];
    if (!proxies_.contains(name) || !proxies_[name].contains("all")) return error_reply(404, "Resource not found");
    json result = json::object();
    for (const json& member : proxies_[name]["all"])
      result[member.get<std::string>()] = delay_of(member.get<std::string>());
    return ok_json(result);
  }

  if (m == "GET" && is({"providers", "proxies"})) return ok_json({{"providers", providers_}});
  if (is({"providers", "proxies", "*"})) {
    if (m == "GET") {
      return providers_.contains(seg[2]) ? ok_json(providers_[seg[2]]) : error_reply(404, "Resource not found");
    }
    if (m == "PUT") return no_content();
  }
  if (m == "GET" && is({"providers", "proxies", "*", "healthcheck"})) return no_content();
  if (m == "GET" && is({"providers", "proxies", "*", "*", "healthcheck"}))
    return ok_json({{"delay", delay_of(seg[3])}});
  if (m == "GET" && is({"providers", "rules"})) return ok_json({{"providers", rule_providers_}});
  if (m == "PUT" && is({"providers", "rules", "*"})) return no_content();
  if (m == "GET" && is({"rules"})) return ok_json({{"rules", rules_}});

  if (m == "GET" && is({"connections"})) return ok_json(connections_body_locked());
  if (m == "DELETE" && is({"connections"})) {
    connections_ = json::array();
    return no_content();
  }
  if (m == "DELETE" && is({"connections", "*"})) {
    json kept = json::array();
    for (const json& c : connections_) {
      if (c["id"] != seg[1]) kept.push_back(c);
    }
    connections_ = kept;
    return no_content();
  }
  return error_reply(404, "Resource not found");
}

}  // namespace fake
