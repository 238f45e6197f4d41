#pragma once
// The profile family of compat methods, the subscription fetch and
// refresh between the interface and the download, and the automatic update scheduler.
//
// Every database, file and network step runs on the runtime's blocking pool; the
// runtime lock is held only to copy or change the run's active path and the
// scheduler's attempt times.
#include <chrono>
#include <mutex>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "profiles/profiles.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "profiles/subscription_download.hpp"

namespace quorvi::profiles::subscription_commands {

// The routes of a download: the system proxy when one is reported, direct, and the
// running core's mixed port.
std::vector<profiles::subscription_download::Route> subscription_routes(App& app);

// The import dialog's fetch: content recognised in place, or downloaded.
Task<Result<nlohmann::json>> fetch_subscription(App& app, std::string text);
// A stored profile updated from its address; the core follows when it runs it.
Task<Result<nlohmann::json>> refresh_subscription_by_path(App& app, AppState& state, std::string path);

// When the scheduler last tried each profile (profile path -> Unix ms): the family's
// own managed state. An edit, a deletion or a new interval clears the profile's entry.
struct UpdateAttempts {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> last;
};
UpdateAttempts& update_attempts(App& app);

// The scheduler's clock: first cycle, pause between cycles and the interval unit.
// Test builds read QUORVI_TEST_SCHEDULER_MS ("FIRST,PAUSE,MINUTE" in milliseconds).
struct SchedulerTimings {
  std::chrono::milliseconds first{3000};
  std::chrono::milliseconds pause{60000};
  std::chrono::milliseconds minute{60000};
};
SchedulerTimings scheduler_timings();

// Profiles with an interval, an address and an update that lies an interval back.
Result<std::vector<profiles::SubscriptionMeta>> due_auto_update_subscriptions();
// Spawns the scheduler's task for the life of the application.
void start_subscription_scheduler(App& app);

// One method by name, outside the router: a reply value, or an error text (unknown
// names: "Unsupported subscription method: {}").
Task<Result<nlohmann::json>> dispatch_compat_call(App& app, AppState& state, std::string method, nlohmann::json args);
// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::profiles::subscription_commands
