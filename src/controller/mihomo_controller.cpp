/*
 * Answers named calls about the running core: proxies, providers, node choice, connections,
 * traffic and configuration. dispatch_compat_call hands a method name to the table, and the
 * handler found there typically sends a controller request, checks the reply and shapes the
 * result. A request that gets no reply usually ends as a failed Result, while a refused one
 * becomes an object with success false. The last selected node and the last traffic sample are
 * shared between handlers in FamilyState, under its mutex. Geodata patches take another path: they
 * edit the active config file and then ask for a reload.
 */
#include "controller/mihomo_controller.hpp"
#include "base/clock.hpp"
#include "controller/mihomo_controller_views.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "app/events.hpp"
#include "runconf/config_readers.hpp"
#include "runconf/config_sections.hpp"
#include "converter/text.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "controller/mihomo_transport.hpp"
#include "runconf/runtime_config.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "app/services.hpp"
#include "base/text_format.hpp"
#include "storage/telemetry.hpp"
#include "base/yaml_text.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::controller::mihomo_controller {

using nlohmann::json;
using base::clock::now_millis;
using nlohmann::ordered_json;
using controller::mihomo_transport::reply_ok;
using controller::mihomo_transport::reply_payload;
using converter::percent_encode;
using app::compat::arg_string;

namespace {

// --- Small helpers -----------------------------------------------------------------

const json* member(const json& object, std::string_view name) {
  // The result points into `object`, so it is good only while that value lives unchanged. Null
  // stands both for a missing member and for a value that is not an object, so callers need no
  // type check of their own first.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing argument, a list that is too short and a value of another type all read as false.
bool arg_bool(const json& args, std::size_t index) {
  return args.is_array() && index < args.size() && args[index].is_boolean() && args[index].get<bool>();
}

// A controller request as the family makes it (controller paths over the socket).
Task<Result<json>> controller(App& app, std::string path, std::optional<json> options = std::nullopt,
                              controller::mihomo_ipc::BodyView view = nullptr) {
  auto op = controller::mihomo_transport::request_inner(app, std::move(path), std::move(options),
                                                        controller::mihomo_transport::kBackEnd, view);
  co_return co_await std::move(op);
}

json method_options(std::string_view method) { return json{{"method", method}}; }

// {error, status, success: false}
json failure_object(const json& reply, std::string error) {
  const json* status = member(reply, "status");
  return json{{"error", std::move(error)}, {"status", status ? *status : json(nullptr)}, {"success", false}};
}

std::uint64_t whole_number_or_zero(const json* value) {
  if (!value) return 0;
  // The unsigned case comes first because is_number_integer() is also true for unsigned values,
  // and one above the signed maximum would be misread through int64. Negative, fractional and
  // non-numeric values end as 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

std::uint64_t speed(std::uint64_t delta, double seconds) {
  const double value = static_cast<double>(delta) / seconds;
  if (!(value > 0)) return 0;  // negative or not a number
  // This is 2^64, the first double that no longer fits: casting it or anything larger to uint64 is
  // undefined, so the result stops at the maximum.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void schedule_tray_proxy_snapshot_refresh(App& app) {
  // The hook is optional; with none installed the refresh is silently left out.
  const auto& refresh = services(app).tray.schedule_tray_proxy_snapshot_refresh;
  if (refresh) refresh(app);
}

using Call = app::compat::CompatCall;

// The core's traffic totals at one moment.
struct TrafficSample {
  std::uint64_t at_ms = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

// The family's own managed state. Its mutex is held only to copy or replace a field,
// never across a request or the history write.
struct FamilyState {
  std::mutex mutex;
  std::optional<std::string> current_node;  // the node last selected in the main group
  std::optional<TrafficSample> traffic_sample;
};

// Runs `fn` with the lock held and passes its result on. The mutex is not recursive, so `fn` must
// not call this helper, selected_node or set_selected_node. It should return a value, not a
// reference into the state, since decltype(auto) would carry that reference out past the lock.
template <class F>
decltype(auto) with_family_state(App& app, F&& fn) {
  FamilyState& f = app.state_or_create<FamilyState>();
  std::lock_guard lk(f.mutex);
  return std::forward<F>(fn)(f);
}

}  // namespace

std::optional<std::string> selected_node(App& app) {
  return with_family_state(app, [](FamilyState& f) { return f.current_node; });
}

void set_selected_node(App& app, std::string node) {
  with_family_state(app, [&node](FamilyState& f) { f.current_node = std::move(node); });
}

namespace {

// --- Views through the controller ---------------------------------------------------

// A get whose failure is the failure object with `fallback`; `shape` makes the success
// reply from the controller reply.
Task<Result<Reply>> get_proxies(Call& c) {
  auto reply = co_await controller(c.app, "/proxies");
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto error = http_failure(*reply, "获取代理列表失败")) co_return Reply(failure_object(*reply, std::move(*error)));
  App& app = c.app;
  AppState& state = c.state;
  // The lookup runs through run_blocking, off the coroutine's own path. The lambda's references
  // stay good because this frame is suspended here until the lookup is done.
  const json addresses = co_await app.runtime().run_blocking([&] { return active_proxy_addresses(app, state); });
  co_return Reply(proxies_payload_for_compat(std::move(*reply), addresses));
}

Task<Result<Reply>> providers(Call& c, std::string path, std::string_view section, std::string_view fallback) {
  // The body is kept as text and read with the filter, so the providers it drops are
  // never built.
  auto reply = co_await controller(c.app, std::move(path), std::nullopt, controller::mihomo_ipc::body_text_view);
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto error = http_failure(*reply, fallback)) co_return Reply(failure_object(*reply, std::move(*error)));
  App& app = c.app;
  AppState& state = c.state;
  const std::string key(section);
  auto names = co_await app.runtime().run_blocking([&] { return active_provider_names(app, state, key); });
  // The payload is moved out of the reply, not copied.
  json payload = reply->is_object() && reply->contains("data") ? std::move((*reply)["data"]) : std::move(*reply);
  // Drops what the reply still holds before the filter builds its output. It also works when the
  // whole reply was moved out above, because a moved-from json is null and clear() leaves null
  // alone.
  reply->clear();
  // Two shapes can arrive: body text, which is parsed and filtered in one go, and an already
  // parsed value, which is filtered as it is.
  json data = payload.is_string() ? filter_provider_body(payload.get_ref<const std::string&>(), names)
                                  : filter_provider_payload(std::move(payload), names);
  co_return Reply(app::compat::success(json{{"data", std::move(data)}}));
}

Task<Result<Reply>> get_proxy_providers(Call& c) {
  co_return co_await providers(c, "/providers/proxies", "proxy-providers", "获取 Proxy Providers 失败");
}

Task<Result<Reply>> get_rule_providers(Call& c) {
  co_return co_await providers(c, "/providers/rules", "rule-providers", "获取 Rule Providers 失败");
}

Task<Result<Reply>> update_provider(Call& c, std::string_view kind, std::string_view fallback) {
  // The name becomes one path segment, hence the percent-encoding below: a plain `a/b` would read
  // as two segments. A missing argument gives an empty name, and the request is still sent.
  const std::string name = arg_string(c.args, 0).value_or("");
  auto reply =
      co_await controller(c.app, format_text("/providers/{}/{}", kind, percent_encode(name)), method_options("PUT"));
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto error = http_failure(*reply, fallback)) co_return Reply(failure_object(*reply, std::move(*error)));
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> update_proxy_provider(Call& c) {
  co_return co_await update_provider(c, "proxies", "更新 Proxy Provider 失败");
}
Task<Result<Reply>> update_rule_provider(Call& c) {
  co_return co_await update_provider(c, "rules", "更新 Rule Provider 失败");
}

Task<Result<Reply>> get_runtime_config(Call& c) {
  auto reply = co_await controller(c.app, "/configs");
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto error = http_failure(*reply, "获取运行配置失败")) co_return Reply(failure_object(*reply, std::move(*error)));
  const json* status = member(*reply, "status");
  co_return Reply(
      json{{"data", reply_payload(*reply)}, {"status", status ? *status : json(nullptr)}, {"success", true}});
}

Task<Result<Reply>> get_api_config(Call& c) {
  App& app = c.app;
  json view =
      co_await app.runtime().run_blocking([&app] { return runconf::config_readers::controller_api_config(app); });
  co_return Reply(app::compat::success(std::move(view)));
}

// --- Nodes --------------------------------------------------------------------------

Task<Result<Reply>> select_node(Call& c) {
  const std::string node = arg_string(c.args, 0).value_or("");
  const std::string group = arg_string(c.args, 1).value_or("GLOBAL");
  // The third argument lets a caller mark any group as the main one, whatever its name.
  const bool main_selection = arg_bool(c.args, 2);
  json options{{"method", "PUT"}, {"body", json{{"name", node}}}};
  auto reply = co_await controller(c.app, "/proxies/" + percent_encode(group), std::move(options));
  if (!reply) co_return fail(std::move(reply.error()));
  // A refused switch returns here, before the remembered node, the event and the tray are touched,
  // so they keep showing the old choice.
  if (!reply_ok(*reply)) {
    const json* text = member(*reply, "text");
    co_return Reply(json{{"error", text ? *text : json("切换节点失败")}, {"success", false}});
  }
  // Only a main choice becomes the remembered node. Choosing a node in a group named `Video`
  // without the flag leaves current_node alone, yet the event and the tray refresh still go out.
  // The state is replaced before the event, so a listener that asks back finds the new node.
  if (group == "GLOBAL" || group == "PROXY" || main_selection) {
    with_family_state(c.app, [&](FamilyState& f) { f.current_node = node; });
  }
  json payload{{"groupName", group}, {"nodeName", node}};
  c.app.emit(app::events::kNodeChanged, payload);
  schedule_tray_proxy_snapshot_refresh(c.app);
  co_return Reply(app::compat::success(std::move(payload)));
}

// Records a change made elsewhere and sends no request to the core. Unlike select_node it stores
// the node for whatever group is named, and an empty or missing node clears the record.
Task<Result<Reply>> notify_node_changed(Call& c) {
  const std::string node = arg_string(c.args, 0).value_or("");
  const std::string group = arg_string(c.args, 1).value_or("");
  with_family_state(c.app, [&](FamilyState& f) {
    if (node.empty()) f.current_node.reset();
    else
      f.current_node = node;
  });
  c.app.emit(app::events::kNodeChanged, json{{"groupName", group}, {"nodeName", node}});
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> test_node_delay(Call& c) {
  const std::string node = arg_string(c.args, 0).value_or("");
  const std::string address = net::endpoints::address("delayTest");
  // The test address is percent-encoded because it travels inside the query: a bare `&` in it
  // would end the `url` value early.
  auto reply = co_await controller(
      c.app, format_text("/proxies/{}/delay?timeout=5000&url={}", percent_encode(node), percent_encode(address)));
  if (!reply) co_return fail(std::move(reply.error()));
  const json* data = member(*reply, "data");
  const json* delay = data ? member(*data, "delay") : nullptr;
  // A reply without a `delay` member, such as one for a failed test, gives -1. Only a request that
  // got no reply at all is a failed Result.
  co_return Reply(delay ? *delay : json(-1));
}

// Measures nothing itself: it only emits the event, and success means that the event was sent.
Task<Result<Reply>> test_all_nodes(Call& c) {
  c.app.emit(app::events::kTestAllNodes, json::object());
  co_return Reply(json{{"success", true}});
}

// --- General access -----------------------------------------------------------------

std::optional<json> arg_value(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return std::nullopt;
  return args[index];
}

Task<Result<Reply>> request_mihomo_api(Call& c) {
  std::optional<std::string> path = arg_string(c.args, 0);
  std::optional<json> options = arg_value(c.args, 1);
  // A PATCH to /configs that holds nothing but geodata keys leaves the ordinary route here: it is
  // written into the active config file and followed by a reload, so the setting outlasts the
  // running core. The test only reads `path` and `options`, so both are still whole for the
  // request below.
  if (auto patch = runconf::config_sections::geodata_config_patch_body(path, options)) {
    auto patched = co_await patch_active_geodata_config(c.app, c.state, std::move(*patch));
    if (!patched) co_return fail(std::move(patched.error()));
    co_return Reply(std::move(*patched));
  }
  // Written as text on the way: the page's polls of large replies (every proxy, every
  // connection) never hold the body as a parsed value.
  auto op = controller::mihomo_transport::request_inner_text(c.app, std::move(path), std::move(options),
                                                             controller::mihomo_transport::kSocketOnly);
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Reply::json_text(std::move(*reply));
}

Task<Result<Reply>> proxied_fetch(App& app, std::optional<std::string> target, std::optional<json> options) {
  auto op = controller::mihomo_transport::request_inner(app, std::move(target), std::move(options),
                                                        controller::mihomo_transport::kProxiedFetch);
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Reply(std::move(*reply));
}

Task<Result<Reply>> proxy_fetch(Call& c) {
  co_return co_await proxied_fetch(c.app, arg_string(c.args, 0), arg_value(c.args, 1));
}

Task<Result<Reply>> fetch_with_proxy(Call& c) {
  // No target is passed, so the options, here the first argument, have to carry the address.
  // proxyFetch takes the target first and the options second.
  co_return co_await proxied_fetch(c.app, std::nullopt, arg_value(c.args, 0));
}

// --- Connections and traffic --------------------------------------------------------

Task<Result<Reply>> fetch_connections_info_method(Call& c) {
  json summary = co_await fetch_connections_info(c.app, c.state);
  c.app.emit(app::events::kConnectionsUpdate, summary);
  co_return Reply(std::move(summary));
}

// Shared by closing one connection and closing all. After a successful DELETE it reads the
// connections again and emits them, so listeners need not wait for their next poll. `all` adds the
// closed event, which goes out before the new summary.
Task<Result<Reply>> close_connections(Call& c, std::string path, std::string_view fallback, bool all) {
  auto reply = co_await controller(c.app, std::move(path), method_options("DELETE"));
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply_ok(*reply)) {
    const json* status_text = member(*reply, "statusText");
    const json* text = member(*reply, "text");
    // The first member present wins, even if it is an empty text: statusText, then text, then the
    // fallback.
    json error = status_text ? *status_text : text ? *text : json(fallback);
    co_return Reply(json{{"error", std::move(error)}, {"success", false}});
  }
  if (all) c.app.emit(app::events::kConnectionsClosed, json::object());
  const json summary = co_await fetch_connections_info(c.app, c.state);
  c.app.emit(app::events::kConnectionsUpdate, summary);
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> close_connection(Call& c) {
  const std::string id = arg_string(c.args, 0).value_or("");
  // An empty id would give the path `/connections/`, one slash away from the request that closes
  // every connection, so it is refused before anything is sent.
  if (id.empty()) co_return Reply(json{{"error", "missing connection id"}, {"success", false}});
  co_return co_await close_connections(c, "/connections/" + percent_encode(id), "断开连接失败", false);
}

Task<Result<Reply>> close_all_connections(Call& c) {
  co_return co_await close_connections(c, "/connections", "断开所有连接失败", true);
}

Task<Result<Reply>> get_traffic_stats(Call& c) {
  const json summary = co_await fetch_connections_info(c.app, c.state);
  const std::uint64_t now = now_millis();
  json traffic;
  // Without valid totals the zeros are reported but not stored as a sample. Stored zeros would
  // make the next good reading count the core's whole total as new traffic.
  if (const json* valid = member(summary, "statsValid"); !valid || !valid->is_boolean() || !valid->get<bool>()) {
    traffic = json{{"down", 0}, {"downSpeed", 0}, {"timestamp", now}, {"up", 0}, {"upSpeed", 0}};
  } else {
    const std::uint64_t up = whole_number_or_zero(member(summary, "uploadTotal"));
    const std::uint64_t down = whole_number_or_zero(member(summary, "downloadTotal"));
    struct Step {
      bool had_previous = false;
      std::uint64_t up_delta = 0, down_delta = 0, up_speed = 0, down_speed = 0;
    };
    // One hold: each byte of the totals is counted by exactly one caller.
    const Step step = with_family_state(c.app, [&](FamilyState& f) {
      Step s;
      // With a sample of 4000 bytes up at 1000 ms, and now 10000 bytes at 3000 ms, the delta is
      // 6000 over 2 s and the speed 3000. The first valid call has no sample, so it reports zero
      // speeds and only sets the base.
      if (const auto& previous = f.traffic_sample) {
        s.had_previous = true;
        const double elapsed_ms = now > previous->at_ms ? static_cast<double>(now - previous->at_ms) : 0.0;
        // The floor of one millisecond keeps the division defined when two calls fall in the same
        // millisecond or the clock has stepped back.
        const double seconds = std::max(elapsed_ms / 1000.0, 0.001);
        // A total below the previous one means that the counter started over, as after a core
        // restart. The unsigned subtraction would wrap to a huge number, so the delta is 0 and the
        // new total becomes the base.
        s.up_delta = up >= previous->upload_total ? up - previous->upload_total : 0;
        s.down_delta = down >= previous->download_total ? down - previous->download_total : 0;
        s.up_speed = speed(s.up_delta, seconds);
        s.down_speed = speed(s.down_delta, seconds);
      }
      f.traffic_sample = TrafficSample{now, up, down};
      return s;
    });
    // Runs after the lock is released, because the write may block. Idle polls, with both deltas
    // 0, add nothing to the history.
    if (step.had_previous && (step.up_delta != 0 || step.down_delta != 0)) {
      // The history is best effort: a failed write leaves the reply as it is.
      co_await c.app.runtime().run_blocking(
          [&step] { (void)storage::telemetry::add_traffic_history(step.up_delta, step.down_delta); });
    }
    traffic = json{
        {"down", down}, {"downSpeed", step.down_speed}, {"timestamp", now}, {"up", up}, {"upSpeed", step.up_speed}};
  }
  c.app.emit(app::events::kTrafficUpdate, traffic);
  co_return Reply(std::move(traffic));
}

// --- The table ------------------------------------------------------------------------

constexpr app::compat::Method kMethods[] = {
    {"closeAllConnections", close_all_connections},
    {"closeConnection", close_connection},
    {"fetchConnectionsInfo", fetch_connections_info_method},
    {"fetchWithProxy", fetch_with_proxy},
    {"get-proxy-providers", get_proxy_providers},
    {"get-rule-providers", get_rule_providers},
    {"getApiConfig", get_api_config},
    {"getProxies", get_proxies},
    {"getProxyProviders", get_proxy_providers},
    {"getRuleProviders", get_rule_providers},
    {"getRuntimeConfig", get_runtime_config},
    {"getTrafficStats", get_traffic_stats},
    {"notifyNodeChanged", notify_node_changed},
    {"proxyFetch", proxy_fetch},
    {"requestMihomoAPI", request_mihomo_api},
    {"selectGroupNode", select_node},
    {"selectNode", select_node},
    {"switchNode", select_node},
    {"testAllNodes", test_all_nodes},
    {"testNodeDelay", test_node_delay},
    {"update-proxy-provider", update_proxy_provider},
    {"update-rule-provider", update_rule_provider},
    {"updateProxyProvider", update_proxy_provider},
    {"updateRuleProvider", update_rule_provider},
};
// A new entry has to go in at its place by name, or the build stops here. The hyphen sorts before
// letters, so `get-proxy-providers` stands ahead of `getApiConfig`. Several names may share one
// handler.
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"mihomo_controller", kMethods};

}  // namespace

// --- Connections and traffic ----------------------------------------------------------

namespace {

// The node in use read group by group: two or three small reads in place of the whole
// table, which is megabytes for a large profile and polled every second and a half.
// Answers only where the whole table would give the same: the first group's selection
// followed to a node that is not built in; anything else is left to the table.
Task<std::optional<std::string>> current_node_by_entries(App& app, const std::vector<std::string>& names,
                                                        const std::optional<std::string>& mode) {
  const std::optional<std::string> start = first_selection_group(names, mode);
  if (!start) co_return std::nullopt;
  const std::string& first = *start;
  json table = json::object();
  // Each read adds a name and the walk is depth-bound; the cap only guards that.
  for (int reads = 0; reads < 16; ++reads) {
    // Each round asks which entry the walk from `first` still lacks. The first round typically
    // reads that group, the next one the group it has selected, until nothing is wanted and the
    // node can be resolved from the small table alone.
    const auto wanted = selection_entry_wanted(table, first);
    if (!wanted) {
      auto node = resolve_proxy_now(table, first);
      if (!node || is_builtin_proxy_name(*node)) co_return std::nullopt;
      co_return node;
    }
    auto reply = co_await controller(app, "/proxies/" + percent_encode(*wanted));
    // A failed or odd read gives up at once instead of guessing from a partial table; the caller
    // then reads the full list.
    if (!reply || !reply_ok(*reply)) co_return std::nullopt;
    const json* entry = member(*reply, "data");
    if (!entry || !entry->is_object()) co_return std::nullopt;
    table[*wanted] = *entry;
  }
  co_return std::nullopt;
}

}  // namespace

// Sums up connections, totals and the node in use, with requests made one after another. A failed
// request is not reported as an error: without connection data the list is empty, the totals are 0
// and statsValid is false.
Task<json> fetch_connections_info(App& app, AppState& state) {
  auto connections_reply = co_await controller(app, "/connections");
  json data = json::object();
  if (connections_reply) {
    if (const json* d = member(*connections_reply, "data")) data = *d;
  }
  const json* list = member(data, "connections");
  json connections = (list && list->is_array()) ? *list : json::array();
  // One of the two totals is enough. The flag is needed because missing totals are reported as 0
  // below, which a freshly started core can also report truthfully.
  const bool stats_valid = member(data, "downloadTotal") != nullptr || member(data, "uploadTotal") != nullptr;

  const std::optional<std::string> last = with_family_state(app, [](FamilyState& f) { return f.current_node; });

  auto configs_reply = co_await controller(app, "/configs");
  const std::optional<std::string> mode =
      configs_reply ? runtime_mode_from_configs(*configs_reply) : std::optional<std::string>();

  // The profile's group names are read only once the core has answered: the dashboard's
  // traffic poll runs while no core does too, and would read the profile for nothing.
  const auto group_names = [&] { return active_proxy_group_names(app, state); };
  std::optional<std::vector<std::string>> names;
  // Tells a profile that was read and gave no names from one not read yet, so the fallback below
  // does not read it twice.
  bool names_read = false;
  std::optional<std::string> current;
  if (configs_reply) {
    names = co_await app.runtime().run_blocking(group_names);
    names_read = true;
    if (names && !names->empty()) current = co_await current_node_by_entries(app, *names, mode);
  }
  if (!current) {
    // Only the groups' selections are read of a reply that lists every proxy.
    auto proxies_reply = co_await controller(app, "/proxies", std::nullopt, proxies_selection_view);
    if (proxies_reply) {
      // Reached with names unread when /configs failed but /proxies answered.
      if (!names_read) names = co_await app.runtime().run_blocking(group_names);
      // The profile's group order is tried first; the second attempt works from the reply and the
      // mode alone, and so also serves a profile without group names.
      if (names && !names->empty()) current = current_node_from_proxies_response_ordered(*proxies_reply, *names, mode);
      if (!current) current = current_node_from_proxies_response(*proxies_reply, mode);
    }
  }

  json current_node = last ? json(*last) : json(nullptr);
  // A built-in name never displaces a remembered node. With `Node A` remembered and a built-in
  // name resolved, the summary still shows `Node A`; with nothing remembered it shows the built-in
  // name but does not store it.
  if (current && is_builtin_proxy_name(*current)) {
    if (!last) current_node = *current;
  } else if (current) {
    current_node = *current;
    with_family_state(app, [&](FamilyState& f) { f.current_node = *current; });
  }

  // Counted before the list is moved into the summary.
  const std::size_t active = connections.size();
  co_return json{{"activeConnections", active},
                 {"connections", std::move(connections)},
                 {"currentNode", std::move(current_node)},
                 {"downloadTotal", whole_number_or_zero(member(data, "downloadTotal"))},
                 {"statsValid", stats_valid},
                 {"uploadTotal", whole_number_or_zero(member(data, "uploadTotal"))}};
}

// Copies just the listed members and drops the rest of the probe. A member the probe lacks stays
// absent instead of turning into null.
json controller_probe_payload(const json& probe) {
  json out = json::object();
  for (std::string_view key : {"controllerMode", "socketPath", "socketArg", "httpFallback", "fallbackFromSocket",
                               "socketError", "controllerHost", "controllerPort"}) {
    if (const json* value = member(probe, key)) out[std::string(key)] = *value;
  }
  return out;
}

// --- GeoData patch ----------------------------------------------------------------------

namespace {

constexpr std::string_view kNoActiveConfig = "没有当前配置，无法保存 GeoData 设置";
constexpr std::string_view kReloadFailed = "GeoData 设置已写入，但热重载失败";

// Maps the camelCase spelling to the config file's key; other names come back unchanged. That
// result is a view of the argument, so it lasts no longer than the text passed in.
std::string_view config_key_for(std::string_view member_name) {
  if (member_name == "geoxUrl") return "geox-url";
  if (member_name == "geodataMode") return "geodata-mode";
  if (member_name == "geoAutoUpdate") return "geo-auto-update";
  if (member_name == "geoUpdateInterval") return "geo-update-interval";
  return member_name;
}

bool is_true(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value && value->is_boolean() && value->get<bool>();
}

// What the core lifecycle reports when nothing can be running: it has not been set up.
json not_running_report() { return json{{"reason", "mihomo-not-running"}, {"reloaded", false}, {"skipped", true}}; }

}  // namespace

// Merges the patch into the config root in place, leaving keys that the patch does not name. A
// root that is not an object, such as the null of an empty document, is first replaced by an empty
// object, even if the patch then proves unusable.
void apply_geodata_patch(ordered_json& root, const json& patch) {
  if (!root.is_object()) root = ordered_json::object();
  if (!patch.is_object()) return;
  for (const auto& [name, value] : patch.items()) {  // byte order: camelCase after its kebab twin
    // Both spellings lead to one key, so the later write stands: `geo-auto-update`: true followed
    // by `geoAutoUpdate`: false leaves false.
    const std::string_view key = config_key_for(name);
    json written = key == "geox-url" ? runconf::config_sections::normalize_geox_url_patch(value) : value;
    // Null means removal: {"geodataMode": null} takes `geodata-mode` out of the file instead of
    // writing a null there.
    if (written.is_null()) {
      base::yaml_text::remove_entry(root, key);
    } else {
      base::yaml_text::set_entry(root, key, ordered_json(written));
    }
  }
}

// Reads, patches and saves the active config, then refreshes the core. The outcome is shaped like
// a controller reply: 404 without an active config, 204 when done, 500 when the reload failed. A
// file that cannot be read or saved is a failed Result instead.
Task<Result<json>> patch_geodata_config(GeodataStore store, json patch) {
  const std::optional<std::string> path = co_await store.active_config();
  if (!path) {
    co_return json{{"data", json{{"message", kNoActiveConfig}}},
                   {"ok", false},
                   {"status", 404},
                   {"statusText", "No active config"},
                   {"text", kNoActiveConfig}};
  }
  auto root = co_await store.config_yaml(*path);
  if (!root) co_return fail(std::move(root.error()));
  apply_geodata_patch(*root, patch);
  auto saved = co_await store.save_config_yaml(*path, std::move(*root));
  if (!saved) co_return fail(std::move(saved.error()));

  // The save has to come first, so that the refresh finds the patched file. A failed refresh does
  // not undo the save.
  json report = co_await store.refresh();
  // A skipped reload counts as success: the setting is already in the file and there was nothing
  // to reload.
  if (is_true(report, "reloaded") || is_true(report, "skipped")) {
    co_return json{{"data", nullptr}, {"ok", true}, {"status", 204}, {"statusText", "No Content"}, {"text", ""}};
  }
  std::string error(kReloadFailed);
  // The most direct message wins: the report's own `error` text, then the one inside `result`,
  // then the general text. It is copied out because the report is moved into the reply below.
  if (const json* e = member(report, "error"); e && e->is_string()) {
    error = e->get<std::string>();
  } else if (const json* result = member(report, "result")) {
    if (const json* inner = member(*result, "error"); inner && inner->is_string()) error = inner->get<std::string>();
  }
  json data{{"message", error}, {"reload", std::move(report)}};
  co_return json{{"data", std::move(data)}, {"ok", false}, {"status", 500}, {"statusText", error}, {"text", error}};
}

namespace {

// The store's operations as coroutine functions with by-value parameters (g++ 12
// miscompiles capturing coroutine lambdas).
Task<std::optional<std::string>> store_active_config(App& app, AppState& state) {
  // The path recorded by the core manager takes precedence; the last saved choice is read only
  // when none is recorded.
  auto recorded = state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  if (recorded) co_return recorded;
  auto last = co_await app.runtime().run_blocking([] { return profiles::read_last_config(); });
  if (!last) co_return std::nullopt;  // a failed read counts as none
  co_return std::move(*last);
}

Task<Result<ordered_json>> store_config_yaml(App& app, std::string path) {
  // `path` is a parameter held in this coroutine's frame, so the reference taken by the lambda is
  // good until the blocking read returns.
  co_return co_await app.runtime().run_blocking([&] { return runconf::config_sections::config_yaml(path); });
}

Task<VoidResult> store_save_config_yaml(App& app, std::string path, ordered_json root) {
  co_return co_await app.runtime().run_blocking([&] { return runconf::config_sections::save_config_yaml(path, root); });
}

Task<json> store_refresh(App& app, AppState& state) {
  const auto& refresh = services(app).core.refresh_active_config_after_override;
  // With no refresh hook the report says skipped, which patch_geodata_config turns into a 204: the
  // patch is saved without a core to reload.
  if (!refresh) co_return not_running_report();
  co_return co_await refresh(app, state);
}

}  // namespace

// Binds the four operations to the live application. The lambdas keep references to `app` and
// `state`, so the store must not outlive either. They are plain functions that start a coroutine
// and return its task, so no capture has to survive a suspension.
GeodataStore geodata_store(App& app, AppState& state) {
  GeodataStore store;
  store.active_config = [&app, &state] { return store_active_config(app, state); };
  store.config_yaml = [&app](std::string path) { return store_config_yaml(app, std::move(path)); };
  store.save_config_yaml = [&app](std::string path, ordered_json root) {
    return store_save_config_yaml(app, std::move(path), std::move(root));
  };
  store.refresh = [&app, &state] { return store_refresh(app, state); };
  return store;
}

Task<Result<json>> patch_active_geodata_config(App& app, AppState& state, json patch) {
  co_return co_await patch_geodata_config(geodata_store(app, state), std::move(patch));
}

// --- The family -------------------------------------------------------------------------

Task<Result<Reply>> dispatch_compat_call(std::string method, json args, App& app, AppState& state) {
  // The call object lives in this frame until the dispatch has finished, which is why handlers can
  // take it by reference and still use it after a co_await.
  Call call{app, state, "main", std::move(method), std::move(args)};
  co_return co_await app::compat::dispatch(kFamily, call, "Unsupported Mihomo controller method: ");
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::controller::mihomo_controller
