// The proxy groups page in the whole application, in process, in a desktop session of
// its own (the program re-runs itself under scripts/gui-session.sh), against the fake
// core with 60 groups of 50 members and one group of 5,000. The application starts the
// fake itself, installed as its core, with a saved profile naming the same groups: the
// page needs the running core's state and the profile's order, as a user's start gives.
//
// - pages_nodes_load: one group load, from its start to the snapshot being stored (the
//   page's "quorvi-nodes-load" measure). Floor: the same three requests sent raw from
//   the page (GET /proxies and /configs together, then getConfigOrder) with their
//   replies parsed. Target: <= 2.5x. More than 400 node cards in the page fails the run.
// - pages_node_select: node selections, from the click until the PUT settles (the
//   page's "quorvi-node-put-settled" mark). Floor: the same number of raw PUTs from the
//   page. Target: <= 1.3x.
//
// Subject and floor alternate; each ratio is that of the medians (of the middle halves'
// means for the selections).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <algorithm>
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
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;

constexpr int kGroups = 60;
constexpr int kGroupSize = 50;
constexpr int kBigGroup = 5000;
constexpr int kLoads = 15;
constexpr int kSelections = 100;
constexpr int kMaxCards = 400;

std::string scenario() {
  json proxies = json::object();
  json global = json::array();
  json big = json::array();
  for (int i = 0; i < kBigGroup; ++i) {
    const std::string name = "N-" + std::to_string(i);
    proxies[name] = {{"type", "Shadowsocks"}, {"server", "127.0.0.1"}, {"port", 1000 + i % 50000}};
    big.push_back(name);
  }
  for (int g = 0; g < kGroups; ++g) {
    json all = json::array();
    for (int i = 0; i < kGroupSize; ++i) all.push_back("N-" + std::to_string(g * kGroupSize + i));
    const std::string name = "G-" + std::to_string(g);
    proxies[name] = {{"type", "Selector"}, {"all", all}};
    global.push_back(name);
  }
  proxies["Big"] = {{"type", "Selector"}, {"all", big}};
  global.push_back("Big");
  proxies["GLOBAL"] = {{"type", "Selector"}, {"all", global}};
  return json{{"run", {{"mixed_port", -1}}}, {"proxies", proxies}}.dump();
}

// The same groups as a profile, in the same order.
std::string profile() {
  std::string out = "proxies:\n";
  for (int i = 0; i < kBigGroup; ++i) {
    out += "  - {name: N-" + std::to_string(i) +
           ", type: ss, server: 127.0.0.1, port: " + std::to_string(1000 + i % 50000) +
           ", cipher: aes-128-gcm, password: x}\n";
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    out += "  - {name: G-" + std::to_string(g) + ", type: select, proxies: [";
    for (int i = 0; i < kGroupSize; ++i) out += (i ? ", N-" : "N-") + std::to_string(g * kGroupSize + i);
    out += "]}\n";
  }
  out += "  - {name: Big, type: select, proxies: [";
  for (int i = 0; i < kBigGroup; ++i) out += (i ? ", N-" : "N-") + std::to_string(i);
  return out + "]}\nrules:\n  - MATCH,DIRECT\n";
}

// The fake core installed where the application looks for its core, with the scenario
// beside it; false (reported) when either cannot be written.
bool install_core() {
  namespace fs = std::filesystem;
  auto data = quorvi::storage::app_data_dir();
  const char* tmp = std::getenv("TMPDIR");
  if (!data || !tmp) {
    quorvi::bench::failed("no data folder for the core");
    return false;
  }
  const std::error_code ec = quorvi::bench::install_fake_core(*data);
  const fs::path scenario_file = fs::path(tmp) / "nodes-scenario.json";
  std::ofstream(scenario_file) << scenario();
  if (ec || !fs::exists(scenario_file)) {
    quorvi::bench::failed("cannot install the fake core: " + ec.message());
    return false;
  }
  ::setenv("QUORVI_FAKE_CORE_SCENARIO", scenario_file.c_str(), 1);
  return true;
}

// The whole measurement, as one async function in the page.
constexpr const char* kRun = R"JS(
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const until = async (test, what) => {
    for (let i = 0; i < 60000; i++) { const v = test(); if (v) return v; await sleep(1); }
    throw new Error('timed out: ' + what);
  };
  const invoke = (method, args) => window.__BRASK__.invoke('brask_compat_call', {request: {method, args}});
  const raw = (path, method = 'GET', body = {}) => invoke('requestMihomoAPI', [path, {method, body}]);
  const parsed = v => JSON.parse(typeof v === 'string' ? v : JSON.stringify(v));

  // The profile saved and chosen, then started through the application (its start-up
  // may already have run the core with the minimal configuration).
  const saved = await vindrellAPI.saveSubscription('local:imported', %PROFILE%, 'Big', null);
  const path = saved.filePath || 'quorvi-db://Big.yaml';
  await vindrellAPI.setPreferredConfig(path);
  await sleep(1500);
  await vindrellAPI.stopMihomo();
  const started = await vindrellAPI.startMihomo(path);
  if (!started || started.success === false) throw new Error('the core did not start: ' + JSON.stringify(started));
  const groups = Array.from({length: %GROUPS%}, (_, i) => `G-${i}`);
  await vindrellAPI.saveCollapsedGroups(groups);
  localStorage.setItem('collapsedGroups', JSON.stringify(groups));
  await vindrellAPI.navigateTo('/nodes');
  await until(() => document.querySelector('[data-group-panel="Big"] [data-node-card]'), 'the groups');
  const loadsSoFar = () => performance.getEntriesByName('quorvi-nodes-load').length;
  await until(() => loadsSoFar() > 0, 'the first load');
  await sleep(500);
  const cards = document.querySelectorAll('[data-node-card]').length;
  if (cards > %MAXCARDS%) return {cards};

  const load = [], loadFloor = [];
  for (let i = 0; i < %LOADS%; i++) {
    let t0 = performance.now();
    const [p, c] = await Promise.all([raw('/proxies'), raw('/configs')]);
    const o = await invoke('getConfigOrder', []);
    parsed(p); parsed(c); parsed(o);
    loadFloor.push(performance.now() - t0);

    const before = loadsSoFar();
    document.querySelector('[data-refresh-list]').click();
    await until(() => loadsSoFar() > before, 'a load');
    load.push(performance.getEntriesByName('quorvi-nodes-load').at(-1).duration);
    await sleep(50);
  }

  const select = [], selectFloor = [];
  const settled = () => performance.getEntriesByName('quorvi-node-put-settled').length;
  for (let i = 0; i < %SELECTIONS%; i++) {
    const name = i % 2 ? 'N-1' : 'N-2';
    let t0 = performance.now();
    await raw('/proxies/Big', 'PUT', {name});
    selectFloor.push(performance.now() - t0);

    const card = document.querySelector(`[data-group-panel="Big"] [data-node-card="${i % 2 ? 'N-2' : 'N-1'}"]`);
    if (!card) throw new Error('no card to select');
    const before = settled();
    t0 = performance.now();
    card.click();
    await until(() => settled() > before, 'a selection');
    select.push(performance.getEntriesByName('quorvi-node-put-settled').at(-1).startTime - t0);
  }
  return {cards, load, loadFloor, select, selectFloor};
)JS";

std::string filled(std::string text) {
  const auto put = [&](const std::string& key, int value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(value));
  };
  put("%GROUPS%", kGroups);
  put("%MAXCARDS%", kMaxCards);
  put("%LOADS%", kLoads);
  put("%SELECTIONS%", kSelections);
  const std::string key = "%PROFILE%";
  text.replace(text.find(key), key.size(), json(profile()).dump());
  return text;
}

using quorvi::bench::failures;

std::vector<double> numbers(const json& list) {
  std::vector<double> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(v.get<double>());
  return out;
}

// The mean of the middle half. The page's clock counts whole milliseconds, and a
// selection and a raw PUT both take about 9: the median of either is a whole number, and
// their ratio jumped between 8/9, 1 and 9/8 from one run to the next. The middle half's
// mean keeps the fractions that the many samples carry, and drops the outliers a
// median would.
double middle_mean(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t from = v.size() / 4, to = v.size() - v.size() / 4;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return sum / static_cast<double>(to - from);
}

void report(quorvi::shell::GtkApp& app, const json& result) {
  using quorvi::bench::median;
  using quorvi::bench::print_ratio;
  const int cards = result.value("cards", -1);
  if (cards < 0 || cards > kMaxCards) {
    quorvi::bench::failed(std::to_string(cards) + " node cards in the page (at most " + std::to_string(kMaxCards) +
                          ")");
  } else {
    const auto load = numbers(result["load"]), load_floor = numbers(result["loadFloor"]);
    const auto select = numbers(result["select"]), select_floor = numbers(result["selectFloor"]);
    std::printf("# %d node cards; load %.1f ms, raw requests %.1f ms; selection %.2f ms, raw PUT %.2f ms\n", cards,
                median(load), median(load_floor), middle_mean(select), middle_mean(select_floor));
    print_ratio("pages_nodes_load", median(load) / median(load_floor), "<=", 2.5);
    print_ratio("pages_node_select", middle_mean(select) / middle_mean(select_floor), "<=", 1.3);
  }
  std::fflush(stdout);
  app.request_exit(failures == 0 ? 0 : 1);
}

void run(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) {
  static const std::string body = filled(kRun);
  webkit_web_view_call_async_javascript_function(
      window.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& app = *static_cast<quorvi::shell::GtkApp*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::fprintf(stderr, "[bench] page script failed: %s\n", error ? error->message : "?");
          if (error) g_error_free(error);
          ++failures;
          app.request_exit(1);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        const json out = json::parse(text ? text : "null", nullptr, false);
        g_free(text);
        g_object_unref(value);
        report(app, out);
      },
      &app);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvi;
  if (auto status = bench::rerun_in_window_session(argc, argv)) return *status;
  if (!bench::prepare_window_run("pages-nodes")) return 1;
  if (!install_core()) return 1;
  int status = 0;
  auto app = shell::build_application({argv[0]}, status);
  if (!app) return status;
  app->on_page_ready_once([&](shell::MainWindow& window) { run(*app, window); });
  app->run(1, argv);
  return failures == 0 ? 0 : 1;
}
