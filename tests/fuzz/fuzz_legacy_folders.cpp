// The earlier product's folders as a start finds them before carrying them over: the
// input describes a tree, one entry a line ("d PATH", "f PATH CONTENT", "l PATH TARGET"),
// made under a scratch HOME whose data, configuration and cache bases the first byte
// points at. The carry-over must never follow a link out or replace what is there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "scratch.hpp"
#include "storage/legacy_migration.hpp"

namespace {

namespace fs = std::filesystem;

// A relative path inside the scratch root, or empty.
fs::path inside(const fs::path& root, std::string_view text) {
  const fs::path rel = fs::path(std::string(text)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
  return root / rel;
}

void make_entry(const fs::path& root, std::string_view line) {
  if (line.size() < 3 || line[1] != ' ') return;
  std::string_view rest = line.substr(2);
  const auto space = rest.find(' ');
  const fs::path path = inside(root, rest.substr(0, space));
  if (path.empty()) return;
  const std::string_view extra = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  switch (line[0]) {
    case 'd': fs::create_directories(path, ec); break;
    case 'f': (void)quorvi::fuzz::write_bytes(path, extra); break;
    case 'l': (void)::symlink(std::string(extra).c_str(), path.c_str()); break;
    case 'm':
      ::chmod(path.c_str(), static_cast<mode_t>(std::strtoul(std::string(extra).c_str(), nullptr, 8) & 0777));
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const quorvi::fuzz::Scratch scratch("legacy");
  const fs::path& root = scratch.path();
  std::error_code ec;
  quorvi::fuzz::clear(root);
  fs::create_directories(root / "home", ec);

  // Which bases are set, and whether two of them are the same folder.
  const std::uint8_t pick = data[0];
  const fs::path home = root / "home";
  ::setenv("HOME", home.c_str(), 1);
  const char* names[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  for (int i = 0; i < 3; ++i) {
    switch ((pick >> (2 * i)) & 3) {
      case 0: ::unsetenv(names[i]); break;
      case 1: ::setenv(names[i], (home / ("base" + std::to_string(i))).c_str(), 1); break;
      case 2: ::setenv(names[i], (home / "same").c_str(), 1); break;
      default: ::setenv(names[i], "relative/base", 1); break;
    }
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    make_entry(home, rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  quorvi::storage::legacy_migration::migrate_legacy_app_dirs();
  (void)quorvi::storage::legacy_migration::remove_legacy_autostart();
  return 0;
}
