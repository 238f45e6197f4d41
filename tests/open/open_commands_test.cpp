// The open commands: address normalisation, profiles written out before opening, the
// folder of a file, tools, and local text files, with the recording handle's opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "open/open_commands.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(OpenCommands, WebAddressesAreNormalisedOrRefused) {
  struct Case {
    std::string_view text;
    std::string expected;  // the address, or the refusal text
  };
  // Scheme and host are lower-cased, surrounding spaces go and an empty path becomes a slash. A
  // port is dropped when it is its own scheme's default: 80 goes with http and 443 with https, but
  // https with port 80 keeps it.
  const Case cases[] = {
      {" HTTPS://A.test:443 ", "https://a.test/"},
      {"http://Ex.COM:8080?q=1#f", "http://ex.com:8080/?q=1#f"},
      {"http://ex.com:80/a/b", "http://ex.com/a/b"},
      {"https://ex.com:80/", "https://ex.com:80/"},
      {"mailto:x@y", "仅支持打开 http/https 链接"},
      {"file:///etc/passwd", "仅支持打开 http/https 链接"},
      {"not a url", "链接格式无效"},
      {"https://", "链接缺少主机名"},
  };
  for (const auto& c : cases) {
    auto got = open::open_commands::normalized_web_address(c.text);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
  }
}

TEST(OpenCommands, RepliesAndOpenedPaths) {
  const fs::path dir = env().tmp / "files";
  write_file(dir / "a.YML", "a: 1\n");
  write_file(dir / "blank.txt", " \n\n\t");
  // To std::filesystem a name that is just a dot and letters is all stem with an empty extension,
  // so reply 13 expects the file-type refusal and not the content.
  write_file(dir / ".yaml", "x: 1\n");
  // The byte 0xE9 followed by a newline is not valid UTF-8; reply 17 expects the err form for it,
  // not a refusal inside ok.
  write_file(dir / "latin.txt", "caf\xe9\n");
  write_file(dir / "patch.js", "function main(config) { return config; }\n");
  write_file(dir / "tool.sh", "echo\n");
  // One byte over 16 MiB (16,777,217 bytes), the smallest size the limit must refuse.
  write_file(dir / "big.yaml", std::string(16u * 1024 * 1024 + 1, 'a'));
  const std::string d = dir.string();
  // Replies are matched to these calls by position, so a line put in the middle shifts the indexes
  // below. The profile is saved before openFile asks for it by its quorvi-db name.
  auto run = run_compat({
      method_line("openExternal", R"([" HTTPS://A.test:443 "])"),
      method_line("openExternal", R"(["mailto:x@y"])"),
      method_line("openExternal", R"(["  "])"),
      method_line("saveSubscription", R"(["local:imported","proxies: []\n","Work",null])"),
      method_line("openFile", R"(["quorvi-db://Work.yaml"])"),
      method_line("openFileInDefaultApp", "[7]"),
      method_line("openFileLocation", R"(["/"])"),
      method_line("openFileLocation", R"([" /etc/hosts "])"),
      method_line("openToolsApp", R"(["../x"])"),
      method_line("openToolsApp", R"(["nope"])"),
      method_line("readLocalTextFile", call_args(d + "/a.YML")),
      method_line("readLocalTextFile", R"(["a.yml"])"),
      method_line("readLocalTextFile", call_args(d)),
      method_line("readLocalTextFile", call_args(d + "/.yaml")),
      method_line("readLocalTextFile", call_args(d + "/blank.txt")),
      method_line("readLocalTextFile", call_args(d + "/none.txt")),
      method_line("readLocalTextFile", call_args(d + "/big.yaml")),
      method_line("readLocalTextFile", call_args(d + "/latin.txt")),
      method_line("readLocalTextFile", call_args(d + "/patch.js")),
      method_line("readLocalTextFile", call_args(d + "/tool.sh")),
  });
  const auto replies = run.replies();
  // Stops here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(replies.size(), 20u);
  const auto refusal = [](std::string_view text) {
    return R"({"ok":{"error":)" + json(text).dump() + R"(,"success":false}})";
  };
  const std::string ok = R"({"ok":{"success":true}})";
  EXPECT_EQ(replies[0], ok);
  EXPECT_EQ(replies[1], refusal("仅支持打开 http/https 链接"));
  EXPECT_EQ(replies[2], refusal("缺少要打开的链接"));
  EXPECT_EQ(replies[4], ok);
  EXPECT_EQ(replies[5], refusal("缺少要打开的文件路径"));
  // The root is answered with success, yet it leaves no open_path entry in the recorded list at
  // the end.
  EXPECT_EQ(replies[6], ok);
  EXPECT_EQ(replies[7], ok);
  EXPECT_EQ(replies[8], R"({"err":"Invalid tool name"})");
  EXPECT_EQ(replies[9], refusal("Tool file does not exist"));
  // The upper-case extension is accepted; fileName keeps it as written and name drops it.
  EXPECT_EQ(replies[10], R"({"ok":{"content":"a: 1\n","fileName":"a.YML","name":"a","path":)" +
                             json(d + "/a.YML").dump() + R"(,"success":true}})");
  EXPECT_EQ(replies[11], refusal("仅支持绝对路径文件"));
  EXPECT_EQ(replies[12], refusal("路径不是文件"));
  EXPECT_EQ(replies[13], refusal("请选择 YAML、JSON、TXT 或 CONF 配置文件"));
  EXPECT_EQ(replies[14], refusal("文件内容为空"));
  EXPECT_EQ(replies[15], refusal("文件不存在"));
  EXPECT_EQ(replies[16], refusal("文件过大（超过 16 MiB）"));
  EXPECT_TRUE(replies[17].starts_with(R"({"err":)")) << replies[17];
  // A .js file is read too, although the refusal text for other kinds does not list it.
  EXPECT_EQ(json::parse(replies[18])["ok"]["fileName"], "patch.js") << replies[18];
  EXPECT_EQ(replies[19], refusal("请选择 YAML、JSON、TXT 或 CONF 配置文件"));
  // The whole list is compared, so it also shows that the refused calls opened nothing, and that
  // /etc/hosts led to its folder after trimming.
  EXPECT_EQ(recorded(run), (std::vector<std::string>{
                               "open_url https://a.test/",
                               "open_path " + (app_data_dir() / "exported-configs/Work.yaml").string(),
                               "open_path /etc",
                           }));
}

// A NUL would end the path where the system reads it, after the checks had seen the
// whole text: "/etc/passwd\0.yaml" must never read /etc/passwd.
TEST(OpenCommands, PathsAndNamesWithANulAreRefused) {
  // The calls below write the NUL as a JSON escape in a raw literal, so it becomes a real zero
  // byte when the arguments are parsed.
  const std::string nul = R"({"ok":{"error":"文件路径包含空字符（NUL），已拒绝","success":false}})";
  auto run = run_compat({
      method_line("readLocalTextFile", R"(["/etc/passwd\u0000.yaml"])"),
      method_line("openFile", R"(["/etc/passwd\u0000.yaml"])"),
      method_line("openFileLocation", R"(["/etc/passwd\u0000.yaml"])"),
      method_line("openToolsApp", R"(["bin\u0000"])"),
      method_line("openExternal", R"(["https://a.test\u0000.evil"])"),
  });
  EXPECT_EQ(run.replies(), (std::vector<std::string>{
                               nul, nul, nul, R"({"err":"Invalid tool name"})",
                               R"({"ok":{"error":"链接格式无效","success":false}})"}));
  // A refusal text alone would not prove that the opener was left untouched.
  EXPECT_TRUE(recorded(run).empty());
}

}  // namespace
}  // namespace quorvi::test
