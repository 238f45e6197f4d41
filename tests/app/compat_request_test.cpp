// brask_compat_call through the driver: the exact reading of `request`, the fallback
// reply, the prefix families' errors, and the driver's own line handling.
#include <gtest/gtest.h>

#include <chrono>

#include "support/compat_driver.hpp"

using namespace quorvi::test;

namespace {

// Feeds whole input lines to the driver and compares its replies with exact JSON text. The helpers
// build both sides: one wraps a raw request value into a command line, the other wraps an error
// ending into the full reply. Tables of such pairs go to expect_lines, while the CompatDriver
// tests call run_compat themselves because they also look at exit status, stderr or timing.
// Request text is spliced in as it is, so a string request has to bring its own quotes.
std::string request_line(const std::string& request_json) {
  return command_line("brask_compat_call", R"({"request":)" + request_json + "}");
}

// The ending lands inside a JSON string, so quotes in it must arrive already escaped, as in string
// \"b\"; bare ones would make the expected line invalid JSON.
std::string invalid(const std::string& ending) {
  return R"({"err":"invalid args `request` for command `brask_compat_call`: )" + ending + R"("})";
}

}  // namespace

// Rows with two faults pin which one is reported. In ["a",[],3] the first two elements are good,
// so the length 3 is the fault; in ["a","b","c"] element 1 fails before the length counts. A
// missing args is accepted in both shapes, and unknown keys are ignored, which is why "Method":5
// does no harm beside "method".
TEST(CompatRequest, ReadsBothShapesAndReportsEachFaultExactly) {
  expect_lines({
      {command_line("brask_compat_call", "{}"), R"({"err":"command brask_compat_call missing required key request"})"},
      {command_line("brask_compat_call", R"({"Request":{"method":"debugLog"}})"),
       R"({"err":"command brask_compat_call missing required key request"})"},
      {request_line(R"({"args":[]})"), invalid("missing field `method`")},
      {request_line(R"({"method":null})"), invalid("invalid type: null, expected a string")},
      {request_line(R"({"method":"x","args":{}})"), invalid("invalid type: map, expected a sequence")},
      // Members are judged in byte order: `args` before `method`.
      {request_line(R"({"method":5,"args":7})"), invalid("invalid type: integer `7`, expected a sequence")},
      {request_line(R"({"method":"x","args":-2.5})"),
       invalid("invalid type: floating point `-2.5`, expected a sequence")},
      {request_line("[]"), invalid("invalid length 0, expected struct CompatRequest with 2 elements")},
      {request_line(R"(["a",[],3])"), invalid("invalid length 3, expected fewer elements in array")},
      // Elements are judged in order, so a bad element 1 comes before the length.
      {request_line(R"(["a","b","c"])"), invalid(R"(invalid type: string \"b\", expected a sequence)")},
      {request_line(R"("getSetting")"),
       invalid(R"(invalid type: string \"getSetting\", expected struct CompatRequest)")},
      {request_line("true"), invalid("invalid type: boolean `true`, expected struct CompatRequest")},
      {request_line("1.5"), invalid("invalid type: floating point `1.5`, expected struct CompatRequest")},
      {request_line("null"), invalid("invalid type: null, expected struct CompatRequest")},
      {request_line("[7]"), invalid("invalid type: integer `7`, expected a string")},
      {request_line(R"(["x",{}])"), invalid("invalid type: map, expected a sequence")},
      // Accepted forms.
      {request_line(R"(["debugLog"])"), R"({"ok":null})"},
      {request_line(R"(["getAppVersion",[1,2]])"), R"({"ok":"0.3.7"})"},
      {request_line(R"({"method":"getAppVersion","extra":1})"), R"({"ok":"0.3.7"})"},
      {request_line(R"({"method":"getSetting","args":["theme","system"],"Method":5})"),
       R"({"ok":{"success":true,"value":"system"}})"},
      // The command name is exact.
      {command_line("Brask_compat_call", R"({"request":["debugLog"]})"),
       R"({"err":"unknown command Brask_compat_call"})"},
      {command_line("brask_compat_call ", R"({"request":["debugLog"]})"),
       R"({"err":"unknown command brask_compat_call "})"},
  });
}

// The separator decides the route: "converter" alone gets the fallback, while "converter:" belongs
// to the family although no method follows. The two replies differ in kind, since the fallback is
// an ok reply holding success false and a family's refusal is an err. Rows that spell the fallback
// out in full check its wording and escaping independently of fallback_line.
TEST(CompatRouting, UnclaimedNamesGetTheFallbackAndPrefixesTheirFamilysError) {
  // The fallback repeats the name, so a long one shows that neither the input line nor the reply
  // is cut.
  const std::string long_name(5000, 'q');
  expect_lines({
      {method_line("noSuchMethod"),
       R"({"ok":{"error":"noSuchMethod is not implemented in the Brask runtime yet","success":false}})"},
      {method_line(""), fallback_line("")},
      {method_line("converter"), fallback_line("converter")},
      {method_line(" getSetting"), fallback_line(" getSetting")},
      {method_line("GetSetting"), fallback_line("GetSetting")},
      {method_line("getSetting\t"), fallback_line("getSetting\t")},
      {method_line("say \"hi\"\n\\ é"),
       R"({"ok":{"error":"say \"hi\"\n\\ é is not implemented in the Brask runtime yet","success":false}})"},
      {method_line(long_name), fallback_line(long_name)},
      // A known name of a prefixed family is served by it.
      {method_line("proxyIcon.getConfig"), R"({"ok":{"config":{"enabled":true,"rules":[]},"success":true}})"},
      {method_line("converter.nope"), R"({"err":"Unsupported converter method: converter.nope"})"},
      {method_line("converter:"), R"({"err":"Unsupported converter method: converter:"})"},
      {method_line("loopback:zz"), R"({"err":"Unsupported loopback method: loopback:zz"})"},
      {method_line("loopback:launch-enable-loopback"),
       R"({"err":"Unsupported loopback method: loopback:launch-enable-loopback"})"},
      {method_line("proxyIcon."), R"({"err":"Unsupported proxy icon method: proxyIcon."})"},
      {method_line("proxyIcon.getCacheSize"), R"({"err":"Unsupported proxy icon method: proxyIcon.getCacheSize"})"},
      {method_line("config-icon:nothing"), R"({"err":"Unsupported proxy icon method: config-icon:nothing"})"},
  });
}

TEST(CompatDriver, BadLinesGetOneErrorAndTheNextLineIsServed) {
  // Five of these seven inputs are faulty in different places, with good ones between and after
  // them. The empty string counts as an input and gets its own reply, which keeps reply i matched
  // to input i.
  const auto r = run_compat({"not json", method_line("debugLog"), R"({"args":[]})", R"([1,2])", "", R"({"command":7})",
                             method_line("getAppVersion")});
  // Bad input is reported in the replies only; it does not change the exit status.
  EXPECT_EQ(r.process.status, 0);
  // Fatal, because the checks below index up to lines[6].
  ASSERT_EQ(r.lines.size(), 7u) << r.process.out;
  EXPECT_EQ(r.lines[0], R"({"err":"input line is not JSON"})");
  EXPECT_EQ(r.lines[1], R"({"ok":null})");
  EXPECT_EQ(r.lines[2], R"({"err":"input line has neither method nor command"})");
  EXPECT_EQ(r.lines[3], R"({"err":"input line is not a JSON object"})");
  EXPECT_EQ(r.lines[4], R"({"err":"input line is not JSON"})");
  // A command key of the wrong type is told apart from an absent one, which gets the "neither"
  // text above.
  EXPECT_EQ(r.lines[5], R"({"err":"input line's command is not a text"})");
  EXPECT_EQ(r.lines[6], R"({"ok":"0.3.7"})");
  EXPECT_EQ(r.process.err, "");
}

TEST(CompatDriver, AnInputLongerThanItsReadAheadIsAnsweredWholeAndInOrder) {
  std::vector<std::string> lines;
  // Each name is different and comes back in its fallback reply, so a lost, repeated or swapped
  // answer shows up as a wrong number.
  for (int i = 0; i < 3000; ++i) lines.push_back(method_line("m" + std::to_string(i)));
  const auto r = run_compat(lines);
  EXPECT_EQ(r.process.status, 0);
  ASSERT_EQ(r.lines.size(), lines.size()) << r.process.err;
  // Stops at the first mismatch and prints its index, instead of reporting up to 3000 failures.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(r.lines[i], fallback_line("m" + std::to_string(i))) << i;
}

TEST(CompatDriver, LingersAfterTheEndOfInputThenExits) {
  using Clock = std::chrono::steady_clock;
  // Taken before the process starts, so the measured time holds start-up and exit as well as the
  // linger.
  const auto t0 = Clock::now();
  DriverOptions linger;
  linger.args = {"--linger", "300"};
  const auto r = run_compat({}, linger);
  // The cast drops the fraction: 299.9 ms counts as 299 and fails the lower bound.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(r.process.status, 0) << r.process.err;
  EXPECT_TRUE(r.lines.empty());
  EXPECT_GE(ms, 300);
  // Generous, to leave room for a slow machine while still catching a driver that does not exit.
  EXPECT_LT(ms, 5000);

  // A value that is not a number must end the driver with status 2.
  linger.args = {"--linger", "soon"};
  const auto bad = run_compat({}, linger);
  EXPECT_EQ(bad.process.status, 2);
}

// A request nested far too deep is one error line; the driver goes on with the next.
TEST(CompatRequest, ADeeplyNestedRequestIsAnErrorLineAndTheNextLineIsAnswered) {
  std::string args;
  // Each round opens an array and an object, so 5,000 rounds give 10,000 levels.
  for (int i = 0; i < 5'000; ++i) args += R"([{"a":)";
  args += "1";
  // Closes in mirror order, which keeps the text well formed; depth is then the only thing wrong
  // with it.
  for (int i = 0; i < 5'000; ++i) args += "}]";
  // The same nesting goes in by the method shape and by the command shape, as both must stop at
  // the parser. The plain request at the end shows that the process survived.
  expect_lines({
      {method_line("getSetting", "[" + args + "]"),
       R"({"err":"input line is not JSON: recursion limit exceeded"})"},
      {command_line("brask_compat_call", R"({"request":{"method":"getSetting","args":)" + ("[" + args + "]") + "}}"),
       R"({"err":"input line is not JSON: recursion limit exceeded"})"},
      {method_line("getSetting", R"(["theme","system"])"), R"({"ok":{"success":true,"value":"system"}})"},
  });
}

