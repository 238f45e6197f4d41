// Profile paths, exported copies, the active profile and the fallback configuration.
#include "profiles/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app/app.hpp"
#include "app/events.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::profiles {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exported copies hold in plain text what the database keeps encrypted, so only the owner may read
// or write them.
constexpr mode_t kPrivateFile = 0600;

// Resolving needs the path to exist: a missing file or a dangling link gives none, which callers
// treat as no match.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The name of the exported copy for a path (without the folder).
std::string exported_file_name(std::string_view path) {
  if (is_virtual_path(path)) path.remove_prefix(kVirtualPrefix.size());
  const std::string_view remainder = base::text_util::trim_unicode_whitespace(path);
  // The ".yaml" endings go first, then the ".yml" ones, and the order shows: "a.yml.yaml" is cut
  // to "a", but "a.yaml.yml" only to "a.yaml", whose copy is then "a.yaml.yaml". Copies already on
  // disk are found again through this rule, so changing it would leave them behind.
  std::string_view rest = remainder;
  while (rest.ends_with(".yaml")) rest.remove_suffix(5);
  while (rest.ends_with(".yml")) rest.remove_suffix(4);
  if (rest.empty() && !remainder.empty()) {
    // Nothing but extensions (the profile named ".yml"): the copy keeps the whole
    // name, so every read finds the same file.
    std::string name = base::text_util::sanitize_file_name(remainder);
    if (!name.ends_with(".yaml")) name += ".yaml";
    return name;
  }
  return base::text_util::sanitize_file_name(rest) + ".yaml";
}

// Makes sure of the folder at each call, so callers can write into it at once; even a mere lookup
// of a copy's path may therefore create it.
Result<fs::path> export_folder() {
  auto data = storage::app_data_dir();
  if (!data) return fail(data.error());
  fs::path dir = *data / kExportFolder;
  if (auto r = base::fs_util::ensure_private_dir(dir); !r) return fail(r.error());
  return dir;
}

// True when the file at `path` holds exactly `content`; compared piece by piece, since a
// profile's copy is checked at every read of the profile.
bool holds(const fs::path& path, std::string_view content) {
  std::size_t at = 0;
  bool same = true;
  const auto read = base::fs_util::read_file_pieces(
      path, [&](std::size_t size) { same = size == content.size(); },
      [&](std::string_view piece) {
        // `same` stays false after the first difference and `at` then stands still. `at` never
        // passes the end of `content`, so the subtraction cannot wrap, and the length test keeps a
        // file that grew meanwhile from being compared beyond that end.
        same = same && piece.size() <= content.size() - at && content.compare(at, piece.size(), piece) == 0;
        at += same ? piece.size() : 0;
      });
  // A file that shrank while being read can match in every piece and still be short, hence the
  // final count.
  return read && same && at == content.size();
}

// Writes a private copy unless the file already holds exactly these bytes.
VoidResult write_private_copy(const fs::path& path, std::string_view content) {
  struct stat st {};
  // Cheap checks come first; the bytes are read only when type, mode and size already fit. The
  // mode counts as well: a copy with the right text but mode 0644 is written anew to get back to
  // 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == kPrivateFile &&
      static_cast<std::uint64_t>(st.st_size) == content.size() && holds(path, content)) {
    return {};
  }
  return base::fs_util::write_file_atomic(path, content, kPrivateFile);
}

}  // namespace

bool is_virtual_path(std::string_view path) { return path.starts_with(kVirtualPrefix); }

// --- Names and keys -----------------------------------------------------------------

std::optional<std::string> config_display_name(std::string_view path) {
  std::string_view rest = base::text_util::trim_unicode_whitespace(path);
  if (rest.empty()) return std::nullopt;
  if (is_virtual_path(rest)) rest.remove_prefix(kVirtualPrefix.size());

  // The file-name component: "/" separates, "." components and trailing slashes do not
  // count, and a path ending in ".." (or the root, or nothing) has none.
  std::optional<std::string_view> file_name;
  {
    std::string_view p = rest;
    // Example: "/a/b/./" loses its last slash, then the "." component, and the second round finds
    // "b". "/a/.." ends the loop without a name.
    for (;;) {
      while (p.ends_with('/')) p.remove_suffix(1);
      const auto slash = p.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
      if (last == "." && slash != std::string_view::npos) {
        p = p.substr(0, slash);
        continue;
      }
      if (!last.empty() && last != ".." && last != ".") file_name = last;
      break;
    }
  }
  std::string_view part;
  if (file_name) {
    part = *file_name;
  } else {
    // Fallback for paths without a file name: the text after the last slash or backslash. "/a/.."
    // is shown as "..", while "/" leaves nothing and so gives no name.
    const auto sep = rest.find_last_of("/\\");
    part = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  }
  part = base::text_util::trim_unicode_whitespace(part);
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

std::string normalized_path_key(std::string_view path) {
  std::string key = base::json_text::lossy_utf8(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool path_matches_candidate(std::string_view input, const std::optional<fs::path>& canonical_input,
                            std::string_view candidate) {
  // Equal text is enough and touches no file. Only then is the candidate resolved, which lets two
  // names of one file match, for instance through a link, provided that both exist. The input's
  // canonical form is passed in so that it is resolved once for many candidates.
  if (normalized_path_key(input) == normalized_path_key(candidate)) return true;
  if (!canonical_input) return false;  // nothing to compare a canonical candidate with
  auto c = canonical_or_none(fs::path(candidate));
  return c && *c == *canonical_input;
}

// --- Resolution ---------------------------------------------------------------------

Result<std::optional<std::string>> resolve_subscription_path(std::string_view path) {
  // Answered before the list is read, so a blank path needs no database and cannot fail.
  if (base::text_util::is_blank(path)) return std::optional<std::string>();
  auto list = read_subscriptions();
  if (!list) return fail(list.error());
  return resolve_subscription_path_in(*list, path);
}

Result<std::optional<std::string>> resolve_subscription_path_in(const std::vector<SubscriptionMeta>& list,
                                                                std::string_view path) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  if (trimmed.empty()) return std::optional<std::string>();
  // The exact text is tried against the whole list first. The usual case then needs no file
  // access, and a profile's own path cannot lose to an earlier entry that merely leads to the same
  // file.
  for (const auto& m : list)
    if (m.path == trimmed) return std::optional<std::string>(m.path);

  const auto canonical_input = canonical_or_none(fs::path(trimmed));
  // Filled at the first virtual profile and kept for the rest; a list of plain file paths never
  // asks for the export folder.
  std::optional<fs::path> folder;
  for (const auto& m : list) {
    if (!is_virtual_path(m.path)) {
      if (path_matches_candidate(trimmed, canonical_input, m.path)) return std::optional<std::string>(m.path);
      continue;
    }
    if (!folder) {
      auto f = export_folder();
      if (!f) return fail(f.error());
      folder = std::move(*f);
    }
    // A stored profile is also recognized by its exported copy: a path to that copy leads back to
    // the database profile instead of being taken for a loose file. The first match in list order
    // wins.
    const fs::path copy = *folder / exported_file_name(m.path);
    if (path_matches_candidate(trimmed, canonical_input, copy.native())) return std::optional<std::string>(m.path);
  }
  return std::optional<std::string>();
}

// --- Exported copies ----------------------------------------------------------------

Result<fs::path> exported_config_path(std::string_view path) {
  auto folder = export_folder();
  if (!folder) return folder;
  return *folder / exported_file_name(path);
}

VoidResult sync_exported_config(std::string_view path, std::string_view content) {
  if (!is_virtual_path(path)) return {};
  auto copy = exported_config_path(path);
  if (!copy) return fail(copy.error());
  return write_private_copy(*copy, content);
}

VoidResult rename_exported_config(std::string_view old_path, std::string_view new_path) {
  if (old_path == new_path || !is_virtual_path(old_path) || !is_virtual_path(new_path)) return {};
  auto from = exported_config_path(old_path);
  if (!from) return fail(from.error());
  struct stat st {};
  // No copy means nothing to move, and the next read of the profile writes one. lstat looks at the
  // entry itself, so a link whose target is gone is still moved.
  if (::lstat(from->c_str(), &st) != 0) return {};
  auto to = exported_config_path(new_path);
  if (!to) return fail(to.error());
  // Two profile paths can share one copy name, as "Work.yml" and "Work.yaml" do.
  if (*from == *to) return {};
  if (::rename(from->c_str(), to->c_str()) == 0) return {};
  // Used when the rename fails. The old copy is removed only after the new one is complete, so a
  // failure in between leaves two copies rather than none.
  if (auto r = base::fs_util::copy_file_atomic(*from, *to, kPrivateFile); !r) return r;
  if (::unlink(from->c_str()) != 0)
    return fail(
        format_text("cannot remove {}: {}", base::fs_util::path_string(*from), base::fs_util::os_error_text(errno)));
  return {};
}

// --- Active profile -----------------------------------------------------------------

Result<std::optional<std::string>> read_last_config() {
  auto value = storage::setting("active_config", nullptr);
  if (!value) return fail(value.error());
  // A setting of another type counts as no active profile, not as an error.
  if (!value->is_string()) return std::optional<std::string>();
  const std::string stored = value->get<std::string>();
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(stored);
  if (trimmed.empty()) return std::optional<std::string>();
  auto resolved = resolve_subscription_path(trimmed);
  if (!resolved) return fail(resolved.error());
  if (*resolved) return resolved;
  // A path that matches no listed profile is still returned, trimmed, so an active file outside
  // the list is not lost.
  return std::optional<std::string>(std::string(trimmed));
}

VoidResult save_last_config(std::string_view path) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  // The empty text is what read_last_config takes for no active profile.
  if (trimmed.empty()) return storage::set_setting("active_config", "");
  auto resolved = resolve_subscription_path(trimmed);
  if (!resolved) return fail(resolved.error());
  // The profile's own path is stored where one is found: given the path of an exported copy, the
  // setting receives the virtual path.
  return storage::set_setting("active_config", resolved->value_or(std::string(trimmed)));
}

VoidResult save_resolved_last_config(std::string_view profile_path) {
  return storage::set_setting("active_config", std::string(base::text_util::trim_unicode_whitespace(profile_path)));
}

std::optional<std::string> current_active_config(AppState& state) {
  // The lock only for the copy: the settings and the list are read without it.
  const std::optional<std::string> runtime_path =
      state.with_runtime([](RuntimeState& rt) { return rt.core_manager.active_config_path; });
  if (!runtime_path) {
    // The stored setting comes back resolved already.
    auto stored = read_last_config();
    return stored ? *stored : std::nullopt;
  }
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(*runtime_path);
  // A blank path in the run means that none is active; the stored setting is consulted only when
  // the run has no path at all.
  if (trimmed.empty()) return std::nullopt;
  auto resolved = resolve_subscription_path(trimmed);
  // The caller gets no error from here, so a list that cannot be read looks like no active
  // profile.
  if (!resolved) return std::nullopt;
  return resolved->value_or(std::string(trimmed));
}

Result<std::optional<std::string>> sync_runtime_active_config_from_settings(App& app, AppState& state) {
  auto stored = read_last_config();
  if (!stored) return stored;
  // The run's record changes before the event goes out, so a listener that asks back finds the new
  // path. When the setting cannot be read, neither happens.
  state.with_runtime([&](RuntimeState& rt) { rt.core_manager.set_active_config(*stored); });
  emit_active_config_changed(app, *stored);
  return stored;
}

void emit_active_config_changed(App& app, const std::optional<std::string>& path) {
  app.emit(app::events::kActiveConfigChanged, path ? json(*path) : json(nullptr));
}

Result<std::string> materialize_config_for_open(std::string_view path) {
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(path);
  if (trimmed.empty()) return std::string();
  auto resolved = resolve_subscription_path(trimmed);
  if (!resolved) return fail(resolved.error());
  const std::string key = resolved->value_or(std::string(trimmed));
  // A plain file is opened where it lies, whether or not a profile lists it.
  if (!is_virtual_path(key)) return key;
  auto content = config_content(key);
  if (!content) return fail(content.error());
  auto copy = exported_config_path(key);
  if (!copy) return fail(copy.error());
  // Reading the content may have refreshed the copy already, but a failure there is only logged.
  // Here it must reach the caller, who is about to open the file; when the bytes match, this costs
  // a comparison and no write.
  if (auto r = write_private_copy(*copy, *content); !r) return fail(r.error());
  return base::fs_util::path_string(*copy);
}

Result<std::string> ensure_minimal_mihomo_config() {
  auto dir = storage::config_dir();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / kMinimalConfigName;
  // Written at each call, so a changed or damaged file returns to the built-in text.
  if (auto r = base::fs_util::write_file_atomic(file, kMinimalConfig, kPrivateFile); !r) return fail(r.error());
  return base::fs_util::path_string(file);
}

// --- Files outside the store --------------------------------------------------------

namespace detail {

std::optional<fs::path> data_folder_file(std::string_view path, bool for_write) {
  // A NUL would cut the path short where the system reads it, past every check here.
  if (path.empty() || base::text_util::has_nul(path)) return std::nullopt;
  const fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  auto data = storage::app_data_dir();
  if (!data) return std::nullopt;
  // The target below is canonical, so the root must be too; with a data folder reached through a
  // link the two would otherwise never share their first components.
  auto root = canonical_or_none(*data);
  if (!root) return std::nullopt;
  std::error_code ec;
  // A file to read must exist. A file to write may be new, so only the existing part of its path
  // is resolved and the rest is normalized.
  const fs::path target = for_write ? fs::weakly_canonical(p, ec) : fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared by component, not as text: with the root /d/app, the target /d/app-old/x.yaml differs
  // at "app-old" and is refused. A target that ends together with the root is the folder itself
  // and is refused too. Links and ".." are resolved by now, so neither leads out of the folder.
  auto [r, t] = std::mismatch(root->begin(), root->end(), target.begin(), target.end());
  if (r != root->end() || t == target.end()) return std::nullopt;
  // Only YAML files, judged on the resolved name: the installation key, the database
  // and every other file of the folder are not profiles.
  const std::string ext = target.extension().string();
  if (ext != ".yaml" && ext != ".yml") return std::nullopt;
  return target;
}

VoidResult write_profile_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // Resolves links first, so that the replacement lands on the file a link points to and the link
  // itself stays.
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) target = path;
  mode_t mode = kPrivateFile;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return base::fs_util::write_file_atomic(target, content, mode);
}

}  // namespace detail
}  // namespace quorvi::profiles
