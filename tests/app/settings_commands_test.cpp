// The settings family through the driver, with the rows checked in the real database.
#include <gtest/gtest.h>

#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"

using namespace quorvi::test;

namespace {

// Columns come back joined by '|': a key, value and type read as "k|null|json".
std::vector<std::string> rows(const std::string& sql) {
  TestDb db(database_file());
  return db.rows(sql);
}

// The refusal setSetting gives for a blank or non-text key. getSetting's refusal also carries a
// "value" with the caller's fallback, so its lines spell the reply out.
const char* kBlankKey = R"({"ok":{"error":"设置项名称不能为空","success":false}})";

}  // namespace

// The lines share one database and their order counts, since later ones read what earlier ones
// stored. Refused arguments still answer under "ok", with "success" false.
TEST(SettingsCommands, TableOfLines) {
  // Some pairs mark a boundary. After "k" is saved without a value, reading it gives the stored
  // null and not the fallback "d". A key of 256 bytes is accepted and one of 257 refused. " Chrome
  // " is trimmed and accepted, while "chrome" is refused because case counts.
  expect_lines({
      {method_line("getSetting", "[]"), R"({"ok":{"error":"设置项名称不能为空","success":false,"value":null}})"},
      {method_line("getSetting"), R"({"ok":{"error":"设置项名称不能为空","success":false,"value":null}})"},
      {method_line("getSetting", R"([" \u3000",5])"),
       R"({"ok":{"error":"设置项名称不能为空","success":false,"value":5}})"},
      {method_line("getSetting", R"([42,"d"])"),
       R"({"ok":{"error":"设置项名称不能为空","success":false,"value":"d"}})"},
      {method_line("getSetting", R"(["theme","system"])"), R"({"ok":{"success":true,"value":"system"}})"},
      // Keys are used untrimmed: " theme" is its own key.
      {method_line("setSetting", R"([" theme","dark"])"), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["theme","system"])"), R"({"ok":{"success":true,"value":"system"}})"},
      {method_line("getSetting", R"([" theme","system"])"), R"({"ok":{"success":true,"value":"dark"}})"},
      {method_line("setSetting", R"(["k"])"), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["k","d"])"), R"({"ok":{"success":true,"value":null}})"},
      {method_line("setSetting", R"([42,"x"])"), kBlankKey},
      {method_line("setSetting", R"(["  ","x"])"), kBlankKey},
      // A key is a name: a byte-order mark alone is blank, a control character or more
      // than 256 bytes refuse it, and nothing is stored.
      {method_line("setSetting", R"(["\ufeff","x"])"), kBlankKey},
      {method_line("setSetting", R"(["a\u0000b","x"])"),
       R"({"ok":{"error":"设置项名称不能包含控制字符","success":false}})"},
      {method_line("setSetting", call_args(std::string(257, 'k'), "x")),
       R"({"ok":{"error":"设置项名称过长（最多 256 字节）","success":false}})"},
      {method_line("setSetting", call_args(std::string(256, 'k'), "x")), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["a\u0001","d"])"),
       R"({"ok":{"error":"设置项名称不能包含控制字符","success":false,"value":"d"}})"},
      {method_line("setSetting", R"(["obj",{"b":[1,2],"a":true}])"), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["obj"])"), R"({"ok":{"success":true,"value":{"a":true,"b":[1,2]}}})"},
      // User-Agent presets.
      {method_line("saveUASettings", R"([" Chrome "])"), R"({"ok":{"message":"User-Agent updated","success":true}})"},
      {method_line("saveUASettings", R"(["chrome"])"),
       R"({"ok":{"error":"Unsupported User-Agent option","success":false}})"},
      {method_line("saveUASettings", R"(["  "])"), R"({"ok":{"error":"Invalid User-Agent option","success":false}})"},
      {method_line("saveUASettings", R"([7])"), R"({"ok":{"error":"Invalid User-Agent option","success":false}})"},
      // Favourite nodes and collapsed groups: lists of names, anything else refused.
      {method_line("getFavoriteNodes", "[]"), R"({"ok":{"nodes":[],"success":true}})"},
      {method_line("get-collapsed-groups", "[]"), R"({"ok":{"groups":[],"success":true}})"},
      {method_line("saveFavoriteNodes", "[]"), R"({"ok":{"success":true}})"},
      {method_line("save-collapsed-groups", R"(["only text"])"),
       R"({"ok":{"error":"折叠分组必须是文本数组","success":false}})"},
      {method_line("saveFavoriteNodes", "[5]"), R"({"ok":{"error":"收藏节点必须是文本数组","success":false}})"},
      {method_line("saveFavoriteNodes", R"([["a",1]])"),
       R"({"ok":{"error":"收藏节点必须是文本数组","success":false}})"},
      {method_line("getCollapsedGroups"), R"({"ok":{"groups":[],"success":true}})"},
      {method_line("save-favorite-nodes", R"([["HK 01","JP 02"],"ignored"])"), R"({"ok":{"success":true}})"},
      {method_line("get-favorite-nodes"), R"({"ok":{"nodes":["HK 01","JP 02"],"success":true}})"},
  });
  // The whole table is compared, so a refused call that still wrote something would show up as an
  // extra row. There is no row for collapsed groups because their only save was refused, and
  // favoriteNodes holds just the last accepted list, which replaced the earlier empty one.
  EXPECT_EQ(rows("SELECT key, value, type FROM settings ORDER BY key"),
            (std::vector<std::string>{" theme|dark|string", "coreRunningMode|notRunning|string",  // the exit clean-up's
                                      R"(favoriteNodes|["HK 01","JP 02"]|json)", "k|null|json",
                                      std::string(256, 'k') + "|x|string",
                                      R"(obj|{"a":true,"b":[1,2]}|json)", "subscription-ua|Chrome|string"}));
}

TEST(SettingsCommands, SavingFavoritesWithoutArgumentStoresAnEmptyArray) {
  expect_lines({{method_line("saveFavoriteNodes", "[]"), R"({"ok":{"success":true}})"}});
  // Checked in the database because getFavoriteNodes answers [] for a missing row as well, so its
  // reply could not show that anything was stored.
  EXPECT_EQ(rows("SELECT value, type FROM settings WHERE key = 'favoriteNodes'"), std::vector<std::string>{"[]|json"});
}

// Numbers must come back in the short form they were sent in; printf-style formatting would turn
// 1e-7 into 1e-07 and 1.5e300 into 1.5e+300.
TEST(SettingsCommands, NumbersKeepTheirForm) {
  expect_lines({
      {method_line("setSetting", R"(["m",1e-7])"), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["m"])"), R"({"ok":{"success":true,"value":1e-7}})"},
      {method_line("setSetting", R"(["big",1.5e300])"), R"({"ok":{"success":true}})"},
      {method_line("getSetting", R"(["big"])"), R"({"ok":{"success":true,"value":1.5e300}})"},
  });
}

TEST(SettingsCommands, UnusableStorageFailsTheCallsAndTheDriverStillServes) {
  const auto data = app_data_dir();
  // A regular file where the configuration folder belongs makes creating that folder fail. It must
  // be there before the driver starts.
  write_file(data / "config", "not a folder");
  // run_compat is used directly because the test also needs the exit status and the error output,
  // not just the replies.
  const auto r = run_compat(
      {method_line("setSetting", R"(["a",1])"), method_line("getSetting", R"(["a"])"), method_line("getAppVersion")});
  EXPECT_EQ(r.process.status, 0);
  // One tagged line at start.
  EXPECT_TRUE(r.process.err.starts_with("[startup] ")) << r.process.err;
  // Exactly one newline means the two failing calls add nothing to the error output; their errors
  // travel in the replies alone.
  EXPECT_EQ(std::count(r.process.err.begin(), r.process.err.end(), '\n'), 1) << r.process.err;
  ASSERT_EQ(r.lines.size(), 3u);
  // The path is built from the test's own data folder; error 20 is ENOTDIR on Linux.
  const std::string io_error = "cannot create folder " + (data / "config").string() + ": Not a directory (os error 20)";
  // A storage failure answers under "err", unlike a refused argument, which answers under "ok"
  // with "success" false.
  EXPECT_EQ(r.lines[0], R"({"err":")" + io_error + R"("})");
  // Reading fails in the same way and does not fall back to a default value.
  EXPECT_EQ(r.lines[1], R"({"err":")" + io_error + R"("})");
  // The version needs no storage, so it is still served after both failures.
  EXPECT_EQ(r.lines[2], R"({"ok":"0.3.7"})");
  // The blocking file must survive: the driver may not replace it to make room for its folder.
  EXPECT_EQ(read_file(data / "config"), "not a folder");
}
