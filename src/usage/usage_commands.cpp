/*
 * Connects the usage page's named methods to the store, the queries and the recorder's settings.
 * Most handlers only forward the call; the settings update also acts on what it stores, dropping
 * pending counts on a switch-off and pruning on a new retention.
 */
#include "usage/usage_commands.hpp"

#include <mutex>

#include "storage/storage.hpp"
#include "usage/queries.hpp"
#include "usage/recorder.hpp"
#include "usage/store.hpp"

namespace quorvi::usage::usage_commands {

using nlohmann::json;
using app::compat::CompatCall;

namespace {

json settings_reply() { return json{{"data", recorder::to_json(recorder::read_usage_settings())}, {"success", true}}; }

Result<json> usage_clear(CompatCall& call) {
  if (auto r = store::clear_all_usage(call.app); !r) return fail(std::move(r.error()));
  return app::compat::success(json::object());
}

Result<json> usage_get_settings(CompatCall&) { return settings_reply(); }

Result<json> usage_query_snapshot(CompatCall& call) { return queries::handle_query_snapshot(call.app, call.args); }

Result<json> usage_query_widget(CompatCall& call) { return queries::handle_query_widget(call.app, call.args); }

Result<json> usage_update_settings(CompatCall& call) { return update_settings(call.app, call.args); }

constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"usageClear", usage_clear},
    {"usageGetSettings", usage_get_settings},
    {"usageQuerySnapshot", usage_query_snapshot},
    {"usageQueryWidget", usage_query_widget},
    {"usageUpdateSettings", usage_update_settings},
};
// An entry added out of name order fails the build here.
static_assert(app::compat::sorted_by_name(kSyncMethods));

constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr app::compat::FamilyTable kFamily{"usage", kMethods};

}  // namespace

json update_settings(App& app, const json& args) {
  // `args[0]` is reached only once `args` is known to be a non-empty array; without an argument
  // object nothing changes and the current settings are returned.
  if (args.empty() || !args.is_array() || !args[0].is_object()) return settings_reply();
  const json& arg = args[0];
  // The keys are written together: all of them or none.
  json values = json::object();
  const auto enabled = arg.find("enabled");
  // Only an explicit false counts as a switch-off; a missing or non-boolean `enabled` leaves the
  // pending counts alone.
  const bool switch_off = enabled != arg.end() && enabled->is_boolean() && !enabled->get<bool>();
  if (enabled != arg.end() && enabled->is_boolean()) values[recorder::kEnabledKey] = *enabled;
  if (const auto detail = arg.find("detail"); detail != arg.end() && detail->is_boolean()) {
    values[recorder::kDetailKey] = *detail;
  }
  std::optional<std::int64_t> retention;
  if (const auto days = arg.find("retentionDays"); days != arg.end()) retention = recorder::retention_from(*days);
  if (retention) values[recorder::kRetentionKey] = *retention;
  if (!values.empty()) (void)storage::write_settings(values);
  // Counts taken before the switch are not written later, even when the write failed.
  if (switch_off) recorder::reset(recorder::recorder_state(app));
  // Uses the value as `retention_from` returned it, the same one that was stored, and runs even if
  // the stored value did not change.
  if (retention) (void)store::prune_old_usage(*retention);
  // Read back after the write, so the reply does not simply echo the request when storing failed.
  return settings_reply();
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::usage::usage_commands
