// The AI relay's stream: the HTTP stand-in sends 10,000 chunks of 1 KiB; the relay
// forwards them as events to a recording application handle. Every byte must arrive,
// in order. Floor: a bare libcurl read loop over the same stream. The ratio printed is
// the relay's bytes per second over the floor's (at least 0.5).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "compat.hpp"
#include "recording_app.hpp"
#include "services.hpp"
#include "state.hpp"
#include "support/ratio.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

extern char** environ;

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr int kChunks = 10000;
constexpr int kChunkSize = 1024;

int die(const std::string& text) {
  std::fprintf(stderr, "ai_stream_bench: %s\n", text.c_str());
  return 1;
}

struct Standin {
  pid_t pid = -1;
  int port = -1;
};

Standin start_standin(const fs::path& root) {
  const std::string program = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "http-standin").string();
  const json routes = json::array(
      {{{"path", "/stream"}, {"chunks", json::array({{{"repeat", {{"count", kChunks}, {"size", kChunkSize}}}}})}}});
  std::ofstream(root / "routes.json") << routes.dump();
  const std::string routes_file = (root / "routes.json").string();
  const std::string port_file = (root / "port.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {program.c_str(), "--routes", routes_file.c_str(), "--http", "0", nullptr};
  Standin s;
  const int rc = posix_spawn(&s.pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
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

// One libcurl transfer of the stream: collected (for the check), or only counted (the
// floor: a bare read loop).
std::string curl_read(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

std::size_t curl_count(const std::string& url) {
  std::size_t total = 0;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count_only);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return total;
}

// The relay: one stream to a fresh recording handle; the bytes of its chunk events in
// order, once the end event arrived.
std::string relay_read(const std::string& url, bool& ended) {
  recording::RecordingApp app;
  app.add_window("main");
  register_app_state(app);
  install_services(app);
  compat::register_command(app);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  app.set_event_sink([&](const std::string& line) {
    if (line.starts_with(R"({"event":"ai-proxy-stream-end")") || line.starts_with(R"({"event":"ai-proxy-stream-error")")) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    }
  });
  const json request{{"method", "aiProxyStreamStart"}, {"args", json::array({{{"url", url}, {"requestId", "b"}}})}};
  auto reply = app.runtime().block_on(app.call_text("brask_compat_call", json{{"request", request}}.dump(), "main"));
  if (!reply || *reply != R"({"ok":true,"status":200})") return {};
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
  std::string bytes;
  for (const auto& e : app.events()) {
    if (e.name == "ai-proxy-stream-end") ended = true;
    if (e.name != "ai-proxy-stream-chunk") continue;
    const json payload = json::parse(e.payload);
    for (const auto& b : payload["chunk"]) bytes += static_cast<char>(b.get<int>());
  }
  return bytes;
}

// A recording handle that keeps only the count and size of the chunk events.
class CountingApp : public recording::RecordingApp {
 public:
  void emit_text(std::string_view event, std::string payload_json) override {
    if (event == "ai-proxy-stream-chunk") {
      // One comma per byte: between the values, and the one before "requestId".
      bytes_.fetch_add(static_cast<std::size_t>(std::count(payload_json.begin(), payload_json.end(), ',')));
      return;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    clean_end_ = event == "ai-proxy-stream-end";
    cv_.notify_all();
  }
  // True when the stream ended cleanly.
  bool wait_end() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; }) && clean_end_;
  }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool clean_end_ = false;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-ai-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return die("mkdtemp failed");
  const fs::path root = tmpl;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  fs::create_directories(root / "tmp");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const Standin standin = start_standin(root);
  if (standin.port < 0) return die("the HTTP stand-in did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(standin.port) + "/stream";

  const std::string expected = curl_read(url);
  bool all_ok = expected.size() == static_cast<std::size_t>(kChunks) * kChunkSize;
  bool ended = false;
  const std::string relayed = relay_read(url, ended);
  if (relayed != expected || !ended) {
    std::fprintf(stderr, "relayed %zu bytes of %zu, ended %d\n", relayed.size(), expected.size(), ended);
    all_ok = false;
  }

  // Timed runs record only the count and size of the events: the check above already
  // compared every byte, and keeping 40 MB of event text per run would time the recorder.
  auto relay_only = [&] {
    CountingApp app;
    app.add_window("main");
    register_app_state(app);
    install_services(app);
    compat::register_command(app);
    const json request{{"method", "aiProxyStreamStart"}, {"args", json::array({{{"url", url}, {"requestId", "b"}}})}};
    auto reply = app.runtime().block_on(app.call_text("brask_compat_call", json{{"request", request}}.dump(), "main"));
    if (!reply || !app.wait_end() || app.bytes() != expected.size()) all_ok = false;
  };
  // The relay's time is the "subject" of the floor's: the printed ratio is floor time
  // over relay time, that is relay bytes per second over the floor's.
  bench::report_ratio("ai_stream.relay_rate_vs_libcurl_read", relay_only,
                      [&] { all_ok &= curl_count(url) == expected.size(); },
                      {.rounds = 9, .batch = 1, .target = 0.5, .op = ">="});

  ::kill(standin.pid, SIGTERM);
  ::waitpid(standin.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!all_ok) return die("the relay lost, reordered or failed to end the stream");
  return 0;
}
