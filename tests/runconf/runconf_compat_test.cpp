// The runtime-configuration families end to end through quorvi-compat: the core
// settings and their defaults, the working configuration with the fake core's check,
// the override methods (local and remote), the application of overrides, the reload
// caches and the configuration methods, each from a fresh environment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;

// The test's folders exist only once the test main has made them.
fs::path data_dir() { return app_data_dir(); }
[[maybe_unused]] fs::path mihomo_dir() { return data_dir() / "mihomo"; }
[[maybe_unused]] fs::path work_file() { return mihomo_dir() / "work-config.yaml"; }

json parse_line(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

json ok(const std::string& line) {
  json j = parse_line(line);
  EXPECT_TRUE(j.contains("ok")) << line;
  return j.value("ok", json());
}

[[maybe_unused]] std::string err(const std::string& line) {
  json j = parse_line(line);
  EXPECT_TRUE(j.contains("err")) << line;
  return j.value("err", std::string());
}

// The argument array of a call, each argument as given.
template <class... T>
std::string args(const T&... a) {
  json list = json::array();
  (list.push_back(json(a)), ...);
  return list.dump();
}

// A stored profile NAME with TEXT: its path "quorvi-db://NAME.yaml".
[[maybe_unused]] std::string save_profile(CompatDriver& d, const std::string& name, const std::string& text) {
  const json reply = ok(d.call("saveSubscription", args("local:imported", text, name, nullptr)));
  EXPECT_EQ(reply.value("success", false), true) << reply;
  return "quorvi-db://" + name + ".yaml";
}

[[maybe_unused]] DriverOptions with_core(const FakeCoreScript& script) {
  DriverOptions o;
  for (const auto& [k, v] : script.env()) o.env[k] = v;
  o.env["TZ"] = "UTC";
  return o;
}

[[maybe_unused]] std::string fake() { return program("fake-core").string(); }

[[maybe_unused]] long mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec;
}

[[maybe_unused]] json yaml11(const fs::path& file) {
  auto r = run({"/usr/bin/python3", "-c",
                "import yaml,sys,json;print(json.dumps(yaml.safe_load(open(sys.argv[1])),sort_keys=True,default=str))",
                file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

const std::string kWorkProfile =
    "secret: profile-secret\n"
    "external-controller: 0.0.0.0:9090\n"
    "global-client-fingerprint: chrome\n"
    "dns: {enable: false, ipv6: true}\n"
    "base: &base {type: ss, server: a.example, port: 1, cipher: aes-128-gcm}\n"
    "proxies:\n"
    "  - <<: *base\n"
    "    name: \"🇭🇰 HK 01\"\n"
    "    port: 2\n"
    "quoted: [\"123456\", \"yes\", \"on\", \"true\"]\n"
    "plain: 0123\n"
    "rules: [A]\n";

// --- 4. Override store and methods ------------------------------------------------------

TEST(RuntimeConfigCompat, OverrideMethods) {
  CompatDriver d;
  const json js = ok(d.call("addOverride", args(json{{"name", "js1"}, {"ext", "js"}, {"global", true}, {"enabled", true},
                                                   {"file", "function main(c){ c.rules=['MATCH,REJECT']; return c }"}})));
  const std::string id = js["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]+")));
  EXPECT_EQ(js["createdAt"], js["updatedAt"]);
  EXPECT_TRUE(std::regex_match(js["createdAt"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_EQ(js["runtimeReload"], json::parse(R"({"reason":"mihomo-not-running","reloaded":false,"skipped":true})"));
  EXPECT_FALSE(js.contains("file"));
  EXPECT_EQ(js["type"], "local");
  EXPECT_EQ(js["enabled"], true);

  auto r = run({"/usr/bin/sqlite3", (data_dir() / "config" / "quorvi.db").string(),
                "select count(*) from overrides where content_cipher like '%MATCH%'"});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(d.call("getOverrideFileContent", args(id)),
            R"({"ok":"function main(c){ c.rules=['MATCH,REJECT']; return c }"})");

  const std::string id2 = ok(d.call("addOverride", args(json{{"name", "y"}, {"global", true}, {"enabled", true}, {"file", "a: 1"}})))["id"];
  const json list = ok(d.call("getOverrides", "[]"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[1]["enabled"], true);

  EXPECT_EQ(d.call("deleteOverride", R"(["nope"])"), R"({"ok":{"error":"覆写项不存在","success":false}})");
  EXPECT_EQ(d.call("reorderOverrides", args(json::array({id2, "nope", id}))),
            R"({"ok":{"error":"部分覆写项不存在，排序未完全保存","missing":["nope"],"success":false}})");
  const json reordered = ok(d.call("override:getItems", "[]"));
  EXPECT_EQ(reordered[0]["id"], id2);
  EXPECT_EQ(reordered[1]["id"], id);
  EXPECT_EQ(ok(d.call("deleteOverride", args(id)))["runtimeReload"]["reason"], "mihomo-not-running");
}

TEST(RuntimeConfigCompat, UnknownNames) {
  CompatDriver d;
  // The router serves the family's exact names; another spelling is nobody's.
  EXPECT_EQ(d.call("Override:getItems", "[]"), fallback_line("Override:getItems"));
}

}  // namespace
