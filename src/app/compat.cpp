#include "app/compat.hpp"

#include <array>
#include <exception>
#include <unordered_map>
#include <utility>

#include "ai/ai_proxy.hpp"
#include "runconf/config_commands.hpp"
#include "converter/methods.hpp"
#include "controller/mihomo_controller.hpp"
#include "runconf/overrides_commands.hpp"
#include "core/runtime_commands.hpp"
#include "app/services.hpp"
#include "desktop/settings_commands.hpp"
#include "profiles/subscription_commands.hpp"
#include "base/text_format.hpp"
#include "core/tun_service.hpp"

namespace quorvi::app::compat {

using nlohmann::json;

// --- The request -------------------------------------------------------------------

Result<CompatRequest> read_request(const json& arguments) {
  const json* value = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find(kRequestKey); it != arguments.end()) value = &*it;
  }
  if (!value) return fail(missing_key_text(kCommandName, kRequestKey));
  const auto invalid = [](const std::string& reason) { return fail(invalid_args_text(kRequestKey, kCommandName, reason)); };

  CompatRequest out;
  if (value->is_object()) {
    // Members in key (byte) order, as a field-by-field reader meets them: `args` is
    // judged before `method`; other members are skipped.
    bool have_method = false;
    for (const auto& [key, member] : value->items()) {
      if (key == "args") {
        if (!member.is_array()) return invalid(invalid_type_text(member, "a sequence"));
        out.args = member;
      } else if (key == "method") {
        if (!member.is_string()) return invalid(invalid_type_text(member, "a string"));
        out.method = member.get<std::string>();
        have_method = true;
      }
    }
    if (!have_method) return invalid("missing field `method`");
    return out;
  }
  if (value->is_array()) {
    // Elements in order: each element's type is judged before the array's length.
    const auto& items = *value;
    if (items.empty()) return invalid("invalid length 0, expected struct CompatRequest with 2 elements");
    if (!items[0].is_string()) return invalid(invalid_type_text(items[0], "a string"));
    out.method = items[0].get<std::string>();
    if (items.size() >= 2) {
      if (!items[1].is_array()) return invalid(invalid_type_text(items[1], "a sequence"));
      out.args = items[1];
    }
    if (items.size() > 2) {
      return invalid(format_text("invalid length {}, expected fewer elements in array", items.size()));
    }
    return out;
  }
  return invalid(invalid_type_text(*value, "struct CompatRequest"));
}

json unsupported(std::string_view method) {
  json reply = json::object();
  reply["error"] = format_text("{} is not implemented in the Brask runtime yet", method);
  reply["success"] = false;
  return reply;
}

json success(json value) {
  if (value.is_object()) {
    if (!value.contains("success")) value["success"] = true;
    return value;
  }
  json out = json::object();
  out["success"] = true;
  out["value"] = std::move(value);
  return out;
}

json default_skipped_reload() { return json{{"reason", "not-requested"}, {"reloaded", false}, {"skipped", true}}; }

json CompatOutcome::into_response(std::optional<json> report) const {
  if (kind == Kind::Reply) return value;
  json r = report ? std::move(*report) : default_skipped_reload();
  if (kind == Kind::ReloadWithValue && value.is_object()) {
    json out = value;
    out["runtimeReload"] = std::move(r);
    return out;
  }
  return success(json{{"runtimeReload", std::move(r)}});
}

// --- The families ------------------------------------------------------------------

namespace {

// Every name each family serves, sorted by bytes.
constexpr std::string_view kConverterNames[] = {
    "converter.addToConfig", "converter.convert", "converter.convertWithTemplate",
    "converter.createSubscription", "converter.deleteSubscription", "converter.fetchUrl",
    "converter.getSettings", "converter.getTemplate", "converter.getTemplates", "converter.listSubscriptions",
    "converter.parseProxies", "converter.saveSettings", "converter.serverStatus", "converter.startServer",
    "converter.stopServer", "converter:add-to-config", "converter:convert", "converter:convert-with-template",
    "converter:create-subscription", "converter:delete-subscription", "converter:fetch-url",
    "converter:get-settings", "converter:get-template", "converter:get-templates",
    "converter:list-subscriptions", "converter:parse-proxies", "converter:save-settings",
    "converter:server-status", "converter:start-server", "converter:stop-server",
};
constexpr std::string_view kPlatformNames[] = {
    "appQuit", "clearCustomBackground", "closeWindow", "enterLightweightMode", "get-minimize-to-tray",
    "getAppearanceMode", "getAutoLaunchState", "getAutoStart", "getCustomBackground", "getIconDataURL",
    "getLightweightModeSettings", "getMinimizeToTray", "getPlatform", "getProxyStatus", "getSilentStart",
    "getSystemProxyStatus", "getTheme", "getThemeColor", "getWindowState", "hideWindow",
    "isDefaultProtocolClient", "isProtocolRegistered", "loadPage", "loopback.addExemption",
    "loopback.clearAll", "loopback.exemptAll", "loopback.getApps", "loopback.launchEnableLoopback",
    "loopback.openTool", "loopback.removeExemption", "loopback.saveConfig", "loopback.toolAvailable",
    "loopback:add-exemption", "loopback:clear-all", "loopback:exempt-all", "loopback:get-apps",
    "loopback:open-tool", "loopback:remove-exemption", "loopback:save-config", "loopback:tool-available",
    "maximizeWindow", "minimizeWindow", "navigateTo", "quitApp", "registerProtocol",
    "removeAsDefaultProtocolClient", "selectBackgroundImage", "set-minimize-to-tray", "setAppearanceMode",
    "setAsDefaultProtocolClient", "setAutoLaunch", "setAutoStart", "setCustomBackground",
    "setLightweightModeSettings", "setMinimizeToTray", "setSilentStart", "setTheme", "setThemeColor",
    "showWindow", "supportsAdvancedBackdrop", "unregisterProtocol", "window-close", "window-hide",
    "window-minimize", "window-show", "window-toggle-maximize",
};
constexpr std::string_view kNetworkToolsNames[] = {
    "checkConnectivity", "testMediaStreaming",
};
constexpr std::string_view kProxyIconsNames[] = {
    "config-icon:clear-cache", "config-icon:get-cache-size", "config-icon:get-icon", "configIcon.clearCache",
    "configIcon.getCacheSize", "configIcon.getIcon", "proxy-icon:add-rule", "proxy-icon:clear-cache",
    "proxy-icon:delete-rule", "proxy-icon:get-config", "proxy-icon:get-group-icon", "proxy-icon:save-config",
    "proxy-icon:toggle-rule", "proxy-icon:update-rule", "proxyIcon.addRule", "proxyIcon.clearCache",
    "proxyIcon.deleteRule", "proxyIcon.getConfig", "proxyIcon.getGroupIcon", "proxyIcon.saveConfig",
    "proxyIcon.toggleRule", "proxyIcon.updateRule",
};
constexpr std::string_view kDashboardImagesNames[] = {
    "loadDashboardImage", "pickDashboardImage", "removeDashboardImage", "saveDashboardImage",
};
constexpr std::string_view kProxyEntryNames[] = {
    "resolveProxyEntry",
};
constexpr std::string_view kRouteTraceNames[] = {
    "prepareRouteTrace", "probeHop", "resolveRouteTarget",
};
constexpr std::string_view kIperfNames[] = {
    "iperfCancel", "iperfDiscover", "iperfServerStart", "iperfServerStop", "iperfStart", "iperfStatus",
};
constexpr std::string_view kSpeedtestNames[] = {
    "speedTestCancel", "speedTestStart", "speedTestStatus",
};
constexpr std::string_view kTelemetryNames[] = {
    "clear-logs", "clearLogs", "getLogs", "getTrafficByDate", "getTrafficMonth", "getTrafficToday",
    "getTrafficYear", "saveLogs", "traffic-history:get-by-date", "traffic-history:get-month",
    "traffic-history:get-today", "traffic-history:get-year",
};
constexpr std::string_view kUsageNames[] = {
    "usageClear", "usageGetSettings", "usageQuerySnapshot", "usageQueryWidget", "usageUpdateSettings",
};
constexpr std::string_view kOverridesNames[] = {
    "addOverride", "deleteOverride", "getOverrideFileContent", "getOverrides", "override:addItem",
    "override:deleteItem", "override:getFileContent", "override:getItems", "override:reorderItems",
    "override:updateFileContent", "override:updateItem", "override:updateRemoteItem", "reorderOverrides",
    "updateOverride", "updateOverrideFileContent", "updateRemoteOverride",
};
constexpr std::string_view kAiProxyNames[] = {
    "aiProxyFetch", "aiProxyStreamAbort", "aiProxyStreamStart",
};
constexpr std::string_view kMihomoControllerNames[] = {
    "closeAllConnections", "closeConnection", "fetchConnectionsInfo", "fetchWithProxy", "get-proxy-providers",
    "get-rule-providers", "getApiConfig", "getProxies", "getProxyProviders", "getRuleProviders",
    "getRuntimeConfig", "getTrafficStats", "notifyNodeChanged", "proxyFetch", "requestMihomoAPI",
    "selectGroupNode", "selectNode", "switchNode", "testAllNodes", "testNodeDelay", "update-proxy-provider",
    "update-rule-provider", "updateProxyProvider", "updateRuleProvider",
};
constexpr std::string_view kLanBackupNames[] = {
    "backupLanDiscover", "backupLanRestoreReceived", "backupLanSend", "backupLanStartReceiver",
    "backupLanStatus", "backupLanStopReceiver",
};
constexpr std::string_view kBackupNames[] = {
    "backup-create-local", "backup-restore-local", "backup-webdav-delete", "backup-webdav-download",
    "backup-webdav-get-config", "backup-webdav-list", "backup-webdav-save-config", "backup-webdav-test",
    "backup-webdav-upload", "backupCreateLocal", "backupRestoreLocal", "backupWebDAVDelete",
    "backupWebDAVDownload", "backupWebDAVGetConfig", "backupWebDAVList", "backupWebDAVSaveConfig",
    "backupWebDAVTest", "backupWebDAVUpload",
};
constexpr std::string_view kTunServiceNames[] = {
    "checkCorePermission", "checkElevateTask", "deleteElevateTask", "getProxyConfig", "getProxySettings",
    "getTunConfig", "getTunElevationMode", "getTunServiceStatus", "getTunStatus", "grantTunPermissions",
    "installTunService", "revokeCorePermission", "saveProxySettings", "saveTunConfig", "serviceInstall",
    "serviceIsRunning", "serviceUninstall", "setTunElevationMode", "startTunService", "stopTunService",
    "toggleSystemProxy", "toggleTunMode", "uninstallTunService",
};
constexpr std::string_view kSubscriptionCommandsNames[] = {
    "deleteSubscription", "editSubscription", "fetchSubscription", "getSubscriptionOverrides",
    "getSubscriptionUpdateInterval", "getSubscriptionUrl", "getSubscriptions", "refreshSubscription",
    "saveSubscription", "saveSubscriptionOrder", "setSubscriptionOverrides", "setSubscriptionUpdateInterval",
    "update-subscription", "updateSubscription",
};
constexpr std::string_view kCoreCommandsNames[] = {
    "core:check-update", "core:clear-version-cache", "core:delete-core", "core:download-core",
    "core:download-specific-version", "core:get-available-versions", "core:get-current-config",
    "core:get-installed-cores", "core:get-runtime-state", "core:set-custom-path", "core:switch-core",
    "coreCheckUpdate", "coreClearVersionCache", "coreDeleteCore", "coreDownloadCore",
    "coreDownloadSpecificVersion", "coreGetAvailableVersions", "coreGetCurrentConfig",
    "coreGetInstalledCores", "coreGetRuntimeState", "coreSetCustomPath", "coreSwitchCore", "getKernelPath",
    "resetKernelPath", "selectKernelExecutable",
};
constexpr std::string_view kSettingsCommandsNames[] = {
    "get-collapsed-groups", "get-favorite-nodes", "getCollapsedGroups", "getFavoriteNodes", "getSetting",
    "save-collapsed-groups", "save-favorite-nodes", "saveCollapsedGroups", "saveFavoriteNodes",
    "saveUASettings", "setSetting",
};
constexpr std::string_view kOpenCommandsNames[] = {
    "open-tools-app", "openExternal", "openFile", "openFileInDefaultApp", "openFileLocation", "openToolsApp",
    "readLocalTextFile",
};
constexpr std::string_view kConfigCommandsNames[] = {
    "editConfigAtomic", "getConfigOrder", "getCurrentConfigName", "getDnsConfig", "getKernelConfig",
    "getProvidersConfig", "getProxiesConfig", "getProxyGroupsConfig", "getProxyNodes", "getRulesConfig",
    "getSnifferConfig", "readConfigFile", "saveDnsConfig", "saveHostsConfig", "saveKernelConfig",
    "saveProvidersConfig", "saveProxiesConfig", "saveProxyGroupsConfig", "saveRulesConfig",
    "saveSnifferConfig", "validateConfig", "writeConfigFile",
};
constexpr std::string_view kRuntimeCommandsNames[] = {
    "debugLog", "getActiveConfig", "getAppVersion", "isMihomoRunning", "reload-mihomo-config",
    "reloadMihomoConfig", "restart-service", "restartService", "saveLastConfig", "setPreferredConfig",
    "startMihomo", "stopMihomo",
};

constexpr std::string_view kConverterPrefixes[] = {"converter.", "converter:"};
constexpr std::string_view kLoopbackPrefixes[] = {"loopback.", "loopback:"};
constexpr std::string_view kProxyIconPrefixes[] = {"proxyIcon.", "proxy-icon:", "configIcon.", "config-icon:"};

constexpr FamilyInfo kFamilies[kFamilyCount] = {
    {Family::converter, "converter", kConverterNames, kConverterPrefixes, "Unsupported converter method: "},
    {Family::platform, "platform", kPlatformNames, kLoopbackPrefixes, "Unsupported loopback method: "},
    {Family::network_tools, "network_tools", kNetworkToolsNames, {}, {}},
    {Family::proxy_icons, "proxy_icons", kProxyIconsNames, kProxyIconPrefixes, "Unsupported proxy icon method: "},
    {Family::dashboard_images, "dashboard_images", kDashboardImagesNames, {}, {}},
    {Family::proxy_entry, "proxy_entry", kProxyEntryNames, {}, {}},
    {Family::route_trace, "route_trace", kRouteTraceNames, {}, {}},
    {Family::iperf, "iperf", kIperfNames, {}, {}},
    {Family::speedtest, "speedtest", kSpeedtestNames, {}, {}},
    {Family::telemetry, "telemetry", kTelemetryNames, {}, {}},
    {Family::usage, "usage", kUsageNames, {}, {}},
    {Family::overrides, "overrides", kOverridesNames, {}, {}},
    {Family::ai_proxy, "ai_proxy", kAiProxyNames, {}, {}},
    {Family::mihomo_controller, "mihomo_controller", kMihomoControllerNames, {}, {}},
    {Family::lan_backup, "lan_backup", kLanBackupNames, {}, {}},
    {Family::backup, "backup", kBackupNames, {}, {}},
    {Family::tun_service, "tun_service", kTunServiceNames, {}, {}},
    {Family::subscription_commands, "subscription_commands", kSubscriptionCommandsNames, {}, {}},
    {Family::core_commands, "core_commands", kCoreCommandsNames, {}, {}},
    {Family::settings_commands, "settings_commands", kSettingsCommandsNames, {}, {}},
    {Family::open_commands, "open_commands", kOpenCommandsNames, {}, {}},
    {Family::config_commands, "config_commands", kConfigCommandsNames, {}, {}},
    {Family::runtime_commands, "runtime_commands", kRuntimeCommandsNames, {}, {}},
};

int index_of(Family family) { return static_cast<int>(family) - 1; }

bool has_prefix(std::span<const std::string_view> prefixes, std::string_view method) {
  for (auto p : prefixes) {
    if (method.starts_with(p)) return true;
  }
  return false;
}

// Name → family for every exact name (names are unique across families).
const std::unordered_map<std::string_view, Family>& exact_names() {
  static const auto map = [] {
    std::unordered_map<std::string_view, Family> m;
    for (const auto& f : kFamilies) {
      for (auto name : f.names) m.emplace(name, f.family);
    }
    return m;
  }();
  return map;
}

}  // namespace

std::span<const FamilyInfo> families() { return kFamilies; }

const FamilyInfo& family_info(Family family) { return kFamilies[index_of(family)]; }

std::optional<Family> claiming_family(std::string_view method) {
  // The fixed order: converter prefixes; platform prefixes and names; network tools;
  // icon prefixes; then the exact names of families 5 to 23.
  if (has_prefix(kConverterPrefixes, method)) return Family::converter;
  if (has_prefix(kLoopbackPrefixes, method)) return Family::platform;
  const auto& exact = exact_names();
  const auto it = exact.find(method);
  if (it != exact.end() && index_of(it->second) < index_of(Family::proxy_icons)) return it->second;
  if (has_prefix(kProxyIconPrefixes, method)) return Family::proxy_icons;
  if (it != exact.end()) return it->second;
  return std::nullopt;
}

bool serves(Family family, std::string_view method) {
  const auto& exact = exact_names();
  const auto it = exact.find(method);
  return it != exact.end() && it->second == family;
}

// --- Handlers: one line per landed family ------------------------------------------

FamilyHandler family_handler(Family family) {
  switch (family) {
    case Family::converter: return converter::compat_entry;
    case Family::settings_commands: return desktop::settings_commands::compat_entry;
    case Family::config_commands: return runconf::config_commands::compat_entry;
    case Family::runtime_commands: return core::runtime_commands::compat_entry;
    case Family::ai_proxy: return ai::ai_proxy::compat_entry;
    case Family::mihomo_controller: return controller::mihomo_controller::compat_entry;
    case Family::subscription_commands: return profiles::subscription_commands::compat_entry;
    case Family::tun_service: return core::tun_service::dispatch_compat_call;
    default: return {};
  }
}

OverridesHandler overrides_handler() { return runconf::overrides_commands::compat_entry; }

// --- Routing -----------------------------------------------------------------------

Task<Result<Reply>> handle_compat_call(App& app, std::string window, AppState& state, CompatRequest request) {
  const auto family = claiming_family(request.method);
  if (!family) co_return Reply(unsupported(request.method));
  const FamilyInfo& info = family_info(*family);
  if (!info.prefixes.empty() && !serves(*family, request.method)) {
    co_return fail(std::string(info.unknown_prefix_error) + request.method);
  }

  CompatCall call{app, state, std::move(window), std::move(request.method), std::move(request.args)};
  std::string escaped;
  try {
    if (*family == Family::overrides) {
      const OverridesHandler handler = overrides_handler();
      if (!handler) co_return Reply(unsupported(call.method));
      auto outcome = co_await handler(call);
      if (!outcome) co_return fail(std::move(outcome.error()));
      std::optional<json> report;
      if (outcome->kind != CompatOutcome::Kind::Reply) {
        const auto& refresh = services(app).core.refresh_active_config_after_override;
        if (refresh) report = co_await refresh(app, state);
      }
      co_return Reply(outcome->into_response(std::move(report)));
    }
    const FamilyHandler handler = family_handler(*family);
    if (!handler) co_return Reply(unsupported(call.method));
    co_return co_await handler(call);
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }
  co_return fail(format_text("{} failed: {}", call.method, escaped));
}

void register_command(App& app) {
  app.register_command(std::string(kCommandName), [](App& app, Invocation invocation) -> Task<Result<Reply>> {
    AppState& state = app_state(app);
    auto request = read_request(invocation.args);
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await handle_compat_call(app, std::move(invocation.window), state, std::move(*request));
  });
}

}  // namespace quorvi::app::compat
