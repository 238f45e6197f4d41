/*
 * Makes the program the desktop's handler for URL schemes, checks and undoes that, and picks links
 * out of the command line. Registering and checking both ask `entry_for` which desktop entry
 * serves a scheme, so they agree on the name: the installed launcher entry if it declares the
 * scheme, else a handler entry in the user's data folder. A scheme counts as registered when that
 * entry declares it and the user's mimeapps.list names the entry first. Everything lives in those
 * files, and nothing is remembered between calls.
 */
#include "desktop/deep_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/fs_util.hpp"
#include "storage/storage.hpp"
#include "base/process.hpp"

namespace quorvi::desktop::deep_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMimePrefix = "x-scheme-handler/";
constexpr std::string_view kMimeTypeKey = "MimeType=";

std::string mime_type(std::string_view scheme) { return std::string(kMimePrefix) + std::string(scheme); }

std::string handler_file_name() { return std::string(storage::kAppIdentifier) + "-handler.desktop"; }

// Empty parts are dropped, so the closing ";" usual in desktop files adds nothing: "a;;b;" gives
// "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(separator, start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The types an existing entry declares (an unreadable or missing entry has none).
std::vector<std::string> existing_types(const fs::path& entry) {
  auto text = base::fs_util::read_file(entry);
  if (!text) return {};
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The first `MimeType=` line decides; later ones are not read.
    if (line.starts_with(kMimeTypeKey)) return split(std::string_view(line).substr(kMimeTypeKey.size()), ';');
  }
  return {};
}

// The user's folder comes first and is left out if it can't be determined. An unset or empty
// XDG_DATA_DIRS means the standard pair of system folders.
std::vector<fs::path> desktop_data_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = storage::data_base_dir()) dirs.push_back(*home);
  const char* system = std::getenv("XDG_DATA_DIRS");
  for (const auto& dir : split(system && *system ? system : "/usr/local/share:/usr/share", ':')) dirs.emplace_back(dir);
  return dirs;
}

// The entry that is made the scheme's default: the installed launcher entry when it
// declares the scheme, else our handler entry (a scheme the page asks for beyond ours).
struct SchemeEntry {
  // The desktop file's name without a folder, as `xdg-mime` takes it and mimeapps.list stores it.
  std::string name;
  bool installed = false;
};

SchemeEntry entry_for(std::string_view scheme) {
  if (auto launcher = installed_launcher_entry()) {
    const auto types = existing_types(*launcher);
    if (std::find(types.begin(), types.end(), mime_type(scheme)) != types.end()) {
      return SchemeEntry{std::string(kLauncherEntryName), true};
    }
  }
  return SchemeEntry{handler_file_name(), false};
}

// Characters that force an Exec argument into double quotes. "%" is not among them, since
// `exec_program` doubles it whether quoted or not.
bool reserved_in_exec(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

// Escapes in two layers, because a reader first undoes the escapes of the key's value and then the
// quoting of the argument. The order can't be swapped: a backslash in the path becomes two inside
// the quotes and then four in the file, and "$" ends up behind two backslashes.
std::string exec_program(std::string_view path) {
  std::string argument;
  if (std::find_if(path.begin(), path.end(), reserved_in_exec) == path.end()) {
    argument = path;
  } else {
    argument = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      // A single "%" would start a field code such as "%u", so "/opt/50%/app" is written
      // "/opt/50%%/app".
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

// Derives the entry from the program's own place: "/usr/bin/app" leads to
// "/usr/share/applications". A program outside a "bin" folder, such as one run from a build
// folder, has no launcher entry.
std::optional<fs::path> installed_launcher_entry() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  const fs::path share = exe.parent_path().parent_path() / "share";
  const fs::path entry = share / "applications" / kLauncherEntryName;
  if (!fs::is_regular_file(entry, ec)) return std::nullopt;
  for (const auto& dir : desktop_data_dirs()) {
    // The entry counts only if its share folder is one the desktop searches. Comparing the folders
    // themselves rather than their names lets links and trailing slashes match; a data folder that
    // doesn't exist simply doesn't match.
    if (fs::equivalent(share, dir, ec)) return entry;
  }
  return std::nullopt;
}

Result<std::string> current_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return base::fs_util::path_string(exe);
}

// Only builds the path; `register_scheme` creates the folder and the file.
Result<fs::path> handler_entry_path() {
  auto base = storage::data_base_dir();
  if (!base) return fail(base.error());
  return *base / "applications" / handler_file_name();
}

VoidResult register_scheme(std::string_view scheme) {
  const std::string type = mime_type(scheme);
  const SchemeEntry target = entry_for(scheme);
  // The launcher entry already declares the scheme, so no file is written and only the default is
  // set.
  if (target.installed) {
    if (auto set = base::process::run_checked({"xdg-mime", "default", target.name, type}, kToolTimeLimit); !set) {
      return fail(set.error());
    }
    return {};
  }
  auto entry = handler_entry_path();
  if (!entry) return fail(entry.error());
  auto exe = current_executable();
  if (!exe) return fail(exe.error());

  // The handler entry is rewritten whole, so the types it already declares are carried over;
  // otherwise registering a second scheme would drop the first. A type already present is not
  // added twice.
  std::vector<std::string> types = existing_types(*entry);
  if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  std::string joined;
  for (const auto& t : types) joined += (joined.empty() ? "" : ";") + t;

  // Exec is taken from the running program each time, so registering again after a move updates
  // the path. "%u", where the launcher puts the link, is added after `exec_program` so that its
  // "%" stays single.
  const std::string content = "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=" + exec_program(*exe) +
                              " %u\nTerminal=false\nMimeType=" + joined + "\nNoDisplay=true\n";
  std::error_code ec;
  fs::create_directories(entry->parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto written = base::fs_util::write_file_atomic(*entry, content, 0644); !written) return fail(written.error());

  // The desktop database is only a cache for launchers: a missing or failing tool is
  // reported but does not undo the registration.
  if (auto updated =
          base::process::run_checked({"update-desktop-database", entry->parent_path().string()}, kToolTimeLimit);
      !updated) {
    std::fprintf(stderr, "[deep-link] %s\n", updated.error().c_str());
  }
  // Comes after the entry is written, so the default never points to a file not yet there. If this
  // fails the call fails, but the written entry stays.
  if (auto set = base::process::run_checked({"xdg-mime", "default", target.name, type}, kToolTimeLimit); !set) {
    return fail(set.error());
  }
  return {};
}

Result<bool> is_scheme_registered(std::string_view scheme) {
  // Read from the files themselves: `xdg-mime query` falls back to cached system
  // entries, so it still named our entry after the user's own default was removed.
  const SchemeEntry target = entry_for(scheme);
  fs::path entry;
  if (target.installed) {
    auto launcher = installed_launcher_entry();
    // Looked up a second time, so the entry may have gone since `entry_for` saw it; the scheme
    // then counts as not registered.
    if (!launcher) return false;
    entry = *launcher;
  } else {
    auto handler = handler_entry_path();
    if (!handler) return fail(handler.error());
    entry = *handler;
  }
  const std::string type = mime_type(scheme);
  const auto declared = existing_types(entry);
  // A default alone is not enough: the entry it names must still declare the type.
  if (std::find(declared.begin(), declared.end(), type) == declared.end()) return false;
  auto config = storage::base_dir_from_env("XDG_CONFIG_HOME", ".config");
  if (!config) return fail(config.error());
  auto text = base::fs_util::read_file(*config / "mimeapps.list");
  if (!text) return false;
  std::istringstream lines(*text);
  bool in_defaults = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Any other group header ends the defaults, so the same key under "[Added Associations]" is
    // not taken for one.
    if (line.starts_with("[")) in_defaults = line == "[Default Applications]";
    // The "=" belongs to the comparison, so a scheme does not match a longer one that starts with
    // the same letters.
    if (!in_defaults || !line.starts_with(type + "=")) continue;
    // The first entry listed is the default; names are compared whole, since the
    // launcher entry's name is the start of the handler entry's.
    const auto entries = split(std::string_view(line).substr(type.size() + 1), ';');
    // The first matching line settles the answer. With "a.desktop;b.desktop;" only "a.desktop"
    // counts as the default.
    return !entries.empty() && entries.front() == target.name;
  }
  return false;
}

// Removes the scheme's lines from the defaults and copies all other lines in order. The desktop
// entry keeps declaring the type, but without a default line `is_scheme_registered` answers false.
VoidResult unregister_scheme(std::string_view scheme) {
  auto config = storage::base_dir_from_env("XDG_CONFIG_HOME", ".config");
  if (!config) return fail(config.error());
  const fs::path list = *config / "mimeapps.list";
  auto text = base::fs_util::read_file(list);
  if (!text) return {};  // nothing registered
  const std::string type = mime_type(scheme);
  std::istringstream lines(*text);
  std::string out;
  bool in_defaults = false;
  bool changed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) in_defaults = line == "[Default Applications]";
    if (in_defaults && line.starts_with(type + "=")) {
      changed = true;
      continue;
    }
    out += line;
    out += '\n';
  }
  // Without a matching line the user's file is not rewritten.
  if (!changed) return {};
  return base::fs_util::write_file_atomic(list, out, 0644);
}

// Starts at 1 because the first argument is the program itself. Links keep their order and are
// returned as given: only the scheme and its colon have been checked, so the rest is still to be
// parsed.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (auto scheme : kSchemes) {
      if (args[i].starts_with(std::string(scheme) + ":")) {
        links.push_back(args[i]);
        // One matching scheme is enough; going on could add the same argument twice.
        break;
      }
    }
  }
  return links;
}

}  // namespace quorvi::desktop::deep_link
