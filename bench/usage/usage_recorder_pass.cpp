// One pass of the usage recorder on a core with 5,000 open connections, against a floor
// measured in the same run:
//   ratio usage_recorder_pass  GET /connections through request_inner, sampling the
//                              records and the flush of their 5,000 keys / the same
//                              request_inner call alone plus 35,000 upserts through one
//                              bare prepared statement in one transaction on a table
//                              shaped like the usage items, in the same database <= 1.5
// The fake core answers a series of prepared bodies whose counters grow from one request
// to the next, so every timed pass has 5,000 keys to write.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/mihomo_transport.hpp"
#include "recording_app.hpp"
#include "storage/storage.hpp"
#include "support/controller_bodies.hpp"
#include "support/fake_core_run.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "usage/recorder.hpp"
#include "usage/store.hpp"
#include "wiring/backend.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr int kConnections = 5000;
constexpr int kRounds = 15;
constexpr int kDimensions = 6;

int die(const std::string& text) { return bench::die("usage_recorder_pass", text); }

constexpr const char* kFloorTable =
    "CREATE TABLE IF NOT EXISTS floor_items (day INTEGER NOT NULL, dim INTEGER NOT NULL, name TEXT NOT NULL, "
    "extra TEXT NOT NULL, proxy INTEGER NOT NULL, up INTEGER NOT NULL DEFAULT 0, down INTEGER NOT NULL DEFAULT 0, "
    "hits INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (day, dim, name, extra, proxy)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_floor_items_dim_day ON floor_items(dim, day);";
constexpr const char* kFloorUpsert =
    "INSERT INTO floor_items (day, dim, name, extra, proxy, up, down, hits) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(day, dim, name, extra, proxy) DO UPDATE SET up = up + excluded.up, down = down + excluded.down, "
    "hits = hits + excluded.hits";

Task<bool> connections_request(App& app) {
  auto reply = co_await controller::mihomo_transport::request_inner(app, std::string("/connections"), std::nullopt,
                                                                    controller::mihomo_transport::kBackEnd);
  co_return reply&& controller::mihomo_transport::reply_ok(*reply);
}

}  // namespace

int main() {
  // Keep freed blocks in the heap, as the other controller benchmarks do: both sides
  // decode the same reply and should do so on warm memory.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const fs::path root = bench::isolated_root("usage");
  if (root.empty()) return die("mkdtemp failed");
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);

  // Every request takes the next body: a priming pass, the warm-ups and the rounds of
  // both sides, and a few spare.
  json replies = json::array();
  for (int k = 0; k < 2 * (kRounds + 2) + 4; ++k) {
    const fs::path body = root / ("connections-" + std::to_string(k) + ".json");
    std::ofstream(body) << bench::connections_body(kConnections, 1000LL * k);
    replies.push_back({{"body_file", body.string()}, {"headers", {{"Content-Type", "application/json"}}}});
  }
  bench::FakeCoreRun fake(json{{"routes", {{{"path", "/connections"}, {"replies", replies}}}}}.dump());

  int failures = 0;
  {
    recording::RecordingApp app;
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}); !r) {
      return die(r.error());
    }
    auto conn = storage::db();
    if (!conn) return die(conn.error());
    if (auto r = conn->exec(kFloorTable); !r) return die(r.error());
    auto upsert = conn->prepare(kFloorUpsert);
    if (!upsert) return die(upsert.error());

    // The floor writes what a flush of these keys writes: per key one hourly row and six
    // item rows, all but the host's shared by every key.
    std::vector<std::string> hosts;
    for (int i = 0; i < kConnections; ++i) hosts.push_back("w" + std::to_string(i) + ".example.com");
    const std::string shared[] = {"hour", "", "example.com", "fx", "HK 01", "Proxy", "Match"};
    auto floor_writes = [&]() -> VoidResult {
      return conn->transaction([&]() -> VoidResult {
        for (int i = 0; i < kConnections; ++i) {
          for (int d = 0; d <= kDimensions; ++d) {
            const std::string& name = d == 1 ? hosts[static_cast<std::size_t>(i)] : shared[d];
            upsert->reset();
            if (auto r = upsert->bind_all(20261217, d, name, std::string("Proxy"), 1, 17, 131, 0); !r) return r;
            if (auto r = upsert->run(); !r) return r;
          }
        }
        return {};
      });
    };

    auto pass = [&] {
      if (!app.runtime().block_on(usage::recorder::sample_core(app, true))) ++failures;
      if (auto r = usage::store::flush_pending_to_db(app, true); !r) ++failures;
    };
    // The first sighting of every connection, outside the timing.
    pass();
    if (!app.runtime().block_on(usage::recorder::sample_core(app, true))) ++failures;
    if (usage::recorder::recorder_state(app).pending.size() != static_cast<std::size_t>(kConnections)) {
      return die("a pass did not give one pending key per connection");
    }
    (void)usage::store::flush_pending_to_db(app, true);

    bench::report_ratio("usage_recorder_pass",
                        [&] {
                          if (!app.runtime().block_on(connections_request(app))) ++failures;
                          if (!floor_writes()) ++failures;
                        },
                        pass, {.rounds = kRounds, .batch = 1, .target = 1.5});
    auto rows = conn->prepare("SELECT COUNT(*) FROM usage_items WHERE dim = 2");
    if (!rows || !rows->step() || rows->column_int64(0) != kConnections) ++failures;
  }
  bench::finish_run(-1, root);
  if (failures != 0) return die(std::to_string(failures) + " steps failed");
  return 0;
}
