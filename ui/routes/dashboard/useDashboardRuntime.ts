// The dashboard's live state and the core's switches. Polls and events feed one runtime
// snapshot that other pages read from the data cache; every bridge member is optional.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from '../../lib/friendly-error';
import { useCallback, useEffect, useRef, useState } from 'react';
import { cached } from '../../lib/app-data-cache';
import { bridge, isRecord, onBridge, shell } from '../../lib/bridge';
import { t } from '../../lib/i18n';
import { mihomoClient } from '../../lib/mihomo-client';
import { startFailureShownByPage } from '../../lib/shell-events';
import { intervalWhileShown } from '../../lib/shown-interval';
import {
  appendSample,
  defaultGroupName,
  globalExitCandidate,
  normaliseDashboardRuntime,
  NodeResolver,
  MAX_CONNECTIONS,
  type DashboardRuntime,
  type Mode,
} from './runtime';

export type BannerType = 'success' | 'error' | 'info' | 'warning';
export interface Banner {
  type: BannerType;
  message: string;
}

export function bannerText(text: string): string {
  return isRuntimeMissing(text) ? t('dashboard.apiUnavailable') : text;
}

export function replyText(reply: unknown, fallback?: string): string {
  if (isRecord(reply)) {
    for (const key of ['error', 'message', 'errorMessage']) {
      if (typeof reply[key] === 'string' && reply[key]) return reply[key];
    }
  }
  return fallback ?? t('dashboard.operationFailed');
}

// A controller failure may carry the core's JSON body as its text: its message is what
// the user reads.
export function errorText(error: unknown): string {
  const text =
    error instanceof Error ? error.message : typeof error === 'string' ? error : replyText(error, String(error));
  if (!text.trim().startsWith('{')) return text;
  try {
    const body = JSON.parse(text);
    return replyText(body, text);
  } catch {
    return text;
  }
}

const modeOf = (v: unknown): Mode | null => {
  if (typeof v !== 'string') return null;
  const m = v.trim().toLowerCase();
  return m === 'rule' || m === 'global' || m === 'direct' ? m : null;
};

function dispatchProfile(detail: Record<string, unknown>) {
  window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'dashboard', ...detail } }));
}

const has = (member: string) => typeof bridge()?.[member] === 'function';
const callMember = async (member: string, ...args: unknown[]) => await bridge()![member](...args);

export function useDashboardRuntime() {
  const [runtime, setRuntime] = useState<DashboardRuntime>(() => normaliseDashboardRuntime(cached.dashboardRuntime.get()));
  const startRunning = cached.mihomoRunning.get();
  const [isRunning, setRunningState] = useState(startRunning === true);
  const [runningKnown, setRunningKnown] = useState(startRunning === true);
  const [systemProxyEnabled, setSystemProxy] = useState(cached.systemProxyEnabled.get() === true);
  const [tunEnabled, setTun] = useState(cached.tunEnabled.get() === true);
  const [proxyMode, setProxyModeState] = useState<Mode>(cached.proxyMode.getOr<Mode>('rule'));
  const [activeConfig, setActiveConfigState] = useState<string | null>(cached.activeConfig.get());
  const [fallbackConfig, setFallbackConfig] = useState<string | null>(cached.activeConfig.get());
  const [currentGroup, setCurrentGroup] = useState('PROXY');
  const [busy, setBusy] = useState({ core: false, proxy: false, tun: false, mode: false });
  const [banner, setBannerState] = useState<Banner | null>(null);
  const [startFailure, setStartFailure] = useState<string | null>(null);

  const r = useRef({
    isRunning,
    proxyMode,
    currentGroup,
    activeConfig,
    fallbackConfig,
    runtime,
    busy,
    lastChange: 0,
    modeEpoch: 0,
    // When the page last learned that the core started, stopped or took another
    // configuration: a table of proxies asked for from then on shows the change.
    coreChangedAt: Date.now(),
  });
  r.current.isRunning = isRunning;
  r.current.proxyMode = proxyMode;
  r.current.currentGroup = currentGroup;
  r.current.activeConfig = activeConfig;
  r.current.fallbackConfig = fallbackConfig;

  const bannerTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showBanner = useCallback((type: BannerType, message: string) => {
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    setBannerState({ type, message: bannerText(message) });
    bannerTimer.current = setTimeout(() => setBannerState(null), 3000);
  }, []);
  const clearBanner = useCallback(() => {
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    setBannerState(null);
  }, []);

  const merge = useCallback((patch: Partial<DashboardRuntime>) => {
    const next = { ...r.current.runtime, ...patch, updatedAt: Date.now() };
    r.current.runtime = next;
    setRuntime(next);
    cached.dashboardRuntime.set(next);
  }, []);

  const setActiveConfig = useCallback((path: string | null) => {
    if (path !== r.current.activeConfig) r.current.coreChangedAt = Date.now();
    r.current.activeConfig = path;
    setActiveConfigState(path);
  }, []);

  const setRunning = useCallback((running: boolean) => {
    if (running !== r.current.isRunning) r.current.coreChangedAt = Date.now();
    r.current.isRunning = running;
    setRunningState(running);
    setRunningKnown(true);
    cached.mihomoRunning.set(running);
  }, []);

  const setMode = useCallback((mode: Mode) => {
    r.current.proxyMode = mode;
    setProxyModeState(mode);
    cached.proxyMode.set(mode);
  }, []);

  const resolver = useRef<NodeResolver | null>(null);
  if (!resolver.current) {
    resolver.current = new NodeResolver({
      fetchProxies: async () => (await mihomoClient.getProxies())?.proxies,
      fetchProxy: (name) => mihomoClient.getProxyByName(name),
      now: () => Date.now(),
    });
  }

  const resolveFrom = useCallback(
    async (node: string, group: string, force = false, since?: number) => {
      const name = await resolver.current!.resolve(node, group, r.current.proxyMode, force, since);
      if (name) merge({ currentNode: name });
    },
    [merge],
  );

  const applyInfo = useCallback(
    (info: any) => {
      if (!isRecord(info)) return;
      const patch: Partial<DashboardRuntime> = {};
      if (typeof info.activeConnections === 'number') patch.connectionCount = info.activeConnections;
      if (typeof info.downloadTotal === 'number') patch.totalDownload = patch.downloadTotal = info.downloadTotal;
      if (typeof info.uploadTotal === 'number') patch.totalUpload = patch.uploadTotal = info.uploadTotal;
      if (Object.keys(patch).length) merge(patch);
      if (typeof info.currentNode === 'string' && info.currentNode) {
        const mode = r.current.proxyMode;
        if (mode === 'direct') merge({ currentNode: 'DIRECT' });
        else if (Date.now() - r.current.lastChange >= 2500) {
          void resolveFrom(info.currentNode, mode === 'global' ? 'GLOBAL' : r.current.currentGroup);
        }
      }
    },
    [merge, resolveFrom],
  );

  const syncTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const syncNode = useCallback(
    async (modeArg?: Mode, since?: number) => {
      if (!r.current.isRunning) return;
      const res = resolver.current!;
      const mode = modeArg ?? r.current.proxyMode ?? 'rule';
      const token = ++res.token;
      try {
        const map = await res.refresh(true, since);
        if (mode === 'direct') {
          merge({ currentNode: 'DIRECT' });
          return;
        }
        const group = r.current.currentGroup;
        const wanted = mode === 'global' ? ['GLOBAL'] : [...new Set([group, 'PROXY'].filter(Boolean))];
        let candidates = wanted.filter((c) => map[c] !== undefined);
        if (candidates.length === 0) candidates = group ? [group] : [];
        let found = '';
        let via = '';
        for (const c of candidates) {
          try {
            const entry = await mihomoClient.getProxyByName(c);
            const now = typeof entry?.now === 'string' ? entry.now.trim() : '';
            if (now) {
              found = await res.leaf(now);
              via = c;
              if (found) break;
            }
          } catch {
            // next candidate
          }
        }
        if (!found) {
          for (const c of candidates) {
            found = await res.leaf(c);
            if (found) break;
          }
        }
        if (!found && has('fetchConnectionsInfo')) {
          const info = await callMember('fetchConnectionsInfo');
          applyInfo(info);
          if (isRecord(info) && typeof info.currentNode === 'string' && info.currentNode) found = await res.leaf(info.currentNode);
        }
        if (token !== res.token) return;
        // A built-in outbound only stands for the exit in global mode.
        const allow = mode === 'global';
        if (found && !candidates.includes(found) && res.acceptable(found, allow, mode)) {
          merge({ currentNode: found });
          void via;
          return;
        }
      } catch (error) {
        console.error('Failed to sync current node:', error);
      }
      if (syncTimer.current) clearTimeout(syncTimer.current);
      syncTimer.current = setTimeout(() => {
        if (r.current.isRunning && token === res.token) void syncNode(modeArg);
      }, 800);
    },
    [applyInfo, merge],
  );

  const syncMode = useCallback(async () => {
    // A switch that starts while the read is on its way wins over the read.
    const epoch = r.current.modeEpoch;
    try {
      const configs = await mihomoClient.getRuntimeConfig();
      const mode = modeOf(configs?.mode);
      if (mode && epoch === r.current.modeEpoch && !r.current.busy.mode) setMode(mode);
    } catch {
      // the last mode stays
    }
  }, [setMode]);

  const readStatuses = useCallback(async () => {
    if (!shell()) return;
    for (const [member, setter, entry] of [
      ['getProxyStatus', setSystemProxy, cached.systemProxyEnabled],
      ['getTunStatus', setTun, cached.tunEnabled],
    ] as const) {
      try {
        if (!has(member)) continue;
        const value = await callMember(member);
        if (typeof value === 'boolean') {
          setter(value);
          entry.set(value);
        }
      } catch {
        // the flag stays
      }
    }
  }, []);

  const emptySnapshot = useCallback(() => {
    merge({ connectionCount: 0, connections: [], upSpeed: 0, downSpeed: 0, currentNode: '' });
  }, [merge]);

  // The profile's default proxy group (taken while `wanted` says the page still wants it)
  // and the connection totals; a failed read leaves its part as it is.
  // `since`: a table of proxies read from that moment on will do (see NodeResolver.refresh).
  const readGroupAndTotals = async (wanted: () => boolean = () => true, since?: number) => {
    try {
      const order = has('getConfigOrder') ? await callMember('getConfigOrder') : null;
      const group = isRecord(order) && order.success !== false ? defaultGroupName(order.data?.proxyGroups) : null;
      if (group && wanted()) {
        setCurrentGroup(group);
        r.current.currentGroup = group;
        void resolveFrom('', group, true, since);
      }
    } catch {
      // the group stays
    }
    try {
      if (has('fetchConnectionsInfo')) applyInfo(await callMember('fetchConnectionsInfo'));
    } catch {
      // polled again
    }
  };

  // ---- bootstrap and listeners
  useEffect(() => {
    let live = true;
    // The page's first reads all start from what the core holds now: the node sync and the
    // default group's resolution share one read of the proxies table.
    const openedAt = Date.now();
    (async () => {
      await readStatuses();
      try {
        const active = has('getActiveConfig') ? await callMember('getActiveConfig') : null;
        if (typeof active === 'string' && active.trim()) {
          setActiveConfig(active.trim());
          setFallbackConfig(active.trim());
          r.current.fallbackConfig = active.trim();
        }
      } catch {
        // nothing known yet
      }
      try {
        let running: boolean | null = null;
        try {
          const state = has('coreGetRuntimeState') ? await callMember('coreGetRuntimeState') : null;
          if (isRecord(state) && state.success !== false) {
            if (typeof state.coreRunning === 'boolean') running = state.coreRunning;
            else if (typeof state.runningMode === 'string') running = state.runningMode !== 'notRunning';
          }
        } catch {
          running = null;
        }
        if (running === null && has('isMihomoRunning')) {
          const v = await callMember('isMihomoRunning');
          if (typeof v === 'boolean') running = v;
        }
        if (running !== null && live) {
          setRunning(running);
          if (running) {
            void syncNode(undefined, openedAt);
            void syncMode();
          }
        }
      } catch (error) {
        console.debug('[Dashboard bootstrap] running state sync skipped:', error);
      }
      try {
        const list = has('getSubscriptions') ? await callMember('getSubscriptions') : null;
        const first = Array.isArray(list) ? list[0] : null;
        const path = typeof first === 'string' ? first : isRecord(first) && typeof first.path === 'string' ? first.path : null;
        if (path && live) {
          setFallbackConfig(path);
          r.current.fallbackConfig = path;
        }
      } catch {
        // no profiles
      }
      await readGroupAndTotals(() => live, openedAt);
      if (r.current.isRunning) await syncMode();
    })();

    const onActive = async () => {
      try {
        if (!has('getActiveConfig')) return;
        const v = await callMember('getActiveConfig');
        if (typeof v === 'string' && v.trim()) {
          setActiveConfig(v.trim());
          setFallbackConfig(v.trim());
        } else if (v === null || v === '' || (typeof v === 'string' && !v.trim())) {
          setActiveConfig(null);
        }
      } catch {
        // polled again
      }
    };
    const onNodeChanged = (payload: any) => {
      if (!isRecord(payload)) return;
      const node = typeof payload.nodeName === 'string' ? payload.nodeName : '';
      let group = typeof payload.groupName === 'string' ? payload.groupName : '';
      if (r.current.proxyMode === 'global') {
        if (group !== 'GLOBAL') return;
        group = 'GLOBAL';
      }
      r.current.lastChange = Date.now();
      if (group && node) resolver.current!.setGroupNow(group, node);
      void resolveFrom('', group, true);
    };
    const onWindowProfile = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isRecord(detail) && detail.source === 'proxy-nodes' && detail.action === 'node-changed') {
        onNodeChanged(detail);
        return;
      }
      void onActive();
    };
    const windowEvents = ['backup-restored', 'subscription-auto-updated'];
    window.addEventListener('profile-updated', onWindowProfile);
    for (const e of windowEvents) window.addEventListener(e, onActive);
    const releases = [
      onBridge('onActiveConfigChanged', onActive),
      onBridge('onSubscriptionAutoUpdated', onActive),
      onBridge('onTunStatus', (v: unknown) => {
        setTun(!!v);
        cached.tunEnabled.set(!!v);
      }),
      onBridge('onProxyStatus', (v: unknown) => {
        const on = isRecord(v) ? !!v.enabled : !!v;
        setSystemProxy(on);
        cached.systemProxyEnabled.set(on);
      }),
      onBridge('onMihomoStopped', () => {
        setRunning(false);
        emptySnapshot();
        void readStatuses();
        dispatchProfile({ action: 'service-stopped' });
      }),
      onBridge('onServiceRestarted', async (payload: any) => {
        if (isRecord(payload) && payload.success === true) {
          setRunning(true);
          void syncNode();
          void syncMode();
          await readStatuses();
          dispatchProfile({ action: 'service-restarted' });
        } else {
          try {
            const v = has('isMihomoRunning') ? await callMember('isMihomoRunning') : null;
            if (typeof v === 'boolean') setRunning(v);
          } catch {
            // unknown
          }
          await readStatuses();
          dispatchProfile({ action: 'service-restart-status-changed' });
        }
      }),
      onBridge('onMihomoAutostart', (payload: any) => {
        if (!isRecord(payload) || payload.success !== true) return;
        setRunning(true);
        if (typeof payload.configPath === 'string' && payload.configPath.trim()) {
          setActiveConfig(payload.configPath.trim());
          cached.activeConfig.set(payload.configPath.trim());
        }
        void syncNode();
        void syncMode();
      }),
      onBridge('onNodeChanged', onNodeChanged),
      onBridge('onConnectionsUpdate', applyInfo),
    ];

    // Changes written by other pages.
    const cacheReleases = [
      cached.mihomoRunning.subscribe(() => {
        const v = cached.mihomoRunning.get();
        if (v !== null && v !== r.current.isRunning) {
          r.current.isRunning = v;
          setRunningState(v);
          setRunningKnown(true);
        }
      }),
      cached.systemProxyEnabled.subscribe(() => setSystemProxy(cached.systemProxyEnabled.get() === true)),
      cached.tunEnabled.subscribe(() => setTun(cached.tunEnabled.get() === true)),
      cached.dashboardRuntime.subscribe(() => {
        const v = cached.dashboardRuntime.get();
        if (v !== r.current.runtime) {
          const next = normaliseDashboardRuntime(v);
          r.current.runtime = next;
          setRuntime(next);
        }
      }),
    ];

    // A hidden page (lightweight mode, the window in the tray) polls nothing: every
    // round built replies in the main process and state in the page that nobody saw,
    // and kept both processes busy. Shown again, it catches up at once.
    const stopActive = intervalWhileShown(onActive, 5000);
    const trafficTick = async () => {
      try {
        if (!has('getTrafficStats')) return;
        const reply = await callMember('getTrafficStats');
        if (!isRecord(reply)) return;
        const patch: Partial<DashboardRuntime> = {
          trafficSamples: appendSample(r.current.runtime.trafficSamples, reply, Date.now()),
        };
        if (typeof reply.upSpeed === 'number' && Number.isFinite(reply.upSpeed)) patch.upSpeed = reply.upSpeed;
        if (typeof reply.downSpeed === 'number' && Number.isFinite(reply.downSpeed)) patch.downSpeed = reply.downSpeed;
        merge(patch);
      } catch {
        // the last values stay
      }
    };
    void trafficTick();
    const stopTraffic = intervalWhileShown(trafficTick, 1500);
    const infoTick = async () => {
      try {
        if (!has('fetchConnectionsInfo')) return;
        const info = await callMember('fetchConnectionsInfo');
        applyInfo(info);
        if (isRecord(info) && !info.currentNode) void syncNode();
      } catch {
        // the last values stay
      }
    };
    const stopInfo = intervalWhileShown(infoTick, 5000);
    return () => {
      live = false;
      window.removeEventListener('profile-updated', onWindowProfile);
      for (const e of windowEvents) window.removeEventListener(e, onActive);
      for (const release of [...releases, ...cacheReleases]) release();
      stopActive();
      stopTraffic();
      stopInfo();
      if (syncTimer.current) clearTimeout(syncTimer.current);
      if (bannerTimer.current) clearTimeout(bannerTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The connections poll, only while running.
  useEffect(() => {
    if (!isRunning) return;
    const tick = async () => {
      try {
        const data = await mihomoClient.getConnections();
        const patch: Partial<DashboardRuntime> = {};
        if (Array.isArray(data?.connections)) {
          patch.connectionCount = data.connections.length;
          patch.connections = data.connections.slice(0, MAX_CONNECTIONS);
        }
        if (typeof data?.uploadTotal === 'number') patch.totalUpload = patch.uploadTotal = data.uploadTotal;
        if (typeof data?.downloadTotal === 'number') patch.totalDownload = patch.downloadTotal = data.downloadTotal;
        merge(patch);
      } catch (error) {
        console.warn('获取连接列表失败:', error);
      }
    };
    void tick();
    return intervalWhileShown(tick, 5000);
  }, [isRunning, merge]);

  // Running, the configuration or the group changed: follow the node and the mode. The
  // table need only be newer than the core's change (the group is read live by the
  // sync): the read the start already asked for does, instead of a second one.
  useEffect(() => {
    if (isRunning) {
      void syncNode(undefined, r.current.coreChangedAt);
      void syncMode();
    }
  }, [isRunning, activeConfig, currentGroup, syncNode, syncMode]);

  const withBusy = useCallback(async (flag: keyof typeof busy, work: () => Promise<void>) => {
    if (r.current.busy[flag]) return;
    r.current.busy = { ...r.current.busy, [flag]: true };
    setBusy(r.current.busy);
    try {
      await work();
    } finally {
      r.current.busy = { ...r.current.busy, [flag]: false };
      setBusy(r.current.busy);
    }
  }, []);

  const doStart = useCallback(async () => {
    if (!has('startMihomo')) {
      showBanner('error', t('dashboard.apiUnavailable'));
      return false;
    }
    try {
      let path: string | null = null;
      try {
        const active = has('getActiveConfig') ? await callMember('getActiveConfig') : null;
        if (typeof active === 'string' && active.trim()) path = active.trim();
      } catch {
        path = null;
      }
      path ??= r.current.fallbackConfig;
      if (!path && has('getSubscriptions')) {
        const list = await callMember('getSubscriptions');
        const first = Array.isArray(list) ? list[0] : null;
        path = typeof first === 'string' ? first : isRecord(first) && typeof first.path === 'string' ? first.path : null;
      }
      if (!path) {
        showBanner('error', t('dashboard.noConfigAvailable'));
        return false;
      }
      // the failure card below tells a failed start; the shell's notice would repeat it
      startFailureShownByPage(60_000);
      const reply = await callMember('startMihomo', path).finally(() => setTimeout(() => startFailureShownByPage(0), 1500));
      if (!(reply === true || (isRecord(reply) && reply.success === true))) {
        // The failure card says it once; a banner beside it would repeat it.
        setStartFailure(replyText(reply, t('dashboard.startFailed')));
        return false;
      }
      setRunning(true);
      setActiveConfig(path);
      // Written back where this page itself chose the configuration; the polled value
      // stays page state, so it never races the shell's own refill of the entry.
      cached.activeConfig.set(path);
      showBanner('success', t('dashboard.serviceStarted'));
      await readGroupAndTotals();
      void syncNode();
      void syncMode();
      dispatchProfile({ action: 'service-started', filePath: path });
      return true;
    } catch (error) {
      setStartFailure(errorText(error) || t('dashboard.startFailed'));
      return false;
    }
  }, [applyInfo, resolveFrom, setRunning, showBanner, syncMode, syncNode]);

  const doStop = useCallback(async () => {
    if (!has('stopMihomo')) {
      showBanner('error', t('dashboard.apiUnavailable'));
      return false;
    }
    try {
      const reply = await callMember('stopMihomo');
      if (!(reply === true || (isRecord(reply) && reply.success === true))) {
        showBanner('error', replyText(reply, t('dashboard.serviceAlreadyStopped')));
        return false;
      }
      setRunning(false);
      emptySnapshot();
      if (tunEnabled) {
        setTun(false);
        cached.tunEnabled.set(false);
      }
      showBanner('info', t('dashboard.serviceStopped'));
      dispatchProfile({ action: 'service-stopped' });
      return true;
    } catch (error) {
      showBanner('error', t('dashboard.stopFailed', { message: errorText(error) }));
      return false;
    }
  }, [emptySnapshot, setRunning, showBanner, tunEnabled]);

  const start = () => withBusy('core', async () => void (await doStart()));
  const stop = () => withBusy('core', async () => void (await doStop()));
  const restart = () =>
    withBusy('core', async () => {
      if (await doStop()) await doStart();
    });

  // Asks the back end to turn a switch on or off and keeps what it then reports; a failed
  // or refused call is shown and the switches are read again. A refusal of the back end
  // arrives as its plain text: shown as it stands.
  const applySwitch = async (
    member: 'toggleSystemProxy' | 'toggleTunMode',
    wanted: boolean,
    texts: { failed: string; failedWithError: string },
    keep: (on: boolean) => void,
    entry: { set: (on: boolean) => void },
  ) => {
    try {
      const reply = await callMember(member, wanted);
      if (!(reply === true || (isRecord(reply) && reply.success === true))) {
        showBanner('error', replyText(reply, t(texts.failed)));
        await readStatuses();
        return;
      }
      const on = isRecord(reply) && typeof reply.enabled === 'boolean' ? reply.enabled : wanted;
      keep(on);
      entry.set(on);
    } catch (error) {
      showBanner('error', typeof error === 'string' && error ? error : t(texts.failedWithError, { message: errorText(error) }));
      await readStatuses();
    }
  };

  const toggleSystemProxy = (wanted: boolean) =>
    withBusy('proxy', async () => {
      if (!has('toggleSystemProxy')) {
        showBanner('error', t('dashboard.apiUnavailable'));
        return;
      }
      await applySwitch(
        'toggleSystemProxy',
        wanted,
        { failed: 'dashboard.toggleSystemProxyFailed', failedWithError: 'dashboard.toggleSystemProxyFailedWithError' },
        setSystemProxy,
        cached.systemProxyEnabled,
      );
    });

  const applyTun = (wanted: boolean) =>
    applySwitch(
      'toggleTunMode',
      wanted,
      { failed: 'dashboard.toggleTunModeFailed', failedWithError: 'dashboard.toggleTunModeFailedWithError' },
      setTun,
      cached.tunEnabled,
    );

  const toggleTun = (wanted: boolean) =>
    withBusy('tun', async () => {
      if (!has('toggleTunMode')) {
        showBanner('error', t('dashboard.tunModeNotSupported'));
        return;
      }
      if (!wanted || !has('checkCorePermission')) {
        await applyTun(wanted);
        return;
      }
      let permitted = false;
      try {
        const check = await callMember('checkCorePermission');
        permitted = isRecord(check) && check.hasPermission === true;
      } catch {
        showBanner('error', t('dashboard.tunPermissionCheckFailed'));
        return;
      }
      if (!permitted) {
        showBanner('info', t('dashboard.requestingTunAuthorization'));
        try {
          const grant = await callMember('grantTunPermissions');
          if (!(isRecord(grant) && grant.success === true)) {
            showBanner('error', replyText(grant, t('dashboard.tunAuthorizationFailed')));
            return;
          }
        } catch (error) {
          showBanner('error', errorText(error) || t('dashboard.tunAuthorizationFailed'));
          return;
        }
      }
      await applyTun(true);
    });

  const switchMode = (mode: Mode) => {
    if (r.current.busy.mode || mode === r.current.proxyMode) return;
    return withBusy('mode', async () => {
      r.current.modeEpoch++;
      const previous = r.current.proxyMode;
      setMode(mode);
      if (mode === 'direct') merge({ currentNode: 'DIRECT' });
      clearBanner();
      if (mode === 'global') {
        try {
          const proxies = (await mihomoClient.getProxies())?.proxies ?? {};
          const exit = globalExitCandidate(proxies, [r.current.currentGroup, 'PROXY', 'Auto', 'AUTO']);
          if (exit) {
            if (proxies.GLOBAL?.now !== exit) await mihomoClient.selectNodeForGroup('GLOBAL', exit);
            merge({ currentNode: exit });
          }
        } catch (error) {
          console.warn('同步 GLOBAL 出口失败:', error);
        }
      }
      try {
        await mihomoClient.patchRuntimeConfig({ mode });
      } catch (error) {
        setMode(previous);
        const text = errorText(error);
        showBanner(
          'error',
          text ? t('dashboard.switchProxyModeFailed', { message: text }) : t('dashboard.switchProxyModeFailedTitle'),
        );
        try {
          const mode = modeOf((await mihomoClient.getRuntimeConfig())?.mode);
          if (mode) setMode(mode);
        } catch {
          // the restored mode stays
        }
        return;
      }
      if (has('saveProxySettings')) {
        try {
          await callMember('saveProxySettings', { mode });
        } catch (error) {
          console.warn('持久化代理模式失败:', error);
        }
      }
      try {
        await mihomoClient.closeAllConnections();
      } catch (error) {
        console.warn('切换模式后清除连接失败:', error);
      }
      // A refill of the shared cache that read the core before the switch may have
      // landed meanwhile: the switched mode is written once more.
      setMode(mode);
      const label = { rule: 'dashboard.ruleMode', global: 'dashboard.globalMode', direct: 'dashboard.directMode' }[mode];
      showBanner('success', t('dashboard.switchedToMode', { mode: t(label) }));
      setTimeout(() => void syncNode(mode), 120);
    });
  };


  return {
    runtime,
    isRunning,
    runningKnown,
    systemProxyEnabled,
    tunEnabled,
    tunAvailable: has('toggleTunMode'),
    proxyMode,
    activeConfig,
    fallbackConfig,
    busy,
    banner,
    showBanner,
    startFailure,
    clearStartFailure: () => setStartFailure(null),
    start,
    stop,
    restart,
    toggleSystemProxy,
    toggleTun,
    switchMode,
  };
}

export type DashboardState = ReturnType<typeof useDashboardRuntime>;
