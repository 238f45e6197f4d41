#pragma once
// The configuration pages' compat methods (22 names): sections of a profile (proxies,
// groups, rules, providers, core settings, DNS, hosts, sniffer), whole profile texts,
// the AI assistant's find-and-replace and syntax check, the order of groups and
// providers, and the core settings kept in the settings store. A save into the
// settings store restarts a running core through `apply_saved_config`; a save into a
// profile restarts nothing.
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

namespace quorvi::runconf::config_commands {

// Unknown names fail with "Unsupported config method: {}". Blocking work runs on the
// blocking pool.
Task<Result<nlohmann::json>> dispatch_compat_call(App& app, std::string window, AppState& state, std::string method,
                                                  nlohmann::json args);
// The family's entry for the router.
Task<Result<Reply>> compat_entry(app::compat::CompatCall& call);

}  // namespace quorvi::runconf::config_commands
