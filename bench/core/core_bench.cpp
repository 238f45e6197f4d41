// The core lifecycle against the fake core, run by the application itself:
//  - hot reload: `reload_mihomo_config` alternating two stored profiles (the reload
//    caches warm), against preparing the same profile for reload, one raw
//    PUT /configs?force=true round trip on the same controller socket, and the durable
//    save every successful reload owes before it answers (one row upserted through a
//    connection kept open, in a database of the same journal mode and table shape as
//    the settings store, on the same file system); no spawn and no check may happen
//    during the series;
//  - start: `start_mihomo` of a small profile, against the fake's check spawned
//    directly, plus a direct spawn of the fake until its first /version answer (polled
//    every 10 ms), plus one readiness period.
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/compat.hpp"
#include "controller/controller_plugin.hpp"
#include "core/config.hpp"
#include "core/lifecycle.hpp"
#include "profiles/profiles.hpp"
#include "recording_app.hpp"
#include "storage/startup.hpp"
#include "app/state.hpp"
#include "base/sqlite_db.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "support/unix_socket.hpp"
#include "wiring/backend.hpp"

// Handed to posix_spawn so that the children inherit the scenario and log variables set in main.
extern char** environ;

namespace fs = std::filesystem;
using namespace quorvi;
using Clock = std::chrono::steady_clock;

namespace {

int die(const std::string& text) { return bench::die("core_bench", text); }

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

using bench::connect_unix;

// One HTTP/1.1 exchange on a kept-alive connection; the status code, or -1.
int round_trip(int fd, const std::string& request) {
  // The request must go out in a single write; a short one counts as a failure and is not
  // continued.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  // The head may arrive in pieces, so the search runs again after each read. Whatever came in
  // after the blank line stays in `in` as the start of the body.
  while (head_end == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    in.append(buf, static_cast<std::size_t>(n));
    head_end = in.find("\r\n\r\n");
  }
  std::size_t length = 0;
  // The name is matched with exactly this spelling, 16 characters with the space, and only inside
  // the head. Without it the length stays 0, which suits a 204 answer that has no body.
  if (const auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < head_end) {
    length = std::stoul(in.substr(cl + 16));
  }
  // The body is drained although nobody uses it: bytes left in the socket would be taken for the
  // head of the next answer on this connection. With the blank line at offset 60 and a length of
  // 20, reading goes on until 84 bytes are held.
  while (in.size() < head_end + 4 + length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 " takes nine characters, so the code sits at offsets 9 to 11: "HTTP/1.1 204 No
  // Content" gives 204.
  return std::stoi(in.substr(9, 3));
}

// Starts a program by its path, with no search through PATH, and answers without waiting for it.
// The child's stdout and stderr go to /dev/null, which keeps them out of the ratio lines.
// posix_spawn returns an error number on failure, and that becomes -1 here.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Answers the raw wait status, not the exit code: 0 means a normal exit with code 0, while exit
// code 1 shows up as 256 on Linux.
int wait_pid(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Counts matching lines, not matches, so two hits in one line add 1. A log that cannot be opened
// gives 0.
std::size_t count_lines(const fs::path& log, std::string_view needle) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("core");
  if (root.empty()) return die("mkdtemp failed");
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);
  const fs::path log = root / "fake.jsonl";
  std::ofstream(root / "scenario.json") << R"({"run":{"mixed_port":-1}})";
  ::setenv("QUORVI_FAKE_CORE_SCENARIO", (root / "scenario.json").c_str(), 1);
  ::setenv("QUORVI_FAKE_CORE_LOG", log.c_str(), 1);

  (void)storage::startup::run_start_routine();
  auto data = storage::app_data_dir();
  if (!data) return die(data.error());
  if (const auto ec = bench::install_fake_core(*data)) return die("cannot copy the fake core: " + ec.message());
  const fs::path core = *data / "cores" / "mihomo";

  const std::string work = "quorvi-db://Work.yaml";
  const std::string home = "quorvi-db://Home.yaml";
  // The texts differ in one word of equal length, so switching profiles changes the content but
  // not its size.
  for (auto [name, text] : {std::pair{"Work", "x-profile: work\nrules:\n  - MATCH,DIRECT\n"},
                            std::pair{"Home", "x-profile: home\nrules:\n  - MATCH,DIRECT\n"}}) {
    if (auto saved = profiles::save_subscription(std::string("local:imported"), text, std::string(name), nullptr);
        !saved) {
      return die(saved.error());
    }
  }

  recording::RecordingApp app;
  app.add_window("main");
  if (auto r = wiring::backend::install_backend(app); !r) return die(r.error());
  AppState& state = app_state(app);
  // Blocks until the start has finished. An error and a reply without a true "success" both end
  // the run, since later timings would mean nothing.
  auto start = [&](const std::string& path) {
    auto r = app.runtime().block_on(core::lifecycle::start_mihomo(app, state, path));
    if (!r || !r->value("success", false)) std::exit(die("start failed: " + (r ? r->dump() : r.error())));
  };

  // --- Hot reload.
  start(work);
  const std::string socket = (root / "tmp" / "quorvi" / "mihomo.sock").string();
  // Needs the core started above, which serves this socket. The one connection is kept for every
  // raw PUT, so the floor pays for connecting only once, outside the timing.
  const int fd = connect_unix(socket);
  if (fd < 0) return die("cannot connect to " + socket);
  // The raw PUT names the same file in every turn, whichever profile the floor has just prepared,
  // so its text can be built once ahead of the timed code.
  const std::string body = nlohmann::json{{"path", (*data / "mihomo" / "work-config.yaml").string()}}.dump();
  const std::string put =
      "PUT /configs?force=true HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto saves = base::sqlite_db::Connection::open((root / "floor-settings.db").string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!saves) return die(saves.error());
  if (auto r = saves->exec("PRAGMA journal_mode = DELETE;"
                           "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, type TEXT NOT NULL)");
      !r) {
    return die(r.error());
  }
  // Prepared once, so a timed save pays for the bind, the write and its commit, not for parsing
  // SQL. The key is fixed and primary, so each run replaces the one row and the table does not
  // grow.
  auto save =
      saves->prepare("INSERT OR REPLACE INTO settings (key, value, type) VALUES ('active_config', ?1, 'string')");
  if (!save) return die(save.error());
  // Each side has its own counter and so alternates whatever order the two are called in. Turn 0
  // picks Home, turn 1 Work: as Work was started above, the first reload is already a change of
  // profile.
  int floor_turn = 0, reload_turn = 0;
  auto floor = [&] {
    const std::string& path = (floor_turn++ % 2) ? work : home;
    // Every step of the floor must succeed or the run ends, because a skipped step would make the
    // floor cheaper and the ratio wrong.
    if (auto r = core::config::prepare_runtime_config_for_reload(path); !r) std::exit(die(r.error().message));
    if (round_trip(fd, put) != 204) std::exit(die("raw PUT failed"));
    // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
    // ahead of the bind.
    save->reset();
    if (auto r = save->bind(1, path); !r || !save->run()) std::exit(die("floor save failed"));
  };
  auto reload = [&] {
    const std::string& path = (reload_turn++ % 2) ? work : home;
    auto r = app.runtime().block_on(core::lifecycle::reload_mihomo_config(app, state, path));
    if (!r || !r->value("success", false)) std::exit(die("reload failed: " + (r ? r->dump() : r.error())));
  };
  // One untimed turn of each side warms the caches. Both counters then stand at 1, so the timed
  // series begins with Work on either side.
  floor();
  reload();
  // Counted after the first start and the warm-up, so any increase found later comes from the
  // timed reloads.
  const std::size_t starts_before = count_lines(log, R"("event":"start")");
  // Both sides wait on disk syncs, whose time swings with other programs' writes: many
  // short alternating rounds let the medians see past those swings.
  bench::report_ratio("core_hot_reload", floor, reload, {.rounds = 120, .batch = 1, .target = 1.5});
  if (count_lines(log, R"("event":"start")") != starts_before)
    return die("a core was spawned or checked during reloads");
  ::close(fd);

  // --- Start.
  const std::string work_config = (*data / "mihomo" / "work-config.yaml").string();
  // The directly spawned core has a folder and a socket of its own, apart from those of the
  // application's core.
  const std::string floor_dir = (root / "floor").string();
  fs::create_directories(floor_dir);
  const std::string floor_socket = (root / "tmp" / "floor.sock").string();
  const std::string version = "GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<double> floors, starts;
  // Each round takes one floor sample and one start sample, so a slow change in the machine's load
  // reaches both series.
  for (int round = 0; round < 9; ++round) {
    auto t0 = Clock::now();
    if (wait_pid(spawn_quiet({core.string(), "-t", "-d", floor_dir, "-f", work_config})) != 0)
      return die("check failed");
    const pid_t pid = spawn_quiet({core.string(), "-d", floor_dir, "-f", work_config, "-ext-ctl-unix", floor_socket});
    // Connecting fails until the core listens, and each try opens a new connection. Only a 200
    // answer ends the wait, so an open socket alone does not count as ready.
    for (;;) {
      const int c = connect_unix(floor_socket);
      const bool answered = c >= 0 && round_trip(c, version) == 200;
      if (c >= 0) ::close(c);
      if (answered) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The readiness period is added as a fixed 250 ms and not slept: a check and spawn of 50 ms
    // together are stored as 300,000 us. The sample is taken before the kill, so the shutdown is
    // not part of it.
    floors.push_back(micros_since(t0) + 250000.0);
    ::kill(pid, SIGTERM);
    // Waiting here reaps the child and makes sure it is gone before its socket file is removed and
    // the next round uses the same path.
    wait_pid(pid);
    ::unlink(floor_socket.c_str());

    (void)app.runtime().block_on(core::lifecycle::stop_mihomo_process(app, state));
    // The clock restarts only after the application's core has been stopped, so the sample holds
    // the start alone. In the first round that core is the one left from the reloads.
    t0 = Clock::now();
    start(work);
    starts.push_back(micros_since(t0));
  }
  // Medians keep a single slow round from deciding the result. 330,000 us against 300,000 us would
  // give 1.1, within the limit of 1.3.
  const double ratio = bench::median(starts) / bench::median(floors);
  std::printf("# core_start: subject %.1f us, floor %.1f us\n", bench::median(starts), bench::median(floors));
  std::printf("ratio core_start %.3f <= 1.3\n", ratio);
  std::fflush(stdout);

  (void)app.runtime().block_on(core::lifecycle::stop_mihomo_process(app, state));
  // With an error code, remove_all does not throw on a file system error, so a failed cleanup
  // cannot spoil a run whose figures are already printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
