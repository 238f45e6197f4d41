/*
 * Gives the helper-service calls their fixed answers. The unsupported status is made by the
 * general status builder from default-constructed input, with two fields then overwritten, so both
 * kinds of status carry the same keys.
 */
#include "core/service.hpp"

namespace quorvi::core::service {

using nlohmann::json;

std::string_view readiness_text(HelperServiceReadiness readiness) {
  switch (readiness) {
    case HelperServiceReadiness::unsupported: return "unsupported";
    case HelperServiceReadiness::not_installed: return "not-installed";
    case HelperServiceReadiness::installed_stopped: return "installed-stopped";
    case HelperServiceReadiness::running_no_ipc: return "running-no-ipc";
    case HelperServiceReadiness::ready: return "ready";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. Leaving out a
  // default case lets the compiler warn when a new enumerator is not handled.
  return "unsupported";
}

Result<json> get_status() { return fail(std::string(kHelperUnsupported)); }

VoidResult start_core(const std::string&, const std::string&, const std::string&, const std::optional<std::string>&,
                      const std::string&) {
  return fail(std::string(kHelperUnsupported));
}

namespace {

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

json helper_service_status_payload(const HelperState& state, const HelperIpcSnapshot& snapshot) {
  // One answer is enough: a version without core details still counts as a working channel.
  const bool ipc = snapshot.core.has_value() || snapshot.version.has_value();
  HelperServiceReadiness readiness = HelperServiceReadiness::not_installed;
  if (state.installed) {
    // Checked from the weakest state up. Installed and running without an answer gives
    // running-no-ipc; a version alone raises that to ready.
    readiness = !state.running ? HelperServiceReadiness::installed_stopped
                : ipc          ? HelperServiceReadiness::ready
                               : HelperServiceReadiness::running_no_ipc;
  }
  json out = json::object();
  out["installed"] = state.installed;
  out["running"] = state.running;
  out["mode"] = "service";
  out["ipcAvailable"] = ipc;
  out["serviceReady"] = state.running && ipc;
  out["readiness"] = std::string(readiness_text(readiness));
  out["coreRunning"] = snapshot.core ? snapshot.core->running : false;
  out["corePid"] = snapshot.core ? or_null(snapshot.core->pid) : json(nullptr);
  out["version"] = or_null(snapshot.version);
  out["error"] = or_null(state.error);
  out["helperStatusError"] = or_null(snapshot.status_error);
  out["helperVersionError"] = or_null(snapshot.version_error);
  return out;
}

json unsupported_service_status_payload() {
  // The defaults give false for the flags and null for the optional values. Readiness would come
  // out as "not-installed", which is why it is replaced below along with the mode.
  json out = helper_service_status_payload(HelperState{}, HelperIpcSnapshot{});
  out["mode"] = "unsupported";
  out["readiness"] = std::string(readiness_text(HelperServiceReadiness::unsupported));
  return out;
}

bool should_start_core_by_service() { return false; }

VoidResult ensure_helper_service_current() { return fail(std::string(kWindowsServiceUnsupported)); }

}  // namespace quorvi::core::service
