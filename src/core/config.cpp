#include "core/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "runconf/config_cache.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "storage/resources.hpp"
#include "runconf/runtime_config.hpp"
#include "base/siphash.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "base/yaml_text.hpp"

extern char** environ;

namespace quorvi::core::config {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kOutputCap = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kPollInterval{50};

using Fd = base::fs_util::UniqueFd;

// The output of one stream of the check: kept up to the cap, read to the end.
struct Drain {
  Fd fd;
  std::string data;
  bool open = true;

  // Reads what is there without blocking; false on a read error.
  bool read_available() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const std::size_t room = kOutputCap - std::min(kOutputCap, data.size());
        data.append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) {
        open = false;
        fd.reset();
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return false;
    }
  }
};

// Waits up to `timeout` for output on the open streams and reads it.
bool pump(Drain& out, Drain& err, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds{};
  std::array<Drain*, 2> drains{};
  nfds_t n = 0;
  for (Drain* d : {&out, &err}) {
    if (!d->open) continue;
    fds[n] = pollfd{d->fd.get(), POLLIN, 0};
    drains[n++] = d;
  }
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(timeout).count()));
    return true;
  }
  const int ready = ::poll(fds.data(), n, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents && !drains[i]->read_available()) return false;
  }
  return true;
}

std::string os_error(int err) { return base::fs_util::os_error_text(err); }

}  // namespace

std::string_view kind_text(ConfigValidationFailureKind kind) {
  switch (kind) {
    case ConfigValidationFailureKind::invalid_config:
      return "invalid-config";
    case ConfigValidationFailureKind::timeout:
      return "timeout";
    case ConfigValidationFailureKind::process_failed:
      break;
  }
  return "process-failed";
}

json ConfigValidationError::to_json() const { return json{{"kind", kind_text(kind)}, {"message", message}}; }

json runtime_config_error_response(const RuntimeConfigPrepareError& error, std::optional<bool> reloaded) {
  json reply{{"success", false}, {"configError", true}, {"error", error.message}};
  reply["errorKind"] = error.validation ? json(kind_text(error.validation->kind)) : json("prepare-failed");
  if (reloaded) reply["reloaded"] = *reloaded;
  if (error.validation) reply["validation"] = error.validation->to_json();
  return reply;
}

Result<json> parse_user_config(std::string_view text) {
  auto parsed = base::yaml_text::parse_config(text);
  if (!parsed) {
    if (parsed.error().kind == base::yaml_text::ErrorKind::syntax) {
      return fail(format_text("配置 YAML 解析失败: {}", parsed.error().message));
    }
    return fail(parsed.error().message);
  }
  if (!parsed->is_object()) return fail("配置文件根节点必须是 YAML 对象");
  return std::move(*parsed);
}

void merge_runtime_settings(json& target, const json& overlay) {
  if (!target.is_object() || !overlay.is_object()) {
    target = overlay;
    return;
  }
  for (const auto& [key, value] : overlay.items()) {
    if (key == "ipv6" || key == "allow-lan" || key == "log-level" || key == "mixed-port" ||
        key == "find-process-mode") {
      target[key] = value;
    } else if (key == "secret" || key == "external-controller") {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        target[key] = value;
      } else {
        target.erase(key);
      }
    } else if (value.is_array()) {
      const bool kept_list = key == "rules" || key == "proxy-groups" || key == "proxies";
      auto it = target.find(key);
      if (!(kept_list && it != target.end() && it->is_array())) target[key] = value;
    } else if (value.is_object()) {
      auto it = target.find(key);
      if (it != target.end()) {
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
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      if (auto r = base::fs_util::ensure_private_dir(parent); !r) return fail(r.error());
    }
  }
  auto text = base::yaml_text::write(config);
  if (!text) return fail(text.error());
  if (auto r = base::fs_util::write_file_atomic(file, *text, 0600); !r) return fail(r.error());
  return file;
}

std::optional<ConfigValidationError> check_with_core(const fs::path& core_exe, const fs::path& dir,
                                                     const fs::path& file, std::chrono::milliseconds limit) {
  using Kind = ConfigValidationFailureKind;
  auto process_failed = [](std::string message) { return ConfigValidationError{Kind::process_failed, std::move(message)}; };

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return process_failed(format_text("启动内核配置验证失败: {}", os_error(errno)));
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return process_failed(format_text("启动内核配置验证失败: {}", os_error(errno)));
  Drain out{Fd(out_pipe[0]), {}, true};
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return process_failed(format_text("启动内核配置验证失败: {}", os_error(errno)));
  Drain err{Fd(err_pipe[0]), {}, true};
  Fd err_write(err_pipe[1]);

  const std::vector<std::string> args{core_exe.string(), "-t", "-d", dir.string(), "-f", file.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The check gets the three pipes and nothing else of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  in_write.reset();  // the check reads nothing
  if (spawned != 0) return process_failed(format_text("启动内核配置验证失败: {}", os_error(spawned)));
  ::fcntl(out.fd.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd.get(), F_SETFL, O_NONBLOCK);

  // Poll the child, draining both streams meanwhile so that a chatty check never
  // blocks on a full pipe.
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return process_failed(format_text("等待内核配置验证失败: {}", os_error(e)));
    }
    if (std::chrono::steady_clock::now() - started >= limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ConfigValidationError{
          Kind::timeout,
          format_text("配置验证超时，超过 {} 秒未完成", std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
    }
    if (!pump(out, err, kPollInterval)) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return process_failed(format_text("读取内核配置验证结果失败: {}", os_error(e)));
    }
  }
  // The rest of the output; a descendant holding the pipes open cannot keep us past the
  // time limit.
  while ((out.open || err.open) && std::chrono::steady_clock::now() - started < limit) {
    if (!pump(out, err, kPollInterval)) return process_failed(format_text("读取内核配置验证结果失败: {}", os_error(errno)));
  }

  const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  bool fatal = false;
  for (std::string_view marker : {"FATA", "fatal", "Parse config error", "level=fatal"}) {
    if (err.data.find(marker) != std::string::npos) fatal = true;
  }
  if (exited_ok && !fatal) return std::nullopt;
  std::string detail(base::text_util::trim_unicode_whitespace(base::json_text::lossy_utf8(out.data)));
  if (detail.empty()) detail = base::text_util::trim_unicode_whitespace(base::json_text::lossy_utf8(err.data));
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
  merge_runtime_settings(*applied, overlay);
  if (applied->is_object()) applied->erase("global-client-fingerprint");
  return applied;
}

}  // namespace

PrepareResult prepare_validated_runtime_config(std::string_view profile_text, const json& overlay,
                                               const fs::path& core_exe, const fs::path& dir,
                                               std::string_view profile_path) {
  auto config = build_runtime_config(profile_text, overlay, profile_path);
  if (!config) return std::unexpected(RuntimeConfigPrepareError::text(config.error()));
  const fs::path check_file = dir / kCheckConfigName;
  if (auto r = write_runtime_config(check_file, *config); !r) {
    return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
  }
  auto failure = check_with_core(core_exe, dir, check_file);
  std::error_code ec;
  fs::remove(check_file, ec);
  if (failure) return std::unexpected(RuntimeConfigPrepareError::check(std::move(*failure)));
  auto written = write_runtime_config(dir / kWorkConfigName, *config);
  if (!written) return std::unexpected(RuntimeConfigPrepareError::text(written.error()));
  return *written;
}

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
  h.update_byte(0xFF);
  h.update_u64_le(profile_text.size());
  h.update(profile_text);
  const std::string overlay_text = base::json_text::dump(overlay);
  h.update_u64_le(overlay_text.size());
  h.update(overlay_text);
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
  if (auto r = storage::resources::sync_bundled_mihomo_data(); !r) return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
  auto dir = storage::resources::mihomo_dir();
  if (!dir) return std::unexpected(RuntimeConfigPrepareError::text(dir.error()));
  auto path = prepare_validated_runtime_config(*text, *overlay, core_exe, *dir, profile_path);
  if (path) {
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
  const std::uint64_t key = reload_key(profile_path, *text, *overlay, *fingerprint);
  auto dir = storage::resources::mihomo_dir();
  if (!dir) return std::unexpected(RuntimeConfigPrepareError::text(dir.error()));
  const fs::path work = *dir / kWorkConfigName;

  if (auto entry = runconf::config_cache::work_config_entry(); entry && entry->key == key && entry->path == work.string()) {
    std::error_code ec;
    if (fs::is_regular_file(work, ec)) return work;
  }
  if (auto cached = runconf::config_cache::prepared_text(key)) {
    if (auto r = base::fs_util::write_file_atomic(work, *cached, 0600); !r) {
      return std::unexpected(RuntimeConfigPrepareError::text(r.error()));
    }
  } else {
    auto written = prepare_runtime_config_file(*text, *overlay, *dir, profile_path);
    if (!written) return written;
    if (auto back = base::fs_util::read_file(work)) runconf::config_cache::insert_prepared_text(key, std::move(*back));
  }
  runconf::config_cache::set_work_config_entry({work.string(), key});
  runconf::config_cache::record_work_config_source(profile_path);
  return work;
}

}  // namespace quorvi::core::config
