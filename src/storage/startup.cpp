/*
 * Prepares the process and its data folder, then obtains the database path, the database and the
 * key in turn. Only these last three steps can fail the routine; the preparations at most print a
 * line. A failure text goes into a mutex-guarded global, from which start_fault hands out copies.
 * The folder move has to precede whatever asks for the data folder, because that call creates the
 * folder and the move skips a target that exists.
 */
#include "storage/startup.hpp"

#include <malloc.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/text_util.hpp"

#include "storage/legacy_migration.hpp"
#include "storage/storage.hpp"

namespace quorvi::storage::startup {

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

namespace {

namespace fs = std::filesystem;

// The pid of a temp file's name as `base::fs_util::temp_path_beside` makes it
// (".NAME.tmp-PID-16 hex digits"), or none for any other name.
std::optional<pid_t> temp_file_pid(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  if (!name.starts_with('.')) return std::nullopt;
  // In ".quorvi.db.tmp-4242-0123456789abcdef" the last marker is at 10, the rest splits at its
  // dash into "4242" and 16 hex digits, and the answer is 4242. A position below 2 would mean an
  // empty NAME.
  const auto at = name.rfind(kMarker);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view rest = name.substr(at + kMarker.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() - dash - 1 != 16) return std::nullopt;
  if (rest.substr(dash + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  const auto pid = base::text_util::parse_u32(rest.substr(0, dash));
  // For kill(), 0 and negative numbers address process groups, so 0 and values that would turn
  // negative as pid_t are refused.
  if (!pid || *pid == 0 || *pid > 0x7fffffff || rest.front() == '+') return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::mutex g_fault_mutex;
std::optional<std::string> g_fault;

}  // namespace

std::optional<std::string> start_fault() {
  std::lock_guard lock(g_fault_mutex);
  return g_fault;
}

std::size_t remove_stale_temp_files(const fs::path& data_dir) {
  constexpr int kMaxDepth = 3;  // data folder / folder / folder / file
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Entries directly in the data folder have depth 0, so a folder at depth 2 is not entered.
    if (it.depth() >= kMaxDepth - 1) it.disable_recursion_pending();
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file has to be excluded separately.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const auto pid = temp_file_pid(it->path().filename().native());
    if (!pid || process_alive(*pid)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

Result<std::filesystem::path> run_start_routine() {
  tune_allocator();
  storage::legacy_migration::migrate_legacy_app_dirs();
  // Before the temp files go (and before anything reads the key): a restore killed
  // between its database and its key is finished or undone.
  if (auto settled = storage::settle_pending_key(); !settled) {
    std::fprintf(stderr, "[startup] %s\n", settled.error().c_str());
  }
  if (auto data = storage::app_data_dir()) {
    if (const std::size_t n = remove_stale_temp_files(*data); n > 0) {
      std::fprintf(stderr, "[startup] removed %zu temp file(s) left by an interrupted run\n", n);
    }
  }
  auto report = [](const std::string& text) {
    std::fprintf(stderr, "[startup] %s\n", text.c_str());
    std::lock_guard lock(g_fault_mutex);
    g_fault = text;
    return fail(text);
  };
  auto path = storage::database_path();
  if (!path) return report(path.error());
  if (auto conn = storage::db(); !conn) return report(conn.error());
  if (auto key = storage::load_or_create_key_material(); !key) return report(key.error());
  return path;
}

}  // namespace quorvi::storage::startup
