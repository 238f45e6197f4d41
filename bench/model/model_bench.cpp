// Reading and writing large controller replies against a floor measured in the same
// run: nlohmann's SAX parse of the same bytes with a handler that does nothing.
//   ratio model_connections_5mb      read+write / floor    <= 4
//   ratio model_proxies_5000         read+write / floor    <= 4
//   ratio model_connections_scaling  time(10x body) / time(body) <= 12
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugin/models/records.hpp"
#include "support/controller_bodies.hpp"
#include "support/in_child.hpp"
#include "support/ratio.hpp"

using namespace quorvi::plugin::models;
using quorvi::bench::connections_body;
using quorvi::bench::NoOp;
using Clock = std::chrono::steady_clock;

namespace {

std::string proxies_body(int proxies, int groups) {
  std::string s = R"({"proxies":{)";
  char buf[1024];
  for (int i = 0; i < proxies; ++i) {
    if (i) s += ',';
    std::snprintf(
        buf, sizeof buf,
        R"("node-%d":{"alive":true,"extra":{},"history":[{"time":"2026-12-16T10:00:00.1+08:00","delay":%d}],)"
        R"("id":"%08x","name":"node-%d","tfo":false,"type":"Vless","udp":true,"uot":false,"xudp":true,)"
        R"("mptcp":false,"smux":false,"interface":"","dialer-proxy":"","routing-mark":0,"provider-name":"sub"})",
        i, i % 1000, static_cast<unsigned>(i * 2654435761u), i);
    s += buf;
  }
  const int per = proxies / groups;
  for (int g = 0; g < groups; ++g) {
    std::snprintf(buf, sizeof buf, R"(,"group-%d":{"all":[)", g);
    s += buf;
    for (int k = 0; k < per; ++k) {
      if (k) s += ',';
      s += "\"node-" + std::to_string(g * per + k) + "\"";
    }
    std::snprintf(
        buf, sizeof buf,
        R"(],"alive":true,"extra":{},"history":[],"name":"group-%d","now":"node-%d","testUrl":"https://cp.cloudflare.com",)"
        R"("type":"URLTest","udp":true,"uot":false,"xudp":false,"tfo":false,"mptcp":false,"smux":false,)"
        R"("interface":"","dialer-proxy":"","routing-mark":0,"provider-name":"","hidden":false,"icon":""})",
        g, g * per);
    s += buf;
  }
  s += "}}";
  return s;
}

// Best of `runs` wall times, in seconds.
double best(int runs, const std::function<void()>& work) {
  double out = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    work();
    out = std::min(out, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return out;
}

double floor_time(const std::string& body, int runs) {
  return best(runs, [&] {
    NoOp handler;
    if (!nlohmann::json::sax_parse(body, &handler)) std::abort();
  });
}

template <class T>
double read_write_time(const std::string& body, int runs, std::size_t& written) {
  return best(runs, [&] {
    auto record = read_json<T>(body);
    if (!record) {
      std::fprintf(stderr, "read failed: %s\n", record.error().c_str());
      std::abort();
    }
    written = write_json(*record).size();
  });
}

struct Pair {
  double floor = 1e300, subject = 1e300;
};

// The best floor and the best read+write of `rounds` rounds that take one of each in
// turn: timed one side after the other, the floor's best moved by a fifth from one run
// to the next while the heap and the machine settled, and the ratio with it.
template <class T>
Pair floor_and_read_write(const std::string& body, int rounds, std::size_t& written) {
  Pair out;
  for (int r = 0; r < rounds; ++r) {
    out.floor = std::min(out.floor, floor_time(body, 1));
    out.subject = std::min(out.subject, read_write_time<T>(body, 1, written));
  }
  return out;
}

using Ratios = std::array<double, 3>;

Ratios measure() {
  // glibc gives blocks above its mmap threshold (at most 32 MB) back to the kernel on
  // free, so the 10x body would run on fresh pages in every round while the 1x body
  // reuses warm heap; on a virtual machine those page faults cost more than the work.
  // Keep every block in the heap so both sizes are measured on warm memory, like the
  // floor.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::size_t written = 0;
  const std::string conns = connections_body(10000);
  const auto [conn_floor, conn_time] = floor_and_read_write<Connections>(conns, 15, written);
  std::fprintf(stderr, "connections: %zu bytes in, %zu out, floor %.1f ms, read+write %.1f ms\n", conns.size(), written,
               conn_floor * 1e3, conn_time * 1e3);

  const std::string proxies = proxies_body(5000, 50);
  const auto [px_floor, px_time] = floor_and_read_write<Proxies>(proxies, 15, written);
  std::fprintf(stderr, "proxies: %zu bytes in, %zu out, floor %.1f ms, read+write %.1f ms\n", proxies.size(), written,
               px_floor * 1e3, px_time * 1e3);

  // Both sides run for about the same wall time (ten 1x bodies against one 10x body,
  // interleaved), so a busy machine disturbs them alike.
  const std::string big = connections_body(100000);
  double small_batch = 1e300, big_time = 1e300;
  for (int round = 0; round < 5; ++round) {
    small_batch = std::min(small_batch, best(1, [&] {
                             for (int k = 0; k < 10; ++k) read_write_time<Connections>(conns, 1, written);
                           }));
    big_time = std::min(big_time, read_write_time<Connections>(big, 1, written));
  }
  std::fprintf(stderr, "connections x10: %zu bytes, read+write %.1f ms against 10 x %.1f ms\n", big.size(),
               big_time * 1e3, small_batch * 1e2);
  return {conn_time / conn_floor, px_time / px_floor, big_time / (small_batch / 10)};
}

}  // namespace

// Each ratio is the median over five processes: within one process floor and subject
// are interleaved, but the same parse ran a third faster in one process than in the next
// (the heap's and the pages' layout), and the ratio of one process moved by a fifth.
int main() {
  constexpr int kProcesses = 5;
  std::array<std::vector<double>, 3> values;
  for (int i = 0; i < kProcesses; ++i) {
    const std::optional<Ratios> r = quorvi::bench::in_child<Ratios>(measure);
    if (!r) return quorvi::bench::die("model_bench", "a measurement failed");
    for (std::size_t k = 0; k < r->size(); ++k) values[k].push_back((*r)[k]);
  }
  using quorvi::bench::median;
  std::printf("ratio model_connections_5mb %.2f <= 4\n", median(values[0]));
  std::printf("ratio model_proxies_5000 %.2f <= 4\n", median(values[1]));
  std::printf("ratio model_connections_scaling %.2f <= 12\n", median(values[2]));
  return 0;
}
