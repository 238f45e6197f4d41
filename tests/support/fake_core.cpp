/*
 * Starts the fake-core program and communicates with it through files. FakeCoreScript owns a
 * scenario file that the process is pointed to by environment variables, and a log of JSON lines
 * that tests poll. FakeCore spawns the process with those variables, waits for its "listening" log
 * line, and then follows the pid until it has been reaped. Several fakes can share one script and
 * so one log, which is why FakeCore matches log lines by pid. It keeps a reference to the script,
 * so the script must outlive it.
 */
#include "support/fake_core.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace quorvi::test {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads the file from the start on each call; a file that does not exist yet gives an empty list.
std::vector<json> read_json_lines(const fs::path& path, std::string_view event) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The false turns off parse exceptions, so a bad line comes back as a discarded value.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    if (event.empty() || (j.contains("event") && j["event"] == event)) out.push_back(std::move(j));
  }
  return out;
}

namespace {

// Follows the shell's convention: exit code 3 gives 3, death by signal 9 gives 128 + 9 = 137.
int exit_status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

FakeCoreScript::FakeCoreScript(const json& scenario) {
  // Counts the scripts made in this process, so two scripts in one test get separate folders and
  // logs.
  static int counter = 0;
  dir_ = quorvi::test::env().tmp / ("fake-core-" + std::to_string(++counter));
  fs::create_directories(dir_);
  scenario_ = dir_ / "scenario.json";
  log_ = dir_ / "log.jsonl";
  set(scenario);
}

void FakeCoreScript::set(const json& scenario) const {
  // The text goes to a neighbouring file that is then renamed over the real one, so a reader finds
  // the old scenario or the new one, not half of it.
  const fs::path tmp = scenario_.string() + ".tmp";
  write_file(tmp, scenario.dump(2), 0600);
  fs::rename(tmp, scenario_);
}

std::map<std::string, std::optional<std::string>> FakeCoreScript::env() const {
  return {{"QUORVI_FAKE_CORE_SCENARIO", scenario_.string()}, {"QUORVI_FAKE_CORE_LOG", log_.string()}};
}

std::vector<json> FakeCoreScript::log(std::string_view event) const { return read_json_lines(log_, event); }

std::optional<json> FakeCoreScript::wait_for(const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The whole log is searched on each round, so a line written before the call matches too. The
    // search comes before the time check, so even a zero timeout looks once.
    for (const json& line : log()) {
      if (match(line)) return line;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path controller_socket() { return env().tmp / "quorvi" / "mihomo.sock"; }

int connect_unix(const fs::path& path) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero, so a path as long as the array is refused; the
  // strcpy below relies on this check.
  if (path.string().size() >= sizeof addr.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FakeCore::FakeCore(const FakeCoreScript& script, FakeCoreOptions options)
    : script_(script), options_(std::move(options)) {
  if (options_.socket.empty()) options_.socket = controller_socket();
  if (options_.dir.empty()) options_.dir = script_.dir() / "data";
  fs::create_directories(options_.dir);
  // Only a folder made here gets mode 0700; one that already exists keeps its mode.
  if (options_.socket.has_parent_path() && !fs::exists(options_.socket.parent_path())) {
    fs::create_directories(options_.socket.parent_path());
    ::chmod(options_.socket.parent_path().c_str(), 0700);
  }
  config_ = options_.dir / "config.yaml";
  write_file(config_, options_.config, 0600);

  static int counter = 0;
  output_ = script_.dir() / ("fake-core-" + std::to_string(++counter) + ".out");
  const std::string exe = program("fake-core").string();
  std::vector<std::string> args = {
      exe, "-d", options_.dir.string(), "-f", config_.string(), "-ext-ctl-unix", options_.socket.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  const auto extra = script_.env();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited values of the two script variables are dropped, so each name appears once and the
    // script's value is the one seen.
    if (!extra.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : extra) envs.push_back(k + "=" + *v);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, as a later push_back could move the strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error becomes a copy of descriptor 1, so this must follow the action that opens the
  // output file there.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start fake-core: " + std::string(std::strerror(rc)));

  if (!options_.wait_ready) return;
  // Ready once it logs that the socket listens: a probing connection would show in its log.
  const auto deadline = Clock::now() + options_.ready_timeout;
  const pid_t pid = pid_;
  for (;;) {
    for (const json& line : script_.log("listening")) {
      // An earlier fake on the same script may have left its own "listening" line, so the pid has
      // to match as well.
      if (line.value("pid", 0) == pid && line.value("kind", "") == "unix") return;
    }
    if (!running()) throw std::runtime_error("fake-core exited before listening: " + output());
    if (Clock::now() >= deadline) throw std::runtime_error("fake-core did not listen in time: " + output());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeCore::~FakeCore() {
  // Once reaped, the pid may be reused by another process, so it must not be signalled again.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string FakeCore::output() const {
  std::ifstream in(output_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FakeCore::running() {
  if (reaped_) return false;
  int st;
  // With WNOHANG, waitpid gives 0 while the child still runs. An exit status can be collected only
  // once, so it is saved in status_ for later calls.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = exit_status_of(st);
    return false;
  }
  return true;
}

int FakeCore::stop(int sig, std::chrono::milliseconds timeout) {
  // A fake that has already ended is not signalled; its saved status is returned.
  if (!running()) return status_;
  ::kill(pid_, sig);
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      // Set to -1 rather than 137, so callers can tell a forced kill after the timeout from an
      // exit caused by their own signal.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int FakeCore::port(std::string_view kind, std::chrono::milliseconds timeout) const {
  const pid_t pid = pid_;
  auto line = script_.wait_for(
      [&](const json& j) {
        return j.value("event", "") == "listening" && j.value("kind", "") == kind && j.value("pid", 0) == pid;
      },
      timeout);
  // -1 stands both for no matching line in time and for a line without a port.
  return line ? line->value("port", -1) : -1;
}

}  // namespace quorvi::test
