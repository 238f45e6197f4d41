#pragma once
// The usage family of compat methods: the usage page's period snapshot, the dashboard
// cards, the three usage settings and clearing the statistics. Each method runs on the
// blocking pool (the database); the argument object is the first element of `args`
// when it is an object.
//
// Names (exact): usageClear, usageGetSettings, usageQuerySnapshot, usageQueryWidget,
// usageUpdateSettings.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::usage::usage_commands {

// Applies `enabled`, `detail` and `retentionDays` from the argument object (other
// members and types are ignored, so are failures of the store and of the prune) and
// answers {data: the settings read back, success: true}.
nlohmann::json update_settings(App& app, const nlohmann::json& args);

// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::usage::usage_commands
