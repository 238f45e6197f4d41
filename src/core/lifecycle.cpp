/*
 * Starts, stops and hot-reloads the core process and keeps its log within a limit. A start runs in
 * stages under the reload lock: prepare a context, stop the old core, spawn and park the new one,
 * wait until its controller answers, then record it as running or end it. The core manager inside
 * `RuntimeState` is reached through short holds of the runtime lock, while file, settings and
 * process work goes to the blocking pool. A reload keeps the process and sends it the path of a
 * new working file. The exit clean-up takes no reload lock: it marks the manager as exiting, and a
 * start under way checks that mark.
 */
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

#include "app/events.hpp"
#include "core/config.hpp"
#include "core/controller.hpp"
#include "core/identity.hpp"
#include "core/manager.hpp"
#include "core/process.hpp"
#include "core/service.hpp"
#include "core/core_commands.hpp"
#include "core/core_lifecycle_commands.hpp"
#include "base/fs_util.hpp"
#include "controller/mihomo_transport.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "storage/resources.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "core/running_state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::core::lifecycle {

namespace fs = std::filesystem;
using nlohmann::json;

// --- Outcome of a start ------------------------------------------------------------

CoreStartCompletion start_success_completion(const std::string& config_path, bool sidecar) {
  // The path goes out under both `path` and `filePath`, always with the same value.
  json reply = json::object();
  reply["success"] = true;
  reply["path"] = config_path;
  reply["filePath"] = config_path;
  reply["runningMode"] = sidecar ? "sidecar" : "service";
  return CoreStartCompletion{std::nullopt, std::move(reply), true};
}

// The text is copied into the reply first and moved into the completion last; the other way round
// the reply would get a moved-from text.
CoreStartCompletion start_failure_completion(std::string message) {
  json reply = json::object();
  reply["success"] = false;
  reply["error"] = message;
  return CoreStartCompletion{std::move(message), std::move(reply), false};
}

// --- Preparation ---------------------------------------------------------------------

PrepResult prepare_core_start_context_with_deps(const CoreStartPrepDeps& deps, const std::string& requested) {
  // Failures have two forms: a plain message, which the start returns as an error, and a ready
  // JSON reply, used when the runtime configuration cannot be prepared.
  const auto message = [](std::string text) { return std::unexpected(PrepFailure{std::nullopt, std::move(text)}); };
  auto config_path = deps.resolve_config_path(requested);
  if (!config_path) return message(std::move(config_path.error()));
  // Readability is checked before the executable is looked for, so an unreadable profile is
  // reported even when no core is installed. The working file comes later because it needs both
  // the path and the executable.
  if (auto readable = deps.ensure_config_readable(*config_path); !readable) return message(std::move(readable.error()));
  auto executable = core::core_commands::find_mihomo_executable();
  if (!executable) return message(std::move(executable.error()));
  auto work_config = deps.prepare_runtime_config(*config_path, *executable);
  if (!work_config) return std::unexpected(PrepFailure{std::move(work_config.error()), {}});
  auto data_dir = storage::resources::mihomo_dir();
  if (!data_dir) return message(std::move(data_dir.error()));

  CoreStartContext context;
  context.config_path = std::move(*config_path);
  context.executable = std::move(*executable);
  context.paths.work_config = std::move(*work_config);
  // Built from `*data_dir` before the next line moves the directory away; swapped, it would start
  // from a moved-from path.
  context.paths.log_file = *data_dir / core::identity::core_log_file_name();
  context.paths.data_dir = std::move(*data_dir);
  if (core::service::should_start_core_by_service()) {
    auto service = deps.service_compatible_executable(context.executable);
    if (!service) return message(std::move(service.error()));
    context.service_executable = std::move(*service);
    context.use_sidecar = false;
  }
  return context;
}

// The steps are passed as functions so that the preparation can run with others in their place.
// The first one holds `app` by reference, so the set must not outlive the application.
CoreStartPrepDeps app_core_start_prep_deps(App& app) {
  CoreStartPrepDeps deps;
  deps.resolve_config_path = [&app](const std::string& requested) -> Result<std::string> {
    const std::string trimmed(base::text_util::trim_unicode_whitespace(requested));
    if (trimmed.empty()) return core::core_lifecycle_commands::startup_mihomo_config(app);
    auto resolved = profiles::resolve_subscription_path(trimmed);
    if (!resolved) return fail(std::move(resolved.error()));
    // A text that resolves to no stored profile is used as a path as it stands.
    return resolved->value_or(trimmed);
  };
  deps.ensure_config_readable = [](const std::string& path) -> VoidResult {
    if (auto content = profiles::config_content(path); !content) {
      return fail("配置文件不存在或无法解密: " + content.error());
    }
    return {};
  };
  deps.prepare_runtime_config = [](const std::string& path,
                                   const fs::path& executable) -> std::expected<fs::path, json> {
    auto prepared = core::config::prepare_runtime_config(path, executable);
    // Turned into its JSON reply here, which is how the preparation tells a configuration error
    // from a plain message.
    if (!prepared) return std::unexpected(core::config::runtime_config_error_response(prepared.error()));
    return std::move(*prepared);
  };
  deps.service_compatible_executable = [](const fs::path& executable) -> Result<fs::path> {
    // Asked only so that a cores folder that cannot be had ends the preparation; the executable is
    // returned unchanged.
    auto cores = core::core_commands::cores_dir();
    if (!cores) return fail(std::move(cores.error()));
    return executable;
  };
  return deps;
}

PrepResult prepare_core_start_context(App& app, const std::string& requested) {
  auto prepared = prepare_core_start_context_with_deps(app_core_start_prep_deps(app), requested);
  // The failure for having no usable configuration is recognised by its wording and becomes a
  // reply with `success` false instead of an error. Whoever changes that wording at its source
  // must change it here too.
  if (!prepared && !prepared.error().reply &&
      prepared.error().message.find("没有可用的配置文件") != std::string::npos) {
    prepared.error().reply = start_failure_completion(prepared.error().message).reply;
  }
  return prepared;
}

// --- Spawn ----------------------------------------------------------------------------

using core::process::UniqueFd;

Result<SidecarSpawn> prepare_sidecar_spawn(const fs::path& exe, const fs::path& data_dir, const fs::path& work_config,
                                           const fs::path& log_file) {
  // The endpoint comes first because its socket path identifies both the earlier core to stop and
  // the leftover file to remove. The file must be gone before the new core binds the same path.
  auto endpoint = core::controller::spawn_endpoint();
  if (!endpoint) return fail(std::move(endpoint.error()));
  // A core that outlived an earlier run would keep the mixed port beside ours.
  (void)core::manager::stop_earlier_core(endpoint->socket_path);
  (void)::unlink(endpoint->socket_path.c_str());  // a socket left by an earlier core

  // Done before the new core gets its descriptor. A failure costs only the cap, not the start.
  if (auto capped = cap_core_log(log_file); !capped) {
    std::fprintf(stderr, "[core-start] capping the core log failed: %s\n", capped.error().c_str());
  }
  // O_APPEND sends each write to the current end of the file, so after `cap_core_log` empties the
  // log the core goes on from the start. Without it the core would keep its old offset and leave a
  // hole before the next line.
  UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.get() < 0) return fail(base::fs_util::os_error_text(errno));
  struct stat st {};
  // The mode given to `open` applies only to a file it creates, so an existing log of this user is
  // narrowed to 0600 here. A failure is ignored.
  if (::fstat(log.get(), &st) == 0 && (st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) {
    (void)::fchmod(log.get(), 0600);
  }
  int pipe_fds[2];
  // The core's stdin is the read end of a pipe. O_CLOEXEC keeps the write end out of the child:
  // with a copy of its own open, the core would never read end-of-file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(base::fs_util::os_error_text(errno));
  SidecarSpawn out{std::move(*endpoint), {}, std::move(log), UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1])};
  // The socket texts are read from `out.endpoint`, since `endpoint` has been moved from by now.
  out.argv = {exe.string(), "-d", data_dir.string(), "-f", work_config.string(), out.endpoint.socket_arg,
              out.endpoint.socket_path};
  return out;
}

// Takes the prepared spawn by value, so its descriptors close on return whether or not the child
// was started.
Result<SidecarProcess> spawn_sidecar(SidecarSpawn prepared) {
  auto child = core::process::spawn_with_stdio(prepared.argv, prepared.stdin_read.get(), prepared.log.get());
  if (!child) return fail(std::move(child.error()));
  // Our end of stdin closes when `prepared` goes (the core reads end-of-file), and so do
  // our copies of the log: the core alone holds it from now on.
  return SidecarProcess{std::move(prepared.endpoint), std::move(*child)};
}

// Decides what becomes of a spawned child: it is recorded as the running core, or handed back for
// the caller to end. It ends no process itself, because the caller holds the runtime lock and
// waiting for an exit would block everyone who needs that lock.
AfterSpawn sidecar_start_after_spawn(CoreManager& manager, SidecarProcess process, const std::string& config_path,
                                     bool synchronised, bool ready, const std::optional<std::string>& sync_error) {
  // Tested first, so a core that became ready just as the application began to exit is still
  // ended.
  if (manager.exiting) {
    return AfterSpawn{start_failure_completion(format_text("启动内核失败: {}", kExitingText)),
                      std::move(process.child)};
  }
  if (!synchronised) {
    return AfterSpawn{
        start_failure_completion(format_text("同步内核 IPC 控制通道失败: {}", sync_error.value_or("unknown"))),
        std::move(process.child)};
  }
  manager.begin_sidecar_start(std::move(process.child), std::move(process.endpoint));
  // A core that is not ready is taken out of the record again at once, before the active
  // configuration is set.
  if (!ready) return AfterSpawn{start_failure_completion(std::string(kNotReadyText)), manager.take_sidecar()};
  manager.set_active_config(config_path);
  return AfterSpawn{start_success_completion(config_path, true), std::nullopt};
}

// --- Start ------------------------------------------------------------------------------

namespace {

void emit_start_failed(App& app, const std::string& error) {
  app.emit(app::events::kMihomoStartFailed, json{{"error", error}});
}

// A failure at the spawn: nothing was recorded and `coreRunningMode` stays as the stop
// left it.
json spawn_failure(App& app, const std::string& error) {
  CoreStartCompletion failed = start_failure_completion("启动内核失败: " + error);
  emit_start_failed(app, *failed.error_message);
  return std::move(failed.reply);
}

// `child` lives in this coroutine's frame until the pool has finished, so the lambda may hold it
// by reference.
Task<void> terminate_on_pool(App& app, ChildProcess child) {
  co_await app.runtime().run_blocking([&child] { core::manager::terminate_and_reap(std::move(child)); });
}

// The readiness wait's look at the core it waits for: its exit status once it has
// exited, -1 when it is gone from the record, none while it runs.
std::optional<int> waited_core_ended(AppState& state) {
  return state.with_runtime([](RuntimeState& rt) -> std::optional<int> {
    const auto& child = rt.core_manager.starting_child;
    if (!child) return -1;
    return core::manager::exit_status_if_exited(*child);
  });
}

}  // namespace

// Each attempt looks up the endpoint anew, syncs it and asks for the version; the first good reply
// ends the wait. A sleep follows every failed attempt, the last included, so the pauses alone add
// up to `attempts` times `period`, and the requests come on top.
Task<bool> wait_for_mihomo(App& app, AppState& state, ReadinessWait wait) {
  const std::string version_route = "/version";
  for (int attempt = 1; attempt <= wait.attempts; ++attempt) {
    const ControllerEndpoint endpoint = co_await app.runtime().run_blocking(
        [&app] { return core::running_state::active_runtime_controller_endpoint(app); });
    // A failed sync does not end the attempt. It is printed on attempts 1, 11, 21 and so on, to
    // keep a long wait from flooding the output.
    if (auto synced = co_await core::running_state::sync_mihomo_plugin_endpoint(app, endpoint.socket_path);
        !synced && attempt % 10 == 1) {
      std::fprintf(stderr, "[core-start] controller endpoint sync failed (attempt %d): %s\n", attempt,
                   synced.error().c_str());
    }
    auto reply = co_await quorvi::controller::mihomo_transport::request_inner(
        app, version_route, std::nullopt, quorvi::controller::mihomo_transport::kBackEnd);
    if (reply && quorvi::controller::mihomo_transport::reply_ok(*reply)) co_return true;
    // A core that has died cannot become ready: end the wait now, not after the last attempt.
    if (const auto ended = waited_core_ended(state)) {
      // The value -1 means that the child was taken out of the record, so there is no exit status
      // to print.
      if (*ended >= 0)
        std::fprintf(stderr, "[core-start] core exited before the controller was ready (status %d)\n", *ended);
      co_return false;
    }
    co_await sleep_for(wait.period);
  }
  co_return false;
}

Task<Result<json>> start_mihomo(App& app, AppState& state, std::string requested) {
  // Held until the reply is returned, so starts, stops and reloads take turns.
  auto lifecycle = co_await state.reload_lock.lock();
  // Prepared before the old core is stopped: a bad configuration or a missing executable leaves
  // the running core as it was.
  auto prepared =
      co_await app.runtime().run_blocking([&app, &requested] { return prepare_core_start_context(app, requested); });
  if (!prepared) {
    // A ready reply is an answer with `success` false, while a plain message becomes an error
    // Result. Neither path emits a start failure, which callers have to allow for.
    if (prepared.error().reply) co_return std::move(*prepared.error().reply);
    co_return fail(std::move(prepared.error().message));
  }
  const CoreStartContext context = std::move(*prepared);

  // The variant without the lock is needed, as `stop_mihomo_process` would wait for the lock that
  // this coroutine already holds.
  co_await stop_core_unlocked(app, state);

  // An early look that saves the spawn work. The test that counts is repeated below, in the same
  // hold of the lock that spawns.
  if (state.with_runtime([](RuntimeState& rt) { return rt.core_manager.exiting; })) {
    co_return spawn_failure(app, std::string(kExitingText));
  }
  auto spawned = co_await app.runtime().run_blocking([&context, &state]() -> Result<ControllerEndpoint> {
    // File work and the stop of an earlier core happen here, before the runtime lock is taken.
    auto spawn = prepare_sidecar_spawn(context.executable, context.paths.data_dir, context.paths.work_config,
                                       context.paths.log_file);
    if (!spawn) return fail(std::move(spawn.error()));
    // Spawned and parked under one hold of the runtime lock: the exit clean-up either
    // finds the core parked, and ends it before it returns, or has marked the manager
    // exiting before anything is spawned. Parked later, a core spawned meanwhile would be
    // ended only after the clean-up had returned, or never if the process exited first.
    using Parked = Result<std::pair<ControllerEndpoint, std::uint32_t>>;
    auto parked = state.with_runtime([&spawn](RuntimeState& rt) -> Parked {
      if (rt.core_manager.exiting) return fail(std::string(kExitingText));
      auto process = spawn_sidecar(std::move(*spawn));
      if (!process) return fail(std::move(process.error()));
      // Read before the child is moved into the record.
      const std::uint32_t pid = process->child.pid();
      rt.core_manager.starting_child = std::move(process->child);
      return std::pair{std::move(process->endpoint), pid};
    });
    if (!parked) return fail(std::move(parked.error()));
    // The record is a file write, kept out of the lock. Should the clean-up have ended the
    // core meanwhile, the record names a process gone, and the next start removes it.
    core::manager::record_core(parked->second, parked->first.socket_path);
    return std::move(parked->first);
  });
  if (!spawned) co_return spawn_failure(app, spawned.error());
  const ControllerEndpoint endpoint = std::move(*spawned);

  auto synced = co_await core::running_state::sync_mihomo_plugin_endpoint(app, endpoint.socket_path);
  bool ready = false;
  // Without a synced endpoint there is nothing to wait for; the reason is kept in `sync_error` for
  // the failure text.
  if (synced) {
    ready = co_await wait_for_mihomo(app, state, app.state_or_create<ReadinessWait>());
    // Set whether or not the core became ready; the failure branch below puts the mode back to
    // `notRunning`.
    co_await app.runtime().run_blocking(
        [&app] { core::running_state::set_runtime_running_mode(app, RunningMode::sidecar); });
  }
  const std::optional<std::string> sync_error = synced ? std::nullopt : std::optional<std::string>(synced.error());
  AfterSpawn after = state.with_runtime([&](RuntimeState& rt) {
    // Taking the child out under the lock gives it one owner: either this start or the exit
    // clean-up ends it, not both.
    std::optional<ChildProcess> child = std::exchange(rt.core_manager.starting_child, std::nullopt);
    if (!child) {  // the exit clean-up has stopped it
      return AfterSpawn{start_failure_completion(format_text("启动内核失败: {}", kExitingText)), std::nullopt};
    }
    return sidecar_start_after_spawn(rt.core_manager, SidecarProcess{endpoint, std::move(*child)}, context.config_path,
                                     synced.has_value(), ready, sync_error);
  });
  // Ending a process can take time, so it happens after the runtime lock is released.
  if (after.to_stop) co_await terminate_on_pool(app, std::move(*after.to_stop));

  CoreStartCompletion& done = after.completion;
  if (done.succeeded) {
    const std::string& path = context.config_path;
    // The core is already running, so a failed save is only printed and the start still counts as
    // a success. The change event goes out only when the path was stored.
    auto saved = co_await app.runtime().run_blocking([&path] { return profiles::save_last_config(path); });
    if (saved) profiles::emit_active_config_changed(app, path);
    else
      std::fprintf(stderr, "[core] persist started config failed: %s\n", saved.error().c_str());
    ensure_log_cap_task(app, context.paths.log_file);
  } else {
    // The mode is corrected before the event, so a listener that asks in response finds the core
    // not running.
    co_await app.runtime().run_blocking(
        [&app] { core::running_state::set_runtime_running_mode(app, RunningMode::notRunning); });
    emit_start_failed(app, *done.error_message);
  }
  co_return std::move(done.reply);
}

// --- Hot reload ---------------------------------------------------------------------------

namespace {

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Prepares the previous configuration's working file again when the switch failed:
// the core still runs it, and nothing is sent to the core.
Task<void> roll_back(App& app, const std::optional<std::string>& previous, const std::string& path) {
  if (!previous) co_return;
  const std::string trimmed(base::text_util::trim_unicode_whitespace(*previous));
  // With the same path there is no other working file to go back to. A failure of the preparation
  // below is ignored, because the caller already has an error to report.
  if (trimmed.empty() || trimmed == path) co_return;
  co_await app.runtime().run_blocking([&trimmed] { (void)core::config::prepare_runtime_config_for_reload(trimmed); });
}

json empty_path_reply() { return json{{"success", false}, {"error", "配置文件路径为空，无法热重载"}}; }

}  // namespace

Task<Result<json>> reload_mihomo_config(App& app, AppState& state, std::string input) {
  using clock = std::chrono::steady_clock;
  // Taken before the lock, so the total includes the time spent waiting for another start, stop or
  // reload.
  const auto total_started = clock::now();
  auto lifecycle = co_await state.reload_lock.lock();

  const std::string trimmed(base::text_util::trim_unicode_whitespace(input));
  if (trimmed.empty()) co_return empty_path_reply();
  // What one trip to the blocking pool finds out, so the path, the process and the settings need
  // no trip each.
  struct Looked {
    std::string path;
    bool listed = false;  // the path is a stored profile's own path
    bool running = false;
    std::optional<std::string> last;
  };
  auto looked = co_await app.runtime().run_blocking([&app, &trimmed]() -> Result<Looked> {
    auto resolved = profiles::resolve_subscription_path(trimmed);
    if (!resolved) return fail(std::move(resolved.error()));
    Looked out;
    out.listed = resolved->has_value();
    out.path = resolved->value_or(trimmed);
    // Returns with `running` still false, which is why the caller must test for a blank path
    // before it looks at `running`.
    if (base::text_util::is_blank(out.path)) return out;
    out.running = core::running_state::sync_core_running_state(app);
    // The saved choice matters only when the run has no active configuration of its
    // own; every settings read opens the database, so it is not read otherwise.
    const bool has_active = app_state(app).with_runtime([](RuntimeState& rt) {
      return rt.core_manager.active_config_path && !base::text_util::is_blank(*rt.core_manager.active_config_path);
    });
    if (out.running && !has_active) {
      auto last = profiles::read_last_config();
      if (last) out.last = std::move(*last);
    }
    return out;
  });
  if (!looked) co_return fail(std::move(looked.error()));
  const std::string path = std::move(looked->path);
  if (base::text_util::is_blank(path)) co_return empty_path_reply();
  if (!looked->running) co_return json{{"success", false}, {"error", "内核服务未运行，无法热重载配置"}};
  // Has to be read before the request: a successful reload replaces the active configuration in
  // the manager with the new path.
  const std::optional<std::string> previous = state.with_runtime(
      [&looked](RuntimeState& rt) { return rt.core_manager.prefer_runtime_or_preferred(looked->last); });

  const auto prepare_started = clock::now();
  core::config::PrepareResult prepared;
  // An exception from the preparation becomes an error Result. Nothing has been sent to the core
  // at this point, so it still runs the previous configuration.
  try {
    prepared =
        co_await app.runtime().run_blocking([&path] { return core::config::prepare_runtime_config_for_reload(path); });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (!prepared) co_return core::config::runtime_config_error_response(prepared.error(), false);
  const std::uint64_t prepare_ms = whole_ms(clock::now() - prepare_started);

  const auto core_started = clock::now();
  auto [route, options] = reload_config_request(*prepared);
  auto reply = co_await quorvi::controller::mihomo_transport::request_inner(
      app, std::move(route), std::move(options), quorvi::controller::mihomo_transport::kBackEnd);
  // No reply at all ends as an error Result, while a refusal by the core further down ends as a
  // reply with `success` false. Both prepare the previous working file again.
  if (!reply) {
    co_await roll_back(app, previous, path);
    co_return fail(std::move(reply.error()));
  }
  const std::uint64_t reload_ms = whole_ms(clock::now() - core_started);
  // The answer is judged and the active path set in one hold of the lock, so no one sees the one
  // without the other.
  auto [answer, applied] = state.with_runtime(
      [&](RuntimeState& rt) { return complete_reload_from_response(rt.core_manager, path, *reply); });
  if (applied) {
    // A listed profile's path resolves to itself: the save need not list the profiles again.
    const bool listed = looked->listed;
    auto saved = co_await app.runtime().run_blocking([&path, listed] {
      return listed ? profiles::save_resolved_last_config(path) : profiles::save_last_config(path);
    });
    if (!saved) co_return fail(std::move(saved.error()));
    profiles::emit_active_config_changed(app, path);
  } else {
    co_await roll_back(app, previous, path);
  }
  const std::uint64_t total_ms = whole_ms(clock::now() - total_started);
  std::fprintf(stderr, "[config-switch] prepare=%llums core=%llums total=%llums applied=%s\n",
               static_cast<unsigned long long>(prepare_ms), static_cast<unsigned long long>(reload_ms),
               static_cast<unsigned long long>(total_ms), applied ? "true" : "false");
  // `totalMs` can exceed the sum of the other two, since it also covers the lock, the lookups and
  // the save.
  answer["timing"] = json{{"prepareMs", prepare_ms}, {"reloadMs", reload_ms}, {"totalMs", total_ms}};
  co_return std::move(answer);
}

// --- Core log ---------------------------------------------------------------------------

Result<bool> cap_core_log(const fs::path& log, std::uint64_t limit) {
  // Answers true only when the log was cut. A missing log, something other than a regular file,
  // and a size up to and including `limit` all give false.
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(base::fs_util::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  fs::path old = log;
  old += ".1";
  // Copied and then emptied in place, not renamed, because a running core holds the file open and
  // would go on writing to the renamed one. The copy comes first so that a failed copy leaves the
  // log whole. One old log is kept, as every cut writes to the same ".1" name.
  if (auto copied = base::fs_util::copy_file_atomic(log, old, 0600); !copied) return fail(std::move(copied.error()));
  if (::truncate(log.c_str(), 0) != 0) return fail(base::fs_util::os_error_text(errno));
  return true;
}

namespace {

// The one log-capping task of an application, and the log it watches.
struct LogCapState {
  // Guards both fields below. `running` is true from just before the task is spawned until the
  // loop decides to end.
  std::mutex mutex;
  fs::path log;
  bool running = false;
};

// Looks at the record only, not at the process, so the loop ends once a stop has cleared the
// record.
bool recorded_core_running(AppState& state) {
  return state.with_runtime([](RuntimeState& rt) {
    return rt.core_manager.mode == RunningMode::sidecar && rt.core_manager.child.has_value();
  });
}

Task<void> log_cap_loop(App& app, LogCapState& cap) {
  AppState& state = app_state(app);
  for (;;) {
    // Sleeps first, because the start has just capped the log itself.
    co_await sleep_for(kLogCapInterval);
    fs::path log;
    {
      // The look at the core and the clearing of `running` share one hold of the mutex. A start
      // that calls `ensure_log_cap_task` at the same time therefore either has its core seen here
      // or finds `running` false and spawns a new task. The runtime lock is taken inside this
      // mutex, and that order must be kept.
      std::lock_guard lk(cap.mutex);
      if (!recorded_core_running(state)) {
        cap.running = false;
        co_return;
      }
      // Copied so that the file work below runs without the mutex.
      log = cap.log;
    }
    auto capped = co_await app.runtime().run_blocking([&log] { return cap_core_log(log); });
    if (!capped) std::fprintf(stderr, "[core] capping the core log failed: %s\n", capped.error().c_str());
  }
}

}  // namespace

void ensure_log_cap_task(App& app, fs::path log) {
  // The test and the creation are two steps; `start_mihomo` calls this with the reload lock held,
  // which keeps two starts from doing both at once.
  if (!app.try_state<LogCapState>()) app.manage(std::make_shared<LogCapState>());
  LogCapState& cap = app.state<LogCapState>();  // lives as long as the application
  {
    std::lock_guard lk(cap.mutex);
    // Set even when a task is already running: its loop reads the path afresh in each round, so it
    // moves to the new log by itself.
    cap.log = std::move(log);
    if (cap.running) return;
    cap.running = true;
  }
  app.runtime().spawn(log_cap_loop(app, cap), "core log cap");
}

// --- Stop ---------------------------------------------------------------------------------

namespace {

void stop_core_blocking(App& app, AppState& state) {
  (void)core::running_state::sync_core_running_state(app);
  // The child leaves the record under the lock and is ended after it, so others can use the
  // runtime state during the wait. In any other mode there is no child to take, and the record is
  // only marked.
  auto child = state.with_runtime([](RuntimeState& rt) -> std::optional<ChildProcess> {
    CoreManager& m = rt.core_manager;
    if (m.mode == RunningMode::sidecar) return m.take_sidecar();
    m.mark_not_running();
    return std::nullopt;
  });
  if (child) core::manager::terminate_and_reap(std::move(*child));
  core::running_state::set_runtime_running_mode(app, RunningMode::notRunning);
}

}  // namespace

// The caller must hold `reload_lock`; otherwise a start or reload could run in the middle of the
// stop.
Task<void> stop_core_unlocked(App& app, AppState& state) {
  co_await app.runtime().run_blocking([&app, &state] { stop_core_blocking(app, state); });
}

Task<VoidResult> stop_mihomo_process(App& app, AppState& state) {
  // A stop asked for during a start waits here until that start has finished, its readiness wait
  // included. With no core running the stop still succeeds.
  auto guard = co_await state.reload_lock.lock();
  co_await stop_core_unlocked(app, state);
  co_return VoidResult{};
}

// Takes no reload lock, since a start can hold it for the whole readiness wait and the exit would
// have to sit that out. The `exiting` mark does the coordination instead.
Task<void> stop_core_for_exit(App& app, AppState& state) {
  co_await app.runtime().run_blocking([&app, &state] {
    (void)core::running_state::sync_core_running_state(app);
    // Whatever core we hold goes, the running one and one a start still waits for.
    auto children = state.with_runtime([](RuntimeState& rt) {
      CoreManager& m = rt.core_manager;
      // Set in the same hold that empties the record, so a start that gets the lock afterwards
      // sees the mark before it spawns.
      m.exiting = true;
      std::vector<ChildProcess> out;
      if (auto running = m.take_sidecar()) out.push_back(std::move(*running));
      if (m.starting_child) out.push_back(std::move(*m.starting_child));
      // A moved-from optional still counts as holding a value. Without the reset, the waiting
      // start would find a child here and treat it as its own.
      m.starting_child.reset();
      m.mark_not_running();
      return out;
    });
    for (auto& child : children) core::manager::terminate_and_reap(std::move(child));
    core::running_state::set_runtime_running_mode(app, RunningMode::notRunning);
  });
}

// --- Hot reload protocol ----------------------------------------------------------------

std::pair<std::string, json> reload_config_request(const fs::path& work_config) {
  json options = json::object();
  options["method"] = "PUT";
  options["headers"] = json{{"Content-Type", "application/json"}};
  // The request carries the path of the working file, not its text, so the file must be complete
  // before this is sent and readable by the core.
  options["body"] = json{{"path", base::fs_util::path_string(work_config)}};
  return {"/configs?force=true", std::move(options)};
}

std::pair<json, bool> complete_reload_from_response(CoreManager& manager, const std::string& path, const json& reply) {
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  // Applied means an object whose `ok` is the boolean true; a missing `ok` or the text "true"
  // counts as a failure. Only this branch changes the active configuration.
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
  // The core's own text replaces the default message unless it is blank.
  if (reply.is_object() && text != reply.end() && text->is_string() &&
      !base::text_util::is_blank(text->get_ref<const std::string&>())) {
    error = text->get<std::string>();
  }
  json out = json::object();
  out["success"] = false;
  out["reloaded"] = false;
  out["error"] = std::move(error);
  return {std::move(out), false};
}

}  // namespace quorvi::core::lifecycle
