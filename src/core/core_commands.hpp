#pragma once
// Core builds: where builds live and which executable a core start runs.
//
// Settings read here: `core_type` (default "mihomo"), `core_specific_version` (the
// pinned version of "mihomo-specific"), and the custom executable under `kernelPath`,
// then `core_custom_path`. Managed builds are files directly in the cores folder
// (<application data>/cores), named by `managed_core_file_name`.
//
// The path and settings operations are synchronous file and settings work: call them
// from the blocking pool. Below them: the release client, downloads and unpacking, the
// installed builds and their versions, the version cache, and the family of compat
// methods that serves the core-builds page.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "app/runtime.hpp"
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

// --- Releases ------------------------------------------------------------------------
// The release host's REST API (outside address `coreReleaseApi`). Lookups and downloads
// speak https, plain http only to this machine, on the first address and on every
// redirect hop (followed here, at most 10), with the process's proxy variables.

// One GET of a JSON document (30 s across all hops, 16 MiB at most). Blocking.
Result<nlohmann::json> release_json(const std::string& url);
// The release a core type follows: "Prerelease-Alpha" for the alpha and smart builds,
// the latest release otherwise. Blocking.
Result<nlohmann::json> latest_release(std::string_view core_type);
// The first page of releases as version records, without prereleases for exactly
// "mihomo" and "mihomo-specific", cut to `limit` clamped into 1..100. Blocking.
Result<nlohmann::json> release_versions(std::string_view core_type, std::int64_t limit);
// Pure parts of the above, for tests.
nlohmann::json versions_from_listing(std::string_view core_type, const nlohmann::json& listing, std::int64_t limit);
nlohmann::json release_to_version(const nlohmann::json& release);
// The first asset whose lower-cased name holds "linux" and "amd64" and ends in ".zip"
// or ".gz" (a copy), or none.
std::optional<nlohmann::json> select_release_asset(const nlohmann::json& release);
// Letters, digits, '.', '-', '_' and '+' only, and not empty: safe in a file name and a
// URL path.
bool valid_version_text(std::string_view text);

// --- Downloads -----------------------------------------------------------------------

// Finds the release (the type's, or the tag of `version`), streams its Linux amd64
// asset into a private temp file of the cores folder with `core:download-progress`
// events, checks its SHA-256 when the release gives one, and unpacks the executable
// beside the managed file of the type before renaming it over that file. Answers
// {"path", "success": true, "version": tag}. Blocking.
Result<nlohmann::json> download_core(App& app, const std::string& core_type, const std::optional<std::string>& version);
// The part of `download_core` after the lookup: the asset of `release` downloaded,
// checked and unpacked into place. Blocking.
Result<nlohmann::json> install_release(App& app, const std::string& core_type,
                                       const std::optional<std::string>& version, const nlohmann::json& release);
// Unpacks `archive` (by `asset_name`: ".zip" or ".gz") into `target` through a sibling
// temp file, made executable and renamed into place.
VoidResult extract_core_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                std::string_view asset_name);

// --- Installed builds ------------------------------------------------------------------

// The version the build at `path` prints for "-v" (5 s at most), or none.
std::optional<std::string> core_binary_version(const std::filesystem::path& path);
// The version in `-v` output, by the banner patterns in order; none without one.
std::optional<std::string> version_from_banner(std::string_view text);
// {"cores": [...], "success": true}: managed builds, then the first resource folder's,
// newest first. Blocking.
Result<nlohmann::json> core_installed();

// --- Version cache -------------------------------------------------------------------

inline constexpr std::uint64_t kVersionCacheMillis = 300000;
// Younger than 300 s; a `fetched_at` in the future counts as fresh.
bool cache_fresh(std::uint64_t fetched_at, std::uint64_t now);
// Removes the entries of one core type ("{prefix}:" keys) or, without a non-blank
// prefix, all; answers how many went.
std::size_t clear_version_cache(App& app, const std::optional<std::string>& prefix);

// --- The family ----------------------------------------------------------------------

const app::compat::FamilyTable& family();
// One method by name, outside the router; unknown names fail with
// "Unsupported core method: NAME".
Task<Result<Reply>> dispatch_compat_call(app::compat::CompatCall& call);

}  // namespace quorvi::core::core_commands
