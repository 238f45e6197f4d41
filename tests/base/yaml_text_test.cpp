/*
 * Checks a YAML reader, root scanner, writer and entry editor that work on nlohmann JSON trees.
 * Table-driven tests parse a text and compare the result's compact JSON dump, so key order and the
 * printed form of numbers count as well as the values. The partial reads are held to the same
 * rules as a full parse, down to errors in the parts they skip. Trees that are written go back
 * through the project's own reader and, by way of python_load, through PyYAML, so both must agree
 * on the meaning. The tests share helpers but no state, and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "support/process.hpp"
#include "base/yaml_text.hpp"

namespace {

namespace yt = quorvi::base::yaml_text;
using nlohmann::json;
using nlohmann::ordered_json;
using quorvi::base::json_text::dump;

// PyYAML's safe_load is a YAML 1.1 reader: what we write must mean the same to it.
// Reads a JSON array of YAML texts, answers a JSON array of what each loads to
// (anything JSON cannot hold, such as a date, comes back as its repr and so differs).
// Non-finite floats come back as the texts "inf", "-inf" and "nan".
std::vector<ordered_json> python_load(const std::vector<std::string>& texts) {
  // fix turns non-finite floats into texts because json.dumps would print them as Infinity or NaN,
  // which is not JSON and would fail the parse of the answer. default=repr does the same for
  // values json.dumps has no form for, such as dates.
  static constexpr const char* script =
      "import sys, json, yaml\n"
      "def fix(v):\n"
      "    if isinstance(v, float) and (v != v or v in (float('inf'), float('-inf'))): return repr(v)\n"
      "    if isinstance(v, list): return [fix(x) for x in v]\n"
      "    if isinstance(v, dict): return {k: fix(x) for k, x in v.items()}\n"
      "    return v\n"
      "docs = json.load(sys.stdin)\n"
      "print(json.dumps([fix(yaml.safe_load(d)) for d in docs], default=repr))\n";
  quorvi::test::RunOptions options;
  // All texts travel in one array, so a call starts Python once however many documents it checks.
  options.input = json(texts).dump();
  auto r = quorvi::test::run({"/usr/bin/python3", "-c", script}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions off, output that is not JSON gives a discarded value. That is no array, so it
  // ends in the failure branch below.
  auto parsed = ordered_json::parse(r.out, nullptr, false);
  if (!parsed.is_array() || parsed.size() != texts.size()) {
    ADD_FAILURE() << "python3 answered: " << r.out << r.err;
    // As many nulls as there were texts, so callers can still index the result by document after
    // the failure is recorded.
    return std::vector<ordered_json>(texts.size());
  }
  return parsed.get<std::vector<ordered_json>>();
}

// Writes a tree that is expected to be writable. A refusal is recorded as a failure without
// stopping the test, and the caller goes on with an empty text.
std::string write_ok(const ordered_json& v) {
  auto text = yt::write(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text.value_or("");
}

// Holds the full reader to exact dumps. Comparing text and not trees tells 60.0 from 60 and
// catches keys in the wrong order.
TEST(YamlReader, Cases) {
  struct Case {
    const char* text;
    const char* expected;  // compact JSON in the tree's own key order
  };
  // In the list of merge sources, m keeps its own y 9; b, the first source, adds x 1 and its y 2
  // is dropped; o adds z 4 and its y 3 is dropped. Both new keys land where << stood, before w. In
  // the tagged numbers, 0x1F is 31 and -0o17 is -15. An untagged 1e3 stays a text because the
  // formatter would print it as 1000.0.
  const Case cases[] = {
      // empty documents
      {"", "null"},
      {"# only a comment\n", "null"},
      {"---\n", "null"},
      {"--- 5\n...\n", "5"},
      // core-schema types; yes/on stay texts; integers up to u64, beyond that texts
      {"a: 1\nb: -5\nc: 18446744073709551615\nd: 18446744073709551616\ne: -9223372036854775808\n"
       "f: -9223372036854775809\ng: 1.5\nh: 60.0\ni: 1e-7\nj: ~\nk: null\nl: NULL\nm: true\nn: False\n"
       "o: yes\np: on\nq: ''\nr:\n",
       R"({"a":1,"b":-5,"c":18446744073709551615,"d":"18446744073709551616","e":-9223372036854775808,)"
       R"("f":"-9223372036854775809","g":1.5,"h":60.0,"i":1e-7,"j":null,"k":null,"l":null,"m":true,)"
       R"("n":false,"o":"yes","p":"on","q":"","r":null})"},
      // numbers our formatter would print differently stay texts
      {"[0123, +5, 0x1F, 0o17, 1_000, 1e3, .inf, -.inf, .nan, 1.50, -0, 1., .5, 12:30:00, 1E-7, 0.0, -0.0]",
       R"(["0123","+5","0x1F","0o17","1_000","1e3",".inf","-.inf",".nan","1.50","-0","1.",".5","12:30:00",)"
       R"("1E-7",0.0,-0.0])"},
      // quoted and block scalars are texts
      {"a: \"1\"\nb: 'true'\nc: |\n  x\n  y\nd: >-\n  p\n  q\n", R"({"a":"1","b":"true","c":"x\ny\n","d":"p q"})"},
      // standard tags decide, others are looked through
      {"[!!str 1, !!int \"42\", !!int 0x1F, !!int -0o17, !!float 1, !!float 1e3, !!float '.5', !!bool true,"
       " !!null ~, !custom 5, !custom \"5\", ! 5, !!binary abc]",
       R"(["1",42,31,-15,1.0,1000.0,0.5,true,null,5,"5","5","abc"])"},
      {"!!map {a: !seqish [1], b: !!seq [2]}", R"({"a":[1],"b":[2]})"},
      // anchors and aliases
      {"a: &x [1, {b: 2}]\nc: *x\nd: &s hi\ne: *s\n", R"({"a":[1,{"b":2}],"c":[1,{"b":2}],"d":"hi","e":"hi"})"},
      // a later anchor of the same name wins for later aliases
      {"- &a 1\n- *a\n- &a 2\n- *a\n", "[1,1,2,2]"},
      // merges: own keys win wherever they stand, then the first source; merged keys
      // take the place of the << entry
      {"b: &b {x: 1, y: 2}\no: &o {y: 3, z: 4}\nm:\n  y: 9\n  <<: [*b, *o]\n  w: 0\n",
       R"({"b":{"x":1,"y":2},"o":{"y":3,"z":4},"m":{"y":9,"x":1,"z":4,"w":0}})"},
      {"b: &b {x: 1, y: 2}\nm:\n  <<: *b\n  x: 5\n", R"({"b":{"x":1,"y":2},"m":{"x":5,"y":2}})"},
      {"m:\n  <<: {a: 1}\n  <<: {a: 2, b: 2}\n  c: 3\n", R"({"m":{"a":1,"b":2,"c":3}})"},
      {"'<<': 1\n\"<<\": 2\n", R"({"<<":2})"},
      {"m: {!!merge <<: {a: 1}}", R"({"m":{"a":1}})"},
      // duplicate keys: the later value at the first position
      {"a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})"},
      // scalar keys are used as their text
      {"1: a\ntrue: b\n~: c\n\"q\": d\n1.50: e\n!!int 7: f\n",
       R"({"1":"a","true":"b","~":"c","q":"d","1.50":"e","7":"f"})"},
      {"x: &k name\n*k : v\n", R"({"x":"name","name":"v"})"},
      // raw UTF-8 in and out
      {"name: 🇭🇰 HK 01\n\"esc\": \"\\U0001F600\"\n", R"({"name":"🇭🇰 HK 01","esc":"😀"})"},
  };
  for (const auto& c : cases) {
    auto r = yt::parse(c.text);
    // Stops the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    EXPECT_EQ(dump(*r), c.expected) << c.text;
  }
}

// Pairs each refused text with its error kind and a part of its message. The larger inputs are
// built first, each aimed at one limit: alias expansion in small and large documents, and nesting
// depth, both written out and reached through an alias.
TEST(YamlReader, Errors) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line from b to j lists the previous anchor ten times. a holds 10 scalars, b stands for
  // 100, and j, the tenth, for 10 to the power 10.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // c - 1 is the letter before, so the line for b reads "*a, *a" and so on; the comma is left
    // out before the first alias.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // Nested lists of ten aliases: a few hundred bytes asking for millions of nodes.
  std::string nested = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 5; ++level) {
    nested += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) nested += std::string(i ? ", " : "") + "*l" + std::to_string(level - 1);
    nested += "]\n";
  }
  // l5 stands for 1,000,000 scalars, so this line alone would ask for two million.
  nested += "l6: [*l5, *l5]\n";
  // A large document stops at the fixed cap: 10,000 names, each list aliased 101 times.
  std::string wide = "names: &n [";
  // The many names make the text itself long, which is why the expected message speaks of 1000000
  // nodes and not of the 10000 that stops the short documents.
  for (int i = 0; i < 10'000; ++i) wide += (i ? ", n" : "n") + std::to_string(i);
  wide += "]\ngroups:\n";
  // 101 aliases of 10,000 names make 1,010,000 scalars, just over the cap; 100 aliases would bring
  // exactly 1,000,000.
  for (int i = 0; i < 101; ++i) wide += "  - *n\n";
  // One level past the limit of 1000. The check at the end of this test shows that 1000 levels are
  // accepted.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // Neither line nests past 600 as written, but the alias sits inside 600 lists and stands for 600
  // more. Depth therefore has to be counted through aliases: 1,200 levels against a limit of 1000.
  const std::string deep_alias = "a: &a " + std::string(600, '[') + std::string(600, ']') +
                                 "\nb: " + std::string(600, '[') + "*a" + std::string(600, ']');
  // message_part need only occur somewhere in the message, so the wording around it is free to
  // change.
  struct Case {
    std::string text;
    yt::ErrorKind kind;
    const char* message_part;
  };
  // Lines and columns in messages count from 1, so the alias in "a: *nope" is at column 4, while
  // the byte offset counts from 0, so the bad byte after "a: " is byte 3. Broken text, unknown
  // aliases and exceeded limits are syntax errors; well-formed text that has no value in the tree
  // is a conversion error. A tagged integer past the u64 range fails here, though untagged it
  // would become a text.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", yt::ErrorKind::syntax, "single YAML document, found another at line 2"},
      {"a: [1, 2\n", yt::ErrorKind::syntax, "line 2 column 1"},
      {"a: 1\n b: 2\n", yt::ErrorKind::syntax, "mapping values are not allowed"},
      {"a: \xff\n", yt::ErrorKind::syntax, "byte 3"},
      {"a: *nope\n", yt::ErrorKind::syntax, "unknown alias \"nope\" at line 1 column 4"},
      {"a: &x [1, *x]\n", yt::ErrorKind::syntax, "refers to a node that contains it"},
      {bomb, yt::ErrorKind::syntax, "aliases expand to more than 10000 nodes"},
      {nested, yt::ErrorKind::syntax, "aliases expand to more than 10000 nodes at line 4"},
      {wide, yt::ErrorKind::syntax, "aliases expand to more than 1000000 nodes"},
      {deep, yt::ErrorKind::syntax, "nesting deeper than 1000 levels"},
      {deep_alias, yt::ErrorKind::syntax, "nesting deeper than 1000 levels"},
      {"? [1, 2]\n: v\n", yt::ErrorKind::conversion, "mapping key is not a scalar at line 1 column 3"},
      {"{a: 1}: v\n", yt::ErrorKind::conversion, "mapping key is not a scalar"},
      {"a: &m {x: 1}\n*m : v\n", yt::ErrorKind::conversion, "mapping key is not a scalar"},
      {"m:\n  <<: 5\n", yt::ErrorKind::conversion, "<< merge needs a mapping"},
      {"m:\n  <<: [{a: 1}, 2]\n", yt::ErrorKind::conversion, "<< merge needs a mapping"},
      {"!!int abc\n", yt::ErrorKind::conversion, "invalid !!int value \"abc\""},
      {"!!int 18446744073709551616\n", yt::ErrorKind::conversion, "invalid !!int"},
      {"!!bool yes\n", yt::ErrorKind::conversion, "invalid !!bool"},
      {"!!float x1\n", yt::ErrorKind::conversion, "invalid !!float"},
      {"!!null 0\n", yt::ErrorKind::conversion, "invalid !!null"},
      {"!!map [1]\n", yt::ErrorKind::conversion, "a sequence tagged tag:yaml.org,2002:map"},
      {"a: !!str {b: 1}\n", yt::ErrorKind::conversion, "a mapping tagged tag:yaml.org,2002:str"},
      {"!!seq x\n", yt::ErrorKind::conversion, "!!seq tag on a scalar"},
  };
  for (const auto& c : cases) {
    auto r = yt::parse(c.text);
    // The built texts can run to many kilobytes, so only their first 60 characters go into a
    // failure message.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(r.error().kind, c.kind) << c.text.substr(0, 60) << " -> " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
        << c.text.substr(0, 60) << " -> " << r.error().message;
    // The configuration model reports the same.
    auto config = yt::parse_config(c.text);
    // parse_config has to refuse the same texts with the very same message, so both models follow
    // one set of rules.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, r.error().message);
  }
  // Just within the limits.
  EXPECT_TRUE(yt::parse(std::string(1000, '[') + std::string(1000, ']')).has_value());
}

// Reads 100,000 root keys, two of them given again at the end, and a mapping with a merge in its
// middle. A later value must take over the place of the first one, for keys near the start and at
// the very end.
TEST(YamlReader, ManyKeysKeepOrderAndReplaceDuplicates) {
  std::string text;
  // A reader that searched all earlier keys for each new one would make about five billion
  // comparisons at this size.
  const int n = 100000;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k5: five\nk99999: last\nbase: &b {k7: merged, extra: 1}\nm:\n";
  for (int i = 0; i < 20; ++i) text += "  m" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // The merge stands after m0 to m19 and brings in k7 and extra. The two lines after it then
  // replace m3 and the merged extra where they already stand.
  text += "  <<: *b\n  m3: again\n  extra: own\n";
  auto r = yt::parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The 100,000 k keys plus base and m; the repeated k5 and k99999 add nothing.
  ASSERT_EQ(r->size(), static_cast<size_t>(n + 2));
  EXPECT_EQ((*r)["k5"], "five");
  EXPECT_EQ((*r)["k99999"], "last");
  EXPECT_EQ(r->begin().key(), "k0");
  // The replaced k5 is still sixth, at index 5, and has not moved to where its second value was
  // read.
  EXPECT_EQ(std::next(r->begin(), 5).key(), "k5");
  const auto& m = (*r)["m"];
  // Twenty m keys, k7 and extra.
  ASSERT_EQ(m.size(), 22u);
  EXPECT_EQ(m["m3"], "again");
  EXPECT_EQ(m["k7"], "merged");
  EXPECT_EQ(m["extra"], "own");
  // m0 to m19 fill positions 0 to 19 and k7 is at 20, so extra keeps the place the merge gave it
  // although its value comes from m's own entry.
  EXPECT_EQ(std::next(m.begin(), 21).key(), "extra");
}

// parse_config gives a model with sorted keys, but duplicates and merges must resolve as in the
// ordered one.
TEST(YamlReader, ConfigModelSortsKeysWithTheSameRules) {
  // The second z wins, so z is 2. In a, its own x 3 beats the merged 2, while y 1 comes from b.
  const char* text = "z: 1\nb: &b {y: 1, x: 2}\na:\n  <<: *b\n  x: 3\nz: 2\n";
  auto config = yt::parse_config(text);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(dump(*config), R"({"a":{"x":3,"y":1},"b":{"x":2,"y":1},"z":2})");
  // Plain nlohmann conversion moves between the two models.
  auto tree = yt::parse(text);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(json(*tree), *config);
  // Going back to the ordered model keeps the sorted order, because the original order was lost
  // when the sorted model was made.
  EXPECT_EQ(dump(ordered_json(*config)), dump(*config));
}

// scan_root reports the kind of the root and, for a mapping, its keys once each at their first
// position. Numbers, null and an empty document count as other.
TEST(YamlScan, RootKindAndKeys) {
  // keys stays empty unless the root is a mapping, and root_text stays empty unless it is a text.
  struct Case {
    const char* text;
    yt::RootKind kind;
    std::vector<std::string> keys;
    const char* root_text;
  };
  // In the root merge case base is already a key of its own, so the merged base is not listed
  // twice and only x is added, in the place of the << entry.
  const Case cases[] = {
      {"b: 1\na: {x: [1]}\nb: 3\n", yt::RootKind::mapping, {"b", "a"}, ""},
      {"{}", yt::RootKind::mapping, {}, ""},
      {"- a\n- b\n", yt::RootKind::sequence, {}, ""},
      {"hello", yt::RootKind::text, {}, "hello"},
      {"'quoted'", yt::RootKind::text, {}, "quoted"},
      {"!!str 123", yt::RootKind::text, {}, "123"},
      {"!custom [1]", yt::RootKind::sequence, {}, ""},
      {"123", yt::RootKind::other, {}, ""},
      {"~", yt::RootKind::other, {}, ""},
      {"", yt::RootKind::other, {}, ""},
      {"x: &k name\n*k : 1\n", yt::RootKind::mapping, {"x", "name"}, ""},
      // a root merge brings its keys along
      {"base: &b {x: 1, base: 2}\n<<: *b\ny: 2\n", yt::RootKind::mapping, {"base", "x", "y"}, ""},
      // conversion problems below the root's keys are not looked for
      {"a:\n  ? [1]\n  : 2\n", yt::RootKind::mapping, {"a"}, ""},
  };
  for (const auto& c : cases) {
    auto r = yt::scan_root(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(r->keys, c.keys) << c.text;
    EXPECT_EQ(r->text, c.root_text) << c.text;
  }
  struct Bad {
    const char* text;
    yt::ErrorKind kind;
  };
  // A collection used as a root key or a bad tagged scalar at the root still fails, since the scan
  // has to convert those. The same kind of key one level down passes in the table above.
  const Bad bad[] = {
      {"a: [\n", yt::ErrorKind::syntax},        {"a: 1\n---\nb: 2\n", yt::ErrorKind::syntax},
      {"a: 1\nb: *x\n", yt::ErrorKind::syntax}, {"? [1]\n: 2\n", yt::ErrorKind::conversion},
      {"!!int abc", yt::ErrorKind::conversion},
  };
  for (const auto& b : bad) {
    auto r = yt::scan_root(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text;
  }
}

// Reads the value of one root key and passes over the others. The later of two equal keys wins,
// and a key that arrives by a root merge is found as well.
TEST(YamlScan, OneTopLevelValue) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;  // "absent" when there is no such value
  };
  const Case cases[] = {
      // aliases into skipped values still resolve, at any depth
      {"a: &x {p: 1}\ncontent: {q: *x}\nz: [1, 2]\n", "content", R"({"q":{"p":1}})"},
      {"x:\n  deep: [{k: &y 7}, [&z {w: 1}]]\ncontent: [*y, *z]\n", "content", R"([7,{"w":1}])"},
      {"content: 1\ncontent: two\n", "content", R"("two")"},
      {"data: !wrap |\n  a: 1\n", "data", R"("a: 1\n")"},
      {"b: &b {content: 5}\n<<: *b\n", "content", "5"},
      // an anchored key is a text, as in a full parse
      {"x:\n  &k 1: a\ncontent: *k\n", "content", R"("1")"},
      // skipped values are only read for syntax and anchors
      {"x:\n  ? [1]\n  : 2\n  ? &a [3]\n  : 4\ncontent: *a\n", "content", "[3]"},
      {"other: 1\n", "content", "absent"},
      {"- content\n", "content", "absent"},
      {"", "content", "absent"},
  };
  for (const auto& c : cases) {
    auto r = yt::parse_top_level_value(c.text, c.key);
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    // Two layers are unwrapped: the outer one fails on bad text, the inner one is empty when the
    // key is missing or the root is no mapping. A missing key is therefore a success without a
    // value.
    EXPECT_EQ(r->has_value() ? dump(**r) : "absent", c.expected) << c.text;
    // The same value as a full parse gives, where that succeeds.
    auto full = yt::parse(c.text);
    // The full parse refuses some of these texts, such as the one with a list as a key inside x,
    // and others lack the wanted key, so the comparison is made only where both reads have a
    // value.
    if (full && full->is_object() && full->contains(c.key)) {
      EXPECT_EQ(dump((*full)[c.key]), c.expected) << c.text;
    }
  }
  // The rest of the text is still checked.
  EXPECT_FALSE(yt::parse_top_level_value("content: 1\nbad: [\n", "content").has_value());
  // The bad alias comes after the wanted value, so reading may not stop once content has been
  // found.
  EXPECT_FALSE(yt::parse_top_level_value("content: 1\nbad: *nope\n", "content").has_value());
}

// Reads only chosen root keys and trims the items under one of them. Each result is checked in the
// ordered and in the sorted model.
TEST(YamlScan, SelectedRootValues) {
  // The list names the root keys to keep; the second member names the key whose list items are cut
  // down to their name.
  const yt::RootSelection selection{{"groups", "proxies"}, "proxies"};
  struct Case {
    const char* text;
    const char* expected;  // the root as read
  };
  // In the first case mode is dropped and the items lose port and plugin-opts, while the proxies
  // list inside groups is left whole because only the root key is trimmed. In the second, port 2
  // is dropped from the item but type ss stays, since it came in through the merge. A root <<
  // makes even the unselected x appear, and a root that is no mapping is returned as it is.
  const Case cases[] = {
      // only the selected keys, in their places; the proxies keep their names
      {"mode: rule\nproxies:\n  - {name: a, port: 1}\n  - name: b\n    plugin-opts: {x: [1]}\ngroups: [{name: g, proxies: [a]}]\n",
       R"({"proxies":[{"name":"a"},{"name":"b"}],"groups":[{"name":"g","proxies":["a"]}]})"},
      // aliases out of skipped values still resolve; a merged item keeps what it merges
      {"base: &b {name: m, type: ss}\nproxies:\n  - <<: *b\n    port: 2\n  - *b\n  - plain\n",
       R"({"proxies":[{"name":"m","type":"ss"},{"name":"m","type":"ss"},"plain"]})"},
      // a name given twice takes the later one, as the full read does
      {"proxies:\n  - {name: a, name: c}\n", R"({"proxies":[{"name":"c"}]})"},
      // a root `<<` is read whole
      {"x: &x {groups: 1, other: 2}\n<<: *x\n", R"({"x":{"groups":1,"other":2},"groups":1,"other":2})"},
      {"- groups\n", R"(["groups"])"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    auto r = yt::parse_selected(c.text, selection);
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    EXPECT_EQ(dump(*r), c.expected) << c.text;
    // The sorted model reads the same part.
    auto sorted = yt::parse_config_selected(c.text, selection);
    ASSERT_TRUE(sorted.has_value()) << c.text;
    // The ordered result is converted to the sorted model first, so only a difference in content
    // or values can fail.
    EXPECT_EQ(dump(*sorted), dump(json(*r))) << c.text;
  }
  // Items can keep more than their name.
  auto kept = yt::parse_selected("proxies: [{name: a, server: s, port: 1, cipher: c}]\n",
                                 {{"proxies"}, "proxies", {"name", "port"}});
  // The third member lists the fields an item keeps, here name and port, so server and cipher
  // disappear.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(dump(*kept), R"({"proxies":[{"name":"a","port":1}]})");
  // The rest of the text is still checked.
  EXPECT_FALSE(yt::parse_selected("groups: 1\nbad: [\n", selection).has_value());
  // The unknown alias sits in a field that would be dropped, and must still fail the read.
  EXPECT_FALSE(yt::parse_selected("proxies: [{name: a, x: *nope}]\n", selection).has_value());
}

// Writes each text as a mapping value, as a key and as a whole document, and checks whether it was
// quoted. Our reader checks every document at once; PyYAML gets them all together at the end.
TEST(YamlWriter, TextsReadBackAsTexts) {
  // Every text that a YAML 1.1 or 1.2 reader would take for something else is quoted.
  const std::vector<std::string> quoted = {
      "",
      " a",
      "a ",
      "~",
      "null",
      "NULL",
      "Null",
      "nUlL",
      "true",
      "TRUE",
      "False",
      "yes",
      "Yes",
      "y",
      "Y",
      "n",
      "no",
      "NO",
      "on",
      "On",
      "off",
      "123",
      "-5",
      "0123",
      "0x1F",
      "0o17",
      "0b101",
      "1_000",
      "1e3",
      "1.5",
      ".5",
      "1.",
      ".inf",
      "-.inf",
      ".NaN",
      "12:30:00",
      "190:20:30",
      "1.2.3.4",
      "+1",
      "<<",
      "=",
      "2001-12-14",
      "2001-12-14 21:59:43.10 -5",
      "- x",
      "-x",
      "?x",
      ":x",
      ",x",
      "[x",
      "]",
      "{x",
      "}",
      "#x",
      "&x",
      "*x",
      "!x",
      "|x",
      ">x",
      "'x",
      "\"x",
      "%x",
      "@x",
      "`x",
      "a: b",
      "a:",
      "a #b",
      "...",
      "... x",
      "--- x",
      "line\nbreak",
      "tab\there",
      std::string("nul\0x", 5),
      "bell\a",
      "esc\x1b",
      "del\x7f",
      "c1\u0085",
      "sep\u2028",
      "bom\ufeff",
      "nonchar\uffff",
      "back\\slash\n\"q\"",
  };
  const std::vector<std::string> plain = {
      "hello",
      "hello world",
      "🇭🇰 HK 01",
      "中文",
      "a:b",
      "a#b",
      "x-y",
      "DOMAIN-SUFFIX,google.com,Proxy",
      "http://example.com/a?b=c#d",
      "+",
      "1 HK",
      "a'b",
      "a\"b",
      "1.2.3.0/24",
      "a\\b",
      "nully",
  };
  std::vector<std::string> docs;
  std::vector<std::string> expected;
  // Fills docs and expected in step, so that entry i of one belongs to entry i of the other when
  // PyYAML's answers are compared.
  auto check = [&](const std::string& s, bool want_quoted) {
    for (int form = 0; form < 3; ++form) {
      // For the text yes the three forms are written as v: "yes", then "yes": 1, then "yes" alone.
      ordered_json v = form == 0 ? ordered_json{{"v", s}} : form == 1 ? ordered_json{{s, 1}} : ordered_json(s);
      const std::string text = write_ok(v);
      // Drops the three characters "v: " so that the first character looked at belongs to the
      // text; in the other two forms the text already comes first.
      const std::string head = form == 0 ? text.substr(3) : text;
      EXPECT_EQ(!head.empty() && head[0] == '"', want_quoted) << "[" << s << "] written as " << text;
      auto back = yt::parse(text);
      ASSERT_TRUE(back.has_value()) << text << " -> " << back.error().message;
      EXPECT_EQ(*back, v) << text;
      docs.push_back(text);
      expected.push_back(dump(v));
    }
  };
  for (const auto& s : quoted) check(s, true);
  for (const auto& s : plain) check(s, false);
  // Invalid UTF-8 is written as U+FFFD and stays a text.
  EXPECT_EQ(write_ok(ordered_json{{"v", "a\xff"}}), "v: a\xEF\xBF\xBD\n");

  const auto loaded = python_load(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(dump(loaded[i]), expected[i]) << "python3 read back:\n" << docs[i];
  }
}

// Pins the exact layout of a written tree, then reads it back with both readers. A second, sorted
// tree adds infinities and very long keys.
TEST(YamlWriter, ValuesLayoutAndPythonReadBack) {
  ordered_json tree = ordered_json::parse(R"({
    "ints": [0, -5, 18446744073709551615, -9223372036854775808],
    "floats": [60.0, 0.1, -0.0, 1e-7, 1e16, 1.5e300, 0.00001],
    "flags": [true, false, null],
    "empty": {"m": {}, "s": []},
    "proxies": [{"name": "🇭🇰 HK 01", "port": 443, "alterId": "0", "udp": true},
                {"name": "b", "plugin-opts": {"mode": "websocket", "headers": {"Host": "x"}}}],
    "nested": [[1, [2, 3]], [], {}],
    "z-last": "end"
  })");
  const std::string text = write_ok(tree);
  // PyYAML takes a plain number for a float only if it has a point and any exponent has a sign.
  // 1e-7, 1e16 and 1.5e300 would load as texts there, so they carry !!float, while 60.0 and
  // 0.00001 need no tag. The text "0" is quoted to keep it apart from the number.
  EXPECT_EQ(text,
            "ints:\n  - 0\n  - -5\n  - 18446744073709551615\n  - -9223372036854775808\n"
            "floats:\n  - 60.0\n  - 0.1\n  - -0.0\n  - !!float 1e-7\n  - !!float 1e16\n  - !!float 1.5e300\n"
            "  - 0.00001\n"
            "flags:\n  - true\n  - false\n  - null\n"
            "empty:\n  m: {}\n  s: []\n"
            "proxies:\n  - name: 🇭🇰 HK 01\n    port: 443\n    alterId: \"0\"\n    udp: true\n"
            "  - name: b\n    plugin-opts:\n      mode: websocket\n      headers:\n        Host: x\n"
            "nested:\n  - - 1\n    - - 2\n      - 3\n  - []\n  - {}\n"
            "z-last: end\n");
  // The flag is written raw, not escaped.
  EXPECT_EQ(text.find("\\U"), std::string::npos);
  EXPECT_NE(text.find("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"), std::string::npos);

  auto back = yt::parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Dumps are compared, not trees, so that -0.0 and 0.0 count as different.
  EXPECT_EQ(dump(*back), dump(tree));

  // The sorted model is written sorted; non-finite floats and long keys survive too.
  json config = json(tree);
  config["inf"] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // YAML limits a key written in the short "key: value" form to 1024 characters, so keys of 1,500
  // and 1,200 characters need the explicit "?" form for PyYAML to load them.
  config[std::string(1500, 'k')] = {{"p", 1}};
  config["list"] = {{{std::string(1200, 'q'), {1}}}};
  const std::string sorted = yt::write(config).value_or("");
  EXPECT_TRUE(sorted.starts_with("empty:\n")) << sorted.substr(0, 40);
  EXPECT_NE(sorted.find("  - !!float .inf\n  - !!float -.inf\n"), std::string::npos);
  auto config_back = yt::parse_config(sorted);
  ASSERT_TRUE(config_back.has_value()) << config_back.error().message;
  EXPECT_EQ(*config_back, config);
  // Checked apart from the tree above, because NaN is not equal to itself and would make the
  // comparison with config fail.
  auto nan = yt::parse("!!float .nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->get<double>()));
  EXPECT_EQ(write_ok(*nan), "!!float .nan\n");

  const auto loaded = python_load({text, sorted});
  EXPECT_EQ(dump(loaded[0]), dump(tree));
  // The Python script returns infinities as texts, so the expected tree is changed to match before
  // comparing.
  config["inf"] = {"inf", "-inf"};
  EXPECT_EQ(json(loaded[1]), config);
}

// Checks both sides of the depth limit and a binary value, which the writer must refuse with an
// error and no text.
TEST(YamlWriter, RefusesWhatCannotBeRead) {
  ordered_json deep = ordered_json::array();
  ordered_json* cur = &deep;
  // deep is itself the first level, so the loop starts at 1 and ends with kMaxDepth nested arrays.
  // cur points at the innermost one, and the scalar put into it adds no level.
  for (size_t i = 1; i < yt::kMaxDepth; ++i) cur = &cur->emplace_back(ordered_json::array());
  cur->push_back(1);
  auto ok = yt::write(deep);
  ASSERT_TRUE(ok.has_value());
  auto back = yt::parse(*ok);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, deep);

  // A list inside the innermost array is level 1,001. The same tree that was just written is now
  // refused.
  cur->push_back(ordered_json::array({2}));
  auto too_deep = yt::write(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "value nested deeper than 1000 levels cannot be written as YAML");

  auto binary = yt::write(json{{"b", json::binary({1, 2})}});
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error(), "binary values cannot be written as YAML");
}

// Removing an entry moves the last one into its place and does not shift the rest. Setting an
// existing key keeps its position, and a new key goes to the end.
TEST(YamlEdit, SetAppendAndRemoveMovesTheLastEntry) {
  auto root = yt::parse("mode: rule\nlog-level: info\nmixed-port: 7890\nproxies: []\nrules: [MATCH,DIRECT]\n");
  ASSERT_TRUE(root.has_value());
  // The core-settings rewrite: remove mode and log-level, set mixed-port in place.
  EXPECT_TRUE(yt::remove_entry(*root, "mode"));
  // Removing mode moved rules to the front; removing log-level now moves proxies to second place,
  // which leaves rules, proxies, mixed-port.
  EXPECT_TRUE(yt::remove_entry(*root, "log-level"));
  yt::set_entry(*root, "mixed-port", 7891);
  EXPECT_EQ(write_ok(*root), "rules:\n  - MATCH\n  - DIRECT\nproxies: []\nmixed-port: 7891\n");

  // A key that is not there gives false and leaves the tree as it was.
  EXPECT_FALSE(yt::remove_entry(*root, "absent"));
  yt::set_entry(*root, "new", "x");
  EXPECT_TRUE(yt::remove_entry(*root, "new"));  // the last entry: nothing moves
  yt::set_entry(*root, "dns", {{"enable", true}});
  EXPECT_EQ(dump(*root), R"({"rules":["MATCH","DIRECT"],"proxies":[],"mixed-port":7891,"dns":{"enable":true}})");
  // Lookups still work after the moves.
  EXPECT_EQ((*root)["proxies"], ordered_json::array());

  ordered_json not_a_map = ordered_json::array({1});
  EXPECT_FALSE(yt::remove_entry(not_a_map, "a"));
  // Setting an entry on something other than a mapping replaces it with a new mapping, so the old
  // 1 is gone; removing from it just gives false.
  yt::set_entry(not_a_map, "rules", ordered_json::array());
  EXPECT_EQ(dump(not_a_map), R"({"rules":[]})");
}

}  // namespace
