/*
 * Turns the page's raw call arguments into a method name and an argument array, finds the handler
 * for that name in a sorted table, and shapes the JSON that goes back. Malformed requests end in
 * `read_request` with the full error text, before a table is searched. Both lookups are binary
 * searches, so they rely on tables sorted by name. The functions share no state: what a handler
 * needs travels in the `CompatCall` passed by reference.
 */
#include "app/compat.hpp"

#include <utility>

#include "base/json_members.hpp"
#include "base/text_format.hpp"

namespace quorvi::app::compat {

using nlohmann::json;

// --- The request -------------------------------------------------------------------

Result<CompatRequest> read_request(const json& arguments) {
  const json* value = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find(kRequestKey); it != arguments.end()) value = &*it;
  }
  // Arguments that are not an object end here too. A `request` that is present but null does not:
  // it falls through to the last return as an invalid type.
  if (!value) return fail(missing_key_text(kCommandName, kRequestKey));
  const auto invalid = [](const std::string& reason) {
    return fail(invalid_args_text(kRequestKey, kCommandName, reason));
  };

  CompatRequest out;
  if (value->is_object()) {
    // Members in key (byte) order, as a field-by-field reader meets them: `args` is
    // judged before `method`; other members are skipped.
    bool have_method = false;
    // With {"method": 5, "args": 7} the error is about the integer 7, since "args" sorts before
    // "method".
    for (const auto& [key, member] : value->items()) {
      if (key == "args") {
        if (!member.is_array()) return invalid(invalid_type_text(member, "a sequence"));
        out.args = member;
      } else if (key == "method") {
        if (!member.is_string()) return invalid(invalid_type_text(member, "a string"));
        out.method = member.get<std::string>();
        have_method = true;
      }
    }
    // The flag tells an absent method from an empty one: "" is accepted here.
    if (!have_method) return invalid("missing field `method`");
    return out;
  }
  if (value->is_array()) {
    // Elements in order: each element's type is judged before the array's length.
    const auto& items = *value;
    if (items.empty()) return invalid("invalid length 0, expected struct CompatRequest with 2 elements");
    if (!items[0].is_string()) return invalid(invalid_type_text(items[0], "a string"));
    out.method = items[0].get<std::string>();
    if (items.size() >= 2) {
      if (!items[1].is_array()) return invalid(invalid_type_text(items[1], "a sequence"));
      out.args = items[1];
    }
    // Checked last, so ["a", 5, 1] fails on the type of 5, while ["a", [], 1] fails with "invalid
    // length 3".
    if (items.size() > 2) {
      return invalid(format_text("invalid length {}, expected fewer elements in array", items.size()));
    }
    return out;
  }
  return invalid(invalid_type_text(*value, "struct CompatRequest"));
}

json unsupported(std::string_view method) {
  json reply = json::object();
  reply["error"] = format_text("{} is not implemented in the Brask runtime yet", method);
  reply["success"] = false;
  return reply;
}

json success(json value) {
  if (value.is_object()) {
    // An existing `success` is kept whatever it holds, so {"success": false} is not turned into a
    // success.
    if (!value.contains("success")) value["success"] = true;
    return value;
  }
  json out = json::object();
  out["success"] = true;
  out["value"] = std::move(value);
  return out;
}

json success_with_data(json value) {
  if (value.is_object()) {
    if (!value.contains("success")) value["success"] = true;
    return value;
  }
  json out = json::object();
  out["success"] = true;
  out["data"] = std::move(value);
  return out;
}

json failure(std::string_view error) { return json{{"error", error}, {"success", false}}; }

bool succeeded(const json& reply) {
  const json* flag = base::json_members::member(reply, "success");
  return flag && flag->is_boolean() && flag->get<bool>();
}

// --- Families ----------------------------------------------------------------------

const Method* find_method(const FamilyTable& family, std::string_view name) {
  // The search yields the first name not less than `name`, hence the equality test: looking for
  // "b" among "a" and "c" lands on "c". The result points into the family's table.
  const auto it = std::lower_bound(family.methods.begin(), family.methods.end(), name,
                                   [](const Method& m, std::string_view n) { return m.name < n; });
  return it != family.methods.end() && it->name == name ? &*it : nullptr;
}

Result<json> run_sync(std::span<const SyncMethod> table, CompatCall& call, std::string_view unknown_text) {
  const auto it = std::lower_bound(table.begin(), table.end(), std::string_view(call.method),
                                   [](const SyncMethod& m, std::string_view n) { return m.name < n; });
  // The name is appended with no separator, so `unknown_text` must end with its own space or
  // punctuation.
  if (it == table.end() || it->name != call.method) return fail(std::string(unknown_text) + call.method);
  return it->run(call);
}

// The coroutine keeps only references and a view, so the table, the call and the text must outlive
// the task.
Task<Result<Reply>> dispatch(const FamilyTable& family, CompatCall& call, std::string_view unknown_text) {
  const Method* method = find_method(family, call.method);
  if (!method) co_return fail(std::string(unknown_text) + call.method);
  co_return co_await method->handler(call);
}

// --- Argument readers --------------------------------------------------------------

std::optional<std::string> arg_string(const json& args, std::size_t index) {
  // The bounds test must come before the indexing, which is undefined past the end of a const
  // array.
  if (args.is_array() && index < args.size() && args[index].is_string()) return args[index].get<std::string>();
  return std::nullopt;
}

// The pointer refers into `args` and is valid only while that array lives unchanged.
const json* arg_value(const json& args, std::size_t index) {
  if (args.is_array() && index < args.size()) return &args[index];
  return nullptr;
}

// A null at `index` counts as given and is returned instead of the fallback.
json arg_or(const json& args, std::size_t index, json fallback) {
  if (args.is_array() && index < args.size()) return args[index];
  return fallback;
}

bool arg_bool(const json& args, std::size_t index) {
  return args.is_array() && index < args.size() && args[index].is_boolean() && args[index].get<bool>();
}

}  // namespace quorvi::app::compat
