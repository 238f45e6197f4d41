// The runtime family's arms against scripted neighbours: replies, events, tray-refresh
// reasons and the core record, case by case.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/harness.hpp"
#include "core/runtime_commands.hpp"
#include "desktop/settings_commands.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "profiles/paths.hpp"

using namespace quorvi;
using namespace quorvi::test;
using nlohmann::json;

namespace {

// What the scripted neighbours answer. The last configuration lives in the real
// settings store (`active_config`), as the profile store keeps it.
struct Script {
  Result<json> start = json{{"success", true}};
  VoidResult stop = {};
  Result<json> reload = json{{"success", true}};
  std::optional<std::string> resolved = std::nullopt;  // what the profile name resolves to
  Result<std::string> content = std::string("mixed-port: 7890\n");
  std::optional<std::string> current_active = std::nullopt;
  Result<std::optional<std::string>> startup = fail("no start-up configuration");
  bool start_throws = false;
};

class Neighbours {
 public:
  Neighbours(Harness& h, Script script) : script_(std::move(script)) {
    auto& core = h.svc.core;
    core.start_mihomo = [this](App&, AppState&, std::string path) -> Task<Result<json>> {
      log("start " + path);
      if (script_.start_throws) throw std::runtime_error("kaput");
      co_return script_.start;
    };
    core.stop_mihomo_process = [this](App&) -> Task<VoidResult> {
      log("stop");
      co_return script_.stop;
    };
    core.reload_mihomo_config = [this](App&, AppState&, std::string path) -> Task<Result<json>> {
      log("reload " + path);
      co_return script_.reload;
    };
    core.startup_mihomo_config = [this](App&) { return script_.startup; };
    auto& profiles = h.svc.profiles;
    profiles.read_last_config = [](App&) -> Result<std::optional<std::string>> {
      auto v = storage::setting("active_config", nullptr);
      if (!v) return fail(v.error());
      if (!v->is_string() || base::text_util::is_blank(v->get<std::string>())) return std::optional<std::string>{};
      return std::optional<std::string>(base::text_util::trim_unicode_whitespace(v->get<std::string>()));
    };
    profiles.save_last_config = [this](App&, const std::string& path) -> VoidResult {
      log("save " + path);
      return storage::set_setting("active_config", path);
    };
    profiles.resolve_subscription_path = [this](App&, const std::string&) -> Result<std::optional<std::string>> {
      return script_.resolved;
    };
    profiles.config_content = [this](App&, const std::string& path) -> Result<std::string> {
      log("read " + path);
      return script_.content;
    };
    profiles.current_active_config = [this](App&, AppState&) { return script_.current_active; };
    profiles.emit_active_config_changed = [](App& app, const std::string& path) {
      app.emit("active-config-changed", path);
    };
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(mutex_);
    return log_;
  }

 private:
  void log(std::string line) {
    std::lock_guard lk(mutex_);
    log_.push_back(std::move(line));
  }
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

struct ArmCase {
  const char* label;
  const char* method;
  const char* args;
  Script script;
  json stored_last;  // written under active_config first (null: none)
  const char* reply;
  std::vector<std::string> events;
  std::vector<std::string> tray;
  std::vector<std::string> calls;
  std::optional<std::string> active_config;
};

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

const char* kPreferred = "quorvi-db://Work.yaml";

}  // namespace

TEST(RuntimeArms, RepliesEventsTrayReasonsAndTheCoreRecord) {
  const std::vector<ArmCase> cases = {
      {"stop succeeds", "stopMihomo", "[]", {}, nullptr, R"(ok:{"success":true})", {"mihomo-stopped 0"},
       {"stopMihomo"}, {"stop"}, {}},
      {"stop fails", "stopMihomo", "[]", {.stop = fail("内核未运行")}, nullptr,
       R"(ok:{"error":"内核未运行","success":false})", {}, {"stopMihomo"}, {"stop"}, {}},
      {"start passes its value on", "startMihomo", R"(["/p/a.yaml"])",
       {.start = json{{"pid", 7}, {"success", true}}}, nullptr, R"(ok:{"pid":7,"success":true})", {}, {"startMihomo"},
       {"start /p/a.yaml"}, {}},
      {"start with a non-text path", "startMihomo", "[5]", {}, nullptr, R"(ok:{"success":true})", {}, {"startMihomo"},
       {"start "}, {}},
      {"start error", "startMihomo", "[]", {.start = fail("no core")}, nullptr, "err:no core", {}, {}, {"start "}, {}},
      {"restart with the stored configuration", "restartService", "[]", {}, " /p/last.yaml ",
       R"(ok:{"success":true})", {R"(service-restarted {"success":true})"}, {"restartService"},
       {"start /p/last.yaml"}, {}},
      {"restart reports the start's error", "restart-service", R"(["/p/b.yaml"])",
       {.start = json{{"error", "端口被占用"}, {"success", false}}}, nullptr, R"(ok:{"error":"端口被占用","success":false})",
       {R"(service-restarted {"error":"端口被占用","success":false})"}, {"restartService"}, {"start /p/b.yaml"}, {}},
      {"restart without success or error", "restartService", "[]", {.start = json{{"success", "yes"}}}, nullptr,
       R"(ok:{"success":"yes"})", {R"(service-restarted {"error":"Failed to restart service","success":false})"},
       {"restartService"}, {"start "}, {}},
      {"restart whose start fails", "restartService", "[]", {.start = fail("no core")}, nullptr, "err:no core", {}, {},
       {"start "}, {}},
      {"reload with the stored configuration", "reloadMihomoConfig", "[]",
       {.reload = json{{"success", true}, {"timing", {{"totalMs", 3}}}}}, "/p/last.yaml",
       R"(ok:{"success":true,"timing":{"totalMs":3}})", {}, {"reloadMihomoConfig"}, {"reload /p/last.yaml"}, {}},
      {"reload error", "reload-mihomo-config", "[]", {.reload = fail("配置文件路径为空，无法热重载")}, "",
       "err:配置文件路径为空，无法热重载", {}, {}, {"reload "}, {}},
      {"preferred blank", "setPreferredConfig", R"(["  "])", {}, nullptr,
       R"(ok:{"error":"配置文件路径不能为空","success":false})", {}, {}, {}, {}},
      {"preferred unreadable", "setPreferredConfig", R"(["/p/missing.yaml"])", {.content = fail("配置不存在")}, nullptr,
       R"(ok:{"error":"配置文件不存在或无法读取: 配置不存在","success":false})", {}, {}, {"read /p/missing.yaml"}, {}},
      {"preferred readable", "saveLastConfig", R"([" Work "])", {.resolved = kPreferred}, nullptr,
       R"(ok:{"filePath":"quorvi-db://Work.yaml","path":"quorvi-db://Work.yaml","success":true})",
       {R"(active-config-changed "quorvi-db://Work.yaml")"}, {"setPreferredConfig"},
       {"read quorvi-db://Work.yaml", "save quorvi-db://Work.yaml"}, kPreferred},
      {"preferred path that names no profile", "setPreferredConfig", R"(["/p/plain.yaml"])", {}, nullptr,
       R"(ok:{"filePath":"/p/plain.yaml","path":"/p/plain.yaml","success":true})",
       {R"(active-config-changed "/p/plain.yaml")"}, {"setPreferredConfig"},
       {"read /p/plain.yaml", "save /p/plain.yaml"}, "/p/plain.yaml"},
      {"active configuration from the profile store", "getActiveConfig", "[]", {.current_active = "/p/now.yaml"},
       nullptr, R"(ok:"/p/now.yaml")", {}, {}, {}, {}},
      {"no active configuration and no start-up one", "getActiveConfig", "[]", {}, nullptr, "ok:null", {}, {}, {}, {}},
      {"an escaping exception names the method", "startMihomo", "[]", {.start_throws = true}, nullptr,
       "err:startMihomo failed: kaput", {}, {}, {"start "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(storage::set_setting("active_config", c.stored_last));
    Harness h;
    Neighbours neighbours(h, c.script);
    EXPECT_EQ(h.call(c.method, c.args), c.reply);
    EXPECT_EQ(tray_reasons(h, c.tray.size()), c.tray);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(neighbours.calls(), c.calls);
    EXPECT_EQ(h.state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; }),
              c.active_config);
  }
}

TEST(RuntimeArms, LanguageSettingRefreshesTheTrayOnlyForTheExactKey) {
  Harness h;
  EXPECT_EQ(h.call("setSetting", R"(["language","en"])"), R"(ok:{"success":true})");
  EXPECT_EQ(h.call("setSetting", R"([" language","zh"])"), R"(ok:{"success":true})");
  EXPECT_EQ(h.svc.recorded_tray_refreshes(), std::vector<std::string>{"language"});
}

TEST(RuntimeArms, SettingsDispatcherRefusesNamesOutsideItsFamily) {
  Harness h;
  auto r = desktop::settings_commands::dispatch_compat_call(h.app, "GetSetting", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported settings method: GetSetting");
}
