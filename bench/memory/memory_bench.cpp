// The memory of the whole application, in a desktop session of its own (the program
// re-runs itself under scripts/gui-session.sh), with a profile of 10,000 proxies in 20
// groups, the fake core as the data folder's core and the dashboard open:
//
// - memory_all_pss: the proportional memory of every process of the application (the
//   main process and WebKit's), 6 s after the dashboard has drawn the running core's
//   current node. Floor: webview-floor, a bare WebKitGTK window of the same size showing
//   the same exported dashboard from the same table, with the replies the application
//   gave its page played back by a stand-in of the script API. Target: <= 1.05x.
// - memory_main_anon: the main process's anonymous memory, its highest over the 6 s after
//   the dashboard drew, against the same reading of the floor's main process showing the
//   same page. Target: <= 1.15x. (A fixed budget was no measure: the floor's own main
//   process reached it.)
// - memory_lightweight: every process 60 s after entering lightweight mode, against the
//   same processes with the dashboard shown. Target: <= 1.0x. (Against a process without
//   a web view it compared unlike things: lightweight mode keeps the web view, hidden.)
// - lightweight_cpu: the CPU time of every process over those 60 s in lightweight mode,
//   against 60 s of a bare GTK process with the same libraries loaded and a hidden
//   window: nothing draws and nothing polls the page. Target: <= 2x.
// - memory_idle_growth: the page process's proportional memory in the 10th minute on the
//   dashboard, left alone with the core running and traffic flowing (its totals grow and
//   its connections change every 2 s), against the same reading in the 1st minute.
//   Target: <= 1.1x. A minute's reading is the median of six, one every 10 s: the page's
//   garbage is collected when its engine decides, and single readings at the two ends
//   swung by a tenth between runs of the same build. Each minute is printed, with its
//   last reading, what the page holds then and the part in file pages, whose share moves
//   with other processes mapping the same libraries.
//
// The application runs as a child of this program (in this program's --subject mode,
// started as `quorvi` starts: the start routine first, with the allocator settings it
// makes, then the application) twice: once to record the replies its page receives, once
// to be measured, without the recorder, and once more for the idle dashboard. The core's
// own process is printed, not counted. `--idle-minutes N` shortens the idle run to look
// into growth (the ratio is then printed as a comment only).
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "profiles/profiles.hpp"
#include "shell/gtk_app.hpp"
#include "shell/injected_api.hpp"
#include "shell/shell.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "support/first_load.hpp"
#include "support/page_eval.hpp"
#include "support/process_tree.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;
using quorvi::bench::ProcessMemory;

constexpr int kProxies = 10000;
constexpr int kGroups = 20;
constexpr const char* kExpectedNode = "node-00000";
constexpr const char* kTag = "@bench ";
constexpr int kSettleSeconds = 5;
// The window in which the main process's anonymous memory is read after the first draw.
constexpr int kMainAnonSeconds = 6;
// How long lightweight mode (and the bare GTK floor) is left alone before it is read.
constexpr int kLightweightSeconds = 60;
// Longer than the dashboard's slowest poll.
constexpr unsigned kPollRoundMs = 6000;
// The idle dashboard: the reading the growth is measured from, and the last one.
constexpr int kIdleFirstMinute = 1;
constexpr int kIdleMinutes = 10;
// How often the core's traffic moves on during the idle run.
constexpr int kTrafficStepMs = 2000;
// How often the idle page's memory is read within each minute.
constexpr int kIdleSampleMs = 10000;

// What the idle page holds, printed beside its memory.
constexpr const char* kIdleProbe =
    "return {elements: document.getElementsByTagName('*').length,"
    " resources: performance.getEntriesByType('resource').length,"
    " canvases: document.getElementsByTagName('canvas').length,"
    " storage: localStorage.length};";

std::string node_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "node-%05d", i);
  return name;
}

std::string group_name(int g) {
  if (g == 0) return "PROXY";
  char name[32];
  std::snprintf(name, sizeof name, "Group %02d", g + 1);
  return name;
}

// The profile the application stores, and the fake core's scenario serving the same
// proxies and groups from its controller.
std::string make_profile() {
  std::string t = "mixed-port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    t += "  - {name: " + node_name(i) + ", type: ss, server: 127.0.0.1, port: " + std::to_string(10000 + i) +
         ", cipher: aes-128-gcm, password: bench}\n";
  }
  t += "proxy-groups:\n";
  const int per = kProxies / kGroups;
  for (int g = 0; g < kGroups; ++g) {
    t += "  - name: \"" + group_name(g) + "\"\n    type: select\n    proxies:\n";
    for (int i = g * per; i < (g + 1) * per; ++i) t += "      - " + node_name(i) + "\n";
  }
  t += "rules:\n  - MATCH,PROXY\n";
  return t;
}

// `step` moves the traffic on: the totals grow and the connections change, as a core
// with traffic flowing answers.
json make_scenario(long step = 0) {
  json proxies = json::object();
  proxies["DIRECT"] = {{"type", "Direct"}};
  proxies["REJECT"] = {{"type", "Reject"}};
  for (int i = 0; i < kProxies; ++i) proxies[node_name(i)] = {{"type", "Shadowsocks"}};
  const int per = kProxies / kGroups;
  json groups = json::array();
  for (int g = 0; g < kGroups; ++g) {
    json all = json::array();
    for (int i = g * per; i < (g + 1) * per; ++i) all.push_back(node_name(i));
    proxies[group_name(g)] = {{"all", all}, {"now", node_name(g * per)}};
    groups.push_back(group_name(g));
  }
  proxies["GLOBAL"] = {{"all", groups}, {"now", "PROXY"}};
  json out{{"proxies", proxies}, {"run", {{"mixed_port", -1}}}};
  if (step > 0) {
    json items = json::array();
    for (long i = 0; i < 8; ++i) {
      const long id = step + i;
      items.push_back({{"id", "conn-" + std::to_string(id)},
                       {"upload", 1000 * id},
                       {"download", 50000 * id},
                       {"chains", {"node-00000", "PROXY"}},
                       {"metadata", {{"host", "host-" + std::to_string(id % 50) + ".example"}}}});
    }
    out["connections"] = {{"items", items}, {"uploadTotal", 40000L * step}, {"downloadTotal", 2500000L * step}};
  }
  return out;
}

// Writes the scenario as a new file in place of the old, so the core reads it whole.
void write_scenario(const fs::path& path, long step) {
  const fs::path next = path.string() + ".next";
  std::ofstream(next) << make_scenario(step).dump();
  std::error_code ec;
  fs::rename(next, path, ec);
}

// True once the dashboard shows the running core's current node (in a document other
// than one marked with window.__benchOld).
std::string ready_script() {
  return std::string(
             "if (window.__benchOld) return null;"
             "const el = document.querySelector('[data-current-node]');"
             "return el && el.textContent.includes(") +
         json(kExpectedNode).dump() + ") ? true : null;";
}

// Before the shell's script API: keeps every invoke message with its reply. A large
// reply comes as a ticket whose text (packed or not) the page fetches: the text is kept
// in its place.
constexpr const char* kRecorder = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.brask;
  if (!channel) return;
  const owner = Object.prototype.hasOwnProperty.call(channel, 'postMessage') ? channel : Object.getPrototypeOf(channel);
  const post = owner.postMessage;
  const log = [];
  const arrived = new Map();  // ticket key -> function taking its text
  const texts = new Map();    // ticket key -> promise of its text
  const ticketText = (key) => {
    if (!texts.has(key)) texts.set(key, new Promise((resolve) => arrived.set(key, resolve)));
    return texts.get(key);
  };
  const mark = '/__brask/answer/';
  const fetchFirst = window.fetch;
  window.fetch = function (input) {
    const result = fetchFirst.apply(this, arguments);
    const url = typeof input === 'string' ? input : (input && input.url) || '';
    const at = url.indexOf(mark);
    if (at !== -1) {
      const key = decodeURIComponent(url.slice(at + mark.length));
      ticketText(key);
      result.then((r) => {
        const copy = r.clone();
        if (copy.headers.get('Content-Type') !== 'application/x-brask-deflate') return copy.text();
        return new Response(copy.body.pipeThrough(new DecompressionStream('deflate-raw'))).text();
      }).then((text) => arrived.get(key)(text), () => {});
    }
    return result;
  };
  Object.defineProperty(window, '__benchReplies', {value: log});
  owner.postMessage = function (message) {
    const pending = post.apply(this, arguments);
    if (this === channel && typeof message === 'string') {
      Promise.resolve(pending).then(reply => {
        if (typeof reply === 'string' && reply[0] === '2') {
          return ticketText(reply.slice(1)).then((text) => { log.push([message, text]); });
        }
        log.push([message, reply]);
      }, () => {});
    }
    return pending;
  };
})();)JS";

// The floor's stand-in of the script API: each invoke answers the reply recorded for
// the same message (else the last one of the same method), fetched from the floor's
// scheme, and decoded as the shell's script does. Events never arrive.
constexpr const char* kStub = R"JS((() => {
  if (location.protocol !== 'brask:' || location.host !== 'localhost') return;
  const exact = new Map(%EXACT%);
  const byMethod = new Map(%BY_METHOD%);
  const decode = (reply) => {
    if (typeof reply === 'string' && reply.length > 0) {
      if (reply[0] === '1') return JSON.parse(reply.slice(1));
      if (reply[0] === '0') throw reply.slice(1);
    }
    throw 'the shell answered an invalid reply';
  };
  const invoke = (cmd, args) => {
    const request = args === undefined ? {} : args;
    let file = exact.get(cmd + '\n' + JSON.stringify(request));
    if (file === undefined) {
      const method = request && request.request && request.request.method;
      file = byMethod.get(cmd + '\n' + method);
    }
    if (file === undefined) return Promise.reject('not recorded');
    return fetch('/__floor/reply/' + file).then(r => r.text()).then(decode);
  };
  const listen = () => Promise.resolve(() => {});
  function Channel() { this.onmessage = null; }
  Channel.prototype.toJSON = function () { return {channel: 0}; };
  const api = Object.freeze({
    endpoints: Object.freeze(%ENDPOINTS%),
    invoke,
    listen,
    Channel,
    window: Object.freeze({startDragging: () => Promise.resolve(), onDragDropEvent: listen}),
  });
  Object.defineProperty(window, '__BRASK__', {value: api});
})();)JS";

void replace(std::string& text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
}

// Writes the replies as files of `dir` and the stand-in script as dir/stub.js.
bool write_floor_data(const fs::path& dir, const json& recording) {
  if (!recording.is_object() || !recording["replies"].is_array()) return false;
  std::map<std::string, int> exact;
  std::map<std::string, int> by_method;
  int n = 0;
  for (const auto& entry : recording["replies"]) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) continue;
    const std::string message = entry[0].get<std::string>();
    std::ofstream(dir / std::to_string(n)) << entry[1].get<std::string>();
    exact[message] = n;
    const auto split = message.find('\n');
    const json args = json::parse(message.substr(split + 1), nullptr, false);
    std::string method = "undefined";
    if (args.is_object() && args.contains("request") && args["request"].is_object() &&
        args["request"].value("method", json()).is_string()) {
      method = args["request"]["method"].get<std::string>();
    }
    by_method[message.substr(0, split) + "\n" + method] = n;
    ++n;
  }
  auto pairs = [](const std::map<std::string, int>& m) {
    json out = json::array();
    for (const auto& [k, v] : m) out.push_back({k, std::to_string(v)});
    return out.dump();
  };
  std::string stub = kStub;
  replace(stub, "%EXACT%", pairs(exact));
  replace(stub, "%BY_METHOD%", pairs(by_method));
  replace(stub, "%ENDPOINTS%", recording.value("endpoints", json::object()).dump());
  std::ofstream(dir / "stub.js") << stub;
  return n > 0;
}

// ------------------------------------------------------------------ the subject

void say(const std::string& line) {
  std::printf("%s%s\n", kTag, line.c_str());
  std::fflush(stdout);
}

class Subject {
 public:
  Subject(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window, bool record, bool idle, fs::path out)
      : app_(app), view_(window.view()), record_(record), idle_(idle), out_(std::move(out)) {}

  void start() {
    if (record_) return when_ready([this] { record_settled(); });
    if (idle_) return when_ready([this] { idle(); });
    when_ready([this] { measured(); });
  }

 private:
  void when_ready(std::function<void()> then, int left = 6000) {
    eval(
        view_, ready_script(),
        [this, then = std::move(then), left](json value) mutable {
          if (value == true) return then();
          if (left == 0) {
            failed("the dashboard never showed the current node");
            return app_.request_exit(1);
          }
          quorvi::bench::after(
              20, [this, then = std::move(then), left]() mutable { when_ready(std::move(then), left - 1); });
        },
        true);
  }

  // The floor replays the last reply to each message, so the recording must come from a
  // page that started against the running core: the first document began while autostart
  // was still starting it (its first status reads say "not running", and which replies
  // came last depended on timing). The page is loaded again and left through a full round
  // of its polls before the replies are kept.
  void record_settled() {
    eval(view_, "window.__benchOld = true; location.reload(); return true;",
         [this](json) { when_ready([this] { quorvi::bench::after(kPollRoundMs, [this] { dump(); }); }); });
  }

  void dump() {
    eval(view_, "return {endpoints: window.__BRASK__.endpoints, replies: window.__benchReplies};", [this](json r) {
      if (!write_floor_data(out_, r)) failed("no replies were recorded");
      finish();
    });
  }

  void measured() {
    say("rendered");
    wait_line([this] {
      eval(view_,
           "const r = await window.__BRASK__.invoke('brask_compat_call',"
           " {request: {method: 'enterLightweightMode', args: []}}); return r && r.success === true;",
           [this](json entered) {
             if (entered != true) failed("lightweight mode was refused");
             say("lightweight");
             wait_line([this] { finish(); });
           });
    });
  }

  // Left alone on the dashboard: each "probe" line answers what the page holds, "next"
  // ends the run.
  void idle() {
    say("rendered");
    idle_line();
  }

  void idle_line() {
    wait_line([this] {
      if (last_line_ != "probe") return finish();
      eval(view_, kIdleProbe, [this](json held) {
        say("probe " + held.dump());
        idle_line();
      });
    });
  }

  void finish() {
    // The exit clean-up then stops the core, as a quit from the tray does.
    (void)quorvi::storage::set_setting("lightweightModeActive", false);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  // Runs `then` once a line arrives on standard input.
  void wait_line(std::function<void()> then) {
    then_ = std::move(then);
    g_unix_fd_add(
        0, G_IO_IN,
        +[](int fd, GIOCondition, gpointer self) -> gboolean {
          auto* subject = static_cast<Subject*>(self);
          subject->last_line_.clear();
          char c = 0;
          while (::read(fd, &c, 1) == 1 && c != '\n') subject->last_line_ += c;
          auto then = std::move(subject->then_);
          then();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  bool record_;
  bool idle_;
  fs::path out_;
  std::function<void()> then_;
  std::string last_line_;
};

int run_subject(int argc, char** argv) {
  const bool record = std::string(argv[2]) == "record";
  const bool idle = std::string(argv[2]) == "idle";
  const fs::path out = argc > 3 ? argv[3] : "";
  if (!quorvi::bench::keep_outside_addresses_local()) return 1;
  // As the program's own entry point does: the allocator is tuned here, and what users
  // get is what is measured.
  (void)quorvi::storage::startup::run_start_routine();
  int status = 0;
  auto app = quorvi::shell::build_application({argv[0]}, status);
  if (!app) return status;
  if (record) {
    // The recorder runs before the shell's script API in the first document, so both go
    // in again as its load begins.
    quorvi::bench::on_first_load_started([](WebKitWebView* view) {
      webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(view));
      const char* allow[] = {"brask://localhost/*", nullptr};
      quorvi::bench::add_start_script(view, kRecorder, allow);
      quorvi::bench::add_start_script(view, quorvi::shell::injected_api_source().c_str(), allow);
    });
  }
  std::unique_ptr<Subject> subject;
  app->on_page_ready_once([&](quorvi::shell::MainWindow& window) {
    subject = std::make_unique<Subject>(*app, window, record, idle, out);
    subject->start();
  });
  app->run(1, argv);
  return failures == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ the measure

struct Tree {
  std::vector<ProcessMemory> processes;
  long pss() const {
    long sum = 0;
    for (const auto& p : processes) sum += p.pss;
    return sum;
  }
};

// The highest anonymous memory of `pid` over `seconds`, read twice a second, in KiB.
long peak_anonymous(pid_t pid, int seconds) {
  long peak = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (auto m = quorvi::bench::process_memory(pid)) peak = std::max(peak, m->anonymous);
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return peak;
}

// The CPU time of each process of the tree under `root` in clock ticks, the core's
// process left out.
std::map<pid_t, std::pair<std::string, long>> tree_cpu(pid_t root) {
  std::map<pid_t, std::pair<std::string, long>> out;
  for (const pid_t pid : quorvi::bench::process_tree(root)) {
    std::string name = quorvi::bench::proc_text(pid, "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != "mihomo") out[pid] = {name, quorvi::bench::cpu_ticks(pid)};
  }
  return out;
}

// The CPU ticks the tree used since `before`, printed per process.
long cpu_since(pid_t root, const std::map<pid_t, std::pair<std::string, long>>& before, const char* label) {
  long sum = 0;
  for (const auto& [pid, now] : tree_cpu(root)) {
    const auto was = before.find(pid);
    const long used = now.second - (was == before.end() ? 0 : was->second.second);
    std::printf("# %s: %-18s pid %-7d cpu %5ld ticks\n", label, now.first.c_str(), pid, used);
    sum += used;
  }
  return sum;
}

// The tree under `root` after the settling time, the core's process set apart.
Tree settle_and_measure(pid_t root, const char* label, int settle = kSettleSeconds) {
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Tree tree;
  for (auto& p : quorvi::bench::tree_memory(root)) {
    std::printf("# %s: %-18s pid %-7d rss %7ld KiB  pss %7ld KiB  anon %7ld KiB%s\n", label, p.name.c_str(), p.pid,
                p.rss, p.pss, p.anonymous, p.name == "mihomo" ? "  (the core, not counted)" : "");
    if (p.name != "mihomo") tree.processes.push_back(std::move(p));
  }
  std::printf("# %s: all %ld KiB pss\n", label, tree.pss());
  std::fflush(stdout);
  return tree;
}

int die(const std::string& text) { return quorvi::bench::die("memory_bench", text); }

// The page's process under `root`, if it runs.
std::optional<ProcessMemory> page_memory(pid_t root) {
  for (auto& p : quorvi::bench::tree_memory(root)) {
    if (p.name.rfind("WebKitWebProces", 0) == 0) return p;
  }
  return std::nullopt;
}

// The idle dashboard with traffic flowing: the page's proportional memory at each whole
// minute up to `minutes`, in KiB (index 0 is minute 1); empty when a reading failed.
std::vector<long> idle_growth(const std::string& self, const fs::path& scenario, int minutes) {
  std::vector<long> readings;
  quorvi::bench::PipedChild subject({self, "--subject", "idle"});
  if (!subject.line(std::string(kTag) + "rendered", 180)) {
    failed("the idle dashboard never drew its proxy data");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  long step = 0;
  for (int minute = 1; minute <= minutes; ++minute) {
    const auto at = start + std::chrono::minutes(minute);
    // The page's garbage is collected when its engine sees fit, so one reading lands
    // anywhere on a saw tooth tens of megabytes high: the minute's figure is the median
    // of its readings, one every kIdleSampleMs and the last at the minute's end.
    std::vector<double> samples;
    auto next_sample = at - std::chrono::minutes(1) + std::chrono::milliseconds(kIdleSampleMs);
    while (std::chrono::steady_clock::now() < at) {
      write_scenario(scenario, ++step);
      std::this_thread::sleep_until(
          std::min(at, std::chrono::steady_clock::now() + std::chrono::milliseconds(kTrafficStepMs)));
      if (std::chrono::steady_clock::now() >= next_sample && std::chrono::steady_clock::now() < at) {
        if (const auto page = page_memory(subject.pid())) samples.push_back(static_cast<double>(page->pss));
        next_sample += std::chrono::milliseconds(kIdleSampleMs);
      }
    }
    const auto page = page_memory(subject.pid());
    subject.say("probe");
    const auto held = subject.line(std::string(kTag) + "probe ", 30);
    if (!page || !held) {
      failed("the idle page could not be read");
      return {};
    }
    samples.push_back(static_cast<double>(page->pss));
    const long middle = static_cast<long>(quorvi::bench::median(samples));
    std::printf(
        "# idle minute %2d: page pss %7ld KiB (median of %zu over the minute %7ld KiB)  anon %7ld KiB  file pss %7ld KiB"
        "  holds %s\n",
        minute, page->pss, samples.size(), middle, page->anonymous, page->pss_file, held->c_str());
    std::fflush(stdout);
    readings.push_back(middle);
  }
  write_scenario(scenario, 0);
  subject.say("next");
  if (subject.wait(60) != 0) failed("the application did not exit cleanly after the idle run");
  return readings;
}

std::vector<std::string> floor_command(std::vector<std::string> args) {
  args.insert(args.begin(), quorvi::bench::build_program("webview-floor"));
  return args;
}

// Waits for the floor's "ready" line; on its "error" line, on its end or after `seconds`,
// the reason it did not get there.
std::optional<std::string> floor_not_ready(quorvi::bench::PipedChild& floor, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    const auto line = floor.line("", static_cast<int>(std::max<long>(left.count(), 1)));
    if (!line) {
      return std::chrono::steady_clock::now() >= deadline
                 ? "it printed nothing for " + std::to_string(seconds) + " s"
                 : std::string("it ended without saying why (no display or no WebKit?)");
    }
    if (line->rfind("ready", 0) == 0) return std::nullopt;
    if (line->rfind("error ", 0) == 0) return line->substr(6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--subject") return run_subject(argc, argv);
  if (auto status = quorvi::bench::rerun_in_window_session(argc, argv)) return *status;
  int idle_minutes = kIdleMinutes;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--idle-minutes") idle_minutes = std::max(kIdleFirstMinute, std::atoi(argv[i + 1]));
  }

  if (!quorvi::bench::prepare_window_run("memory")) return 1;
  const fs::path root = fs::path(std::getenv("HOME")).parent_path();
  struct RemoveRoot {
    fs::path root;
    ~RemoveRoot() { quorvi::bench::finish_run(-1, root); }
  } remove_root{root};
  // The floor first: without it there is no ratio to print.
  {
    quorvi::bench::PipedChild bare(floor_command({"--bare"}));
    if (auto why = floor_not_ready(bare, 30)) return die("the bare GTK floor did not start: " + *why);
  }
  (void)quorvi::storage::startup::run_start_routine();
  if (auto saved = quorvi::profiles::save_subscription(std::string("local:imported"), make_profile(),
                                                       std::string("Bench"), nullptr);
      !saved) {
    return die(saved.error());
  }
  auto data = quorvi::storage::app_data_dir();
  if (!data) return die(data.error());
  if (const auto ec = quorvi::bench::install_fake_core(*data)) return die("cannot copy the fake core: " + ec.message());
  write_scenario(root / "scenario.json", 0);
  setenv("QUORVI_FAKE_CORE_SCENARIO", (root / "scenario.json").c_str(), 1);
  const fs::path replies = root / "replies";
  fs::create_directories(replies);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // 1. Record the replies the page receives.
  {
    quorvi::bench::PipedChild subject({self, "--subject", "record", replies.string()});
    const int status = subject.wait(180);
    if (status != 0 || !fs::exists(replies / "stub.js")) return die("the recording run failed");
  }

  // 2. The application itself.
  Tree full, light;
  long full_main_anon = 0, light_ticks = 0;
  {
    quorvi::bench::PipedChild subject({self, "--subject", "measure"});
    if (!subject.line(std::string(kTag) + "rendered", 180)) return die("the dashboard never drew its proxy data");
    // The reading window is the settling time too.
    full_main_anon = peak_anonymous(subject.pid(), kMainAnonSeconds);
    full = settle_and_measure(subject.pid(), "quorvi", 0);
    subject.say("next");
    if (!subject.line(std::string(kTag) + "lightweight", 60)) return die("lightweight mode was not entered");
    const auto before = tree_cpu(subject.pid());
    light = settle_and_measure(subject.pid(), "quorvi lightweight", kLightweightSeconds);
    light_ticks = cpu_since(subject.pid(), before, "quorvi lightweight");
    subject.say("next");
    // The core was started by the application: it ends with the application's clean-up.
    if (subject.wait(60) != 0) return die("the application did not exit cleanly");
  }

  // 3. The idle dashboard.
  const std::vector<long> idle = idle_growth(self, root / "scenario.json", idle_minutes);

  // 4. The bare window with the same page and replies.
  Tree floor;
  long floor_main_anon = 0;
  {
    quorvi::bench::PipedChild window(floor_command({"--stub", (replies / "stub.js").string(), "--replies",
                                                    replies.string(), "--report", ready_script(), "--timeout", "120"}));
    if (auto why = floor_not_ready(window, 150)) return die("the floor window did not show the current node: " + *why);
    floor_main_anon = peak_anonymous(window.pid(), kMainAnonSeconds);
    floor = settle_and_measure(window.pid(), "floor", 0);
  }

  // 5. GTK alone.
  Tree bare;
  long bare_ticks = 0;
  {
    quorvi::bench::PipedChild process(floor_command({"--bare"}));
    if (auto why = floor_not_ready(process, 30)) return die("the bare GTK floor did not start: " + *why);
    const auto before = tree_cpu(process.pid());
    bare = settle_and_measure(process.pid(), "bare gtk", kLightweightSeconds);
    bare_ticks = cpu_since(process.pid(), before, "bare gtk");
  }
  std::printf("# main anonymous (highest over %d s): quorvi %ld KiB, floor %ld KiB\n", kMainAnonSeconds,
              full_main_anon, floor_main_anon);
  std::printf("# CPU over %d s: quorvi lightweight %ld ticks, bare gtk %ld ticks\n", kLightweightSeconds, light_ticks,
              bare_ticks);

  if (full.processes.empty() || floor.pss() <= 0 || full.pss() <= 0 || floor_main_anon <= 0) {
    return die("no figures were read");
  }
  quorvi::bench::print_ratio("memory_all_pss", static_cast<double>(full.pss()) / static_cast<double>(floor.pss()),
                             "<=", 1.05);
  quorvi::bench::print_ratio("memory_main_anon",
                             static_cast<double>(full_main_anon) / static_cast<double>(floor_main_anon), "<=", 1.15);
  quorvi::bench::print_ratio("memory_lightweight", static_cast<double>(light.pss()) / static_cast<double>(full.pss()),
                             "<=", 1.0);
  if (idle.size() != static_cast<std::size_t>(idle_minutes) || idle.front() <= 0)
    return die("no idle figures were read");
  const double growth = static_cast<double>(idle.back()) / static_cast<double>(idle[kIdleFirstMinute - 1]);
  if (idle_minutes == kIdleMinutes) {
    quorvi::bench::print_ratio("memory_idle_growth", growth, "<=", 1.1);
  } else {
    std::printf("# idle growth over %d minutes (not the measured span): %.3f\n", idle_minutes, growth);
  }
  // A tick is the clock's resolution: the floor is never taken as less than one.
  quorvi::bench::print_ratio("lightweight_cpu",
                             static_cast<double>(light_ticks) / static_cast<double>(std::max(bare_ticks, 1L)), "<=", 2);
  std::fflush(stdout);
  return 0;
}
