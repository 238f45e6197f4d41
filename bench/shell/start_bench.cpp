// Start-up of the whole application, in a desktop session of its own (the program
// re-runs itself under scripts/gui-session.sh):
//
// - start_first_paint: from exec to the first painted frame of the start page (the
//   frame after the first one in which the page's body has laid-out content: WebKitGTK
//   has no paint timing entries), with no profile. The application runs as a child of
//   this program (the same start as `quorvi`, in this program's --subject mode). Floor:
//   webview-floor, the bare WebKitGTK window of the same size showing the same page from
//   the same table, exec to the same frame. Target: <= 1.2x.
//
// Floor and subject alternate, each started fresh; the ratio is that of the medians.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/first_load.hpp"
#include "support/page_eval.hpp"
#include "support/process_tree.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;
using quorvi::bench::failed;
using quorvi::bench::failures;

constexpr int kRounds = 9;
constexpr const char* kTag = "@bench paint ";

// At document start: the wall-clock time (ms since the epoch) of the frame after the
// first one that had the body's content laid out.
constexpr const char* kWatcher = R"JS((() => {
  if (window.top !== window.self) return;
  const check = () => {
    const body = document.body;
    if (body && body.firstElementChild && body.getBoundingClientRect().height > 0) {
      requestAnimationFrame(() => { window.__benchFirstPaint = performance.timeOrigin + performance.now(); });
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})();)JS";
constexpr const char* kPaint = "return window.__benchFirstPaint ?? null;";

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void poll_paint(quorvi::shell::GtkApp& app, WebKitWebView* view, int left = 3000) {
  quorvi::bench::eval(
      view, kPaint,
      [&app, view, left](json value) {
        if (value.is_number()) {
          std::printf("%s%.3f\n", kTag, value.get<double>());
          std::fflush(stdout);
          return app.request_exit(0);
        }
        if (left == 0) {
          failed("the start page never painted");
          return app.request_exit(1);
        }
        quorvi::bench::after(10, [&app, view, left] { poll_paint(app, view, left - 1); });
      },
      true);
}

int run_subject(char** argv) {
  if (!quorvi::bench::keep_outside_addresses_local()) return 1;
  int status = 0;
  auto app = quorvi::shell::build_application({argv[0]}, status);
  if (!app) return status;
  // The watcher goes in as the start page's load begins, before its document exists.
  quorvi::bench::on_first_load_started([](WebKitWebView* view) { quorvi::bench::add_start_script(view, kWatcher); });
  app->on_page_ready_once([&](quorvi::shell::MainWindow& window) { poll_paint(*app, window.view()); });
  app->run(1, argv);
  return failures == 0 ? 0 : 1;
}

// Exec to first paint of one fresh start, in ms; a negative value when it failed.
double one_start(const std::vector<std::string>& argv, const std::string& tag) {
  const double t0 = now_ms();
  quorvi::bench::PipedChild child(argv);
  const auto painted = child.line(tag, 60);
  const int status = child.wait(30);
  if (!painted || status != 0) return -1;
  return std::stod(*painted) - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--subject") return run_subject(argv);
  if (auto status = quorvi::bench::rerun_in_window_session(argc, argv)) return *status;
  if (!quorvi::bench::prepare_window_run("start")) return 1;
  struct RemoveRoot {
    std::filesystem::path root = std::filesystem::path(std::getenv("HOME")).parent_path();
    ~RemoveRoot() { quorvi::bench::finish_run(-1, root); }
  } remove_root;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string watcher = std::string(std::getenv("TMPDIR")) + "/first-paint.js";
  std::ofstream(watcher) << kWatcher;
  const std::vector<std::string> floor{
      quorvi::bench::build_program("webview-floor"), "--stub", watcher, "--report", kPaint, "--exit"};
  std::vector<double> floor_ms, subject_ms;
  for (int round = 0; round < kRounds; ++round) {
    const double f = one_start(floor, "ready ");
    if (f < 0) return quorvi::bench::die("shell_start", "the floor window did not start or never painted");
    const double s = one_start({self, "--subject"}, kTag);
    if (s < 0) return quorvi::bench::die("shell_start", "the application did not start or never painted");
    floor_ms.push_back(f);
    subject_ms.push_back(s);
  }
  const double subject = quorvi::bench::median(subject_ms);
  const double bare = quorvi::bench::median(floor_ms);
  std::printf("# start to first paint: application %.1f ms, bare window %.1f ms (medians of %d)\n", subject, bare,
              kRounds);
  quorvi::bench::print_ratio("start_first_paint", subject / bare, "<=", 1.2);
  std::fflush(stdout);
  return 0;
}
