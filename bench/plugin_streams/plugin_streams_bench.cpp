// A stream of 100,000 text frames of 200 bytes that the fake core pushes on
// /connections, read through the plugin (ws_connections into a channel) against a bare
// Beast WebSocket read loop on the same fake. Every frame must arrive, in order.
//   ratio plugin_streams_rate      frames/s of the plugin / frames/s of the bare loop >= 0.5
//                                  (the loop reads as an Asio task, on one thread)
//   ratio plugin_streams_rss_mib   peak RSS of the plugin's process minus the bare
//                                  loop's, in MiB                                      <= 32
// Each run is a process of its own (peak RSS is per process); runs alternate and the
// medians are compared.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "controller/controller_plugin.hpp"
#include "recording_app.hpp"
#include "support/fake_core_run.hpp"
#include "support/ratio.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quorvi;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kFrames = 100000;
constexpr int kSize = 200;

// Checks that frames come whole and numbered in order; false on the first that does not.
struct OrderCheck {
  long next = 0;
  bool ok = true;
  bool take(std::string_view frame) {
    long seq = -1;
    if (frame.size() == kSize && frame.starts_with("{\"seq\":")) seq = std::strtol(frame.data() + 7, nullptr, 10);
    if (seq != next) ok = false;
    ++next;
    return ok;
  }
};

struct Outcome {
  double seconds = 0;
  long rss_kib = 0;
  long frames = 0;
  bool in_order = false;
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The floor: Beast's read loop as a task of an Asio runtime (reads wait without
// blocking the thread, as every reader of Quorvi must).
Task<Outcome> bare_loop_task(std::string socket) {
  beast::websocket::stream<asio::local::stream_protocol::socket> ws(co_await asio::this_coro::executor);
  const auto t0 = Clock::now();
  co_await ws.next_layer().async_connect(asio::local::stream_protocol::endpoint(socket), asio::use_awaitable);
  co_await ws.async_handshake("localhost", "/connections", asio::use_awaitable);
  beast::flat_buffer buffer;
  OrderCheck order;
  while (order.next < kFrames) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto data = buffer.data();
    order.take(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
  co_return Outcome{std::chrono::duration<double>(Clock::now() - t0).count(), peak_rss_kib(), order.next, order.ok};
}

Outcome bare_loop(const std::string& socket) {
  asio::io_context io;
  auto done = asio::co_spawn(io, bare_loop_task(socket), asio::use_future);
  io.run();
  return done.get();
}

// A page-side channel that checks and counts what arrives.
class CountingChannel final : public Channel {
 public:
  explicit CountingChannel(std::promise<void>* done) : done_(done) {}
  bool send(std::string body) override {
    order.take(body);
    if (order.next == kFrames) done_->set_value();
    return true;
  }
  OrderCheck order;

 private:
  std::promise<void>* done_;
};

class BenchApp final : public recording::RecordingApp {
 public:
  Result<std::shared_ptr<Channel>> channel(const nlohmann::json&) override { return channel_; }
  std::shared_ptr<CountingChannel> channel_;
};

Outcome through_plugin() {
  std::promise<void> done;
  BenchApp app;
  app.channel_ = std::make_shared<CountingChannel>(&done);
  if (!quorvi::controller::controller_plugin::register_controller_plugin(app) || !app.run_plugin_setups()) return {};
  const auto t0 = Clock::now();
  auto id = app.runtime().block_on(
      app.call_text(plugin_command_name("mihomo", "ws_connections"), R"({"onMessage":{"channel":1}})", "main"));
  if (!id) {
    std::fprintf(stderr, "ws_connections failed: %s\n", id.error().c_str());
    return {};
  }
  done.get_future().wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {seconds, peak_rss_kib(), app.channel_->order.next, app.channel_->order.ok};
}

// Runs `work` in a child process and reads its outcome back.
template <class Work>
Outcome in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Outcome o = work();
    (void)!::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  if (::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return o;
}

}  // namespace

int main() {
  bench::FakeCoreRun fake(R"({"streams":{"/connections":{"push":{"count":100000,"size":200}}}})");
  std::vector<double> floor_s, subject_s, floor_rss, subject_rss;
  bool complete = true;
  // A run lasts well under a second, so one descheduled moment moves it a lot: enough
  // rounds that the medians see past a few of them.
  for (int round = 0; round < 11; ++round) {
    const Outcome f = in_child([&] { return bare_loop(fake.socket()); });
    const Outcome s = in_child([&] { return through_plugin(); });
    complete = complete && f.frames == kFrames && f.in_order && s.frames == kFrames && s.in_order;
    floor_s.push_back(f.seconds);
    subject_s.push_back(s.seconds);
    floor_rss.push_back(static_cast<double>(f.rss_kib) / 1024);
    subject_rss.push_back(static_cast<double>(s.rss_kib) / 1024);
  }
  const double fs = bench::median(floor_s), ss = bench::median(subject_s);
  std::printf("# %ld frames: plugin %.0f frames/s (peak RSS %.1f MiB); bare loop %.0f frames/s (%.1f MiB); %s\n",
              kFrames, kFrames / ss, bench::median(subject_rss), kFrames / fs, bench::median(floor_rss),
              complete ? "all arrived in order" : "FRAMES MISSING OR OUT OF ORDER");
  std::printf("ratio plugin_streams_complete %d >= 1\n", complete ? 1 : 0);
  std::printf("ratio plugin_streams_rate %.3f >= 0.5\n", fs / ss);
  std::printf("ratio plugin_streams_rss_mib %.1f <= 32\n", bench::median(subject_rss) - bench::median(floor_rss));
  return 0;
}
