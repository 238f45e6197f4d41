#include "core/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/controller.hpp"
#include "core/manager.hpp"
#include "core/process.hpp"
#include "fs_util.hpp"
#include "runtime_commands.hpp"
#include "text_format.hpp"
#include "text_util.hpp"

namespace quorvi::core_lifecycle {

namespace fs = std::filesystem;
using nlohmann::json;

// --- Outcome of a start ------------------------------------------------------------

CoreStartCompletion start_success_completion(const std::string& config_path, bool sidecar) {
  json reply = json::object();
  reply["success"] = true;
  reply["path"] = config_path;
  reply["filePath"] = config_path;
  reply["runningMode"] = sidecar ? "sidecar" : "service";
  return CoreStartCompletion{std::nullopt, std::move(reply), true};
}

CoreStartCompletion start_failure_completion(std::string message) {
  json reply = json::object();
  reply["success"] = false;
  reply["error"] = message;
  return CoreStartCompletion{std::move(message), std::move(reply), false};
}

// --- Spawn ----------------------------------------------------------------------------

using core_process::UniqueFd;

Result<SidecarProcess> start_sidecar_core(const fs::path& exe, const fs::path& data_dir, const fs::path& work_config,
                                          const fs::path& log_file) {
  auto endpoint = core_controller::spawn_endpoint();
  if (!endpoint) return fail(std::move(endpoint.error()));
  (void)::unlink(endpoint->socket_path.c_str());  // a socket left by an earlier core

  if (auto capped = cap_core_log(log_file); !capped) {
    std::fprintf(stderr, "[core-start] capping the core log failed: %s\n", capped.error().c_str());
  }
  UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.get() < 0) return fail(fs_util::os_error_text(errno));
  struct stat st {};
  if (::fstat(log.get(), &st) == 0 && (st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) {
    (void)::fchmod(log.get(), 0600);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(fs_util::os_error_text(errno));
  UniqueFd stdin_read(pipe_fds[0]);
  UniqueFd stdin_write(pipe_fds[1]);

  const std::vector<std::string> argv{exe.string(), "-d", data_dir.string(), "-f", work_config.string(),
                                      endpoint->socket_arg, endpoint->socket_path};
  auto child = core_process::spawn_with_stdio(argv, stdin_read.get(), log.get());
  if (!child) return fail(std::move(child.error()));
  // Our end of stdin closes here (the core reads end-of-file), and so do our copies of
  // the log: the core alone holds it from now on.
  return SidecarProcess{std::move(*endpoint), std::move(*child)};
}

AfterSpawn sidecar_start_after_spawn(CoreManager& manager, SidecarProcess process, const std::string& config_path,
                                     bool synchronised, bool ready, const std::optional<std::string>& sync_error) {
  if (manager.exiting) {
    return AfterSpawn{start_failure_completion(format_text("启动内核失败: {}", kExitingText)), std::move(process.child)};
  }
  if (!synchronised) {
    return AfterSpawn{
        start_failure_completion(format_text("同步内核 IPC 控制通道失败: {}", sync_error.value_or("unknown"))),
        std::move(process.child)};
  }
  manager.begin_sidecar_start(std::move(process.child), std::move(process.endpoint));
  if (!ready) return AfterSpawn{start_failure_completion(std::string(kNotReadyText)), manager.take_sidecar()};
  manager.set_active_config(config_path);
  return AfterSpawn{start_success_completion(config_path, true), std::nullopt};
}

// --- Core log ---------------------------------------------------------------------------

Result<bool> cap_core_log(const fs::path& log, std::uint64_t limit) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(fs_util::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  fs::path old = log;
  old += ".1";
  if (auto copied = fs_util::copy_file_atomic(log, old, 0600); !copied) return fail(std::move(copied.error()));
  if (::truncate(log.c_str(), 0) != 0) return fail(fs_util::os_error_text(errno));
  return true;
}

namespace {

// The one log-capping task of an application, and the log it watches.
struct LogCapState {
  std::mutex mutex;
  fs::path log;
  bool running = false;
};

bool recorded_core_running(AppState& state) {
  return state.with_runtime([](RuntimeState& rt) {
    return rt.core_manager.mode == RunningMode::sidecar && rt.core_manager.child.has_value();
  });
}

Task<void> log_cap_loop(App& app, LogCapState& cap) {
  AppState& state = app_state(app);
  for (;;) {
    co_await sleep_for(kLogCapInterval);
    fs::path log;
    {
      std::lock_guard lk(cap.mutex);
      if (!recorded_core_running(state)) {
        cap.running = false;
        co_return;
      }
      log = cap.log;
    }
    auto capped = co_await app.runtime().run_blocking([&log] { return cap_core_log(log); });
    if (!capped) std::fprintf(stderr, "[core] capping the core log failed: %s\n", capped.error().c_str());
  }
}

}  // namespace

void ensure_log_cap_task(App& app, fs::path log) {
  if (!app.try_state<LogCapState>()) app.manage(std::make_shared<LogCapState>());
  LogCapState& cap = app.state<LogCapState>();  // lives as long as the application
  {
    std::lock_guard lk(cap.mutex);
    cap.log = std::move(log);
    if (cap.running) return;
    cap.running = true;
  }
  app.runtime().spawn(log_cap_loop(app, cap), "core log cap");
}

// --- Stop ---------------------------------------------------------------------------------

namespace {

void stop_core_blocking(App& app, AppState& state) {
  (void)runtime_commands::sync_core_running_state(app);
  auto child = state.with_runtime([](RuntimeState& rt) -> std::optional<ChildProcess> {
    CoreManager& m = rt.core_manager;
    if (m.mode == RunningMode::sidecar) return m.take_sidecar();
    m.mark_not_running();
    return std::nullopt;
  });
  if (child) core_manager::terminate_and_reap(std::move(*child));
  runtime_commands::set_runtime_running_mode(app, RunningMode::notRunning);
}

}  // namespace

Task<void> stop_core_unlocked(App& app, AppState& state) {
  co_await app.runtime().run_blocking([&app, &state] { stop_core_blocking(app, state); });
}

Task<VoidResult> stop_mihomo_process(App& app, AppState& state) {
  auto guard = co_await state.reload_lock.lock();
  co_await stop_core_unlocked(app, state);
  co_return VoidResult{};
}

Task<void> stop_core_for_exit(App& app, AppState& state) {
  co_await app.runtime().run_blocking([&app, &state] {
    (void)runtime_commands::sync_core_running_state(app);
    // Whatever core we hold goes, the running one and one a start still waits for.
    auto children = state.with_runtime([](RuntimeState& rt) {
      CoreManager& m = rt.core_manager;
      m.exiting = true;
      std::vector<ChildProcess> out;
      if (auto running = m.take_sidecar()) out.push_back(std::move(*running));
      if (m.starting_child) out.push_back(std::move(*m.starting_child));
      m.starting_child.reset();
      m.mark_not_running();
      return out;
    });
    for (auto& child : children) core_manager::terminate_and_reap(std::move(child));
    runtime_commands::set_runtime_running_mode(app, RunningMode::notRunning);
  });
}

// --- Hot reload protocol ----------------------------------------------------------------

std::pair<std::string, json> reload_config_request(const fs::path& work_config) {
  json options = json::object();
  options["method"] = "PUT";
  options["headers"] = json{{"Content-Type", "application/json"}};
  options["body"] = json{{"path", fs_util::path_string(work_config)}};
  return {"/configs?force=true", std::move(options)};
}

std::pair<json, bool> complete_reload_from_response(CoreManager& manager, const std::string& path, const json& reply) {
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    manager.set_active_config(path);
    json out = json::object();
    out["success"] = true;
    out["reloaded"] = true;
    out["path"] = path;
    out["filePath"] = path;
    out["message"] = "配置已热重载";
    return {std::move(out), true};
  }
  std::string error = "内核热重载失败";
  const auto text = reply.is_object() ? reply.find("text") : reply.end();
  if (reply.is_object() && text != reply.end() && text->is_string() &&
      !text_util::is_blank(text->get_ref<const std::string&>())) {
    error = text->get<std::string>();
  }
  json out = json::object();
  out["success"] = false;
  out["reloaded"] = false;
  out["error"] = std::move(error);
  return {std::move(out), false};
}

}  // namespace quorvi::core_lifecycle
