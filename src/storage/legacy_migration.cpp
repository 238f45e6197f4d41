#include "storage/legacy_migration.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fs_util.hpp"
#include "storage/storage.hpp"

namespace quorvi::storage::legacy_migration {
namespace fs = std::filesystem;

namespace {

const char* home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : nullptr;
}

}  // namespace

void migrate_legacy_app_dirs() {
  if (!home_dir()) return;
  struct Base {
    const char* variable;
    const char* fallback;
  };
  constexpr Base kBases[] = {
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  std::vector<fs::path> bases;
  for (const auto& b : kBases) {
    auto dir = storage::base_dir_from_env(b.variable, b.fallback);
    if (!dir) continue;
    // Only neighbours are compared: the same folder twice in a row is visited once.
    if (!bases.empty() && bases.back() == *dir) continue;
    bases.push_back(std::move(*dir));
  }
  for (const auto& base : bases) {
    const fs::path old_dir = base / storage::kLegacyAppIdentifier;
    const fs::path new_dir = base / storage::kAppIdentifier;
    struct stat st {};
    if (::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat(new_dir.c_str(), &st) == 0) continue;  // never merged or replaced
    if (const int err = base::fs_util::rename_no_replace(old_dir, new_dir); err != 0) {
      std::fprintf(stderr, "[migration] 迁移 %s 失败: %s\n", base::fs_util::path_string(old_dir).c_str(),
                   base::fs_util::os_error_text(err).c_str());
    }
  }
}

bool remove_legacy_autostart() {
  // An empty HOME would make the path relative to the working folder: treat it as unset.
  const char* home = home_dir();
  if (!home) return false;
  const fs::path entry = fs::path(home) / ".config/autostart/pernwick.desktop";
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return false;
  return ::unlink(entry.c_str()) == 0;
}

}  // namespace quorvi::storage::legacy_migration
