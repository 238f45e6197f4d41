/*
 * Moves the old folders before the first storage call, then asks for the path, the database and
 * the key in turn; the first failure ends the routine.
 */
#include "startup.hpp"

#include <cstdio>

#include "legacy_migration.hpp"
#include "storage.hpp"

namespace quorvi::startup {

Result<std::filesystem::path> run_start_routine() {
  legacy_migration::migrate_legacy_app_dirs();
  auto report = [](const std::string& text) {
    std::fprintf(stderr, "[startup] %s\n", text.c_str());
    return fail(text);
  };
  auto path = storage::database_path();
  if (!path) return report(path.error());
  if (auto conn = storage::db(); !conn) return report(conn.error());
  if (auto key = storage::load_or_create_key_material(); !key) return report(key.error());
  return path;
}

}  // namespace quorvi::startup
