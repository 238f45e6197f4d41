#include "storage/startup.hpp"

#include <malloc.h>

#include <cstdio>
#include <mutex>

#include "storage/legacy_migration.hpp"
#include "storage/storage.hpp"

namespace quorvi::storage::startup {

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

namespace {

std::mutex g_fault_mutex;
std::optional<std::string> g_fault;

}  // namespace

std::optional<std::string> start_fault() {
  std::lock_guard lock(g_fault_mutex);
  return g_fault;
}

Result<std::filesystem::path> run_start_routine() {
  tune_allocator();
  storage::legacy_migration::migrate_legacy_app_dirs();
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
