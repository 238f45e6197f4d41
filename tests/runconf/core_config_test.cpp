// The working-configuration pipeline: the overlay merge, the profile parse, the
// written file (mode, key order, what a YAML 1.1 reader makes of it) and the core's
// check run against the real fake core.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace cfg = quorvi::core::config;
namespace fs = std::filesystem;
using nlohmann::json;
using quorvi::test::FakeCoreScript;

void use_script(const FakeCoreScript& script) {
  // The fake core runs as a child process and finds its scenario through inherited environment
  // variables, so this must happen before a check starts. Existing values are overwritten, which
  // lets each test install its own script.
  for (const auto& [name, value] : script.env()) ::setenv(name.c_str(), value->c_str(), 1);
}

fs::path work_dir() {
  const fs::path dir = quorvi::test::env().data / "mihomo";
  // An existing directory is not an error here, so tests can call this repeatedly.
  fs::create_directories(dir);
  return dir;
}

TEST(MergeRuntimeSettings, Rules) {
  struct Case {
    const char* target;
    const char* overlay;
    const char* expected;
  };
  // Mappings merge key by key, so a profile's `dns.enable` survives an overlay that sets only
  // `enhanced-mode`. For other values the overlay wins, null included: `{"b":1}` under `a` becomes
  // null. Keeping the profile's list applies to `rules` but not to `other`, where [1] becomes [2],
  // and a `rules` value that is no list gives way.
  const Case cases[] = {
      {R"({"mixed-port":1,"ipv6":true,"log-level":"x"})", R"({"mixed-port":7890,"ipv6":false,"log-level":"info"})",
       R"({"ipv6":false,"log-level":"info","mixed-port":7890})"},
      // Empty or non-text secrets remove the profile's own, at every depth.
      {R"({"secret":"p","external-controller":"0.0.0.0:9090","a":{"secret":"n"}})",
       R"({"secret":"","external-controller":null,"a":{"secret":5}})", R"({"a":{}})"},
      {R"({"secret":"p"})", R"({"secret":"s"})", R"({"secret":"s"})"},
      // The profile's lists stay; missing ones come from the overlay.
      {R"({"rules":["A"]})", R"({"rules":["B"],"proxies":[1],"other":[2]})",
       R"({"other":[2],"proxies":[1],"rules":["A"]})"},
      {R"({"rules":"x","other":[1]})", R"({"rules":["B"],"other":[2]})", R"({"other":[2],"rules":["B"]})"},
      {R"({"dns":true})", R"({"dns":{"enable":false}})", R"({"dns":{"enable":false}})"},
      {R"({"dns":{"enable":false,"ipv6":true}})", R"({"dns":{"enhanced-mode":"fake-ip"}})",
       R"({"dns":{"enable":false,"enhanced-mode":"fake-ip","ipv6":true}})"},
      {R"({"tun":{"enable":true,"stack":"gvisor"}})", R"({"tun":{"enable":false}})",
       R"({"tun":{"enable":false,"stack":"gvisor"}})"},
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument in place, so each case parses a new target.
    json target = json::parse(c.target);
    cfg::merge_runtime_settings(target, json::parse(c.overlay));
    EXPECT_EQ(target, json::parse(c.expected)) << c.target << " <- " << c.overlay;
  }
  // A target that is not an object cannot take keys, so it is replaced by one holding the overlay.
  json scalar = 5;
  cfg::merge_runtime_settings(scalar, json{{"a", 1}});
  EXPECT_EQ(scalar, (json{{"a", 1}}));
}

TEST(ParseUserConfig, Failures) {
  EXPECT_EQ(cfg::parse_user_config("- a\n").error(), "配置文件根节点必须是 YAML 对象");
  // An empty text parses to a null root, which fails the same rule as a list.
  EXPECT_EQ(cfg::parse_user_config("").error(), "配置文件根节点必须是 YAML 对象");
  // `rfind` with position 0 matches only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(cfg::parse_user_config("a: [").error().rfind("配置 YAML 解析失败: ", 0), 0u);
  // A conversion failure carries the converter's own text, without the prefix.
  const auto key = cfg::parse_user_config("? [a]\n: 1\n");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().rfind("配置", 0), std::string::npos) << key.error();
  // Each further line holds ten aliases to the line before. From ten items in `a`, eight steps
  // lead to 10^9 items in `i` if expanded, from a text of a few hundred bytes. The parse has to
  // refuse this rather than expand it.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 0; i < 8; ++i) {
    // The character is wrapped in a string first: adding a `char` to a literal would move the
    // pointer instead of joining text.
    bomb += std::string(1, char('b' + i)) + ": &" + char('b' + i) + " [*" + char('a' + i) + ", *" + char('a' + i) +
            ", *" + char('a' + i) + ", *" + char('a' + i) + ", *" + char('a' + i) + ", *" + char('a' + i) + ", *" +
            char('a' + i) + ", *" + char('a' + i) + ", *" + char('a' + i) + ", *" + char('a' + i) + "]\n";
  }
  EXPECT_EQ(cfg::parse_user_config(bomb).error().rfind("配置 YAML 解析失败: ", 0), 0u);
}

TEST(ErrorResponse, Shapes) {
  // The `reloaded` field appears because a value is passed; the second call passes none and its
  // answer has no such field. The `validation` part belongs to failures of the core's check.
  EXPECT_EQ(
      cfg::runtime_config_error_response(cfg::RuntimeConfigPrepareError::text("boom"), false),
      json::parse(
          R"({"configError":true,"error":"boom","errorKind":"prepare-failed","reloaded":false,"success":false})"));
  const auto check = cfg::RuntimeConfigPrepareError::check({cfg::ConfigValidationFailureKind::timeout, "t"});
  EXPECT_EQ(
      cfg::runtime_config_error_response(check),
      json::parse(
          R"({"configError":true,"error":"t","errorKind":"timeout","success":false,"validation":{"kind":"timeout","message":"t"}})"));
}

TEST(WriteRuntimeConfig, PrivateSortedAndReadableByYaml11) {
  const fs::path file = work_dir() / "work-config.yaml";
  // A YAML 1.1 reader takes bare `yes` and `on` as booleans and bare 0123 as octal 83. These
  // values are texts here, so the writer has to quote them.
  auto config = cfg::parse_user_config(
      "z: 1\nsecret-like: \"123456\"\nb: 'yes'\nc: \"on\"\nd: \"true\"\ne: 0123\n"
      "base: &base {type: ss, port: 1}\nproxies:\n  - <<: *base\n    name: \"🇭🇰 HK 01\"\n    port: 2\n");
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(cfg::write_runtime_config(file, *config));
  // Readable and writable by the owner alone, since a working configuration can contain secrets.
  EXPECT_EQ(quorvi::test::file_mode(file), 0600u);
  const std::string text = quorvi::test::read_file(file);
  EXPECT_NE(text.find("🇭🇰 HK 01"), std::string::npos);
  EXPECT_EQ(text.find("\\U"), std::string::npos);
  // `z` comes first in the input, so this order shows that the keys were sorted.
  EXPECT_LT(text.find("b:"), text.find("z:"));

  // PyYAML serves as an independent YAML 1.1 reader, so the test needs Python with that module at
  // this path.
  auto r = quorvi::test::run(
      {"/usr/bin/python3", "-c",
       "import yaml,sys,json;print(json.dumps(yaml.safe_load(open(sys.argv[1])),sort_keys=True))", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json loaded = json::parse(r.out);
  EXPECT_EQ(loaded["secret-like"], "123456");
  EXPECT_EQ(loaded["b"], "yes");
  EXPECT_EQ(loaded["c"], "on");
  EXPECT_EQ(loaded["d"], "true");
  EXPECT_EQ(loaded["e"], "0123");
  // The merge key is resolved before writing: `type` comes from the base, the entry's own port 2
  // beats the base's 1, and no `<<` key is left.
  EXPECT_EQ(loaded["proxies"][0], json::parse(R"({"name":"🇭🇰 HK 01","port":2,"type":"ss"})"));
}

// `kind` and `message` are compared only when the check reports a failure; in valid rows they are
// placeholders.
struct CheckCase {
  json scenario;
  bool valid;
  cfg::ConfigValidationFailureKind kind;
  const char* message;
};

TEST(CoreCheck, JudgesTheFakeCore) {
  using K = cfg::ConfigValidationFailureKind;
  // A non-zero exit fails, with the detail taken from stdout, or else from trimmed stderr, or else
  // from a fixed sentence. With exit 0, a fatal line on stderr still fails the check, but the same
  // kind of word on stdout does not.
  const CheckCase cases[] = {
      {json::object(), true, K::invalid_config, ""},
      {json::parse(R"({"test":{"exit":1,"stdout":"line 3: bad"}})"), false, K::invalid_config,
       "配置验证失败: line 3: bad"},
      {json::parse(R"({"test":{"stderr":"level=fatal msg=boom","stdout":""}})"), false, K::invalid_config,
       "配置验证失败: level=fatal msg=boom"},
      {json::parse(R"({"test":{"exit":1}})"), false, K::invalid_config,
       "配置验证失败: 配置验证失败，但内核没有返回错误详情"},
      {json::parse(R"({"test":{"stdout":"FATA in stdout is not searched"}})"), true, K::invalid_config, ""},
      {json::parse(R"({"test":{"exit":1,"stderr":"  only stderr \n"}})"), false, K::invalid_config,
       "配置验证失败: only stderr"},
  };
  FakeCoreScript script;
  use_script(script);
  const fs::path dir = work_dir();
  const fs::path file = dir / "work-config.check.yaml";
  quorvi::test::write_file(file, "mixed-port: 7890\n");
  for (const auto& c : cases) {
    // Changing the scenario needs no new `setenv`: the variables installed above still lead to
    // this script.
    script.set(c.scenario);
    auto failure = cfg::check_with_core(quorvi::test::program("fake-core"), dir, file);
    // The check returns a failure or nothing, so an empty result means the configuration passed.
    EXPECT_EQ(!failure, c.valid) << c.scenario;
    if (failure) {
      EXPECT_EQ(failure->kind, c.kind) << c.scenario;
      EXPECT_EQ(failure->message, c.message) << c.scenario;
    }
  }
  const auto runs = script.log("test");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["argv"],
            json::array({quorvi::test::program("fake-core").string(), "-t", "-d", dir.string(), "-f", file.string()}));
}

TEST(CoreCheck, FloodHangAndMissingExecutable) {
  // One MiB is far more than a pipe holds. If the output were not drained while the core runs, the
  // core would block on writing and never exit.
  FakeCoreScript script(json::parse(R"({"test":{"stderr_bytes":1048576}})"));
  use_script(script);
  const fs::path dir = work_dir();
  const fs::path file = dir / "work-config.check.yaml";
  quorvi::test::write_file(file, "a: 1\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(cfg::check_with_core(quorvi::test::program("fake-core"), dir, file));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  script.set(json::parse(R"({"test":{"hang":true}})"));
  started = std::chrono::steady_clock::now();
  auto hang = cfg::check_with_core(quorvi::test::program("fake-core"), dir, file, std::chrono::milliseconds(1000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->kind, cfg::ConfigValidationFailureKind::timeout);
  EXPECT_EQ(hang->message, "配置验证超时，超过 1 秒未完成");
  // Ended at its limit: not before it, and not after a grace a stop would give (on a
  // loaded machine the spawn and the reap alone can take most of a second).
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The hung check was killed and reaped: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  auto missing = cfg::check_with_core(dir / "no-such-core", dir, file);
  ASSERT_TRUE(missing);
  // A core that could not be started gets its own kind, so it is not mistaken for a rejected
  // configuration.
  EXPECT_EQ(missing->kind, cfg::ConfigValidationFailureKind::process_failed);
  EXPECT_EQ(missing->message, "启动内核配置验证失败: No such file or directory (os error 2)");
}

TEST(PrepareValidated, WritesOnlyAfterAGoodCheck) {
  FakeCoreScript script;
  use_script(script);
  const fs::path dir = work_dir();
  // The empty texts remove the profile's own `secret` and `external-controller` instead of
  // blanking them, so neither key appears in the written file.
  const json overlay = json::parse(R"({"mixed-port":7891,"secret":"","external-controller":""})");
  const std::string profile =
      "secret: s\nexternal-controller: ':9090'\nglobal-client-fingerprint: chrome\n"
      "nested: {global-client-fingerprint: keep}\nrules: [A]\n";
  auto path = cfg::prepare_validated_runtime_config(profile, overlay, quorvi::test::program("fake-core"), dir, "p");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, dir / "work-config.yaml");
  EXPECT_FALSE(fs::exists(dir / "work-config.check.yaml"));
  const std::string good = quorvi::test::read_file(*path);
  // The top-level `global-client-fingerprint` is dropped, but the same key inside `nested` stays,
  // so the removal does not go below the root.
  EXPECT_EQ(good, "mixed-port: 7891\nnested:\n  global-client-fingerprint: keep\nrules:\n  - A\n");

  script.set(json::parse(R"({"test":{"exit":1,"stdout":"line 3: bad"}})"));
  auto rejected =
      cfg::prepare_validated_runtime_config("rules: [B]\n", overlay, quorvi::test::program("fake-core"), dir, "p");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(
      cfg::runtime_config_error_response(rejected.error()),
      json::parse(
          R"({"configError":true,"error":"配置验证失败: line 3: bad","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: line 3: bad"}})"));
  // The rejected text was written to the check file only, so the last good configuration is still
  // in place byte for byte.
  EXPECT_EQ(quorvi::test::read_file(*path), good);
  EXPECT_FALSE(fs::exists(dir / "work-config.check.yaml"));

  // This call runs no core check. The root rule alone stops it, before the working file is
  // touched.
  auto bad_root = cfg::prepare_runtime_config_file("- a\n", overlay, dir, "p");
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().message, "配置文件根节点必须是 YAML 对象");
  EXPECT_EQ(quorvi::test::read_file(*path), good);
}

}  // namespace
