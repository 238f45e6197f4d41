// The LAN throughput page in the whole application, in process, in a desktop session of
// its own (the program re-runs itself under scripts/gui-session.sh), against
// `iperf3 -s` on a free loopback port:
//
// - iperf_page: a 10 s upload test started from /tools/iperf (its button), with the
//   page's 500 ms status polling and rate curve at work. Floor: the same test started
//   with vindrellAPI.iperfStart from the bench's script while the view shows the
//   not-found page. Value: the subject's receiver rate over the floor's. Target: >= 0.95.
//
// Floor and subject alternate; the ratio is that of the medians. The first pair only
// warms up (the first test after the server started, the page's code first compiled)
// and is not counted. Both read the result only once the test's time has passed, so the
// bench itself adds no polling during it.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/loopback.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

extern char** environ;

namespace {

using nlohmann::json;

constexpr int kRounds = 5;
constexpr const char* kOrigin = "brask://localhost/";

using quorvi::bench::median;
using quorvi::bench::print_ratio;

using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;

// Waits out the test's time, then reads the finished client record.
constexpr const char* kResult = R"JS(
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  await sleep(10000);
  for (let i = 0; i < 120; i++) {
    const c = (await vindrellAPI.iperfStatus()).client;
    if (c.state === 'done' && c.startedAt >= t0) return c.result.receiverBitsPerSecond;
    if ((c.state === 'error' || c.state === 'cancelled') && c.startedAt >= t0) return {error: c.error || c.state};
    await sleep(500);
  }
  return {error: 'the test did not end'};)JS";

// A freshly loaded document first finishes its start-up work (the page's discovery and
// test server), so each test runs beside the steady state only.
constexpr const char* kSettle = "await new Promise(r => setTimeout(r, 3000));";

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) : app_(app), view_(window.view()) {}
  ~Bench() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  void start() {
    port_ = quorvi::bench::free_port();
    const std::string port = std::to_string(port_);
    const char* argv[] = {"/usr/bin/iperf3", "-s", "-p", port.c_str(), nullptr};
    // Its report lines would mix with the bench's own output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const bool spawned =
        port_ > 0 && posix_spawn(&server_, argv[0], &quiet, nullptr, const_cast<char* const*>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    if (!spawned) {
      failed("iperf3 could not be started");
      return finish();
    }
    for (int i = 0; i < 100 && !quorvi::bench::accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The page's own settings: the target, 10 s, one stream, upload.
    eval(view_,
         "localStorage.setItem('quorvi.iperf', JSON.stringify({target: '127.0.0.1:" + port +
             "', duration: 10, parallel: 1, reverse: false, server: true})); return true",
         [this](json) { next(); });
    for (int i = 0; i <= kRounds; ++i) {
      const bool counted = i > 0;
      steps_.push_back([this, counted] { floor(counted); });
      steps_.push_back([this, counted] { subject(counted); });
    }
    steps_.push_back([this] { finish(); });
  }

 private:
  void next() {
    if (failures > 0) return finish();
    if (step_ < steps_.size()) steps_[step_++]();
  }

  // Polls `body` every 50 ms until it gives a value that is not null.
  void poll(const std::string& body, std::function<void()> done, int left = 600) {
    quorvi::bench::poll(
        view_, body, 50, left, [done = std::move(done)](json) { done(); }, [this] { next(); });
  }

  // Loads `path` and waits until `ready` (a page expression) holds in the new document.
  void load(const std::string& path, const std::string& ready, std::function<void()> then) {
    eval(view_, "window.__benchOld = true; return true", [this, path, ready, then = std::move(then)](json) mutable {
      webkit_web_view_load_uri(view_, (kOrigin + path).c_str());
      poll("return !window.__benchOld && document.readyState === 'complete' && typeof vindrellAPI === 'object' && (" +
               ready + ") ? true : null",
           std::move(then));
    });
  }

  void record(std::vector<double>& into, const json& value, const char* what, bool counted) {
    if (value.is_number()) {
      if (counted) into.push_back(value.get<double>());
    } else {
      failed(std::string(what) + ": " + value.dump());
    }
    next();
  }

  void floor(bool counted) {
    load("nope", "!!document.querySelector('[data-not-found]')", [this, counted] {
      eval(view_,
           std::string(kSettle) +
               "const t0 = Date.now(); const r = await vindrellAPI.iperfStart({host: '127.0.0.1', port: " +
               std::to_string(port_) +
               ", duration: 10, parallel: 1, reverse: false});"
               "if (!r || r.success !== true) return {error: JSON.stringify(r)};" +
               kResult,
           [this, counted](json value) { record(floor_, value, "floor", counted); });
    });
  }

  void subject(bool counted) {
    load("tools/iperf/", "!!document.querySelector('[data-iperf-start]')", [this, counted] {
      eval(view_,
           std::string(kSettle) + "const t0 = Date.now(); document.querySelector('[data-iperf-start]').click();" +
               kResult,
           [this, counted](json value) { record(subject_, value, "subject", counted); });
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (failures == 0) {
      std::printf("# loopback upload, 10 s: from the page %.3g bit/s, from the script %.3g bit/s (%zu / %zu)\n",
                  median(subject_), median(floor_), subject_.size(), floor_.size());
      print_ratio("iperf_page", median(subject_) / median(floor_), ">=", 0.95);
    }
    std::fflush(stdout);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  pid_t server_ = -1;
  int port_ = -1;
  std::vector<std::function<void()>> steps_;
  std::size_t step_ = 0;
  bool finished_ = false;
  std::vector<double> floor_, subject_;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "iperf_page", failures); }
