#pragma once
// What every compat family shares: the request the page sends through
// `brask_compat_call`, the call a family's handler receives, the shape of a family's
// method table, and the argument readers and reply helpers the families use.
//
// A family is a `constexpr` array of `Method`s (name, handler), sorted by name, in its
// own module; the router (wiring/router) finds a family by name from those tables, so
// each method name is written once, next to its handler. Names are exact bytes:
// case-sensitive, never trimmed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace quorvi::app::compat {

inline constexpr std::string_view kCommandName = "brask_compat_call";
inline constexpr std::string_view kRequestKey = "request";

struct CompatRequest {
  std::string method;
  nlohmann::json args = nlohmann::json::array();  // always an array
};

// Reads the `request` argument from a call's arguments object. Accepted: an object
// with `method` (text) and `args` (array; empty when absent; other members skipped),
// its members judged in key (byte) order; or an array of one or two elements (method,
// then args). The error is the whole text the page sees:
// "command brask_compat_call missing required key request", or
// "invalid args `request` for command `brask_compat_call`: " followed by the reason.
Result<CompatRequest> read_request(const nlohmann::json& arguments);

// {"error": "{method} is not implemented in the Brask runtime yet", "success": false}
nlohmann::json unsupported(std::string_view method);

// --- Families ----------------------------------------------------------------------

// The context of one routed call.
struct CompatCall {
  App& app;
  AppState& state;
  std::string window;  // label of the calling window
  std::string method;
  nlohmann::json args;  // the request's array
};

// Every handler has this one shape. The call outlives the handler's task.
using MethodHandler = Task<Result<Reply>> (*)(CompatCall&);

struct Method {
  std::string_view name;
  MethodHandler handler;
};

// A family's table: its module name, its methods sorted by name, and, for families that
// claim every name with their prefixes, those prefixes and the text (followed by the
// whole name) that answers a prefixed name the family lacks.
struct FamilyTable {
  std::string_view module;
  std::span<const Method> methods;
  std::span<const std::string_view> prefixes = {};
  std::string_view unknown_prefix_error = {};
};

// For a static_assert beside each table: names ascending by bytes, each once.
template <class Table>
constexpr bool sorted_by_name(const Table& table) {
  for (std::size_t i = 1; i < std::size(table); ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}

// The method of that exact name, or none.
const Method* find_method(const FamilyTable& family, std::string_view name);

// Families whose methods are synchronous and may block (the database, files) keep a
// table of these; `blocking_methods<Table>()` turns it into the family's Method table,
// each method run on the blocking pool. The synchronous table stays the one list of
// names, and `run_sync` serves callers that are on the blocking pool already.
struct SyncMethod {
  std::string_view name;
  Result<nlohmann::json> (*run)(CompatCall&);
};

template <const auto& Table, std::size_t I>
Task<Result<Reply>> run_sync_on_blocking_pool(CompatCall& call) {
  auto result = co_await call.app.runtime().run_blocking([&call] { return Table[I].run(call); });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

template <const auto& Table, std::size_t... I>
constexpr auto blocking_methods(std::index_sequence<I...>) {
  return std::array<Method, sizeof...(I)>{Method{Table[I].name, &run_sync_on_blocking_pool<Table, I>}...};
}

template <const auto& Table>
constexpr auto blocking_methods() {
  return blocking_methods<Table>(std::make_index_sequence<std::size(Table)>());
}

// One synchronous method that may block, as a table entry: `{"name", blocking<fn>}`.
template <Result<nlohmann::json> (*Fn)(CompatCall&)>
Task<Result<Reply>> blocking(CompatCall& call) {
  auto result = co_await call.app.runtime().run_blocking([&call] { return Fn(call); });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

// An awaitable method answering a JSON value, as a table entry: `{"name", value<fn>}`.
template <Task<Result<nlohmann::json>> (*Fn)(CompatCall&)>
Task<Result<Reply>> value(CompatCall& call) {
  auto result = co_await Fn(call);
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

// Runs the synchronous method `call.method` names on the calling thread; a name the
// table lacks fails with `unknown_text` followed by the name.
Result<nlohmann::json> run_sync(std::span<const SyncMethod> table, CompatCall& call, std::string_view unknown_text);

// Runs the method `call.method` names in `family`; a name the family lacks fails with
// `unknown_text` followed by the name (for dispatchers called directly).
Task<Result<Reply>> dispatch(const FamilyTable& family, CompatCall& call, std::string_view unknown_text);

// --- Argument readers: the request's array, by position from 0 ---------------------

// The text at `index`; none when it is missing or not a text.
std::optional<std::string> arg_string(const nlohmann::json& args, std::size_t index);
// The value at `index`; none when it is missing.
const nlohmann::json* arg_value(const nlohmann::json& args, std::size_t index);
// The value at `index` as given, else `fallback`.
nlohmann::json arg_or(const nlohmann::json& args, std::size_t index, nlohmann::json fallback);
// True only for the boolean true at `index`.
bool arg_bool(const nlohmann::json& args, std::size_t index);

// --- Replies -----------------------------------------------------------------------

// The common reply: an object gets `success` true unless it has a `success` member
// already; any other value v becomes {"success": true, "value": v}.
nlohmann::json success(nlohmann::json value);
// The core lifecycle's reply shape: as `success`, but a value that is not an object
// goes under `data`.
nlohmann::json success_with_data(nlohmann::json value);
// {"error": error, "success": false}
nlohmann::json failure(std::string_view error);
// True only for a reply whose `success` is the boolean true.
bool succeeded(const nlohmann::json& reply);

}  // namespace quorvi::app::compat
