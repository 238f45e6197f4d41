// The assistant page streaming one answer, in the whole application, in process, in a
// desktop session of its own (the program re-runs itself under scripts/gui-session.sh).
// http-standin plays the AI service and sends an OpenAI-format answer of many small
// deltas (multi-byte characters included) as fast as it can.
//
// - ai_page_stream: from the send to the frame where the assistant message's text equals
//   the service's text. Floor: the same stream through the relay to a bare page listener
//   in the same view that only concatenates the chunk bytes. Target: <= 2x.
// - The store's saves while the answer streams ("saveState:" lines) stay within one per
//   500 ms of the stream plus two; more fails the program.
//
// Floor and subject alternate; the ratio is that of the medians. The first pair only
// warms up (the page's first answer ran two to four times slower: code still being
// compiled, the first layout of a long text) and is not counted.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/isolated.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;

constexpr int kDeltas = 2000;
constexpr int kWarmUp = 1;
constexpr int kRounds = 9;
constexpr const char* kOrigin = "brask://localhost/ai-assistant/";

using quorvi::bench::median;
using quorvi::bench::print_ratio;

using quorvi::bench::failed;
using quorvi::bench::failures;

// Scripts run quietly: a poll may land while the document is being replaced.
void eval(WebKitWebView* view, const std::string& body, std::function<void(json)> done) {
  quorvi::bench::eval(view, body, std::move(done), true);
}

// Twenty characters per delta, four of them outside ASCII, numbered so order matters.
std::string delta_text(int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06d", i);
  return std::string("流式测试") + digits + "abcdefghij";
}

struct Service {
  pid_t pid = -1;
  int port = -1;
  std::string text;       // what the answer shows
  std::size_t bytes = 0;  // the body on the wire
};

Service start_service(const std::filesystem::path& root) {
  Service s;
  json chunks = json::array();
  for (int i = 0; i < kDeltas; ++i) {
    const std::string piece = delta_text(i);
    s.text += piece;
    chunks.push_back(
        "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}}.dump() + "\n\n");
  }
  chunks.push_back("data: [DONE]\n\n");
  for (const auto& c : chunks) s.bytes += c.get<std::string>().size();
  const json routes = json::array({{{"method", "POST"},
                                    {"path", "/v1/chat/completions"},
                                    {"headers", {{"Content-Type", "text/event-stream"}}},
                                    {"chunks", chunks}}});
  std::ofstream(root / "routes.json") << routes.dump();
  const std::string port_file = (root / "port.txt").string();
  s.pid = quorvi::bench::spawn_quiet(
      {quorvi::bench::build_program("http-standin"), "--routes", (root / "routes.json").string(), "--http", "0"},
      port_file);
  for (int i = 0; i < 200 && s.pid > 0 && s.port < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(port_file);
    std::string line;
    if (std::getline(in, line)) {
      const json ports = json::parse(line, nullptr, false);
      if (ports.is_object() && ports.contains("http")) s.port = ports["http"].get<int>();
    }
  }
  return s;
}

// The page's configuration: one active OpenAI-format configuration aimed at the stand-in,
// adopted from the settings record on the next load.
std::string seed_script(int port) {
  const json record = {{"updatedAt", 0},
                       {"apiProvider", "openai"},
                       {"activeConfigId", "cfg_bench"},
                       {"configs", json::array({{{"id", "cfg_bench"},
                                                 {"alias", "bench"},
                                                 {"provider", "openai"},
                                                 {"apiKey", "bench-key"},
                                                 {"baseUrl", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                                                 {"model", "m"},
                                                 {"toolCallCompatMode", false},
                                                 {"active", true}}})},
                       {"autoRetryEnabled", true},
                       {"retryCount", 2},
                       {"autoScrollEnabled", true}};
  return "const record = " + record.dump() +
         "; record.updatedAt = Date.now();"
         "localStorage.removeItem('quorvi-ai-store'); localStorage.removeItem('quorvi-ai-backup-updated-at');"
         "await vindrellAPI.setSetting('ai_assistant_settings', record);"
         "window.__benchOld = true; setTimeout(() => location.assign('/ai-assistant/'), 0); return true";
}

// Every "saveState:" line the store sends to the bridge's log, with its time.
constexpr const char* kReady = R"JS(
  if (window.__benchOld) return null;
  if (!document.querySelector('[data-ai-input]') || !document.querySelector('[data-ai-active-config]')) return null;
  if (!window.__saves) {
    window.__saves = [];
    const debug = console.debug.bind(console);
    console.debug = (...args) => {
      if (args.some(a => typeof a === 'string' && a.startsWith('saveState:'))) window.__saves.push(performance.now());
      debug(...args);
    };
  }
  return true)JS";

// Sends one message and waits for the frame where the answer's text is complete.
constexpr const char* kSubject = R"JS(
  document.querySelector('[data-ai-new]').click();
  await new Promise(r => requestAnimationFrame(r));
  const input = document.querySelector('[data-ai-input]');
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(input, 'go');
  input.dispatchEvent(new Event('input', {bubbles: true}));
  await new Promise(r => requestAnimationFrame(r));
  const t0 = performance.now();
  document.querySelector('[data-ai-send]').click();
  const t1 = await new Promise(resolve => {
    const check = () => {
      const all = document.querySelectorAll('[data-message-role="assistant"] [data-message-content]');
      const last = all[all.length - 1];
      if (last && last.textContent === expected) return resolve(performance.now());
      if (performance.now() - t0 > 120000) return resolve(null);
      requestAnimationFrame(check);
    };
    check();
  });
  if (t1 === null) return null;
  await new Promise(r => setTimeout(r, 300));  // the save at the end of the answer
  return [t1 - t0, window.__saves.filter(t => t >= t0).length];)JS";

// The same stream through the relay to a listener that only keeps the bytes. It runs
// after kSettleFrames: the answer before may still be drawing or scrolling, and that work
// must not land in the floor's time.
constexpr const char* kFloor = R"JS(
  const id = 'bench_' + Math.random().toString(36).slice(2);
  let size = 0;
  const parts = [];
  const t1 = await new Promise((resolve, reject) => {
    const offs = [];
    offs.push(vindrellAPI.onAiProxyStreamChunk((rid, bytes) => { if (rid === id) { parts.push(bytes); size += bytes.length; } }));
    offs.push(vindrellAPI.onAiProxyStreamEnd(rid => { if (rid === id) { offs.forEach(f => f()); resolve(performance.now()); } }));
    offs.push(vindrellAPI.onAiProxyStreamError((rid, e) => { if (rid === id) { offs.forEach(f => f()); reject(new Error(e)); } }));
    t0 = performance.now();
    setTimeout(() => reject(new Error('no end of the stream within 60 s')), 60000);
    vindrellAPI.aiProxyStreamStart({url, method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}',
                                    requestId: id, timeout: 60000});
  });
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return [t1 - t0, all.length];)JS";

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) : app_(app), view_(window.view()) {}

  void start() {
    service_ = start_service(std::filesystem::path(std::getenv("TMPDIR")));
    if (service_.port < 0) {
      failed("http-standin did not start");
      return finish();
    }
    url_ = "http://127.0.0.1:" + std::to_string(service_.port) + "/v1/chat/completions";
    eval(view_, seed_script(service_.port), [this](json) { poll_ready(400); });
  }

  ~Bench() {
    if (service_.pid > 0) quorvi::bench::finish_run(service_.pid, {});
  }

 private:
  void poll_ready(int left) {
    eval(view_, kReady, [this, left](json ready) {
      if (ready == true) return round(0);
      if (left == 0) {
        failed("the assistant page did not come up with its configuration");
        return finish();
      }
      g_timeout_add(
          25,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<std::pair<Bench*, int>*>(data);
            self->first->poll_ready(self->second);
            delete self;
            return G_SOURCE_REMOVE;
          },
          new std::pair<Bench*, int>(this, left - 1));
    });
  }

  void round(int n) {
    if (n == kWarmUp + kRounds || failures > 0) return finish();
    const std::string floor =
        "const url = " + json(url_).dump() + "; let t0 = 0;" + quorvi::bench::kSettleFrames + kFloor;
    eval(view_, floor, [this, n](json f) {
      if (!f.is_array() || f[1].get<std::size_t>() != service_.bytes) {
        failed("the floor's stream came short: " + f.dump());
        return finish();
      }
      if (n >= kWarmUp) floor_.push_back(f[0].get<double>());
      const std::string subject = "const expected = " + json(service_.text).dump() + ";" + kSubject;
      eval(view_, subject, [this, n](json s) {
        if (!s.is_array()) {
          failed("the answer never matched the service's text");
          return finish();
        }
        const double ms = s[0].get<double>();
        const int saves = s[1].get<int>();
        if (saves > ms / 500.0 + 2)
          failed("saved " + std::to_string(saves) + " times in " + std::to_string(ms) + " ms");
        if (n >= kWarmUp) subject_.push_back(ms);
        round(n + 1);
      });
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (failures == 0) {
      std::printf("# answer of %d deltas: page %.1f ms, bare listener %.1f ms\n", kDeltas, median(subject_),
                  median(floor_));
      print_ratio("ai_page_stream", median(subject_) / median(floor_), "<=", 2);
    }
    std::fflush(stdout);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  Service service_;
  std::string url_;
  std::vector<double> floor_, subject_;
  bool finished_ = false;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "ai-page", failures); }
