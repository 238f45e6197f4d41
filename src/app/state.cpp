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
  return "notRunning";
}

RunningMode running_mode_from_text(std::string_view text) {
  if (text == "service") return RunningMode::service;
  if (text == "sidecar") return RunningMode::sidecar;
  return RunningMode::notRunning;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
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
    info = siginfo_t{};
    rc = child->pidfd() >= 0
             ? ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED | WNOHANG)
             : ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    mode = RunningMode::notRunning;
    endpoint.reset();
    return false;
  }
  if (info.si_pid == 0) {  // no state change: still running
    mode = RunningMode::sidecar;
    return true;
  }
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
  else active_config_path = std::string(trimmed);
}

// --- Registration ------------------------------------------------------------------

// Moves leave the source empty, so its destructor signals nothing.
ConverterServerHandle::ConverterServerHandle(ConverterServerHandle&& other) noexcept
    : send_stop(std::exchange(other.send_stop, nullptr)),
      thread(std::exchange(other.thread, std::nullopt)),
      port(other.port),
      alive(std::exchange(other.alive, nullptr)) {}

ConverterServerHandle& ConverterServerHandle::operator=(ConverterServerHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    send_stop = std::exchange(other.send_stop, nullptr);
    thread = std::exchange(other.thread, std::nullopt);
    port = other.port;
    alive = std::exchange(other.alive, nullptr);
  }
  return *this;
}

ConverterServerHandle::~ConverterServerHandle() { stop_and_join(); }

void ConverterServerHandle::stop_and_join() noexcept {
  if (send_stop) send_stop();
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

bool register_app_state(App& app) { return app.manage(std::make_shared<AppState>()); }

AppState& app_state(App& app) { return app.state<AppState>(); }

// --- Shared controller endpoint ----------------------------------------------------

namespace {

// Makes `dir` (mode 0700) when missing and answers whether it may hold our socket: a
// real directory, not a symlink, owned by the effective user. Its mode is then set to
// 0700. The checks and the mode change go through one descriptor opened without
// following links, so a folder swapped in between cannot be changed instead.
bool claim_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  (void)::mkdir(dir.c_str(), 0700);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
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
    dir = tmp / ("quorvi-" + std::to_string(::geteuid()));
    usable = claim_private_dir(dir);
  }
  return SharedEndpointChoice{ControllerEndpoint{base::fs_util::path_string(dir / "mihomo.sock"), "-ext-ctl-unix"},
                              base::fs_util::path_string(dir), usable};
}

ControllerEndpoint shared_endpoint() { return choose_shared_endpoint().endpoint; }

}  // namespace quorvi
