/*
 * Finds shipped files by trying relative paths under an ordered list of roots derived from the
 * executable's own location, and reports on and fills the core's working folder. The folder and
 * file lookups go through one candidate list, and the first entry that exists with the right type
 * wins. The roots are worked out anew on each lookup and no state is kept between calls. The
 * status report copies nothing, though asking for the working folder creates it; the sync does the
 * copying.
 */
#include "storage/resources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "base/fs_util.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::storage::resources {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The link /proc/self/exe names the running binary whatever the working folder or argv[0] is. A
// link that cannot be read gives nothing instead of an exception.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Size of whatever is at `p` (links followed), or nothing.
std::optional<off_t> size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// For {"tools/data", "data"} and roots R and E the order is R/tools/data, E/tools/data, R/data,
// E/data: a later root with the first path beats an earlier root with the second.
PathList candidates(const std::vector<std::string_view>& relative) {
  const PathList roots = resource_roots();
  PathList out;
  for (auto rel : relative) {
    for (const auto& root : roots) push_unique_path(out, root / rel);
  }
  return out;
}

// An empty text counts as blank too, because the search finds no character in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// Plain names only: no root, no "..", no leading ".".
bool plain_relative_name(std::string_view name) {
  if (base::text_util::has_control_char(name)) return false;
  const fs::path p(name);
  if (p.has_root_path()) return false;
  // Stays true until a non-empty part has passed, so "./a" is refused and "a/./b" is accepted. A
  // ".." is refused at any depth.
  bool first = true;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s == "..") return false;
    if (s == "." && first) return false;
    if (!s.empty()) first = false;
  }
  return true;
}

// Two names for one data file, distinct on a case-sensitive file system: the status accepts
// either, the sync reads either and writes both.
constexpr std::string_view kCountry = "country.mmdb";
constexpr std::string_view kCountryCapital = "Country.mmdb";

}  // namespace

void push_unique_path(PathList& list, const fs::path& path) {
  for (const auto& p : list) {
    if (p == path) return;  // path equality compares component by component
  }
  list.push_back(path);
}

// The order is the priority: shared folders come before those around the executable. Since ".." is
// not resolved, two spellings of one folder can both stay in the list.
PathList resource_roots_for(const std::optional<fs::path>& shared_dir, const std::optional<fs::path>& exe_dir) {
  PathList roots;
  if (shared_dir) {
    push_unique_path(roots, *shared_dir);
    push_unique_path(roots, *shared_dir / "_up_");
    push_unique_path(roots, *shared_dir / "..");
  }
  if (exe_dir) {
    push_unique_path(roots, *exe_dir);
    push_unique_path(roots, *exe_dir / "_up_");
    push_unique_path(roots, *exe_dir / "..");
    push_unique_path(roots, *exe_dir / ".." / "Resources");
  }
  return roots;
}

// "/usr/bin" gives "/usr/share/quorvi". Whether that folder exists is not checked here; a root
// that is absent just yields no match later.
std::optional<fs::path> installed_shared_dir(const fs::path& exe_dir) {
  if (exe_dir.filename() != "bin") return std::nullopt;
  return exe_dir.parent_path() / "share" / "quorvi";
}

// When the executable's folder is unknown, both arguments are absent and the list is empty, so
// lookups find nothing.
PathList resource_roots() {
  const auto exe_dir = executable_dir();
  return resource_roots_for(exe_dir ? installed_shared_dir(*exe_dir) : std::nullopt, exe_dir);
}

std::optional<fs::path> existing_resource_dir(const std::vector<std::string_view>& relative) {
  for (const auto& c : candidates(relative)) {
    if (is_folder(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> existing_resource_file(const std::vector<std::string_view>& relative) {
  for (const auto& c : candidates(relative)) {
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

Result<std::optional<fs::path>> find_tool_path(std::string_view name) {
  // A bad name is a failure, while a good name found under no root is a success holding an empty
  // optional; callers have to tell the two apart.
  if (blank(name) || !plain_relative_name(name)) return fail(std::string(kInvalidToolName));
  PathList folders;
  for (const auto& root : resource_roots()) push_unique_path(folders, root / "tools");
  for (const auto& folder : folders) {
    fs::path candidate = folder / name;
    if (is_file(candidate)) return std::optional<fs::path>(std::move(candidate));
  }
  return std::optional<fs::path>();
}

Result<fs::path> mihomo_dir() {
  auto data = storage::app_data_dir();
  if (!data) return data;
  fs::path dir = *data / "mihomo";
  if (auto r = base::fs_util::ensure_private_dir(dir); !r) return fail(r.error());
  return dir;
}

Result<fs::path> core_log_path() {
  auto dir = mihomo_dir();
  if (!dir) return dir;
  fs::path preferred = *dir / "quorvi-mihomo.log";
  struct stat st {};
  // Any kind of entry counts as existing here, with links followed, not just a regular file.
  if (::stat(preferred.c_str(), &st) == 0) return preferred;
  fs::path legacy = *dir / "mihomo.log";
  if (::stat(legacy.c_str(), &st) == 0) return legacy;
  return preferred;
}

json core_resource_status(const CoreLookup& find_core) {
  json core = json::object();
  // An empty std::function throws when called, so a missing lookup is turned into an ordinary
  // failure text first.
  if (auto found = find_core ? find_core() : Result<fs::path>(fail("core lookup unavailable")); found) {
    core["available"] = true;
    core["path"] = base::fs_util::path_string(*found);
  } else {
    core["available"] = false;
    core["path"] = nullptr;
    core["error"] = found.error();
  }

  json data = json::object();
  // The same paths in the same order as in sync_bundled_mihomo_data, so sourceDir names the folder
  // that the sync would read.
  const auto source = existing_resource_dir({"tools/data", "data"});
  data["sourceDir"] = source ? json(base::fs_util::path_string(*source)) : json(nullptr);
  const auto target = mihomo_dir();
  data["targetDir"] = target ? json(base::fs_util::path_string(*target)) : json(nullptr);
  json synced = json::array();
  json missing = json::array();
  for (auto name : kGeodataFiles) {
    bool present = false;
    // Without a working folder every name ends up in the missing list.
    if (target) {
      present = is_file(*target / name) || (name == kCountry && is_file(*target / kCountryCapital));
    }
    (present ? synced : missing).push_back(std::string(name));
  }
  // Taken before the list is moved from below, after which its content can no longer be relied on.
  const bool all_there = missing.empty();
  data["syncedFiles"] = std::move(synced);
  data["missingFiles"] = std::move(missing);
  data["synced"] = all_there;
  // True with a source folder even if nothing has been copied yet, and true without one once each
  // listed file is in place.
  data["available"] = source.has_value() || all_there;

  json status = json::object();
  status["core"] = std::move(core);
  status["data"] = std::move(data);
  status["helper"] = json{{"available", true}, {"path", nullptr}, {"required", false}};
  return status;
}

VoidResult sync_bundled_mihomo_data() {
  const auto source_dir = existing_resource_dir({"tools/data", "data"});
  if (!source_dir) {
    std::fprintf(stderr, "[mihomo-data] bundled tools/data directory not found; startup will continue\n");
    return {};
  }
  auto target_dir = mihomo_dir();
  if (!target_dir) return fail(target_dir.error());

  // Copies unless the target already holds something (a missing or empty one is written).
  auto copy_one = [](const fs::path& from, const fs::path& to) -> VoidResult {
    // Neither content nor age is compared, so a newer shipped file does not replace an older
    // non-empty copy.
    if (auto size = size_of(to); size && *size > 0) return {};
    if (auto r = base::fs_util::copy_file_atomic(from, to, 0644); !r) {
      return fail(format_text("复制内核数据文件 {} 到 {} 失败: {}", base::fs_util::path_string(from),
                              base::fs_util::path_string(to), r.error()));
    }
    return {};
  };

  for (auto name : kGeodataFiles) {
    fs::path source = *source_dir / name;
    // If only Country.mmdb was shipped, it becomes the source and still fills both names in the
    // target.
    if (name == kCountry && !is_file(source) && is_file(*source_dir / kCountryCapital)) {
      source = *source_dir / kCountryCapital;
    }
    // A file absent from the package is logged and skipped, whereas a failed copy returns at once
    // and leaves the rest of the list uncopied.
    if (!is_file(source)) {
      std::fprintf(stderr, "[mihomo-data] bundled data file missing: %s\n", base::fs_util::path_string(source).c_str());
      continue;
    }
    if (auto r = copy_one(source, *target_dir / name); !r) return r;
    // The core looks for either spelling; both exist after the copy.
    if (name == kCountry) {
      if (auto r = copy_one(source, *target_dir / kCountryCapital); !r) return r;
    }
  }
  return {};
}

}  // namespace quorvi::storage::resources
