// The bridge object's vocabulary as the pages rely on it, kept apart from the script so
// that a missing or misspelt member shows up as a difference.
export const PASS_THROUGH = `
startMihomo stopMihomo restartService reloadMihomoConfig setPreferredConfig saveLastConfig
getSetting setSetting getFavoriteNodes saveFavoriteNodes getCollapsedGroups saveCollapsedGroups
saveUASettings getTrafficStats getProxies closeConnection closeAllConnections notifyNodeChanged
testAllNodes selectNode selectGroupNode switchNode testNodeDelay getRuntimeConfig
getProxyProviders updateProxyProvider getRuleProviders updateRuleProvider resolveProxyEntry
getTheme setTheme getThemeColor setThemeColor getWindowState minimizeWindow maximizeWindow
closeWindow showWindow hideWindow quitApp openExternal openToolsApp setAsDefaultProtocolClient
isDefaultProtocolClient removeAsDefaultProtocolClient registerProtocol isProtocolRegistered
unregisterProtocol supportsAdvancedBackdrop getAppearanceMode setAppearanceMode
selectBackgroundImage setCustomBackground getCustomBackground clearCustomBackground
getSystemProxyStatus setAutoLaunch setAutoStart getSilentStart setSilentStart
getLightweightModeSettings setLightweightModeSettings enterLightweightMode pickDashboardImage
saveDashboardImage loadDashboardImage removeDashboardImage openFile openFileLocation
openFileInDefaultApp fetchSubscription saveSubscription updateSubscription deleteSubscription
refreshSubscription getSubscriptionUrl editSubscription saveSubscriptionOrder
getSubscriptionOverrides setSubscriptionOverrides getSubscriptionUpdateInterval
setSubscriptionUpdateInterval getKernelConfig saveKernelConfig getDnsConfig saveDnsConfig
saveHostsConfig getSnifferConfig saveSnifferConfig getProxyGroupsConfig saveProxyGroupsConfig
getRulesConfig saveRulesConfig getProvidersConfig saveProvidersConfig getProxiesConfig
saveProxiesConfig writeConfigFile getProxyNodes getCurrentConfigName addOverride updateOverride
deleteOverride getOverrideFileContent updateOverrideFileContent updateRemoteOverride
reorderOverrides readConfigFile validateConfig editConfigAtomic toggleSystemProxy toggleTunMode
getProxySettings saveProxySettings getProxyConfig deleteElevateTask grantTunPermissions
checkCorePermission revokeCorePermission serviceIsRunning serviceInstall serviceUninstall
getTunConfig saveTunConfig getTunElevationMode setTunElevationMode getTunServiceStatus
installTunService uninstallTunService startTunService stopTunService getKernelPath
selectKernelExecutable resetKernelPath coreGetCurrentConfig coreGetRuntimeState
coreGetInstalledCores coreCheckUpdate coreDownloadCore coreGetAvailableVersions
coreClearVersionCache coreDownloadSpecificVersion coreSwitchCore coreDeleteCore
coreSetCustomPath getTrafficToday getTrafficMonth getTrafficYear getTrafficByDate saveLogs
clearLogs usageQuerySnapshot usageQueryWidget usageGetSettings usageUpdateSettings usageClear
backupCreateLocal backupRestoreLocal backupWebDAVTest backupWebDAVUpload backupWebDAVDownload
backupWebDAVList backupWebDAVDelete backupWebDAVSaveConfig backupWebDAVGetConfig
backupLanDiscover backupLanStartReceiver backupLanStatus backupLanStopReceiver backupLanSend
backupLanRestoreReceived testMediaStreaming checkConnectivity prepareRouteTrace
resolveRouteTarget probeHop speedTestStart speedTestStatus speedTestCancel iperfServerStart
iperfServerStop iperfStatus iperfDiscover iperfStart iperfCancel aiProxyFetch
aiProxyStreamStart aiProxyStreamAbort
`.split(/\s+/).filter(Boolean);

export const WITH_DEFAULT: Record<string, unknown> = {
  getAppVersion: '0.3.0',
  getPlatform: 'linux', // jsdom's user agent names Linux
  getSubscriptions: [],
  getOverrides: [],
  getActiveConfig: null,
  getProxyStatus: false,
  getTunStatus: false,
  isMihomoRunning: false,
  getLogs: [],
  getApiConfig: {
    success: true,
    controllerHost: null,
    controllerPort: null,
    secret: '',
    controllerMode: 'ipc',
    socketPath: null,
    socketArg: null,
    httpFallback: false,
    'external-controller': null,
  },
  getConfigOrder: { success: true, data: { proxyGroups: [] } },
  fetchConnectionsInfo: { activeConnections: 0, currentNode: '', downloadTotal: 0, uploadTotal: 0 },
  getIconDataURL: null,
  getAutoLaunchState: false,
  getAutoStart: false,
  checkElevateTask: false,
  readLocalTextFile: { success: false, error: 'readLocalTextFile unavailable' },
};

export const WRAPPED = ['requestMihomoAPI', 'proxyFetch', 'fetchWithProxy'];

export const NAMESPACES: Record<string, string[]> = {
  configIcon: ['getIcon', 'clearCache', 'getCacheSize'],
  proxyIcon: ['getConfig', 'saveConfig', 'addRule', 'updateRule', 'deleteRule', 'toggleRule', 'clearCache', 'getGroupIcon'],
  loopback: ['getApps', 'saveConfig', 'addExemption', 'removeExemption', 'exemptAll', 'clearAll', 'openTool',
    'toolAvailable', 'launchEnableLoopback'],
  converter: ['startServer', 'stopServer', 'serverStatus', 'getTemplates', 'parseProxies', 'fetchUrl',
    'convertWithTemplate', 'convert', 'createSubscription', 'deleteSubscription', 'listSubscriptions', 'addToConfig',
    'getTemplate', 'getSettings', 'saveSettings'],
};

// member -> back-end event (onImportSubscription goes through the import bridge)
export const EVENTS: Record<string, string> = {
  onAiProxyStreamChunk: 'ai-proxy-stream-chunk',
  onAiProxyStreamEnd: 'ai-proxy-stream-end',
  onAiProxyStreamError: 'ai-proxy-stream-error',
  onThemeChanged: 'theme-changed',
  onThemeColorChanged: 'theme-color-changed',
  onAppearanceModeChanged: 'appearance-mode-changed',
  onCustomBackgroundApply: 'apply-custom-background',
  onClearCustomBackground: 'clear-custom-background',
  onTrayAction: 'tray-action',
  onTunStatus: 'tun-status',
  onCoreDownloadProgress: 'core:download-progress',
  onActiveConfigChanged: 'active-config-changed',
  onBackupUploadProgress: 'backup-upload-progress',
  onBackupDownloadProgress: 'backup-download-progress',
  onWindowStateChanged: 'window-state-changed',
  onMihomoLog: 'mihomo-log',
  onMihomoLogs: 'mihomo-logs',
  onMihomoError: 'mihomo-error',
  onMihomoStartFailed: 'mihomo-start-failed',
  onMihomoStopped: 'mihomo-stopped',
  onProxyStatus: 'proxy-status',
  onTrafficUpdate: 'traffic-update',
  onMihomoAutostart: 'mihomo-autostart',
  onSubscriptionAutoUpdated: 'subscription-auto-updated',
  onSubscriptionAutoUpdateFailed: 'subscription-auto-update-failed',
  onServiceRestarted: 'service-restarted',
  onTestAllNodes: 'test-all-nodes',
  onConnectionsClosed: 'connections-closed',
  onConnectionsUpdate: 'connections-update',
  onNodeChanged: 'node-changed',
};

export const LOCAL = ['debugLog', 'getAuthToken', 'loadPage', 'navigateTo', 'onMessage', 'removeThemeListener',
  'offMihomoLogs', 'removeTrafficListeners', 'removeAllListeners'];
