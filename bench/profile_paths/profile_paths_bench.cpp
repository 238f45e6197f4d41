// Reordering 200 profiles (one list read, one transaction of 200 updates) against one
// read of the same 200-row list: path resolution must stay linear in the list.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "profiles/profiles.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

int die(const std::string& text) { return bench::die("profile_paths_bench", text); }

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("profiles");
  if (root.empty()) return die("mkdtemp failed");

  const nlohmann::json info = {
      {"usedTraffic", "1.00 GB"}, {"remainingTraffic", "3.00 GB"}, {"expiryDate", "2030-01-01"}};
  nlohmann::json order = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    auto saved = profiles::save_subscription("https://sub.example/" + std::to_string(i), "proxies: []\nrules: []\n",
                                             "Profile " + std::to_string(i), &info);
    if (!saved) return die(saved.error());
    order.push_back({{"path", (*saved)["filePath"]}, {"order", 0}});
  }
  int round = 0;
  bench::report_ratio(
      "profiles.save_order_200_vs_read_list",
      [] {
        auto list = profiles::read_subscriptions();
        benchmark::DoNotOptimize(list);
      },
      [&] {
        // A new order each time, so every row really changes.
        ++round;
        for (std::size_t i = 0; i < order.size(); ++i) order[i]["order"] = (i + round) % order.size();
        auto r = profiles::save_subscription_order(order);
        if (!r || r->updated != 200) die(r ? "not every row was updated" : r.error());
      },
      {.rounds = 15, .batch = 3, .target = 20.0});
  fs::remove_all(root);
  return 0;
}
