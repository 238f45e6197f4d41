// The settings page's kernel tab under a stream of download progress, in the whole
// application, in process, in a desktop session of its own (the program re-runs itself
// under scripts/gui-session.sh):
//
// - settings_progress: 10,000 core:download-progress events (downloading phase) emitted
//   through the application handle from a worker thread, timed in the page from just
//   before the first until the tab shows the last one's percentage. Floor: the same
//   events to a bare vindrellAPI.onCoreDownloadProgress listener that stores the
//   payload, with the tab not mounted. Target: <= 2x. The tab must show the events in
//   order, and its listener count must not grow from round to round.
//
// The release build has no test endpoints and nothing may leave this machine, so the
// page's version listing is replaced by a stub answering an empty list before the tab
// opens. Floor and subject alternate; the ratio is that of the medians.
#include <gtk/gtk.h>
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
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;

constexpr int kEvents = 10000;
constexpr int kRounds = 5;
constexpr const char* kOrigin = "brask://localhost/";
constexpr const char* kEvent = "core:download-progress";

using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;
using quorvi::bench::median;
using quorvi::bench::print_ratio;

// Installed once per document: the version stub, and a count of the progress
// listeners the page holds.
constexpr const char* kInstall = R"JS(
  vindrellAPI.coreGetAvailableVersions = async () => ({success: true, versions: []});
  const subscribe = vindrellAPI.onCoreDownloadProgress;
  window.__listeners = 0;
  vindrellAPI.onCoreDownloadProgress = (handler) => {
    window.__listeners++;
    const release = subscribe(handler);
    let released = false;
    return () => {
      if (!released) { released = true; window.__listeners--; }
      if (typeof release === 'function') release();
    };
  };
  return true;)JS";

// The last event's percentage as the tab shows it.
constexpr const char* kShown = "document.querySelector('[data-core-progress] > div > span:nth-child(2)')?.textContent";

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) : app_(app), view_(window.view()) {
    for (int i = 0; i < kEvents; ++i) {
      // Many events per percent, as a real download sends; only the last shows 100.
      const int percent = i == kEvents - 1 ? 100 : i * 100 / kEvents;
      payloads_.push_back(json{{"coreType", "mihomo"},
                               {"downloaded", (i + 1) * 4096},
                               {"phase", "downloading"},
                               {"progress", percent},
                               {"seq", i},
                               {"total", kEvents * 4096},
                               {"version", "1.19.0"}});
    }
  }

  void start() {
    load("settings/", "!!document.querySelector('[data-tab-body=\"general\"]')",
         [this] { eval(view_, kInstall, [this](json) { next(); }); });
    for (int i = 0; i <= kRounds; ++i) {
      steps_.push_back([this, i] { floor(i > 0); });
      steps_.push_back([this, i] { subject(i > 0); });
    }
    steps_.push_back([this] { finish(); });
  }

 private:
  void next() {
    if (failures > 0) return finish();
    if (step_ < steps_.size()) steps_[step_++]();
  }

  // Polls `body` every 50 ms until it gives a value that is not null; `done` gets it.
  void poll(const std::string& body, std::function<void(json)> done, int left = 600) {
    quorvi::bench::poll(view_, body, 50, left, std::move(done), [this] { finish(); });
  }

  void load(const std::string& path, const std::string& ready, std::function<void()> then) {
    eval(view_, "window.__benchOld = true; return true", [this, path, ready, then = std::move(then)](json) mutable {
      webkit_web_view_load_uri(view_, (kOrigin + path).c_str());
      poll("return !window.__benchOld && document.readyState === 'complete' && typeof vindrellAPI === 'object' && (" +
               ready + ") ? true : null",
           [then = std::move(then)](json) { then(); });
    });
  }

  // Shows tab `id` and lets its start-up calls settle.
  void show_tab(const std::string& id, std::function<void()> then) {
    eval(view_, "document.querySelector('[data-tab=\"" + id + "\"]').click(); return true",
         [this, id, then = std::move(then)](json) mutable {
           poll("return document.querySelector('[data-tab-body=\"" + id + "\"]') ? true : null",
                [then = std::move(then)](json) { quorvi::bench::after(1000, then); });
         });
  }

  // Marks the start in the page, then emits every event from a worker thread.
  void emit_all(const std::string& arm) {
    eval(view_, arm + "window.__t0 = performance.now(); return true", [this](json) {
      if (emitter_.joinable()) emitter_.join();
      emitter_ = std::thread([this] {
        for (const auto& payload : payloads_) app_.emit(kEvent, payload);
      });
    });
  }

  void floor(bool measured) {
    show_tab("general", [this, measured] {
      emit_all(
          "window.__t1 = undefined; window.__release?.();"
          "window.__release = vindrellAPI.onCoreDownloadProgress((p) => {"
          "  window.__last = p; if (p.seq === " +
          std::to_string(kEvents - 1) + ") window.__t1 = performance.now(); });");
      poll("return window.__t1 === undefined ? null : window.__t1 - window.__t0", [this, measured](json ms) {
        eval(view_, "const n = window.__listeners; window.__release(); window.__release = undefined; return n",
             [this, measured, ms](json listeners) {
               // the bare listener alone: no tab is listening
               if (listeners != 1) failed("the floor ran beside other listeners: " + listeners.dump());
               if (measured) floor_.push_back(ms.get<double>());
               next();
             });
      });
    });
  }

  void subject(bool measured) {
    show_tab("kernel", [this, measured] {
      emit_all(std::string("window.__t1 = undefined; window.__seen = []; window.__observer?.disconnect();"
                           "window.__observer = new MutationObserver(() => {"
                           "  const text = ") +
               kShown +
               ";"
               "  if (text && window.__seen.at(-1) !== text) window.__seen.push(text);"
               "  if (text === '100.0%' && window.__t1 === undefined) window.__t1 = performance.now(); });"
               "window.__observer.observe(document.body, {childList: true, subtree: true, characterData: true});");
      poll("return window.__t1 === undefined ? null : window.__t1 - window.__t0", [this, measured](json ms) {
        eval(view_,
             "window.__observer.disconnect();"
             "const values = window.__seen.map(t => parseFloat(t));"
             "const ordered = values.every((v, i) => i === 0 || v >= values[i - 1]);"
             "return {ordered, shown: values.length, listeners: window.__listeners};",
             [this, measured, ms](json facts) {
               if (facts.value("ordered", false) != true) failed("the tab showed the events out of order");
               const int listeners = facts.value("listeners", -1);
               if (listeners_ < 0) listeners_ = listeners;
               if (listeners != listeners_ || listeners != 1) {
                 failed("the tab's progress listeners grew: " + facts.dump());
               }
               if (measured) subject_.push_back(ms.get<double>());
               next();
             });
      });
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (emitter_.joinable()) emitter_.join();
    if (failures == 0) {
      std::printf("# %d progress events: kernel tab %.1f ms, bare listener %.1f ms (median of %zu)\n", kEvents,
                  median(subject_), median(floor_), subject_.size());
      print_ratio("settings_progress", median(subject_) / median(floor_), "<=", 2);
    }
    std::fflush(stdout);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  std::vector<json> payloads_;
  std::thread emitter_;
  std::vector<std::function<void()>> steps_;
  std::size_t step_ = 0;
  bool finished_ = false;
  int listeners_ = -1;
  std::vector<double> floor_, subject_;
};

}  // namespace

int main(int argc, char** argv) {
  return quorvi::bench::run_window_bench<Bench>(argc, argv, "settings_progress", failures);
}
