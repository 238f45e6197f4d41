/*
 * Pins down the exact text that JSON values are written as, and which input the reader turns away.
 * Doubles, strings, compact and indented forms are compared with literal texts, and nesting is
 * tried on both the writing and the reading side. The last test ties the parts together:
 * append_canonical goes from text to text, and its result must equal parsing the same text and
 * dumping it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_text.hpp"

using quorvi::base::json_text::append_canonical;
using quorvi::base::json_text::dump;
using quorvi::base::json_text::format_double;
using quorvi::base::json_text::kMaxDepth;
using quorvi::base::json_text::kTooDeep;
using quorvi::base::json_text::parse;
using quorvi::base::json_text::parse_ordered;
using nlohmann::json;

TEST(JsonText, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of each switch in form. Plain digits are used from 0.00001 up to
  // just below 1e16, and an exponent beyond that, so 1e-5 is written out while 1e-6 is not. Whole
  // values in plain form keep ".0", which lets them read back as doubles and not as integers.
  const Case cases[] = {
      {60.0, "60.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e300"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1234567.0, "1234567.0"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  // JSON has no form for NaN or the infinities, so they become null.
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
  // Every form reads back exactly.
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).get<double>(), c.value) << c.text;
}

TEST(JsonText, ObjectsArraysAndOrder) {
  // The default json type keeps its keys sorted by bytes, which puts é after the ASCII names;
  // ordered_json below keeps the order of insertion.
  EXPECT_EQ(dump(json::parse(R"({"b":1,"a":[1,2.0,"x",null,true],"é":{}})")),
            R"({"a":[1,2.0,"x",null,true],"b":1,"é":{}})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump(o), R"({"z":1,"a":2})");
  EXPECT_EQ(dump(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dump(json::array()), "[]");
  EXPECT_EQ(dump(json::object()), "{}");
}

TEST(JsonText, StringsEscapesAndInvalidUtf8) {
  // Control characters below 0x20 are escaped, while 0x7f, the slash and non-ASCII text are
  // written as they are.
  EXPECT_EQ(dump(json("a\"b\\c\n\t\x01\x7f/中")), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f/中\"");
  // Maximal invalid subparts become one U+FFFD each.
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("a\xff"
                                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A three-byte sequence cut after two valid bytes is one broken piece and gives one replacement
  // character.
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
  // This would encode a surrogate. After 0xED the byte 0xA0 is not allowed, so no two of the bytes
  // belong together and each is replaced by itself.
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // An overlong form of U+0000 is invalid even though its bit pattern could be decoded.
  EXPECT_FALSE(quorvi::base::json_text::is_valid_utf8("\xC0\x80"));
  std::string s;
  quorvi::base::json_text::append_string(s, std::string("k\xff", 2));
  EXPECT_EQ(s, "\"k\xEF\xBF\xBD\"");
}

TEST(JsonText, DeepNestingDoesNotRecurse) {
  json v = json::array();
  json* cur = &v;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(json::array());
    // Steps into the element just added. That array's parent is never pushed to again, so the
    // pointer stays valid.
    cur = &(*cur)[0];
  }
  auto text = dump(v);
  // The outermost array and the 100000 inside it each give one pair of brackets.
  EXPECT_EQ(text.size(), 2u * 100001u);
}

TEST(JsonText, TheReaderRefusesNestingBeyondItsLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string error = "unset";
  EXPECT_FALSE(parse(nested(kMaxDepth), &error).is_discarded());
  // A successful parse leaves the caller's error text alone.
  EXPECT_EQ(error, "unset");
  EXPECT_TRUE(parse(nested(kMaxDepth + 1), &error).is_discarded());
  EXPECT_EQ(error, kTooDeep);
  // Deep enough to overflow any recursive reader or copy.
  std::string object;
  for (int i = 0; i < 200'000; ++i) object += R"({"a":)";
  object += "1" + std::string(200'000, '}');
  EXPECT_TRUE(parse_ordered(object, &error).is_discarded());
  EXPECT_EQ(error, kTooDeep);
  // Other faults keep the reader's own words; order is kept by the ordered form.
  EXPECT_TRUE(parse("[1,", &error).is_discarded());
  // Only the start of the message is compared, since the rest describes the particular fault and
  // its position.
  EXPECT_TRUE(error.starts_with("[json.exception.parse_error.101]")) << error;
  EXPECT_EQ(dump(parse_ordered(R"({"z":1,"a":[true]})")), R"({"z":1,"a":[true]})");
}

TEST(JsonText, PrettyForm) {
  const json v = json::parse(R"({"b":{"y":[1,{"k":"v"}],"x":{}},"a":[],"c":"é\n"})");
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"x\": {},\n    \"y\": [\n      1,\n      {\n        \"k\": \"v\"\n"
            "      }\n    ]\n  },\n  \"c\": \"é\\n\"\n}");
  // For a value without doubles, the layout is the same as the library's own indented dump.
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(v, 4), v.dump(4));
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(json(60.0)), "60.0");
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(json::object()), "{}");
}

TEST(JsonText, CanonicalTextMatchesTheWrittenParsedValue) {
  // 3001 levels of otherwise valid JSON, used below among the texts that must be refused.
  const std::string big_array = "[" + std::string(3000, '[') + std::string(3000, ']') + "]";
  const std::vector<std::string> texts = {
      R"( {"b": 1, "a": {"z": [3, {"y": null, "x": true}], "c": "d"}, "": false} )",
      R"({"k": 1, "j": 2, "k": {"later": "wins"}, "j": [2]})",
      R"([0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.0, 1e5, 1.5e-7,
          -0.0, 123456789012345678, 0.1])",
      R"(["tab\tquote\"slash\\/ctl\u0001", "\u00e9\u4e2d\ud83d\ude00", "raw é中😀", "\u0000"])",
      R"({"\u00e9": 1, "e": 2, "\u0080": 3, "E": 4, "ab": 5, "a": 6, "a\u0000": 7})",
      "{}", "[]", "[{}, [], {\"a\": []}]", "\"top\"", "42", "-3.25", "null", "true",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      R"({"proxies": {"n2": {"history": [], "all": ["a", "b"], "now": "a"}, "n1": {"udp": true, "extra": {}}}})",
      // Inner objects that shrink (a repeated key) or reorder, before and inside later members.
      R"({"z": {"b": 1, "a": 2, "b": 3}, "y": [{"d": 1, "c": {"f": 1, "e": 2, "f": 0}}], "x": 0, "z": {"q": 1}})",
      R"({"a": {"y": 1, "x": 2, "y": 3}, "b": 2, "c": {"k": [1, {"q": 1, "p": 2}], "j": "s"}, "d": {"a": {"b": {}}}})",
  };
  for (const auto& text : texts) {
    std::string out = "prefix:";
    ASSERT_TRUE(append_canonical(out, text)) << text;
    // The parsed value sets the rule: keys come out sorted and the last of a repeated key wins, so
    // the second text becomes {"j":[2],"k":{"later":"wins"}}. 18446744073709551616 is one past the
    // unsigned range and is written as a double, 1.8446744073709552e19.
    EXPECT_EQ(out, "prefix:" + dump(parse(text))) << text;
  }
  // Where the reader gives a discarded value, nothing is written.
  for (const std::string& bad : {std::string(""), std::string("  "), std::string("[1,"), std::string("{\"a\" 1}"),
                                std::string("[1] x"), std::string("\"\xff\""), std::string("[1e400]"), std::string("{'a':1}"),
                                std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), big_array}) {
    std::string out = "kept";
    EXPECT_FALSE(append_canonical(out, bad)) << bad;
    // Some of these texts, such as "[1,", fail only after a valid beginning, so output must not be
    // left half appended.
    EXPECT_EQ(out, "kept");
    // Both ways of reading must refuse the same texts, or the choice between them would change
    // what input is accepted.
    EXPECT_TRUE(parse(bad).is_discarded());
  }
}
