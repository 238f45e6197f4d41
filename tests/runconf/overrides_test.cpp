// The override store on a real database (encrypted contents, order, ids, the single
// enabled global, backups) and the application of overrides to a configuration
// (selection, YAML merges, the applied cache and the fingerprint).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runconf/config_cache.hpp"
#include "runconf/overrides.hpp"
#include "runconf/overrides_commands.hpp"
#include "storage/storage.hpp"
#include "storage/telemetry.hpp"

namespace {

namespace ov = quorvi::runconf::overrides;
namespace ovc = quorvi::runconf::overrides_commands;
using nlohmann::json;

json add(const json& item) {
  auto r = ov::override_add(item);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r.value_or(json());
}

std::vector<json> list() { return ov::all_overrides().value(); }

std::vector<std::string> ids() {
  std::vector<std::string> out;
  for (const auto& item : list()) out.push_back(item["id"].get<std::string>());
  return out;
}

// The statement goes straight to the database, so caches filled before it are not told. An ASSERT
// that fails here leaves this helper only; the calling test carries on.
void sql(const std::string& statement) {
  auto conn = quorvi::storage::db();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(statement.c_str())) << statement;
}

// Reads the first column of the first row as text, so a count of zero compares as "0". No row and
// a failed step give the same fallback text.
std::string query_text(const std::string& statement) {
  auto conn = quorvi::storage::db();
  auto stmt = conn->prepare(statement);
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  return row && *row ? stmt->column_string(0) : std::string("<none>");
}

// The values are joined into the statement unescaped, so neither the path nor the linked ids may
// hold a single quote.
void link(const std::string& path, const json& linked) {
  sql("INSERT INTO subscriptions (name, file_path, created_at, updated_at, overrides) VALUES ('p', '" + path +
      "', 0, 0, '" + linked.dump() + "')");
}

// The id serves as the name too, so a log line with the item in brackets reads the same whichever
// of the two it prints.
json yaml_item(const std::string& id, const std::string& content, bool global = false) {
  return json{{"id", id}, {"name", id}, {"ext", "yaml"}, {"enabled", true}, {"global", global}, {"file", content}};
}

TEST(OverrideStore, AddFillsDefaultsAndEncryptsContent) {
  EXPECT_TRUE(list().empty());
  const json item = add(json::object());
  const std::string today = quorvi::storage::telemetry::today_key();
  // The id is generated, so it is compared with itself here and its form is checked below.
  EXPECT_EQ(item, (json{{"createdAt", today},
                        {"enabled", false},
                        {"ext", "yaml"},
                        {"global", false},
                        {"id", item["id"]},
                        {"name", "Untitled"},
                        {"type", "local"},
                        {"updatedAt", today}}));
  EXPECT_TRUE(std::regex_match(item["id"].get<std::string>(), std::regex("[0-9a-f]{11,}")));
  EXPECT_EQ(ov::override_content(item["id"].get<std::string>()).value(), "");

  const json js = add({{"ext", "js"}, {"name", 7}, {"file", "function main(c){ return c } // SECRET"}});
  EXPECT_FALSE(js.contains("file"));
  EXPECT_EQ(js["name"], 7);  // present members keep their type
  EXPECT_EQ(query_text("SELECT count(*) FROM overrides WHERE content_cipher LIKE '%SECRET%'"), "0");
  quorvi::runconf::config_cache::invalidate_override_caches();  // read through the database
  EXPECT_EQ(ov::override_content(js["id"].get<std::string>()).value(), "function main(c){ return c } // SECRET");
  // group_concat joins rows in the order it gets them, hence the sorted inner query. The result
  // 0,1 shows that a new item goes after the last one.
  EXPECT_EQ(query_text("SELECT group_concat(sort_order) FROM (SELECT sort_order FROM overrides ORDER BY sort_order)"),
            "0,1");
  EXPECT_EQ(ov::override_content("nope").error(), "覆写项不存在");
}

TEST(OverrideStore, SavesReplaceInPlaceAndKeepContent) {
  add(yaml_item("a", "A"));
  add(yaml_item("b", "B"));
  const std::string created = query_text("SELECT created_at FROM overrides WHERE id = 'a'");
  add({{"id", "a"}, {"name", "again"}});  // same id: replaced in place, content kept
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list()[0]["name"], "again");
  EXPECT_EQ(query_text("SELECT created_at FROM overrides WHERE id = 'a'"), created);
  EXPECT_EQ(ov::override_content("a").value(), "A");
  // An empty text is still a text: it overwrites A, whereas the save above that had no file member
  // kept it. The nullopt in the next save stands for no text at all.
  ASSERT_TRUE(ov::save_override_item(json{{"id", "a"}}, std::string()));
  EXPECT_EQ(ov::override_content("a").value(), "");
  EXPECT_EQ(ov::save_override_item(json{{"id", 5}}, std::nullopt).error(), "missing override id");
  EXPECT_EQ(ov::override_add(json{{"type", "remote"}}).error(), "远程覆写缺少 URL");
  EXPECT_EQ(ids().size(), 2u);
  // A remote item that brings its text fetches nothing.
  EXPECT_EQ(add({{"type", "remote"}, {"file", "x: 1"}, {"url", "https://127.0.0.1:1/x"}})["type"], "remote");
}

TEST(OverrideStore, TimeIdsStayUniqueWithinOneMillisecond) {
  // The number 5 is no object and is passed over, so three of the four entries count. A missing id
  // and a blank one both get a generated id, and the three are made in such quick succession that
  // the clock alone may not tell them apart.
  const auto count = ov::restore_backup_items({json{{"content", "a"}}, json{{"id", " "}}, json::object(), 5});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  auto all = ids();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 3u);
  for (const auto& item : list()) EXPECT_EQ(item["name"], "Imported override");
}

TEST(OverrideStore, SingleEnabledGlobal) {
  add(yaml_item("g1", "x: 1", true));
  add(yaml_item("local", "x: 2"));
  add(yaml_item("g2", "x: 3", true));
  // An unknown id gives false as well, so a false alone doesn't prove that the item exists.
  auto enabled_of = [](const std::string& id) {
    for (const auto& item : list()) {
      if (item["id"] == id) return item["enabled"].get<bool>();
    }
    return false;
  };
  EXPECT_FALSE(enabled_of("g1"));
  EXPECT_TRUE(enabled_of("g2"));
  EXPECT_TRUE(enabled_of("local"));

  // Enabling g1 has to switch g2 off in the same update, just as adding g2 switched g1 off before.
  // The non-global item is left out of this rule.
  const json updated = ov::override_update("g1", json{{"enabled", true}}).value();
  EXPECT_EQ(updated["enabled"], true);
  EXPECT_TRUE(enabled_of("g1"));
  EXPECT_FALSE(enabled_of("g2"));
  EXPECT_EQ(ov::override_update("nope", json::object()).error(), "覆写项不存在");
}

TEST(OverrideStore, MultiRowWritesAreAllOrNothing) {
  add(yaml_item("keep", "k"));
  // The trigger lets the row ok go in and then refuses bad, so the failure strikes when half of
  // the restore is written. RAISE with ABORT undoes just the failing statement, so the row ok goes
  // away only if the store rolls back its own transaction.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON overrides WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = ov::restore_backup_items({json{{"id", "ok"}, {"content", "o"}}, json{{"id", "bad"}}});
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(ids(), (std::vector<std::string>{"keep"}));
}

TEST(OverrideStore, BackupRecordsAndRestore) {
  add(yaml_item("g", "G", true));
  add({{"id", "c"}, {"file", "C"}, {"scope", "KEEP"}});
  add({{"id", "l"}, {"file", "L"}, {"global", false}});
  const auto records = ov::backup_items().value();
  ASSERT_EQ(records.size(), 3u);
  // A scope already on the item is kept. Without one it follows the global flag: true gives
  // GLOBAL, false gives CURRENT_ONLY.
  EXPECT_EQ(records[0]["scope"], "GLOBAL");
  EXPECT_EQ(records[0]["content"], "G");
  EXPECT_EQ(records[1]["scope"], "KEEP");
  EXPECT_EQ(records[2]["scope"], "CURRENT_ONLY");

  // Members that belong to backup records are put on this one to show that a restore takes them
  // off again, while content goes where override_content reads it. The item lands at the end of
  // the list, so back() finds it.
  json record = records[2];
  record["id"] = "restored";
  record["linkedProfileUuid"] = "u";
  record["selectedProfiles"] = json::array();
  ASSERT_EQ(ov::restore_backup_items({record}).value(), 1u);
  const json restored = list().back();
  EXPECT_EQ(restored["id"], "restored");
  EXPECT_FALSE(restored.contains("scope") || restored.contains("content") || restored.contains("linkedProfileUuid") ||
               restored.contains("selectedProfiles"));
  EXPECT_EQ(ov::override_content("restored").value(), "L");
}

TEST(OverrideStore, LinkedIds) {
  // The number in the list is dropped and the repeated x stays, so whoever uses the list has to
  // remove duplicates. A list that isn't JSON and a path with no row both give an empty result
  // rather than an error.
  link("quorvi-db://a.yaml", json::array({"x", 1, "x"}));
  sql("INSERT INTO subscriptions (name, file_path, created_at, updated_at, overrides) VALUES ('b', "
      "'quorvi-db://b.yaml', 0, 0, 'not json')");
  EXPECT_EQ(ov::subscription_override_ids("quorvi-db://a.yaml").value(), (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(ov::subscription_override_ids("quorvi-db://b.yaml").value().empty());
  EXPECT_TRUE(ov::subscription_override_ids("quorvi-db://none.yaml").value().empty());

  std::vector<std::string> v{"a"};
  ov::push_unique_id(v, "a");
  ov::push_unique_id(v, "b");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

TEST(OverrideMethods, NamesAndOutcomes) {
  using Kind = quorvi::runconf::overrides_commands::CompatOutcome::Kind;
  EXPECT_EQ(ovc::run_method("Override:getItems", json::array()).error(),
            "Unsupported override method: Override:getItems");
  const auto added = ovc::run_method("override:addItem", json::array()).value();
  EXPECT_EQ(added.kind, Kind::ReloadWithValue);
  EXPECT_EQ(added.value["name"], "Untitled");
  const std::string id = added.value["id"];
  const auto listed = ovc::run_method("getOverrides", json::array()).value();
  EXPECT_EQ(listed.kind, Kind::Reply);
  EXPECT_EQ(listed.value.size(), 1u);

  EXPECT_EQ(ovc::run_method("updateOverrideFileContent", json::array({"nope", "x"})).error(), "覆写项不存在");
  EXPECT_EQ(ovc::run_method("updateOverrideFileContent", json::array({id})).value().kind, Kind::Reload);
  EXPECT_EQ(ovc::run_method("getOverrideFileContent", json::array({id})).value().value, "");
  EXPECT_EQ(ovc::run_method("updateOverride", json::array({"nope"})).error(), "覆写项不存在");

  // Numbers take no position; unknown ids are reported after the known ones moved.
  add(yaml_item("b", "x: 1"));
  // b moves from position 1 to 0 although the reply reports a failure. As gone is unknown, the
  // outcome is a plain reply and asks for no reload.
  const auto order = ovc::run_method("reorderOverrides", json::parse(R"([["b", 7, "gone"]])")).value();
  EXPECT_EQ(order.kind, Kind::Reply);
  EXPECT_EQ(order.value,
            json::parse(R"({"error":"部分覆写项不存在，排序未完全保存","missing":["gone"],"success":false})"));
  EXPECT_EQ(query_text("SELECT sort_order FROM overrides WHERE id = 'b'"), "0");
  EXPECT_EQ(ids(), (std::vector<std::string>{id, "b"}));  // both at 0: creation order decides

  EXPECT_EQ(ovc::run_method("deleteOverride", json::array({id})).value().kind, Kind::Reload);
  EXPECT_EQ(ovc::run_method("deleteOverride", json::array({id})).value().value,
            json::parse(R"({"error":"覆写项不存在","success":false})"));
}

TEST(YamlMerge, KeySyntax) {
  struct Case {
    const char* base;
    const char* patch;
    const char* expected;
  };
  // A plus behind a key appends a list, a plus before it prepends, an exclamation mark replaces
  // the value whole, and angle brackets take the key inside them literally. One mark is taken off
  // at a time, so x+! replaces the member x+. Without marks, objects merge member by member and
  // other values replace.
  const Case cases[] = {
      {R"({"rules":["A"]})", R"({"rules+":["X"]})", R"({"rules":["A","X"]})"},
      {R"({"rules":["A"]})", R"({"+rules":["X"]})", R"({"rules":["X","A"]})"},
      {R"({"rules":["A"]})", R"({"rules":["X"]})", R"({"rules":["X"]})"},
      {R"({"rules":["A"]})", R"({"rules!":["X"]})", R"({"rules":["X"]})"},
      // Both forms in one patch: "+rules" sorts first, so plain "rules" wins.
      {R"({"rules":["A"]})", R"({"+rules":["X"],"rules":["Y"]})", R"({"rules":["Y"]})"},
      {R"({"dns":{"enable":false,"ipv6":true}})", R"({"dns":{"enable":true}})",
       R"({"dns":{"enable":true,"ipv6":true}})"},
      {R"({"dns":{"enable":false,"ipv6":true}})", R"({"dns!":{"enable":true}})", R"({"dns":{"enable":true}})"},
      {R"({"rules":["A"]})", R"({"<rules+>":["X"]})", R"({"rules":["A"],"rules+":["X"]})"},
      {R"({"x":"s"})", R"({"x+":["X"]})", R"({"x":["X"]})"},
      {R"({})", R"({"x+":"s"})", R"({"x+":"s"})"},
      {R"({"x+":[1]})", R"({"x+!":[2]})", R"({"x+":[2]})"},
      {R"({})", R"({"<a!>":1,"<+a>":[1],"<a+>":[2]})", R"({"+a":[1],"a!":1,"a+":[2]})"},
      {R"({"a":{"b":{"c":[1]}}})", R"({"a":{"b":{"c+":[2],"d":null}}})", R"({"a":{"b":{"c":[1,2],"d":null}}})"},
      {R"({"a":1})", R"({"a":{"b+":[1]}})", R"({"a":{"b":[1]}})"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
  };
  // If the base value isn't a list, x+ simply sets the patch list, and if the patch value isn't a
  // list, x+ is an ordinary key. A null in a patch is stored, not taken as a removal. A patch
  // whose root is a list leaves the base as it was, while a base that is a list gives way to an
  // object patch.
  for (const auto& c : cases) {
    EXPECT_EQ(ov::merge_yaml_override(json::parse(c.base), json::parse(c.patch)), json::parse(c.expected)) << c.patch;
  }
  EXPECT_EQ(ov::unwrap_override_key("<>"), "");
  // One character can't be both the opening and the closing bracket.
  EXPECT_EQ(ov::unwrap_override_key("<"), "<");
}

TEST(ApplyOverrides, SelectionOrderAndSkips) {
  const std::string path = "quorvi-db://p.yaml";
  // Steps append their letter to `rules`, so the result shows what ran and in order.
  add(yaml_item("a", "rules+: [a]", true));
  add(yaml_item("b", "rules+: [b]"));
  add(yaml_item("off", "rules+: [off]"));
  ASSERT_TRUE(ov::override_update("off", json{{"enabled", false}}));
  add(yaml_item("yml", "rules+: [yml]"));
  ASSERT_TRUE(ov::override_update("yml", json{{"ext", "yml"}}));
  add(yaml_item("blank", " \n\t"));
  // A text the store now refuses, as an older version may have stored it.
  add(yaml_item("bad", "rules: []"));
  // The text is encrypted properly, so it decrypts and then fails as YAML, which is a different
  // path from an unreadable cipher text.
  sql("UPDATE overrides SET content_cipher = '" + quorvi::storage::encrypt_text("rules+: [unclosed").value() +
      "' WHERE id = 'bad'");
  quorvi::runconf::config_cache::invalidate_override_caches();
  link(path, json::array({"b", "a", "b", "off", "yml", "blank", "gone", "bad"}));

  testing::internal::CaptureStderr();
  const json out = ov::apply_overrides(path, json{{"rules", {"A"}}}).value();
  std::string err = testing::internal::GetCapturedStderr();
  // The enabled global a runs first although the list names b before it. The second b and the
  // linked a add no second run, and off, yml, blank, gone and bad leave the rules alone.
  EXPECT_EQ(out["rules"], json::array({"A", "a", "b"}));
  EXPECT_NE(err.find("[overrides] YAML覆写解析失败 [bad]: "), std::string::npos) << err;
  EXPECT_EQ(err.find("unclosed"), std::string::npos) << err;  // never the content
  // The count is three although two steps changed the rules, so it doesn't stand for the number of
  // texts that had an effect.
  EXPECT_NE(err.find("[overrides] applied 3 override step(s) in "), std::string::npos) << err;

  // Unchanged inputs come from the cache, silently; one changed character recomputes.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ov::apply_overrides(path, json{{"rules", {"A"}}}).value(), out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ov::apply_overrides(path, json{{"rules", {"B"}}}).value()["rules"], json::array({"B", "a", "b"}));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");

  // Another profile gets the global one only.
  EXPECT_EQ(ov::apply_overrides("quorvi-db://other.yaml", json{{"rules", {"A"}}}).value()["rules"],
            json::array({"A", "a"}));
}

TEST(ApplyOverrides, FirstEnabledGlobalOnlyAndNothingEnabled) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ov::apply_overrides("p", json{{"k", 1}}).value(), (json{{"k", 1}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Restores do not enforce the single global: two enabled globals, the first runs.
  ASSERT_TRUE(ov::restore_backup_items({json{{"id", "g1"}, {"enabled", true}, {"global", true}, {"content", "x: 1"}},
                                        json{{"id", "g2"}, {"enabled", true}, {"global", true}, {"content", "x: 2"}}}));
  testing::internal::CaptureStderr();
  // Had g2 run after g1, x would be 2.
  EXPECT_EQ(ov::apply_overrides("p", json::object()).value(), (json{{"x", 1}}));
  testing::internal::GetCapturedStderr();
}

TEST(OverrideFingerprint, TracksApplicableSet) {
  const std::string path = "quorvi-db://p.yaml";
  // An empty store gives an empty text, while enabled items of which none applies give sixteen hex
  // digits. The two states must stay apart.
  EXPECT_EQ(ov::override_fingerprint_for_config(path).value(), "");
  add(yaml_item("l", "x: 1"));
  const std::string none = ov::override_fingerprint_for_config(path).value();
  EXPECT_TRUE(std::regex_match(none, std::regex("[0-9a-f]{16}")));
  // The constant pins the hash: a change of the algorithm or its start value breaks this line and
  // would alter the fingerprint of sets that haven't changed.
  EXPECT_EQ(none, "d1fba762150c532c");  // enabled items, none applicable: the empty stream
  link(path, json::array({"l"}));
  // link() writes past the store, so what its caches hold from the former state has to go before
  // the link can count.
  quorvi::runconf::config_cache::invalidate_override_caches();
  const std::string linked = ov::override_fingerprint_for_config(path).value();
  EXPECT_NE(linked, none);
  // No cache call follows here: a save through the store has to make its own change visible.
  ASSERT_TRUE(ov::save_override_item(list()[0], std::string("x: 2")));
  const std::string edited = ov::override_fingerprint_for_config(path).value();
  EXPECT_NE(edited, linked);
  // An unreadable content still gives a fingerprint (its own marker byte).
  sql("UPDATE overrides SET content_cipher = 'broken' WHERE id = 'l'");
  quorvi::runconf::config_cache::invalidate_override_caches();
  const std::string broken = ov::override_fingerprint_for_config(path).value();
  EXPECT_NE(broken, edited);
  EXPECT_EQ(broken.size(), 16u);
}

}  // namespace
