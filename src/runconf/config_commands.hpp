#pragma once
// The configuration pages' compat methods: sections of a profile (proxies,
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

// The family's method table; blocking work runs on the blocking pool.
const app::compat::FamilyTable& family();

}  // namespace quorvi::runconf::config_commands
