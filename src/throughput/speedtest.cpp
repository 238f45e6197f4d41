/*
 * Measures latency, download and upload speed over HTTP against one of three providers and
 * publishes the progress in a JSON status record that the page polls. A start fills the
 * process-wide slot and spawns a coroutine that picks a target, probes latency and then runs the
 * two load phases in that order; the first step that fails ends the run with its reason. During a
 * load phase, blocking stream tasks add to shared atomic counters while the coroutine samples them
 * on a timer and works out the speed. A cancel only sets a flag that the coroutine checks between
 * steps, so the record says "running" until the flag has been noticed.
 */
#include "throughput/speedtest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "runconf/runtime_config.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::throughput::speedtest {

using nlohmann::json;
using base::json_members::whole_member;
using base::clock::now_millis;
using app::compat::CompatCall;
using Clock = std::chrono::steady_clock;
namespace http = net::http_client;

namespace {

constexpr std::string_view kUserAgent = "Quorvi/1.0";
// Must stay a multiple of 8, because upload_payload fills it in 8-byte words. It is 16 times
// kFirstChunk, so an upload stream reaches it after four doublings.
constexpr std::size_t kPayloadSize = 4194304;
constexpr std::size_t kFirstChunk = 262144;
// At four ticks a second this holds 60 seconds, twice the longest phase that speed_test_start
// allows.
constexpr std::size_t kMaxSeries = 240;
constexpr std::size_t kDocumentLimit = 1024 * 1024;
constexpr auto kTick = std::chrono::milliseconds(250);
// Stream loops end on their own once the run's ticks stop for this long.
constexpr std::int64_t kHeartbeatLimitMs = 3000;

// Here blocked means that an answer came but was of no use (a status outside 2xx, an unreadable
// document) or that no target could be chosen. The value unavailable stands for failed requests,
// and timeout for a request that ran out of time or a phase that measured nothing.
enum class Stop { blocked, unavailable, timeout, cancelled };

const char* stop_word(Stop reason) {
  switch (reason) {
    case Stop::blocked: return "blocked";
    case Stop::unavailable: return "unavailable";
    case Stop::timeout: return "timeout";
    case Stop::cancelled: return "cancelled";
  }
  return "unavailable";
}

// Taken from the steady clock, so a change of the system time can neither end a phase early nor
// keep its streams alive.
std::int64_t steady_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Status {
  std::mutex mutex;
  json value = json{{"state", "idle"}};
};

// The mutex guards the two pointers, not what they point to. Code that needs both locks takes this
// one first and the status mutex second; keep that order, or two calls can deadlock.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Status> status = std::make_shared<Status>();
};

Slot& slot() {
  static auto* s = new Slot;  // never destroyed: a run may outlive static destruction
  return *s;
}

// What every request of one test shares.
struct Client {
  std::string proxy;  // empty: direct
  std::shared_ptr<http::ConnectionCache> connections;

  // The shared connection cache lets one request reuse a connection opened by another. The 8
  // seconds cover connecting only; callers that want a limit on the whole request set it
  // themselves.
  http::Request request(std::string url) const {
    http::Request r;
    r.url = std::move(url);
    r.headers = {{"User-Agent", std::string(kUserAgent)}};
    r.proxy = proxy;
    r.connect_timeout = std::chrono::seconds(8);
    r.connections = connections;
    return r;
  }
};

// Owned by the coroutine that runs the test, which keeps it in its frame and passes references
// down. The runtime is a plain pointer and has to outlive the run.
struct Run {
  unsigned streams = 6;
  Client client;
  std::shared_ptr<Status> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  unsigned duration = 10;
  std::string provider;
  Runtime* runtime = nullptr;
};

// The change runs with the status mutex held, so it must not call update on the same status or
// wait for anything slow. The time stamp is set under the same lock, so a reader sees both
// together.
template <class Change>
void update(Status& status, Change change) {
  std::lock_guard lock(status.mutex);
  change(status.value);
  status.value["updatedAt"] = now_millis();
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// ---- Document fetch and latency probe (blocking) ------------------------------------

std::expected<std::string, Stop> get_text(const Client& client, const std::string& url) {
  http::Request r = client.request(url);
  r.timeout = std::chrono::seconds(8);
  r.body_limit = kDocumentLimit;
  auto outcome = http::perform(r);
  if (!outcome) {
    // 28 is libcurl's code for an operation that timed out. Other failures, including a document
    // over the size limit, are reported as unavailable.
    if (outcome.error().kind == http::ErrorKind::transport && outcome.error().curl_code == 28) {
      return std::unexpected(Stop::timeout);
    }
    return std::unexpected(Stop::unavailable);
  }
  if (!is_2xx(outcome->status)) return std::unexpected(Stop::blocked);
  return std::move(outcome->body);
}

// Gives the time from just before the request to the arrival of the response head. That includes
// opening a connection when no cached one can be used, which is why measure_latency makes one call
// whose result it drops. No head, or a status outside 2xx, gives no value.
std::optional<double> latency_once(const Client& client, const std::string& url) {
  http::Request r = client.request(url);
  r.timeout = std::chrono::seconds(3);
  const auto start = Clock::now();
  std::optional<double> head_ms;
  long status = 0;
  r.on_head = [&](const http::ResponseHead& head) {
    head_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    status = head.status;
    return true;
  };
  r.on_body = [](std::string_view) { return true; };
  (void)http::perform(r);  // a read error after the head is ignored
  if (!head_ms || !is_2xx(status)) return std::nullopt;
  return head_ms;
}

Task<std::expected<std::string, Stop>> fetch(Run& run, std::string url) {
  // The lambda may refer to run and url because this coroutine stays suspended, with its frame
  // alive, until the blocking call has returned.
  co_return co_await run.runtime->run_blocking([&run, &url] { return get_text(run.client, url); });
}

Task<std::optional<double>> probe(Run& run, std::string url) {
  co_return co_await run.runtime->run_blocking([&run, &url] { return latency_once(run.client, url); });
}

// ---- Connecting ---------------------------------------------------------------------

Task<std::expected<Target, Stop>> prepare(Run& run) {
  // Both named providers return inside their own block. Any other value falls through to
  // Cloudflare at the end.
  if (run.provider == "apple") {
    std::string url = net::endpoints::address("speedTestApple") + "/api/v1/gm/config";
    auto text = co_await fetch(run, std::move(url));
    if (!text) co_return std::unexpected(text.error());
    json config = base::json_text::parse(*text);
    // Text that is not JSON comes back as a discarded value, for instance when a web page is
    // served in place of the configuration.
    if (config.is_discarded()) co_return std::unexpected(Stop::blocked);
    auto target = apple_target(config);
    if (!target) co_return std::unexpected(Stop::blocked);
    co_return std::move(*target);
  }
  if (run.provider == "speedtest") {
    std::string url =
        net::endpoints::address("speedTestServers") + "/api/js/servers?engine=js&limit=5&https_functional=true";
    auto text = co_await fetch(run, std::move(url));
    if (!text) co_return std::unexpected(text.error());
    json list = base::json_text::parse(*text);
    if (list.is_discarded()) co_return std::unexpected(Stop::blocked);
    std::optional<Target> chosen;
    double best = 0;
    if (list.is_array()) {
      // Candidates are probed one at a time so that they do not disturb each other's timing. An
      // entry without a host is passed over, and one whose probe fails cannot be chosen.
      for (const auto& entry : list) {
        auto candidate = speedtest_target(entry);
        if (!candidate) continue;
        // Checked before each probe, since a single one may take up to 3 seconds.
        if (run.cancel->load()) co_return std::unexpected(Stop::cancelled);
        auto ms = co_await probe(run, candidate->latency_url);
        // The test on chosen lets the first answer in although best starts at 0. With 40, 25 and
        // 25 ms the second server wins, because a tie keeps the earlier one.
        if (ms && (!chosen || *ms < best)) {
          best = *ms;
          chosen = std::move(candidate);
        }
      }
    }
    // Reached without a choice when the document is no array, holds no usable entry, or no server
    // answered its probe.
    if (!chosen) co_return std::unexpected(Stop::blocked);
    co_return std::move(*chosen);
  }
  const std::string base = net::endpoints::address("speedTestCloudflare");
  std::string url = base + "/cdn-cgi/trace";
  auto text = co_await fetch(run, std::move(url));
  if (!text) co_return std::unexpected(text.error());
  auto target = cloudflare_target(base, *text);
  if (!target) co_return std::unexpected(Stop::blocked);
  co_return std::move(*target);
}

// ---- Latency ------------------------------------------------------------------------

void set_phase(Status& status, const char* phase) {
  // Resets only the figures that belong to the running phase; results of earlier phases stay in
  // the record.
  update(status, [phase](json& v) {
    v["phase"] = phase;
    v["phaseProgress"] = 0.0;
    v["speed"] = 0.0;
  });
}

Task<std::optional<Stop>> measure_latency(Run& run, const std::string& url) {
  set_phase(*run.status, "latency");
  (void)co_await probe(run, url);  // warm-up: opens the connection the probes reuse
  // Kept in the order measured, because jitter compares neighbours; median sorts a copy of its
  // own.
  std::vector<double> samples;
  for (int i = 0; i < 8; ++i) {
    if (run.cancel->load()) co_return Stop::cancelled;
    auto ms = co_await probe(run, url);
    if (ms) samples.push_back(*ms);
    // Runs after a failed probe too, so progress moves on while the median and jitter stay as they
    // were.
    update(*run.status, [&](json& v) {
      v["latency"] = median(samples);
      v["jitter"] = jitter(samples);
      // 0.125 is one eighth and goes with the loop's eight rounds: after the fourth probe,
      // progress is 0.5. Change both together.
      v["phaseProgress"] = (i + 1) * 0.125;
    });
  }
  // Single lost probes are tolerated; the phase fails only if all eight gave no value.
  if (samples.empty()) co_return Stop::timeout;
  co_return std::nullopt;
}

// ---- Load phases --------------------------------------------------------------------

struct Phase {
  // Shared by the sampling coroutine and its stream tasks through a shared_ptr, since a stream may
  // still be returning from a request after measure_load is done. The byte count only grows, which
  // the rate calculation relies on.
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> heartbeat{steady_millis()};
  // With a heartbeat at 10000 ms this holds up to 12999 ms and fails from 13000 ms on, even if
  // nobody has set stop.
  bool alive() const { return !stop.load() && steady_millis() - heartbeat.load() < kHeartbeatLimitMs; }
};

// A failed request's pause, cut short when the phase ends.
void pause_after_failure(const Phase& phase) {
  // At most four naps of 50 ms, 200 ms in all. Without the pause, a server that refuses at once
  // would be asked again in a tight loop.
  for (int i = 0; i < 4 && phase.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Requests the same URL again and again until the phase ends. Bytes count as each piece arrives,
// so a transfer cut off at the end of the phase still adds what it received.
void download_stream(const std::shared_ptr<Phase>& phase, const Client& client, const std::string& url) {
  while (phase->alive()) {
    http::Request r = client.request(url);
    bool ok = false;
    // Assigns and returns the same value. Because ok starts as false, a request that never got a
    // 2xx head counts as a failure below, whatever perform reports.
    r.on_head = [&ok](const http::ResponseHead& head) { return ok = is_2xx(head.status); };
    r.on_body = [&phase](std::string_view chunk) {
      if (!phase->alive()) return false;
      phase->bytes_total.fetch_add(chunk.size());
      return true;
    };
    // The body callback runs only when data arrives, so a stalled transfer depends on this one to
    // notice that the phase has ended.
    r.on_progress = [&phase](const http::Progress&) { return phase->alive(); };
    auto outcome = http::perform(r);
    // Comes before the failure count, because a request broken off by the end of the phase is not
    // a failed one.
    if (!phase->alive()) return;
    if (!outcome || !ok) {
      phase->failures.fetch_add(1);
      pause_after_failure(*phase);
    }
  }
}

// Counts a chunk only once the server has answered it with 2xx, unlike the download side. A chunk
// still on its way when the phase ends is not counted at all, which is one reason to start with
// small ones.
void upload_stream(const std::shared_ptr<Phase>& phase, const Client& client, const std::string& url) {
  const std::string_view payload = upload_payload();
  std::size_t chunk = kFirstChunk;
  while (phase->alive()) {
    http::Request r = client.request(url);
    r.method = "POST";
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    // A view into the static payload, so the streams share one buffer instead of each holding up
    // to 4 MiB.
    r.body_view = payload.substr(0, chunk);
    r.on_body = [](std::string_view) { return true; };
    r.on_progress = [&phase](const http::Progress&) { return phase->alive(); };
    const auto start = Clock::now();
    auto outcome = http::perform(r);
    if (!phase->alive()) return;
    if (!outcome || !is_2xx(outcome->status)) {
      phase->failures.fetch_add(1);
      pause_after_failure(*phase);
      continue;
    }
    phase->bytes_total.fetch_add(chunk);
    // A chunk that took under half a second doubles the next one: 262144, 524288, 1048576,
    // 2097152, then 4194304, where it stays. This keeps a fast link from spending much of its time
    // waiting for answers. The size does not shrink again.
    if (Clock::now() - start < std::chrono::milliseconds(500)) chunk = std::min(chunk * 2, kPayloadSize);
  }
}

struct LoadResult {
  double bits_per_second = 0;
  std::uint64_t bytes = 0;
};

Task<std::expected<LoadResult, Stop>> measure_load(Run& run, bool upload, std::string url, const char* series) {
  // Strings and flags come in by value because this is a coroutine, but series is a bare pointer
  // and must outlive the call; the callers pass literals.
  auto phase = std::make_shared<Phase>();
  for (unsigned i = 0; i < run.streams; ++i) {
    run.runtime->spawn_blocking(
        [phase, client = run.client, url, upload] {
          if (upload) {
            upload_stream(phase, client, url);
          } else {
            download_stream(phase, client, url);
          }
        },
        "speed test stream");
  }
  const auto start = Clock::now();
  // The zero sample gives the first tick something to be measured against.
  std::vector<Sample> samples{{0, 0}};
  // Ends the streams on every way out, including the early returns and an exception. It is
  // declared after phase and so is destroyed first, while the phase still exists.
  struct StopStreams {
    Phase& phase;
    ~StopStreams() { phase.stop = true; }
  } stop_streams{*phase};

  // The ticks keep to a fixed grid from the start: a wake-up that comes late on a busy
  // machine shortens the wait for the next one instead of pushing every later tick back,
  // so the series keeps its sample every tick. A wake-up later than a whole tick skips
  // the ticks it missed rather than taking them at once.
  auto next = start;
  for (;;) {
    next += kTick;
    const auto now = Clock::now();
    // With next at 1000 ms and now at 1600 ms, the whole-number division gives 2 ticks and next
    // becomes 1500 ms. The tick at 1250 ms is skipped, and the one after this is due at 1750 ms,
    // back on the grid.
    if (next < now) next += (now - next) / kTick * kTick;
    co_await sleep_for(next - now);
    phase->heartbeat = steady_millis();
    if (run.cancel->load()) co_return std::unexpected(Stop::cancelled);
    // The real elapsed time goes into the sample, not the planned tick, so a late wake-up does not
    // distort the rate.
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t b = phase->bytes_total.load();
    samples.push_back({t, b});
    const double speed = live_speed(samples);
    update(*run.status, [&](json& v) {
      v["speed"] = speed;
      v["phaseProgress"] = std::min(t / run.duration, 1.0);
      push_series(v[series], speed);
    });
    // Gives up early only while not one byte has been counted. With 6 streams that takes 19
    // failures; once data has flowed, failures alone no longer end the phase.
    if (b == 0 && phase->failures.load() > 3ull * run.streams) co_return std::unexpected(Stop::unavailable);
    // Tested after the sample was stored, so the last sample lies at or beyond the full duration.
    if (t >= run.duration) break;
  }
  phase->stop = true;
  // Read after the last sample, so the total can include a few bytes that the rate does not.
  const std::uint64_t total = phase->bytes_total.load();
  if (total == 0) co_return std::unexpected(Stop::timeout);
  co_return LoadResult{phase_result(samples), total};
}

// An error or a cancel leaves the phase member as it was, so the record shows how far the run got.
void finish(Status& status, std::optional<Stop> reason) {
  update(status, [&](json& v) {
    v["speed"] = 0.0;
    if (!reason) {
      v["state"] = "done";
      v["phase"] = "done";
    } else if (*reason == Stop::cancelled) {
      v["state"] = "cancelled";
    } else {
      v["state"] = "error";
      v["error"] = stop_word(*reason);
    }
  });
}

Task<std::optional<Stop>> execute(Run& run) {
  auto target = co_await prepare(run);
  if (!target) co_return target.error();
  update(*run.status, [&](json& v) { v["server"] = target->server; });
  // An engaged optional means the phase did not complete, and its reason is passed on unchanged.
  if (auto stop = co_await measure_latency(run, target->latency_url)) co_return stop;

  set_phase(*run.status, "download");
  auto download = co_await measure_load(run, false, target->download_url, "downloadSeries");
  if (!download) co_return download.error();
  update(*run.status, [&](json& v) {
    v["download"] = download->bits_per_second;
    v["bytes"] = download->bytes;
  });

  set_phase(*run.status, "upload");
  auto uploaded = co_await measure_load(run, true, target->upload_url, "uploadSeries");
  if (!uploaded) co_return uploaded.error();
  update(*run.status, [&](json& v) {
    v["upload"] = uploaded->bits_per_second;
    // Written as the sum of both phases, replacing the download figure stored before.
    v["bytes"] = download->bytes + uploaded->bytes;
    v["speed"] = 0.0;
  });
  co_return std::nullopt;
}

// Takes the run by value so that the spawned coroutine's frame owns it after speed_test_start has
// returned.
Task<void> run_test(Run run) {
  // The reason that stands if execute throws before giving one.
  std::optional<Stop> reason = Stop::unavailable;
  try {
    reason = co_await execute(run);
  } catch (const std::exception&) {
    // Whatever went wrong inside, the record must not stay "running" (and the slot busy).
  }
  finish(*run.status, reason);
}

// The client every request of one test uses; none when libcurl cannot share connections.
std::optional<Client> make_client(std::string proxy) {
  Client client;
  client.proxy = std::move(proxy);
  client.connections = std::make_shared<http::ConnectionCache>(16);  // a test speaks to one host
  if (!client.connections->share()) return std::nullopt;
  return client;
}

// ---- Compat methods -----------------------------------------------------------------

Task<Result<Reply>> speed_test_start(CompatCall& call) {
  const json* first = app::compat::arg_value(call.args, 0);
  const json options = first && first->is_object() ? *first : json::object();

  std::string provider = "cloudflare";
  // An unknown or non-string provider is not refused; the test then runs against Cloudflare.
  if (auto it = options.find("provider"); it != options.end() && it->is_string()) {
    if (*it == "apple" || *it == "speedtest") provider = it->get<std::string>();
  }
  const auto duration_value = whole_member(options, "duration");
  // Given values are clamped, so 1 becomes 3 and 60 becomes 30; a missing one gives 10.
  const unsigned duration =
      duration_value ? static_cast<unsigned>(std::clamp<std::uint64_t>(*duration_value, 3, 30)) : 10;
  const auto streams_value = whole_member(options, "streams");
  const unsigned streams = streams_value ? static_cast<unsigned>(std::clamp<std::uint64_t>(*streams_value, 1, 16)) : 6;
  auto proxy_it = options.find("useProxy");
  const bool use_proxy = proxy_it != options.end() && proxy_it->is_boolean() && proxy_it->get<bool>();

  std::string proxy;
  if (use_proxy) {
    // Has to come before the locks below: a coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    const std::uint16_t port =
        co_await call.app.runtime().run_blocking([] { return runconf::runtime_config::mihomo_mixed_port(); });
    proxy = "http://127.0.0.1:" + std::to_string(port);
  }
  auto client = make_client(std::move(proxy));
  if (!client) co_return fail("the HTTP client could not be built");

  Run run;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    {
      std::lock_guard record(s.status->mutex);
      // Tested under the same slot lock that publishes the new status, so two starts cannot both
      // pass. A cancelled run still counts as busy until finish has changed its state.
      if (s.status->value.value("state", "") == "running") {
        co_return Reply(json{{"error", "busy"}, {"success", false}});
      }
    }
    const auto now = now_millis();
    auto status = std::make_shared<Status>();
    // A new object for each run, so an error or series from the last test cannot show up in this
    // one.
    status->value = json{{"bytes", 0},
                         {"direct", !use_proxy},
                         {"download", 0.0},
                         {"downloadSeries", json::array()},
                         {"duration", duration},
                         {"jitter", 0.0},
                         {"latency", 0.0},
                         {"phase", "connecting"},
                         {"phaseProgress", 0.0},
                         {"provider", provider},
                         {"speed", 0.0},
                         {"startedAt", now},
                         {"state", "running"},
                         {"streams", streams},
                         {"updatedAt", now},
                         {"upload", 0.0},
                         {"uploadSeries", json::array()}};
    s.status = status;
    // A cancel sent while nothing was running leaves the old flag set. Reusing that flag would
    // stop this run at its first check.
    s.cancel = std::make_shared<std::atomic<bool>>(false);
    run.streams = streams;
    run.client = std::move(*client);
    run.status = std::move(status);
    run.cancel = s.cancel;
    run.duration = duration;
    run.provider = provider;
    run.runtime = &call.app.runtime();
  }
  // Spawned after both locks are released. The reply means that the test has begun, and its
  // outcome is read through speed_test_status.
  call.app.runtime().spawn(run_test(std::move(run)), "speed test");
  co_return Reply(json{{"success", true}});
}

Task<Result<Reply>> speed_test_status(CompatCall&) {
  json copy;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Taken second, in the same order as in speed_test_start. The copy lets the reply be built
    // without holding up the run's updates.
    std::lock_guard record(s.status->mutex);
    copy = s.status->value;
  }
  co_return Reply(json{{"status", std::move(copy)}, {"success", true}});
}

Task<Result<Reply>> speed_test_cancel(CompatCall&) {
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.cancel->store(true);
  }
  co_return Reply(json{{"success", true}});
}

constexpr app::compat::Method kMethods[] = {
    {"speedTestCancel", speed_test_cancel},
    {"speedTestStart", speed_test_start},
    {"speedTestStatus", speed_test_status},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"speedtest", kMethods};

}  // namespace

// Runs the download phase alone, without a proxy and outside the slot, so it neither shows up in
// the page's status nor is refused while a page test runs. The status and cancel flag exist only
// because measure_load needs them. A failure of any kind gives 0.
Task<double> download_rate(Runtime& runtime, std::string url, unsigned streams, unsigned seconds) {
  auto client = make_client("");
  if (!client) co_return 0.0;
  Run run;
  run.streams = streams;
  run.client = std::move(*client);
  run.status = std::make_shared<Status>();
  run.cancel = std::make_shared<std::atomic<bool>>(false);
  run.duration = seconds;
  run.runtime = &runtime;
  auto outcome = co_await measure_load(run, false, std::move(url), "downloadSeries");
  co_return outcome ? outcome->bits_per_second : 0.0;
}

void push_series(json& list, double value) {
  // A missing member arrives here as null and becomes an array. At 240 values the oldest is
  // dropped first.
  if (!list.is_array()) list = json::array();
  if (list.size() >= kMaxSeries) list.erase(list.begin());
  list.push_back(value);
}

// ---- Pure helpers -------------------------------------------------------------------

std::string parse_trace(std::string_view document, std::string_view key) {
  // Takes one line at a time and returns the first match. For the key "loc", the line "loc=de"
  // gives "de", while "location=x" is passed over because the equals sign must follow the key
  // directly. A last line without a line break is read as well.
  while (!document.empty()) {
    const auto end = document.find('\n');
    std::string_view line = document.substr(0, end);
    document = end == std::string_view::npos ? std::string_view() : document.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(base::text_util::trim_unicode_whitespace(line.substr(key.size() + 1)));
    }
  }
  return {};
}

std::optional<Target> cloudflare_target(std::string_view base, std::string_view trace) {
  const std::string ip = parse_trace(trace, "ip");
  // An answer without an ip line is not taken for a trace document. The other two values may be
  // missing and then show as empty text.
  if (ip.empty()) return std::nullopt;
  const std::string b(base);
  return Target{b + "/__down?bytes=0", b + "/__down?bytes=25000000", b + "/__up",
                json{{"country", base::text_util::ascii_upper(parse_trace(trace, "loc"))},
                     {"exitIp", ip},
                     {"location", base::text_util::ascii_upper(parse_trace(trace, "colo"))},
                     {"name", "Cloudflare"}}};
}

std::optional<Target> apple_target(const json& config) {
  if (!config.is_object()) return std::nullopt;
  auto urls = config.find("urls");
  if (urls == config.end() || !urls->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = urls->find(key);
    return it != urls->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string large = text("large_https_download_url");
  const std::string upload = text("https_upload_url");
  // The large download and the upload address are required. Without a small one, the latency
  // probes use the large address, since they time only the arrival of the head.
  if (large.empty() || upload.empty()) return std::nullopt;
  const std::string small = text("small_https_download_url");
  auto endpoint = config.find("test_endpoint");
  return Target{small.empty() ? large : small, large, upload,
                json{{"location",
                      endpoint != config.end() && endpoint->is_string() ? endpoint->get<std::string>() : std::string()},
                     {"name", "Apple"}}};
}

std::optional<Target> speedtest_target(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string host = text("host");
  // All three addresses are built from the host, so an entry without one is useless. Missing names
  // or country only leave empty text.
  if (host.empty()) return std::nullopt;
  return Target{"https://" + host + "/latency.txt", "https://" + host + "/download?size=25000000",
                "https://" + host + "/upload",
                json{{"country", base::text_util::ascii_upper(text("cc"))}, {"location", text("name")}, {"name", text("sponsor")}}};
}

// Takes a copy because it sorts. An even count averages the two middle values: 10, 20, 30 and 40
// give 25. No samples give 0, which is what the record shows until a probe succeeds.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

// The mean step between neighbouring samples in the order measured: 10, 14, 11 gives (4 + 3) / 2 =
// 3.5. It needs two samples for a first step.
double jitter(const std::vector<double>& samples) {
  if (samples.size() < 2) return 0;
  double sum = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) sum += std::fabs(samples[i] - samples[i - 1]);
  return sum / static_cast<double>(samples.size() - 1);
}

// Bits per second from the first sample at or after `from_seconds` to the last sample
// (which is always at or after it); 0 when no time passed in between.
double rate_since(const std::vector<Sample>& samples, double from_seconds) {
  // The list must not be empty; both callers check that first. With 0 bytes at 0 s, 1000000 at 1 s
  // and 3000000 at 2 s, a start at 1 s gives 2000000 * 8 / 1 = 16000000 bits per second.
  const Sample& last = samples.back();
  const Sample* reference = &last;
  for (const auto& s : samples) {
    if (s.seconds >= from_seconds) {
      reference = &s;
      break;
    }
  }
  const double dt = last.seconds - reference->seconds;
  if (dt <= 0) return 0;
  // The counts are unsigned, so a smaller last value would wrap round to a huge one without this
  // test.
  const double bytes = last.bytes > reference->bytes ? static_cast<double>(last.bytes - reference->bytes) : 0.0;
  return bytes * 8.0 / dt;
}

// Covers about the last second, which smooths single ticks. In the first second the start is
// negative, so the zero sample is the reference and the window is simply shorter.
double live_speed(const std::vector<Sample>& samples) {
  return samples.empty() ? 0 : rate_since(samples, samples.back().seconds - 1.0);
}

// Leaves out the first fifth of the phase, where connections are still getting up to speed. In a
// 10-second phase the rate runs from the first sample at or after 2 s to the end.
double phase_result(const std::vector<Sample>& samples) {
  return samples.empty() ? 0 : rate_since(samples, 0.2 * samples.back().seconds);
}

// Built on the first call and then shared; streams that ask at the same moment wait for that one
// initialisation. The bytes look random, so compression on the way cannot make an upload seem
// faster, yet they are the same in every run.
std::string_view upload_payload() {
  static const std::string payload = [] {
    std::string bytes(kPayloadSize, '\0');
    // The start value must not be 0, because the shifts and XORs below would then give 0 for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t word = 0; word < kPayloadSize / 8; ++word) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Writes the lowest byte first by shifting, so the content does not depend on the machine's
      // byte order.
      for (int i = 0; i < 8; ++i) bytes[word * 8 + i] = static_cast<char>((x >> (8 * i)) & 0xFF);
    }
    return bytes;
  }();
  return payload;
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::throughput::speedtest
