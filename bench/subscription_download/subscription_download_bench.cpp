// A 16 MiB YAML subscription from the loopback stand-in, directly and through
// tinyproxy, against the floor of the same transfer by bare libcurl into a discarded
// buffer plus a YAML event scan of the body. Also the peak memory of one download
// against the body's size.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "profiles/subscription_download.hpp"
#include "support/proc_status.hpp"
#include "support/loopback.hpp"
#include "support/ratio.hpp"
#include "base/yaml_text.hpp"

// POSIX leaves this declaration to the program; spawn() passes it on so that children inherit this
// process's environment as it stands at that moment.
extern char** environ;
namespace fs = std::filesystem;
using namespace quorvi;

namespace {

constexpr std::size_t kBody = 16 * 1024 * 1024;

int die(const std::string& text) {
  std::fprintf(stderr, "subscription_download_bench: %s\n", text.c_str());
  return 1;
}

// Owns one child process: leaving the scope kills and reaps it, which also covers the early
// returns of main. The guard on pid matters because kill() with 0 or -1 addresses whole groups of
// processes. Pass it by reference, since a copy would signal the same pid again.
struct Spawned {
  pid_t pid = -1;
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts a program with stdout on a pipe; returns the pipe's read end.
int spawn(Spawned& child, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe. Once the parent has closed its own write
  // end below, a child that exits silently gives the reader end-of-file instead of blocking it
  // forever.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // These pointers borrow the strings in `args`, which outlive the spawn call. The list must end
  // with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // No PATH search takes place, so args[0] has to be a usable path. Errors come back as the return
  // value, not through errno.
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The pid is unspecified after a failed spawn, so it is reset to keep the destructor from
  // signalling a stranger.
  if (rc != 0) {
    child.pid = -1;
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

using bench::accepts;
using bench::free_port;

// Returning the full byte count tells libcurl that everything was consumed; any smaller number
// would abort the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void bare_transfer(const std::string& url, const std::string& proxy) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
}

// VmHWM is a high-water mark that does not fall when memory is freed, hence the reset before the
// measured download.
long peak_rss_kib() { return quorvi::bench::status_kib("VmHWM"); }

}  // namespace

int main(int, char** argv) {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return die("mkdtemp failed");
  const fs::path root = tmpl;
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  // Goes up two levels from the program's own path: build/bench/x gives build, where http-standin
  // lies.
  const fs::path build = fs::path(argv[0]).parent_path().parent_path();

  std::ofstream(root / "routes.json") << R"([{"path": "/big", "yaml_bytes": )" << kBody << "}]";
  Spawned standin;
  const int out =
      spawn(standin, {(build / "http-standin").string(), "--routes", (root / "routes.json").string(), "--http", "0"});
  if (out < 0) return die("http-standin did not start");
  // Zero-filled and read one byte short of its size, so the text stays terminated for sscanf.
  char line[256] = {};
  const ssize_t n = ::read(out, line, sizeof line - 1);
  if (n <= 0) return die("http-standin printed nothing");
  int port = 0;
  // The port is picked out of the line's beginning: {"http":41873 gives 41873.
  if (std::sscanf(line, "{\"http\":%d", &port) != 1) return die(std::string("unexpected start line: ") + line);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";

  const int proxy_port = free_port();
  std::ofstream(root / "tinyproxy.conf") << "Port " << proxy_port
                                         << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Error\n";
  Spawned tinyproxy;
  if (spawn(tinyproxy, {"/usr/bin/tinyproxy", "-d", "-c", (root / "tinyproxy.conf").string()}) < 0)
    return die("tinyproxy did not start");
  // Tinyproxy's output is not read, so readiness is found by connecting: up to 200 tries, 10 ms
  // apart, about two seconds of sleeping.
  for (int i = 0; i < 200 && !accepts(proxy_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);

  // The body once, for the floor's YAML scan.
  std::string body;
  {
    net::http_client::Request r;
    r.url = url;
    auto got = net::http_client::perform(r);
    // A short or failed reply would make the floor's scan cheaper than the real work, so the size
    // must match exactly.
    if (!got || got->body.size() != kBody) return die("the stand-in did not serve the body");
    body = std::move(got->body);
  }

  // std::nullopt stands for the direct route and a string for a proxy URL. The control is built
  // anew on each call.
  auto subject = [&](const profiles::subscription_download::Route& route) {
    profiles::subscription_download::DownloadControl control(std::chrono::seconds(45));
    auto r = profiles::subscription_download::download(url, {route}, "clash.meta", control);
    if (!r) die(r.error());
    benchmark::DoNotOptimize(r);
  };
  auto floor = [&](const std::string& via) {
    bare_transfer(url, via);
    auto scan = base::yaml_text::scan_root(body);
    benchmark::DoNotOptimize(scan);
  };

  // Peak memory of one download (what is resident already does not count).
  quorvi::bench::reset_peak_rss();
  // Taken before the timed runs, whose allocations could already have raised the resident size and
  // hidden part of the growth.
  const long before = peak_rss_kib();
  subject(std::nullopt);
  const long growth = peak_rss_kib() - before;
  std::printf("# peak RSS growth %ld KiB for a %zu KiB body\n", growth, kBody / 1024);
  // Growth is in KiB and the body in bytes, hence the factor: 32768 KiB of growth gives 32768 *
  // 1024 / 16777216 = 2.
  std::printf("ratio subscription_download.peak_rss_vs_body %.3f <= 3\n", static_cast<double>(growth) * 1024 / kBody);

  bench::report_ratio(
      "subscription_download.direct_vs_curl_and_scan", [&] { floor(""); }, [&] { subject(std::nullopt); },
      {.rounds = 9, .batch = 1, .target = 1.5});
  // Both sides go through tinyproxy here, so its own forwarding cost weighs on floor and subject
  // alike.
  bench::report_ratio(
      "subscription_download.tinyproxy_vs_curl_and_scan", [&] { floor(proxy); }, [&] { subject(proxy); },
      {.rounds = 9, .batch = 1, .target = 1.5});
  fs::remove_all(root);
  return 0;
}
