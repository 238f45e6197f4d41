// The settings store through quorvi-devtool, with the rows checked in the real file.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

using namespace quorvi::test;

namespace {

// Reads the row directly from the file, past the program under test, as "value|type", such as
// "60|number". The key is pasted into the SQL text, so it must not contain a single quote.
std::string row_of(const std::string& key) {
  TestDb t(database_file());
  auto rows = t.rows("SELECT value, type FROM settings WHERE key = '" + key + "'");
  return rows.empty() ? "<none>" : rows[0];
}

// "k3" and the like (built by appending: g++ 12 warns wrongly on literal + string at -O3).
std::string numbered(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

}  // namespace

TEST(Settings, ValuesKeepTheirJsonKindThroughTheStore) {
  struct Case {
    const char* json;
    // The stored row in the form row_of returns it.
    const char* row;
    const char* back;
  };
  // Text and read-back value can differ. 18446744073709551615 is stored digit for digit but comes
  // back as a floating-point number. Object keys come back sorted, and a string is stored without
  // its JSON quotes, the tag alone keeping "true" apart from true.
  const Case cases[] = {
      {"true", "true|boolean", "true"},
      {R"("true")", "true|string", R"("true")"},
      {"60", "60|number", "60"},
      {"-3", "-3|number", "-3"},
      {"60.0", "60.0|number", "60.0"},
      {"1e-7", "1e-7|number", "1e-7"},
      {"18446744073709551615", "18446744073709551615|number", "1.8446744073709552e19"},
      {"null", "null|json", "null"},
      {R"({"b":1,"a":[1,2]})", R"({"a":[1,2],"b":1}|json)", R"({"a":[1,2],"b":1})"},
      {R"("say \"hi\"\n")", "say \"hi\"\n|string", R"("say \"hi\"\n")"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string key = numbered("k", i++);
    EXPECT_EQ(devtool_ok({"setting-set", key, c.json}), "null");
    EXPECT_EQ(row_of(key), c.row) << c.json;
    // The default "d" equals none of the expected values, so a lookup that missed its row would
    // show up.
    EXPECT_EQ(devtool_ok({"setting-get", key, R"("d")"}), c.back) << c.json;
  }
  // A key never written answers the default and adds no row; keys are exact.
  EXPECT_EQ(devtool_ok({"setting-get", "K0", R"("d")"}), R"("d")");
  EXPECT_EQ(devtool_ok({"setting-get", " k0", R"("d")"}), R"("d")");
  EXPECT_EQ(row_of("K0"), "<none>");
}

TEST(Settings, StoredRowsReadByTheirTag) {
  // The start creates the settings table that the direct inserts below rely on.
  devtool_ok({"start"});
  struct Case {
    const char* value;
    const char* type;
    const char* back;
  };
  // A number needs the whole text to parse and to be finite: " 5", "0x10" and 1e400 all give null.
  // 9223372036854775808 is one above the largest signed 64-bit integer and turns into a
  // floating-point value. Only the exact text true is a true boolean, and an unknown tag is read
  // as a string.
  const Case cases[] = {
      {"+5", "number", "5"},          {"-0", "number", "0"},
      {"-5", "number", "-5"},         {"1.50", "number", "1.5"},
      {"2.5e-3", "number", "0.0025"}, {"9223372036854775808", "number", "9.223372036854776e18"},
      {"", "number", "null"},         {"+", "number", "null"},
      {"+-5", "number", "null"},      {"abc", "number", "null"},
      {"inf", "number", "null"},      {"nan", "number", "null"},
      {"1e400", "number", "null"},    {"0x10", "number", "null"},
      {" 5", "number", "null"},       {"5 ", "number", "null"},
      {"TRUE", "boolean", "false"},   {"true", "boolean", "true"},
      {"{bad", "json", "null"},       {"[1, 2]", "json", "[1,2]"},
      {"hi", "weird", R"("hi")"},     {"[1]", "string", R"("[1]")"},
  };
  {
    // The inner scope closes this connection before the tool opens the same file.
    TestDb t(database_file());
    int i = 0;
    for (const auto& c : cases) {
      t.exec("INSERT INTO settings VALUES ('" + numbered("r", i++) + "', '" + c.value + "', '" + c.type + "')");
    }
  }
  int i = 0;
  for (const auto& c : cases) {
    // A row that cannot be parsed answers null and not the default, since the key does exist.
    EXPECT_EQ(devtool_ok({"setting-get", numbered("r", i++), R"("d")"}), c.back) << c.type << " " << c.value;
  }

  // A value that is not text (written by another program) fails every read.
  { TestDb(database_file()).exec("INSERT INTO settings VALUES ('blob', x'00ff', 'string')"); }
  // r0 is a good row and "never" has no row, yet both reads fail and name the blob row.
  for (const char* key : {"r0", "blob", "never"}) {
    auto r = devtool({"setting-get", key});
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_NE(r.err.find(R"(settings row "blob": column "value" holds BLOB, not TEXT)"), std::string::npos) << r.err;
  }
}

TEST(Settings, WriteSettingsIsAllOrNothing) {
  devtool_ok({"start"});
  {
    // The trigger makes exactly one of the three inserts fail inside SQLite. The count of 0 below
    // then shows that neither a nor c was kept.
    TestDb(database_file())
        .exec(
            "CREATE TRIGGER refuse_b BEFORE INSERT ON settings WHEN NEW.key = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'key b is refused'); END");
  }
  auto r = devtool({"settings-write", R"({"a":1,"b":2,"c":3})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "key b is refused\n");
  EXPECT_EQ(TestDb(database_file()).one("SELECT count(*) FROM settings"), "0");

  EXPECT_EQ(devtool_ok({"settings-write", R"({"a":1,"c":[true],"d":"x"})"}), "null");
  EXPECT_EQ(TestDb(database_file()).rows("SELECT key, value, type FROM settings ORDER BY key"),
            (std::vector<std::string>{"a|1|number", "c|[true]|json", "d|x|string"}));

  // Valid JSON of the wrong kind is refused with a message of its own.
  r = devtool({"settings-write", "[1]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "settings must be a JSON object\n");
}
