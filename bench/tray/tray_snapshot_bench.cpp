// The tray's proxy snapshot against a large core: 5,000 proxies and 20 groups of 250
// members each, served by the fake core that the application started itself.
//  - subject: `fetch_tray_proxy_snapshot` plus one `build_tray_menu`;
//  - floor: the two controller reads it makes (GET /configs, GET /proxies through
//    `request_inner`), plus reading and parsing the profile.
// Target: at most 1.3 times the floor.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/mihomo_transport.hpp"
#include "core/config.hpp"
#include "core/lifecycle.hpp"
#include "profiles/paths.hpp"
#include "profiles/profiles.hpp"
#include "recording_app.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "tray/menu.hpp"
#include "tray/snapshot.hpp"
#include "wiring/backend.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

// 20 groups of 250 members use up the 5000 proxies, so each node sits in exactly one group, up to
// node-4999. Raising kGroups or kMembers alone would make groups list nodes that are not defined.
constexpr int kProxies = 5000;
constexpr int kGroups = 20;
constexpr int kMembers = 250;

int die(const std::string& text) { return bench::die("tray_snapshot_bench", text); }

// The scenario and the profile both build their names here, so the two sides match.
std::string node(int i) { return "node-" + std::to_string(i); }
std::string group(int g) { return "group-" + std::to_string(g); }

json scenario() {
  json proxies = json::object();
  for (int i = 0; i < kProxies; ++i) {
    // One history sample per node; i % 300 spreads the delays over 10 to 309, so node-305 gets 15.
    proxies[node(i)] = json{{"history", json::array({{{"delay", 10 + i % 300}, {"time", "2026-01-01T00:00:00Z"}}})}};
  }
  for (int g = 0; g < kGroups; ++g) {
    json all = json::array();
    for (int m = 0; m < kMembers; ++m) all.push_back(node(g * kMembers + m));
    // Even groups are Selector and odd ones URLTest, while the profile declares them all as
    // select. Members count up: group-1 holds node-250 to node-499.
    proxies[group(g)] = json{{"type", g % 2 ? "URLTest" : "Selector"}, {"all", all}};
  }
  return json{{"run", {{"mixed_port", -1}}}, {"proxies", proxies}};
}

std::string profile() {
  std::string out = "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    out += "  - {name: " + node(i) + ", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n";
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    out += "  - {name: " + group(g) + ", type: select, proxies: [";
    // Counts down, so group-1 starts with node-499 and ends with node-250, the reverse of the
    // scenario. No separator follows m = 0, the last member written.
    for (int m = kMembers - 1; m >= 0; --m) out += node(g * kMembers + m) + (m ? ", " : "");
    out += "]}\n";
  }
  return out + "rules:\n  - MATCH,DIRECT\n";
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("tray");
  if (root.empty()) return die("mkdtemp failed");
  for (const char* sub : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(root / sub);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // core starts.
  std::ofstream(root / "scenario.json") << scenario().dump();
  ::setenv("QUORVI_FAKE_CORE_SCENARIO", (root / "scenario.json").c_str(), 1);

  (void)storage::startup::run_start_routine();
  auto data = storage::app_data_dir();
  if (!data) return die(data.error());
  if (const auto ec = bench::install_fake_core(*data)) return die("cannot copy the fake core: " + ec.message());
  const std::string text = profile();
  if (auto saved = profiles::save_subscription(std::string("local:imported"), text, std::string("Big"), nullptr);
      !saved) {
    return die(saved.error());
  }
  const std::string path = "quorvi-db://Big.yaml";
  if (auto r = profiles::save_last_config(path); !r) return die(r.error());

  // Declared outside the block below, which destroys the app before the folders are removed.
  int status = 0;
  {
    recording::RecordingApp app;
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = true}); !r)
      return die(r.error());
    auto started = app.runtime().block_on(core::lifecycle::start_mihomo(app, app_state(app), path));
    // A reply without a "success" key counts as a failure, as does an error from the call.
    if (!started || !started->value("success", false)) return die("the core did not start");

    std::size_t groups = 0;
    // The count is read before the snapshot is moved away. A failed fetch or menu build leaves it
    // at 0, which the check after the first run catches.
    const auto subject = [&] {
      auto snapshot = app.runtime().block_on(tray::snapshot::fetch_tray_proxy_snapshot(app));
      groups = snapshot ? snapshot->groups.size() : 0;
      tray::snapshot::write_tray_proxy_snapshot(app, std::move(snapshot));
      auto built = tray::menu::build_tray_menu(app);
      if (!built) groups = 0;
    };
    const auto floor = [&] {
      using controller::mihomo_transport::request_inner;
      // The captures live in the lambda object, not in the coroutine frame, so it is a named local
      // that outlives both block_on calls.
      const auto read = [&](const char* target) -> Task<bool> {
        auto r = co_await request_inner(app, std::string(target), std::nullopt, controller::mihomo_transport::kBackEnd);
        co_return r&& controller::mihomo_transport::reply_ok(*r);
      };
      (void)app.runtime().block_on(read("/configs"));
      (void)app.runtime().block_on(read("/proxies"));
      auto content = profiles::config_content(path);
      if (content) (void)core::config::parse_user_config(*content);
    };
    subject();
    // The scenario has 20 groups, but 12 are expected in the snapshot. A mismatch sets the exit
    // status, yet the ratio is still measured and printed.
    if (groups != 12) {
      std::fprintf(stderr, "tray_snapshot_bench: %zu groups in the snapshot, expected 12\n", groups);
      status = 1;
    }
    const double ratio = bench::report_ratio("tray_snapshot", floor, subject, {.rounds = 9, .batch = 1, .target = 1.3});
    // report_ratio prints the target without enforcing it, so the limit is repeated here.
    if (ratio > 1.3) status = 1;
    (void)app.runtime().block_on(core::lifecycle::stop_mihomo_process(app, app_state(app)));
  }
  fs::remove_all(root);
  return status;
}
