#include "core/manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text_util.hpp"

namespace quorvi {

// --- CoreManager (the operations beyond the running-state bookkeeping) ------------------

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
  out.running = running_flag || controller_available;
  if (!out.running) return out;  // no path, source none, mode notRunning
  if (active_config_path && !base::text_util::is_blank(*active_config_path)) {
    out.config_path = active_config_path;
    out.source = ActiveConfigSource::runtime;
  } else if (last_config && !base::text_util::is_blank(*last_config)) {
    out.config_path = last_config;  // as given, not trimmed
    out.source = ActiveConfigSource::preferred;
  }
  out.mode = mode == RunningMode::notRunning ? RunningMode::sidecar : mode;
  return out;
}

std::optional<std::string> CoreManager::prefer_runtime_or_preferred(const std::optional<std::string>& preferred) const {
  if (active_config_path && !base::text_util::is_blank(*active_config_path)) return active_config_path;
  return trimmed_non_blank(preferred);
}

nlohmann::json CoreManager::state() {
  using nlohmann::json;
  const bool running = is_running();
  json out = json::object();
  out["activeConfig"] = active_config_path ? json(*active_config_path) : json(nullptr);
  out["pid"] = child ? json(child->pid()) : json(nullptr);
  out["runningMode"] = running ? std::string(running_mode_text(mode)) : std::string("notRunning");
  const bool with_endpoint = running && endpoint;
  out["socketPath"] = with_endpoint ? json(endpoint->socket_path) : json(nullptr);
  out["socketArg"] = with_endpoint ? json(endpoint->socket_arg) : json(nullptr);
  return out;
}

// --- Child processes ---------------------------------------------------------------

namespace core::manager {

namespace {

void send_signal(const ChildProcess& child, int sig) {
  if (child.pidfd() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, child.pidfd(), sig, nullptr, 0);
  } else if (child.pid() > 0) {
    (void)::kill(static_cast<pid_t>(child.pid()), sig);
  }
}

int wait_flags_id(const ChildProcess& child, siginfo_t& info, int flags) {
  int rc;
  do {
    info = siginfo_t{};
    rc = child.pidfd() >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd()), &info, flags)
                            : ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, flags);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True once the child has exited (it stays unreaped), waiting at most `limit`.
bool wait_exited(const ChildProcess& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // gone already
    if (info.si_pid != 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

void terminate_and_reap(ChildProcess child, std::chrono::milliseconds grace) {
  if (child.pid() == 0) return;
  send_signal(child, SIGTERM);
  if (!wait_exited(child, grace)) send_signal(child, SIGKILL);
  siginfo_t info{};
  (void)wait_flags_id(child, info, WEXITED);
}

std::optional<int> exit_status_if_exited(const ChildProcess& child) {
  if (child.pid() == 0) return std::nullopt;
  siginfo_t info{};
  if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace core::manager
}  // namespace quorvi
