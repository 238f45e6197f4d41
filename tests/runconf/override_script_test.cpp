// Script overrides in JavaScriptCore: results, failures and their texts, the exact loop
// and call-depth limits of the rewritten script, and the time-limit backstop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runconf/override_script.hpp"

namespace {

namespace os = quorvi::runconf::override_script;
using nlohmann::json;

// The text member decodes to a, U+2028, b, a quote, a backslash and a newline, characters that
// need care when JSON text is put into a JavaScript string literal. A fault in that step would
// show up in Results as a syntax error or a changed value.
const json kConfig = json::parse(R"({"proxies":[{"name":"🇭🇰 HK 01"}],"rules":["A"],"text":"a\u2028b\"\\\n"})");

// On failure config stays null and on success error stays empty, so a check on the wrong member
// fails plainly.
struct Outcome {
  bool ok = false;
  json config;
  std::string error;
  double seconds = 0;
};

// The step is named n, which is where the [n] in the expected texts comes from. The seconds cover
// the whole call, not just the script's own work.
Outcome run(const std::string& script, const os::Limits& limits = {}) {
  const auto started = std::chrono::steady_clock::now();
  auto r = os::run_script_step("n", script, kConfig, limits);
  Outcome out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.ok = r.has_value();
  if (r) out.config = *r;
  else
    out.error = r.error();
  return out;
}

json with(const json& changes) {
  json c = kConfig;
  c.update(changes);
  return c;
}

TEST(ScriptStep, Results) {
  struct Case {
    const char* script;
    json expected;
  };
  // Where main returns nothing, null or a text, the input object it changed is the result. The
  // label row counts n once per outer pass, for x = 1, giving 3; the do loop runs once and adds
  // 10, so 13. Depth 1000 and 49000000 iterations sit just below the limits of 1024 and 50000000
  // that Failures crosses.
  const Case cases[] = {
      {"function main(c){ c.rules=['MATCH,REJECT']; return c }", with({{"rules", {"MATCH,REJECT"}}})},
      {"function main(c){ c.x = 1 }", with({{"x", 1}})},
      {"function main(c){ c.x = 2; return null }", with({{"x", 2}})},
      {"function main(c){ c.x = 3; return 'text' }", with({{"x", 3}})},
      {"function main(c){ return {only: true} }", json{{"only", true}}},
      {"const main = c => ({...c, y: c?.proxies?.length ?? 0})", with({{"y", 1}})},
      {"function main(c){ console.log(JSON.stringify(c)); console.error('x'); return c }", kConfig},
      // Labels and nested loops keep their meaning through the rewrite.
      {"function main(c){ let n = 0; outer: for (let i = 0; i < 3; i++) { for (const x of [1, 2]) { if (x == 2) "
       "continue outer; n++; } } do n += 10; while (false) c.n = n; return c }",
       with({{"n", 13}})},
      {"function f(n){ 'use strict'; return n ? f(n - 1) : 0 } function main(c){ c.d = f(1000); return c }",
       with({{"d", 0}})},
      {"function main(c){ let i = 0; while (i < 49000000) i++; c.i = i; return c }", with({{"i", 49000000}})},
      {"function* g(){ for (let i = 0; i < 3; i++) yield i } function main(c){ c.g = [...g()]; return c }",
       with({{"g", {0, 1, 2}}})},
  };
  for (const auto& c : cases) {
    auto out = run(c.script);
    EXPECT_TRUE(out.ok) << c.script << ": " << out.error;
    EXPECT_EQ(out.config, c.expected) << c.script;
  }
}

TEST(ScriptStep, Failures) {
  struct Case {
    const char* script;
    const char* error_prefix;
  };
  // A script can't hide a crossed limit: the rows that catch the RangeError and return c still
  // fail. An async main returns a promise, which is refused just as an array is.
  const Case cases[] = {
      {"function main(c){ for(;;){} }", "JS覆写执行失败 [n]: RangeError: a loop ran more than 50000000 iterations"},
      {"function main(c){ try { for(;;){} } catch (e) {} return c }",
       "JS覆写执行失败 [n]: RangeError: a loop ran more than 50000000 iterations"},
      {"function f(n){ return n ? f(n - 1) : 0 } function main(c){ f(1100); return c }",
       "JS覆写执行失败 [n]: RangeError: more than 1024 nested function calls"},
      {"function f(n){ return n ? f(n - 1) : 0 } function main(c){ try { f(5000) } catch (e) {} return c }",
       "JS覆写执行失败 [n]: RangeError: more than 1024 nested function calls"},
      {"var x = 1;", "JS覆写执行失败 [n]: Error: JS override must define main(config)"},
      {"function main(c){ return [1] }", "JS覆写必须返回配置对象 [n]"},
      {"async function main(c){ return c }", "JS覆写必须返回配置对象 [n]"},
      {"function main(c){ return { toJSON(){ return undefined } } }", "JS覆写未返回可序列化配置 [n]"},
      {"function main(c){ throw new TypeError('bad input') }", "JS覆写执行失败 [n]: TypeError: bad input"},
      {"function main(c) {", "JS覆写执行失败 [n]: SyntaxError: "},
  };
  for (const auto& c : cases) {
    auto out = run(c.script);
    EXPECT_FALSE(out.ok) << c.script;
    EXPECT_EQ(out.error.rfind(c.error_prefix, 0), 0u) << c.script << " -> " << out.error;
    EXPECT_LT(out.seconds, 5.0) << c.script;
  }
}

TEST(ScriptStep, FailureLinesCarryNoScriptOrConfigurationText) {
  // c.missing is undefined, so reading deeper from it throws a TypeError, to which JavaScriptCore
  // by itself adds the source expression as (evaluating '...').
  auto out = run("function main(c){ return c.missing.deeper }");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error.find("evaluating"), std::string::npos) << out.error;
  EXPECT_EQ(out.error.find("c.missing"), std::string::npos) << out.error;
  EXPECT_EQ(out.error.find("HK 01"), std::string::npos) << out.error;
}

TEST(ScriptStep, TimeLimitEndsBuiltInWork) {
  // Two thousand iterations are far below the loop limit, and the time goes into fill and map,
  // whose inner passes are no loops of the script. That leaves the clock to end this run. The
  // bounds allow 0.1 seconds below the limit of 1.5 and 2.5 above it.
  os::Limits limits;
  limits.time = std::chrono::milliseconds(1500);
  auto out = run("function main(c){ for (let i = 0; i < 2000; i++) new Array(1e7).fill(1).map(x => x + 1); return c }",
                 limits);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "JS覆写执行失败 [n]: JavaScript execution terminated.");
  EXPECT_GT(out.seconds, 1.4);
  EXPECT_LT(out.seconds, 4.0);
}

TEST(ScriptPieces, LiteralAndProgram) {
  // The tab passes through unescaped. U+2027 differs from U+2028 in its last byte alone, so it
  // shows that the match looks at all three bytes.
  EXPECT_EQ(os::script_literal("a\n\r\"\\\t\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7"),
            "\"a\\n\\r\\\"\\\\\t\\u2028\\u2029\xE2\x80\xA7\"");
  const std::string program = os::build_program("CONTENT", "\"{}\"");
  EXPECT_EQ(program.rfind("\nglobalThis.console = globalThis.console || {\n  log() {},\n", 0), 0u);
  EXPECT_NE(program.find("};\nCONTENT\nif (typeof main !== 'function') {\n"), std::string::npos);
  EXPECT_NE(program.find("const __quorvi_input = JSON.parse(\"{}\");\nconst __quorvi_result = main(__quorvi_input);\n"),
            std::string::npos);
  EXPECT_TRUE(program.ends_with("    : __quorvi_input;\nJSON.stringify(__quorvi_output);\n"));

  auto rewritten = os::instrument("function f(){ while (true) break }");
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_NE(rewritten->find("__quorvi_depth"), std::string::npos);
  EXPECT_NE(rewritten->find("__quorvi_loop1"), std::string::npos);
  EXPECT_EQ(os::instrument("let = ;").error().rfind("SyntaxError: ", 0), 0u);
}

}  // namespace
