// The AI relay's stream: the HTTP stand-in sends 10,000 chunks of 1 KiB; the relay
// forwards them as events to a recording application handle. Every byte must arrive,
// in order. Floor: a bare libcurl read loop over the same stream. The ratio printed is
// the relay's bytes per second over the floor's (at least 0.5).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/compat.hpp"
#include "recording_app.hpp"
#include "app/state.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "wiring/backend.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr int kChunks = 10000;
constexpr int kChunkSize = 1024;

int die(const std::string& text) { return bench::die("ai_stream_bench", text); }

struct Standin {
  pid_t pid = -1;
  int port = -1;
};

Standin start_standin(const fs::path& root) {
  const json routes = json::array(
      {{{"path", "/stream"}, {"chunks", json::array({{{"repeat", {{"count", kChunks}, {"size", kChunkSize}}}}})}}});
  std::ofstream(root / "routes.json") << routes.dump();
  const std::string port_file = (root / "port.txt").string();
  Standin s;
  s.pid = bench::spawn_quiet(
      {bench::build_program("http-standin"), "--routes", (root / "routes.json").string(), "--http", "0"}, port_file);
  if (s.pid < 0) return s;
  for (int i = 0; i < 200 && s.port < 0; ++i) {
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

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t count_only(char* data, std::size_t size, std::size_t count, void* user) {
  benchmark::DoNotOptimize(data);
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// One libcurl transfer of the stream, each piece handed to `write`.
void curl_transfer(const std::string& url, curl_write_callback write, void* user) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
}

// A recording handle for one stream: it counts the bytes of the chunk events (one
// comma per byte: between the values, and the one before "requestId") and, when asked,
// keeps the bytes themselves in order.
class StreamRecorder : public recording::RecordingApp {
 public:
  explicit StreamRecorder(bool keep) : keep_(keep) {
    add_window("main");
    if (auto r = wiring::backend::install_backend(*this, {.args = {}, .controller_plugin = false}); !r) std::abort();
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    if (event == "ai-proxy-stream-chunk") {
      bytes_.fetch_add(static_cast<std::size_t>(std::count(payload_json.begin(), payload_json.end(), ',')));
      if (keep_) {
        const json payload = json::parse(payload_json);
        std::lock_guard lock(mutex_);
        for (const auto& b : payload["chunk"]) kept_ += static_cast<char>(b.get<int>());
      }
      return;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    clean_end_ = event == "ai-proxy-stream-end";
    cv_.notify_all();
  }
  // Starts the stream and waits for its end: true when it was answered and ended cleanly.
  bool relay(const std::string& url) {
    const json request{{"method", "aiProxyStreamStart"}, {"args", json::array({{{"url", url}, {"requestId", "b"}}})}};
    auto reply = runtime().block_on(call_text("brask_compat_call", json{{"request", request}}.dump(), "main"));
    if (!reply || *reply != R"({"ok":true,"status":200})") return false;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; }) && clean_end_;
  }
  std::size_t bytes() const { return bytes_.load(); }
  const std::string& kept() const { return kept_; }

 private:
  const bool keep_;
  std::atomic<std::size_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string kept_;
  bool ended_ = false;
  bool clean_end_ = false;
};

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("ai-bench");
  if (root.empty()) return die("mkdtemp failed");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const Standin standin = start_standin(root);
  if (standin.port < 0) return die("the HTTP stand-in did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(standin.port) + "/stream";

  std::string expected;
  curl_transfer(url, &collect, &expected);
  bool all_ok = expected.size() == static_cast<std::size_t>(kChunks) * kChunkSize;
  {
    StreamRecorder checked(/*keep=*/true);
    if (!checked.relay(url) || checked.kept() != expected) {
      std::fprintf(stderr, "relayed %zu bytes of %zu\n", checked.kept().size(), expected.size());
      all_ok = false;
    }
  }

  // Timed runs count the bytes only: the run above compared every byte, and decoding
  // 40 MB of event text each run would time the recorder.
  auto relay_only = [&] {
    StreamRecorder app(/*keep=*/false);
    if (!app.relay(url) || app.bytes() != expected.size()) all_ok = false;
  };
  // The relay's time is the "subject" of the floor's: the printed ratio is floor time
  // over relay time, that is relay bytes per second over the floor's. Each side's fastest
  // transfer: the bare read of this stream takes about 25 ms or about 70 ms from one
  // transfer to the next (the same with the stand-in and the reader on one core or on two),
  // and a median of the rounds moved the ratio between 1.1 and 2.1.
  bench::report_ratio("ai_stream.relay_rate_vs_libcurl_read", relay_only,
                      [&] {
                        std::size_t received = 0;  // the floor: a bare read loop
                        curl_transfer(url, &count_only, &received);
                        all_ok &= received == expected.size();
                      },
                      {.rounds = 15, .batch = 1, .target = 0.5, .op = ">=", .fastest = true});

  bench::finish_run(standin.pid, root);
  if (!all_ok) return die("the relay lost, reordered or failed to end the stream");
  return 0;
}
