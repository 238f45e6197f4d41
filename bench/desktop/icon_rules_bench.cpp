// Group-icon lookups over 200 stored rules of which only the last matches, against
// reading and parsing the stored setting plus 200 matches of precompiled patterns.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/proxy_icons.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"

using namespace quorvi;
using nlohmann::json;

int main() {
  if (bench::isolated_root("icon_rules").empty()) return bench::die("icon_rules_bench", "no isolated folder");
  json rules = json::array();
  for (int i = 0; i < 200; ++i) {
    const bool last = i == 199;
    std::string id = "r";  // not "r" + to_string(i): g++ 12 warns falsely of an overlap at -O3
    id += std::to_string(i);
    rules.push_back(json{{"id", id},
                         {"regex", last ? "HK" : "^NOPE" + std::to_string(i) + "$"},
                         {"iconType", "BASE64"},
                         {"iconData", "AAAA"},
                         {"priority", 0}});
  }
  if (!storage::set_setting("proxyIconConfig", json{{"enabled", true}, {"rules", rules}})) {
    return bench::die("icon_rules_bench", "cannot store the rules");
  }
  std::vector<std::unique_ptr<RE2>> compiled;
  for (const auto& r : rules) compiled.push_back(std::make_unique<RE2>(r["regex"].get<std::string>()));
  const std::string group = "HK-Media";
  const auto floor = [&] {
    auto config = storage::setting("proxyIconConfig", json::object());
    int hits = 0;
    for (const auto& re : compiled) hits += RE2::PartialMatch(group, *re);
    benchmark::DoNotOptimize(config);
    benchmark::DoNotOptimize(hits);
  };
  const auto subject = [&] { benchmark::DoNotOptimize(desktop::proxy_icons::proxy_group_icon(group, std::nullopt)); };
  bench::report_ratio("icon_rules", floor, subject, {.rounds = 15, .batch = 10000 / 15, .target = 1.5, .op = "<="});
  return 0;
}
