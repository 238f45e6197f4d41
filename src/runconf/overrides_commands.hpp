#pragma once
// The overrides page's compat methods (eight, each also under an older
// "override:" name). Every outcome tells the router whether the running core must pick
// up the change (`Reload`, `ReloadWithValue`) or not (`Reply`).
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"

namespace quorvi::runconf::overrides_commands {

// The store's work runs on the blocking pool. Unknown names fail with
// "Unsupported override method: {}".
Task<Result<app::compat::CompatOutcome>> dispatch_compat_call(App& app, std::string method, nlohmann::json args);
// The family's entry for the router.
Task<Result<app::compat::CompatOutcome>> compat_entry(app::compat::CompatCall& call);

// The outcome of one method, computed on the calling thread (blocking).
Result<app::compat::CompatOutcome> run_method(std::string_view method, const nlohmann::json& args);

}  // namespace quorvi::runconf::overrides_commands
