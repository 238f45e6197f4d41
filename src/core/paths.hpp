#pragma once
// The choice among candidate core executables. "Exists as a file" means a regular file
// after following symbolic links; the execute permission is not looked at.
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"

namespace quorvi::core::paths {

bool exists_as_file(const std::filesystem::path& path);

// True when both paths exist and resolve to the same canonical path.
bool same_existing_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The custom path when it is a file, else the selected build when it is a file, else
// the first candidate that is a file; otherwise "未找到 Quorvi Core，已检查应用资源、
// extra/sidecar 与应用数据 cores 目录中的候选内核".
Result<std::filesystem::path> choose_core_executable(const std::optional<std::filesystem::path>& custom,
                                                     const std::filesystem::path& selected,
                                                     const std::vector<std::filesystem::path>& candidates);

// `base`/mihomo, then the extra candidates in their order.
std::vector<std::filesystem::path> default_core_candidates(const std::filesystem::path& base,
                                                           const std::vector<std::filesystem::path>& extra);

}  // namespace quorvi::core::paths
