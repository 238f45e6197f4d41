/*
 * Switches the system proxy and TUN mode, saves their options, and grants or revokes the privilege
 * that TUN needs on the core file. The settings store is the state the calls share: a TUN toggle
 * first stores the wanted value on the blocking pool, then asks the lifecycle code to apply it to
 * the core. Privilege changes run setcap or chmod through pkexec. A TUN enable that was stored as
 * pending is taken up at launch, and calls about a helper service get fixed replies.
 */
#include "core/tun_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "core/process.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "core/service.hpp"
#include "core/core_commands.hpp"
#include "base/fs_util.hpp"
#include "desktop/platform.hpp"
#include "runconf/runtime_config.hpp"
#include "app/services.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "core/running_state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::core::tun_service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Set only by the test hook, before any command runs.
std::optional<ToolTable> g_tools;

constexpr std::string_view kTunEnabledKey = "tunModeEnabled";
// A note that a grant was made: set to true after a grant, to false by a revoke or an explicit
// delete. The permission check does not read it and examines the core file instead.
constexpr std::string_view kElevateTaskKey = "tunElevateTask";
constexpr std::string_view kElevationModeKey = "tunElevationMode";
// Cleared when TUN is turned off, and at launch before the resume begins.
constexpr std::string_view kPendingKey = "pendingTunEnable";
constexpr std::string_view kTunConfigKey = "tunConfig";

// The stored boolean (false when it is not one), or the store's error.
Result<bool> stored_flag(std::string_view key) {
  // The fallback covers a setting that was never stored, and a value of another type, such as the
  // text "true", reads as false. Only a failing store gives an error.
  auto value = storage::setting(key, false);
  if (!value) return fail(std::move(value.error()));
  return value->is_boolean() && value->get<bool>();
}

json failure(std::string_view error) { return json{{"error", std::string(error)}, {"success", false}}; }

// The core a start would run, as its canonical path, when that is a regular file.
std::optional<fs::path> canonical_core_file() {
  auto found = core::core_commands::find_mihomo_executable();
  if (!found) return std::nullopt;
  std::error_code ec;
  // Capabilities belong to the file and not to a link that points at it, so links are resolved
  // before the path is handed to setcap.
  fs::path canonical = fs::canonical(*found, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
  return canonical;
}

bool run_succeeded(const std::vector<std::string>& argv, core::process::Output output) {
  // A tool that could not be started and one that ended with a non-zero status look the same to
  // the caller. A dismissed pkexec prompt falls under the second case.
  auto run = core::process::run_tool(argv, output);
  return run && run->exit_status == 0;
}

}  // namespace

// The first folder that holds a regular, executable file of this name wins. Without a match the
// result still names a path in the first folder, so the failure shows up when the tool is started:
// with folders {"/usr/bin", "/bin"} and no setcap in either, it is "/usr/bin/setcap". An empty
// folder list gives back the bare name.
std::string locate_tool(std::string_view name, std::span<const std::string_view> folders) {
  for (std::string_view folder : folders) {
    const fs::path candidate = fs::path(folder) / name;
    struct stat st {};
    // access alone would accept a directory, which normally has its execute bit set, so the file
    // type is tested too. stat follows links, so a link to a regular file passes.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return folders.empty() ? std::string(name) : (fs::path(folders.front()) / name).string();
}

const ToolTable& tool_table() {
  if (g_tools) return *g_tools;
  // Looked up at the first call and kept until the process ends, so a tool that later appears
  // outside the first folder stays unnoticed until the next start. The language guarantees a
  // single initialisation even when several pool threads arrive here at once.
  static const ToolTable system{locate_tool("pkexec"), locate_tool("setcap"), locate_tool("getcap"),
                                locate_tool("chmod")};
  return system;
}

#if QUORVI_TEST_HOOKS
// The paths are built without checking that the files exist, so a tool left out of the folder
// fails only when it is run.
void use_tool_folder_for_tests(const fs::path& folder) {
  g_tools = ToolTable{(folder / "pkexec").string(), (folder / "setcap").string(), (folder / "getcap").string(),
                      (folder / "chmod").string()};
}
#endif

// --- Capability grants -----------------------------------------------------------

json check_linux_core_permission() {
  auto found = core::core_commands::find_mihomo_executable();
  // A missing core still gives a successful reply: the question was answered, and the reason
  // stands in the details.
  if (!found) return app::compat::success(json{{"hasPermission", false}, {"details", {{"reason", "kernel_missing"}}}});
  std::error_code ec;
  fs::path path = fs::canonical(*found, ec);
  // Keeps the path as it was found, so the reply can still name the file when its links cannot be
  // resolved.
  if (ec) path = *found;
  const std::string text = base::fs_util::path_string(path);

  auto cap = core::process::run_tool({tool_table().getcap, text}, core::process::Output::capture);
  // getcap also ends with status 0 for a file that has no capabilities, so the status alone proves
  // nothing and the output is searched for the name.
  const bool has_cap =
      cap && cap->exit_status == 0 && base::text_util::ascii_lower(cap->out).find("cap_net_admin") != std::string::npos;
  struct stat st {};
  const bool have_meta = ::stat(path.c_str(), &st) == 0;
  const bool is_setuid = have_meta && (st.st_mode & S_ISUID) != 0;
  // Without metadata the uid is reported as 0, the same number as root's, so the permission below
  // also requires have_meta.
  const unsigned uid = have_meta ? st.st_uid : 0;
  // Either form of privilege is enough, but setuid counts only with root as the owner. Mode 4755
  // owned by uid 0 passes; the same mode owned by uid 1000 does not, because the core would then
  // run as that user and gain nothing.
  const bool permitted = has_cap || (have_meta && is_setuid && uid == 0);
  json details{{"path", text}, {"hasCap", has_cap}, {"uid", uid}, {"isSetuid", is_setuid}};
  return app::compat::success(json{{"hasPermission", permitted}, {"details", std::move(details)}});
}

// A missing core or a refused authorisation is a normal reply with `success` false, while a store
// error fails the call. The flag is written after the tool has succeeded, so a refused prompt
// leaves it unchanged.
Result<json> grant_linux_tun_permissions() {
  const auto core = canonical_core_file();
  if (!core) return failure("未找到内核文件");
  const std::string text = base::fs_util::path_string(*core);
  const ToolTable& tools = tool_table();
  // Waits for as long as the prompt stays open, since run_tool has no time limit. That is why this
  // must run on the blocking pool.
  if (!run_succeeded({tools.pkexec, tools.setcap, std::string(kCapabilitySet), text}, core::process::Output::discard)) {
    return failure("授权失败，请重试");
  }
  if (auto stored = storage::set_setting(kElevateTaskKey, true); !stored) return fail(std::move(stored.error()));
  return app::compat::success(json{{"message", "Kernel authorized"}, {"path", text}, {"needRestart", false}});
}

Result<json> revoke_linux_core_permission() {
  const auto core = canonical_core_file();
  if (!core) {
    // There is no file to take a privilege from, so only the flag is cleared, and the call
    // succeeds with `deleted` false.
    if (auto stored = storage::set_setting(kElevateTaskKey, false); !stored) return fail(std::move(stored.error()));
    return app::compat::success(json{{"deleted", false}, {"message", "未找到内核文件"}});
  }
  const std::string text = base::fs_util::path_string(*core);
  const ToolTable& tools = tool_table();
  // The two commands undo the two forms of privilege that the check accepts: setcap -r removes the
  // capabilities, chmod a-s the setuid and setgid bits. The second runs only when the first fails,
  // so one call can start pkexec twice, and one success is enough.
  if (!run_succeeded({tools.pkexec, tools.setcap, "-r", text}, core::process::Output::discard) &&
      !run_succeeded({tools.pkexec, tools.chmod, "a-s", text}, core::process::Output::inherit)) {
    return failure("撤销授权失败，请重试");
  }
  if (auto stored = storage::set_setting(kElevateTaskKey, false); !stored) return fail(std::move(stored.error()));
  return app::compat::success(json{{"deleted", true}, {"message", "已撤销 Linux TUN 内核授权"}, {"path", text}});
}

// A failed read and a value that is not text both give "service", so callers have no error to
// handle.
std::string windows_tun_elevation_mode() {
  auto value = storage::setting(kElevationModeKey, "service");
  if (value && value->is_string()) return value->get<std::string>();
  return "service";
}

// --- The family --------------------------------------------------------------------

namespace {

void refresh_tray_later(App& app, std::string reason) {
  // The job can run after this function has returned: `reason` is moved into it, while `app` is
  // held by reference and must outlive it.
  app.runtime().spawn_blocking([&app, reason = std::move(reason)] { services(app).refresh_tray(app, reason); },
                               "tray refresh");
}

// toggleSystemProxy: enabling needs a running core; the reply is the switch's status
// with `requested`, marked failed (and the stored preference corrected) when the
// switch did not reach the requested state.
Task<Result<Reply>> toggle_system_proxy(App& app, const json& args) {
  // Anything but a boolean true counts as a request to disable. The array test comes first because
  // indexing another type by number would throw.
  const bool requested = args.is_array() && !args.empty() && args[0].is_boolean() && args[0].get<bool>();
  struct Outcome {
    json reply;
    bool switched = false;  // the switch was asked: an event went out, the tray follows
  };
  // Disabling skips this check, so a proxy setting that points at a stopped core can still be
  // turned off.
  if (requested &&
      !co_await app.runtime().run_blocking([&app] { return core::running_state::sync_core_running_state(app); })) {
    co_return Reply(json{{"success", false}, {"enabled", false}, {"error", "内核服务未运行，无法启用系统代理"}});
  }
  // The proxy variables change on the main thread (see net/proxy_env).
  if (auto set = co_await desktop::platform::switch_system_proxy(app, requested, true); !set) {
    co_return fail(std::move(set.error()));
  }
  auto outcome = co_await app.runtime().run_blocking([&app, requested]() -> Result<Outcome> {
    // Read back after the switch, because a switch that reported no error may still not have
    // reached the requested state.
    json status = desktop::platform::system_proxy_status(app);
    // A status that is not an object cannot take the extra fields. It is returned as it came, and
    // the event carries the requested state in place of an observed one.
    if (!status.is_object()) {
      app.emit(app::events::kProxyStatus, json(requested));
      return Outcome{std::move(status), true};
    }
    const auto enabled = status.find("enabled");
    const bool actual = enabled != status.end() && enabled->is_boolean() && enabled->get<bool>();
    status["requested"] = requested;
    // When enabling is requested and the status reads `enabled` false, the reply gets `requested`
    // true and `success` false, and the preference is stored as false. An error in the status
    // fails the reply even when both states agree, and its text is kept.
    if (actual != requested || status.contains("error")) {
      status["success"] = false;
      if (!status.contains("error")) status["error"] = "系统代理状态未切换到目标值";
      if (auto stored = storage::set_setting("systemProxyEnabled", actual); !stored)
        return fail(std::move(stored.error()));
    }
    app.emit(app::events::kProxyStatus, json(actual));
    return Outcome{std::move(status), true};
  });
  if (!outcome) co_return fail(std::move(outcome.error()));
  if (outcome->switched) refresh_tray_later(app, "toggleSystemProxy");
  co_return Reply(std::move(outcome->reply));
}

// toggleTunMode: the permission check gates an enable; the stored state changes before
// the runtime change makes it take effect.
Task<Result<Reply>> toggle_tun_mode(app::compat::CompatCall& call) {
  App& app = call.app;
  const bool wanted = !call.args.empty() && call.args[0].is_boolean() && call.args[0].get<bool>();
  struct Before {
    // Read before any write, because it is put back when permission is missing and is also passed
    // to the runtime change.
    bool previous = false;
    bool permitted = false;
  };
  auto before = co_await app.runtime().run_blocking([wanted]() -> Result<Before> {
    auto previous = stored_flag(kTunEnabledKey);
    if (!previous) return fail(std::move(previous.error()));
    Before out{*previous, false};
    // Turning TUN off needs no privilege. Dropping the pending flag as well keeps the next launch
    // from turning it on again.
    if (!wanted) {
      if (auto r = storage::set_setting(kPendingKey, false); !r) return fail(std::move(r.error()));
      if (auto r = storage::set_setting(kTunEnabledKey, false); !r) return fail(std::move(r.error()));
      return out;
    }
    const json check = check_linux_core_permission();
    // Comparing with json(true) makes an absent or non-boolean field count as not permitted.
    out.permitted = check.value("hasPermission", json(false)) == json(true);
    if (out.permitted) {
      // Comes before the flag, so a failure here ends the call with the stored TUN state
      // unchanged.
      if (auto r = runconf::runtime_config::ensure_tun_dns_defaults(); !r) return fail(std::move(r.error()));
      if (auto r = storage::set_setting(kTunEnabledKey, true); !r) return fail(std::move(r.error()));
    } else if (auto r = storage::set_setting(kTunEnabledKey, out.previous); !r) {
      return fail(std::move(r.error()));
    }
    return out;
  });
  if (!before) co_return fail(std::move(before.error()));
  // Nothing was switched, so the event and the reply carry the earlier state. With TUN off before,
  // the event is false and the reply has `enabled` false and `needsAuth` true.
  if (wanted && !before->permitted) {
    app.emit(app::events::kTunStatus, json(before->previous));
    refresh_tray_later(app, "toggleTunMode");
    co_return Reply(json{{"success", false},
                         {"enabled", before->previous},
                         {"pending", false},
                         {"restarted", false},
                         {"needsAuth", true},
                         {"error", "缺少必要权限，请先进行授权"}});
  }
  auto changed = co_await core::core_lifecycle_commands::apply_tun_runtime_change(app, call.window, call.state, wanted,
                                                                                  before->previous, true);
  if (!changed) co_return fail(std::move(changed.error()));
  refresh_tray_later(app, "toggleTunMode");
  co_return Reply(std::move(*changed));
}

// saveTunConfig: stores the options; with TUN on, a running core is restarted on them.
Task<Result<Reply>> save_tun_config(app::compat::CompatCall& call) {
  App& app = call.app;
  // A call without arguments stores the default options, which amounts to a reset.
  const json config = call.args.empty() ? runconf::runtime_config::default_tun_config() : call.args[0];
  auto on = co_await app.runtime().run_blocking([&config]() -> Result<bool> {
    if (auto r = storage::set_setting(kTunConfigKey, config); !r) return fail(std::move(r.error()));
    auto enabled = stored_flag(kTunEnabledKey);
    // Passes on a read error as well as a plain false. The options are stored by now, and with TUN
    // off the DNS defaults are not needed.
    if (!enabled || !*enabled) return enabled;
    if (auto r = runconf::runtime_config::ensure_tun_dns_defaults(); !r) return fail(std::move(r.error()));
    return true;
  });
  if (!on) co_return fail(std::move(on.error()));
  if (!*on) {
    refresh_tray_later(app, "saveTunConfig");
    co_return Reply(app::compat::success(
        json{{"enabled", false}, {"pending", false}, {"restarted", false}, {"message", "TUN 配置已保存"}}));
  }
  // TUN was on and stays on, so the wanted and the earlier state are both true; only the options
  // differ.
  auto changed =
      co_await core::core_lifecycle_commands::apply_tun_runtime_change(app, call.window, call.state, true, true, false);
  if (!changed) co_return fail(std::move(changed.error()));
  refresh_tray_later(app, "saveTunConfig");
  co_return Reply(std::move(*changed));
}

// saveProxySettings: core options a running core must pick up restart it.
Task<Result<Reply>> save_proxy_settings(app::compat::CompatCall& call) {
  App& app = call.app;
  const json settings = call.args.empty() ? json::object() : call.args[0];
  auto restart = co_await app.runtime().run_blocking(
      [&settings] { return runconf::runtime_config::save_proxy_settings(settings); });
  if (!restart) co_return fail(std::move(restart.error()));
  if (!*restart) co_return Reply(app::compat::success(json{{"message", "Settings saved"}}));
  auto applied = co_await core::core_lifecycle_commands::apply_saved_config(app, call.window, call.state, "proxy");
  if (!applied) co_return fail(std::move(applied.error()));
  co_return Reply(std::move(*applied));
}

// The resume's steps after the wait; every outcome is told on standard error.
Task<void> resume_pending_tun(App& app) {
  co_await sleep_for(std::chrono::milliseconds(1800));
  // Tested after the wait and not before it, because the runtime change below is made on behalf of
  // this window. The pending flag is already cleared at this point, so giving up here is final.
  if (!app.has_window("main")) {
    std::fprintf(stderr, "[TUN] pendingTunEnable: main window unavailable, aborting resume\n");
    co_return;
  }
  auto persisted = co_await app.runtime().run_blocking([] {
    // Only printed, and the resume goes on; in toggle_tun_mode the same failure ends the call.
    if (auto dns = runconf::runtime_config::ensure_tun_dns_defaults(); !dns) {
      std::fprintf(stderr, "[TUN] pendingTunEnable: ensure_tun_dns_defaults failed: %s\n", dns.error().c_str());
    }
    return storage::set_setting(kTunEnabledKey, true);
  });
  if (!persisted) {
    std::fprintf(stderr, "[TUN] pendingTunEnable: failed to persist tunModeEnabled: %s\n", persisted.error().c_str());
    co_return;
  }
  // Passed as a change from off to on, although the setting was stored as true just above.
  auto changed =
      co_await core::core_lifecycle_commands::apply_tun_runtime_change(app, "main", app_state(app), true, false, true);
  // A failed call is told apart from a reply that reports failure, and only the former also emits
  // the restart event. A reply without `success` counts as a success, because the default json()
  // is null and so differs from false.
  if (!changed) {
    std::fprintf(stderr, "[TUN] pendingTunEnable: apply error: %s\n", changed.error().c_str());
    app.emit(app::events::kTunStatus, json(false));
    app.emit(app::events::kServiceRestarted, json{{"success", false}, {"error", "TUN 恢复失败: " + changed.error()}});
  } else if (changed->is_object() && changed->value("success", json()) == json(false)) {
    const auto error = changed->find("error");
    const std::string text =
        error != changed->end() && error->is_string() ? error->get<std::string>() : "unknown error";
    std::fprintf(stderr, "[TUN] pendingTunEnable: apply failed: %s\n", text.c_str());
    app.emit(app::events::kTunStatus, json(false));
  } else {
    std::fprintf(stderr, "[TUN] pendingTunEnable: TUN re-enabled after elevation\n");
    app.emit(app::events::kTunStatus, json(true));
  }
  refresh_tray_later(app, "pendingTunEnable");
}

}  // namespace

void schedule_pending_tun_enable(App& app) {
  // The set-up hook runs on the main thread: the settings are read on the pool.
  app.runtime().spawn_blocking(
      [&app] {
        auto pending = storage::setting(kPendingKey, false);
        // A failed read or a value of another type is treated like no pending request.
        if (!pending || !pending->is_boolean() || !pending->get<bool>()) return;
        (void)storage::set_setting(kPendingKey, false);  // a failing resume is not retried next launch
        // The resume begins with a wait, so it is started as a coroutine of its own and this pool
        // thread is free again at once.
        app.runtime().spawn(resume_pending_tun(app), "pending TUN resume");
      },
      "pending TUN check");
}

namespace {

using app::compat::blocking;
using app::compat::CompatCall;

Result<json> get_tun_status(CompatCall&) {
  auto on = stored_flag(kTunEnabledKey);
  if (!on) return fail(std::move(on.error()));
  return json(*on);
}

Result<json> check_elevate_task(CompatCall&) {
  auto on = stored_flag(kElevateTaskKey);
  if (!on) return fail(std::move(on.error()));
  return json(*on);
}

// Clears only the stored note of the grant. The privilege on the core file stays until
// revoke_linux_core_permission takes it away.
Result<json> delete_elevate_task(CompatCall&) {
  if (auto stored = storage::set_setting(kElevateTaskKey, false); !stored) return fail(std::move(stored.error()));
  return app::compat::success(json{{"deleted", true}});
}

Result<json> check_core_permission(CompatCall&) { return check_linux_core_permission(); }
Result<json> grant_tun_permissions(CompatCall&) { return grant_linux_tun_permissions(); }
Result<json> revoke_core_permission(CompatCall&) { return revoke_linux_core_permission(); }

Result<json> get_tun_elevation_mode(CompatCall&) {
  return app::compat::success(json{{"mode", windows_tun_elevation_mode()}});
}

Result<json> set_tun_elevation_mode(CompatCall& call) {
  // A missing argument stores "service", the same value that windows_tun_elevation_mode falls back
  // to.
  const std::string mode = app::compat::arg_string(call.args, 0).value_or("service");
  if (auto stored = storage::set_setting(kElevationModeKey, mode); !stored) return fail(std::move(stored.error()));
  return app::compat::success(json::object());
}

// Serves serviceIsRunning as well, whose caller therefore gets the whole status object and not a
// bare boolean.
Task<Result<Reply>> service_status(CompatCall&) {
  co_return Reply(app::compat::success(core::service::unsupported_service_status_payload()));
}

// The helper service does not exist on this platform.
Task<Result<Reply>> windows_service_command(CompatCall&) {
  // Sent as a reply with `success` false, so the call itself does not fail.
  co_return Reply(failure(core::service::kWindowsServiceUnsupported));
}

Result<json> get_proxy_config(CompatCall&) {
  // Read once, so that the port at the top level and its copy under `data` cannot differ within
  // one reply.
  const json port = runconf::runtime_config::mihomo_mixed_port();
  return app::compat::success(
      json{{"host", "127.0.0.1"}, {"port", port}, {"data", {{"host", "127.0.0.1"}, {"port", port}}}});
}

// Not a coroutine itself: it returns the inner task, whose references point at parts of `call`, so
// `call` must live until that task is done.
Task<Result<Reply>> toggle_system_proxy_method(CompatCall& call) { return toggle_system_proxy(call.app, call.args); }

Result<json> get_tun_config(CompatCall&) {
  // The defaults stand in for options that were never saved, so the reply has a `config` in that
  // case too.
  auto config = storage::setting(kTunConfigKey, runconf::runtime_config::default_tun_config());
  if (!config) return fail(std::move(config.error()));
  return app::compat::success(json{{"config", std::move(*config)}});
}

Result<json> get_proxy_settings(CompatCall&) {
  auto view = runconf::runtime_config::user_settings_view();
  if (!view) return fail(std::move(view.error()));
  return app::compat::success(json{{"settings", std::move(*view)}});
}

// Handlers wrapped in blocking<> are plain functions that return their result directly, and
// several of them read the store or wait for a tool. The bare entries are coroutines that move
// such work to the pool themselves. A new synchronous handler needs the wrapper to fit the table.
constexpr app::compat::Method kMethods[] = {
    {"checkCorePermission", blocking<check_core_permission>},
    {"checkElevateTask", blocking<check_elevate_task>},
    {"deleteElevateTask", blocking<delete_elevate_task>},
    {"getProxyConfig", blocking<get_proxy_config>},
    {"getProxySettings", blocking<get_proxy_settings>},
    {"getTunConfig", blocking<get_tun_config>},
    {"getTunElevationMode", blocking<get_tun_elevation_mode>},
    {"getTunServiceStatus", service_status},
    {"getTunStatus", blocking<get_tun_status>},
    {"grantTunPermissions", blocking<grant_tun_permissions>},
    {"installTunService", windows_service_command},
    {"revokeCorePermission", blocking<revoke_core_permission>},
    {"saveProxySettings", save_proxy_settings},
    {"saveTunConfig", save_tun_config},
    {"serviceInstall", windows_service_command},
    {"serviceIsRunning", service_status},
    {"serviceUninstall", windows_service_command},
    {"setTunElevationMode", blocking<set_tun_elevation_mode>},
    {"startTunService", windows_service_command},
    {"stopTunService", windows_service_command},
    {"toggleSystemProxy", toggle_system_proxy_method},
    {"toggleTunMode", toggle_tun_mode},
    {"uninstallTunService", windows_service_command},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"tun_service", kMethods};

}  // namespace

Task<Result<Reply>> dispatch_compat_call(app::compat::CompatCall& call) {
  return app::compat::dispatch(kFamily, call, "Unsupported TUN service method: ");
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::core::tun_service
