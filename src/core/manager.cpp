/*
 * Ends core processes in two ways, depending on whose child they are. A core started by this
 * process is signalled through its pidfd, or its pid when there is none, and reaped with waitid. A
 * core left by an earlier run is not our child, so it is found through a small JSON record beside
 * the controller socket, checked against /proc and watched by polling a pidfd. record_core writes
 * that record, stop_earlier_core uses and removes it, and terminate_and_reap drops it once its own
 * child is reaped.
 */
#include "core/manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"

namespace quorvi::core::manager {

// --- Child processes ---------------------------------------------------------------

namespace {

void send_signal(const ChildProcess& child, int sig) {
  // The pid test in the fallback matters: kill with pid 0 would signal our whole process group.
  if (child.pidfd() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, child.pidfd(), sig, nullptr, 0);
  } else if (child.pid() > 0) {
    (void)::kill(static_cast<pid_t>(child.pid()), sig);
  }
}

int wait_flags_id(const ChildProcess& child, siginfo_t& info, int flags) {
  int rc;
  do {
    // Cleared on each try, since callers read si_pid 0 as "no exit yet" under WNOHANG.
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
    // WNOWAIT leaves the exit status in place, so the later waitid can still reap it. A failing
    // waitid, such as when the child was already reaped, also counts as exited.
    if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // gone already
    if (info.si_pid != 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd there is nothing to poll, so the exit is looked for every 10 ms, or sooner
      // when less time is left.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

// Blocks for up to `grace` after SIGTERM, then until the kernel reports the exit. A child with pid
// 0 is an empty one and is ignored.
void terminate_and_reap(ChildProcess child, std::chrono::milliseconds grace) {
  if (child.pid() == 0) return;
  send_signal(child, SIGTERM);
  if (!wait_exited(child, grace)) send_signal(child, SIGKILL);
  siginfo_t info{};
  (void)wait_flags_id(child, info, WEXITED);
  // Comes after the reaping, so the record outlives the process it names.
  forget_core(child.pid(), shared_endpoint().socket_path);
}

// Peeks without reaping, so terminate_and_reap still works afterwards. Death by signal is given in
// shell style: SIGKILL (9) yields 137.
std::optional<int> exit_status_if_exited(const ChildProcess& child) {
  if (child.pid() == 0) return std::nullopt;
  siginfo_t info{};
  if (wait_flags_id(child, info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// --- The core of an earlier run -------------------------------------------------------

namespace {

namespace fs = std::filesystem;

fs::path record_path(const fs::path& socket_path) { return socket_path.parent_path() / "mihomo.pid"; }

struct CoreRecord {
  std::uint32_t pid = 0;
  std::string exe;
};

std::optional<CoreRecord> read_record(const fs::path& socket_path) {
  auto text = base::fs_util::read_file(record_path(socket_path));
  if (!text) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // test below.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_unsigned() || !j.contains("exe") ||
      !j["exe"].is_string()) {
    return std::nullopt;
  }
  const auto pid = j["pid"].get<std::uint64_t>();
  // The upper bound also keeps the pid positive as a signed 32-bit value, so the narrowing cast
  // loses nothing.
  if (pid == 0 || pid > 0x3FFFFFFF) return std::nullopt;
  return CoreRecord{static_cast<std::uint32_t>(pid), j["exe"].get<std::string>()};
}

// Whether the process behind `pidfd` is the recorded core: ours, running the recorded
// executable (replaced or removed since: the kernel marks it " (deleted)"), with
// "-ext-ctl-unix SOCKET" among its arguments. Read after the pidfd was taken, so a pid
// reused later cannot be mistaken for it.
bool is_recorded_core(const CoreRecord& record, const fs::path& socket_path) {
  const fs::path proc = fs::path("/proc") / std::to_string(record.pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  const std::string exe = base::fs_util::path_string(fs::read_symlink(proc / "exe", ec));
  if (ec || (exe != record.exe && exe != record.exe + " (deleted)")) return false;
  auto cmdline = base::fs_util::read_file(proc / "cmdline");
  if (!cmdline) return false;
  // /proc separates arguments with NUL bytes. Matching them on both sides compares whole
  // arguments: a record for /run/a.sock does not match a core on /run/a.sock2.
  const std::string wanted = std::string("-ext-ctl-unix") + '\0' + base::fs_util::path_string(socket_path) + '\0';
  return (std::string(1, '\0') + *cmdline).find(std::string(1, '\0') + wanted) != std::string::npos;
}

bool wait_gone(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout would make poll wait forever. An interrupted poll
    // goes round again with only the time left.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// Stores the executable as /proc resolves it, the same form is_recorded_core compares later.
// Failures are only logged; the core keeps running, but without a new record.
void record_core(std::uint32_t pid, const fs::path& socket_path) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) {
    std::fprintf(stderr, "[core-start] the core's executable cannot be read: %s\n", ec.message().c_str());
    return;
  }
  const nlohmann::json record{{"exe", base::fs_util::path_string(exe)}, {"pid", pid}};
  if (auto written = base::fs_util::write_file_atomic(record_path(socket_path), record.dump() + "\n", 0600);
      !written) {
    std::fprintf(stderr, "[core-start] recording the core failed: %s\n", written.error().c_str());
  }
}

void forget_core(std::uint32_t pid, const fs::path& socket_path) {
  const auto record = read_record(socket_path);
  // The pid must match, so stopping one core cannot erase the record of another.
  if (record && record->pid == pid) (void)::unlink(record_path(socket_path).c_str());
}

// Answers true when a matching core was found and signalled. The record is removed even when it
// matched nothing, as it is stale by then.
bool stop_earlier_core(const fs::path& socket_path, std::chrono::milliseconds grace) {
  const auto record = read_record(socket_path);
  if (!record) return false;
  const base::fs_util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, record->pid, 0)));
  bool stopped = false;
  if (pidfd && is_recorded_core(*record, socket_path)) {
    std::fprintf(stderr, "[core-start] stopping the core left by an earlier run (pid %u)\n", record->pid);
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    if (!wait_gone(pidfd.get(), grace)) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      (void)wait_gone(pidfd.get(), std::chrono::seconds(5));
    }
    stopped = true;
  }
  (void)::unlink(record_path(socket_path).c_str());
  return stopped;
}

}  // namespace quorvi::core::manager
