// The page frame in the whole application, in process, in a desktop session of its own
// (the program re-runs itself under scripts/gui-session.sh):
//
// - page_navigation: sidebar navigations "/" -> "/nodes" -> "/", each from the click to
//   the frame after the new route has drawn. A marker set on the window must survive
//   every one (a client navigation keeps the document). Floor: full loads
//   (location.assign) of the same routes to the same frame. Target: <= 0.5x.
// - page_start: from load_uri("/") to the mark "quorvi-shell-mounted". Floor: the same
//   exported HTML with its scripts removed, loaded under the app origin in the same
//   view, to its first frame. Target: <= 3x.
//
// Floor and subject alternate; each ratio is that of the medians. Times are taken in
// the page, against the navigation's own time origin where a document is replaced.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;

constexpr int kNavigations = 50;  // round trips "/" -> "/nodes" -> "/"
constexpr int kStarts = 15;
constexpr const char* kOrigin = "brask://localhost/";

using quorvi::bench::median;
using quorvi::bench::print_ratio;

using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;

// Before any page script: the time of the first frame, and for a full load the bench
// asked for, the frame after the awaited route has drawn (absolute, for the old
// document's start time).
constexpr const char* kWatcher = R"JS((() => {
  requestAnimationFrame(() => { window.__benchFirstFrame = performance.now(); });
  let target = null;
  try { target = sessionStorage.getItem('benchTarget'); sessionStorage.removeItem('benchTarget'); } catch (e) {}
  if (!target) return;
  const [path, selector] = JSON.parse(target);
  const check = () => {
    // The address loaded may lack the exported route's trailing "/".
    const here = location.pathname.endsWith('/') ? location.pathname : location.pathname + '/';
    if (here === path && document.querySelector(selector)) {
      requestAnimationFrame(() => sessionStorage.setItem('benchT1', String(performance.timeOrigin + performance.now())));
      return;
    }
    requestAnimationFrame(check);
  };
  check();
})();)JS";

struct Leg {
  const char* route;     // the sidebar entry and the address loaded
  const char* path;      // location.pathname once there
  const char* selector;  // the route's content
};
const Leg kLegs[] = {{"/nodes", "/nodes/", "[data-nodes]"}, {"/", "/", "[data-dashboard]"}};

// Two client navigations in the mounted shell: their times, or null when the marker was
// lost or an entry is missing.
constexpr const char* kClientRound = R"JS(
  const legs = %LEGS%;
  const token = Math.random();
  window.__benchMarker = token;
  const frameAfter = (path, selector) => new Promise(resolve => {
    const check = () => {
      if (location.pathname === path && document.querySelector(selector)) {
        requestAnimationFrame(() => resolve(performance.now()));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  });
  const out = [];
  for (const [route, path, selector] of legs) {
    const entry = document.querySelector(`[data-sidebar] a[data-route="${route}"]`);
    if (!entry) return null;
    const t0 = performance.now();
    entry.click();
    out.push(await frameAfter(path, selector) - t0);
    if (window.__benchMarker !== token) return null;
  }
  return out;)JS";

std::string legs_json() {
  json legs = json::array();
  for (const auto& leg : kLegs) legs.push_back({leg.route, leg.path, leg.selector});
  return legs.dump();
}

std::string stripped_index() {
  std::ifstream in(std::string(QUORVI_SOURCE_DIR) + "/ui/out/index.html");
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex script(R"(<script\b[^>]*>[\s\S]*?</script>)", std::regex::icase);
  return std::regex_replace(text.str(), script, "");
}

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window)
      : app_(app), view_(window.view()), client_round_(kClientRound), floor_html_(stripped_index()) {
    client_round_.replace(client_round_.find("%LEGS%"), 6, legs_json());
    if (floor_html_.find("<html") == std::string::npos) failed("the exported index.html was not found");
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    WebKitUserScript* watcher = webkit_user_script_new(kWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watcher);
    webkit_user_script_unref(watcher);
  }

  void start() {
    // The watcher is in place from the next document on.
    for (int i = 0; i < kStarts; ++i) {
      steps_.push_back([this] { start_floor(); });
      steps_.push_back([this] { start_subject(); });
    }
    steps_.push_back([this] { when_mounted([this] { next(); }); });
    for (int i = 0; i < kNavigations; ++i) {
      steps_.push_back([this] { navigation_subject(); });
      for (const auto& leg : kLegs) steps_.push_back([this, &leg] { navigation_floor(leg); });
    }
    steps_.push_back([this] { finish(); });
    next();
  }

 private:
  void next() {
    if (failures > 0) return finish();
    if (step_ < steps_.size()) steps_[step_++]();
  }

  // Polls `body` every 10 ms until it gives a value that is not null.
  void poll(const std::string& body, std::function<void(json)> done, int left = 3000) {
    quorvi::bench::poll(view_, body, 10, left, std::move(done), [this] { next(); });
  }

  void when_mounted(std::function<void()> then) {
    poll("return window.__benchOld ? null : (performance.getEntriesByName('quorvi-shell-mounted')[0] ? true : null)",
         [then = std::move(then)](json) { then(); });
  }

  // Marks the current document so polls skip it until the next one has replaced it.
  void replace_document(std::function<void()> load) {
    eval(view_, "window.__benchOld = true; return true", [load = std::move(load)](json) { load(); });
  }

  void start_subject() {
    replace_document([this] {
      webkit_web_view_load_uri(view_, kOrigin);
      poll(
          "if (window.__benchOld) return null;"
          "const m = performance.getEntriesByName('quorvi-shell-mounted')[0]; return m ? m.startTime : null",
          [this](json t) {
            start_subject_.push_back(t.get<double>());
            next();
          });
    });
  }

  void start_floor() {
    replace_document([this] {
      webkit_web_view_load_html(view_, floor_html_.c_str(), kOrigin);
      poll("return window.__benchOld ? null : (window.__benchFirstFrame ?? null)", [this](json t) {
        start_floor_.push_back(t.get<double>());
        next();
      });
    });
  }

  void navigation_subject() {
    eval(view_, client_round_, [this](json times) {
      if (!times.is_array()) {
        failed("a client navigation lost the window's marker or found no entry");
        return next();
      }
      for (const auto& t : times) navigation_subject_.push_back(t.get<double>());
      next();
    });
  }

  void navigation_floor(const Leg& leg) {
    const std::string start =
        "sessionStorage.removeItem('benchT1');"
        "sessionStorage.setItem('benchTarget', JSON.stringify(" +
        json{leg.path, leg.selector}.dump() +
        "));"
        "sessionStorage.setItem('benchT0', String(performance.timeOrigin + performance.now()));"
        "window.__benchOld = true;"
        "setTimeout(() => location.assign(" +
        json(leg.route).dump() + "), 0); return true";
    eval(view_, start, [this](json) {
      poll(
          "if (window.__benchOld) return null; const t1 = sessionStorage.getItem('benchT1');"
          "return t1 ? Number(t1) - Number(sessionStorage.getItem('benchT0')) : null",
          [this](json t) {
            navigation_floor_.push_back(t.get<double>());
            // The next client round needs the shell mounted.
            when_mounted([this] { next(); });
          });
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (failures == 0) {
      std::printf("# navigation: client %.1f ms, full load %.1f ms (%zu / %zu)\n", median(navigation_subject_),
                  median(navigation_floor_), navigation_subject_.size(), navigation_floor_.size());
      std::printf("# start: shell mounted %.1f ms, bare page's first frame %.1f ms\n", median(start_subject_),
                  median(start_floor_));
      print_ratio("page_navigation", median(navigation_subject_) / median(navigation_floor_), "<=", 0.5);
      print_ratio("page_start", median(start_subject_) / median(start_floor_), "<=", 3);
    }
    std::fflush(stdout);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  std::string client_round_, floor_html_;
  std::vector<std::function<void()>> steps_;
  std::size_t step_ = 0;
  bool finished_ = false;
  std::vector<double> navigation_subject_, navigation_floor_, start_subject_, start_floor_;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "pages", failures); }
