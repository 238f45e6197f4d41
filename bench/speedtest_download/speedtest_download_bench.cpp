// The speed test's download phase against an unpaced HTTP stand-in on loopback: six
// streams for five seconds, as a test runs them (request loops on the blocking pool,
// the shared connection cache, bytes counted and dropped). The floor is a bare libcurl
// multi loop keeping six transfers of the same URL going for the same time, counting
// bytes in its write callback. Floor and subject alternate; the ratio is that of the
// median rates.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "throughput/speedtest.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

constexpr const char* kProgram = "speedtest_download";
constexpr unsigned kStreams = 6;
constexpr unsigned kSeconds = 5;
constexpr int kRounds = 3;

std::size_t count(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::uint64_t*>(total) += size * n;
  return size * n;
}

CURL* transfer(const std::string& url, std::uint64_t* total) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, total);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  return h;
}

// Bits per second of six back-to-back transfer loops over `kSeconds`.
double bare_rate(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  CURLM* multi = curl_multi_init();
  std::uint64_t total = 0;
  std::vector<CURL*> handles;
  for (unsigned i = 0; i < kStreams; ++i) {
    handles.push_back(transfer(url, &total));
    curl_multi_add_handle(multi, handles.back());
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(kSeconds);
  while (Clock::now() < end) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Re-request at once, on the same handle and so on the same connection.
      curl_multi_remove_handle(multi, msg->easy_handle);
      curl_multi_add_handle(multi, msg->easy_handle);
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(total) * 8.0 / seconds;
  for (CURL* h : handles) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  return rate;
}

}  // namespace

int main(int, char** argv) {
  const fs::path root = bench::isolated_root("speedtest");
  if (root.empty()) return bench::die(kProgram, "could not make a private folder");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  (void)argv;

  std::ofstream(root / "routes.json") << R"([{"path": "/__down", "query": "bytes=25000000", "body_bytes": 25000000}])";
  const fs::path started = root / "started.json";
  const pid_t standin = bench::spawn_quiet(
      {(build / "http-standin").string(), "--routes", (root / "routes.json").string(), "--http", "0"},
      started.string());
  const int port = bench::standin_http_port(started);
  if (standin < 0 || port == 0) {
    bench::finish_run(standin, root);
    return bench::die(kProgram, "http-standin did not start");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__down?bytes=25000000";

  std::vector<double> floors, subjects;
  {
    Runtime runtime;
    for (int round = 0; round < kRounds; ++round) {
      floors.push_back(bare_rate(url));
      subjects.push_back(runtime.block_on(throughput::speedtest::download_rate(runtime, url, kStreams, kSeconds)));
      std::printf("# round %d: floor %.2f Gbit/s, download %.2f Gbit/s\n", round, floors.back() / 1e9,
                  subjects.back() / 1e9);
    }
  }
  bench::finish_run(standin, root);
  const double floor = bench::median(floors);
  if (!(floor > 0)) return bench::die(kProgram, "the bare libcurl loop received nothing");
  bench::print_ratio("speedtest_download", bench::median(subjects) / floor, ">=", 0.8);
  curl_global_cleanup();
  return 0;
}
