#pragma once
// Script overrides: an ECMAScript program whose `main(config)` returns the new
// configuration, run in JavaScriptCore in a fresh context per step. The context has
// no host functions and `console` does nothing.
//
// Limits: before it runs, the user's script is rewritten (acorn, embedded, run in its
// own JavaScriptCore context) so that every run of a loop counts its own iterations
// (iteration 50,000,001 of one run fails the step) and ordinary functions count their
// nesting (more than 1,024 nested calls fail it); generator and async functions count
// loops only. A limit that the script catches still fails the step. Code built at run
// time (`eval`, `Function`) is not rewritten: a 20-second execution limit per step is
// the backstop for it and for long built-in work.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::runconf::override_script {

struct Limits {
  std::uint64_t loop_iterations = 50'000'000;
  unsigned call_depth = 1024;
  std::chrono::milliseconds time{20'000};
};

// Runs one step on `config`. The new configuration object, or the failure line (the
// label in brackets, never configuration text):
//   "JS覆写执行失败 [label]: …", "JS覆写未返回可序列化配置 [label]",
//   "JS覆写返回值不是有效JSON [label]: …", "JS覆写必须返回配置对象 [label]".
// A `main` whose result is a thenable (an async `main`) is refused with the last one.
Result<nlohmann::json> run_script_step(std::string_view label, std::string_view content, const nlohmann::json& config,
                                       const Limits& limits = {});

// --- Pieces, for tests -------------------------------------------------------------------

// The user's script with its counters, or acorn's syntax error ("SyntaxError: …").
Result<std::string> instrument(std::string_view content, const Limits& limits = {});
// A JSON text as a double-quoted ECMAScript literal: LF, CR, '"', '\', U+2028 and
// U+2029 escaped, everything else as it is.
std::string script_literal(std::string_view json_text);
// The whole program: console stub, counter prelude, the (instrumented) content, the
// call of `main` and the final JSON.stringify.
std::string build_program(std::string_view content, std::string_view literal);

}  // namespace quorvi::runconf::override_script
