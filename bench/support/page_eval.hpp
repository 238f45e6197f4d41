#pragma once
// Running script in the window's page from a benchmark, and counting what went wrong.
// Include after <webkit2/webkit2.h>.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvi::bench {

// Page script that waits until the page has settled: three quick frames (under 25 ms)
// in a row, or 120 frames at most. Work still drawing from a step before then stays out
// of the next step's time.
inline constexpr const char* kSettleFrames =
    "for (let quick = 0, frames = 0; quick < 3 && frames < 120; ++frames) {"
    "  const a = performance.now(); await new Promise(r => requestAnimationFrame(r));"
    "  quick = performance.now() - a < 25 ? quick + 1 : 0; }";

// Failures seen so far; a benchmark with any prints no ratio and exits non-zero.
inline int failures = 0;
inline void failed(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  ++failures;
}

// The text of the last script error, quiet ones included.
inline std::string last_error;

// Runs `fn` once on the main loop after `ms` milliseconds.
inline void after(unsigned ms, std::function<void()> fn) {
  g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(data));
        (*call)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

// Runs `body` as an async function in the page; `done` gets its value as JSON, or null
// after an error (reported unless `quiet`: polls may land while a document is replaced).
inline void eval(WebKitWebView* view, const std::string& body, std::function<void(nlohmann::json)> done,
                 bool quiet = false) {
  struct Call {
    std::function<void(nlohmann::json)> done;
    bool quiet;
  };
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        nlohmann::json out;
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          out = nlohmann::json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          last_error = error ? error->message : "?";
          if (!call->quiet) failed(std::string("page script failed: ") + (error ? error->message : "?"));
          g_error_free(error);
        }
        call->done(std::move(out));
      },
      new Call{std::move(done), quiet});
}

// Polls `body` in the page every `interval_ms` until it gives a value that is not null:
// `done` gets that value. After `left` further tries the wait counts as a failure and
// `timed_out` runs.
inline void poll(WebKitWebView* view, const std::string& body, unsigned interval_ms, int left,
                 std::function<void(nlohmann::json)> done, std::function<void()> timed_out) {
  eval(
      view, body,
      [view, body, interval_ms, left, done = std::move(done),
       timed_out = std::move(timed_out)](nlohmann::json value) mutable {
        if (!value.is_null()) return done(std::move(value));
        if (left == 0) {
          failed("timed out waiting in the page: " + body);
          return timed_out();
        }
        after(interval_ms,
              [view, body, interval_ms, left, done = std::move(done), timed_out = std::move(timed_out)]() mutable {
                poll(view, body, interval_ms, left - 1, std::move(done), std::move(timed_out));
              });
      },
      true);
}

}  // namespace quorvi::bench
