/*
 * Decides which core binary to use by probing paths in order of preference. Filesystem errors are
 * folded into a plain false, so a path that cannot be examined counts the same as one that is
 * absent.
 */
#include "core/paths.hpp"

#include <system_error>

#include "core/identity.hpp"
#include "base/text_format.hpp"

namespace quorvi::core::paths {

namespace fs = std::filesystem;

bool exists_as_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool same_existing_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // canonical fails on a missing path, so two absent paths do not compare equal even when they are
  // spelled the same.
  const fs::path ca = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

Result<fs::path> choose_core_executable(const std::optional<fs::path>& custom, const fs::path& selected,
                                        const std::vector<fs::path>& candidates) {
  if (custom && exists_as_file(*custom)) return *custom;
  if (exists_as_file(selected)) return selected;
  for (const auto& candidate : candidates) {
    if (exists_as_file(candidate)) return candidate;
  }
  return fail(format_text("未找到 {}，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的候选内核",
                          core::identity::kIdentity.product_name));
}

std::vector<fs::path> default_core_candidates(const fs::path& base, const std::vector<fs::path>& extra) {
  std::vector<fs::path> out;
  out.reserve(extra.size() + 1);
  // Goes in first because choose_core_executable stops at the first candidate that is a file.
  out.push_back(base / core::identity::kExecutableName);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace quorvi::core::paths
