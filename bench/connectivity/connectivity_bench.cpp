// The connectivity check against six plain-HTTP targets on one stand-in that answers
// at once, through the fake core's mixed port. The floor is six bare libcurl GETs of
// the same targets through the same proxy, run together on one multi handle with a new
// easy handle each. A check that probed its targets one after another would take about
// six times the floor.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "diagnostics/network_tools.hpp"
#include "support/fake_core_run.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

constexpr const char* kProgram = "connectivity";

// Binds to loopback with port 0, which the zeroed address already holds, so the kernel picks an
// unused port and getsockname reads it back. Closing the socket gives the port up again, since the
// fake core is the one told to use it. The result is 0 if either call fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A finished TCP connect is taken as proof of a listener; the connection is closed again without a
// byte sent.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// libcurl treats any count other than the one it passed in as a write error and aborts the
// transfer, so the full size is answered. With no callback set, bodies would go to stdout among
// the ratio lines.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void bare_round(const std::vector<diagnostics::network_tools::Target>& targets, const std::string& proxy) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (const auto& t : targets) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    // All six transfers go through one proxy, so a finished connection could otherwise serve a
    // later one; this closes each after its transfer.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_add_handle(multi, h);
    handles.push_back(h);
  }
  // Starts at 1 so that the first perform is reached; from then on libcurl sets it to the number
  // of unfinished transfers. The poll sleeps until a socket is ready, for at most 100 ms, instead
  // of spinning.
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // libcurl wants each easy handle taken off the multi handle before it is cleaned up, and the
  // multi handle released last.
  for (CURL* h : handles) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("connectivity");
  if (root.empty()) return bench::die(kProgram, "could not make a private folder");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int mixed = free_port();
  bench::FakeCoreRun core("{\"run\": {\"mixed_port\": " + std::to_string(mixed) + "}}");
  for (int i = 0; i < 300 && !accepts(mixed); ++i) usleep(10000);

  std::ofstream(root / "routes.json") << R"([{"prefix": "/", "status": 204}])";
  const fs::path started = root / "started.json";
  const pid_t standin = bench::spawn_quiet(
      {bench::build_program("http-standin"), "--routes", (root / "routes.json").string(), "--http", "0"},
      started.string());
  const int port = bench::standin_http_port(started);
  if (standin < 0 || port == 0 || !accepts(mixed)) {
    bench::finish_run(standin, root);
    return bench::die(kProgram, "the stand-in or the fake core did not start");
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The names are labels only: every URL has the loopback base, so no request is addressed to the
  // services named.
  const std::vector<diagnostics::network_tools::Target> targets = {
      {"google", base + "/google/generate_204"},
      {"youtube", base + "/youtube/generate_204"},
      {"github", base + "/github/"},
      {"chatgpt", base + "/chatgpt/"},
      {"telegram", base + "/telegram/"},
      {"cloudflare", base + "/cloudflare/cdn-cgi/trace"},
  };
  const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);
  int failures = 0;
  {
    Runtime runtime;
    bench::report_ratio(
        "connectivity_check", [&] { bare_round(targets, proxy); },
        [&] {
          const auto reply = runtime.block_on(
              diagnostics::network_tools::check_connectivity(runtime, static_cast<std::uint16_t>(mixed), targets));
          // A null delay marks a probe without an answer. The count runs over all rounds, and a
          // single one fails the program, so quick failures cannot pass as a good ratio.
          for (const auto& r : reply["results"]) failures += r["delay"].is_null() ? 1 : 0;
        },
        {.rounds = 15, .batch = 5, .target = 1.5});
  }
  bench::finish_run(standin, root);
  curl_global_cleanup();
  if (failures > 0) return bench::die(kProgram, std::to_string(failures) + " probes got no answer");
  return 0;
}
