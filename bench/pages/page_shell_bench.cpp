// The page frame in the whole application, in process, in a desktop session of its own
// (the program re-runs itself under scripts/gui-session.sh):
//
// - page_navigation: sidebar navigations "/" -> "/nodes" -> "/", each from the click to
//   the frame after the new route has drawn. A marker set on the window must survive
//   every one (a client navigation keeps the document). Floor: full loads
//   (location.assign) of the same routes to the same frame. Target: <= 0.5x.
// - page_start: from load_uri("/") to the mark "quorvi-shell-mounted". Floor: the same
//   exported HTML with its scripts removed, loaded under the app origin in the same
//   view, to its first frame. Target: <= 2x.
//
// Floor and subject alternate; each ratio is that of the medians. One start of each
// goes first uncounted: the first load of the document ran slower (code not yet
// compiled, caches cold). Times are taken in
// the page, against the navigation's own time origin where a document is replaced.
//
// When the page's process ends (WebKit's web process can crash on a loaded machine), the
// shell reloads the page; the step it interrupted is dropped and run again once the new
// document has mounted, and the reason is printed. A lost marker is never retried.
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
#include <utility>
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
constexpr int kRetries = 3;  // steps run again after the page's process ended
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
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  }

  void start() {
    // The watcher is in place from the next document on.
    for (int i = 0; i <= kStarts; ++i) {
      const bool counted = i > 0;
      steps_.push_back([this, counted] { start_floor(counted); });
      steps_.push_back([this, counted] { start_subject(counted); });
    }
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

  // The page's process ended: the shell reloads the page. Replies to scripts sent to the
  // old process may never come, so every callback of the interrupted step is dropped (its
  // generation is over) and the step runs again once the new document has mounted.
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* bench = static_cast<Bench*>(self);
    ++bench->generation_;
    std::fprintf(stderr, "[bench] the page's process ended (%s); its step runs again\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                      : "ended by the application");
    if (bench->finished_ || bench->step_ == 0) return;
    if (++bench->retries_ > kRetries) {
      failed("the page's process ended too often");
      return bench->finish();
    }
    --bench->step_;
    bench->when_mounted([bench] { bench->next(); });
  }

  // Wraps a step's callback so that it runs only while the step's generation lasts.
  template <class F>
  auto live(F fn) {
    return [this, generation = generation_, fn = std::move(fn)](auto&&... args) mutable {
      if (generation == generation_) fn(std::forward<decltype(args)>(args)...);
    };
  }

  // Polls `body` every 10 ms until it gives a value that is not null. The chain ends
  // silently when the page's process ends meanwhile.
  void poll(const std::string& body, std::function<void(json)> done, int left = 3000) {
    eval(view_, body, live([this, body, done = std::move(done), left](json value) mutable {
           if (!value.is_null()) return done(std::move(value));
           if (left == 0) {
             failed("timed out waiting in the page: " + body);
             return next();
           }
           quorvi::bench::after(10, live([this, body, done = std::move(done), left]() mutable {
                                  poll(body, std::move(done), left - 1);
                                }));
         }),
         true);
  }

  void when_mounted(std::function<void()> then) {
    poll("return window.__benchOld ? null : (performance.getEntriesByName('quorvi-shell-mounted')[0] ? true : null)",
         [then = std::move(then)](json) { then(); });
  }

  // Marks the current document so polls skip it until the next one has replaced it.
  void replace_document(std::function<void()> load) {
    eval(view_, "window.__benchOld = true; return true", live([load = std::move(load)](json) { load(); }));
  }

  void start_subject(bool counted) {
    replace_document([this, counted] {
      webkit_web_view_load_uri(view_, kOrigin);
      poll(
          "if (window.__benchOld) return null;"
          "const m = performance.getEntriesByName('quorvi-shell-mounted')[0]; return m ? m.startTime : null",
          [this, counted](json t) {
            if (counted) start_subject_.push_back(t.get<double>());
            next();
          });
    });
  }

  void start_floor(bool counted) {
    replace_document([this, counted] {
      webkit_web_view_load_html(view_, floor_html_.c_str(), kOrigin);
      poll("return window.__benchOld ? null : (window.__benchFirstFrame ?? null)", [this, counted](json t) {
        if (counted) start_floor_.push_back(t.get<double>());
        next();
      });
    });
  }

  // A client round needs the shell mounted (a full load may come before it).
  void navigation_subject() {
    when_mounted([this] {
      quorvi::bench::last_error.clear();
      eval(view_, client_round_, live([this](json times) {
             if (!times.is_array() && !quorvi::bench::last_error.empty()) {
               // The script did not finish. WebKit may answer the call before it reports
               // an ended process, so give that report a moment before judging the round.
               return quorvi::bench::after(1000, live([this, error = quorvi::bench::last_error] {
                                             failed("page script failed: " + error);
                                             failed("a client navigation lost the window's marker");
                                             next();
                                           }));
             }
             if (!times.is_array()) {
               failed("a client navigation lost the window's marker or found no entry");
               return next();
             }
             for (const auto& t : times) navigation_subject_.push_back(t.get<double>());
             next();
           }),
           true);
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
    eval(view_, start, live([this](json) {
           poll(
               "if (window.__benchOld) return null; const t1 = sessionStorage.getItem('benchT1');"
               "return t1 ? Number(t1) - Number(sessionStorage.getItem('benchT0')) : null",
               [this](json t) {
                 navigation_floor_.push_back(t.get<double>());
                 next();
               });
         }));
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
      print_ratio("page_start", median(start_subject_) / median(start_floor_), "<=", 2);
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
  int generation_ = 0, retries_ = 0;
  std::vector<double> navigation_subject_, navigation_floor_, start_subject_, start_floor_;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "pages", failures); }
