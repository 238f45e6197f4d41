/*
 * Runs a user's JavaScript over a configuration and reads the result back as JSON.
 * `run_script_step` uses two engines in turn: the first loads the embedded tools and rewrites the
 * user's text with counters, the second evaluates the assembled program. The configuration goes in
 * as a string literal and comes out as JSON text, so no engine value outlives its engine. Further
 * small evaluations in the second context then ask whether a counter tripped and whether `main`
 * gave a thenable.
 */
#include "runconf/override_script.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/text_format.hpp"

// Exported by JavaScriptCore but declared only in its private headers. When the limit
// has passed the callback decides: true ends the script; false lets it run on (the
// callback may set a new limit).
extern "C" void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                    bool (*callback)(JSContextRef, void*), void* context);

namespace quorvi::runconf::override_script {

namespace embedded {
extern const std::string_view acorn_js;
extern const std::string_view instrument_js;
}  // namespace embedded

namespace {

using nlohmann::json;

// --- UTF-8 <-> UTF-16 ------------------------------------------------------------------

std::u16string to_utf16(std::string_view text) {
  // The decoder below takes the sequence length from the lead byte and reads the following bytes
  // unchecked, so it depends on this pass to leave well-formed UTF-8.
  const std::string valid = base::json_text::lossy_utf8(text);
  std::u16string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  while (p < end) {
    char32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if (*p < 0xE0) {
      cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (*p < 0xF0) {
      cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else {
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    // Above U+FFFF a code point takes two units. U+1F600 less 0x10000 is 0xF600, whose top bits
    // 0x3D give D83D and whose low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Lone surrogates become U+FFFD.
std::string to_utf8(const JSChar* chars, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = chars[i];
    // A high surrogate joins only with a low one right after it: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    base::json_text::append_utf8(out, c);
  }
  return out;
}

// --- JavaScriptCore ---------------------------------------------------------------------

struct StringDeleter {
  void operator()(OpaqueJSString* s) const { JSStringRelease(s); }
};
using JsString = std::unique_ptr<OpaqueJSString, StringDeleter>;

JsString js_string(std::string_view text) {
  // The engine copies the units, so this buffer may end with the function. Passing a length keeps
  // any U+0000 inside the text.
  const std::u16string units = to_utf16(text);
  return JsString(JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size()));
}

std::string from_js_string(JSStringRef s) { return to_utf8(JSStringGetCharactersPtr(s), JSStringGetLength(s)); }

// One fresh engine: its own group (so its own heap and time limit) and one context.
//
// The engine's own limit counts the thread's CPU time; a step must end by the clock
// on the wall (it runs under the reload lock), so the engine only asks every 100 ms of
// CPU time whether the wall-clock deadline has passed.
class Engine {
 public:
  // The clock starts here, so loading tools counts against the deadline too. The callback holds
  // the address of `deadline_`, so the object must stay where it is; the deleted copy operations
  // also rule out an implicit move.
  explicit Engine(std::chrono::milliseconds time_limit) : deadline_(std::chrono::steady_clock::now() + time_limit) {
    group_ = JSContextGroupCreate();
    JSContextGroupSetExecutionTimeLimit(group_, kCheckEverySeconds, &Engine::past_deadline, &deadline_);
    ctx_ = JSGlobalContextCreateInGroup(group_, nullptr);
  }
  ~Engine() {
    JSGlobalContextRelease(ctx_);
    JSContextGroupRelease(group_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSGlobalContextRef ctx() const { return ctx_; }

  struct Outcome {
    JSValueRef value = nullptr;      // null when it threw
    JSValueRef exception = nullptr;  // set when it threw
  };

  // Calls share one global scope: a top-level `const` of one script is visible to the next, which
  // is how later checks reach `__quorvi_guard` and `__quorvi_result`.
  Outcome evaluate(std::string_view source) {
    JsString script = js_string(source);
    Outcome out;
    out.value = JSEvaluateScript(ctx_, script.get(), nullptr, nullptr, 1, &out.exception);
    return out;
  }

  // The value as its String() text.
  std::string text(JSValueRef value) {
    // Conversion can run script code, such as a thrown object's own `toString`, and can throw
    // again. The string is then null and the fixed text stands in.
    JSValueRef exception = nullptr;
    JsString s(JSValueToStringCopy(ctx_, value, &exception));
    if (!s) return "unknown error";
    return from_js_string(s.get());
  }

  void remove_global(const char* name) {
    JsString key(JSStringCreateWithUTF8CString(name));
    JSObjectDeleteProperty(ctx_, JSContextGetGlobalObject(ctx_), key.get(), nullptr);
  }

 private:
  static constexpr double kCheckEverySeconds = 0.1;
  static bool past_deadline(JSContextRef ctx, void* deadline) {
    if (std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline)) return true;
    // Not yet: ask again after the next period.
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), kCheckEverySeconds, &Engine::past_deadline, deadline);
    return false;
  }

  std::chrono::steady_clock::time_point deadline_;
  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
};

// JavaScriptCore appends the failing source fragment to some messages; the fragment is
// override content, which never goes into a diagnostic line.
std::string without_source_fragment(std::string message) {
  // Everything from the marker to the end goes: "undefined is not an object (evaluating
  // 'config.dns.port')" keeps "undefined is not an object".
  const auto at = message.find(" (evaluating '");
  if (at != std::string::npos) message.erase(at);
  return message;
}

// Repeats the wording of the guard's exceptions in `prelude`, because a script that caught the
// exception leaves only the kind behind.
std::string limit_message(std::string_view kind, const Limits& limits) {
  if (kind == "loop") return format_text("RangeError: a loop ran more than {} iterations", limits.loop_iterations);
  return format_text("RangeError: more than {} nested function calls", limits.call_depth);
}

// `trip` records the kind before it throws, so a `catch` in the script can't erase it, and a later
// trip doesn't replace the first. The record sits in a closure that only `trip` writes.
std::string prelude(const Limits& limits) {
  return format_text(
      "const __quorvi_guard = (() => { let tripped = \"\"; return Object.freeze({ "
      "trip(kind) { if (!tripped) tripped = kind; throw new RangeError(kind === \"loop\" ? "
      "\"a loop ran more than {} iterations\" : \"more than {} nested function calls\"); }, "
      "tripped() { return tripped; } }); })(); let __quorvi_depth = 0;\n",
      limits.loop_iterations, limits.call_depth);
}

}  // namespace

// Quoted once for the script's reader, so that JSON.parse gets the JSON text back: {"a":1} becomes
// "{\"a\":1}".
std::string script_literal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 16);
  out += '"';
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
            (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
          out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The literal is spliced in as it stands, so it must already be quoted by `script_literal`. The
// program's value is its last expression, the JSON.stringify call.
std::string build_program(std::string_view content, std::string_view literal) {
  std::string program;
  program.reserve(content.size() + literal.size() + 1024);
  program +=
      "\n"
      "globalThis.console = globalThis.console || {\n"
      "  log() {},\n"
      "  info() {},\n"
      "  warn() {},\n"
      "  error() {},\n"
      "  debug() {}\n"
      "};\n";
  // The stub comes first so that top-level code can already log. The newline after the content
  // ends a trailing `//` comment, which would otherwise swallow the start of the check for `main`.
  program += content;
  program +=
      "\n"
      "if (typeof main !== 'function') {\n"
      "  throw new Error('JS override must define main(config)');\n"
      "}\n"
      "const __quorvi_input = JSON.parse(";
  program += literal;
  // A `main` that returns nothing, null or a plain value falls back to its input object, so edits
  // made to `config` in place still count.
  program +=
      ");\n"
      "const __quorvi_result = main(__quorvi_input);\n"
      "const __quorvi_output =\n"
      "  __quorvi_result && typeof __quorvi_result === 'object'\n"
      "    ? __quorvi_result\n"
      "    : __quorvi_input;\n"
      "JSON.stringify(__quorvi_output);\n";
  return program;
}

Result<std::string> instrument(std::string_view content, const Limits& limits) {
  Engine engine(limits.time);
  for (auto source : {embedded::acorn_js, embedded::instrument_js}) {
    if (auto r = engine.evaluate(source); !r.value)
      return fail("script tools failed to load: " + engine.text(r.exception));
  }
  JSContextRef ctx = engine.ctx();
  JsString name(JSStringCreateWithUTF8CString("__quorviInstrument"));
  JSValueRef fn = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name.get(), nullptr);
  JsString source = js_string(content);
  JSValueRef args[] = {
      JSValueMakeString(ctx, source.get()),
      JSValueMakeNumber(ctx, static_cast<double>(limits.loop_iterations)),
      JSValueMakeNumber(ctx, static_cast<double>(limits.call_depth)),
  };
  JSValueRef exception = nullptr;
  JSValueRef result = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, fn, nullptr), nullptr, 3, args, &exception);
  if (!result) return fail(engine.text(exception));
  if (!JSValueIsString(ctx, result)) return fail("script tools returned no text");
  return engine.text(result);
}

Result<json> run_script_step(std::string_view label, std::string_view content, const json& config,
                             const Limits& limits) {
  auto failed = [&](std::string_view detail) {
    return fail(format_text("JS覆写执行失败 [{}]: {}", label, without_source_fragment(std::string(detail))));
  };
  // One time limit covers the rewrite and the run together.
  const auto started = std::chrono::steady_clock::now();
  auto instrumented = instrument(content, limits);
  if (!instrumented) return failed(instrumented.error());
  const std::string program =
      build_program(prelude(limits) + *instrumented, script_literal(base::json_text::dump(config)));

  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // With 20,000 ms allowed and 1,500 spent on the rewrite, 18,500 remain. The floor of 1 ms keeps
  // an overspent budget from turning zero or negative.
  Engine engine(std::max(limits.time - spent, std::chrono::milliseconds(1)));
  // Scripts get the stub of the program, never a console that could print.
  engine.remove_global("console");
  const auto outcome = engine.evaluate(program);

  // A limit stays a failure even when the script caught its exception.
  const auto tripped = engine.evaluate("__quorvi_guard.tripped()");
  // An empty text means no limit tripped. After a syntax error in the program the guard doesn't
  // exist, so this evaluation throws, its value is null and the error of the run is reported
  // below.
  if (tripped.value && JSValueIsString(engine.ctx(), tripped.value)) {
    const std::string kind = engine.text(tripped.value);
    if (!kind.empty()) return failed(limit_message(kind, limits));
  }
  if (!outcome.value) return failed(engine.text(outcome.exception));

  // Tests what `main` returned, not the stringified output, because a Promise would stringify to a
  // plain {} and pass as a configuration. A `then` getter that throws is refused as well.
  const auto thenable = engine.evaluate(
      "(r => r !== null && (typeof r === 'object' || typeof r === 'function') && typeof r.then === 'function')"
      "(__quorvi_result)");
  if (!thenable.value || JSValueToBoolean(engine.ctx(), thenable.value)) {
    return fail(format_text("JS覆写必须返回配置对象 [{}]", label));
  }
  // JSON.stringify gives undefined instead of text when, for example, the object's `toJSON`
  // returns undefined. A cyclic object throws and has already failed above.
  if (!JSValueIsString(engine.ctx(), outcome.value)) return fail(format_text("JS覆写未返回可序列化配置 [{}]", label));

  const std::string text = engine.text(outcome.value);
  std::string reason;
  json parsed = base::json_text::parse(text, &reason);
  if (parsed.is_discarded()) {
    // Only the reader's position, never the text itself.
    if (const auto at = reason.find("; last read"); at != std::string::npos) reason.erase(at);
    return fail(format_text("JS覆写返回值不是有效JSON [{}]: {}", label, reason));
  }
  // An array gets this far, since its `typeof` is 'object' and its text is valid JSON.
  if (!parsed.is_object()) return fail(format_text("JS覆写必须返回配置对象 [{}]", label));
  return parsed;
}

}  // namespace quorvi::runconf::override_script
