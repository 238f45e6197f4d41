#pragma once
// The fake core's parts: the scripted world (fixtures and scenario), the controller
// (REST and WebSocket on the Unix socket and the optional TCP port) and the mixed-port
// HTTP proxy. The scenario format is described in README.md beside this file.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit.hpp"

namespace fake {

using json = nlohmann::json;

// What the fake reads of its configuration file: a minimal look, no YAML library.
struct ConfigFacts {
  bool readable = false;
  int mixed_port = -1;  // -1: absent
  bool tun_enabled = false;
  std::string text;
  bool has_top_key(std::string_view key) const;
};
ConfigFacts read_config(const std::string& path);

// The scenario and the state built from it: proxies, providers, rules, connections and
// the running configuration, answering the controller routes the client uses.
class World {
 public:
  static World& get();

  // `scenario_path` may be empty (defaults only). `exe_name` picks a per-executable version.
  void init(const std::string& scenario_path, const std::string& exe_name, int config_mixed_port);

  json setting(const std::string& key);      // a top-level scenario member (null when absent)
  json run_setting(const std::string& key);  // a member of "run"
  std::string version();
  std::optional<json> scripted(const standin::Request& request);  // a scenario route's reply
  json builtin(const standin::Request& request);                  // the fixture reply (a reply spec)
  // For GET /proxies/NAME/delay of a node the scenario's `dial` names: {node, target
  // ("host:port"), delay (ms to hold the connection before answering)}.
  std::optional<json> dial_plan(const standin::Request& request);
  // A delay test of a node the scenario's `delay_history` names (GET /proxies/NODE/delay,
  // or /group/G/delay of a group holding it): its history grows by one entry that many
  // ms after the request arrived.
  void note_delay_test(const standin::Request& request);
  json stream_script(const std::string& path);  // "streams"[path], or null
  json stream_frame(const std::string& path, const std::string& query, long long index);
  // The core's log events: a /logs stream sends each one that happens while it is open.
  void publish_log(const std::string& level, const std::string& payload);
  std::vector<json> logs_since(long long& seq);  // the events after `seq`; moves it on
  long long log_position();
  bool new_era() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    return new_era_;
  }
  void mark_listening();

 private:
  void refresh_locked();
  void append_history(const std::string& node, const std::string& url);
  void append_history_locked(const std::string& node, const std::string& url, long long delay);
  void rebuild_locked();
  json connections_body_locked() const;

  std::mutex mutex_;
  std::unique_ptr<standin::WatchedJson> watched_;
  standin::RouteTable routes_;
  json scenario_ = json::object();
  std::string exe_name_;
  int config_mixed_port_ = -1;
  long long listening_ms_ = 0;
  // the fixture state
  json proxies_, providers_, rule_providers_, rules_, connections_, configs_;
  json totals_;
  bool new_era_ = true;
  std::mt19937 rng_{std::random_device{}()};
  std::vector<json> logs_;
  long long logs_base_ = 0, last_periodic_log_ms_ = 0, periodic_logs_ = 0;  // false: a core of the older era (`"era": "v1.19"`)
};

// Serving one accepted controller connection ("unix" or "tcp" listener).
void serve_controller(int fd, const char* listener);
// Serving one accepted connection of the mixed-port proxy.
void serve_proxy(int fd);

}  // namespace fake
