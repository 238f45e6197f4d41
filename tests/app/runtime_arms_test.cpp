// The runtime family's arms against their real neighbours (the core lifecycle, the
// profile store, the settings store and, where a core must run, the fake core):
// replies, events, tray-refresh reasons, the stored last configuration and the core
// record, case by case.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "app/harness.hpp"
#include "base/fs_util.hpp"
#include "core/core_fixture.hpp"
#include "desktop/settings_commands.hpp"
#include "profiles/paths.hpp"
#include "profiles/profiles.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "support/fake_core.hpp"
#include "support/test_env.hpp"
#include "wiring/app_exit.hpp"

using namespace quorvi;
using namespace quorvi::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWork = "quorvi-db://Work.yaml";
constexpr const char* kNoCoreBuild =
    "err:未找到 Quorvi Core，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的 mihomo";
constexpr const char* kStartedWork =
    R"(ok:{"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","runningMode":"sidecar","success":true})";
constexpr const char* kWorkChanged = R"(active-config-changed "quorvi-db://Work.yaml")";

struct ArmCase {
  const char* label;
  const char* method;
  std::string args;
  json stored_last;  // written under active_config first (null: none)
  std::string reply;
  std::vector<std::string> events;
  std::vector<std::string> tray;
  std::optional<std::string> active_config;  // the core record afterwards
  std::optional<json> saved = std::nullopt;  // active_config afterwards; unset: unchanged
};

// The application data folder and the exported copy of the Work profile, written
// "{data}" and "{copy}" in case texts.
std::string data_dir() { return storage::app_data_dir().value().string(); }

std::string with_data(std::string text) {
  const std::pair<std::string, std::string> keys[] = {
      {"{data}", data_dir()}, {"{copy}", profiles::exported_config_path(kWork).value().string()}};
  for (const auto& [key, value] : keys) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), value);
  }
  return text;
}
std::vector<std::string> with_data(std::vector<std::string> texts) {
  for (auto& t : texts) t = with_data(std::move(t));
  return texts;
}
json with_data(const json& value) { return value.is_string() ? json(with_data(value.get<std::string>())) : value; }

// The reply with its `timing` (run lengths, which vary) checked for shape and removed.
std::string without_timing(const std::string& reply) {
  if (!reply.starts_with("ok:{")) return reply;
  json value = json::parse(reply.substr(3));
  if (!value.contains("timing")) return reply;
  const json& timing = value["timing"];
  EXPECT_TRUE(timing.is_object() && timing.size() == 3 && timing["prepareMs"].is_number_unsigned() &&
              timing["reloadMs"].is_number_unsigned() && timing["totalMs"].is_number_unsigned())
      << timing;
  value.erase("timing");
  return "ok:" + value.dump();
}

template <class T>
std::vector<T> since(const std::vector<T>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// These tests read the reasons the callers pass, not the tray: with the tray's slot
// emptied, the services record each reason instead.
void record_tray_reasons(Harness& h) { h.svc.tray.refresh_tray_menu_after = nullptr; }

// Tray refreshes after a reload or a preferred-configuration change run on the
// blocking pool; wait for them.
std::vector<std::string> tray_reasons(Harness& h, std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto reasons = h.svc.recorded_tray_refreshes();
  while (reasons.size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reasons = h.svc.recorded_tray_refreshes();
  }
  return reasons;
}

// One call and everything it is expected to leave behind, from the state before it on.
void expect_arm(Harness& h, const ArmCase& c) {
  SCOPED_TRACE(c.label);
  ASSERT_TRUE(storage::set_setting("active_config", with_data(c.stored_last)));
  const std::size_t events_before = h.events().size();
  const std::size_t tray_before = h.svc.recorded_tray_refreshes().size();
  EXPECT_EQ(without_timing(h.call(c.method, with_data(c.args))), with_data(c.reply));
  EXPECT_EQ(since(tray_reasons(h, tray_before + c.tray.size()), tray_before), c.tray);
  EXPECT_EQ(since(h.events(), events_before), with_data(c.events));
  EXPECT_EQ(storage::setting("active_config", nullptr).value(), with_data(c.saved.value_or(c.stored_last)));
  const auto record = h.state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  EXPECT_EQ(record, c.active_config ? std::optional<std::string>(with_data(*c.active_config)) : std::nullopt);
}

void save_profile(Harness& h, const char* name, const char* text) {
  const json args = json::array({"local:imported", text, name, nullptr});
  ASSERT_EQ(json::parse(h.call("saveSubscription", args.dump()).substr(3)).value("success", false), true);
}

}  // namespace

// Without a core build: the arms that answer before or without a spawn, and the
// preferred-configuration arms, which never touch the core.
TEST(RuntimeArms, RepliesEventsTrayReasonsAndTheCoreRecordWithoutACore) {
  {
    Harness setup;
    save_profile(setup, "Work", "rules:\n  - MATCH,DIRECT\n");
  }
  ASSERT_TRUE(base::fs_util::write_file_atomic(fs::path(data_dir()) / "plain.yaml", "rules: []\n", 0600));
  const std::vector<ArmCase> cases = {
      {"stop with no core running",
       "stopMihomo",
       "[]",
       nullptr,
       R"(ok:{"success":true})",
       {"mihomo-stopped 0"},
       {"stopMihomo"},
       {}},
      {"start error passes on as the call's error",
       "startMihomo",
       R"(["quorvi-db://Work.yaml"])",
       nullptr,
       kNoCoreBuild,
       {},
       {},
       {}},
      {"restart whose start fails", "restartService", "[]", kWork, kNoCoreBuild, {}, {}, {}},
      {"reload with a blank stored configuration",
       "reload-mihomo-config",
       "[]",
       "",
       R"(ok:{"error":"配置文件路径为空，无法热重载","success":false})",
       {},
       {"reloadMihomoConfig"},
       {}},
      {"reload with the stored configuration while no core runs",
       "reloadMihomoConfig",
       "[]",
       " quorvi-db://Work.yaml ",
       R"(ok:{"error":"内核服务未运行，无法热重载配置","success":false})",
       {},
       {"reloadMihomoConfig"},
       {}},
      {"preferred blank",
       "setPreferredConfig",
       R"(["  "])",
       nullptr,
       R"(ok:{"error":"配置文件路径不能为空","success":false})",
       {},
       {},
       {}},
      {"preferred unreadable",
       "setPreferredConfig",
       R"(["/p/missing.yaml"])",
       nullptr,
       R"(ok:{"error":"配置文件不存在或无法读取: 配置不存在","success":false})",
       {},
       {},
       {}},
      {"preferred by the exported copy of a profile",
       "saveLastConfig",
       R"([" {copy} "])",
       nullptr,
       R"(ok:{"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","success":true})",
       {kWorkChanged},
       {"setPreferredConfig"},
       kWork,
       kWork},
      {"preferred path that names no profile",
       "setPreferredConfig",
       R"(["{data}/plain.yaml"])",
       nullptr,
       R"(ok:{"filePath":"{data}/plain.yaml","path":"{data}/plain.yaml","success":true})",
       {R"(active-config-changed "{data}/plain.yaml")"},
       {"setPreferredConfig"},
       "{data}/plain.yaml",
       "{data}/plain.yaml"},
      {"active configuration from the profile store",
       "getActiveConfig",
       "[]",
       kWork,
       R"(ok:"quorvi-db://Work.yaml")",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    Harness h;
    record_tray_reasons(h);
    expect_arm(h, c);
  }
}

TEST(RuntimeArms, NoActiveConfigurationAndNoStartUpOneAnswersNull) {
  Harness h;
  record_tray_reasons(h);
  // The start-up configuration falls back to writing a minimal one; a folder in its
  // place makes that write fail too.
  const fs::path blocker = storage::config_dir().value() / profiles::kMinimalConfigName;
  fs::create_directories(blocker / "inside");
  expect_arm(h, {"nothing to answer", "getActiveConfig", "[]", nullptr, "ok:null", {}, {}, {}});
}

// With the fake core as the core build: the arms whose start, restart, reload and stop
// reach a running core, in one application handle as the page would drive them.
TEST(RuntimeArms, StartRestartReloadAndStopWithTheFakeCore) {
  install_fake_core();
  FakeCoreScript script(json{{"run", {{"mixed_port", -1}}}});
  for (const auto& [k, v] : script.env()) ::setenv(k.c_str(), v->c_str(), 1);
  (void)storage::startup::run_start_routine();
  Harness h(true);
  record_tray_reasons(h);
  struct ExitCleanup {
    Harness& h;
    ~ExitCleanup() { wiring::app_exit::cleanup_on_exit(h.app); }
  } cleanup{h};
  const std::size_t before_saves = h.svc.recorded_tray_refreshes().size();
  save_profile(h, "Work", "rules:\n  - MATCH,DIRECT\n");
  save_profile(h, "Bad", "x-bad: 1\n");
  // Each save refreshes the tray on the blocking pool: both are recorded before a case
  // counts its own.
  ASSERT_EQ(since(tray_reasons(h, before_saves + 2), before_saves),
            (std::vector<std::string>{"saveSubscription", "saveSubscription"}));

  expect_arm(h, {"start with a non-text path starts the start-up configuration",
                 "startMihomo",
                 "[5]",
                 nullptr,
                 kStartedWork,
                 {kWorkChanged},
                 {"startMihomo"},
                 kWork,
                 kWork});
  expect_arm(h, {"restart with the stored configuration",
                 "restartService",
                 "[]",
                 kWork,
                 kStartedWork,
                 {kWorkChanged, R"(service-restarted {"success":true})"},
                 {"restartService"},
                 kWork});
  expect_arm(
      h,
      {"reload with the stored configuration",
       "reloadMihomoConfig",
       "[]",
       kWork,
       R"(ok:{"filePath":"quorvi-db://Work.yaml","message":"配置已热重载","path":"quorvi-db://Work.yaml","reloaded":true,"success":true})",
       {kWorkChanged},
       {"reloadMihomoConfig"},
       kWork});

  script.set(json{{"run", {{"mixed_port", -1}}},
                  {"test", {{"reject", {{"when_keys", {"x-bad"}}, {"stdout", "line 3: bad"}}}}}});
  expect_arm(
      h,
      {"restart reports the start's error",
       "restart-service",
       R"(["quorvi-db://Bad.yaml"])",
       kWork,
       R"(ok:{"configError":true,"error":"配置验证失败: line 3: bad","errorKind":"invalid-config","success":false,"validation":{"kind":"invalid-config","message":"配置验证失败: line 3: bad"}})",
       {R"(service-restarted {"error":"配置验证失败: line 3: bad","success":false})"},
       {"restartService"},
       kWork});

  expect_arm(
      h, {"stop", "stopMihomo", "[]", kWork, R"(ok:{"success":true})", {"mihomo-stopped 0"}, {"stopMihomo"}, kWork});
  EXPECT_EQ(h.call("isMihomoRunning"), "ok:false");
}

TEST(RuntimeArms, LanguageSettingRefreshesTheTrayOnlyForTheExactKey) {
  Harness h;
  record_tray_reasons(h);
  EXPECT_EQ(h.call("setSetting", R"(["language","en"])"), R"(ok:{"success":true})");
  EXPECT_EQ(h.call("setSetting", R"([" language","zh"])"), R"(ok:{"success":true})");
  EXPECT_EQ(h.svc.recorded_tray_refreshes(), std::vector<std::string>{"language"});
}

TEST(RuntimeArms, SettingsDispatcherRefusesNamesOutsideItsFamily) {
  Harness h;
  record_tray_reasons(h);
  auto r = desktop::settings_commands::dispatch_compat_call(h.app, "GetSetting", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported settings method: GetSetting");
}
