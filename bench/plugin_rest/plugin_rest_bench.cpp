// The plugin's REST path on the fake core against a floor measured in the same run:
//   ratio plugin_rest_version_cN  requests/s of get_version through the command path
//                                 (invoke, command, pool, socket, record) / requests/s of
//                                 a raw Asio client doing the same exchange with the same
//                                 connection policy (a kept-alive connection per caller)
//                                 >= 0.9 for one caller (a lone request must cost close
//                                 to a bare socket), >= 0.7 for 8 and 32 concurrent ones
//   ratio plugin_rest_connections_10k  time of get_connections on a 10,000-connection
//                                 body (about 5 MB: transport, decode and write) / time
//                                 of the raw fetch plus a SAX parse of the same bytes <= 4
// Rounds alternate subject and floor; the medians are compared. p99 latencies are
// printed for the reader.
#include <utility>  // before Asio (Boost 1.74)

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "controller/controller_plugin.hpp"
#include "recording_app.hpp"
#include "support/controller_bodies.hpp"
#include "support/fake_core_run.hpp"
#include "support/ratio.hpp"
#include "support/switches.hpp"

namespace asio = boost::asio;
using namespace quorvi;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kVersionRequest =
    "GET http://localhost/version HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n\r\n";

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// n calls of a plugin command, one after the other; their latencies in µs.
Task<std::vector<double>> plugin_caller(App& app, std::string command, int n) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto reply = co_await app.call_text(command, "{}", "main");
    if (!reply) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), reply.error().c_str());
      std::abort();
    }
    latencies.push_back(micros_since(t0));
  }
  co_return latencies;
}

// Reads one reply with a Content-Length body; answers the body.
Task<std::string> read_reply(asio::local::stream_protocol::socket& s, std::string& buf) {
  const std::size_t head =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
  std::size_t length = 0;
  const auto at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < head) length = std::stoul(buf.substr(at + 16));
  if (buf.size() < head + length) {
    co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(head + length - buf.size()),
                              asio::use_awaitable);
  }
  std::string body = buf.substr(head, length);
  buf.erase(0, head + length);
  co_return body;
}

// n raw exchanges on one kept-alive connection; their latencies in µs.
Task<std::vector<double>> raw_caller(std::string socket, const std::string* request, int n) {
  asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(asio::local::stream_protocol::endpoint(socket), asio::use_awaitable);
  std::string buf;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(*request), asio::use_awaitable);
    (void)co_await read_reply(s, buf);
    latencies.push_back(micros_since(t0));
  }
  co_return latencies;
}

struct Round {
  double rps = 0;
  std::vector<double> latencies;
};

template <class MakeCaller>
Round run_round(App& app, int callers, int per_caller, MakeCaller make) {
  std::vector<std::future<std::vector<double>>> running;
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c)
    running.push_back(asio::co_spawn(app.runtime().executor(), make(), asio::use_future));
  Round out;
  for (auto& f : running) {
    auto l = f.get();
    out.latencies.insert(out.latencies.end(), l.begin(), l.end());
  }
  out.rps = callers * per_caller / (micros_since(t0) / 1e6);
  return out;
}

}  // namespace

int main() {
  // As in the model benchmark: keep freed blocks in the heap, so that decoding runs on
  // warm memory like the floor does, not on fresh pages after every trim (on a virtual
  // machine those page faults cost more than the work).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::string conn_file = "/tmp/qb-connections-" + std::to_string(::getpid()) + ".json";
  const std::string body = bench::connections_body(10000);
  std::ofstream(conn_file) << body;
  bench::FakeCoreRun fake(R"({"routes":[{"path":"/connections","body_file":")" + conn_file + R"("}]})");

  recording::RecordingApp app;
  if (!quorvi::controller::controller_plugin::register_controller_plugin(app) || !app.run_plugin_setups()) return 1;
  const std::string version = plugin_command_name("mihomo", "get_version");

  for (const int callers : {1, 8, 32}) {
    const int per_caller = callers == 1 ? 1500 : 4000 / callers;
    std::vector<double> subject_rps, floor_rps, subject_lat, floor_lat;
    bench::Switches subject_switches, floor_switches;
    run_round(app, callers, 50, [&] { return raw_caller(fake.socket(), &kVersionRequest, 50); });  // warm-up
    run_round(app, callers, 50, [&] { return plugin_caller(app, version, 50); });
    for (int round = 0; round < 7; ++round) {
      Round f, s;
      bench::count_switches(floor_switches, {0}, [&] {
        f = run_round(app, callers, per_caller,
                      [&] { return raw_caller(fake.socket(), &kVersionRequest, per_caller); });
      });
      bench::count_switches(subject_switches, {0}, [&] {
        s = run_round(app, callers, per_caller, [&] { return plugin_caller(app, version, per_caller); });
      });
      floor_rps.push_back(f.rps);
      subject_rps.push_back(s.rps);
      floor_lat.insert(floor_lat.end(), f.latencies.begin(), f.latencies.end());
      subject_lat.insert(subject_lat.end(), s.latencies.begin(), s.latencies.end());
    }
    const double ratio = bench::median(subject_rps) / bench::median(floor_rps);
    std::printf("# get_version x%d: plugin %.0f req/s p99 %.0f us; raw %.0f req/s p99 %.0f us\n", callers,
                bench::median(subject_rps), bench::p99(subject_lat), bench::median(floor_rps), bench::p99(floor_lat));
    std::printf("ratio plugin_rest_version_c%d %.3f >= %g\n", callers, ratio, callers == 1 ? 0.9 : 0.7);
    const long requests = 7L * callers * per_caller;
    bench::print_switches("plugin_rest_version_c" + std::to_string(callers), subject_switches, requests, floor_switches,
                          requests);
    std::fflush(stdout);
  }

  const std::string connections = plugin_command_name("mihomo", "get_connections");
  const std::string connections_request =
      "GET http://localhost/connections HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n\r\n";
  asio::local::stream_protocol::socket raw(app.runtime().executor());
  raw.connect(asio::local::stream_protocol::endpoint(fake.socket()));
  std::string buf;
  bench::report_ratio(
      "plugin_rest_connections_10k",
      [&] {
        asio::write(raw, asio::buffer(connections_request));
        std::string reply = asio::co_spawn(app.runtime().executor(), read_reply(raw, buf), asio::use_future).get();
        bench::NoOp handler;
        if (!nlohmann::json::sax_parse(reply, &handler)) std::abort();
      },
      [&] { app.runtime().block_on(plugin_caller(app, connections, 1)); },
      {.rounds = 9, .batch = 3, .target = 4.0, .op = "<="});
  std::remove(conn_file.c_str());
  return 0;
}
