/*
 * Runs the engine's client and server on behalf of the page and keeps their progress in JSON
 * records that the page polls. Each client start puts a fresh record and cancel handle into the
 * client slot and leaves the work to a detached thread, which goes on writing to its own record
 * even after a newer run has taken the slot. The server slot holds one engine server together with
 * the stop flag of its discovery responder, and that server's listener writes to a separate peer
 * record. Slot locks guard the pointers and record locks guard the JSON; the two kinds are taken
 * one after the other, not nested.
 */
#include "throughput/iperf/mod.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "base/text_util.hpp"
#include "throughput/iperf/discovery.hpp"
#include "throughput/iperf/engine.hpp"

namespace quorvi::throughput::iperf::mod {

using nlohmann::json;
using base::json_members::whole_member;
using base::clock::now_millis;
using app::compat::CompatCall;
using engine::Record;

namespace {

// At one interval a second this equals the longest duration that start_options lets through, so a
// client run's list fits without losing its oldest entries.
constexpr std::size_t kMaxIntervals = 3600;

// The record pointer is non-null from construction on, so iperf_status can use it before the first
// test. The cancel handle is null when there is nothing to cancel, and run_counter tells a
// finishing thread whether its run still owns the slot.
struct ClientSlot {
  std::mutex mutex;
  std::uint64_t run_counter = 0;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<engine::CancelHandle> cancel;
  ClientSlot() { record->value = json{{"state", "idle"}}; }
};

// A non-null server means it is running. Each start makes a new responder_stop, so a flag already
// set for an earlier responder is not cleared again under it.
struct ServerSlot {
  std::mutex mutex;
  std::unique_ptr<engine::Server> server;
  std::shared_ptr<std::atomic<bool>> responder_stop;
};

// Never destroyed: test threads, the server's threads and the responder may still run
// while the process exits, and they must not meet a destroyed slot.
ClientSlot& client_slot() {
  static auto* slot = new ClientSlot;
  return *slot;
}
ServerSlot& server_slot() {
  static auto* slot = new ServerSlot;
  return *slot;
}
// One record serves every peer session and is overwritten in place. The pointer does not change
// after creation, so readers need only the record's own lock.
const std::shared_ptr<Record>& peer_record() {
  static auto* record = new std::shared_ptr<Record>([] {
    auto r = std::make_shared<Record>();
    r->value = json{{"state", "idle"}};
    return r;
  }());
  return *record;
}

}  // namespace

// The first push into a record without a list turns the null made by operator[] into an array. At
// 3600 entries the oldest goes before the new one is added, so the size stays at 3600.
void push_interval(Record& record, const engine::Interval& interval) {
  std::lock_guard lock(record.mutex);
  json& list = record.value["intervals"];
  if (!list.is_array()) list = json::array();
  if (list.size() >= kMaxIntervals) list.erase(list.begin());
  list.push_back(interval.to_json());
  record.value["updatedAt"] = now_millis();
}

namespace {

json intervals_json(const std::vector<engine::Interval>& intervals) {
  json list = json::array();
  for (const auto& i : intervals) list.push_back(i.to_json());
  return list;
}

// Each callback takes the peer record's lock and no slot lock, so it can still report while
// iperf_server_stop holds the server slot. A start replaces the whole object, which drops the
// result or error of the session before; the other callbacks change single members.
class PeerEvents : public engine::ServerListener {
 public:
  void on_test_started(const std::string& peer, bool peer_sends, std::uint32_t parallel,
                       std::uint32_t duration) override {
    const auto& record = peer_record();
    std::lock_guard lock(record->mutex);
    const auto now = now_millis();
    record->value =
        json{{"duration", duration},    {"intervals", json::array()}, {"parallel", parallel}, {"peer", peer},
             {"peerSends", peer_sends}, {"startedAt", now},           {"state", "running"},   {"updatedAt", now}};
  }
  void on_interval(const engine::Interval& interval) override { push_interval(*peer_record(), interval); }
  void on_test_finished(const std::string& peer, const engine::TestResult& result) override {
    const auto& record = peer_record();
    std::lock_guard lock(record->mutex);
    record->value["state"] = "done";
    record->value["peer"] = peer;
    record->value["result"] = result.to_json();
    // The engine's final list replaces the one built up live, so the record's intervals agree with
    // its result.
    record->value["intervals"] = intervals_json(result.intervals);
    record->value["updatedAt"] = now_millis();
  }
  void on_test_failed(const std::string& peer, const std::string& error) override {
    const auto& record = peer_record();
    std::lock_guard lock(record->mutex);
    record->value["state"] = "error";
    record->value["peer"] = peer;
    record->value["error"] = error;
    record->value["updatedAt"] = now_millis();
  }
};

// A missing or non-object first argument becomes an empty object, which leaves the option readers
// with their defaults.
json first_object(const json& args) {
  const json* first = app::compat::arg_value(args, 0);
  return first && first->is_object() ? *first : json::object();
}

// The caller holds slot.mutex, because the server pointer is tested and then used several times.
// The address list stays empty when no primary address is found.
json server_info_locked(const ServerSlot& slot) {
  if (!slot.server) return json{{"running", false}};
  json addresses = json::array();
  if (auto primary = discovery::primary_ipv4()) addresses.push_back(*primary);
  return json{{"addresses", std::move(addresses)},
              {"busy", slot.server->is_busy()},
              {"port", slot.server->port()},
              {"running", true}};
}

}  // namespace

// A non-object goes round once more as an empty object and ends at the missing host.
std::optional<StartOptions> start_options(const json& options) {
  if (!options.is_object()) return start_options(json::object());
  auto host_it = options.find("host");
  if (host_it == options.end() || !host_it->is_string()) return std::nullopt;
  // The view points into the string inside options and is only narrowed here; the copy into
  // out.host comes later. " [box] " becomes "box", while "[]" becomes empty and is refused.
  std::string_view host = base::text_util::trim_unicode_whitespace(host_it->get_ref<const std::string&>());
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;

  StartOptions out;
  out.host = std::string(host);
  out.port = server_port(options);
  const auto duration_value = whole_member(options, "duration");
  // The clamp works in 64 bits before the cast, so a huge value cannot wrap to a small one: 7200
  // gives 3600, 0 gives 1, and a missing value gives 10.
  out.duration = static_cast<std::uint32_t>(duration_value ? std::clamp<std::uint64_t>(*duration_value, 1, 3600) : 10);
  const auto parallel_value = whole_member(options, "parallel");
  out.parallel = static_cast<std::uint32_t>(parallel_value ? std::clamp<std::uint64_t>(*parallel_value, 1, 128) : 1);
  auto reverse_it = options.find("reverse");
  out.reverse = reverse_it != options.end() && reverse_it->is_boolean() && reverse_it->get<bool>();
  auto label_it = options.find("label");
  // Only a missing or non-string label falls back to the host; an empty string is kept as given.
  out.label = label_it != options.end() && label_it->is_string() ? label_it->get<std::string>() : out.host;
  return out;
}

std::uint16_t server_port(const json& options) {
  const auto port_value = options.is_object() ? whole_member(options, "port") : std::nullopt;
  // A port out of range is not clamped as the duration is: 70000 gives 5201, not 65535.
  return static_cast<std::uint16_t>(port_value && *port_value >= 1 && *port_value <= 65535 ? *port_value : 5201);
}

namespace {

// The reply says only that the test thread was launched. Connection errors come later, through the
// record.
Task<Result<Reply>> iperf_start(CompatCall& call) {
  auto chosen = start_options(first_object(call.args));
  if (!chosen) co_return fail("invalid_target");
  const std::string& host = chosen->host;
  const std::uint16_t port = chosen->port;
  const std::uint32_t duration = chosen->duration;
  const std::uint32_t parallel = chosen->parallel;
  const bool reverse = chosen->reverse;
  const std::string& label = chosen->label;

  auto& slot = client_slot();
  auto record = std::make_shared<Record>();
  auto cancel = std::make_shared<engine::CancelHandle>();
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(slot.mutex);
    // The earlier run is told to stop but not waited for. It finishes into its own record, which
    // the slot no longer points to.
    if (slot.cancel) std::exchange(slot.cancel, nullptr)->cancel();
    counter = ++slot.run_counter;
    const auto now = now_millis();
    // No lock on the record is needed yet, as no other thread can reach it until it is put into
    // the slot below.
    record->value = json{{"duration", duration}, {"host", std::string(host)}, {"intervals", json::array()},
                         {"label", label},       {"parallel", parallel},      {"port", port},
                         {"reverse", reverse},   {"startedAt", now},          {"state", "connecting"},
                         {"updatedAt", now}};
    slot.record = record;
    slot.cancel = cancel;
  }
  // The thread outlives this coroutine, so it captures copies and shared pointers, not references
  // into the frame.
  std::thread([host = std::string(host), port, duration, parallel, reverse, record, cancel, counter] {
    engine::ClientConfig config{131072, duration, parallel, 0, reverse};
    // Stays in place when run_client throws, so the code below records an error instead of leaving
    // the state at "connecting" or "running".
    Result<engine::TestResult> outcome = fail("unavailable");
    try {
      outcome = engine::run_client(
          host, port, config, [&record](const engine::Interval& i) { push_interval(*record, i); }, *cancel, record);
    } catch (const std::exception&) {
      // An unexpected failure still ends the test (a thread cannot start, memory runs out).
    }
    {
      std::lock_guard lock(record->mutex);
      if (outcome) {
        record->value["state"] = "done";
        record->value["result"] = outcome->to_json();
        record->value["intervals"] = intervals_json(outcome->intervals);
      } else if (outcome.error() == "cancelled") {
        // Recognised by the engine's error text alone; a different wording there would show a
        // cancelled test as an error.
        record->value["state"] = "cancelled";
      } else {
        record->value["state"] = "error";
        record->value["error"] = outcome.error();
      }
      record->value["updatedAt"] = now_millis();
    }
    auto& slot = client_slot();
    std::lock_guard lock(slot.mutex);
    // If run 2 replaced run 1, the counter is 2 when thread 1 gets here, and run 2's handle must
    // stay. Only the latest run clears the slot.
    if (slot.run_counter == counter) slot.cancel.reset();
  }).detach();
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> iperf_status(CompatCall&) {
  json client, peer, server;
  {
    auto& slot = client_slot();
    // The pointer is copied under the slot's lock and the JSON under the record's, so copying a
    // long interval list does not hold up a start or a cancel.
    std::shared_ptr<Record> record;
    {
      std::lock_guard lock(slot.mutex);
      record = slot.record;
    }
    std::lock_guard lock(record->mutex);
    client = record->value;
  }
  {
    std::lock_guard lock(peer_record()->mutex);
    peer = peer_record()->value;
  }
  {
    auto& slot = server_slot();
    std::lock_guard lock(slot.mutex);
    server = server_info_locked(slot);
  }
  co_return Reply(
      json{{"client", std::move(client)}, {"peer", std::move(peer)}, {"server", std::move(server)}, {"success", true}});
}

Task<Result<Reply>> iperf_cancel(CompatCall&) {
  std::shared_ptr<engine::CancelHandle> cancel;
  {
    auto& slot = client_slot();
    std::lock_guard lock(slot.mutex);
    // Taking the handle out makes a second cancel do nothing. The record turns to "cancelled" only
    // once the test thread has ended.
    cancel = std::exchange(slot.cancel, nullptr);
  }
  if (cancel) cancel->cancel();
  co_return Reply(json{{"success", true}});
}

Result<json> iperf_discover(CompatCall&) { return discovery::discover(); }

Result<json> iperf_server_start(CompatCall& call) {
  const json options = first_object(call.args);
  auto& slot = server_slot();
  // Held over the whole start, so two calls cannot both find the slot empty. With a server already
  // running, the requested port is ignored and the running one is reported.
  std::lock_guard lock(slot.mutex);
  if (!slot.server) {
    auto server = engine::Server::start(server_port(options), true, std::make_shared<PeerEvents>());
    if (!server) return fail(std::move(server.error()));
    slot.server = std::move(*server);
    slot.responder_stop = std::make_shared<std::atomic<bool>>(false);
    // The callback locks the mutex held here, so it has to run on another thread, where it waits
    // for this start to finish. It captures nothing and looks the slot up again, which works
    // because the slot is never destroyed.
    discovery::start_responder(slot.responder_stop, []() -> std::optional<discovery::Served> {
      auto& slot = server_slot();
      std::lock_guard lock(slot.mutex);
      if (!slot.server) return std::nullopt;
      return discovery::Served{slot.server->port(), slot.server->is_busy()};
    });
  }
  return json{{"server", server_info_locked(slot)}, {"success", true}};
}

Result<json> iperf_server_stop(CompatCall&) {
  std::unique_ptr<engine::Server> server;
  {
    auto& slot = server_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.server) {
      // Emptying the slot under the lock makes status calls and the responder see no server from
      // then on. The object itself is destroyed after the lock is released.
      server = std::move(slot.server);
      slot.responder_stop->store(true);
      server->stop();
    }
  }
  server.reset();
  return json{{"success", true}};
}

using app::compat::blocking;

// Entries must stay in name order or the assertion below stops the build. The plain functions go
// through blocking<>, the coroutines are listed directly.
constexpr app::compat::Method kMethods[] = {
    {"iperfCancel", iperf_cancel},
    {"iperfDiscover", blocking<iperf_discover>},
    {"iperfServerStart", blocking<iperf_server_start>},
    {"iperfServerStop", blocking<iperf_server_stop>},
    {"iperfStart", iperf_start},
    {"iperfStatus", iperf_status},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"iperf", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::throughput::iperf::mod
