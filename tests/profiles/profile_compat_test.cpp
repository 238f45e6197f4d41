// The profile family end to end through the headless driver `quorvi-compat`, with the
// real database and files of the test's data folder and the local HTTP stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/storage_test_support.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

fs::path data() { return app_data_dir(); }
fs::path exports() { return data() / "exported-configs"; }

// One request is one line, so the newline ends it. A braced list given as args becomes a JSON
// array, but empty braces would become null, hence json::array() for calls without arguments. A
// list made only of pairs led by a string would turn into an object.
std::string call(std::string_view method, const json& args) {
  return json{{"method", method}, {"args", args}}.dump() + "\n";
}

// Runs the driver over the lines; its output lines. A run that reads tens of megabytes
// of arguments takes over a minute in the sanitizer build (its JSON reader goes byte by
// byte through checked code), so such a run is given a longer limit.
std::vector<std::string> compat(const std::vector<std::string>& lines,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::string input;
  for (const auto& l : lines) input += l;
  RunOptions options;
  options.input = input;
  options.timeout = limit;
  // A fixed time zone keeps calendar dates in the replies the same on every machine.
  options.env = {{"TZ", "UTC"}, {"QUORVI_TEST_CA_FILE", test_certificates().ca.string()}};
  const ProcessResult r = run({program("quorvi-compat").string()}, options);
  // ASSERT_ macros need a void function, so a bad exit is only noted here and the lines are still
  // returned. Tests therefore check the number of lines before they index them.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splits at newlines without adding an empty last line; an unfinished last line is kept, since
  // substr clamps the oversized count. Events share the output with replies, so an event raised by
  // a call takes an index of its own before that call's reply.
  while (start < r.out.size()) {
    const auto nl = r.out.find('\n', start);
    out.push_back(r.out.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TestDb database() { return TestDb(database_file()); }

// Each element is a pair led by a string, so the braces build an object. The values are display
// strings, and getSubscriptions must give them back unchanged.
const json kWorkInfo = {{"usedTraffic", "1.00 GB"}, {"remainingTraffic", "3.00 GB"}, {"expiryDate", "1970-01-02"}};

}  // namespace

// Saving the same name twice does not overwrite: the second profile gets its own path with the
// suffix "-2".
TEST(ProfileCompat, SaveListAndStoreEncrypted) {
  const auto save = call("saveSubscription", {"local:imported", "mixed-port: 7890\nproxies: []\n", "Work", kWorkInfo});
  auto out = compat({save, save, call("getSubscriptions", json::array())});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"ok":{"filePath":"quorvi-db://Work.yaml","success":true}})");
  EXPECT_EQ(out[1], R"({"ok":{"filePath":"quorvi-db://Work-2.yaml","success":true}})");
  // Keys come in alphabetical order, so whole replies can be compared as text. Only the 13 digit
  // time in milliseconds varies between runs, which is why this one is matched by a pattern; the
  // ".*" takes in the second profile.
  EXPECT_THAT(out[2], MatchesRegex(R"(\{"ok":\[\{"expiryDate":"1970-01-02","iconUrl":"","lastUpdated":"[0-9]{13}",)"
                                   R"("name":"Work","order":0,"overrides":\[\],"path":"quorvi-db://Work.yaml",)"
                                   R"("remainingTraffic":"3.00 GB","updateInterval":0,"url":"local:imported",)"
                                   R"("usedTraffic":"1.00 GB"\},.*\]\})"));

  // The database column must not show the text in the clear. The exported copy is plain text, so
  // its protection is the file mode: 0600 for the file and 0700 for the folders.
  EXPECT_EQ(database().one("select count(*) from subscriptions where config_cipher like '%mixed-port%'"), "0");
  EXPECT_EQ(read_file(exports() / "Work.yaml"), "mixed-port: 7890\nproxies: []");
  EXPECT_EQ(file_mode(exports() / "Work.yaml"), 0600u);
  EXPECT_EQ(file_mode(exports()), 0700u);
  EXPECT_EQ(file_mode(data() / "config"), 0700u);
}

// Three kinds of input: a web page is refused, a list of share links is turned into YAML, and an
// address that is not a string (42) leaves nothing for getSubscriptionUrl to return. That call
// answers null both for a missing address and for an unknown path, without an error.
TEST(ProfileCompat, RecognitionRefusesPagesAndConvertsLinks) {
  auto out = compat({call("saveSubscription", {"", "<!DOCTYPE html><html></html>", "x", nullptr}),
                     call("saveSubscription", {"local:imported",
                                               "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#A\n"
                                               "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.5:8388#A\n",
                                               "Links", nullptr}),
                     call("saveSubscription", {42, "a: 1", "NoUrl", nullptr}),
                     call("getSubscriptionUrl", {"quorvi-db://NoUrl.yaml"}),
                     call("getSubscriptionUrl", {"quorvi-db://nope.yaml"})});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], R"({"ok":{"error":"订阅返回了网页或验证页面，请检查订阅链接与 User-Agent","success":false}})");
  EXPECT_EQ(out[1], R"({"ok":{"filePath":"quorvi-db://Links.yaml","success":true}})");
  EXPECT_EQ(out[3], R"({"ok":null})");
  EXPECT_EQ(out[4], R"({"ok":null})");
  EXPECT_EQ(database().one("select count(*) from subscriptions where name = 'x'"), "0");
  const std::string stored = read_file(exports() / "Links.yaml");
  EXPECT_THAT(stored, HasSubstr("name: A\n"));
  // Both links are named A. The second is renamed to "A 2", so the converted profile has no two
  // proxies of one name.
  EXPECT_THAT(stored, HasSubstr("name: A 2\n"));
}

// Nine levels of ten aliases each: a few hundred bytes that expand past the reader's
// alias limit, so no start could ever read them.
std::string alias_bomb() {
  // Ten scalars and their list make 11 nodes, so the list a1 stands for 111 and a2 for 1111.
  // Aliases in the second and third lines expand to 110 and 1110 nodes, 1220 together. In the
  // fourth line each alias adds 1111, and the eighth brings the sum to 10108, past 10000. It
  // starts at column 45, the place the expected error names.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

TEST(ProfileCompat, TextsNoStartCouldReadAreRefusedAtSave) {
  const std::string deep = "a: " + std::string(100000, '[') + std::string(100000, ']');
  const std::string alias_refusal =
      R"({"ok":{"error":"配置 YAML 解析失败: aliases expand to more than 10000 nodes at line 4 column 45","success":false}})";
  // The mapping is the first level, so the 1000th bracket opens level 1001. Three characters stand
  // before the brackets, which puts it at column 1003.
  const std::string deep_refusal =
      R"({"ok":{"error":"配置 YAML 解析失败: YAML nesting deeper than 1000 levels at line 1 column 1003","success":false}})";
  std::string big = "a: 1\n";
  // One byte over 16 MiB. The filler is a YAML comment, so the text is valid and its size is the
  // only ground for refusing it.
  big.resize((16u << 20) + 1, '#');
  // Recognition stops at the reader's depth limit: no quadratic scan of the nesting. Timed
  // against a floor of the same length nested just past the limit, in another driver run.
  std::string shallow = "a: " + std::string(1001, '[') + std::string(1001, ']') + " #";
  // Padded with comment characters to the length of deep, so both runs carry the same number of
  // bytes and differ only in nesting. The space before the "#" is needed for YAML to see a
  // comment.
  shallow.resize(deep.size(), '#');
  // Sends the text through both save and fetch, which must refuse it with the same message. The
  // time includes starting the driver, and the floor run contains that cost too.
  const auto timed = [&](const std::string& text) {
    const auto from = std::chrono::steady_clock::now();
    const auto replies =
        compat({call("saveSubscription", {"local:imported", text, "Deep", nullptr}), call("fetchSubscription", {text})});
    EXPECT_EQ(replies, (std::vector<std::string>{deep_refusal, deep_refusal}));
    return std::chrono::steady_clock::now() - from;
  };
  const auto floor = timed(shallow);
  const auto nested = timed(deep);
  // Three times the floor plus two seconds leaves room for a noisy machine. Scanning that grew
  // with the square of the depth would cost about ten thousand times more for 100000 levels than
  // for 1001.
  EXPECT_LT(nested, floor * 3 + std::chrono::seconds(2));

  auto out = compat({
      call("saveSubscription", {"local:imported", alias_bomb(), "Aliases", nullptr}),
      call("saveSubscription", {"local:imported", big, "Big", nullptr}),
      call("saveSubscription", {"local:imported", deep, "Deep", nullptr}),
      call("fetchSubscription", {deep}),
      call("saveSubscription", {"local:imported", "a: 1\n", std::string("a/../../b\0c", 11), nullptr}),
      call("saveSubscription", {"local:imported", "a: 1\n", "Work", nullptr}),
      call("updateSubscription", {"quorvi-db://Work.yaml", alias_bomb(), nullptr, nullptr}),
      call("writeConfigFile", {alias_bomb(), "quorvi-db://Work.yaml"}),
      call("editSubscription", {{{"oldPath", "quorvi-db://Work.yaml"}, {"newName", "W\nX"}}}),
      call("readConfigFile", {"quorvi-db://Work.yaml"}),
      call("addOverride", {{{"name", "O"}, {"ext", "yaml"}, {"file", alias_bomb()}}}),
      call("addOverride", {{{"name", "B"}, {"ext", "js"}, {"file", std::string((16u << 20) + 1, ' ')}}}),
      call("getOverrides", json::array()),
      call("addOverride", {{{"id", std::string("o\0x", 3)}, {"name", "N"}, {"file", "a: 1\n"}}}),
      call("saveSubscription", {"local:imported", std::string(40u << 20, '#'), "Huge", nullptr}),
  }, std::chrono::minutes(5));
  // One reply for each call, in order. The save of "Work" is the only one meant to store anything,
  // and the update, write and rename after it all aim at that profile.
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(out[0], alias_refusal);
  EXPECT_EQ(out[1], R"({"ok":{"error":"配置内容超过 16 MiB，无法保存","success":false}})");
  EXPECT_EQ(out[2], deep_refusal);
  EXPECT_EQ(out[3], deep_refusal);
  // The name was built with an explicit length of 11, because a plain literal would end at its NUL
  // byte and the control character would never reach the driver.
  EXPECT_EQ(out[4], R"({"ok":{"error":"配置名称不能包含控制字符","success":false}})");
  // Refusals come in two shapes: saving, fetching and editing answer "ok" with success false,
  // while updating, writing and the override calls answer "err". A caller has to handle both.
  EXPECT_EQ(out[6], R"({"err":"配置 YAML 解析失败: aliases expand to more than 10000 nodes at line 4 column 45"})");
  EXPECT_EQ(out[7], out[6]);
  EXPECT_EQ(out[8], R"({"ok":{"error":"配置名称不能包含控制字符","success":false}})");
  // After a refused update, write and rename, the profile still has its first text and its old
  // path.
  EXPECT_EQ(out[9], R"({"ok":{"content":"a: 1","path":"quorvi-db://Work.yaml","success":true}})");
  EXPECT_EQ(out[10], R"({"err":"YAML覆写解析失败: aliases expand to more than 10000 nodes at line 4 column 45"})");
  EXPECT_EQ(out[11], R"({"err":"覆写内容超过 16 MiB，无法保存"})");
  // Neither refused override left an entry behind.
  EXPECT_EQ(out[12], R"({"ok":[]})");
  EXPECT_EQ(out[13], R"({"err":"覆写项 ID 不能包含控制字符"})");
  // 40 MiB gets the very message of the text that was one byte too long.
  EXPECT_EQ(out[14], out[1]);  // refused before recognition reads it
  // None of the refused saves left a row, and the refused rename did not change the name.
  EXPECT_EQ(database().rows("select name from subscriptions"), std::vector<std::string>{"Work"});
}

// Fifteen calls follow one another on the same two profiles, so each expectation below builds on
// the state left by the calls before it.
TEST(ProfileCompat, EditOrderIntervalAndOverrides) {
  const auto save = call("saveSubscription", {"local:imported", "a: 1\n", "Work", nullptr});
  auto out = compat(
      {save, save,
       call("editSubscription", {{{"oldPath", "quorvi-db://Work.yaml"},
                                  {"newName", "Home"},
                                  {"newUrl", "https://h.example/s"},
                                  {"iconUrl", ""}}}),
       call("editSubscription", {{{"oldPath", "quorvi-db://Work-2.yaml"}, {"newName", "Home"}}}),
       call("saveSubscriptionOrder", json::array({json::array({{{"path", "quorvi-db://Work-2.yaml"}, {"order", 0}},
                                                               {{"path", "quorvi-db://nope.yaml"}, {"order", 1}},
                                                               {{"path", "quorvi-db://Home.yaml"}, {"order", 2}},
                                                               {{"order", 3}}})})),
       call("saveSubscriptionOrder",
            json::array({json::array({{{"path", "quorvi-db://Home.yaml"}, {"order", -1}},
                                      {{"path", "quorvi-db://Work-2.yaml"}, {"order", "2"}}})})),
       call("saveSubscriptionOrder", {"x"}), call("setSubscriptionUpdateInterval", {"quorvi-db://Home.yaml", 30}),
       call("getSubscriptionUpdateInterval", {"quorvi-db://Home.yaml"}),
       call("setSubscriptionUpdateInterval", {"quorvi-db://Work-2.yaml", 2.5}),
       call("getSubscriptionUpdateInterval", {"quorvi-db://nope.yaml"}),
       call("getSubscriptionOverrides", {"quorvi-db://Home.yaml"}),
       call("setSubscriptionOverrides", {"quorvi-db://Home.yaml", {"o1", "o2"}}),
       call("getSubscriptionOverrides", {"quorvi-db://Home.yaml"}),
       call("setSubscriptionOverrides", {"quorvi-db://Home.yaml", {"o1"}, {{"skipReload", true}}}),
       call("setSubscriptionOverrides", {"quorvi-db://nope.yaml", json::array()})});
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[2], R"({"ok":{"newPath":"quorvi-db://Home.yaml","oldPath":"quorvi-db://Work.yaml","success":true}})");
  // A rename onto a taken name is refused, unlike a save, which finds a free name by adding a
  // number.
  EXPECT_EQ(out[3], R"({"ok":{"error":"该配置名称已存在","success":false}})");
  // Order entries are handled one by one: the two known paths are stored, the unknown one is
  // listed as missing, and the entry without a path is passed over without being reported.
  EXPECT_EQ(
      out[4],
      R"({"ok":{"error":"部分订阅不存在，排序未完全保存","missing":["quorvi-db://nope.yaml"],"success":false,"updated":2}})");
  // Both entries count as updated although -1 and the string "2" are no usable positions; the last
  // check of this test shows that both rows end at 0.
  EXPECT_EQ(out[5], R"({"ok":{"success":true,"updated":2}})");
  EXPECT_EQ(out[6], R"({"ok":{"success":true,"updated":0}})");
  EXPECT_EQ(out[7], R"({"ok":{"schedulerActive":true,"success":true}})");
  EXPECT_EQ(out[8], R"({"ok":{"interval":30,"success":true}})");
  // 2.5 is no whole number. The call still reports success, but the stored interval is 0, as the
  // last check shows.
  EXPECT_EQ(out[9], R"({"ok":{"schedulerActive":true,"success":true}})");
  // The unknown profile gets an error together with an interval of 0, so the field is present
  // either way.
  EXPECT_EQ(out[10], R"({"ok":{"error":"订阅不存在","interval":0,"success":false}})");
  EXPECT_EQ(out[11], R"({"ok":[]})");
  EXPECT_EQ(
      out[12],
      R"({"ok":{"runtimeReload":{"reason":"not-active-config","reloaded":false,"skipped":true},"success":true}})");
  EXPECT_EQ(out[13], R"({"ok":["o1","o2"]})");
  // The profile is not active here either, yet the reason is the caller's own request: skipReload
  // is looked at before the active profile is.
  EXPECT_EQ(
      out[14],
      R"({"ok":{"runtimeReload":{"reason":"skip-reload-requested","reloaded":false,"skipped":true},"success":true}})");
  EXPECT_EQ(out[15], R"({"ok":{"error":"订阅不存在","success":false}})");
  // The exported file follows the rename, and no copy stays under the old name.
  EXPECT_TRUE(fs::exists(exports() / "Home.yaml"));
  EXPECT_TRUE(fs::exists(exports() / "Work-2.yaml"));
  EXPECT_FALSE(fs::exists(exports() / "Work.yaml"));
  // By id, so in the order of saving: the renamed first profile with order 0 and interval 30, then
  // the second with 0 and 0. The first one had order 2 before, so its 0 comes from the -1.
  EXPECT_EQ(database().one("select group_concat(sort_order || ':' || update_interval) from "
                           "(select * from subscriptions order by id)"),
            "0:30,0:0");
}

// The profile is deleted by the path of its exported file, which is resolved to the database path
// seen in the reply. The event comes before the reply, and the second delete of the same path
// finds nothing.
TEST(ProfileCompat, DeletingTheActiveProfileClearsIt) {
  auto out =
      compat({call("saveSubscription", {"local:imported", "a: 1\n", "Home", nullptr}),
              call("setSetting", {"active_config", "quorvi-db://Home.yaml"}),
              call("deleteSubscription", {(exports() / "Home.yaml").string()}), call("getSetting", {"active_config"}),
              call("deleteSubscription", {(exports() / "Home.yaml").string()})});
  EXPECT_THAT(
      out, ElementsAre(R"({"ok":{"filePath":"quorvi-db://Home.yaml","success":true}})", R"({"ok":{"success":true}})",
                       R"({"event":"active-config-changed","payload":null})",
                       R"({"ok":{"deleted":true,"filePath":"quorvi-db://Home.yaml","success":true}})",
                       R"({"ok":{"success":true,"value":null}})", R"({"ok":{"error":"订阅不存在","success":false}})"));
}

// A rename moves the active setting along and announces the new path before it replies. The dashed
// name "update-subscription" reaches a command as well, and both spellings answer with a bare true
// or false instead of an object.
TEST(ProfileCompat, RenamingTheActiveProfileMovesTheSettingAlong) {
  auto out = compat({call("saveSubscription", {"local:imported", "a: 1\n", "Work", nullptr}),
                     call("setPreferredConfig", {"quorvi-db://Work.yaml"}),
                     call("editSubscription", {{{"oldPath", "quorvi-db://Work.yaml"}, {"newName", "Home"}}}),
                     call("getSetting", {"active_config"}),
                     call("update-subscription", {"quorvi-db://Home.yaml", "b: 2\n", "https://h.example/s"}),
                     call("updateSubscription", {"quorvi-db://nope.yaml", "b: 2\n"})});
  EXPECT_THAT(
      out,
      ElementsAre(R"({"ok":{"filePath":"quorvi-db://Work.yaml","success":true}})",
                  R"({"event":"active-config-changed","payload":"quorvi-db://Work.yaml"})",
                  R"({"ok":{"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","success":true}})",
                  R"({"event":"active-config-changed","payload":"quorvi-db://Home.yaml"})",
                  R"({"ok":{"newPath":"quorvi-db://Home.yaml","oldPath":"quorvi-db://Work.yaml","success":true}})",
                  R"({"ok":{"success":true,"value":"quorvi-db://Home.yaml"}})", R"({"ok":true})", R"({"ok":false})"));
  // The text is stored as given, with its last newline; saveSubscription and refreshSubscription
  // trim it.
  EXPECT_EQ(read_file(exports() / "Home.yaml"), "b: 2\n");
}

TEST(ProfileCompat, FetchSendsThePresetAndReadsQuota) {
  Standin s(
      json::array({{{"path", "/ok"},
                    {"body", "proxies: []\nrules: []\n"},
                    {"headers", {{"subscription-userinfo", "upload=1024; download=2048; total=10240; expire=86400"}}}},
                   {{"path", "/404"}, {"status", 404}}}));
  const std::string ok = s.url("/ok");
  // Used is upload plus download, 1024 + 2048 = 3072 bytes or 3.00 KB; remaining is 10240 - 3072 =
  // 7168 bytes or 7.00 KB. The expiry passes through as the raw number of seconds.
  const std::string expected =
      R"({"ok":{"content":"proxies: []\nrules: []","subscriptionInfo":{"expiryDate":"86400","remainingTraffic":"7.00 KB","usedTraffic":"3.00 KB"},"success":true}})";
  auto out = compat({call("fetchSubscription", {ok}),
                     call("fetchSubscription", {"clash://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                                                std::to_string(s.port()) + "%2Fok"}),
                     call("fetchSubscription", {"proxies: []"}), call("saveUASettings", {"Chrome"}),
                     call("fetchSubscription", {ok}), call("fetchSubscription", {s.url("/404")}),
                     call("fetchSubscription", json::array()), call("fetchSubscription", {"https://exa mple.com/"})});
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], expected);
  // The install link is unwrapped to the percent-decoded address in its url parameter, so the
  // reply equals that of the direct fetch.
  EXPECT_EQ(out[1], expected);
  EXPECT_EQ(out[2], R"({"ok":{"content":"proxies: []","sourceType":"inline","success":true}})");
  EXPECT_EQ(out[4], expected);
  EXPECT_EQ(out[5], R"({"ok":{"error":"订阅链接不存在或已失效（HTTP 404 Not Found）","success":false}})");
  EXPECT_EQ(out[6], R"({"ok":{"error":"请输入订阅链接","success":false}})");
  EXPECT_EQ(out[7], R"({"ok":{"error":"订阅链接格式无效","success":false}})");

  const auto requests = s.log("request");
  // Two fetches before the preset is changed, one after it, and the 404. The call without an
  // argument and the address with a space in it fail before any request is sent.
  ASSERT_EQ(requests.size(), 4u);  // the inline text made none
  std::vector<std::string> agents;
  for (const auto& r : requests) {
    for (const auto& h : r["headers"]) {
      if (h[0] == "User-Agent") agents.push_back(h[1]);
      if (h[0] == "Accept") {
        EXPECT_EQ(h[1], "application/yaml, text/yaml, text/plain, */*");
      }
    }
  }
  // In the order of the requests: the new preset applies from the next fetch within the same
  // driver run.
  EXPECT_THAT(agents, ElementsAre("clash.meta", "clash.meta",
                                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                  "Chrome/91.0.4472.124 Safari/537.36",
                                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                  "Chrome/91.0.4472.124 Safari/537.36"));
}

// The first save has no name, so the profile is named after the host of its address, 127.0.0.1.
TEST(ProfileCompat, RefreshStoresTextAndQuota) {
  Standin s(json::array(
      {{{"path", "/ok"},
        {"body", "proxies: []\nrules: []\n"},
        {"headers", {{"subscription-userinfo", "upload=1024; download=2048; total=10240; expire=86400"}}}}}));
  auto out = compat({call("saveSubscription", {s.url("/ok"), "proxies: []", nullptr, nullptr}),
                     call("refreshSubscription", {"quorvi-db://127.0.0.1.yaml"}),
                     call("saveSubscription", {"local:imported", "a: 1", "Local", nullptr}),
                     call("refreshSubscription", {"quorvi-db://Local.yaml"}),
                     call("refreshSubscription", {"quorvi-db://nope.yaml"})});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], R"({"ok":{"filePath":"quorvi-db://127.0.0.1.yaml","success":true}})");
  EXPECT_EQ(
      out[1],
      R"({"ok":{"content":"proxies: []\nrules: []","filePath":"quorvi-db://127.0.0.1.yaml",)"
      R"("runtimeReload":{"reason":"not-active-config","reloaded":false,"skipped":true},)"
      R"("subscriptionInfo":{"expiryDate":"86400","remainingTraffic":"7.00 KB","usedTraffic":"3.00 KB"},"success":true}})");
  // A local profile has nothing to download, which counts as success with a message, while an
  // unknown path is an error.
  EXPECT_EQ(out[3], R"({"ok":{"filePath":"quorvi-db://Local.yaml","message":"本地配置无需刷新","success":true}})");
  EXPECT_EQ(out[4], R"({"ok":{"error":"未找到订阅信息","success":false}})");
  // The row keeps plain numbers, used and total, and not the formatted strings of the reply: 1024
  // + 2048 = 3072 of 10240.
  EXPECT_EQ(
      database().one("select used_traffic || '|' || total_traffic || '|' || expiry_timestamp from subscription_info"),
      "3072|10240|86400");
  EXPECT_EQ(read_file(exports() / "127.0.0.1.yaml"), "proxies: []\nrules: []");
  // Only the refresh downloads. Saving a profile with an address and a text keeps the given text
  // and sends nothing.
  EXPECT_EQ(s.log("request").size(), 1u);

  // The active profile: the core would follow, but none runs.
  out = compat({call("setPreferredConfig", {"quorvi-db://127.0.0.1.yaml"}),
                call("refreshSubscription", {(exports() / "127.0.0.1.yaml").string()})});
  // Three lines for two calls: the first is the active-config-changed event, so the reply to the
  // refresh is the third.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[2], HasSubstr(R"("runtimeReload":{"reason":"mihomo-not-running","reloaded":false,"skipped":true})"));
}

// A profile and its quota must be stored together or not at all, for a new profile as well as for
// a refreshed one.
TEST(ProfileCompat, FailedQuotaStoreLeavesTheProfileAsItWas) {
  Standin s(json::array(
      {{{"path", "/ok"}, {"body", "proxies: []\nrules: []\n"}, {"headers", {{"subscription-userinfo", "upload=1"}}}}}));
  auto first = compat({call("saveSubscription", {s.url("/ok"), "old: 1\n", "Sub", nullptr})});
  ASSERT_THAT(first, ElementsAre(R"({"ok":{"filePath":"quorvi-db://Sub.yaml","success":true}})"));
  // Makes each insert into the quota table fail. It is created only after the first save, and that
  // save passed no quota.
  database().exec(
      "CREATE TRIGGER no_quota BEFORE INSERT ON subscription_info BEGIN SELECT RAISE(ABORT, 'quota refused'); END");
  auto out = compat({call("saveSubscription", {"local:x", "a: 1", "Other", kWorkInfo}),
                     call("refreshSubscription", {"quorvi-db://Sub.yaml"}), call("getSubscriptions", json::array())});
  ASSERT_EQ(out.size(), 3u);
  // The new profile fails as a whole: the list below does not contain it, although only its quota
  // was refused.
  EXPECT_EQ(out[0], R"({"err":"quota refused"})");
  EXPECT_EQ(out[1], R"({"ok":{"error":"订阅已下载，但保存失败: quota refused","success":false}})");
  EXPECT_THAT(out[2], testing::Not(HasSubstr("Other")));
  // The refresh had already downloaded the new text, but neither the exported file nor the number
  // of rows has changed.
  EXPECT_EQ(read_file(exports() / "Sub.yaml"), "old: 1");
  EXPECT_EQ(database().one("select count(*) from subscriptions"), "1");
}
