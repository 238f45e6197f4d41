/*
 * Carries out the plugin's commands and builds the table that maps their names to handlers. A
 * handler looks up the shared MihomoState, checks its arguments through Args, builds a RestCall or
 * calls the client directly, and turns the outcome into a Reply or an error text. Requests run
 * under the state's read lock; changing the secret, host or port and clearing the streams take the
 * write lock. Arguments are read before a lock is taken, so a bad call does not hold up others.
 * Simple commands are rows of two tables; the rest have functions of their own.
 */
#include "plugin/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/json_text.hpp"
#include "plugin/log.hpp"
#include "plugin/mihomo.hpp"
#include "plugin/models/codec.hpp"
#include "plugin/models/enums.hpp"
#include "plugin/models/records.hpp"
#include "base/text_format.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on Asio awaitables (g++ 12)

namespace quorvi::plugin {

using nlohmann::json;

std::string unmanaged_state_text(std::string_view command) {
  return format_text("state not managed for command `{}`: the plugin's set-up has not run", command);
}

namespace {

// Limit for the geo, UI and core upgrades and for a configuration reload, which can take far
// longer than a plain query.
constexpr auto kLongLimit = std::chrono::seconds(60);

// ---- Arguments ------------------------------------------------------------------------------

// Reads one command's arguments by key; errors are the shell's texts with the bare
// command name.
class Args {
 public:
  // Keeps a reference to the invocation and a view of its command name, so it must not outlive the
  // call. Handlers take the Invocation by value, which keeps both alive in the coroutine across
  // every suspension.
  Args(const Invocation& call, std::string_view command) : call_(call), command_(command) {}

  Result<std::string> text(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    return as_text(key, **v);
  }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* v = optional_arg(call_, key);
    // No value is not an error here and gives an empty optional, but a value of the wrong type
    // still fails.
    if (!v) return std::optional<std::string>{};
    auto t = as_text(key, *v);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }
  Result<bool> boolean(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    // The first star opens the Result, the second follows the pointer into the call's arguments.
    if (!(*v)->is_boolean()) return fail(invalid(key, invalid_type_text(**v, "a boolean")));
    return (*v)->get<bool>();
  }
  // `width` is the type name shown in error texts, such as "u32"; the caller has to choose it to
  // match UInt.
  template <class UInt>
  Result<UInt> uint(std::string_view key, std::string_view width) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    return as_uint<UInt>(key, **v, width);
  }
  template <class UInt>
  Result<std::optional<UInt>> optional_uint(std::string_view key, std::string_view width) const {
    const json* v = optional_arg(call_, key);
    if (!v) return std::optional<UInt>{};
    auto n = as_uint<UInt>(key, *v, width);
    if (!n) return fail(std::move(n.error()));
    return std::optional<UInt>(*n);
  }
  Result<json> any(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    // Copies the value out, whatever its JSON type. An explicit null passes as well, since only an
    // absent key fails.
    return **v;
  }
  // The result type is taken from what the reader returns for a JSON value, and the reader's own
  // error text becomes the reason in the argument error.
  template <class Reader>
  auto enumeration(std::string_view key, Reader read) const -> Result<typename decltype(read(json()))::value_type> {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    auto e = read(**v);
    if (!e) return fail(invalid(key, e.error()));
    return *e;
  }
  Result<std::shared_ptr<Channel>> channel(App& app, std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    auto ch = app.channel(**v);
    if (!ch) return fail(invalid(key, ch.error()));
    return std::move(*ch);
  }

 private:
  // Returns a pointer into the call's arguments instead of a copy. Arguments that are not an
  // object are reported as a missing key, while a key holding null counts as present.
  Result<const json*> required(std::string_view key) const {
    if (call_.args.is_object()) {
      if (auto it = call_.args.find(key); it != call_.args.end()) return &*it;
    }
    return fail(missing_key_text(command_, key));
  }
  std::string invalid(std::string_view key, std::string_view reason) const {
    return invalid_args_text(key, command_, reason);
  }
  Result<std::string> as_text(std::string_view key, const json& v) const {
    if (!v.is_string()) return fail(invalid(key, invalid_type_text(v, "a string")));
    return v.get<std::string>();
  }
  // Separates a wrong type from a wrong range. For a 16-bit port, 80 passes, 70000 and -1 are an
  // "invalid value", and 1.5 or "80" is an invalid type.
  template <class UInt>
  Result<UInt> as_uint(std::string_view key, const json& v, std::string_view width) const {
    // Tested first because is_number_integer is also true for unsigned numbers. Only negative
    // integers then slip past both branches to the range error at the end.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= std::numeric_limits<UInt>::max()) return static_cast<UInt>(n);
    } else if (!v.is_number_integer()) {
      return fail(invalid(key, invalid_type_text(v, width)));
    }
    return fail(invalid(key, format_text("invalid value: {}, expected {}", unexpected_value_text(v), width)));
  }

  const Invocation& call_;
  std::string_view command_;
};

// The bare command name of an invocation ("plugin:mihomo|get_version" → "get_version").
std::string_view bare_name(const Invocation& call) {
  // A view into the call's command string, valid only as long as the call. A name without a bar is
  // returned whole.
  std::string_view name = call.command;
  if (const auto bar = name.find('|'); bar != std::string_view::npos) name.remove_prefix(bar + 1);
  return name;
}

MihomoState* find_state(App& app) { return app.try_state<MihomoState>(); }

// Leaves `var` as a Result in the caller's scope, so the value is read as *var. It expands to two
// statements with a co_return, so it belongs only in a coroutine and not as the body of an if
// without braces.
#define QUORVI_TRY_ARG(var, expr) \
  auto var = (expr);              \
  if (!var) co_return fail(std::move(var.error()));

// Needs a variable called `app` in scope, and defines `var` as a pointer that is not null from
// here on.
#define QUORVI_STATE(var, call)       \
  MihomoState* var = find_state(app); \
  if (!var) co_return fail(unmanaged_state_text(bare_name(call)));

// ---- REST commands ----------------------------------------------------------------------------

// A record command: 2xx replies decode into `Record` and answer its interface text.
template <class Record>
Task<Result<Reply>> record_call(MihomoState& state, RestCall rest) {
  // Held until the coroutine ends, so update_secret and update_controller, which need the write
  // lock, cannot change the client while this request is running.
  auto guard = co_await state.lock.read();
  auto reply = co_await state.mihomo.call(rest);
  if (!reply) co_return fail(reply.error().text());
  auto record = plugin::models::read_json<Record>(reply->body);
  if (!record) co_return fail(decoding_error(*reply, record.error()).text());
  // Answers the text written from the decoded record, not the core's own bytes.
  co_return Reply::json_text(record->body());
}

// The core answers /group by walking a map, in another order at every call. The groups
// are put in one stable order: that of GLOBAL's members (the configuration's order),
// then the groups GLOBAL does not list, by name.
void order_groups(plugin::models::Groups& groups) {
  // The keys are views of names in GLOBAL's member list, so that list must stay unchanged while
  // the ranks are in use.
  std::unordered_map<std::string_view, std::size_t> rank;
  for (const auto& g : groups.proxies) {
    if (g.name != "GLOBAL" || !g.all) continue;
    // try_emplace keeps the first rank of a repeated name, and the size grows only on a real
    // insert: B, A, B gives B = 0 and A = 1. Members that are plain nodes take ranks too, which
    // leaves gaps but does not disturb the order.
    for (const std::string& member : *g.all) rank.try_emplace(member, rank.size());
  }
  // With B = 0 and A = 1, the groups GLOBAL, C, A, B come out as B, A, C, GLOBAL: ranked ones
  // first, the others by name. Without a GLOBAL group nothing has a rank and the whole list is
  // sorted by name.
  std::stable_sort(groups.proxies.begin(), groups.proxies.end(), [&](const auto& a, const auto& b) {
    const auto ra = rank.find(a.name), rb = rank.find(b.name);
    const bool ia = ra != rank.end(), ib = rb != rank.end();
    if (ia != ib) return ia;
    if (ia) return ra->second < rb->second;
    return a.name < b.name;
  });
}

Task<Result<Reply>> groups_call(MihomoState& state, RestCall rest) {
  auto guard = co_await state.lock.read();
  auto reply = co_await state.mihomo.call(rest);
  if (!reply) co_return fail(reply.error().text());
  auto groups = plugin::models::read_json<plugin::models::Groups>(reply->body);
  if (!groups) co_return fail(decoding_error(*reply, groups.error()).text());
  // The one step that sets this apart from record_call; it has to fall between decoding and
  // writing the text.
  order_groups(*groups);
  co_return Reply::json_text(groups->body());
}

// A command answering null: the body of a 2xx reply is never read.
Task<Result<Reply>> null_call(MihomoState& state, RestCall rest) {
  auto guard = co_await state.lock.read();
  auto reply = co_await state.mihomo.call(rest);
  if (!reply) co_return fail(reply.error().text());
  co_return Reply();
}

RestCall rest(std::string_view method, std::string path, std::string failure,
              std::optional<Duration> timeout = std::nullopt) {
  RestCall c;
  c.method = method;
  c.path = std::move(path);
  c.failure = std::move(failure);
  c.timeout = timeout;
  return c;
}

// Commands without arguments, one row each.
struct FixedRow {
  // The views in a row point at string literals, so copies of the row stay valid in any coroutine.
  std::string_view name;
  std::string_view method;
  std::string_view path;
  // Left empty, it leaves the RestCall without a time limit of its own.
  std::optional<Duration> timeout;
  enum class Result : std::uint8_t {
    Null,
    Version,
    BaseConfig,
    Proxies,
    Groups,
    Rules,
    RuleProviders,
    ProxyProviders,
    Connections
  } result;
  std::string_view failure;
};

// The call and the row are taken by value because a coroutine goes on after its caller has
// returned; references to them could then dangle. The App is a reference and has to outlive the
// command.
Task<Result<Reply>> fixed_command(App& app, Invocation call, FixedRow row) {
  QUORVI_STATE(state, call);
  RestCall c = rest(row.method, std::string(row.path), std::string(row.failure), row.timeout);
  using R = FixedRow::Result;
  // Every named result returns from the switch. A new enumerator needs a case here, or its command
  // would answer null without sending a request.
  switch (row.result) {
    case R::Null: co_return co_await null_call(*state, std::move(c));
    case R::Version: co_return co_await record_call<plugin::models::MihomoVersion>(*state, std::move(c));
    case R::BaseConfig: co_return co_await record_call<plugin::models::BaseConfig>(*state, std::move(c));
    case R::Proxies: co_return co_await record_call<plugin::models::Proxies>(*state, std::move(c));
    case R::Groups: co_return co_await groups_call(*state, std::move(c));
    case R::Rules: co_return co_await record_call<plugin::models::Rules>(*state, std::move(c));
    case R::RuleProviders: co_return co_await record_call<plugin::models::RuleProviders>(*state, std::move(c));
    case R::ProxyProviders: co_return co_await record_call<plugin::models::ProxyProviders>(*state, std::move(c));
    case R::Connections: co_return co_await record_call<plugin::models::Connections>(*state, std::move(c));
  }
  co_return Reply();
}

// plugin_commands registers each row under its name. A name may appear only once across all the
// tables, because a later duplicate is dropped.
const FixedRow kFixedRows[] = {
    {"get_version", "GET", "/version", {}, FixedRow::Result::Version, "get mihomo version failed, "},
    {"get_base_config", "GET", "/configs", {}, FixedRow::Result::BaseConfig, "get base config failed, "},
    {"update_geo", "POST", "/configs/geo", kLongLimit, FixedRow::Result::Null, "update geo database failed, "},
    {"upgrade_geo", "POST", "/upgrade/geo", kLongLimit, FixedRow::Result::Null, "upgrade geo database failed, "},
    {"upgrade_ui", "POST", "/upgrade/ui", kLongLimit, FixedRow::Result::Null, "upgrade ui failed, "},
    {"restart", "POST", "/restart", {}, FixedRow::Result::Null, "restart core failed, "},
    {"flush_dns", "POST", "/cache/dns/flush", {}, FixedRow::Result::Null, "flush dns cache failed, "},
    {"flush_fakeip", "POST", "/cache/fakeip/flush", {}, FixedRow::Result::Null, "flush fakeip cache failed, "},
    {"get_proxies", "GET", "/proxies", {}, FixedRow::Result::Proxies, "get all proxies failed, "},
    {"get_groups", "GET", "/group", {}, FixedRow::Result::Groups, "get all groups failed, "},
    {"get_rules", "GET", "/rules", {}, FixedRow::Result::Rules, "get all rules failed, "},
    {"get_rule_providers",
     "GET",
     "/providers/rules",
     {},
     FixedRow::Result::RuleProviders,
     "get all rule providers failed, "},
    {"get_proxy_providers",
     "GET",
     "/providers/proxies",
     {},
     FixedRow::Result::ProxyProviders,
     "get all proxy providers failed, "},
    {"get_connections", "GET", "/connections", {}, FixedRow::Result::Connections, "get all connections failed, "},
    {"close_all_connections", "DELETE", "/connections", {}, FixedRow::Result::Null, "close all connections failed, "},
};

// Commands with one name in their path, one row each: the path is `prefix`, the encoded
// name, then `suffix`; the failure template names it as passed.
struct NamedRow {
  std::string_view name;
  // The argument key that holds the name; it also appears in the error text when the argument is
  // missing or has the wrong type.
  std::string_view key;
  std::string_view method;
  std::string_view prefix;
  std::string_view suffix;
  FixedRow::Result result;
  std::string_view failure;  // "... [{}] failed, "
};

Task<Result<Reply>> named_command(App& app, Invocation call, NamedRow row) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(name, args.text(row.key));
  // For close_connection with the id 7 this gives DELETE /connections/7;
  // healthcheck_proxy_provider also appends its suffix after the name.
  RestCall c = rest(row.method, format_text("{}{}{}", row.prefix, encode_path_segment(*name), row.suffix),
                    format_text(row.failure, *name));
  // Only these two results are decoded. A row with any other result, even Rules or Groups, ends in
  // null_call and answers null.
  if (row.result == FixedRow::Result::Proxies)
    co_return co_await record_call<plugin::models::Proxy>(*state, std::move(c));
  if (row.result == FixedRow::Result::ProxyProviders) {
    co_return co_await record_call<plugin::models::ProxyProvider>(*state, std::move(c));
  }
  co_return co_await null_call(*state, std::move(c));
}

// In NamedRow, `Proxies` stands for one Proxy and `ProxyProviders` for one ProxyProvider.
const NamedRow kNamedRows[] = {
    {"get_proxy_by_name", "proxyName", "GET", "/proxies/", "", FixedRow::Result::Proxies, "get proxy[{}] failed, "},
    {"get_group_by_name", "groupName", "GET", "/group/", "", FixedRow::Result::Proxies, "get group[{}] failed, "},
    {"unfixed_proxy", "groupName", "DELETE", "/proxies/", "", FixedRow::Result::Null, "unfixed group[{}] failed, "},
    {"update_rule_provider", "providerName", "PUT", "/providers/rules/", "", FixedRow::Result::Null,
     "update rule provider[{}] failed, "},
    {"get_proxy_provider_by_name", "providerName", "GET", "/providers/proxies/", "", FixedRow::Result::ProxyProviders,
     "get proxy provider[{}] failed, "},
    {"update_proxy_provider", "providerName", "PUT", "/providers/proxies/", "", FixedRow::Result::Null,
     "update proxy provider[{}] failed, "},
    {"healthcheck_proxy_provider", "providerName", "GET", "/providers/proxies/", "/healthcheck", FixedRow::Result::Null,
     "healthcheck proxy provider[{}] failed, "},
    {"close_connection", "connectionId", "DELETE", "/connections/", "", FixedRow::Result::Null,
     "close connection failed, "},
};

Task<Result<Reply>> select_node_for_group(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(group, args.text("groupName"));
  QUORVI_TRY_ARG(node, args.text("node"));
  auto guard = co_await state->lock.read();
  // delay_group uses the same client call to put a fixed node back after its test.
  auto done = co_await state->mihomo.select_node_for_group(*group, *node);
  if (!done) co_return fail(done.error().text());
  co_return Reply();
}

Task<Result<Reply>> patch_base_config(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  // Any JSON value is accepted and passed on; its shape is not checked here.
  QUORVI_TRY_ARG(data, args.any("data"));
  RestCall c = rest("PATCH", "/configs", "patch base config failed, ");
  c.body = base::json_text::dump(*data);  // keys in ascending order
  co_return co_await null_call(*state, std::move(c));
}

Task<Result<Reply>> reload_config(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(force, args.boolean("force"));
  QUORVI_TRY_ARG(path, args.text("configPath"));
  RestCall c = rest("PUT", "/configs", "reload base config failed, ", kLongLimit);
  c.query.emplace_back("force", *force ? "true" : "false");
  c.body = base::json_text::dump(json{{"path", *path}});
  // Not done through null_call, because the pool has to be cleared between the send and the checks
  // of its outcome.
  auto guard = co_await state->lock.read();
  auto reply = co_await state->mihomo.send(c);
  // Whatever the send gave: a new configuration may mean a new socket.
  if (state->mihomo.protocol == Protocol::Ipc) {
    // Comes before the early returns below, so idle connections are dropped even if the send
    // failed. Only the IPC protocol uses this pool, and the pointer may be null.
    if (IpcConnectionPool* pool = connection_pool()) pool->clear_pool();
  }
  if (!reply) co_return fail(reply.error().text());
  if (!is_success_status(reply->status)) co_return fail(failed_reply(*reply, c.failure).text());
  co_return Reply();
}

Task<Result<Reply>> upgrade_core(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(channel, args.enumeration("channel", plugin::models::read_core_updater_channel_arg));
  QUORVI_TRY_ARG(force, args.boolean("force"));
  RestCall c = rest("POST", "/upgrade", "upgrade core failed, ", kLongLimit);
  c.query.emplace_back("channel", std::string(plugin::models::channel_query_text(*channel)));
  c.query.emplace_back("force", *force ? "true" : "false");
  auto guard = co_await state->lock.read();
  // Uses send, which also hands back replies with an error status, since the body of a refused
  // upgrade is examined below.
  auto reply = co_await state->mihomo.send(c);
  if (!reply) co_return fail(reply.error().text());
  if (is_success_status(reply->status)) co_return Reply();
  auto message = plugin::models::read_json<plugin::models::ErrorResponse>(reply->body);
  // A body that is not the core's error record falls back to the general text for a failed reply.
  if (!message) co_return fail(failed_reply(*reply, c.failure).text());
  std::string lower = message->message;
  // Lowers ASCII letters only, in a copy used just for the search; the message passed on below
  // keeps its own spelling.
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Gives this case one fixed text, whatever surrounds it: "Already using latest version X" and
  // "already using latest version" both become the same error, so a caller can compare against a
  // single string.
  if (lower.find("already using latest version") != std::string::npos) {
    co_return fail(Error::failed_response("already using latest version").text());
  }
  co_return fail(Error::failed_response(message->message).text());
}

// ---- Delay tests -------------------------------------------------------------------------------

Duration test_limit(std::uint32_t timeout_ms) {
  // Gives the request five seconds more than the test it asks for, so the core can report a
  // timeout itself before the request is given up. A test of 3000 ms gets 8 s.
  return std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(5);
}

// A single-node test: a test that ran and failed (the core's 503 and 504, readable)
// answers a delay of 0. Any other readable error is the core refusing the test (a
// timeout it cannot take, an unknown node): the caller gets the core's message, since
// a delay of 0 would read as a node that timed out.
Task<Result<Reply>> single_delay(MihomoState& state, RestCall c, std::string logged_name, bool healthcheck) {
  auto guard = co_await state.lock.read();
  // Uses send and not call, because the status and the message of a failed test decide the answer.
  auto reply = co_await state.mihomo.send(c);
  if (!reply) co_return fail(reply.error().text());
  if (is_success_status(reply->status)) {
    auto delay = plugin::models::read_json<plugin::models::ProxyDelay>(reply->body);
    if (!delay) co_return fail(decoding_error(*reply, delay.error()).text());
    co_return Reply::json_text(delay->body());
  }
  auto message = plugin::models::read_json<plugin::models::ErrorResponse>(reply->body);
  // An unreadable body is an error even with status 503 or 504, since nothing then shows that the
  // test itself ran.
  if (!message) co_return fail(failed_reply(*reply, c.failure).text());
  // For example a 404 with a readable message returns that message as an error, while a 504 goes
  // on to the zero delay below.
  if (reply->status != 503 && reply->status != 504) co_return fail(Error::failed_response(message->message).text());
  // The flag changes only the wording in the log; the answer is the same for both commands.
  if (healthcheck) plugin::log::debug("healthcheck node[{}] error: {}", logged_name, message->message);
  else
    plugin::log::debug("delay proxy[{}], mark it timeout, response error message: {}", logged_name, message->message);
  co_return Reply::json_text(plugin::models::ProxyDelay{}.body());
}

Task<Result<Reply>> delay_proxy_by_name(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(proxy, args.text("proxyName"));
  QUORVI_TRY_ARG(url, args.text("testUrl"));
  QUORVI_TRY_ARG(timeout, args.uint<std::uint32_t>("timeout", "u32"));
  // The same timeout is used twice: the core gets it in milliseconds as a query value, and the
  // request itself gets the longer test_limit.
  RestCall c = rest("GET", format_text("/proxies/{}/delay", encode_path_segment(*proxy)),
                    format_text("delay proxy[{}] failed, ", *proxy), test_limit(*timeout));
  c.query.emplace_back("timeout", std::to_string(*timeout));
  c.query.emplace_back("url", *url);
  co_return co_await single_delay(*state, std::move(c), *proxy, false);
}

Task<Result<Reply>> healthcheck_node_in_provider(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(provider, args.text("providerName"));
  QUORVI_TRY_ARG(proxy, args.text("proxyName"));
  QUORVI_TRY_ARG(url, args.text("testUrl"));
  QUORVI_TRY_ARG(timeout, args.uint<std::uint32_t>("timeout", "u32"));
  // Differs from delay_proxy_by_name in naming the provider in the path as well; the failure text
  // names only the node.
  RestCall c = rest(
      "GET",
      format_text("/providers/proxies/{}/{}/healthcheck", encode_path_segment(*provider), encode_path_segment(*proxy)),
      format_text("healthcheck node[{}] failed, ", *proxy), test_limit(*timeout));
  c.query.emplace_back("url", *url);
  c.query.emplace_back("timeout", std::to_string(*timeout));
  co_return co_await single_delay(*state, std::move(c), *proxy, true);
}

// The fixed node in debug form: None, or Some("name").
std::string debug_fixed(const std::optional<std::string>& fixed) {
  if (!fixed) return "None";
  std::string out = "Some(";
  // Escapes quotes and control characters, so a node name cannot break the log line.
  plugin::models::codec::append_debug_string(out, *fixed);
  out += ')';
  return out;
}

// Up to three requests, each under a read lock of its own.
Task<Result<Reply>> delay_group(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(group, args.text("groupName"));
  QUORVI_TRY_ARG(url, args.text("testUrl"));
  QUORVI_TRY_ARG(timeout, args.uint<std::uint32_t>("timeout", "u32"));
  QUORVI_TRY_ARG(keep_fixed, args.boolean("keepFixed"));
  // Stays empty unless keepFixed is set, in which case it is read before the test so that it can
  // be put back afterwards.
  std::optional<std::string> fixed;
  if (*keep_fixed) {
    // Released at the end of this block. A waiting writer such as update_secret may run between
    // the requests, so a later one may already use new client settings.
    auto guard = co_await state->lock.read();
    auto found = co_await state->mihomo.get_group_fixed(*group);
    // Without knowing the fixed node it could not be restored, so the command stops before the
    // test starts.
    if (!found) co_return fail(found.error().text());
    fixed = std::move(*found);
  }
  plugin::log::debug("delay group, fixed: {}", debug_fixed(fixed));
  std::string delays;
  {
    auto guard = co_await state->lock.read();
    auto tested = co_await state->mihomo.delay_group(*group, *url, *timeout);
    if (!tested) co_return fail(tested.error().text());
    delays = std::move(*tested);
  }
  // An empty name means that no node was fixed, so there is nothing to select. If the selection
  // fails, the caller gets that error in place of the delays.
  if (*keep_fixed && fixed && !fixed->empty()) {
    auto guard = co_await state->lock.read();
    auto selected = co_await state->mihomo.select_node_for_group(*group, *fixed);
    if (!selected) co_return fail(selected.error().text());
  }
  // The delays are answered as the text the client gave, without decoding them here.
  co_return Reply::json_text(std::move(delays));
}

// ---- Streams ------------------------------------------------------------------------------------

enum class StreamKind : std::uint8_t { Logs, Traffic, Memory, Connections };

Delivery deliver_to(std::shared_ptr<Channel> channel) {
  // The function owns a share of the channel, so the channel lives as long as the stream keeps the
  // function. The result of each send goes back to the stream.
  return [channel = std::move(channel)](std::string body) { return channel->send(std::move(body)); };
}

Task<Result<Reply>> stream_command(App& app, Invocation call, StreamKind kind) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  // Used by the log stream alone. It is declared out here because the value read below goes out of
  // scope with the if block.
  plugin::models::LogLevel level = plugin::models::LogLevel::Info;
  if (kind == StreamKind::Logs) {
    QUORVI_TRY_ARG(read, args.enumeration("level", plugin::models::read_log_level_arg));
    level = *read;
  }
  QUORVI_TRY_ARG(channel, args.channel(app, "onMessage"));
  Delivery deliver = deliver_to(std::move(*channel));
  auto guard = co_await state->lock.read();
  // Only a starting value, as a result has to hold something. Each of the four cases replaces it,
  // and moves `deliver` into the one stream that is opened.
  PluginResult<std::uint32_t> id = std::unexpected(Error::connection_lost());
  switch (kind) {
    case StreamKind::Logs: id = co_await state->mihomo.ws_logs_checked(level, std::move(deliver)); break;
    case StreamKind::Traffic: id = co_await state->mihomo.ws_traffic_checked(std::move(deliver)); break;
    case StreamKind::Memory: id = co_await state->mihomo.ws_memory_checked(std::move(deliver)); break;
    case StreamKind::Connections: id = co_await state->mihomo.ws_connections_checked(std::move(deliver)); break;
  }
  if (!id) co_return fail(id.error().text());
  // The number identifies the open stream; ws_disconnect takes it back as `id`.
  co_return Reply(json(*id));
}

Task<Result<Reply>> ws_disconnect(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(id, args.uint<std::uint32_t>("id", "u32"));
  // May be left out; the optional is handed on as it is, so disconnect has to deal with an absent
  // limit.
  QUORVI_TRY_ARG(force, args.optional_uint<std::uint64_t>("forceTimeout", "u64"));
  auto guard = co_await state->lock.read();
  // The guard moves into disconnect, which from then on decides when the read lock ends. It must
  // not be used here afterwards.
  auto done = co_await disconnect(*state, std::move(guard), *id, *force);
  if (!done) co_return fail(done.error().text());
  co_return Reply();
}

Task<Result<Reply>> clear_all(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  // The write lock waits for commands that hold the read lock and keeps new ones out, so no stream
  // command can be opening a stream while the streams are cleared.
  auto guard = co_await state->lock.write();
  co_await clear_all_ws_connections(state->mihomo);
  co_return Reply();
}

// ---- Client state ---------------------------------------------------------------------------------

Task<Result<Reply>> update_secret(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(secret, args.optional_text("secret"));
  auto guard = co_await state->lock.write();
  // Leaving out the secret clears the stored one instead of keeping it. Requests sent after this
  // use the new value.
  state->mihomo.secret = std::move(*secret);
  co_return Reply();
}

Task<Result<Reply>> update_controller(App& app, Invocation call) {
  QUORVI_STATE(state, call);
  const Args args(call, bare_name(call));
  QUORVI_TRY_ARG(host, args.optional_text("host"));
  // A port above 65535 fails here, before the lock, so neither host nor port has changed.
  QUORVI_TRY_ARG(port, args.optional_uint<std::uint16_t>("port", "u16"));
  auto guard = co_await state->lock.write();
  // Both fields are replaced together. A call with only port 9090 therefore leaves the host empty
  // and does not keep the earlier one.
  state->mihomo.host = std::move(*host);
  state->mihomo.port = *port;
  co_return Reply();
}

#undef QUORVI_TRY_ARG
#undef QUORVI_STATE

}  // namespace

std::map<std::string, CommandHandler, std::less<>> plugin_commands() {
  // std::less<> allows a lookup by string view without building a string. emplace does not
  // overwrite, so the first entry under a name wins.
  std::map<std::string, CommandHandler, std::less<>> table;
  // The handlers are plain lambdas that call coroutine functions with by-value
  // arguments (g++ 12 miscompiles coroutine lambdas with captures).
  for (const FixedRow& row : kFixedRows) {
    // The row is captured by copy and then copied again into the coroutine, which therefore does
    // not depend on the lambda once it is running.
    table.emplace(std::string(row.name),
                  [row](App& app, Invocation call) { return fixed_command(app, std::move(call), row); });
  }
  for (const NamedRow& row : kNamedRows) {
    table.emplace(std::string(row.name),
                  [row](App& app, Invocation call) { return named_command(app, std::move(call), row); });
  }
  const std::pair<std::string_view, StreamKind> streams[] = {{"ws_logs", StreamKind::Logs},
                                                             {"ws_traffic", StreamKind::Traffic},
                                                             {"ws_memory", StreamKind::Memory},
                                                             {"ws_connections", StreamKind::Connections}};
  for (const auto& [name, kind] : streams) {
    // The four streams share one function; the captured kind alone decides which client call is
    // made and whether a log level is read.
    table.emplace(std::string(name),
                  [kind](App& app, Invocation call) { return stream_command(app, std::move(call), kind); });
  }
  // These functions already have the handler's signature, so they are stored directly without a
  // lambda.
  table.emplace("select_node_for_group", &select_node_for_group);
  table.emplace("patch_base_config", &patch_base_config);
  table.emplace("reload_config", &reload_config);
  table.emplace("upgrade_core", &upgrade_core);
  table.emplace("delay_proxy_by_name", &delay_proxy_by_name);
  table.emplace("healthcheck_node_in_provider", &healthcheck_node_in_provider);
  table.emplace("delay_group", &delay_group);
  table.emplace("ws_disconnect", &ws_disconnect);
  table.emplace("clear_all_ws_connections", &clear_all);
  table.emplace("update_secret", &update_secret);
  table.emplace("update_controller", &update_controller);
  return table;
}

}  // namespace quorvi::plugin
