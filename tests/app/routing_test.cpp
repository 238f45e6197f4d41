// The routing table: every method name the router knows, with its family, checked
// against the router's name test, and every name whose family has not landed run
// through the driver, which must answer the fallback. A family that lands flips its
// `landed` flag (and its served names get their own tests).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wiring/router.hpp"
#include "support/compat_driver.hpp"

using namespace quorvi::test;
using quorvi::wiring::router::Family;

namespace {

// Holds a second, hand-written copy of the router's table and compares the two, so that a name
// cannot move, vanish or appear on one side alone. One test walks the rows in step with the
// router's own list and asks the router about each name, then about a list of near misses. The
// other sends names that should reach no family through the driver and expects the fallback. Both
// read the same two tables, and the served helper decides which rows belong in the driver run.
struct FamilyRows {
  // Must equal the numeric value of the router's Family enumerator. The rows count from 1, which
  // leaves 0 free to mean "no family" in the negatives.
  int number;
  // Compared as text with the router's own module name, so a rename has to be made on both sides.
  std::string_view module;
  // Covers the whole family. While it is false, the family's names are expected to answer the
  // fallback, apart from those listed in kServedEarly.
  bool landed;
  // Exact spellings. Aliases such as getTheme and setTheme are separate methods, while pairs like
  // clear-logs and clearLogs are two names that each need an entry, since matching is by the full
  // text.
  std::vector<std::string_view> names;
};

// Runtime names served before their family's neighbours have all landed.
const std::set<std::string_view> kServedEarly = {"isMihomoRunning",    "getAppVersion",  "debugLog",
                                                 "setPreferredConfig", "saveLastConfig", "stopMihomo"};

// Built on the first call and kept for the rest of the run. Callers get a reference, so indexing
// it in a loop copies nothing, and the views in it point at string literals, which live as long as
// the program.
const std::vector<FamilyRows>& table() {
  // Row order is part of the check, because row i is compared with the router's family i. A new
  // family goes in at the router's position with its number, and the total in the first test grows
  // by its names. A dotted and a colon form are not always both present:
  // loopback.launchEnableLoopback has no colon twin, and the negatives below rely on that.
  static const std::vector<FamilyRows> rows = {
      {1,
       "converter",
       true,
       {
           "converter.addToConfig",
           "converter.convert",
           "converter.convertWithTemplate",
           "converter.createSubscription",
           "converter.deleteSubscription",
           "converter.fetchUrl",
           "converter.getSettings",
           "converter.getTemplate",
           "converter.getTemplates",
           "converter.listSubscriptions",
           "converter.parseProxies",
           "converter.saveSettings",
           "converter.serverStatus",
           "converter.startServer",
           "converter.stopServer",
           "converter:add-to-config",
           "converter:convert",
           "converter:convert-with-template",
           "converter:create-subscription",
           "converter:delete-subscription",
           "converter:fetch-url",
           "converter:get-settings",
           "converter:get-template",
           "converter:get-templates",
           "converter:list-subscriptions",
           "converter:parse-proxies",
           "converter:save-settings",
           "converter:server-status",
           "converter:start-server",
           "converter:stop-server",
       }},
      {2,
       "platform",
       true,
       {
           "appQuit",
           "clearCustomBackground",
           "closeWindow",
           "enterLightweightMode",
           "get-minimize-to-tray",
           "getAppearanceMode",
           "getAutoLaunchState",
           "getAutoStart",
           "getCustomBackground",
           "getIconDataURL",
           "getLightweightModeSettings",
           "getMinimizeToTray",
           "getPlatform",
           "getProxyStatus",
           "getSilentStart",
           "getSystemProxyStatus",
           "getTheme",
           "getThemeColor",
           "getWindowState",
           "hideWindow",
           "isDefaultProtocolClient",
           "isProtocolRegistered",
           "loadPage",
           "maximizeWindow",
           "minimizeWindow",
           "navigateTo",
           "quitApp",
           "registerProtocol",
           "removeAsDefaultProtocolClient",
           "selectBackgroundImage",
           "set-minimize-to-tray",
           "setAppearanceMode",
           "setAsDefaultProtocolClient",
           "setAutoLaunch",
           "setAutoStart",
           "setCustomBackground",
           "setLightweightModeSettings",
           "setMinimizeToTray",
           "setSilentStart",
           "setTheme",
           "setThemeColor",
           "showWindow",
           "supportsAdvancedBackdrop",
           "unregisterProtocol",
           "window-close",
           "window-hide",
           "window-minimize",
           "window-show",
           "window-toggle-maximize",
           "loopback.addExemption",
           "loopback.clearAll",
           "loopback.exemptAll",
           "loopback.getApps",
           "loopback.launchEnableLoopback",
           "loopback.openTool",
           "loopback.removeExemption",
           "loopback.saveConfig",
           "loopback.toolAvailable",
           "loopback:add-exemption",
           "loopback:clear-all",
           "loopback:exempt-all",
           "loopback:get-apps",
           "loopback:open-tool",
           "loopback:remove-exemption",
           "loopback:save-config",
           "loopback:tool-available",
       }},
      {3,
       "network_tools",
       true,
       {
           "checkConnectivity",
           "testMediaStreaming",
       }},
      {4,
       "proxy_icons",
       true,
       {
           "config-icon:clear-cache", "config-icon:get-cache-size", "config-icon:get-icon",
           "configIcon.clearCache",   "configIcon.getCacheSize",    "configIcon.getIcon",
           "proxy-icon:add-rule",     "proxy-icon:clear-cache",     "proxy-icon:delete-rule",
           "proxy-icon:get-config",   "proxy-icon:get-group-icon",  "proxy-icon:save-config",
           "proxy-icon:toggle-rule",  "proxy-icon:update-rule",     "proxyIcon.addRule",
           "proxyIcon.clearCache",    "proxyIcon.deleteRule",       "proxyIcon.getConfig",
           "proxyIcon.getGroupIcon",  "proxyIcon.saveConfig",       "proxyIcon.toggleRule",
           "proxyIcon.updateRule",
       }},
      {5,
       "dashboard_images",
       true,
       {
           "loadDashboardImage",
           "pickDashboardImage",
           "removeDashboardImage",
           "saveDashboardImage",
       }},
      {6,
       "proxy_entry",
       true,
       {
           "resolveProxyEntry",
       }},
      {7,
       "route_trace",
       true,
       {
           "prepareRouteTrace",
           "probeHop",
           "resolveRouteTarget",
       }},
      {8,
       "iperf",
       true,
       {
           "iperfCancel",
           "iperfDiscover",
           "iperfServerStart",
           "iperfServerStop",
           "iperfStart",
           "iperfStatus",
       }},
      {9,
       "speedtest",
       true,
       {
           "speedTestCancel",
           "speedTestStart",
           "speedTestStatus",
       }},
      {10,
       "telemetry",
       true,
       {
           "clear-logs",
           "clearLogs",
           "getLogs",
           "getTrafficByDate",
           "getTrafficMonth",
           "getTrafficToday",
           "getTrafficYear",
           "saveLogs",
           "traffic-history:get-by-date",
           "traffic-history:get-month",
           "traffic-history:get-today",
           "traffic-history:get-year",
       }},
      {11,
       "usage",
       true,
       {
           "usageClear",
           "usageGetSettings",
           "usageQuerySnapshot",
           "usageQueryWidget",
           "usageUpdateSettings",
       }},
      {12,
       "overrides",
       true,
       {
           "addOverride",
           "deleteOverride",
           "getOverrideFileContent",
           "getOverrides",
           "override:addItem",
           "override:deleteItem",
           "override:getFileContent",
           "override:getItems",
           "override:reorderItems",
           "override:updateFileContent",
           "override:updateItem",
           "override:updateRemoteItem",
           "reorderOverrides",
           "updateOverride",
           "updateOverrideFileContent",
           "updateRemoteOverride",
       }},
      {13,
       "ai_proxy",
       true,
       {
           "aiProxyFetch",
           "aiProxyStreamAbort",
           "aiProxyStreamStart",
       }},
      {14,
       "mihomo_controller",
       true,
       {
           "closeAllConnections",  "closeConnection",     "fetchConnectionsInfo",
           "fetchWithProxy",       "get-proxy-providers", "get-rule-providers",
           "getApiConfig",         "getProxies",          "getProxyProviders",
           "getRuleProviders",     "getRuntimeConfig",    "getTrafficStats",
           "notifyNodeChanged",    "proxyFetch",          "requestMihomoAPI",
           "selectGroupNode",      "selectNode",          "switchNode",
           "testAllNodes",         "testNodeDelay",       "update-proxy-provider",
           "update-rule-provider", "updateProxyProvider", "updateRuleProvider",
       }},
      {15,
       "lan_backup",
       true,
       {
           "backupLanDiscover",
           "backupLanRestoreReceived",
           "backupLanSend",
           "backupLanStartReceiver",
           "backupLanStatus",
           "backupLanStopReceiver",
       }},
      {16,
       "backup",
       true,
       {
           "backup-create-local",
           "backup-restore-local",
           "backup-webdav-delete",
           "backup-webdav-download",
           "backup-webdav-get-config",
           "backup-webdav-list",
           "backup-webdav-save-config",
           "backup-webdav-test",
           "backup-webdav-upload",
           "backupCreateLocal",
           "backupRestoreLocal",
           "backupWebDAVDelete",
           "backupWebDAVDownload",
           "backupWebDAVGetConfig",
           "backupWebDAVList",
           "backupWebDAVSaveConfig",
           "backupWebDAVTest",
           "backupWebDAVUpload",
       }},
      {17,
       "tun_service",
       true,
       {
           "checkCorePermission", "checkElevateTask",    "deleteElevateTask",   "getProxyConfig",
           "getProxySettings",    "getTunConfig",        "getTunElevationMode", "getTunServiceStatus",
           "getTunStatus",        "grantTunPermissions", "installTunService",   "revokeCorePermission",
           "saveProxySettings",   "saveTunConfig",       "serviceInstall",      "serviceIsRunning",
           "serviceUninstall",    "setTunElevationMode", "startTunService",     "stopTunService",
           "toggleSystemProxy",   "toggleTunMode",       "uninstallTunService",
       }},
      {18,
       "subscription_commands",
       true,
       {
           "deleteSubscription",
           "editSubscription",
           "fetchSubscription",
           "getSubscriptionOverrides",
           "getSubscriptionUpdateInterval",
           "getSubscriptionUrl",
           "getSubscriptions",
           "refreshSubscription",
           "saveSubscription",
           "saveSubscriptionOrder",
           "setSubscriptionOverrides",
           "setSubscriptionUpdateInterval",
           "update-subscription",
           "updateSubscription",
       }},
      {19,
       "core_commands",
       true,
       {
           "core:check-update",
           "core:clear-version-cache",
           "core:delete-core",
           "core:download-core",
           "core:download-specific-version",
           "core:get-available-versions",
           "core:get-current-config",
           "core:get-installed-cores",
           "core:get-runtime-state",
           "core:set-custom-path",
           "core:switch-core",
           "coreCheckUpdate",
           "coreClearVersionCache",
           "coreDeleteCore",
           "coreDownloadCore",
           "coreDownloadSpecificVersion",
           "coreGetAvailableVersions",
           "coreGetCurrentConfig",
           "coreGetInstalledCores",
           "coreGetRuntimeState",
           "coreSetCustomPath",
           "coreSwitchCore",
           "getKernelPath",
           "resetKernelPath",
           "selectKernelExecutable",
       }},
      {20,
       "settings_commands",
       true,
       {
           "get-collapsed-groups",
           "get-favorite-nodes",
           "getCollapsedGroups",
           "getFavoriteNodes",
           "getSetting",
           "save-collapsed-groups",
           "save-favorite-nodes",
           "saveCollapsedGroups",
           "saveFavoriteNodes",
           "saveUASettings",
           "setSetting",
       }},
      {21,
       "open_commands",
       true,
       {
           "open-tools-app",
           "openExternal",
           "openFile",
           "openFileInDefaultApp",
           "openFileLocation",
           "openToolsApp",
           "readLocalTextFile",
       }},
      {22,
       "config_commands",
       true,
       {
           "editConfigAtomic",    "getConfigOrder",    "getCurrentConfigName",  "getDnsConfig",    "getKernelConfig",
           "getProvidersConfig",  "getProxiesConfig",  "getProxyGroupsConfig",  "getProxyNodes",   "getRulesConfig",
           "getSnifferConfig",    "readConfigFile",    "saveDnsConfig",         "saveHostsConfig", "saveKernelConfig",
           "saveProvidersConfig", "saveProxiesConfig", "saveProxyGroupsConfig", "saveRulesConfig", "saveSnifferConfig",
           "validateConfig",      "writeConfigFile",
       }},
      {23,
       "runtime_commands",
       true,
       {
           "debugLog",
           "getActiveConfig",
           "getAppVersion",
           "isMihomoRunning",
           "reload-mihomo-config",
           "reloadMihomoConfig",
           "restart-service",
           "restartService",
           "saveLastConfig",
           "setPreferredConfig",
           "startMihomo",
           "stopMihomo",
       }},
  };
  return rows;
}

// A name that no family serves, paired with the family that still claims it, if there is one.
// Claiming can go by prefix alone, so the two questions have different answers for these names.
struct Negative {
  // Taken byte for byte; leading and trailing spaces are part of the case.
  std::string_view name;
  int family;  // 0: claimed by none
};

// Two groups. The first eight are claimed by none: a bare family word without its separator, a
// real name with a space added or its case changed, an unknown name and the empty one. The other
// ten carry a family's prefix, so they are claimed but not served. Among them converter.conver is
// converter.convert cut short by one letter, which would pass if names were matched by their
// beginning, and converter.Convert differs only in case.
const Negative kNegatives[] = {
    {"", 0},
    {"converter", 0},
    {" getSetting", 0},
    {"getSetting ", 0},
    {"GetSetting", 0},
    {"noSuchMethod", 0},
    {"loopback", 0},
    {"proxyIcon", 0},
    {"converter.nope", 1},
    {"converter:", 1},
    {"converter.Convert", 1},
    {"converter.conver", 1},
    {"loopback:zz", 2},
    {"loopback.", 2},
    {"loopback:launch-enable-loopback", 2},
    {"proxyIcon.", 4},
    {"proxyIcon.getCacheSize", 4},
    {"config-icon:x", 4},
};

// A landed family settles it for all its names; otherwise the name must be in the early set. With
// landed false, debugLog would still count as served, while startMihomo would not.
bool served(const FamilyRows& f, std::string_view name) { return f.landed || kServedEarly.contains(name); }

}  // namespace

// Checks the tables in both directions. The loop shows that each name listed here is known to the
// router under the right family, and the size comparison shows that the router lists no more than
// that. The negatives then cover names outside both lists.
TEST(Routing, EveryNameIsClaimedByItsFamilyInOrder) {
  std::size_t total = 0;
  // Shared by all rows, so a name listed under two families is caught as well as one repeated
  // within a family.
  std::set<std::string_view> seen;
  const auto families = quorvi::wiring::router::families();
  // Fatal, because the loop uses one index for both lists and would read past the end of a shorter
  // router list.
  ASSERT_EQ(families.size(), table().size());
  for (std::size_t i = 0; i < table().size(); ++i) {
    const auto& rows = table()[i];
    const auto& info = families[i];
    // Pins enumerator value and position together: two families swapped in the router fail here
    // even if their names are right.
    EXPECT_EQ(static_cast<int>(info.family), rows.number);
    EXPECT_EQ(info.module, rows.module);
    // Catches a name added to the router alone, which the loop below never asks about. A 31st
    // converter name there gives 31 against 30.
    EXPECT_EQ(info.names.size(), rows.names.size()) << rows.module;
    for (auto name : rows.names) {
      ++total;
      // insert reports false in second when the name was already present. The check does not stop
      // the test, so one run lists all duplicates.
      EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
      const auto claimed = quorvi::wiring::router::claiming_family(name);
      // Fatal, since the lines below dereference the optional and an empty one must not be read.
      ASSERT_TRUE(claimed.has_value()) << name;
      EXPECT_EQ(static_cast<int>(*claimed), rows.number) << name;
      // Asked separately from the claim. A prefixed name is claimed even when it is misspelt, so
      // only this call shows that the full name is known to its family.
      EXPECT_TRUE(quorvi::wiring::router::serves(*claimed, name)) << name;
    }
  }
  // A fixed count guards against dropping the same name from both tables, which would leave all
  // the comparisons above in agreement. The families add up to it in order: 30 converter names and
  // 66 platform names make 96, the next two bring it to 120, and the last twelve runtime names
  // lift 323 to 335. Adding or removing a method means changing it on purpose.
  EXPECT_EQ(total, 335u);
  for (const auto& n : kNegatives) {
    const auto claimed = quorvi::wiring::router::claiming_family(n.name);
    // An empty claim becomes 0, so unclaimed and claimed negatives share one comparison. The
    // quotes in the message make the empty name and stray spaces visible.
    EXPECT_EQ(claimed ? static_cast<int>(*claimed) : 0, n.family) << "'" << n.name << "'";
    // Unclaimed names have no family to ask, and the optional must not be dereferenced for them.
    if (claimed) {
      // "converter.nope" shows the split: family 1 claims it, so it gets that family's error and
      // not the fallback, yet the family must not say it serves it.
      EXPECT_FALSE(quorvi::wiring::router::serves(*claimed, n.name)) << n.name;
    }
  }
}

// Runs the real driver rather than asking the router, so it checks the reply a caller sees. With
// each family marked landed, the cases are the eight negatives with family 0; setting a row's flag
// to false adds its names, less the early ones.
TEST(Routing, NamesOfFamiliesNotLandedAnswerTheFallback) {
  std::vector<LineCase> cases;
  for (const auto& rows : table()) {
    for (auto name : rows.names) {
      // Sent with empty args, because the fallback depends on the name alone.
      if (!served(rows, name)) cases.push_back({method_line(name, "[]"), fallback_line(name)});
    }
  }
  for (const auto& n : kNegatives) {
    // Negatives with a family are left out, since their prefix leads to the family's own error:
    // "loopback:zz" answers with an err, not with the fallback.
    if (n.family == 0) cases.push_back({method_line(n.name, "[]"), fallback_line(n.name)});
  }
  // All cases go in one call, after both loops have filled the list.
  expect_lines(cases);
}
