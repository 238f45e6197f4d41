// The DNS client against servers on 127.0.0.1, each against a floor of the same run:
//  - UDP: 2,000 sequential `lookup` calls against a private unbound on 127.0.0.1 (its
//    own config in the run's folder, only a static zone answered); floor: a raw exchange of the same pre-built query
//    over a fresh connected UDP socket each time (at most 1.5 times the floor). Each
//    lookup and each floor exchange is also timed on its own: the percentiles printed
//    show whether a ratio comes from every lookup or from a slow few;
//  - DoH: 2,000 `query_one` calls on an Https server whose URL is plain http to an
//    http-standin route answering a fixed DNS message (DoH compares no ID); floor: a bare
//    libcurl GET of the same URL with a new handle each time (at most 1.5 times).
// Plain http, because release builds trust no test CA.
//
// The servers are held on one core and this program (the floor and the lookups' threads
// alike) on another. Left to the scheduler, the floor's thread and the lookup's pool
// thread ran on different cores: a plain exchange run on a pool thread measured 1.0 to
// 1.6 times the same exchange on the main thread between runs, and the UDP ratio
// swung from 1.0 to 3.1 with the lookup's own cost unchanged.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "net/dns_lookup.hpp"
#include "support/cores.hpp"
#include "support/isolated.hpp"
#include "support/loopback.hpp"
#include "support/ratio.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
namespace dns = quorvi::net::dns_lookup;
using nlohmann::json;

namespace {

constexpr int kCalls = 2000;

int die(const std::string& text) { return quorvi::bench::die("dns_lookup_bench", text); }

// The answer to a query: its ID and question, QR set, one A record 192.0.2.10.
std::string answer_to(const char* query, std::size_t n) {
  std::string out(query, n);
  out[2] = static_cast<char>(0x81);
  out[3] = static_cast<char>(0x80);
  out[7] = 1;
  out += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x0A", 16);
  return out;
}

// unbound in the foreground from a config of the run: no chroot, no user change, no
// remote control, no root hints; `test.` is static and everything else is refused, so
// it never asks anyone else.
pid_t start_unbound(const fs::path& root, int port) {
  const fs::path dir = root / "unbound";
  fs::create_directories(dir);
  std::ofstream(dir / "unbound.conf") << "server:\n"
                                         "  username: \"\"\n"
                                         "  chroot: \"\"\n"
                                         "  directory: \""
                                      << dir.string()
                                      << "\"\n"
                                         "  pidfile: \"\"\n"
                                         "  use-syslog: no\n"
                                         "  logfile: \""
                                      << (dir / "unbound.log").string()
                                      << "\"\n"
                                         "  verbosity: 0\n"
                                         "  num-threads: 1\n"
                                         "  do-ip6: no\n"
                                         "  do-tcp: no\n"  // the port is known free for UDP only
                                         "  so-reuseport: no\n"
                                         "  module-config: \"iterator\"\n"
                                         "  root-hints: \"\"\n"
                                         "  access-control: 127.0.0.0/8 allow\n"
                                         "  interface: 127.0.0.1@"
                                      << port
                                      << "\n"
                                         "  local-zone: \".\" refuse\n"
                                         "  local-zone: \"test.\" static\n"
                                         "  local-data: \"one.test. A 192.0.2.10\"\n"
                                         "remote-control:\n"
                                         "  control-enable: no\n";
  for (const char* program : {"/usr/sbin/unbound", "/sbin/unbound"})
    if (fs::exists(program)) return quorvi::bench::spawn_quiet({program, "-d", "-c", (dir / "unbound.conf").string()});
  return -1;
}

std::size_t raw_udp(const sockaddr_in& server, const std::string& query) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  (void)::send(fd, query.data(), query.size(), 0);
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

std::size_t bare_get(const std::string& url) {
  CURL* h = curl_easy_init();
  std::size_t got = 0;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/dns-message");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return got;
}

int start_standin(const fs::path& root, const std::string& body, pid_t& pid) {
  const json routes = json::array({{{"path", "/dns-query"}, {"body_b64", quorvi::base::base64::encode(body)}}});
  std::ofstream(root / "routes.json") << routes.dump();
  const std::string port_file = (root / "port.txt").string();
  pid = quorvi::bench::spawn_quiet(
      {quorvi::bench::build_program("http-standin"), "--routes", (root / "routes.json").string(), "--http", "0"},
      port_file);
  for (int i = 0; i < 200 && pid > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(port_file);
    std::string line;
    if (std::getline(in, line)) {
      const json ports = json::parse(line, nullptr, false);
      if (ports.is_object() && ports.contains("http")) return ports["http"].get<int>();
    }
  }
  return -1;
}

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The 50th, 90th and 99th percentiles of single calls, for the reader.
void print_percentiles(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const auto at = [&](std::size_t percent) { return v[(v.size() - 1) * percent / 100]; };
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("# dns_lookup_udp per call, %s: mean %.1f us, p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              what, sum / static_cast<double>(v.size()), at(50), at(90), at(99), v.back());
}

quorvi::Task<std::size_t> udp_run(quorvi::Runtime& runtime, std::string server, int calls,
                                  std::vector<double>& times) {
  std::size_t found = 0;
  for (int i = 0; i < calls; ++i) {
    std::vector<std::string> servers{server};
    const auto t0 = Clock::now();
    auto r = co_await dns::lookup(runtime, "one.test", std::move(servers));
    times.push_back(micros_since(t0));
    found += r ? r->ipv4.size() : 0;
  }
  co_return found;
}

quorvi::Task<int> doh_run(quorvi::Runtime& runtime, dns::Nameserver doh, int calls) {
  int ok = 0;
  for (int i = 0; i < calls; ++i) {
    dns::LookupResult result;
    auto r = co_await dns::query_one(runtime, doh, "one.test", dns::kTypeA, result);
    ok += r ? 1 : 0;
  }
  co_return ok;
}

}  // namespace

int main() {
  const fs::path root = quorvi::bench::isolated_root("dns");
  if (root.empty()) return die("cannot make a private folder");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const quorvi::bench::RoleCores cores = quorvi::bench::role_cores();
  std::printf("# servers on core %d, this program on core %d\n", cores.server, cores.client);
  quorvi::bench::hold_on(cores.server);
  const int unbound_port = quorvi::bench::free_port(SOCK_DGRAM);
  const pid_t unbound = unbound_port > 0 ? start_unbound(root, unbound_port) : -1;
  quorvi::bench::hold_on(cores.client);
  // Its threads start here, on this program's core.
  quorvi::Runtime runtime;
  if (unbound < 0) {
    quorvi::bench::finish_run(unbound, root);
    return die("cannot start unbound (is it installed?)");
  }
  sockaddr_in unbound_addr{};
  unbound_addr.sin_family = AF_INET;
  unbound_addr.sin_port = htons(static_cast<std::uint16_t>(unbound_port));
  unbound_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string server = "127.0.0.1:" + std::to_string(unbound_port);
  auto query = dns::build_query("one.test", dns::kTypeA);
  if (!query) return die(query.error());
  // Asked until unbound answers: it needs a moment to start.
  auto first = runtime.block_on(dns::lookup(runtime, "one.test", {server}));
  for (int i = 0; i < 100 && (!first || first->ipv4.size() != 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first = runtime.block_on(dns::lookup(runtime, "one.test", {server}));
  }
  if (!first || first->ipv4.size() != 1) {
    quorvi::bench::finish_run(unbound, root);
    return die("the UDP lookup failed: " + (first ? "" : first.error()));
  }

  // Each batch is a run of sequential calls inside one task, so the figure is the
  // lookup's own cost, not that of entering the runtime from outside.
  constexpr int kBatch = kCalls / 20;
  std::vector<double> floor_times, lookup_times;
  quorvi::bench::report_ratio(
      "dns_lookup_udp",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(raw_udp(unbound_addr, query->message));
          floor_times.push_back(micros_since(t0));
        }
      },
      [&] { benchmark::DoNotOptimize(runtime.block_on(udp_run(runtime, server, kBatch, lookup_times))); },
      {.rounds = 20, .batch = 1, .target = 1.5});
  print_percentiles("floor", std::move(floor_times));
  print_percentiles("lookup", std::move(lookup_times));

  ::kill(unbound, SIGTERM);
  ::waitpid(unbound, nullptr, 0);

  pid_t standin = -1;
  quorvi::bench::hold_on(cores.server);
  const int port = start_standin(root, answer_to(query->message.data(), query->message.size()), standin);
  quorvi::bench::hold_on(cores.client);
  if (port < 0) {
    quorvi::bench::finish_run(standin, root);
    return die("the HTTP stand-in did not start");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dns-query";
  const dns::Nameserver doh{dns::Nameserver::Kind::Https, {}, url};
  const std::string floor_url = dns::doh_url(url, query->message);
  if (runtime.block_on(doh_run(runtime, doh, 1)) != 1) {
    quorvi::bench::finish_run(standin, root);
    return die("the DoH question failed");
  }
  quorvi::bench::report_ratio(
      "dns_lookup_doh",
      [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(bare_get(floor_url));
      },
      [&] { benchmark::DoNotOptimize(runtime.block_on(doh_run(runtime, doh, kBatch))); },
      {.rounds = 20, .batch = 1, .target = 1.5});
  quorvi::bench::finish_run(standin, root);
  curl_global_cleanup();
  return 0;
}
