/*
 * Chooses where a saved file goes and under what name. The folder comes from the XDG setting, then
 * HOME, then GLib's home lookup; unused_name then cleans the suggested name and numbers it until
 * no entry has it.
 */
#include "desktop/download_folder.hpp"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvi::desktop::download_folder {

std::optional<std::filesystem::path> user_download_dir() {
  std::error_code error;
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) {
    if (std::filesystem::is_directory(xdg, error)) return std::filesystem::path(xdg);
  }
  return std::nullopt;
}

std::filesystem::path path() {
  if (auto xdg = user_download_dir()) return *xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return g_get_home_dir();
}

namespace {

std::string clean_name(std::string_view suggested) {
  std::string name(suggested);
  // Only the last component of whatever path the page wrote.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from comparing as negative and
  // turning into '_'.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  // Hidden files and the folder's own names are not offered either.
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return "download";
  return name;
}

}  // namespace

std::filesystem::path unused_name(const std::filesystem::path& folder, std::string_view suggested) {
  const std::string name = clean_name(suggested);
  const std::filesystem::path as_path(name);
  const std::string stem = as_path.stem().string();
  const std::string extension = as_path.extension().string();
  std::error_code error;
  std::filesystem::path candidate = folder / name;
  // symlink_status does not follow links, so a dangling symlink also counts as taken. The number
  // goes before the last extension only: "a.tar.gz" becomes "a.tar (1).gz", then "a.tar (2).gz".
  for (int n = 1; std::filesystem::symlink_status(candidate, error).type() != std::filesystem::file_type::not_found;
       ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

}  // namespace quorvi::desktop::download_folder
