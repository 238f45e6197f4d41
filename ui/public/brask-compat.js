/*
 * Quorvi bridge script: the only road between the pages and the back end.
 *
 * It installs `window.vindrellAPI`. Every back-end member sends one IPC command,
 * `brask_compat_call` with {request: {method, args}}; every `on...` member subscribes to
 * one back-end event. It is served as it stands (never bundled or minified) and loaded
 * by every page as "/brask-compat.js?v=20261123-1" before the page's own scripts run.
 *
 * The desktop shell's script API, injected at document start into the top frame of the
 * app's own origin only. This is the whole contract between the pages and the shell:
 *
 *   window.__BRASK__ = {                       // read-only, not configurable
 *     endpoints: {[name: string]: string}
 *         // Frozen. Every outside address the pages use, by name (camelCase), as the
 *         // back end's address table holds it (a test build's overrides applied). The
 *         // pages take outside addresses from here only.
 *     invoke(cmd: string, args?: object): Promise<any>
 *         // Resolves with the reply, JSON.parse'd from the JSON text the shell answers
 *         // (so key order is the back end's). Rejects with the plain error text (a
 *         // string). `args` defaults to {}.
 *     listen(event: string, handler: (payload: any) => void): Promise<() => void>
 *         // The handler gets the event's payload alone, once per emission, in emission
 *         // order; a throwing handler does not stop the others. Resolves with a release
 *         // function once the subscription is live; calling release again does nothing.
 *     window: {
 *       startDragging(): Promise<void>
 *           // Moves the window with the pointer button that is still pressed.
 *       onDragDropEvent(handler: (p: {type: "enter" | "over" | "leave" | "drop",
 *                                     paths?: string[],
 *                                     position?: {x: number, y: number}}) => void)
 *           : Promise<() => void>
 *           // File drags over the window. "drop" always carries `paths` (absolute local
 *           // paths, file: URIs decoded); `position` is in CSS pixels of the view and
 *           // comes with "enter", "over" and "drop". Release as for listen.
 *     }
 *   }
 *
 * Drag regions: a primary-button single press (event.detail 1) inside an element
 * carrying the attribute `data-brask-drag-region`, whose target is not inside a button,
 * a, input, textarea, select or `[data-no-drag]`, calls window.startDragging(). The
 * injected script owns this listener; the pages only set the attribute.
 *
 * The bridge looks the API up on every use and never keeps it, so it works whether or
 * not the shell's API exists when this script runs.
 */
(function () {
  'use strict';

  if (typeof window === 'undefined') return;

  var RUNTIME_UNAVAILABLE = 'Brask runtime is not available';
  var COMPAT_WARNING_THROTTLE_MS = 15000;
  var LOG_TAG = '[Quorvi Brask]';
  var patchableNamespaces = ['configIcon', 'proxyIcon', 'loopback', 'converter'];

  // Local `onMessage` registry: channel -> set of callbacks. Nothing delivers to it; it
  // only exists so pages that register and remove such callbacks keep working.
  var listeners = new Map();
  // event name -> set of unsubscribe functions of live subscriptions made by members
  var braskListeners = new Map();
  var compatWarningTimestamps = new Map();
  var pendingImportSubscription = null;

  // ---------------------------------------------------------------- helpers

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  function isPlainObject(value) {
    return isObject(value) && !Array.isArray(value);
  }

  function firstText() {
    for (var i = 0; i < arguments.length; i++) {
      if (typeof arguments[i] === 'string' && arguments[i] !== '') return arguments[i];
    }
    return null;
  }

  function shellApi() {
    try {
      var api = window.__BRASK__;
      return isObject(api) ? api : null;
    } catch (e) {
      return null;
    }
  }

  function hasInvoke() {
    var api = shellApi();
    return !!api && typeof api.invoke === 'function';
  }

  function hasListen() {
    var api = shellApi();
    return !!api && typeof api.listen === 'function';
  }

  function runtimeUnavailable() {
    return { success: false, error: RUNTIME_UNAVAILABLE };
  }

  function isRuntimeUnavailable(result) {
    return isObject(result) && result.success === false && result.error === RUNTIME_UNAVAILABLE;
  }

  function makeEvent(name, detail) {
    try {
      return new CustomEvent(name, { detail: detail });
    } catch (e) {
      return new Event(name);
    }
  }

  function dispatch(name, detail) {
    window.dispatchEvent(makeEvent(name, detail));
  }

  // ---------------------------------------------------------------- calls

  function call(method, args) {
    var api = shellApi();
    if (!api || typeof api.invoke !== 'function') return Promise.resolve(runtimeUnavailable());
    try {
      // the reply, or the command's error text as a rejection, travels back unchanged
      return Promise.resolve(
        api.invoke('brask_compat_call', {
          request: { method: method, args: args ? Array.prototype.slice.call(args) : [] },
        })
      );
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function emitCompatWarning(method, reason, result, fallbackUsed) {
    var error = reason;
    if (isObject(result)) error = firstText(result.error, result.message, result.statusText) || reason;

    var key = method + ':' + reason + ':' + error;
    var now = Date.now();
    var last = compatWarningTimestamps.get(key);
    if (last !== undefined && now - last < COMPAT_WARNING_THROTTLE_MS) return;
    compatWarningTimestamps.set(key, now);

    var record = {
      method: method,
      reason: reason,
      error: error,
      fallbackUsed: fallbackUsed,
      runtimeAvailable: hasInvoke(),
      result: result,
    };
    try {
      console.warn(LOG_TAG, method + ' ' + reason + ': ' + error, result);
    } catch (e) {
      // a console that cannot write must not break the call
    }
    try {
      if (!Array.isArray(window.__quorviCompatWarnings)) window.__quorviCompatWarnings = [];
      window.__quorviCompatWarnings.push(record);
      dispatch('brask-compat-warning', record);
    } catch (e) {
      // recording a warning is best effort
    }
  }

  function callWithDefault(method, args, fallback, accept) {
    var runtimeAvailable = hasInvoke();
    return Promise.resolve(call(method, args)).then(function (result) {
      if (isRuntimeUnavailable(result)) {
        emitCompatWarning(method, 'runtime-unavailable', result, !runtimeAvailable);
        return runtimeAvailable ? result : fallback();
      }
      if (isObject(result) && result.success === false) {
        emitCompatWarning(method, 'backend-error', result, false);
        return result;
      }
      if (!accept(result)) {
        if (!runtimeAvailable) return fallback();
        var failure = {
          success: false,
          error: method + ' returned an unexpected Brask result shape',
          data: result,
        };
        emitCompatWarning(method, 'unexpected-result', failure, false);
        return failure;
      }
      return result;
    });
  }

  var accepts = {
    text: function (v) { return typeof v === 'string'; },
    textOrNull: function (v) { return v === null || typeof v === 'string'; },
    list: function (v) { return Array.isArray(v); },
    bool: function (v) { return typeof v === 'boolean'; },
    // `success` false was already handled as a back-end error
    object: function (v) { return isPlainObject(v); },
  };

  // Fetch-like reply: the back end's reply plus json() and text().
  function wrapResponse(reply) {
    if (!isObject(reply) || typeof reply.json === 'function') return reply;
    var copy = Object.assign({}, reply);
    if (copy.success === false && typeof copy.ok !== 'boolean') {
      var errorText = firstText(copy.error, copy.message) || 'Request failed';
      copy.ok = false;
      if (copy.status == null) copy.status = 500;
      if (copy.statusText == null) copy.statusText = errorText;
      if (copy.data == null) copy.data = { message: errorText };
      if (copy.text == null) copy.text = errorText;
    }
    var textField = copy.text;
    copy.json = function () {
      return Promise.resolve(copy.data);
    };
    copy.text = function () {
      if (typeof textField === 'string') return Promise.resolve(textField);
      if (typeof copy.data === 'string') return Promise.resolve(copy.data);
      return Promise.resolve(JSON.stringify(copy.data === undefined ? null : copy.data));
    };
    return copy;
  }

  function mihomoUnavailable() {
    return wrapResponse({
      ok: false,
      status: 503,
      statusText: 'Mihomo service unavailable',
      data: { message: 'Mihomo service unavailable' },
    });
  }

  function browserPlatform() {
    try {
      if (typeof process !== 'undefined' && process && typeof process.platform === 'string') {
        var p = process.platform.toLowerCase();
        if (p === 'darwin' || p.indexOf('darwin') >= 0 || p.indexOf('mac') >= 0) return 'darwin';
        if (p === 'win32' || p.indexOf('win') >= 0) return 'win32';
        if (p === 'linux' || p.indexOf('linux') >= 0) return 'linux';
        return process.platform;
      }
    } catch (e) {
      // no usable process object: ask the browser
    }
    var nav = typeof navigator !== 'undefined' && navigator ? navigator : {};
    var hint = (nav.userAgentData && nav.userAgentData.platform) || '';
    var text = (firstText(hint, nav.platform, nav.userAgent) || '').toLowerCase();
    // "darwin" contains "win": test the Apple names first
    if (text.indexOf('darwin') >= 0 || text.indexOf('mac') >= 0) return 'darwin';
    if (text.indexOf('win') >= 0) return 'win32';
    if (text.indexOf('linux') >= 0) return 'linux';
    return 'browser';
  }

  // ---------------------------------------------------------------- events

  // Registers `handler` with the shell; `onRelease` receives the shell's release function
  // once the registration is live, `onFail` a registration failure. Returns false when the
  // shell has no listen function.
  function register(eventName, handler, onRelease, onFail) {
    var api = shellApi();
    if (!api || typeof api.listen !== 'function') return false;
    var pending;
    try {
      pending = Promise.resolve(api.listen(eventName, handler));
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      function (release) {
        if (typeof release === 'function') onRelease(release);
      },
      function (e) {
        if (onFail) onFail(e);
      }
    );
    return true;
  }

  function callRelease(release) {
    try {
      Promise.resolve(release()).catch(function () {});
    } catch (e) {
      // the shell already dropped it
    }
  }

  function listen(eventName, handler) {
    if (!hasListen()) return function () {};
    var cancelled = false;
    var release = null;

    function unsubscribe() {
      cancelled = true;
      if (release) {
        var r = release;
        release = null;
        callRelease(r);
      }
      var set = braskListeners.get(eventName);
      if (set) {
        set.delete(unsubscribe);
        if (set.size === 0) braskListeners.delete(eventName);
      }
    }

    var set = braskListeners.get(eventName);
    if (!set) {
      set = new Set();
      braskListeners.set(eventName, set);
    }
    set.add(unsubscribe);

    register(
      eventName,
      function (payload) {
        if (!cancelled) handler(payload);
      },
      function (r) {
        // ended before the shell confirmed: release it the moment it is known
        if (cancelled) callRelease(r);
        else release = r;
      },
      null
    );
    return unsubscribe;
  }

  function removeBraskListeners(name) {
    var names = name == null ? Array.from(braskListeners.keys()) : [name];
    names.forEach(function (n) {
      var set = braskListeners.get(n);
      braskListeners.delete(n);
      if (!set) return;
      Array.from(set).forEach(function (unsubscribe) {
        unsubscribe();
      });
    });
  }

  // The event bridges live for the whole page and are not part of `braskListeners`, so
  // removal members never end them. Each event is registered once; an event whose
  // registration failed is retried by the next start.
  function makeBridge(handlers) {
    var registered = {};
    return function start() {
      if (!hasListen()) return;
      Object.keys(handlers).forEach(function (eventName) {
        if (registered[eventName]) return;
        registered[eventName] = true;
        register(eventName, handlers[eventName], function () {}, function () {
          registered[eventName] = false;
        });
      });
    };
  }

  // An address is handed over once: to the subscribers there are when it arrives, else
  // kept for the first one to come. With none there (another page is open) the window
  // goes to the configurations page, whose subscription takes it.
  var importSubscribers = 0;
  var startImportSubscriptionBridge = makeBridge({
    'import-subscription': function (payload) {
      if (typeof payload !== 'string' || payload.trim() === '') return;
      var address = payload.trim();
      if (importSubscribers > 0) {
        pendingImportSubscription = null;
        dispatch('quorvi-import-subscription', address);
        return;
      }
      pendingImportSubscription = address;
      dispatch('quorvi-import-subscription', address);
      goToSubscriptionsWhenReady(0);
    },
  });

  // The page router follows a navigation only once the page shell has mounted (an address
  // can arrive while the document is still starting).
  function goToSubscriptionsWhenReady(attempt) {
    if (pendingImportSubscription === null) return;
    var mounted = false;
    try {
      mounted = !!document.querySelector('[data-shell][data-mounted="true"]');
    } catch (error) {
      mounted = true;
    }
    if (!mounted && attempt < 100) {
      setTimeout(function () {
        goToSubscriptionsWhenReady(attempt + 1);
      }, 100);
      return;
    }
    navigateWithinApp('/subscriptions');
  }

  var startProfileUpdateBridge = makeBridge({
    'active-config-changed': function (payload) {
      dispatch('profile-updated', { activeConfig: payload });
    },
    'subscription-auto-updated': function (payload) {
      dispatch('subscription-auto-updated', payload);
      dispatch('profile-updated', { subscription: payload });
    },
    'subscription-auto-update-failed': function (payload) {
      dispatch('subscription-auto-update-failed', payload);
      dispatch('profile-updated', { subscription: payload, failed: true });
    },
  });

  var startNavigationBridge = makeBridge({
    'navigate-to': function (payload) {
      navigateWithinApp(payload);
    },
  });

  function onImportSubscription(callback) {
    startImportSubscriptionBridge();
    var removed = false;
    importSubscribers += 1;
    function onEvent(event) {
      callback(event.detail);
    }
    window.addEventListener('quorvi-import-subscription', onEvent);
    if (pendingImportSubscription !== null) {
      setTimeout(function () {
        if (removed || pendingImportSubscription === null) return;
        var address = pendingImportSubscription;
        pendingImportSubscription = null;
        callback(address);
      }, 0);
    }
    return function () {
      if (removed) return;
      removed = true;
      importSubscribers -= 1;
      window.removeEventListener('quorvi-import-subscription', onEvent);
    };
  }

  // ---------------------------------------------------------------- navigation

  function routeForPageName(name) {
    if (typeof name !== 'string' || name.trim() === '' || name === 'index' || name === 'home') return '/';
    if (name.charAt(0) === '/') return name;
    var stripped = name.replace(/^#+/, '').replace(/^\/+/, '').replace(/\.html?$/i, '');
    return '/' + stripped;
  }

  // "/nodes/" (how exported pages are addressed) and "/nodes" are the same route.
  function samePath(a, b) {
    function trim(p) {
      return p.length > 1 ? p.replace(/\/+$/, '') || '/' : p;
    }
    return trim(a) === trim(b);
  }

  // In-page move to a route. The page shell may set `window.__quorviRouterNavigate(route)`
  // to move with its router; without it a history entry plus a popstate does the same.
  function navigateWithinApp(target) {
    var route = routeForPageName(target);
    try {
      if (samePath(window.location.pathname, route)) return { success: true, path: route, skipped: true };
    } catch (e) {
      // an unreadable location is not the route
    }
    try {
      if (typeof window.__quorviRouterNavigate === 'function') {
        window.__quorviRouterNavigate(route);
      } else {
        window.history.pushState({}, '', route);
        var state = window.history.state;
        var popstate;
        try {
          popstate = new PopStateEvent('popstate', { state: state });
        } catch (e) {
          popstate = new Event('popstate');
        }
        window.dispatchEvent(popstate);
      }
      return { success: true, path: route };
    } catch (e) {
      try {
        window.location.assign(route);
        return { success: true, path: route, reloaded: true };
      } catch (e2) {
        var message = (e2 && e2.message) || String(e2) || 'Navigation failed';
        return { success: false, path: route, error: message };
      }
    }
  }

  // ---------------------------------------------------------------- the object

  var passThrough = [
    // core, settings and page state
    'startMihomo', 'stopMihomo', 'restartService', 'reloadMihomoConfig', 'setPreferredConfig',
    'saveLastConfig', 'getSetting', 'setSetting', 'getFavoriteNodes', 'saveFavoriteNodes',
    'getCollapsedGroups', 'saveCollapsedGroups', 'saveUASettings',
    // controller: traffic, proxies, connections, providers
    'getTrafficStats', 'getProxies', 'closeConnection', 'closeAllConnections', 'notifyNodeChanged',
    'testAllNodes', 'selectNode', 'selectGroupNode', 'switchNode', 'testNodeDelay',
    'getRuntimeConfig', 'getProxyProviders', 'updateProxyProvider', 'getRuleProviders',
    'updateRuleProvider', 'resolveProxyEntry',
    // window, appearance and desktop
    'getTheme', 'setTheme', 'getThemeColor', 'setThemeColor', 'getWindowState', 'minimizeWindow',
    'maximizeWindow', 'closeWindow', 'showWindow', 'hideWindow', 'quitApp', 'openExternal',
    'openToolsApp', 'setAsDefaultProtocolClient', 'isDefaultProtocolClient',
    'removeAsDefaultProtocolClient', 'registerProtocol', 'isProtocolRegistered',
    'unregisterProtocol', 'supportsAdvancedBackdrop', 'getAppearanceMode', 'setAppearanceMode',
    'selectBackgroundImage', 'setCustomBackground', 'getCustomBackground', 'clearCustomBackground',
    'getSystemProxyStatus', 'setAutoLaunch', 'setAutoStart', 'getSilentStart', 'setSilentStart',
    'getLightweightModeSettings', 'setLightweightModeSettings', 'enterLightweightMode',
    'pickDashboardImage', 'saveDashboardImage', 'loadDashboardImage', 'removeDashboardImage',
    'openFile', 'openFileLocation', 'openFileInDefaultApp',
    // profiles and subscriptions
    'fetchSubscription', 'saveSubscription', 'updateSubscription', 'deleteSubscription',
    'refreshSubscription', 'getSubscriptionUrl', 'editSubscription', 'saveSubscriptionOrder',
    'getSubscriptionOverrides', 'setSubscriptionOverrides', 'getSubscriptionUpdateInterval',
    'setSubscriptionUpdateInterval',
    // configuration sections and overrides
    'getKernelConfig', 'saveKernelConfig', 'getDnsConfig', 'saveDnsConfig', 'saveHostsConfig',
    'getSnifferConfig', 'saveSnifferConfig', 'getProxyGroupsConfig', 'saveProxyGroupsConfig',
    'getRulesConfig', 'saveRulesConfig', 'getProvidersConfig', 'saveProvidersConfig',
    'getProxiesConfig', 'saveProxiesConfig', 'writeConfigFile', 'getProxyNodes',
    'getCurrentConfigName', 'addOverride', 'updateOverride', 'deleteOverride',
    'getOverrideFileContent', 'updateOverrideFileContent', 'updateRemoteOverride',
    'reorderOverrides', 'readConfigFile', 'validateConfig', 'editConfigAtomic',
    // core lifecycle, system proxy and TUN
    'toggleSystemProxy', 'toggleTunMode', 'getProxySettings', 'saveProxySettings',
    'getProxyConfig', 'deleteElevateTask', 'grantTunPermissions', 'checkCorePermission',
    'revokeCorePermission', 'serviceIsRunning', 'serviceInstall', 'serviceUninstall',
    'getTunConfig', 'saveTunConfig', 'getTunElevationMode', 'setTunElevationMode',
    'getTunServiceStatus', 'installTunService', 'uninstallTunService', 'startTunService',
    'stopTunService',
    // core builds
    'getKernelPath', 'selectKernelExecutable', 'resetKernelPath', 'coreGetCurrentConfig',
    'coreGetRuntimeState', 'coreGetInstalledCores', 'coreCheckUpdate', 'coreDownloadCore',
    'coreGetAvailableVersions', 'coreClearVersionCache', 'coreDownloadSpecificVersion',
    'coreSwitchCore', 'coreDeleteCore', 'coreSetCustomPath',
    // usage, traffic history and logs
    'getTrafficToday', 'getTrafficMonth', 'getTrafficYear', 'getTrafficByDate', 'saveLogs',
    'clearLogs', 'usageQuerySnapshot', 'usageQueryWidget', 'usageGetSettings',
    'usageUpdateSettings', 'usageClear',
    // backup and LAN transfer
    'backupCreateLocal', 'backupRestoreLocal', 'backupWebDAVTest', 'backupWebDAVUpload',
    'backupWebDAVDownload', 'backupWebDAVList', 'backupWebDAVDelete', 'backupWebDAVSaveConfig',
    'backupWebDAVGetConfig', 'backupLanDiscover', 'backupLanStartReceiver', 'backupLanStatus',
    'backupLanStopReceiver', 'backupLanSend', 'backupLanRestoreReceived',
    // network diagnostics
    'testMediaStreaming', 'checkConnectivity', 'prepareRouteTrace', 'resolveRouteTarget',
    'probeHop',
    // throughput tests
    'speedTestStart', 'speedTestStatus', 'speedTestCancel', 'iperfServerStart', 'iperfServerStop',
    'iperfStatus', 'iperfDiscover', 'iperfStart', 'iperfCancel',
    // AI relay
    'aiProxyFetch', 'aiProxyStreamStart', 'aiProxyStreamAbort',
  ];

  // member -> [default without the shell (made afresh per call), accepted reply shape]
  var withDefault = {
    getAppVersion: [function () { return '0.3.0'; }, accepts.text],
    getPlatform: [browserPlatform, accepts.text],
    getSubscriptions: [function () { return []; }, accepts.list],
    getOverrides: [function () { return []; }, accepts.list],
    getActiveConfig: [function () { return null; }, accepts.textOrNull],
    getProxyStatus: [function () { return false; }, accepts.bool],
    getTunStatus: [function () { return false; }, accepts.bool],
    isMihomoRunning: [function () { return false; }, accepts.bool],
    getLogs: [function () { return []; }, accepts.list],
    getApiConfig: [
      function () {
        return {
          success: true,
          controllerHost: null,
          controllerPort: null,
          secret: '',
          controllerMode: 'ipc',
          socketPath: null,
          socketArg: null,
          httpFallback: false,
          'external-controller': null,
        };
      },
      accepts.object,
    ],
    getConfigOrder: [function () { return { success: true, data: { proxyGroups: [] } }; }, accepts.object],
    fetchConnectionsInfo: [
      function () {
        return { activeConnections: 0, currentNode: '', downloadTotal: 0, uploadTotal: 0 };
      },
      accepts.object,
    ],
    getIconDataURL: [function () { return null; }, accepts.textOrNull],
    getAutoLaunchState: [function () { return false; }, accepts.bool],
    getAutoStart: [function () { return false; }, accepts.bool],
    checkElevateTask: [function () { return false; }, accepts.bool],
    readLocalTextFile: [
      function () { return { success: false, error: 'readLocalTextFile unavailable' }; },
      function (v) { return isObject(v); },
    ],
  };

  var namespaces = {
    configIcon: ['getIcon', 'clearCache', 'getCacheSize'],
    proxyIcon: ['getConfig', 'saveConfig', 'addRule', 'updateRule', 'deleteRule', 'toggleRule',
      'clearCache', 'getGroupIcon'],
    loopback: ['getApps', 'saveConfig', 'addExemption', 'removeExemption', 'exemptAll', 'clearAll',
      'openTool', 'toolAvailable', 'launchEnableLoopback'],
    converter: ['startServer', 'stopServer', 'serverStatus', 'getTemplates', 'parseProxies',
      'fetchUrl', 'convertWithTemplate', 'convert', 'createSubscription', 'deleteSubscription',
      'listSubscriptions', 'addToConfig', 'getTemplate', 'getSettings', 'saveSettings'],
  };

  // member -> back-end event; the callback gets the payload
  var plainEvents = {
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

  // Theme callbacks written as (event, payload) get (null, payload).
  function themeSubscription(eventName) {
    return function (callback) {
      return listen(eventName, function (payload) {
        if (callback.length >= 2) callback(null, payload);
        else callback(payload);
      });
    };
  }

  function field(payload, name) {
    return isObject(payload) ? payload[name] : undefined;
  }

  function buildApi() {
    var api = {};

    passThrough.forEach(function (name) {
      api[name] = function () {
        return call(name, arguments);
      };
    });

    Object.keys(withDefault).forEach(function (name) {
      var fallback = withDefault[name][0];
      var accept = withDefault[name][1];
      api[name] = function () {
        return callWithDefault(name, arguments, fallback, accept);
      };
    });

    api.requestMihomoAPI = function () {
      return Promise.resolve(call('requestMihomoAPI', arguments)).then(function (reply) {
        return isRuntimeUnavailable(reply) ? mihomoUnavailable() : wrapResponse(reply);
      });
    };
    ['proxyFetch', 'fetchWithProxy'].forEach(function (name) {
      api[name] = function () {
        return Promise.resolve(call(name, arguments)).then(wrapResponse);
      };
    });

    Object.keys(namespaces).forEach(function (ns) {
      var object = {};
      namespaces[ns].forEach(function (method) {
        object[method] = function () {
          return call(ns + '.' + method, arguments);
        };
      });
      api[ns] = object;
    });

    Object.keys(plainEvents).forEach(function (name) {
      var eventName = plainEvents[name];
      api[name] = function (callback) {
        return listen(eventName, function (payload) {
          callback(payload);
        });
      };
    });
    api.onThemeChanged = themeSubscription('theme-changed');
    api.onThemeColorChanged = themeSubscription('theme-color-changed');
    api.onAiProxyStreamChunk = function (callback) {
      return listen('ai-proxy-stream-chunk', function (payload) {
        var chunk = field(payload, 'chunk');
        callback(field(payload, 'requestId'), Uint8Array.from(Array.isArray(chunk) ? chunk : []));
      });
    };
    api.onAiProxyStreamEnd = function (callback) {
      return listen('ai-proxy-stream-end', function (payload) {
        callback(field(payload, 'requestId'));
      });
    };
    api.onAiProxyStreamError = function (callback) {
      return listen('ai-proxy-stream-error', function (payload) {
        var error = field(payload, 'error');
        callback(field(payload, 'requestId'), error == null ? '' : error);
      });
    };
    api.onImportSubscription = onImportSubscription;

    api.debugLog = function () {
      var args = Array.prototype.slice.call(arguments);
      console.debug.apply(console, [LOG_TAG].concat(args));
    };
    api.getAuthToken = null;
    api.loadPage = function (name) {
      return Promise.resolve(navigateWithinApp(name));
    };
    api.navigateTo = function (target) {
      return Promise.resolve(navigateWithinApp(target));
    };
    api.onMessage = function (channel, callback) {
      var set = listeners.get(channel);
      if (!set) {
        set = new Set();
        listeners.set(channel, set);
      }
      set.add(callback);
      return function () {
        var current = listeners.get(channel);
        if (!current) return;
        current.delete(callback);
        if (current.size === 0) listeners.delete(channel);
      };
    };
    api.removeThemeListener = function () {
      removeBraskListeners('theme-changed');
    };
    api.offMihomoLogs = function () {
      removeBraskListeners('mihomo-logs');
    };
    api.removeTrafficListeners = function () {
      removeBraskListeners('traffic-update');
      removeBraskListeners('connections-update');
    };
    api.removeAllListeners = function (channel) {
      if (channel == null) {
        listeners.clear();
        removeBraskListeners();
      } else {
        listeners.delete(channel);
        removeBraskListeners(channel);
      }
    };

    return api;
  }

  // ---------------------------------------------------------------- installation

  function hasFunctionNamespace(object) {
    return patchableNamespaces.some(function (ns) {
      return typeof object[ns] === 'function';
    });
  }

  var existing = window.vindrellAPI;
  var older = isObject(existing) && hasFunctionNamespace(existing);
  // A bridge object of this script is already installed: keep it and its bridges.
  if (isObject(existing) && !older) return;

  var api = buildApi();
  if (older) {
    // An older bridge: fill in what it lacks and keep everything it has.
    Object.keys(api).forEach(function (name) {
      if (patchableNamespaces.indexOf(name) >= 0) return;
      try {
        if (!Object.prototype.hasOwnProperty.call(existing, name) || typeof existing[name] !== 'function') {
          existing[name] = api[name];
        }
      } catch (e) {
        // a read-only member stays as it is
      }
    });
    patchableNamespaces.forEach(function (ns) {
      try {
        var old = existing[ns];
        if (!isObject(old)) {
          existing[ns] = api[ns];
          return;
        }
        Object.keys(api[ns]).forEach(function (method) {
          try {
            if (typeof old[method] !== 'function') old[method] = api[ns][method];
          } catch (e) {
            // a read-only method stays as it is
          }
        });
      } catch (e) {
        // a read-only namespace stays as it is
      }
    });
  } else {
    window.vindrellAPI = api;
  }

  startImportSubscriptionBridge();
  startProfileUpdateBridge();
  startNavigationBridge();
})();
