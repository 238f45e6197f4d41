// The LAN throughput test's data path against iperf3's own on loopback: for one and four
// streams, normal and reverse, this device's client against `iperf3 -s` and `iperf3 -c`
// against this device's server. The floor is `iperf3 -c` against `iperf3 -s` with the
// same options. Floor and subjects alternate over many short rounds, each side first in
// turn, so load from other processes falls on all of them; each case's first round is a
// warm-up that is not counted. Each ratio is the median over the rounds of the subject's
// received rate against the floor's in the same round.
//
// Loopback throughput on this kind of machine changes by a factor of two to four within a
// second, for no reason a program can see: iperf3 against iperf3 alone, read every
// 250 ms, sat near 8 Gbit/s and then near 20 for the rest of a run, its sender's core busy
// throughout. Three-second rounds and a ratio of the medians of ten of them put the two
// sides in different states often enough that, over three runs of one build, four of the
// eight ratios moved by more than a quarter of their median; with one-second rounds,
// three times as many, and each round's sides compared with each other (the sides of a
// comparison close together in time), seven of the eight stayed within 13 %.
//
// Both roles are held on one core each, the same two for every side: the server role
// (`iperf3 -s`, or this device's server) on one, the client role (`iperf3 -c`, or this
// device's client) on the other, both taken from the cores this program may use. Left
// to the scheduler, or held on a shared set of four, one side's threads ran on idle
// cores or beside each other and the other's did not, and the ratios swung between runs
// by a factor of five. iperf3 (3.12) runs all its streams on one thread: with a core per
// role, this device's threads have the same processor time as iperf3's one thread, which
// is the comparison a parity figure makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cores.hpp"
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
constexpr std::uint32_t kSeconds = 1;
// Short rounds on loopback are at the mercy of the scheduler: with three or six of them a
// ratio moved by a quarter or a fifth between runs.
constexpr int kRounds = 30;
constexpr int kAttempts = 3;

using bench::accepts;
using bench::hold_on;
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
  if (report.is_discarded() || report.contains("error")) {
    const std::string why = report.is_discarded() ? "no report" : report["error"].dump();
    std::fprintf(stderr, "%s: iperf3 -c against port %d failed: %s\n", kProgram, port, why.c_str());
    return 0;
  }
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
  if (!result || !(result->received_seconds > 0)) {
    std::fprintf(stderr, "%s: the client failed: %s\n", kProgram, result ? "nothing received" : result.error().c_str());
    return 0;
  }
  return static_cast<double>(result->received_bytes) * 8.0 / result->received_seconds;
}

// The lowest and highest of `v` as fractions of its median, for the reader.
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "none counted";
  const double mid = bench::median(v);
  if (!(mid > 0)) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f..%.2f of %zu", *lo / mid, *hi / mid, v.size());
  return text;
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
  const bench::RoleCores cores = bench::role_cores();
  std::printf("# server role on core %d, client role on core %d\n", cores.server, cores.client);

  // Both servers start on the server role's core; their threads stay there.
  hold_on(cores.server);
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
  // Every client from here on, iperf3's processes and this device's threads alike.
  hold_on(cores.client);

  int failures = 0;
  for (const Case c : {Case{1, false}, Case{1, true}, Case{4, false}, Case{4, true}}) {
    std::vector<double> floors, clients, servers;
    std::vector<double> client_ratios, server_ratios;  // each round's side against its floor
    for (int round = 0; round <= kRounds; ++round) {
      // Each side goes first in turn, so none always follows the same other.
      double rates[3] = {0, 0, 0};  // floor, this device's client, this device's server
      for (int step = 0; step < 3; ++step) {
        const int side = (round + step) % 3;
        // A test that starts while `iperf3 -s` is still closing the last one is refused
        // as busy: it is asked again after a pause, and a side that fails throughout is
        // left out of the round.
        for (int attempt = 0; attempt < kAttempts && !(rates[side] > 0); ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
          rates[side] = side == 0   ? iperf3_client(root, iperf3_port, c)
                        : side == 1 ? own_client(iperf3_port, c)
                                    : iperf3_client(root, own_port, c);
        }
      }
      const double floor = rates[0], client = rates[1], served = rates[2];
      if (round == 0) continue;  // the warm-up
      if (floor > 0) floors.push_back(floor);
      if (client > 0) clients.push_back(client);
      if (served > 0) servers.push_back(served);
      if (floor > 0 && client > 0) client_ratios.push_back(client / floor);
      if (floor > 0 && served > 0) server_ratios.push_back(served / floor);
    }
    const auto median_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : bench::median(v); };
    const double floor = median_of(floors);
    const double client = median_of(clients);
    const double served = median_of(servers);
    if (!(floor > 0)) {
      std::fprintf(stderr, "%s: iperf3 against iperf3 failed for %s\n", kProgram, c.name().c_str());
      ++failures;
      continue;
    }
    std::printf(
        "# %s: median floor %.2f Gbit/s, client %.2f Gbit/s, server %.2f Gbit/s; rounds against their median: "
        "floor %s, client %s, server %s\n",
        c.name().c_str(), floor / 1e9, client / 1e9, served / 1e9, spread(floors).c_str(), spread(clients).c_str(),
        spread(servers).c_str());
    std::string client_name = "iperf_parity_client_", server_name = "iperf_parity_server_";
    client_name += c.name();
    server_name += c.name();
    bench::print_ratio(client_name.c_str(), median_of(client_ratios), ">=", 0.9);
    bench::print_ratio(server_name.c_str(), median_of(server_ratios), ">=", 0.9);
    std::fflush(stdout);
  }
  (*server)->stop();
  server->reset();
  bench::finish_run(iperf3_server, root);
  return failures == 0 ? 0 : 1;
}
