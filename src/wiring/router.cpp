/*
 * Turns a method name into a call of the handler that serves it. A list built on first use holds
 * one record per family in enum order, and a map derived from it gives the owner of each exact
 * name. Claiming a family combines that map with prefix tests. A request then passes a check that
 * a prefixed name is really served, is looked up in the family's own table and has its handler
 * awaited.
 */
#include "wiring/router.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "ai/ai_proxy.hpp"
#include "backup/backup.hpp"
#include "backup/lan_commands.hpp"
#include "base/text_format.hpp"
#include "controller/mihomo_controller.hpp"
#include "controller/proxy_entry.hpp"
#include "converter/methods.hpp"
#include "core/core_commands.hpp"
#include "core/runtime_commands.hpp"
#include "core/tun_service.hpp"
#include "desktop/dashboard_images.hpp"
#include "diagnostics/network_tools.hpp"
#include "diagnostics/route_trace.hpp"
#include "desktop/platform.hpp"
#include "desktop/proxy_icons.hpp"
#include "desktop/settings_commands.hpp"
#include "open/open_commands.hpp"
#include "profiles/subscription_commands.hpp"
#include "runconf/config_commands.hpp"
#include "runconf/overrides_commands.hpp"
#include "storage/telemetry.hpp"
#include "usage/usage_commands.hpp"
#include "throughput/iperf/mod.hpp"
#include "throughput/speedtest.hpp"

namespace quorvi::wiring::router {

using nlohmann::json;
using app::compat::FamilyTable;

namespace {

// The record keeps the address of `table` and views into its data, so each family() must return a
// reference to an object that lives as long as the process.
FamilyInfo built(Family family, const FamilyTable& table) {
  FamilyInfo info{family, table.module, {}, table.prefixes, table.unknown_prefix_error, &table};
  for (const auto& m : table.methods) info.names.push_back(m.name);
  return info;
}

// The push order must match the Family enumerators: family_info indexes this list by enumerator,
// and claiming_family compares positions. A family added in the middle of one but not the other
// shifts every later lookup to the wrong record.
const std::vector<FamilyInfo>& all_families() {
  static const std::vector<FamilyInfo> table = [] {
    std::vector<FamilyInfo> f;
    f.push_back(built(Family::converter, converter::methods::family()));
    f.push_back(built(Family::platform, desktop::platform::family()));
    f.push_back(built(Family::network_tools, diagnostics::network_tools::family()));
    f.push_back(built(Family::proxy_icons, desktop::proxy_icons::family()));
    f.push_back(built(Family::dashboard_images, desktop::dashboard_images::family()));
    f.push_back(built(Family::proxy_entry, controller::proxy_entry::family()));
    f.push_back(built(Family::route_trace, diagnostics::route_trace::family()));
    f.push_back(built(Family::iperf, throughput::iperf::mod::family()));
    f.push_back(built(Family::speedtest, throughput::speedtest::family()));
    f.push_back(built(Family::telemetry, storage::telemetry::family()));
    f.push_back(built(Family::usage, usage::usage_commands::family()));
    f.push_back(built(Family::overrides, runconf::overrides_commands::family()));
    f.push_back(built(Family::ai_proxy, ai::ai_proxy::family()));
    f.push_back(built(Family::mihomo_controller, controller::mihomo_controller::family()));
    f.push_back(built(Family::lan_backup, backup::lan_commands::family()));
    f.push_back(built(Family::backup, backup::family()));
    f.push_back(built(Family::tun_service, core::tun_service::family()));
    f.push_back(built(Family::subscription_commands, profiles::subscription_commands::family()));
    f.push_back(built(Family::core_commands, core::core_commands::family()));
    f.push_back(built(Family::settings_commands, desktop::settings_commands::family()));
    f.push_back(built(Family::open_commands, open::open_commands::family()));
    f.push_back(built(Family::config_commands, runconf::config_commands::family()));
    f.push_back(built(Family::runtime_commands, core::runtime_commands::family()));
    return f;
  }();
  return table;
}

// Enumerators start at 1 and the list at 0, so converter (1) gives 0 and proxy_icons (4) gives 3.
int index_of(Family family) { return static_cast<int>(family) - 1; }

bool has_prefix(std::span<const std::string_view> prefixes, std::string_view method) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return method.starts_with(p); });
}

// Name -> family for every exact name (names are unique across families).
const std::unordered_map<std::string_view, Family>& exact_names() {
  static const auto map = [] {
    std::unordered_map<std::string_view, Family> m;
    for (const auto& f : all_families()) {
      // emplace leaves an existing key alone, so a name listed twice would stay with the earlier
      // family.
      for (auto name : f.names) m.emplace(name, f.family);
    }
    return m;
  }();
  return map;
}

}  // namespace

// The span stays valid for the whole process, as the list behind it is static and does not change
// once built.
std::span<const FamilyInfo> families() { return all_families(); }

const FamilyInfo& family_info(Family family) { return all_families()[index_of(family)]; }

std::optional<Family> claiming_family(std::string_view method) {
  // The fixed order: converter prefixes; platform prefixes and names; network tools;
  // icon prefixes; then the exact names of the families after them.
  if (has_prefix(family_info(Family::converter).prefixes, method)) return Family::converter;
  if (has_prefix(family_info(Family::platform).prefixes, method)) return Family::platform;
  const auto& exact = exact_names();
  const auto it = exact.find(method);
  // Positions below proxy_icons (3) are converter, platform and network tools, so their exact
  // names win even when one starts with an icon prefix. A name from dashboard_images (4) onward
  // must first get past the icon prefixes.
  if (it != exact.end() && index_of(it->second) < index_of(Family::proxy_icons)) return it->second;
  if (has_prefix(family_info(Family::proxy_icons).prefixes, method)) return Family::proxy_icons;
  if (it != exact.end()) return it->second;
  return std::nullopt;
}

// Prefixes are ignored here, unlike in claiming_family. A name can therefore be claimed by its
// prefix and still not be served, which is the case handle_compat_call reports with the family's
// own text.
bool serves(Family family, std::string_view method) {
  const auto& exact = exact_names();
  const auto it = exact.find(method);
  return it != exact.end() && it->second == family;
}

// The window and the request are taken by value so that they live in the coroutine's frame across
// suspensions; `app` and `state` are references and must outlive the task.
Task<Result<Reply>> handle_compat_call(App& app, std::string window, AppState& state,
                                       app::compat::CompatRequest request) {
  const auto family = claiming_family(request.method);
  // An unclaimed name is answered with an ordinary Reply, not a failure, while an unknown name
  // under a claimed prefix ends in fail().
  if (!family) co_return Reply(app::compat::unsupported(request.method));
  const FamilyInfo& info = family_info(*family);
  // Only a family with prefixes can be claimed for a name it lacks; a claim through the exact-name
  // map already proves that the name is served.
  if (!info.prefixes.empty() && !serves(*family, request.method)) {
    co_return fail(std::string(info.unknown_prefix_error) + request.method);
  }
  if (!info.table) co_return Reply(app::compat::unsupported(request.method));
  const app::compat::Method* method = app::compat::find_method(*info.table, request.method);
  if (!method) co_return Reply(app::compat::unsupported(request.method));

  // The method name is moved out of the request here, so later code, including the error text at
  // the end, has to read it from `call`. The object stays in this frame until the awaited handler
  // finishes.
  app::compat::CompatCall call{app, state, std::move(window), std::move(request.method), std::move(request.args)};
  std::string escaped;
  try {
    co_return co_await method->handler(call);
  } catch (const std::exception& e) {
    // The text is copied because what() is valid only while the exception object lives, and the
    // failure is built after the handler has ended.
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }
  co_return fail(format_text("{} failed: {}", call.method, escaped));
}

void register_command(App& app) {
  app.register_command(
      std::string(app::compat::kCommandName), [](App& app, Invocation invocation) -> Task<Result<Reply>> {
        // Reading the state stops the process if it was never registered, so register_app_state
        // must run before the first call arrives.
        AppState& state = app_state(app);
        auto request = app::compat::read_request(invocation.args);
        if (!request) co_return fail(std::move(request.error()));
        co_return co_await handle_compat_call(app, std::move(invocation.window), state, std::move(*request));
      });
}

}  // namespace quorvi::wiring::router
