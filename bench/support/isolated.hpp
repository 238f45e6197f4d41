#pragma once
// A benchmark's own private folders: a fresh folder under /tmp with HOME, the XDG
// folders and TMPDIR pointing into it (the same isolation the tests use), and a
// spawned helper program (a stand-in) that the benchmark stops at the end.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace quorvi::bench {

// Makes /tmp/qv-<tag>-XXXXXX and points the environment into it; empty on failure.
inline std::filesystem::path isolated_root(const std::string& tag) {
  std::string pattern = "/tmp/qv-" + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  const std::filesystem::path root = pattern;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  std::filesystem::create_directories(root / "tmp");
  return root;
}

// A program of the build folder (beside bench/).
inline std::string build_program(const char* name) {
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / name).string();
}

// Starts `argv` (argv[0] the program) with standard output to `stdout_file` (or
// /dev/null) and standard error to /dev/null; the process id, or -1.
inline pid_t spawn_quiet(const std::vector<std::string>& argv, const std::string& stdout_file = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The HTTP port an http-standin started with "--http 0" names in its first output line
// (`started`, the file its standard output goes to), waiting up to 3 s; 0 when it named
// none.
inline int standin_http_port(const std::filesystem::path& started) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(started);
    std::string line;
    int port = 0;
    if (std::getline(in, line) && std::sscanf(line.c_str(), "{\"http\":%d", &port) == 1) return port;
    ::usleep(10000);
  }
  return 0;
}

// Copies the build's fake core into the data folder `data` as the core executable Quorvi
// finds there.
inline std::error_code install_fake_core(const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path core = data / "cores" / "mihomo";
  fs::create_directories(core.parent_path(), ec);
  if (!ec) fs::copy_file(build_program("fake-core"), core, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(core, fs::perms(0755), ec);
  return ec;
}

// Stops a spawned program and removes the benchmark's folder.
inline void finish_run(pid_t helper, const std::filesystem::path& root) {
  if (helper > 0) {
    ::kill(helper, SIGTERM);
    ::waitpid(helper, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace quorvi::bench
