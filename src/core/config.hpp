#pragma once
// The core's working configuration: the active profile, parsed, with the user's
// overrides applied and the settings overlay merged, written as `work-config.yaml` in
// the core's working folder (0600, atomically). A start checks it first with the core
// itself (`-t` on `work-config.check.yaml`, removed afterwards whatever happens); a hot
// reload skips the check and answers from the reload caches when it can.
//
// Everything here blocks its thread (the check up to 15 s, a script override up to
// 20 s): callers on the asynchronous runtime run it on the blocking pool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "runconf/config_cache.hpp"

namespace quorvi::core::config {

using runconf::config_cache::kCheckConfigName;
using runconf::config_cache::kWorkConfigName;
inline constexpr std::chrono::seconds kCheckTimeLimit{15};

enum class ConfigValidationFailureKind { invalid_config, timeout, process_failed };
// "invalid-config", "timeout", "process-failed".
std::string_view kind_text(ConfigValidationFailureKind kind);

struct ConfigValidationError {
  ConfigValidationFailureKind kind = ConfigValidationFailureKind::invalid_config;
  std::string message;
  nlohmann::json to_json() const;  // {kind, message}
};

// Either a failed check, or any other failure as a text.
struct RuntimeConfigPrepareError {
  std::optional<ConfigValidationError> validation;
  std::string message;  // the text; for a failed check its message

  static RuntimeConfigPrepareError text(std::string message) { return {std::nullopt, std::move(message)}; }
  static RuntimeConfigPrepareError check(ConfigValidationError error) {
    std::string message = error.message;
    return {std::move(error), std::move(message)};
  }
};

using PrepareResult = std::expected<std::filesystem::path, RuntimeConfigPrepareError>;

// {success false, configError true, errorKind ("prepare-failed" for a text), error,
// reloaded (only when given), validation (only for a failed check)}.
nlohmann::json runtime_config_error_response(const RuntimeConfigPrepareError& error,
                                             std::optional<bool> reloaded = std::nullopt);

// --- Pieces ----------------------------------------------------------------------------

// The profile text as a configuration value; "配置 YAML 解析失败: …" for bad YAML, the
// conversion's own text for a tree that has no value form, "配置文件根节点必须是 YAML
// 对象" unless the root is a mapping.
Result<nlohmann::json> parse_user_config(std::string_view text);

// Lays the overlay over the target at every depth: port, LAN, IPv6, log level and
// process mode always win; `secret` and `external-controller` stay only as non-empty
// texts; the target's own `rules`, `proxy-groups` and `proxies` lists are kept;
// objects merge, everything else is replaced.
void merge_runtime_settings(nlohmann::json& target, const nlohmann::json& overlay);

// Writes the configuration as YAML to `file` (0600, atomically; the folder is made
// private when missing). Answers the path.
Result<std::filesystem::path> write_runtime_config(const std::filesystem::path& file, const nlohmann::json& config);

// Runs `<core> -t -d <dir> -f <file>` (argument vector, no other inherited
// descriptors, stdin closed), drains its output while it runs (16 MiB kept of each),
// and judges it: valid when it exits 0 and its stderr has none of "FATA", "fatal",
// "Parse config error", "level=fatal". Ends it after `limit`. Removes nothing.
std::optional<ConfigValidationError> check_with_core(const std::filesystem::path& core_exe,
                                                     const std::filesystem::path& dir,
                                                     const std::filesystem::path& file,
                                                     std::chrono::milliseconds limit = kCheckTimeLimit);

// --- Pipelines -------------------------------------------------------------------------

// A core start: the profile's text, the settings overlay, the shipped geodata copied
// into the working folder, then the checked pipeline. On success the reload caches are
// emptied and the profile recorded as the working file's source.
PrepareResult prepare_runtime_config(std::string_view profile_path, const std::filesystem::path& core_exe);
// A hot reload, without the check: answers at once when the working file on disk was
// prepared for the same reload key (profile path and text, overlay, override
// fingerprint), rewrites one of the last four prepared texts, else runs the pipeline.
PrepareResult prepare_runtime_config_for_reload(std::string_view profile_path);

// Parse, overrides, overlay, then the check of `work-config.check.yaml`; after a good
// check `work-config.yaml` in `dir`. A failed check leaves an earlier working file
// untouched.
PrepareResult prepare_validated_runtime_config(std::string_view profile_text, const nlohmann::json& overlay,
                                               const std::filesystem::path& core_exe, const std::filesystem::path& dir,
                                               std::string_view profile_path);
// The same without the check: straight to `work-config.yaml`.
PrepareResult prepare_runtime_config_file(std::string_view profile_text, const nlohmann::json& overlay,
                                          const std::filesystem::path& dir, std::string_view profile_path);

}  // namespace quorvi::core::config
