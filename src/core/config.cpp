/*
 * Builds the YAML file the core runs with from a profile's text, its overrides and the user's
 * settings, applied in that order. The validated path first writes a separate check file and has
 * the core executable test it, so the work file is replaced only after a passed test. The reload
 * path skips that test and hashes its inputs into a key, which lets it keep the current work file
 * or reuse an earlier text. Both share the config cache, where they record the profile behind the
 * work file.
 */
#include "core/config.hpp"

#include <system_error>
#include <vector>

#include "runconf/config_cache.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "storage/resources.hpp"
#include "runconf/runtime_config.hpp"
#include "base/siphash.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::core::config {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 16 MiB, handed to the process runner as the limit for captured output of a core check.
constexpr std::size_t kOutputCap = 16 * 1024 * 1024;

}  // namespace

std::string_view kind_text(ConfigValidationFailureKind kind) {
  switch (kind) {
    case ConfigValidationFailureKind::invalid_config: return "invalid-config";
    case ConfigValidationFailureKind::timeout: return "timeout";
    // Leaves the switch for the shared return below, which also gives a text for a value outside
    // the enumerators.
    case ConfigValidationFailureKind::process_failed: break;
  }
  return "process-failed";
}

json ConfigValidationError::to_json() const { return json{{"kind", kind_text(kind)}, {"message", message}}; }

json runtime_config_error_response(const RuntimeConfigPrepareError& error, std::optional<bool> reloaded) {
  json reply{{"success", false}, {"configError", true}, {"error", error.message}};
  // An error without a core result, such as a YAML or file error, is reported as "prepare-failed"
  // and gets no `validation` member.
  reply["errorKind"] = error.validation ? json(kind_text(error.validation->kind)) : json("prepare-failed");
  // The key appears only when the caller passed a value, so false and "not stated" stay distinct.
  if (reloaded) reply["reloaded"] = *reloaded;
  if (error.validation) reply["validation"] = error.validation->to_json();
  return reply;
}

Result<json> parse_user_config(std::string_view text) {
  auto parsed = base::yaml_text::parse_config(text);
  if (!parsed) {
    // Only syntax errors get the parsing prefix; other kinds pass on their own message.
    if (parsed.error().kind == base::yaml_text::ErrorKind::syntax) {
      return fail(format_text("配置 YAML 解析失败: {}", parsed.error().message));
    }
    return fail(parsed.error().message);
  }
  // A list or a scalar at the root is refused here, since the later steps set and erase keys on an
  // object.
  if (!parsed->is_object()) return fail("配置文件根节点必须是 YAML 对象");
  return std::move(*parsed);
}

// Changes `target` in place, with the overlay winning except for the lists kept below. The rules
// for special key names apply at every depth, because nested objects go through this same
// function.
void merge_runtime_settings(json& target, const json& overlay) {
  // Without two objects there is nothing to merge by key, so the overlay replaces the whole value.
  // This also covers a nested object meeting a scalar in the profile.
  if (!target.is_object() || !overlay.is_object()) {
    target = overlay;
    return;
  }
  for (const auto& [key, value] : overlay.items()) {
    if (key == "ipv6" || key == "allow-lan" || key == "log-level" || key == "mixed-port" ||
        key == "find-process-mode") {
      target[key] = value;
    } else if (key == "secret" || key == "external-controller") {
      // An empty or non-text value is a request to remove: an overlay with an empty `secret`
      // deletes the one the profile brought.
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        target[key] = value;
      } else {
        target.erase(key);
      }
    } else if (value.is_array()) {
      // The profile's own list stays: `rules` [A] with overlay [B] remains [A], and [B] is taken
      // only when the profile has no such list. Arrays under other keys are replaced, never
      // joined.
      const bool kept_list = key == "rules" || key == "proxy-groups" || key == "proxies";
      auto it = target.find(key);
      if (!(kept_list && it != target.end() && it->is_array())) target[key] = value;
    } else if (value.is_object()) {
      auto it = target.find(key);
      if (it != target.end()) {
        // Keys missing from the overlay survive: {a: 1, b: 2} merged with {b: 3} gives {a: 1, b:
        // 3}.
        merge_runtime_settings(*it, value);
      } else {
        target[key] = value;
      }
    } else {
      target[key] = value;
    }
  }
}

Result<fs::path> write_runtime_config(const fs::path& file, const json& config) {
  const fs::path parent = file.parent_path();
  // A bare file name has no parent and needs no folder. A folder that already exists is left as it
  // is.
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      if (auto r = base::fs_util::ensure_private_dir(parent); !r) return fail(r.error());
    }
  }
  auto text = base::yaml_text::write(config);
  if (!text) return fail(text.error());
  // Readable by the owner only, as the config can carry the controller's `secret`.
  if (auto r = base::fs_util::write_file_atomic(file, *text, 0600); !r) return fail(r.error());
  return file;
}

// No value means the core accepted the file; otherwise the error tells a rejected config, a
// time-out and a failed run apart.
std::optional<ConfigValidationError> check_with_core(const fs::path& core_exe, const fs::path& dir,
                                                     const fs::path& file, std::chrono::milliseconds limit) {
  using Kind = ConfigValidationFailureKind;
  auto process_failed = [](std::string message) {
    return ConfigValidationError{Kind::process_failed, std::move(message)};
  };

  namespace bp = base::process;
  bp::Options options;
  options.input = bp::Input::from_text("");  // a pipe at its end: the check reads nothing
  options.capture_cap = kOutputCap;
  options.time_limit = limit;
  // A descendant holding the pipes open cannot keep us past the time limit, nor turn a
  // finished check into a time-out.
  options.exit_ends_run = true;
  // "-t" makes the core test the config and exit instead of running, with `dir` as its home
  // folder.
  auto ran = bp::execute({core_exe.string(), "-t", "-d", dir.string(), "-f", file.string()}, options);
  if (!ran) {
    switch (ran.error().kind) {
      case bp::Failure::Kind::start: return process_failed(format_text("启动内核配置验证失败: {}", ran.error().reason));
      case bp::Failure::Kind::wait: return process_failed(format_text("等待内核配置验证失败: {}", ran.error().reason));
      case bp::Failure::Kind::read:
        return process_failed(format_text("读取内核配置验证结果失败: {}", ran.error().reason));
      // Leaves the switch for the time-out error below; the other kinds have returned already. The
      // message shows whole seconds, so a limit of 1500 ms reads as 1.
      case bp::Failure::Kind::time_limit: break;
    }
    return ConfigValidationError{
        Kind::timeout,
        format_text("配置验证超时，超过 {} 秒未完成", std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
  }
  const bp::Output& out = *ran;

  const bool exited_ok = out.exit_status == 0;
  bool fatal = false;
  // A zero exit status alone does not pass: one of these markers in the error output still makes
  // the config invalid.
  for (std::string_view marker : {"FATA", "fatal", "Parse config error", "level=fatal"}) {
    if (out.err.find(marker) != std::string::npos) fatal = true;
  }
  if (exited_ok && !fatal) return std::nullopt;
  // Standard output is preferred for the message; error output is used only when that is blank,
  // and the fixed text when both are. The conversion keeps bytes that are not UTF-8 out of the
  // JSON reply.
  std::string detail(base::text_util::trim_unicode_whitespace(base::json_text::lossy_utf8(out.out)));
  if (detail.empty()) detail = base::text_util::trim_unicode_whitespace(base::json_text::lossy_utf8(out.err));
  if (detail.empty()) detail = "配置验证失败，但内核没有返回错误详情";
  return ConfigValidationError{Kind::invalid_config, format_text("配置验证失败: {}", detail)};
}

namespace {

// Steps shared by both pipelines: parse, overrides, overlay, no fingerprint setting.
Result<json> build_runtime_config(std::string_view profile_text, const json& overlay, std::string_view profile_path) {
  auto config = parse_user_config(profile_text);
  if (!config) return config;
  auto applied = runconf::overrides::apply_overrides(profile_path, std::move(*config));
  if (!applied) return applied;
  // Comes after the overrides so that the user's settings win over both the profile and its
  // overrides.
  merge_runtime_settings(*applied, overlay);
  // Erased last, so the key is gone whether the profile, an override or the overlay set it.
  if (applied->is_object()) applied->erase("global-client-fingerprint");
  return applied;
}

}  // namespace

PrepareResult prepare_validated_runtime_config(std::string_view profile_text, const json& overlay,
                                               const fs::path& core_exe, const fs::path& dir,
                                               std::string_view profile_path) {
  auto config = build_runtime_config(profile_text, overlay, profile_path);
  if (!config) return std::unexpected(RuntimeConfigPrepareError::text(config.error()));
  // The core tests this separate file, so a rejected config leaves the current work file
  // untouched.
  const fs::path check_file = dir / kCheckConfigName;
  if (auto r = write_runtime_config(check_file, *config); !r) {
    return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
  }
  auto failure = check_with_core(core_exe, dir, check_file);
  std::error_code ec;
  // Removed before the result is looked at, so the check file goes away on both outcomes. A failed
  // removal is ignored and does not change the answer.
  fs::remove(check_file, ec);
  if (failure) return std::unexpected(RuntimeConfigPrepareError::check(std::move(*failure)));
  auto written = write_runtime_config(dir / kWorkConfigName, *config);
  if (!written) return std::unexpected(RuntimeConfigPrepareError::text(written.error()));
  return *written;
}

// Runs no core process, so errors come only from building the config and writing it.
PrepareResult prepare_runtime_config_file(std::string_view profile_text, const json& overlay, const fs::path& dir,
                                          std::string_view profile_path) {
  auto config = build_runtime_config(profile_text, overlay, profile_path);
  if (!config) return std::unexpected(RuntimeConfigPrepareError::text(config.error()));
  auto written = write_runtime_config(dir / kWorkConfigName, *config);
  if (!written) return std::unexpected(RuntimeConfigPrepareError::text(written.error()));
  return *written;
}

namespace {

std::uint64_t reload_key(std::string_view profile_path, std::string_view profile_text, const json& overlay,
                         std::string_view fingerprint) {
  base::siphash::Hasher13 h;
  h.update(profile_path);
  // The byte 0xFF never occurs in UTF-8 and marks the end of the path. Without it and the lengths,
  // path "a" with text "bc" and path "ab" with text "c" would feed the same bytes.
  h.update_byte(0xFF);
  h.update_u64_le(profile_text.size());
  h.update(profile_text);
  const std::string overlay_text = base::json_text::dump(overlay);
  h.update_u64_le(overlay_text.size());
  h.update(overlay_text);
  // Stands for the overrides, so a change to them gives a new key even when profile and settings
  // stay the same.
  h.update(fingerprint);
  h.update_byte(0xFF);
  return h.finish();
}

}  // namespace

PrepareResult prepare_runtime_config(std::string_view profile_path, const fs::path& core_exe) {
  auto text = profiles::config_content(profile_path);
  if (!text) return std::unexpected(RuntimeConfigPrepareError::text(text.error()));
  auto overlay = runconf::runtime_config::runtime_user_settings();
  if (!overlay) return std::unexpected(RuntimeConfigPrepareError::text(overlay.error()));
  // Geodata shipped with the application (a missing folder is only reported).
  if (auto r = storage::resources::sync_bundled_mihomo_data(); !r)
    return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
  auto dir = storage::resources::mihomo_dir();
  if (!dir) return std::unexpected(RuntimeConfigPrepareError::text(dir.error()));
  auto path = prepare_validated_runtime_config(*text, *overlay, core_exe, *dir, profile_path);
  if (path) {
    // The work file has just been rewritten. An entry left by an earlier reload would still
    // describe the old content and let a later reload with that key keep the wrong file. A failed
    // preparation skips both calls.
    runconf::config_cache::invalidate_runtime_work_config_cache();
    runconf::config_cache::record_work_config_source(profile_path);
  }
  return path;
}

PrepareResult prepare_runtime_config_for_reload(std::string_view profile_path) {
  auto text = profiles::config_content(profile_path);
  if (!text) return std::unexpected(RuntimeConfigPrepareError::text(text.error()));
  auto overlay = runconf::runtime_config::runtime_user_settings();
  if (!overlay) return std::unexpected(RuntimeConfigPrepareError::text(overlay.error()));
  auto fingerprint = runconf::overrides::override_fingerprint_for_config(profile_path);
  if (!fingerprint) return std::unexpected(RuntimeConfigPrepareError::text(fingerprint.error()));
  // Computed from everything that shapes the result, before anything is parsed, so an unchanged
  // reload costs only reading and hashing.
  const std::uint64_t key = reload_key(profile_path, *text, *overlay, *fingerprint);
  auto dir = storage::resources::mihomo_dir();
  if (!dir) return std::unexpected(RuntimeConfigPrepareError::text(dir.error()));
  const fs::path work = *dir / kWorkConfigName;

  // The file is kept only if key and path both match and it still exists; its content is not
  // compared. A work file deleted in the meantime is written again below.
  if (auto entry = runconf::config_cache::work_config_entry();
      entry && entry->key == key && entry->path == work.string()) {
    std::error_code ec;
    if (fs::is_regular_file(work, ec)) return work;
  }
  // A text prepared earlier for the same key is written as it is, without parsing or applying
  // overrides again.
  if (auto cached = runconf::config_cache::prepared_text(key)) {
    if (auto r = base::fs_util::write_file_atomic(work, *cached, 0600); !r) {
      return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
    }
  } else {
    auto written = prepare_runtime_config_file(*text, *overlay, *dir, profile_path);
    if (!written) return written;
    // Reads the file back so that the cache holds exactly the text that was written. If that
    // fails, the reload still succeeds and only the caching is skipped.
    if (auto back = base::fs_util::read_file(work)) runconf::config_cache::insert_prepared_text(key, std::move(*back));
  }
  // Reached only once the work file holds the config for this key; a failed write returns earlier
  // and records nothing new.
  runconf::config_cache::set_work_config_entry({work.string(), key});
  runconf::config_cache::record_work_config_source(profile_path);
  return work;
}

}  // namespace quorvi::core::config
