#pragma once
// The isolated environment every test process runs in, and small file helpers.
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvi::test {

struct TestRoot {
  std::filesystem::path root;    // /tmp/qvTAG-XXXXXX: short (Unix socket paths must stay small)
  std::filesystem::path home;    // HOME
  std::filesystem::path data;    // XDG_DATA_HOME
  std::filesystem::path config;  // XDG_CONFIG_HOME
  std::filesystem::path cache;   // XDG_CACHE_HOME
  std::filesystem::path tmp;     // TMPDIR
};

// Made by the test main before any test runs; removed at exit when every test passed.
const TestRoot& env();
void init_env();
void finish_env(bool keep);

std::filesystem::path program(std::string_view name);     // a program in the build folder
std::filesystem::path source_path(std::string_view rel);  // a file of the source tree
std::filesystem::path fixture(std::string_view rel);      // tests/<rel>
std::filesystem::path app_data_dir();                     // $XDG_DATA_HOME/com.wexo318.quorvi.desktop

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);
unsigned file_mode(const std::filesystem::path& path);  // permission bits, e.g. 0700

// A port on 127.0.0.1 that nobody holds right now (TCP, or UDP with SOCK_DGRAM).
int free_port(int type = SOCK_STREAM);

}  // namespace quorvi::test
