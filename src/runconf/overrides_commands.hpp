#pragma once
// The overrides page's compat methods (each also under an older "override:" name).
// Every method's outcome says whether the running core must pick up the change
// (`Reload`, `ReloadWithValue`) or not (`Reply`); after a reload outcome the family
// awaits the core's refresh of the active configuration and answers with its report.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::runconf::overrides_commands {

// What one method answers.
struct CompatOutcome {
  enum class Kind : std::uint8_t { Reply, ReloadWithValue, Reload };
  Kind kind = Kind::Reply;
  nlohmann::json value;  // Reply and ReloadWithValue

  // Reply: the value. ReloadWithValue: an object value with `runtimeReload` set to the
  // report; any other value gives success({runtimeReload}). Reload:
  // success({runtimeReload}). Without a report, `default_skipped_reload()`.
  nlohmann::json into_response(std::optional<nlohmann::json> report) const;
};

// {"reason": "not-requested", "reloaded": false, "skipped": true}
nlohmann::json default_skipped_reload();

// The outcome of one method, computed on the calling thread (blocking). Unknown names
// fail with "Unsupported override method: {}".
Result<CompatOutcome> run_method(std::string_view method, const nlohmann::json& args);

// The family's method table.
const app::compat::FamilyTable& family();

}  // namespace quorvi::runconf::overrides_commands
