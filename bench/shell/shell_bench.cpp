// Whole-application benchmarks of the desktop shell, in process, in a desktop session
// of their own (the program re-runs itself under scripts/gui-session.sh):
//
// - IPC round trip: 10,000 sequential and 64-way concurrent invokes of an unserved
//   compat method, timed in the page. Floor: the same number of round trips through a
//   bare reply-echo script-message handler in the same view. Target: <= 1.5x.
// - Events: 10,000 events of 1 KiB emitted from a worker thread and counted by a page
//   listener. Floor: direct main-thread call_async_javascript_function calls with the
//   same payloads. Target: throughput >= 0.8x the floor, order kept, and the process's
//   resident memory back within 5 % afterwards.
//
// Floor and subject alternate; each ratio is that of the medians.
#include <gtk/gtk.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/proc_status.hpp"
#include "support/ratio.hpp"
#include "support/switches.hpp"
#include "support/window_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// At 64 workers each one makes floor(10000 / 64) = 156 calls, so a concurrent round is 9984 round
// trips. The page script reports that product, and the replies are checked against it rather than
// against this number.
constexpr int kCalls = 10000;
constexpr int kConcurrency = 64;
constexpr int kEvents = 10000;
constexpr int kRounds = 5;

using quorvi::bench::median;
using quorvi::bench::print_ratio;

long rss_kib() { return quorvi::bench::status_kib("VmRSS"); }

// The count is local to this program, unlike the other window benchmarks, which use the shared one
// in quorvi::bench. A failure is printed and counted but does not stop the run, so the remaining
// steps still execute.
int failures = 0;
void failed(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  ++failures;
}

// Runs `body` as an async function in the page with `args` (a{sv}); `done` gets the
// value as JSON, or null after an error.
void eval(WebKitWebView* view, const std::string& body, GVariant* args, std::function<void(json)> done) {
  // The callback lives on the heap because the script finishes long after this function has
  // returned. The completion lambda takes it back into a unique_ptr, which frees it after its
  // single call.
  auto* callback = new std::function<void(json)>(std::move(done));
  // Drops the caller's reference to `args` when the function returns, so callers hand over
  // ownership and must not use the dictionary afterwards. Null means no arguments.
  struct Unref {
    GVariant* v;
    ~Unref() {
      if (v) g_variant_unref(v);
    }
  } owned{args};
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(json)>> done(static_cast<std::function<void(json)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        json out;
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          // Parsing runs without exceptions, since one must not unwind through the GLib callback
          // that called this code. A result with no JSON form is read as null.
          out = json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          // `out` stays null here and `done` still runs below, so a failing script cannot stall
          // the chain of steps that waits for it.
          failed(std::string("page script failed: ") + (error ? error->message : "?"));
          g_error_free(error);
        }
        (*done)(std::move(out));
      },
      callback);
}

// An argument dictionary with a full reference: WebKit does not consume floating ones.
GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The builder sinks floating values, so callers may pass the result of g_variant_new_string and
  // the like directly, without an unref of their own.
  for (const auto& [key, value] : items) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// `mode`, `n` and `workers` arrive as the argument dictionary's keys. The clock is read in the
// page around the calls alone, which keeps the cost of starting this script out of the result. A
// reply counts only if it is the echoed 'x' or, for the shell, the expected success === false; the
// caller compares that count with the calls made.
constexpr const char* kRoundTrips = R"JS(
  const call = mode === 'floor'
      ? () => window.webkit.messageHandlers.benchecho.postMessage('x')
      : () => window.__BRASK__.invoke('brask_compat_call', {request: {method: 'noSuchMethod', args: []}});
  let replies = 0;
  const worker = async (count) => {
    for (let i = 0; i < count; i++) {
      const r = await call();
      if (mode === 'floor' ? r === 'x' : (r && r.success === false)) replies++;
    }
  };
  const per = Math.floor(n / workers);
  const t0 = performance.now();
  await Promise.all(Array.from({length: workers}, () => worker(per)));
  return [performance.now() - t0, replies, per * workers];
)JS";

// Runs a queue of asynchronous steps on the main loop. Each step ends by calling next() from its
// last callback, so no two measurements overlap, and a step that omitted the call would halt the
// run. Callbacks hold `this` and references to members, so the object must outlive the main loop's
// work.
class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window)
      : app_(app), view_(window.view()), payloads_(make_payloads()) {}

  void start() {
    // The floor's bare echo handler in the same view.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchecho", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchecho",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       webkit_script_message_reply_return_value(reply, value);
                       // TRUE tells WebKit that the reply has been handled here.
                       return TRUE;
                     }),
                     nullptr);
    steps_ = {
        [this] { round_trips("floor", 1, seq_floor_); },
        [this] { round_trips("invoke", 1, seq_subject_); },
        [this] { round_trips("floor", kConcurrency, con_floor_); },
        [this] { round_trips("invoke", kConcurrency, con_subject_); },
    };
    // Events: one warm-up pair, then the measured rounds.
    auto event_round = [this](bool measured) {
      steps_.push_back([this, measured] { event_floor(measured); });
      steps_.push_back([this, measured] { event_subject(measured); });
    };
    // The four round-trip steps are built in steps_, moved to a copy and then appended once per
    // round. The full queue is 5 * 4 round-trip steps, 2 warm-up steps, the memory reading, 5 * 2
    // event steps and the closing step, 34 in all.
    std::vector<std::function<void()>> ipc = steps_;
    steps_.clear();
    for (int r = 0; r < kRounds; ++r) steps_.insert(steps_.end(), ipc.begin(), ipc.end());
    event_round(false);
    steps_.push_back([this] {
      // Free heap pages go back to the system before both memory readings, so that they compare
      // memory in use and not what the allocator happens to keep. The warm-up pair has already
      // run, which leaves one-time growth out of the baseline.
      malloc_trim(0);
      rss_before_ = rss_kib();
      next();
    });
    for (int r = 0; r < kRounds; ++r) event_round(true);
    steps_.push_back([this] {
      // Let the loop settle, then look at the memory again.
      g_timeout_add(
          1000,
          +[](gpointer self) -> gboolean {
            auto* bench = static_cast<Bench*>(self);
            malloc_trim(0);
            bench->rss_after_ = rss_kib();
            bench->finish();
            // Makes the timer fire once; finish() must not run again.
            return G_SOURCE_REMOVE;
          },
          this);
    });
    next();
  }

 private:
  // Serialises every payload before any timing starts, so neither side is charged for building
  // JSON. `seq` runs from 0 to 9999 and is what the page checks the order with.
  static std::vector<std::string> make_payloads() {
    std::vector<std::string> out;
    const std::string filler(1000, 'q');
    for (int i = 0; i < kEvents; ++i) out.push_back(quorvi::base::json_text::dump(json{{"data", filler}, {"seq", i}}));
    return out;
  }

  void next() {
    if (step_ >= steps_.size()) return;
    // The index advances before the step runs, because a step may call next() synchronously, as
    // the memory reading does.
    steps_[step_++]();
  }

  void round_trips(const char* mode, int workers, std::vector<double>& into) {
    // This process's switches per call (the page's process is not counted).
    quorvi::bench::Switches& switches = switches_[std::string(mode) + (workers == 1 ? "1" : "n")];
    const quorvi::bench::Switches before = quorvi::bench::context_switches();
    eval(view_, kRoundTrips,
         vardict({{"mode", g_variant_new_string(mode)},
                  {"n", g_variant_new_int32(kCalls)},
                  {"workers", g_variant_new_int32(workers)}}),
         [this, &into, &switches, before, mode](json result) {
           switches += quorvi::bench::context_switches() - before;
           // After a script error the result is null, so the round adds no sample, but the queue
           // still moves on.
           if (result.is_array() && result.size() == 3) {
             into.push_back(result[0].get<double>());
             if (result[1] != result[2]) failed(std::string(mode) + ": replies lost or wrong: " + result.dump());
           }
           next();
         });
  }

  void event_floor(bool measured) {
    eval(view_,
         "window.__floorDone = new Promise(resolve => { let count = 0;"
         " window.__floorEvent = (p) => { if (++count === n) resolve(true); }; }); return true;",
         vardict({{"n", g_variant_new_int32(kEvents)}}), [this, measured](json) {
           // The clock starts once the page has its counter in place, so the setup is not timed.
           const auto t0 = Clock::now();
           for (const auto& payload : payloads_) {
             GVariant* args = vardict({{"p", g_variant_new_string(payload.c_str())}});
             // The calls are issued back to back without waiting for replies. The payload travels
             // as a string and is parsed in the page, so the floor includes JSON parsing.
             webkit_web_view_call_async_javascript_function(
                 view_, "window.__floorEvent(JSON.parse(p)); return null;", -1, args, nullptr, nullptr, nullptr,
                 [](GObject* source, GAsyncResult* result, gpointer) {
                   JSCValue* v =
                       webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                   if (v) g_object_unref(v);
                 },
                 nullptr);
             g_variant_unref(args);
           }
           // Waits for the page to have counted all n events, not merely for the calls to be
           // issued. Both sides stop the clock after one such final script, so that cost is common
           // to them.
           eval(view_, "return await window.__floorDone;", nullptr, [this, measured, t0](json) {
             if (measured) event_floor_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
             next();
           });
         });
  }

  void event_subject(bool measured) {
    eval(view_,
         "window.__eventsDone = new Promise(resolve => { let next = 0; let ordered = true;"
         " window.__BRASK__.listen('bench-event', (p) => { if (p.seq !== next) ordered = false;"
         "   if (++next === n) resolve(ordered); }).then(release => { window.__benchRelease = release; }); });"
         " return true;",
         vardict({{"n", g_variant_new_int32(kEvents)}}), [this, measured](json) {
           const auto t0 = Clock::now();
           // Emission happens off the main thread, which is the path being measured. The join
           // blocks the main loop until the last emit returns, so the waiting script below is only
           // started after all events have been handed over.
           std::thread worker([this] {
             for (const auto& payload : payloads_) app_.emit_text("bench-event", payload);
           });
           worker.join();
           eval(view_, "const ok = await window.__eventsDone; window.__benchRelease(); return ok;", nullptr,
                [this, measured, t0](json ordered) {
                  // `ordered` turns false for good at the first mismatch: if seq 2 follows seq 0,
                  // the page expected 1. A null from a failed script also counts as a failure
                  // here.
                  if (ordered != true) failed("events arrived out of order");
                  if (measured) {
                    event_subject_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                  }
                  next();
                });
         });
  }

  void finish() {
    std::printf("# sequential: invoke %.1f ms, floor %.1f ms for %d calls\n", median(seq_subject_), median(seq_floor_),
                kCalls);
    std::printf("# 64-way: invoke %.1f ms, floor %.1f ms for %d calls\n", median(con_subject_), median(con_floor_),
                kCalls);
    std::printf("# events: shell %.1f ms, floor %.1f ms for %d events; RSS %ld -> %ld KiB\n", median(event_subject_),
                median(event_floor_), kEvents, rss_before_, rss_after_);
    // Switches were summed over the rounds, so they are divided by all calls: 5 samples * 10000 =
    // 50000.
    const long calls = static_cast<long>(seq_subject_.size()) * kCalls;
    quorvi::bench::print_switches("shell_ipc_sequential", switches_["invoke1"], calls, switches_["floor1"], calls);
    quorvi::bench::print_switches("shell_ipc_concurrent64", switches_["invoken"], calls, switches_["floorn"], calls);
    print_ratio("shell_ipc_sequential", median(seq_subject_) / median(seq_floor_), "<=", 1.5);
    print_ratio("shell_ipc_concurrent64", median(con_subject_) / median(con_floor_), "<=", 1.5);
    // Throughput is the inverse of time for an equal number of events, so the floor's time is on
    // top here, unlike in the two ratios above. With 80 ms for the floor and 100 ms for the shell
    // the result is 0.8, just within the target.
    print_ratio("shell_events_throughput", median(event_floor_) / median(event_subject_), ">=", 0.8);
    print_ratio("shell_events_rss_after", static_cast<double>(rss_after_) / static_cast<double>(rss_before_),
                "<=", 1.05);
    std::fflush(stdout);
    app_.request_exit(0);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
  std::vector<std::string> payloads_;
  std::vector<std::function<void()>> steps_;
  std::size_t step_ = 0;
  // Milliseconds, one entry per measured round; the warm-up pair is left out.
  std::vector<double> seq_floor_, seq_subject_, con_floor_, con_subject_, event_floor_, event_subject_;
  long rss_before_ = 0, rss_after_ = 0;
  std::map<std::string, quorvi::bench::Switches> switches_;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "shell", failures); }
