/*
 * Constructing the object prepares the folder and files, starts the fake and returns once its
 * socket takes connections, so a benchmark can connect straight away. Failures on the way surface
 * as exceptions. The destructor stops the process and then deletes the folder. TMPDIR is changed
 * for the whole process and is not put back, so construct this before running code that looks the
 * variable up.
 */
#pragma once
// The fake core (build/fake-core) for benchmarks: a short private TMPDIR for this
// process (the controller socket path must stay short), a scenario file, and the fake in
// run mode on $TMPDIR/quorvi/mihomo.sock, the application's controller endpoint.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvi::bench {

class FakeCoreRun {
 public:
  explicit FakeCoreRun(const std::string& scenario_json) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/qb-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    fs::create_directories(dir_ / "quorvi");
    // Mode 0700: only the owner can enter the folder that holds the socket.
    fs::permissions(dir_ / "quorvi", fs::perms::owner_all);
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "config.yaml") << "mixed-port: 0\n";
    std::ofstream(dir_ / "scenario.json") << scenario_json;
    // About 33 characters with this template, well within the 108 bytes that Linux allows for a
    // socket path.
    socket_ = (dir_ / "quorvi" / "mihomo.sock").string();

    // Resolving the running executable makes the lookup independent of the working directory:
    // build/bench/x leads to build/fake-core.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string fake = (self.parent_path().parent_path() / "fake-core").string();
    const std::string data = (dir_ / "data").string();
    const std::string config = (dir_ / "data" / "config.yaml").string();
    const std::string scenario = "QUORVI_FAKE_CORE_SCENARIO=" + (dir_ / "scenario.json").string();
    // Copied after the setenv above, so the child sees the private TMPDIR as well. The entries are
    // borrowed pointers; `scenario` must live until the spawn returns.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(scenario.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {fake.c_str(),    "-d",   data.c_str(), "-f", config.c_str(), "-ext-ctl-unix",
                          socket_.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, fake.c_str(), &actions, nullptr, const_cast<char**>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + fake);
    // Polls for up to 500 * 10 ms, about five seconds. The loop ends the same way on success and
    // on timeout, so the check after it tells them apart.
    for (int i = 0; i < 500 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts()) throw std::runtime_error("the fake core did not listen");
  }
  ~FakeCoreRun() {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it no longer writes into the folder when that is
    // removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // Each successful probe is a real connection that the fake sees opened and closed at once.
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace quorvi::bench
