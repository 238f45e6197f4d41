// The controller client against the fake core on a Unix socket:
//  (a) 10,000 sequential `request_inner` GET /version calls, against a raw
//      connect/write/read loop of the same request (rate at least 0.9 of the floor's);
//  (b) a 10 MiB answer with Content-Length, and a chunked one, against reading the
//      same answer raw (at most 3 times);
//  (c) 10 MiB with no end of head, read until "too large", against (b) (at most 3
//      times: a head search that rescans from the start would be quadratic).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "controller/mihomo_local_socket.hpp"
#include "controller/mihomo_transport.hpp"
#include "recording_app.hpp"
#include "app/state.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "support/switches.hpp"
#include "support/unix_socket.hpp"
#include "wiring/backend.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr int kRequests = 10000;
constexpr std::size_t kCap = controller::mihomo_local_socket::kMaxResponseBytes;

int die(const std::string& text) { return bench::die("controller_socket_bench", text); }

using bench::connect_unix;

// One raw exchange: writes the request, reads (keeping the bytes) until the peer
// closes or `expect` bytes arrived; the bytes read.
std::size_t raw_exchange(const std::string& socket, const std::string& request, std::size_t expect) {
  const int fd = connect_unix(socket);
  if (fd < 0) return 0;
  (void)::write(fd, request.data(), request.size());
  char buffer[controller::mihomo_local_socket::kReadSize];
  // One buffer for every run, its pages touched once: the floor pays no allocation.
  static std::string kept = [] {
    std::string s(kCap + kCap / 8, '\0');
    s.clear();
    return s;
  }();
  kept.clear();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    kept.append(buffer, static_cast<std::size_t>(n));
    if (expect && kept.size() >= expect) break;
  }
  ::close(fd);
  benchmark::DoNotOptimize(kept);
  return kept.size();
}

pid_t start_fake_core(const fs::path& root, const std::string& socket) {
  const std::string dir = (root / "core").string();
  fs::create_directories(dir);
  std::ofstream(root / "core" / "config.yaml") << "mixed-port: 0\n";
  const pid_t pid = bench::spawn_quiet(
      {bench::build_program("fake-core"), "-d", dir, "-f", dir + "/config.yaml", "-ext-ctl-unix", socket});
  if (pid < 0) return -1;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_unix(socket);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

// `count` GET /version calls through request_inner, one after the other; the failures.
Task<int> sequential_versions(App& app, int count) {
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    auto op = controller::mihomo_transport::request_inner(app, std::string("/version"), std::nullopt,
                                                          controller::mihomo_transport::kBackEnd);
    auto reply = co_await std::move(op);
    if (!reply || !controller::mihomo_transport::reply_ok(*reply)) ++bad;
  }
  co_return bad;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument runs only the ratios whose names contain it.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  const fs::path root = bench::isolated_root("ctl-bench");
  if (root.empty()) return die("mkdtemp failed");

  const std::string socket = shared_endpoint().socket_path;
  // A head whose length figure has 8 digits, like the body's.
  const std::size_t body = kCap - std::string("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n").size();
  const std::string sized_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
  if (sized_head.size() + body != kCap) return die("the sized answer is not 10 MiB");
  const json scenario{
      {"routes",
       {{{"path", "/sized"}, {"raw", sized_head}, {"raw_fill", body}},
        {{"path", "/chunked"}, {"body_bytes", kCap - 200'000}, {"chunked", true}, {"chunk_size", 16384}},
        {{"path", "/endless"}, {"raw_fill", kCap + 1}}}}};
  std::ofstream(root / "scenario.json") << scenario.dump();
  setenv("QUORVI_FAKE_CORE_SCENARIO", (root / "scenario.json").c_str(), 1);
  const pid_t core = start_fake_core(root, socket);
  if (core < 0) return die("the fake core did not start");

  int failures = 0;
  {
    recording::RecordingApp app;
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}); !r)
      return die(r.error());

    // (a) One request at a time.
    const std::string version = controller::mihomo_local_socket::request_head("GET", "/version", 0);
    // The printed ratio is the subject's rate over the floor's: the raw loop is timed as
    // the "subject" so that the ratio is floor time / our time.
    if (wanted("controller_socket.request_inner_rate_vs_raw_socket_loop")) {
      bench::Switches ours, raw;
      long our_requests = 0, raw_requests = 0;
      bench::report_ratio(
          "controller_socket.request_inner_rate_vs_raw_socket_loop",
          [&] {
            bench::count_switches(ours, {0},
                                  [&] { failures += app.runtime().block_on(sequential_versions(app, kRequests)); });
            our_requests += kRequests;
          },
          [&] {
            bench::count_switches(raw, {0}, [&] {
              for (int i = 0; i < kRequests; ++i) {
                if (raw_exchange(socket, version, 0) == 0) ++failures;
              }
            });
            raw_requests += kRequests;
          },
          {.rounds = 3, .batch = 1, .target = 0.9, .op = ">="});
      bench::print_switches("controller_socket.request_inner", ours, our_requests, raw, raw_requests);
    }

    // (b) and (c): the socket client reading 10 MiB.
    auto read = [&](const char* path, bool expect_ok) {
      auto op = controller::mihomo_local_socket::request_json(socket, "GET", path, nullptr);
      auto answer = app.runtime().block_on(std::move(op));
      if (answer.has_value() != expect_ok) ++failures;
      if (!expect_ok && answer.error() != controller::mihomo_local_socket::kTooLarge) ++failures;
    };
    for (const char* path : {"/sized", "/chunked"}) {
      const std::string request = controller::mihomo_local_socket::request_head("GET", path, 0);
      const std::string name =
          std::string("controller_socket.read_10mib") + (path[1] == 's' ? "_sized" : "_chunked") + "_vs_raw_read";
      if (wanted(name))
        bench::report_ratio(
            name, [&] { (void)raw_exchange(socket, request, path[1] == 's' ? kCap : 0); }, [&] { read(path, true); },
            {.rounds = 15, .batch = 2, .target = 3.0});
    }
    // (c) against (b)'s sized read.
    if (wanted("controller_socket.read_10mib_without_head_vs_sized_read"))
      bench::report_ratio(
          "controller_socket.read_10mib_without_head_vs_sized_read", [&] { read("/sized", true); },
          [&] { read("/endless", false); }, {.rounds = 15, .batch = 2, .target = 3.0});
  }
  bench::finish_run(core, root);
  if (failures != 0) return die(std::to_string(failures) + " requests failed");
  return 0;
}
