#pragma once
// Core builds: where builds live and which executable a core start runs.
//
// Settings read here: `core_type` (default "mihomo"), `core_specific_version` (the
// pinned version of "mihomo-specific"), and the custom executable under `kernelPath`,
// then `core_custom_path`. Managed builds are files directly in the cores folder
// (<application data>/cores), named by `managed_core_file_name`.
//
// Everything here is synchronous file and settings work: call it from the blocking
// pool.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvi::core::core_commands {

// <application data>/cores, created with its parents.
Result<std::filesystem::path> cores_dir();

// `kernelPath` trimmed when it is a non-blank text, else `core_custom_path` the same
// way; none otherwise. A failed settings read is the error.
Result<std::optional<std::string>> custom_kernel_path();
// Writes the text unchanged (or null) to `kernelPath`, then to `core_custom_path`.
VoidResult set_custom_kernel_path(const std::optional<std::string>& path);

// Where a build belongs. Without a type: the custom path when something exists there,
// else the managed path of the stored type (and pinned version). The path need not
// exist.
Result<std::filesystem::path> core_path(const std::optional<std::string>& core_type,
                                        const std::optional<std::string>& version);

// The stable build in the cores folder, then the resource builds ("mihomo" inside
// "cores", "extra/sidecar", "sidecar", then directly under a resource root); the first
// that is a file, else "未找到 Quorvi Core，已检查应用资源、extra/sidecar 与应用数据 cores
// 目录中的 mihomo".
Result<std::filesystem::path> default_mihomo_executable();

// The executable a core start runs: the custom path if it is a file, the selected
// managed build if it is a file, else `default_mihomo_executable`.
Result<std::filesystem::path> find_mihomo_executable();

}  // namespace quorvi::core::core_commands
