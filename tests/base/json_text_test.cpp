#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_text.hpp"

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
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
  // Every form reads back exactly.
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).get<double>(), c.value) << c.text;
}

TEST(JsonText, ObjectsArraysAndOrder) {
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
  EXPECT_EQ(dump(json("a\"b\\c\n\t\x01\x7f/中")), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f/中\"");
  // Maximal invalid subparts become one U+FFFD each.
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("a\xff"
                                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(quorvi::base::json_text::lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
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
    cur = &(*cur)[0];
  }
  auto text = dump(v);
  EXPECT_EQ(text.size(), 2u * 100001u);
}

TEST(JsonText, TheReaderRefusesNestingBeyondItsLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string error = "unset";
  EXPECT_FALSE(parse(nested(kMaxDepth), &error).is_discarded());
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
  EXPECT_TRUE(error.starts_with("[json.exception.parse_error.101]")) << error;
  EXPECT_EQ(dump(parse_ordered(R"({"z":1,"a":[true]})")), R"({"z":1,"a":[true]})");
}

TEST(JsonText, PrettyForm) {
  const json v = json::parse(R"({"b":{"y":[1,{"k":"v"}],"x":{}},"a":[],"c":"é\n"})");
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"x\": {},\n    \"y\": [\n      1,\n      {\n        \"k\": \"v\"\n"
            "      }\n    ]\n  },\n  \"c\": \"é\\n\"\n}");
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(v, 4), v.dump(4));
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(json(60.0)), "60.0");
  EXPECT_EQ(quorvi::base::json_text::dump_pretty(json::object()), "{}");
}
