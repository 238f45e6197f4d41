/*
 * Keeps the record of the running core consistent and chooses the private folder of its controller
 * socket. The two begin calls set child, endpoint and mode together; is_running, take_sidecar and
 * mark_not_running lead the record back to notRunning. state() makes the liveness check before it
 * reads the record, while the two resolving methods only read. The endpoint choice keeps nothing
 * between calls: it examines the folders afresh each time.
 */
#include "app/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/fs_util.hpp"
#include "base/text_util.hpp"

namespace quorvi {

namespace fs = std::filesystem;

std::string_view running_mode_text(RunningMode mode) {
  switch (mode) {
    case RunningMode::service: return "service";
    case RunningMode::sidecar: return "sidecar";
    case RunningMode::notRunning: return "notRunning";
  }
  // The switch has no default, so a value outside the three enumerators, such as one cast from 7,
  // ends here.
  return "notRunning";
}

RunningMode running_mode_from_text(std::string_view text) {
  if (text == "service") return RunningMode::service;
  if (text == "sidecar") return RunningMode::sidecar;
  // Matching is exact: "Service" or " sidecar" also ends here.
  return RunningMode::notRunning;
}

// --- CoreManager -------------------------------------------------------------------

bool CoreManager::is_running() {
  if (mode == RunningMode::service) return true;
  if (!child) {
    mode = RunningMode::notRunning;
    return false;
  }
  siginfo_t info{};
  int rc;
  do {
    // Cleared before each try, because "still running" is read below from si_pid being 0.
    info = siginfo_t{};
    // A pidfd stays tied to this one process; the plain pid serves when no pidfd is held.
    rc = child->pidfd() >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED | WNOHANG)
                             : ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  // For instance ECHILD, when the process is not ours to wait for. The handle stays, so state()
  // can still show its pid beside notRunning.
  if (rc != 0) {
    mode = RunningMode::notRunning;
    endpoint.reset();
    return false;
  }
  if (info.si_pid == 0) {  // no state change: still running
    mode = RunningMode::sidecar;
    return true;
  }
  // The successful wait has reaped the process, so the kernel may give its pid to another one; the
  // handle must not outlive that.
  child.reset();
  mode = RunningMode::notRunning;
  endpoint.reset();
  return false;
}

void CoreManager::mark_not_running() {
  mode = RunningMode::notRunning;
  child.reset();
  endpoint.reset();
}

void CoreManager::set_active_config(const std::optional<std::string>& path) {
  if (!path) {
    active_config_path.reset();
    return;
  }
  const auto trimmed = base::text_util::trim_unicode_whitespace(*path);
  if (trimmed.empty()) active_config_path.reset();
  else
    active_config_path = std::string(trimmed);
}

std::string_view active_config_source_label(ActiveConfigSource source) {
  switch (source) {
    case ActiveConfigSource::runtime: return "runtime";
    case ActiveConfigSource::preferred: return "preferred";
    case ActiveConfigSource::none: return "none";
  }
  return "none";
}

std::optional<ChildProcess> CoreManager::take_sidecar() {
  std::optional<ChildProcess> taken = std::move(child);
  // A moved-from optional still counts as holding a value; without the reset, the child would
  // still test as present.
  child.reset();
  mode = RunningMode::notRunning;
  endpoint.reset();
  return taken;
}

void CoreManager::clear_active_config() { active_config_path.reset(); }

void CoreManager::begin_sidecar_start(ChildProcess new_child, ControllerEndpoint new_endpoint) {
  child = std::move(new_child);
  endpoint = std::move(new_endpoint);
  mode = RunningMode::sidecar;
}

void CoreManager::begin_service_start(ControllerEndpoint new_endpoint) {
  // state() reports the pid of a held child in any mode, so a leftover sidecar handle would show
  // under service.
  child.reset();
  endpoint = std::move(new_endpoint);
  mode = RunningMode::service;
}

namespace {

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = base::text_util::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

RuntimeStateResolution CoreManager::resolve_runtime_state(bool running_flag, bool controller_available,
                                                          const std::optional<std::string>& last_config) const {
  RuntimeStateResolution out;
  // Either sign is enough: a controller that answers means a running core even when the flag is
  // false.
  out.running = running_flag || controller_available;
  if (!out.running) return out;  // no path, source none, mode notRunning
  if (active_config_path && !base::text_util::is_blank(*active_config_path)) {
    out.config_path = active_config_path;
    out.source = ActiveConfigSource::runtime;
  } else if (last_config && !base::text_util::is_blank(*last_config)) {
    out.config_path = last_config;  // as given, not trimmed
    out.source = ActiveConfigSource::preferred;
  }
  // The core counts as running here, so a record saying notRunning is reported as sidecar.
  out.mode = mode == RunningMode::notRunning ? RunningMode::sidecar : mode;
  return out;
}

std::optional<std::string> CoreManager::prefer_runtime_or_preferred(const std::optional<std::string>& preferred) const {
  if (active_config_path && !base::text_util::is_blank(*active_config_path)) return active_config_path;
  return trimmed_non_blank(preferred);
}

nlohmann::json CoreManager::state() {
  using nlohmann::json;
  // Must come first: the check may change the mode and drop the child and endpoint read below.
  const bool running = is_running();
  json out = json::object();
  out["activeConfig"] = active_config_path ? json(*active_config_path) : json(nullptr);
  out["pid"] = child ? json(child->pid()) : json(nullptr);
  out["runningMode"] = running ? std::string(running_mode_text(mode)) : std::string("notRunning");
  // An endpoint can remain in the record when no child is held, so it is shown only together with
  // a running core.
  const bool with_endpoint = running && endpoint;
  out["socketPath"] = with_endpoint ? json(endpoint->socket_path) : json(nullptr);
  out["socketArg"] = with_endpoint ? json(endpoint->socket_arg) : json(nullptr);
  return out;
}

// --- Registration ------------------------------------------------------------------

bool register_app_state(App& app) { return app.manage(std::make_shared<AppState>()); }

AppState& app_state(App& app) { return app.state<AppState>(); }

// --- Shared controller endpoint ----------------------------------------------------

namespace {

// Makes `dir` (mode 0700) when missing and answers whether it may hold our socket: a
// real directory, not a symlink, owned by the effective user. Its mode is then set to
// 0700. The checks and the mode change go through one descriptor opened without
// following links, so a folder swapped in between cannot be changed instead.
bool claim_private_dir(const fs::path& dir) {
  // Already ours as it must be (the usual case, met on every controller request made
  // without a recorded core): nothing to make or change.
  struct stat seen {};
  // The mask 07777 includes the set-id and sticky bits, so a folder of mode 02700 does not pass
  // here and has its mode set below.
  if (::lstat(dir.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == ::geteuid() &&
      (seen.st_mode & 07777) == 0700) {
    return true;
  }
  std::error_code ec;
  // Makes the parents only; the folder itself comes from mkdir, so it is private from its first
  // moment. Errors are left to the open below, which fails if the folder is not there.
  fs::create_directories(dir.parent_path(), ec);
  (void)::mkdir(dir.c_str(), 0700);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // A folder of ours with mode 0755, say, is tightened to 0700; if that fails it is refused.
  if (ours && (st.st_mode & 07777) != 0700) ours = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ours;
}

}  // namespace

SharedEndpointChoice choose_shared_endpoint() {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path tmp = (tmpdir && *tmpdir) ? fs::path(tmpdir) : fs::path("/tmp");
  fs::path dir = tmp / "quorvi";
  bool usable = claim_private_dir(dir);
  if (!usable) {
    // With user id 1000 and no TMPDIR this gives /tmp/quorvi-1000, so a "quorvi" folder held by
    // another user does not block us.
    dir = tmp / ("quorvi-" + std::to_string(::geteuid()));
    usable = claim_private_dir(dir);
  }
  return SharedEndpointChoice{ControllerEndpoint{base::fs_util::path_string(dir / "mihomo.sock"), "-ext-ctl-unix"},
                              base::fs_util::path_string(dir), usable};
}

ControllerEndpoint shared_endpoint() { return choose_shared_endpoint().endpoint; }

}  // namespace quorvi
