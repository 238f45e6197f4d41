// The data pages in the whole application, in process, in a desktop session of its own
// (the program re-runs itself under scripts/gui-session.sh), against the fake core on the
// application's controller socket:
//
// - pages_rules_first_rows (100,000 rules): from the client navigation "/" ->
//   "/match-rules" in a freshly loaded document to the frame after the first rows are
//   drawn (the page's mark). Floor: one raw requestMihomoAPI("/rules") round trip plus
//   JSON.parse of its text. Target: <= 2x. Fails when 50 or more rows are in the DOM.
// - pages_rules_search: one search keystroke on the same list, to the frame after the
//   filtered list is drawn. Floor: Array.filter with the page's test. Target: <= 3x.
// - pages_connections_refresh (2,000 connections): one refresh (both requests, summary,
//   sorting, drawing) to the frame after the page's mark. Floor: the same two raw round
//   trips. Target: <= 3x. Fails when icons are asked for more than the first 20 rows.
//
// Floor and subject alternate; each ratio is that of the medians.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/fake_core_run.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;
using quorvi::bench::median;
using quorvi::bench::print_ratio;

constexpr int kLoads = 11;   // fresh documents for the first rows
constexpr int kRounds = 25;  // search keystrokes and refreshes
constexpr const char* kOrigin = "brask://localhost/";

using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;

// Page helpers, defined once per document.
constexpr const char* kHelpers = R"JS(
  if (!window.__bench) {
    const frame = () => new Promise(r => requestAnimationFrame(() => r()));
    const until = async (test, limit = 60000) => {
      const t0 = performance.now();
      while (!test()) {
        if (performance.now() - t0 > limit) throw new Error('timed out');
        await new Promise(r => setTimeout(r, 0));
      }
    };
    const raw = (path) => window.__BRASK__.invoke('brask_compat_call',
        {request: {method: 'requestMihomoAPI', args: [path, {method: 'GET', body: {}}]}});
    const parsed = (reply) => JSON.parse(typeof reply.text === 'string' && reply.text ? reply.text : JSON.stringify(reply.data));
    window.__bench = {frame, until, raw, parsed};
  }
  return true;)JS";

constexpr const char* kRulesFloor = R"JS(
  const b = window.__bench;
  const t0 = performance.now();
  const data = b.parsed(await b.raw('/rules'));
  const t = performance.now() - t0;
  return data && Array.isArray(data.rules) ? t : null;)JS";

constexpr const char* kFirstRows = R"JS(
  const b = window.__bench;
  await b.until(() => document.querySelector('[data-sidebar]'));
  const t0 = performance.now();
  await vindrellAPI.navigateTo('/match-rules');
  await b.until(() => performance.getEntriesByName('quorvi-rules-first-rows').length > 0 &&
                      document.querySelector('[data-rule-index]'));
  await b.frame();
  const t = performance.now() - t0;
  return {t, rows: document.querySelectorAll('[data-rule-index]').length};)JS";

// One keystroke ("r1" -> "r12" or back), to the frame after the footer shows the count.
constexpr const char* kSearchSubject = R"JS(
  const b = window.__bench;
  const input = document.querySelector('[data-search="rules"]');
  const next = input.value === 'r1' ? 'r12' : 'r1';
  if (!window.__benchRules) window.__benchRules = b.parsed(await b.raw('/rules')).rules;
  const expected = window.__benchRules.filter(r => [r.payload, r.type, r.proxy]
      .some(v => String(v ?? '').toLowerCase().includes(next))).length;
  const footer = document.querySelector('[data-rules-footer]');
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const t0 = performance.now();
  setter.call(input, next);
  input.dispatchEvent(new Event('input', {bubbles: true}));
  await b.until(() => footer.textContent.startsWith('Total ' + expected + ' '));
  await b.frame();
  return performance.now() - t0;)JS";

constexpr const char* kSearchFloor = R"JS(
  const rules = window.__benchRules;
  const needle = (window.__benchNeedle = window.__benchNeedle === 'r1' ? 'r12' : 'r1');
  const t0 = performance.now();
  const out = rules.filter(r => [r.payload, r.type, r.proxy].some(v => String(v ?? '').toLowerCase().includes(needle)));
  const t = performance.now() - t0;
  return out.length >= 0 ? t : null;)JS";

constexpr const char* kToConnections = R"JS(
  const b = window.__bench;
  window.__icons = new Set();
  const get = vindrellAPI.getIconDataURL;
  vindrellAPI.getIconDataURL = function (...a) { window.__icons.add(JSON.stringify(a)); return get.apply(this, a); };
  await vindrellAPI.navigateTo('/connections');
  await b.until(() => document.querySelectorAll('[data-connection-id]').length > 0);
  return true;)JS";

constexpr const char* kRefreshSubject = R"JS(
  const b = window.__bench;
  const button = document.querySelector('[data-page="connections"] [data-action="refresh"]');
  const t0 = performance.now();
  button.click();
  await b.until(() => {
    const m = performance.getEntriesByName('quorvi-connections-drawn');
    return m.length > 0 && m[m.length - 1].startTime > t0;
  });
  await b.frame();
  return performance.now() - t0;)JS";

constexpr const char* kRefreshFloor = R"JS(
  const b = window.__bench;
  const t0 = performance.now();
  await b.raw('/version');
  const data = b.parsed(await b.raw('/connections'));
  const t = performance.now() - t0;
  return data && Array.isArray(data.connections) ? t : null;)JS";

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) : app_(app), view_(window.view()) {}

  void start() {
    for (int i = 0; i < kLoads; ++i) {
      steps_.push_back([this] { sample(kRulesFloor, rules_floor_); });
      steps_.push_back([this] { load_fresh(); });
      steps_.push_back([this] { first_rows(); });
    }
    for (int i = 0; i < kRounds; ++i) {
      steps_.push_back([this] { sample(kSearchSubject, search_subject_); });
      steps_.push_back([this] { sample(kSearchFloor, search_floor_); });
    }
    steps_.push_back([this] { run(kToConnections, [this](json) { next(); }); });
    for (int i = 0; i < kRounds; ++i) {
      steps_.push_back([this] { sample(kRefreshFloor, refresh_floor_); });
      steps_.push_back([this] { sample(kRefreshSubject, refresh_subject_); });
    }
    steps_.push_back([this] { finish(); });
    next();
  }

 private:
  void next() {
    if (failures > 0) return finish();
    if (step_ < steps_.size()) steps_[step_++]();
  }

  // Runs `body` after the helpers; `done` gets its value.
  void run(const std::string& body, std::function<void(json)> done) {
    eval(view_, kHelpers, [this, body, done = std::move(done)](json ok) mutable {
      if (ok != true) return next();
      eval(view_, body, std::move(done));
    });
  }

  void sample(const char* body, std::vector<double>& into) {
    run(body, [this, &into](json t) {
      if (!t.is_number()) {
        failed("a sample gave no time");
        return next();
      }
      into.push_back(t.get<double>());
      next();
    });
  }

  // A fresh document at "/", once its dashboard has drawn and the page has settled (three
  // quick frames in a row): the dashboard's own start-up work (its first reads, its
  // charts and globe) must not land in the rules page's time, as it never does for a
  // user, who moves on only after seeing the dashboard.
  void load_fresh() {
    eval(view_, "window.__benchOld = true; return true", [this](json) {
      webkit_web_view_load_uri(view_, kOrigin);
      poll();
    });
  }
  void poll(int left = 6000) {
    eval(
        view_,
        "return window.__benchOld ? null : (performance.getEntriesByName('quorvi-shell-mounted')[0] &&"
        " document.querySelector('[data-dashboard]') ? true : null)",
        [this, left](json value) {
          if (value == true) return settle();
          if (left == 0) {
            failed("the shell did not mount");
            return next();
          }
          quorvi::bench::after(10, [this, left] { poll(left - 1); });
        },
        true);
  }

  void settle() {
    eval(view_, std::string(quorvi::bench::kSettleFrames) + "return true", [this](json) { next(); });
  }

  void first_rows() {
    run(kFirstRows, [this](json out) {
      if (!out.is_object()) {
        failed("the rule list was not drawn");
        return next();
      }
      const int rows = out.value("rows", 0);
      if (rows >= 50) failed("the rule list drew " + std::to_string(rows) + " rows");
      rules_subject_.push_back(out.value("t", 0.0));
      next();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    auto done = [this](json icons) {
      if (!icons.is_number() || icons.get<int>() > 20)
        failed("icons were asked for beyond the first 20 rows: " + icons.dump());
      if (failures == 0) {
        std::printf("# rules first rows %.1f ms, round trip %.1f ms\n", median(rules_subject_), median(rules_floor_));
        std::printf("# rules search %.2f ms, filter %.2f ms\n", median(search_subject_), median(search_floor_));
        std::printf("# connections refresh %.1f ms, round trips %.1f ms\n", median(refresh_subject_),
                    median(refresh_floor_));
        print_ratio("pages_rules_first_rows", median(rules_subject_) / median(rules_floor_), "<=", 2);
        print_ratio("pages_rules_search", median(search_subject_) / median(search_floor_), "<=", 3);
        print_ratio("pages_connections_refresh", median(refresh_subject_) / median(refresh_floor_), "<=", 3);
      }
      std::fflush(stdout);
      app_.request_exit(failures == 0 ? 0 : 1);
    };
    if (refresh_subject_.empty()) return done(json(0));
    eval(view_, "return window.__icons ? window.__icons.size : 0", done);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  std::vector<std::function<void()>> steps_;
  std::size_t step_ = 0;
  bool finished_ = false;
  std::vector<double> rules_subject_, rules_floor_, search_subject_, search_floor_, refresh_subject_, refresh_floor_;
};

std::string scenario() {
  json rules = json::array();
  for (int i = 0; i < 100000; ++i) {
    std::string payload = std::to_string(i);
    payload.insert(payload.begin(), 'r');  // GCC 12 at -O3 misreads "r" + to_string as an overlapping copy
    rules.push_back({{"type", "DOMAIN"}, {"payload", std::move(payload)}, {"proxy", "P"}});
  }
  // The older core's form: the newer one adds an index and an extra object to every rule,
  // which takes 100,000 of them past the controller's 10 MiB answer cap.
  return json{{"era", "v1.19"}, {"run", {{"mixed_port", -1}}}, {"rules", rules}, {"connections", {{"count", 2000}}}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = quorvi::bench::rerun_in_window_session(argc, argv)) return *status;
  if (!quorvi::bench::prepare_window_run("pages_data")) return 1;
  // The fake core listens where the shell looks: its short TMPDIR holds the socket.
  quorvi::bench::FakeCoreRun core(scenario());
  int status = 0;
  auto app = quorvi::shell::build_application({argv[0]}, status);
  if (!app) return status;
  std::unique_ptr<Bench> bench;
  app->on_page_ready_once([&](quorvi::shell::MainWindow& window) {
    bench = std::make_unique<Bench>(*app, window);
    bench->start();
  });
  app->run(1, argv);
  return failures == 0 ? 0 : 1;
}
