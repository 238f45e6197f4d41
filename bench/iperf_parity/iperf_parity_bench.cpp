// The LAN throughput test's data path against iperf3's own on loopback: for one and four
// streams, normal and reverse, five seconds each, this device's client against
// `iperf3 -s` and `iperf3 -c` against this device's server. The floor is `iperf3 -c`
// against `iperf3 -s` with the same options. Floor and subjects alternate over a few
// rounds, so load from other processes falls on all of them; each ratio is that of the
// median received rates. The whole run (iperf3's processes and this device's threads
// alike) is held on the same few cores, and each case's first round is a warm-up that
// is not counted: left to the scheduler, one side ran on idle cores and the other on
// busy ones, and one ratio swung between runs by a factor of five.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/isolated.hpp"
#include "support/loopback.hpp"
#include "support/ratio.hpp"
#include "throughput/iperf/engine.hpp"

namespace fs = std::filesystem;
using namespace quorvi;
using namespace quorvi::throughput::iperf;
using nlohmann::json;

namespace {

constexpr const char* kProgram = "iperf_parity";
constexpr const char* kIperf3 = "/usr/bin/iperf3";
constexpr std::uint32_t kSeconds = 5;
// Five seconds on loopback are at the mercy of the scheduler: with three rounds one slow
// run of either side moved a median by a quarter.
constexpr int kRounds = 6;
// Cores the run is held on: enough for four streams each way of one side at a time.
constexpr int kCores = 4;

using bench::accepts;
using bench::free_port;

bool wait_listening(int port) {
  for (int i = 0; i < 300; ++i) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Case {
  std::uint32_t parallel;
  bool reverse;
  std::string name() const {
    std::string text = "p";
    text += std::to_string(parallel);
    if (reverse) text += "_reverse";
    return text;
  }
};

// `iperf3 -c` against `port`: its received rate in bits per second, or 0 on failure.
double iperf3_client(const fs::path& root, int port, const Case& c) {
  const fs::path out = root / "client.json";
  std::vector<std::string> argv{kIperf3,
                                "-c",
                                "127.0.0.1",
                                "-p",
                                std::to_string(port),
                                "-t",
                                std::to_string(kSeconds),
                                "-P",
                                std::to_string(c.parallel),
                                "-J"};
  if (c.reverse) argv.push_back("-R");
  const pid_t pid = bench::spawn_quiet(argv, out.string());
  if (pid < 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const json report = json::parse(text.str(), nullptr, false);
  if (report.is_discarded() || report.contains("error")) return 0;
  return report["end"]["sum_received"].value("bits_per_second", 0.0);
}

// This device's client against `port`: its received rate in bits per second, or 0.
double own_client(int port, const Case& c) {
  engine::CancelHandle cancel;
  auto record = std::make_shared<engine::Record>();
  engine::ClientConfig config;
  config.duration = kSeconds;
  config.parallel = c.parallel;
  config.reverse = c.reverse;
  auto result = engine::run_client("127.0.0.1", static_cast<std::uint16_t>(port), config, nullptr, cancel, record);
  if (!result || !(result->received_seconds > 0)) return 0;
  return static_cast<double>(result->received_bytes) * 8.0 / result->received_seconds;
}

// Holds this process, and so every thread and child it starts from now on, on the last
// `kCores` of the cores it may use.
void hold_on_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t held;
  CPU_ZERO(&held);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < kCores; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &held);
      ++taken;
    }
  }
  if (taken > 0) (void)::sched_setaffinity(0, sizeof held, &held);
}

struct Quiet : engine::ServerListener {
  void on_test_started(const std::string&, bool, std::uint32_t, std::uint32_t) override {}
  void on_interval(const engine::Interval&) override {}
  void on_test_finished(const std::string&, const engine::TestResult&) override {}
  void on_test_failed(const std::string&, const std::string&) override {}
};

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("iperf");
  if (root.empty()) return bench::die(kProgram, "could not make a private folder");
  hold_on_cores();

  const int iperf3_port = free_port();
  const pid_t iperf3_server = bench::spawn_quiet({kIperf3, "-s", "-p", std::to_string(iperf3_port)});
  if (iperf3_server < 0 || !wait_listening(iperf3_port)) {
    bench::finish_run(iperf3_server, root);
    return bench::die(kProgram, "iperf3 -s did not start");
  }
  auto server = engine::Server::start(static_cast<std::uint16_t>(free_port()), false, std::make_shared<Quiet>());
  if (!server) {
    bench::finish_run(iperf3_server, root);
    return bench::die(kProgram, "the throughput-test server did not start: " + server.error());
  }
  const int own_port = (*server)->port();

  int failures = 0;
  for (const Case c : {Case{1, false}, Case{1, true}, Case{4, false}, Case{4, true}}) {
    std::vector<double> floors, clients, servers;
    for (int round = 0; round <= kRounds; ++round) {
      // Each side goes first in turn, so none always follows the same other.
      double floor = 0, client = 0, served = 0;
      for (int step = 0; step < 3; ++step) {
        switch ((round + step) % 3) {
          case 0: floor = iperf3_client(root, iperf3_port, c); break;
          case 1: client = own_client(iperf3_port, c); break;
          default: served = iperf3_client(root, own_port, c); break;
        }
      }
      if (round == 0) continue;  // the warm-up
      floors.push_back(floor);
      clients.push_back(client);
      servers.push_back(served);
    }
    const double floor = bench::median(floors);
    const double client = bench::median(clients);
    const double served = bench::median(servers);
    if (!(floor > 0)) {
      std::fprintf(stderr, "%s: iperf3 against iperf3 failed for %s\n", kProgram, c.name().c_str());
      ++failures;
      continue;
    }
    std::printf("# %s: median floor %.2f Gbit/s, client %.2f Gbit/s, server %.2f Gbit/s\n", c.name().c_str(),
                floor / 1e9, client / 1e9, served / 1e9);
    std::string client_name = "iperf_parity_client_", server_name = "iperf_parity_server_";
    client_name += c.name();
    server_name += c.name();
    bench::print_ratio(client_name.c_str(), client / floor, ">=", 0.9);
    bench::print_ratio(server_name.c_str(), served / floor, ">=", 0.9);
    std::fflush(stdout);
  }
  (*server)->stop();
  server->reset();
  bench::finish_run(iperf3_server, root);
  return failures == 0 ? 0 : 1;
}
