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
fs::path mihomo_dir() { return data_dir() / "mihomo"; }
fs::path work_file() { return mihomo_dir() / "work-config.yaml"; }

json parse_line(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

// The ok member is the envelope of an answered call and may itself hold success false, so callers
// check the inside as well. Without it the result is null and the failure shows the reply.
json ok(const std::string& line) {
  json j = parse_line(line);
  EXPECT_TRUE(j.contains("ok")) << line;
  return j.value("ok", json());
}

std::string err(const std::string& line) {
  json j = parse_line(line);
  EXPECT_TRUE(j.contains("err")) << line;
  return j.value("err", std::string());
}

// A stored profile NAME with TEXT: its path "quorvi-db://NAME.yaml".
std::string save_profile(CompatDriver& d, const std::string& name, const std::string& text) {
  const json reply = ok(d.call("saveSubscription", call_args("local:imported", text, name, nullptr)));
  EXPECT_EQ(reply.value("success", false), true) << reply;
  return "quorvi-db://" + name + ".yaml";
}

// The script's variables tell the fake core what to do, and they are set on the driver, whose
// child process the core is. UTC keeps day values from depending on the machine's zone.
DriverOptions with_core(const FakeCoreScript& script) {
  DriverOptions o;
  for (const auto& [k, v] : script.env()) o.env[k] = v;
  o.env["TZ"] = "UTC";
  return o;
}

std::string fake() { return program("fake-core").string(); }

// Nanoseconds as one number, which lets a test notice that a file was written again with the same
// bytes. A missing file gives -1.
long mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec;
}

// PyYAML follows YAML 1.1, where a plain yes or on is a boolean and 0123 is the octal number 83.
// Reading the written file with it proves that such texts were quoted on the way out. The path
// goes in as an argument, so it needs no quoting in the Python code.
json yaml11(const fs::path& file) {
  auto r = run({"/usr/bin/python3", "-c",
                "import yaml,sys,json;print(json.dumps(yaml.safe_load(open(sys.argv[1])),sort_keys=True,default=str))",
                file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// The parts are picked for WorkingConfigurationWithTheCheck: the first three keys must vanish, the
// dns block merges with the saved settings, the proxy takes values through an anchor and a merge
// key, and quoted and plain must stay texts.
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

// --- 1. Defaults and overlay ------------------------------------------------------------

TEST(RuntimeConfigCompat, DefaultsAndKernelSave) {
  CompatDriver d;
  EXPECT_EQ(
      d.call("getKernelConfig", "[]"),
      R"({"ok":{"config":{"allow-lan":false,"external-controller":"","find-process-mode":"always","ipv6":false,"mixed-port":7890,"secret":""},"success":true}})");
  const json dns = ok(d.call("getDnsConfig", "[]"));
  EXPECT_EQ(dns["config"].size(), 12u);
  EXPECT_EQ(dns["dnsOverrideEnabled"], false);
  EXPECT_EQ(dns["hosts"], json::object());
  EXPECT_EQ(ok(d.call("getSnifferConfig", "[]"))["config"]["sniff"]["TLS"]["ports"], json::array({"443", "8443"}));
  EXPECT_EQ(
      d.call("saveKernelConfig", R"([{"mixed-port":7891,"foo":1}])"),
      R"({"ok":{"message":"kernel config saved, but no active config is selected","restarted":false,"success":true}})");
  // The same save gives another message once a profile is preferred: before, there was nothing to
  // apply it to; now just the running core is missing. Neither call restarts anything.
  const std::string work = save_profile(d, "Work", "rules: [A]\n");
  ok(d.call("setPreferredConfig", call_args(work)));
  EXPECT_EQ(d.call("saveKernelConfig", R"([{"mixed-port":7891,"foo":1}])"),
            R"({"ok":{"message":"kernel config saved, start core to apply it","restarted":false,"success":true}})");
}

// --- 2. The working configuration --------------------------------------------------------

TEST(RuntimeConfigCompat, WorkingConfigurationWithTheCheck) {
  // A copy of the driver beside stand-ins of the shipped geodata.
  const fs::path bin = env().root / "app" / "bin";
  // The driver is run from a folder of its own because the shipped geodata is found beside its
  // executable, under tools/data.
  fs::create_directories(bin / "tools" / "data");
  fs::copy_file(program("quorvi-compat"), bin / "quorvi-compat");
  write_file(bin / "tools" / "data" / "geoip.metadb", "GEOIP");
  write_file(bin / "tools" / "data" / "country.mmdb", "COUNTRY");
  // geosite.dat exists at the target already, with other bytes than the shipped one, to show that
  // the copy doesn't overwrite.
  write_file(mihomo_dir() / "geosite.dat", "ALREADY");
  write_file(bin / "tools" / "data" / "geosite.dat", "SHIPPED");

  FakeCoreScript script;
  RunOptions o;
  for (const auto& [k, v] : script.env()) o.env[k] = v;
  // The five requests go to one process and are answered in order. The profile and the settings
  // must come before the prepare call, which builds on them.
  o.input = method_line("saveSubscription", call_args("local:imported", kWorkProfile, "Work", nullptr)) + "\n" +
            method_line("saveDnsConfig", R"([{"enhanced-mode":"fake-ip"},{"overrideEnabled":true}])") + "\n" +
            method_line("setSetting", R"(["tunModeEnabled",true])") + "\n" +
            method_line("saveKernelConfig", R"([{"mixed-port":7891,"foo":1}])") + "\n" +
            method_line("driver.prepareRuntimeConfig", call_args("quorvi-db://Work.yaml", fake())) + "\n";
  auto r = run({(bin / "quorvi-compat").string()}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(ok(lines[4]), work_file().string()) << r.err;

  // The check runs once, against a separate file beside the working one, so the core can reject a
  // text before it becomes the working file. Afterwards the check file is gone, and the working
  // file gives no rights to group or others.
  const auto runs = script.log("test");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json::array({fake(), "-t", "-d", mihomo_dir().string(), "-f",
                                          (mihomo_dir() / "work-config.check.yaml").string()}));
  EXPECT_FALSE(fs::exists(mihomo_dir() / "work-config.check.yaml"));
  EXPECT_EQ(file_mode(work_file()), 0600u);

  const json c = yaml11(work_file());
  EXPECT_EQ(c["mixed-port"], 7891);
  EXPECT_EQ(c["allow-lan"], false);
  EXPECT_EQ(c["ipv6"], false);
  EXPECT_EQ(c["find-process-mode"], "always");
  // The saved dns settings are laid over the profile's block: enhanced-mode is added, while enable
  // false and ipv6 true stay as the profile has them.
  EXPECT_EQ(c["dns"], json::parse(R"({"enable":false,"enhanced-mode":"fake-ip","ipv6":true})"));
  EXPECT_EQ(c["tun"].size(), 10u);
  EXPECT_EQ(c["tun"]["enable"], true);
  EXPECT_EQ(c["tun"]["auto-detect-interface"], true);
  // The first three come from the profile and foo from the kernel settings, so neither source can
  // bring in a key that the working file must not have.
  for (const char* gone : {"secret", "external-controller", "global-client-fingerprint", "foo"}) {
    EXPECT_FALSE(c.contains(gone)) << gone;
  }
  // Written bare, these would come back as the number 123456 and three booleans.
  EXPECT_EQ(c["quoted"], json::array({"123456", "yes", "on", "true"}));
  EXPECT_EQ(c["plain"], "0123");
  // The merge key is resolved: type, server and cipher come from the base, and the proxy's own
  // port 2 beats the base's 1.
  EXPECT_EQ(c["proxies"][0],
            json::parse(R"({"cipher":"aes-128-gcm","name":"🇭🇰 HK 01","port":2,"server":"a.example","type":"ss"})"));

  const std::string text = read_file(work_file());
  // A YAML writer may turn characters outside the basic plane into \U escapes; the flag must stand
  // in the file as plain UTF-8.
  EXPECT_NE(text.find("🇭🇰 HK 01"), std::string::npos);
  EXPECT_EQ(text.find("\\U"), std::string::npos);
  EXPECT_EQ(text.find("<<"), std::string::npos);
  // Every mapping in byte order: the keys of the top level as written.
  std::vector<std::string> top;
  std::istringstream in(text);
  // A line that starts with neither a space nor a dash is a top-level key, cut at its first colon.
  // std::string compares by bytes, which is the order wanted.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ' && line[0] != '-') top.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end())) << text;

  EXPECT_EQ(read_file(mihomo_dir() / "geoip.metadb"), "GEOIP");
  EXPECT_EQ(read_file(mihomo_dir() / "country.mmdb"), "COUNTRY");
  EXPECT_EQ(read_file(mihomo_dir() / "Country.mmdb"), "COUNTRY");
  EXPECT_EQ(read_file(mihomo_dir() / "geosite.dat"), "ALREADY");
}

// --- 3. Check failures ------------------------------------------------------------------

TEST(RuntimeConfigCompat, CheckFailuresKeepTheLastGoodFile) {
  FakeCoreScript script;
  CompatDriver d(with_core(script));
  const std::string work = save_profile(d, "Work", "rules: [A]\n");
  // A list can only be stored as a text written over a profile (no YAML check there).
  const std::string list = save_profile(d, "List", "rules: [B]\n");
  ok(d.call("writeConfigFile", call_args("- a\n", list)));
  ASSERT_EQ(ok(d.call("driver.prepareRuntimeConfig", call_args(work, fake()))), work_file().string());
  const std::string good = read_file(work_file());

  struct Case {
    json scenario;
    std::string reply;
  };
  // The detail comes from standard output in the first row and from standard error in the second.
  // The second sets no exit code, yet its fatal line is reported as a failure. The third has no
  // output, so a fixed text takes the place of the detail, behind the same prefix.
  const Case cases[] = {
      {json::parse(R"({"test":{"exit":1,"stdout":"line 3: bad"}})"),
       R"({"configError":true,"error":"配置验证失败: line 3: bad","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: line 3: bad"}})"},
      {json::parse(R"({"test":{"stderr":"level=fatal msg=boom","stdout":""}})"),
       R"({"configError":true,"error":"配置验证失败: level=fatal msg=boom","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: level=fatal msg=boom"}})"},
      {json::parse(R"({"test":{"exit":1}})"),
       R"({"configError":true,"error":"配置验证失败: 配置验证失败，但内核没有返回错误详情","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: 配置验证失败，但内核没有返回错误详情"}})"},
  };
  for (const auto& c : cases) {
    script.set(c.scenario);
    EXPECT_EQ(d.call("driver.prepareRuntimeConfig", call_args(work, fake())), R"({"ok":)" + c.reply + "}")
        << c.scenario;
    // A refused configuration must not reach the working file, and the check file goes away in
    // this case too.
    EXPECT_EQ(read_file(work_file()), good);
    EXPECT_FALSE(fs::exists(mihomo_dir() / "work-config.check.yaml"));
  }
  // One MiB is far more than a pipe holds, 64 KiB by default on Linux. A driver that waited for
  // the exit before reading would block the core until the timeout; five seconds is well below the
  // fifteen of that timeout.
  script.set(json::parse(R"({"test":{"stderr_bytes":1048576}})"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok(d.call("driver.prepareRuntimeConfig", call_args(work, fake()))), work_file().string());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A core that can't be started is told apart from one that rejects the file. Just the start of
  // the text is compared, as the rest depends on the system.
  const json missing = ok(d.call("driver.prepareRuntimeConfig", call_args(work, (data_dir() / "no-core").string())));
  EXPECT_EQ(missing["errorKind"], "process-failed");
  EXPECT_EQ(missing["error"].get<std::string>().rfind("启动内核配置验证失败: ", 0), 0u);
  // The fake core would accept this text in the present scenario, so the refusal is the driver's
  // own and carries prepare-failed instead of invalid-config.
  EXPECT_EQ(
      d.call("driver.prepareRuntimeConfig", call_args(list, fake())),
      R"({"ok":{"configError":true,"error":"配置文件根节点必须是 YAML 对象","errorKind":"prepare-failed","success":false}})");
  EXPECT_EQ(ok(d.call("driver.prepareRuntimeConfigForReload", call_args(list)))["reloaded"], false);
  EXPECT_FALSE(fs::exists(mihomo_dir() / "work-config.check.yaml"));
}

TEST(RuntimeConfigCompat, HungCheckEndsAfterFifteenSeconds) {
  FakeCoreScript script(json::parse(R"({"test":{"hang":true}})"));
  CompatDriver d(with_core(script));
  const std::string work = save_profile(d, "Work", "rules: [A]\n");
  const auto started = std::chrono::steady_clock::now();
  const json reply = ok(d.call("driver.prepareRuntimeConfig", call_args(work, fake())));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(reply["errorKind"], "timeout");
  EXPECT_EQ(reply["error"], "配置验证超时，超过 15 秒未完成");
  // The lower bound shows that the check got its full fifteen seconds.
  EXPECT_GE(took, 15.0);
  EXPECT_LT(took, 17.0);  // not after a stop's grace; a loaded machine's spawn and reap take up to seconds
  const auto tests = script.log("test");
  ASSERT_EQ(tests.size(), 1u);
  // The hung check is gone (killed and reaped by the driver).
  EXPECT_NE(::kill(tests[0]["pid"].get<int>(), 0), 0);
  EXPECT_FALSE(fs::exists(mihomo_dir() / "work-config.check.yaml"));
}

// --- 4. Override store and methods ------------------------------------------------------

TEST(RuntimeConfigCompat, OverrideMethods) {
  CompatDriver d;
  const json js =
      ok(d.call("addOverride", call_args(json{{"name", "js1"},
                                              {"ext", "js"},
                                              {"global", true},
                                              {"enabled", true},
                                              {"file", "function main(c){ c.rules=['MATCH,REJECT']; return c }"}})));
  const std::string id = js["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]+")));
  EXPECT_EQ(js["createdAt"], js["updatedAt"]);
  EXPECT_TRUE(std::regex_match(js["createdAt"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  // No core runs in this test, so the change is stored and its reload reported as skipped instead
  // of failed.
  EXPECT_EQ(js["runtimeReload"], json::parse(R"({"reason":"mihomo-not-running","reloaded":false,"skipped":true})"));
  EXPECT_FALSE(js.contains("file"));
  EXPECT_EQ(js["type"], "local");
  EXPECT_EQ(js["enabled"], true);

  // The sqlite3 tool looks at the database file itself, past the driver, while the next call shows
  // that the driver still reads the text back.
  auto r = run({"/usr/bin/sqlite3", (data_dir() / "config" / "quorvi.db").string(),
                "select count(*) from overrides where content_cipher like '%MATCH%'"});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(d.call("getOverrideFileContent", call_args(id)),
            R"({"ok":"function main(c){ c.rules=['MATCH,REJECT']; return c }"})");

  const std::string id2 = ok(d.call(
      "addOverride", call_args(json{{"name", "y"}, {"global", true}, {"enabled", true}, {"file", "a: 1"}})))["id"];
  const json list = ok(d.call("getOverrides", "[]"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[1]["enabled"], true);

  EXPECT_EQ(d.call("deleteOverride", R"(["nope"])"), R"({"ok":{"error":"覆写项不存在","success":false}})");
  // The unknown nope is reported, yet id2 and id take their new order, as the listing after it
  // shows. A failure reply doesn't mean that nothing changed.
  EXPECT_EQ(d.call("reorderOverrides", call_args(json::array({id2, "nope", id}))),
            R"({"ok":{"error":"部分覆写项不存在，排序未完全保存","missing":["nope"],"success":false}})");
  const json reordered = ok(d.call("override:getItems", "[]"));
  EXPECT_EQ(reordered[0]["id"], id2);
  EXPECT_EQ(reordered[1]["id"], id);
  EXPECT_EQ(ok(d.call("deleteOverride", call_args(id)))["runtimeReload"]["reason"], "mihomo-not-running");
}

// --- 5. Remote overrides -----------------------------------------------------------------

TEST(RuntimeConfigCompat, RemoteOverrides) {
  const std::string big(16 * 1024 * 1024, 'a');
  // The two sizes enclose the limit of 16 MiB: 16777216 bytes pass and 16777217 are refused. The
  // redirect leads to a host that isn't taken as local.
  Standin s(json::parse(R"([
    {"path":"/404","status":404,"body":"  gone here \n"},
    {"path":"/500","status":500,"body":"broken"},
    {"path":"/ok.yaml","body":"rules+: [X]\n"},
    {"path":"/hop","redirect":"http://0.0.0.0:1/a.yaml"},
    {"path":"/exact","body_bytes":16777216},
    {"path":"/over","body_bytes":16777217}
  ])"),
            {.http = true, .https = true});
  DriverOptions o;
  o.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  CompatDriver d(o);
  auto add = [&](const std::string& url) {
    return d.call("addOverride", call_args(json{{"type", "remote"}, {"url", url}}));
  };

  EXPECT_EQ(err(add(s.url("/404"))), "获取远程覆写失败: HTTP 404 gone here");
  // The count of requests before and after shows that the refusal comes before the address is
  // asked.
  const std::size_t before = s.log("request").size();
  EXPECT_EQ(err(add("http://0.0.0.0:" + std::to_string(s.port()) + "/a.yaml")),
            "远程覆写 URL 必须使用 https://，http:// 仅允许本机地址");
  EXPECT_EQ(s.log("request").size(), before);
  EXPECT_EQ(err(add("ftp://127.0.0.1/a")), "远程覆写 URL 必须以 http:// 或 https:// 开头");
  // The first address is allowed and its redirect target isn't, so the rule has to be applied to
  // the target as well and not just to the address in the item.
  EXPECT_EQ(err(add(s.url("/hop"))), "远程覆写 URL 必须使用 https://，http:// 仅允许本机地址");
  EXPECT_EQ(err(add(s.url("/over"))), "远程覆写内容超过 16 MiB");
  EXPECT_EQ(ok(d.call("getOverrides", "[]")), json::array());

  const std::string exact = ok(add(s.url("/exact")))["id"];
  EXPECT_EQ(ok(d.call("getOverrideFileContent", call_args(exact))).get<std::string>().size(), big.size());
  const std::string tls = ok(add(s.tls_url("/ok.yaml")))["id"];
  EXPECT_EQ(ok(d.call("getOverrideFileContent", call_args(tls))), "rules+: [X]\n");

  // An empty file member counts as text brought along, so the addition succeeds without asking the
  // address that answers 500.
  const std::string lazy =
      ok(d.call("addOverride", call_args(json{{"type", "remote"}, {"url", s.url("/500")}, {"file", ""}})))["id"];
  // Enabling an item with no content fetches it first, and when that fails the item stays
  // disabled.
  EXPECT_EQ(err(d.call("updateOverride", call_args(lazy, json{{"enabled", true}}))),
            "获取远程覆写内容失败，已取消启用: 获取远程覆写失败: HTTP 500 broken");
  for (const auto& item : ok(d.call("getOverrides", "[]"))) {
    if (item["id"] == lazy) {
      EXPECT_EQ(item["enabled"], false);
    }
  }
  // Reading fetches as well while the content is empty, so the caller sees the HTTP error and not
  // an empty text.
  EXPECT_EQ(
      d.call("getOverrideFileContent", call_args(lazy)).rfind(R"({"err":"获取远程覆写失败: HTTP 500 broken"})", 0), 0u);
}

// --- 6. Application ----------------------------------------------------------------------

TEST(RuntimeConfigCompat, ApplyOverridesThroughTheDriver) {
  FakeCoreScript script;
  auto run_driver = [&](const std::vector<std::string>& lines) { return run_compat(lines, with_core(script)); };
  // The last call repeats the one before it in the same process, so a cache in memory can answer
  // it.
  const auto first = run_driver(
      {method_line("saveSubscription", call_args("local:imported", "rules: [A]\n", "Work", nullptr)),
       method_line("addOverride",
                   call_args(json{{"name", "y"}, {"global", true}, {"enabled", true}, {"file", "rules+: [X]\n"}})),
       method_line("driver.applyOverrides", call_args("quorvi-db://Work.yaml")),
       method_line("driver.applyOverrides", call_args("quorvi-db://Work.yaml"))});
  const auto replies = first.replies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(ok(replies[2])["rules"], json::array({"A", "X"}));
  EXPECT_EQ(replies[3], replies[2]);
  const std::string err_text = first.process.err;
  std::size_t applied = 0;
  // The search starts with the full phrase and goes on with its shorter beginning, so a later
  // summary with another step count would be counted too. One hit means that the second call did
  // no new work.
  for (std::size_t at = err_text.find("[overrides] applied 1 override step(s) in "); at != std::string::npos;
       at = err_text.find("[overrides] applied", at + 1)) {
    ++applied;
  }
  EXPECT_EQ(applied, 1u) << err_text;
}

TEST(RuntimeConfigCompat, ScriptStepsThroughTheDriver) {
  struct Case {
    std::string script;
    bool fails;
    std::string expect;  // a failure line's start, or the JSON pointer that must hold "true"
    double within = 5.0;
  };
  // The rows lie on both sides of the limits: depth 1000 passes and 1100 fails, 49000000
  // iterations pass where an endless loop is stopped. The profile has no proxies, so the last row
  // compares 0 with 0.
  const Case cases[] = {
      {"function main(c){ for(;;){} }", true, "[overrides] JS覆写执行失败 [s]: "},
      {"function main(c){ try { for(;;){} } catch (e) {} return c }", true, "[overrides] JS覆写执行失败 [s]: "},
      {"function f(n){return n?f(n-1):0} function main(c){ f(1000); c.ok = true; return c }", false, "/ok"},
      {"function f(n){return n?f(n-1):0} function main(c){ f(1100); return c }", true,
       "[overrides] JS覆写执行失败 [s]: "},
      {"function main(c){ let i = 0; for (; i < 49000000; i++); c.ok = i === 49000000; return c }", false, "/ok"},
      {"var x = 1", true, "[overrides] JS覆写执行失败 [s]: Error: JS override must define main(config)"},
      {"function main(c){ return [1] }", true, "[overrides] JS覆写必须返回配置对象 [s]"},
      {"async function main(c){ return c }", true, "[overrides] JS覆写必须返回配置对象 [s]"},
      {"function main(c){ c.ok = true }", false, "/ok"},
      {"function main(c){ console.log(JSON.stringify(c)); c.ok = true; return c }", false, "/ok"},
      {"const main = c => ({...c, ok: (c?.proxies?.length ?? 0) === 0})", false, "/ok"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Each script is added as an enabled global, and that switches off a global added earlier, so
    // no script from a former pass can take part.
    const auto run = run_compat(
        {method_line("saveSubscription", call_args("local:imported", "rules: [A]\n", "W", nullptr)),
         method_line(
             "addOverride",
             call_args(json{{"name", "s"}, {"ext", "js"}, {"global", true}, {"enabled", true}, {"file", c.script}})),
         method_line("driver.applyOverrides", call_args("quorvi-db://W.yaml"))});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto replies = run.replies();
    ASSERT_EQ(replies.size(), 3u) << c.script;
    const json config = ok(replies[2]);
    if (c.fails) {
      EXPECT_NE(run.process.err.find(c.expect), std::string::npos) << c.script << "\n" << run.process.err;
      // A failing step doesn't fail the call: the configuration goes on as it was before the step,
      // and the reason stands on standard error.
      EXPECT_EQ(config, json::parse(R"({"rules":["A"]})")) << c.script;
    } else {
      EXPECT_EQ(config.value(json::json_pointer(c.expect), false), true) << c.script << " -> " << config;
    }
    // One of the scripts logs the whole configuration, which must not come out here.
    EXPECT_EQ(run.process.err.find("\"rules\""), std::string::npos)
        << "configuration text on stderr: " << run.process.err;
    EXPECT_LT(took, c.within) << c.script;
  }
}

TEST(RuntimeConfigCompat, BuiltInWorkEndsAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  const auto run =
      run_compat({method_line("saveSubscription", call_args("local:imported", "rules: [A]\n", "W", nullptr)),
                  method_line("addOverride", call_args(json{{"name", "s"},
                                                            {"ext", "js"},
                                                            {"global", true},
                                                            {"enabled", true},
                                                            {"file",
                                                             "function main(c){ for (let i = 0; i < 2000; i++) new "
                                                             "Array(1e7).fill(1).map(x => x + 1); return c }"}})),
                  method_line("driver.applyOverrides", call_args("quorvi-db://W.yaml"))});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(run.process.err.find("[overrides] JS覆写执行失败 [s]: JavaScript execution terminated."), std::string::npos)
      << run.process.err;
  // No limit is passed in this test, so the window from 19.5 to 25 seconds checks the driver's own
  // setting. The lower bound also shows that the 2000 passes weren't ended by the loop counter.
  EXPECT_GE(took, 19.5);
  EXPECT_LT(took, 25.0);
}

// --- 7. Reload caches --------------------------------------------------------------------

TEST(RuntimeConfigCompat, ReloadCaches) {
  FakeCoreScript script;
  CompatDriver d(with_core(script));
  const std::string work = save_profile(d, "Work", "rules: [A]\n");
  const std::string home = save_profile(d, "Home", "rules: [H]\n");
  auto reload = [&](const std::string& path) {
    EXPECT_EQ(ok(d.call("driver.prepareRuntimeConfigForReload", call_args(path))), work_file().string());
    return read_file(work_file());
  };
  const std::string work_text = reload(work);
  const long m1 = mtime_ns(work_file());
  // File times can move in steps of some milliseconds, so without the pause a rewrite could get
  // the same time and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reload(work);
  EXPECT_EQ(mtime_ns(work_file()), m1);
  // Knowing that the inputs are unchanged isn't enough: the file itself has to be there, or it
  // must be written again.
  fs::remove(work_file());
  EXPECT_EQ(reload(work), work_text);
  EXPECT_NE(reload(home), work_text);
  EXPECT_EQ(reload(work), work_text);

  const std::string id =
      ok(d.call("addOverride", call_args(json{{"name", "o"}, {"enabled", true}, {"file", "x: 1"}})))["id"];
  // Both the new link and, further down, the new content have to count as changed input. No reset
  // is asked for in between.
  ok(d.call("setSubscriptionOverrides", call_args(work, json::array({id}))));
  EXPECT_NE(reload(work).find("x: 1"), std::string::npos);
  ok(d.call("updateOverrideFileContent", call_args(id, "x: 2")));
  EXPECT_NE(reload(work).find("x: 2"), std::string::npos);

  const long m2 = mtime_ns(work_file());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ok(d.call("driver.prepareRuntimeConfig", call_args(work, fake()))), work_file().string());
  const long m3 = mtime_ns(work_file());
  // A full prepare writes the file even when nothing changed, and the reload after it writes once
  // more, so a reload doesn't skip its write on the strength of a file that the full prepare left.
  EXPECT_NE(m3, m2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reload(work);
  EXPECT_NE(mtime_ns(work_file()), m3);
}

// --- 8. Configuration methods ----------------------------------------------------------------

TEST(RuntimeConfigCompat, ConfigurationMethods) {
  FakeCoreScript script;
  CompatDriver d(with_core(script));
  const std::string k =
      save_profile(d, "K", "mode: rule\nlog-level: info\nmixed-port: 7890\nproxies: []\nrules: [A]\n");
  EXPECT_EQ(d.call("saveKernelConfig", call_args(json{{"mixed-port", 7891}}, k)),
            R"({"ok":{"message":"kernel config saved to YAML","restarted":false,"success":true}})");
  const std::string text = ok(d.call("readConfigFile", call_args(k)))["content"];
  // The profile is written anew: rules come first and mixed-port carries 7891, while mode and
  // log-level are no longer in it.
  EXPECT_EQ(text, "rules:\n  - A\nproxies: []\nmixed-port: 7891\n");
  EXPECT_EQ(err(d.call("getRulesConfig", "[]")), "missing config path");
  EXPECT_EQ(ok(d.call("saveDnsConfig", call_args(json::object(), k)))["message"], "dns config saved to YAML");
  EXPECT_EQ(ok(d.call("readConfigFile", call_args(k)))["content"], text);

  const std::string work = save_profile(d, "Work", "mode: rule\nproxies: []\n");
  ok(d.call("setPreferredConfig", call_args(work)));
  const json edited = ok(d.call("editConfigAtomic", R"(["mode: rule","mode: global"])"));
  EXPECT_EQ(edited["matchCount"], 1);
  EXPECT_EQ(edited["success"], true);
  EXPECT_EQ(edited["content"].get<std::string>().rfind("mode: global\nproxies: []", 0), 0u);
  // The replacement opens a list that isn't closed. The edit is refused as a whole, so the read
  // below still gives the text of the edit before it.
  const json broken = ok(d.call("editConfigAtomic", R"(["proxies: []","proxies: ["])"));
  EXPECT_EQ(broken["success"], false);
  EXPECT_TRUE(broken.contains("yamlError"));
  EXPECT_EQ(ok(d.call("readConfigFile", "[]"))["content"], edited["content"]);
  EXPECT_EQ(d.call("editConfigAtomic", R"(["zzz","y"])"),
            R"({"ok":{"error":"未找到匹配内容","matchCount":0,"success":false}})");

  const json invalid = ok(d.call("validateConfig", R"(["a: ["])"));
  EXPECT_EQ(invalid["valid"], false);
  EXPECT_TRUE(invalid["error"].is_string());
  EXPECT_EQ(d.call("validateConfig", "[]"), R"({"ok":{"valid":true}})");
  EXPECT_EQ(d.call("getCurrentConfigName", "[]"), R"({"ok":{"configName":"Work.yaml","success":true}})");

  const json nodes = ok(d.call("getProxyNodes", call_args(work)));
  EXPECT_EQ(nodes["apiConfig"], (json{{"controllerHost", nullptr},
                                      {"controllerMode", "ipc"},
                                      {"controllerPort", nullptr},
                                      {"external-controller", nullptr},
                                      {"httpFallback", false},
                                      {"secret", ""},
                                      {"socketArg", "-ext-ctl-unix"},
                                      {"socketPath", (env().tmp / "quorvi" / "mihomo.sock").string()}}));

  // The first file belongs to the system and the second to the application; a plain file path gets
  // the same answer as a missing profile in both cases.
  for (const std::string& path : {std::string("/etc/hostname"), (data_dir() / ".runtime-key").string()}) {
    EXPECT_EQ(err(d.call("readConfigFile", call_args(path))), "配置不存在") << path;
  }
  for (const std::string& path : {(env().home / "q.yaml").string(), (data_dir() / "config" / "quorvi.db").string()}) {
    EXPECT_EQ(err(d.call("writeConfigFile", call_args("x: 1", path))), "订阅不存在") << path;
  }
  EXPECT_FALSE(fs::exists(env().home / "q.yaml"));
}

TEST(RuntimeConfigCompat, ConfigOrderReadsTheWorkingFile) {
  FakeCoreScript script;
  CompatDriver d(with_core(script));
  write_file(mihomo_dir() / "providers" / "p1.yaml", "proxies:\n  - {name: a}\n  - {name: b}\n");
  write_file(data_dir() / "x.yaml", "proxies:\n  - {name: outside}\n");
  const std::string work = save_profile(
      d, "Work",
      "proxies: [{name: n1, type: ss}]\n"
      "proxy-providers:\n  p1: {path: ./providers/p1.yaml}\n  etc: {path: /etc/passwd}\n  up: {path: ../../x.yaml}\n"
      "proxy-groups: [{name: G, proxies: [n1]}]\n");
  ok(d.call("setPreferredConfig", call_args(work)));
  ok(d.call("addOverride", call_args(json{{"name", "g"},
                                          {"global", true},
                                          {"enabled", true},
                                          {"file", "proxy-groups+: [{name: Added, proxies: [n1]}]\n"}})));
  // The order is read from the working file, so that file has to be built first. Added exists in
  // the override alone, and its place behind G shows that the override was applied.
  ASSERT_EQ(ok(d.call("driver.prepareRuntimeConfig", call_args(work, fake()))), work_file().string());
  const json order = ok(d.call("getConfigOrder", "[]"));
  EXPECT_EQ(order["success"], true);
  EXPECT_EQ(order["data"]["configPath"], work);
  // Of the three providers p1 alone gives names; etc and up name files outside the core's folder
  // and are left out without an error.
  EXPECT_EQ(order["data"]["providerProxies"], json::parse(R"({"p1":["a","b"]})"));
  ASSERT_EQ(order["data"]["proxyGroups"].size(), 2u);
  EXPECT_EQ(order["data"]["proxyGroups"][1]["name"], "Added");
  EXPECT_EQ(order["data"]["proxies"], json::array({"n1"}));
  // A provider file read anew: the orders are never served from the last read then.
  write_file(mihomo_dir() / "providers" / "p1.yaml", "proxies:\n  - {name: c}\n");
  EXPECT_EQ(ok(d.call("getConfigOrder", "[]"))["data"]["providerProxies"], json::parse(R"({"p1":["c"]})"));
}

TEST(RuntimeConfigCompat, UnknownNames) {
  CompatDriver d;
  // The router serves the family's exact names; another spelling is nobody's.
  EXPECT_EQ(d.call("Override:getItems", "[]"), fallback_line("Override:getItems"));
}

}  // namespace
