// The proxy groups page's data: loads through one coalescing scheduler, the liveness
// probe, the mode switch, node selection through a one-slot queue, and delay tests.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import { AppDataCache, CACHE_KEYS, cached } from '../../lib/app-data-cache';
import { bridge, isRecord, onBridge } from '../../lib/bridge';
import { createCoreApi } from '../../lib/core-api';
import { endpoint } from '../../lib/endpoints';
import { t, translateMessage } from '../../lib/i18n';
import { isMihomoUnavailableError, mihomoClient } from '../../lib/mihomo-client';
import {
  acceptSnapshot,
  buildGroups,
  CONFIG_ORDER_TIMEOUT_MS,
  friendlyError,
  modeFilter,
  normaliseMode,
  SNAPSHOT_SOURCE,
  SNAPSHOT_VERSION,
  withTimeout,
  type Mode,
  type ProxyGroupView,
} from './loading';
import { GroupTester, NodeTester } from './testers';
import { SlotQueue } from './view';

export const DELAY_TIMEOUT_MS = 5000;
const SCHEDULER_DELAY_MS = 40;
const SCROLL_HOLD_MS = 300;
const PROBE_INTERVAL_MS = 60000;
const CONFIG_SWITCH_ACTIONS = ['switch-config', 'switch-config-ready', 'edit-subscription', 'reload-active-config'];

// Lives for the page load: survives leaving and re-entering the route.
export const pageMemory = {
  groups: [] as ProxyGroupView[],
  mihomoRunning: null as boolean | null,
  currentMode: 'rule' as Mode,
  selectedNode: null as string | null,
  loaded: false,
  configOrder: null as any,
  providerNodeOrders: null as Record<string, string[]> | null,
};

const has = (member: string) => typeof bridge()?.[member] === 'function';
const callMember = async (member: string, ...args: unknown[]) => await bridge()![member](...args);

export async function runtimeStateQuery(): Promise<boolean | null> {
  try {
    if (has('coreGetRuntimeState')) {
      const state = await callMember('coreGetRuntimeState');
      if (isRecord(state) && state.success !== false) {
        if (typeof state.coreRunning === 'boolean') return state.coreRunning;
        if (typeof state.runningMode === 'string') return state.runningMode !== 'notRunning';
      }
    }
  } catch {
    // the second choice below
  }
  try {
    if (has('isMihomoRunning')) {
      const v = await callMember('isMihomoRunning');
      if (typeof v === 'boolean') return v;
    }
  } catch {
    // unknown
  }
  return null;
}

function dispatchProfile(detail: Record<string, unknown>) {
  window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'proxy-nodes', ...detail } }));
}

export interface Banners {
  error: string | null;
  success: string | null;
}

export function useProxyGroups() {
  const api = useRef(createCoreApi()).current;
  const initialSnapshot = acceptSnapshot(AppDataCache.read(CACHE_KEYS.proxyGroups, null), cached.activeConfig.get());
  const [groups, setGroupsState] = useState<ProxyGroupView[]>(() =>
    pageMemory.groups.length ? pageMemory.groups : (initialSnapshot ?? []),
  );
  const [running, setRunningState] = useState<boolean | null>(() =>
    pageMemory.mihomoRunning === true
      ? true
      : cached.mihomoRunning.get() === true
        ? true
        : initialSnapshot && initialSnapshot.length
          ? true
          : null,
  );
  const [mode, setModeState] = useState<Mode>(() => cached.proxyMode.getOr<Mode>(pageMemory.currentMode));
  const [currentNode, setCurrentNode] = useState<string | null>(pageMemory.selectedNode);
  const [loaded, setLoaded] = useState(pageMemory.loaded || (initialSnapshot?.length ?? 0) > 0);
  const [loading, setLoading] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [banners, setBanners] = useState<Banners>({ error: null, success: null });
  const [pending, setPending] = useState<Set<string>>(new Set());
  const [underTest, setUnderTest] = useState<Map<string, number>>(new Map());

  const r = useRef({
    generation: 0,
    loadRunning: false,
    requested: false,
    timer: null as ReturnType<typeof setTimeout> | null,
    lastScroll: 0,
    lastProxies: null as Record<string, any> | null,
    mode,
    running,
    groups,
    switchBarrier: null as Promise<void> | null,
    mounted: true,
    testToken: 0,
    nodePending: new Set<string>(),
    groupPending: new Set<string>(),
    underTest: new Map<string, number>(),
  });
  r.current.mode = mode;
  r.current.running = running;

  const bannerTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showError = useCallback((message: string) => {
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    setBanners({ error: message, success: null });
    bannerTimer.current = setTimeout(() => setBanners({ error: null, success: null }), 5000);
  }, []);
  const showSuccess = useCallback((message: string) => {
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    setBanners({ error: null, success: message });
    bannerTimer.current = setTimeout(() => setBanners({ error: null, success: null }), 3000);
  }, []);
  const clearBanner = useCallback(() => setBanners({ error: null, success: null }), []);

  const setGroups = useCallback((next: ProxyGroupView[]) => {
    r.current.groups = next;
    pageMemory.groups = next;
    setGroupsState(next);
  }, []);

  const setRunning = useCallback((value: boolean | null) => {
    r.current.running = value;
    pageMemory.mihomoRunning = value;
    setRunningState(value);
    if (typeof value === 'boolean') cached.mihomoRunning.set(value);
  }, []);

  const setMode = useCallback((next: Mode, broadcast = true) => {
    r.current.mode = next;
    pageMemory.currentMode = next;
    setModeState(next);
    AppDataCache.write(CACHE_KEYS.proxyMode, next, { broadcast });
  }, []);

  const applyDelays = useCallback(
    (delays: Map<string, number>) => {
      const next = r.current.groups.map((g) => {
        if (!g.nodes.some((n) => delays.has(n.name))) return g;
        return { ...g, nodes: g.nodes.map((n) => (delays.has(n.name) ? { ...n, delay: delays.get(n.name) } : n)) };
      });
      setGroups(next);
    },
    [setGroups],
  );

  // ---- loading
  const load = useCallback(async () => {
    const generation = ++r.current.generation;
    const current = () => generation === r.current.generation && r.current.mounted;
    const started = performance.now();
    r.current.loadRunning = true;
    setLoading(true);
    try {
      const [proxiesReply, configsReply] = await Promise.allSettled([api.proxies(), api.configs()]);
      if (!current()) return;
      if (proxiesReply.status === 'rejected') throw proxiesReply.reason;
      const proxies = proxiesReply.value?.proxies;
      if (!isRecord(proxies)) throw new Error(translateMessage('获取代理信息失败'));
      setRunning(true);
      let loadMode = r.current.mode;
      if (configsReply.status === 'fulfilled') {
        loadMode = normaliseMode(configsReply.value?.mode, loadMode);
        setMode(loadMode, false);
      }
      const order = await withTimeout<any>(
        has('getConfigOrder') ? callMember('getConfigOrder') : Promise.resolve(null),
        CONFIG_ORDER_TIMEOUT_MS,
        { success: false, error: 'config-order-timeout' },
      );
      if (!current()) return;
      if (isRecord(order) && order.success !== false && Array.isArray(order.data?.proxyGroups)) {
        pageMemory.configOrder = order.data;
        if (typeof order.data.configPath === 'string' && order.data.configPath.trim()) {
          AppDataCache.write(CACHE_KEYS.activeConfig, order.data.configPath.trim(), { broadcast: false });
        }
      }
      const config = pageMemory.configOrder;
      const providers: Record<string, { names: string[]; members: Record<string, any> }> = {};
      const coreOrders: Record<string, string[]> = {};
      try {
        const reply = await api.proxyProviders();
        for (const [name, p] of Object.entries<any>(reply?.providers ?? {})) {
          const list = Array.isArray(p?.proxies) ? p.proxies.filter((x: any) => isRecord(x) && typeof x.name === 'string') : [];
          const members: Record<string, any> = {};
          for (const m of list) members[m.name] ??= m;
          providers[name] = { names: list.map((m: any) => m.name), members };
          coreOrders[name] = list.map((m: any) => m.name);
        }
      } catch {
        // the orders kept before serve
      }
      if (!current()) return;
      const merged: Record<string, string[]> = { ...(pageMemory.providerNodeOrders ?? {}) };
      for (const source of [coreOrders, isRecord(config?.providerProxies) ? config.providerProxies : {}]) {
        for (const [name, list] of Object.entries<any>(source)) {
          const names = (Array.isArray(list) ? list : [])
            .map((x: any) => (typeof x === 'string' ? x : x?.name))
            .filter((x: any) => typeof x === 'string');
          if (names.length) merged[name] = names;
        }
      }
      pageMemory.providerNodeOrders = merged;
      const built = buildGroups({
        proxies,
        mode: loadMode,
        config,
        providers,
        providerOrders: merged,
        previous: r.current.groups,
      });
      r.current.lastProxies = proxies;
      setGroups(built.groups);
      setCurrentNode(built.currentNode);
      pageMemory.selectedNode = built.currentNode;
      pageMemory.loaded = true;
      setLoaded(true);
      setRefreshing(false);
      AppDataCache.write(CACHE_KEYS.proxyGroups, {
        source: SNAPSHOT_SOURCE,
        version: SNAPSHOT_VERSION,
        mode: loadMode,
        groups: built.groups,
        configPath: (typeof config?.configPath === 'string' && config.configPath) || cached.activeConfig.get() || '',
      });
      // A user-timing entry per load: what the page's own benchmarks read.
      performance.measure('quorvi-nodes-load', { start: started, end: performance.now() });
      window.dispatchEvent(new CustomEvent('quorvi-proxy-groups-loaded'));
      void loadIcons(built.groups, generation);
    } catch (error) {
      if (!current()) return;
      if (isMihomoUnavailableError(error)) {
        const state = await runtimeStateQuery();
        if (state === false) setRunning(false);
      }
      showError(t('nodes.fetchFailed', { error: friendlyError(error) }));
    } finally {
      if (generation === r.current.generation) {
        r.current.loadRunning = false;
        setLoading(false);
        if (r.current.requested) arm(SCHEDULER_DELAY_MS);
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const loadIcons = async (list: ProxyGroupView[], generation: number) => {
    if (!has('proxyIcon') && typeof bridge()?.proxyIcon?.getGroupIcon !== 'function') return;
    const queue = [...list];
    const worker = async () => {
      while (queue.length) {
        const group = queue.shift()!;
        try {
          const reply = await bridge()!.proxyIcon.getGroupIcon(group.name, group.icon ?? null);
          if (generation !== r.current.generation) return;
          if (isRecord(reply) && reply.success === true && 'iconPath' in reply) {
            setGroups(r.current.groups.map((g) => (g.name === group.name ? { ...g, icon: reply.iconPath ?? null } : g)));
          }
        } catch {
          // the group keeps its icon reference
        }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
  };

  const arm = (delay: number) => {
    if (r.current.timer) clearTimeout(r.current.timer);
    r.current.timer = setTimeout(() => {
      r.current.timer = null;
      if (!r.current.mounted) return;
      const sinceScroll = Date.now() - r.current.lastScroll;
      if (sinceScroll < SCROLL_HOLD_MS) {
        arm(SCROLL_HOLD_MS - sinceScroll);
        return;
      }
      if (r.current.loadRunning) return;
      r.current.requested = false;
      void load();
    }, delay);
  };

  const request = useCallback((force = false) => {
    r.current.requested = true;
    if (force) {
      r.current.requested = false;
      if (r.current.timer) clearTimeout(r.current.timer);
      r.current.timer = null;
      void load();
      return;
    }
    if (!r.current.loadRunning) arm(SCHEDULER_DELAY_MS);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load]);

  // ---- testers
  const updatePending = useCallback(() => {
    setPending(new Set([...r.current.nodePending, ...r.current.groupPending]));
  }, []);
  const barrier = () => r.current.switchBarrier ?? Promise.resolve();
  const nodeTester = useRef<NodeTester | null>(null);
  const groupTester = useRef<GroupTester | null>(null);
  const getNodeTester = () =>
    (nodeTester.current ??= new NodeTester({
      limit: 5,
      barrier,
      probe: async (name) => {
        if (has('testNodeDelay')) {
          const v = await callMember('testNodeDelay', name);
          return typeof v === 'number' ? v : Number(isRecord(v) ? v.delay : v);
        }
        const reply = await api.proxiesDelay(name, { timeout: DELAY_TIMEOUT_MS, url: endpoint('delayTestHttp') });
        return typeof reply?.delay === 'number' ? reply.delay : 0;
      },
      onPending: (names) => {
        r.current.nodePending = names;
        updatePending();
      },
      onDelay: (name, delay) => applyDelays(new Map([[name, delay]])),
    }));
  const getGroupTester = () =>
    (groupTester.current ??= new GroupTester({
      barrier,
      request: (group) => api.groupDelay(group, { timeout: DELAY_TIMEOUT_MS, url: endpoint('delayTestHttp') }),
      poll: async () => (await api.proxies())?.proxies ?? {},
      baselineProxies: () => r.current.lastProxies,
      delayUrl: () => endpoint('delayTestHttp'),
      onPending: (names) => {
        r.current.groupPending = names;
        updatePending();
      },
      onDelays: applyDelays,
    }));

  const cancelTests = useCallback(() => {
    nodeTester.current?.cancel();
    groupTester.current?.cancel();
    r.current.underTest = new Map();
    setUnderTest(r.current.underTest);
  }, []);

  const testNode = useCallback(
    async (name: string, silent = false) => {
      if (r.current.running === false) {
        showError(t('nodes.testFailed'));
        return;
      }
      const summary = await getNodeTester().test([name]);
      if (!summary.cancelled && summary.failCount > 0 && !silent) {
        showError(t('nodes.testNodeFailed', { node: name, error: t('nodes.timeout') }));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [showError],
  );

  const testGroup = useCallback(
    async (groupName: string) => {
      if (r.current.running === false) {
        showError(t('nodes.testFailed'));
        return;
      }
      const group = r.current.groups.find((g) => g.name === groupName);
      if (!group) return;
      if (r.current.underTest.has(groupName) || getGroupTester().testing(groupName)) return;
      const token = ++r.current.testToken;
      r.current.underTest = new Map(r.current.underTest).set(groupName, token);
      setUnderTest(r.current.underTest);
      const summary = await getGroupTester().test(
        groupName,
        group.nodes.map((n) => n.name),
      );
      const owner = r.current.underTest.get(groupName) === token;
      if (owner) {
        r.current.underTest = new Map(r.current.underTest);
        r.current.underTest.delete(groupName);
        setUnderTest(r.current.underTest);
      }
      if (summary.cancelled || !owner) return;
      if (summary.error !== undefined) {
        showError(t('nodes.testGroupFailed', { groupName, error: friendlyError(summary.error) }));
      } else {
        showSuccess(
          t('nodes.testGroupComplete', { groupName, successCount: summary.successCount, failCount: summary.failCount }),
        );
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [showError, showSuccess],
  );

  // ---- selection
  const queue = useRef<SlotQueue<{ key: string; group: string; node: string; previous: string | undefined }> | null>(null);
  queue.current ??= new SlotQueue(async (item, superseded) => {
    try {
      try {
        await mihomoClient.selectNodeForGroup(item.group, item.node);
      } finally {
        performance.mark('quorvi-node-put-settled');
      }
      if (superseded()) return;
      const target = r.current.groups.flatMap((g) => g.nodes).find((n) => n.name === item.node);
      if (!target?.isGroup && !r.current.groups.some((g) => g.name === item.node)) {
        const snapshot = cached.dashboardRuntime.get();
        cached.dashboardRuntime.set({ ...snapshot, currentNode: item.node, updatedAt: Date.now() });
      }
      try {
        if (has('notifyNodeChanged')) await callMember('notifyNodeChanged', item.node, item.group);
      } catch {
        // the back end's view catches up on its own
      }
      dispatchProfile({ action: 'node-changed', nodeName: item.node, groupName: item.group });
    } catch (error) {
      if (superseded()) return;
      const text = friendlyError(error, t('nodes.switchNodeFailed', { node: item.node }));
      showError(text || t('nodes.switchNodeFailed', { node: item.node }));
      setGroups(
        r.current.groups.map((g) =>
          g.name === item.group && g.now === item.node ? { ...g, now: item.previous } : g,
        ),
      );
      if (item.group === 'PROXY' || item.group === 'GLOBAL') setCurrentNode(item.previous ?? null);
    }
  });

  const selectNode = useCallback(
    (groupName: string, node: string) => {
      if (r.current.running === false) {
        showError(t('nodes.switchFailed'));
        return;
      }
      const target = r.current.mode === 'global' ? 'GLOBAL' : groupName;
      const list = r.current.groups;
      const compared = list.find((g) => g.name === target) ?? list.find((g) => g.name === groupName);
      if (!compared) return;
      if (compared.now === node && target === groupName) return;
      const previous = compared.now;
      // The choice is redrawn as an interruptible update: on a large page the redraw
      // would otherwise hold back the request's reply and what follows it.
      startTransition(() => {
        setGroups(list.map((g) => (g.name === target ? { ...g, now: node } : g)));
        if (target === 'PROXY' || target === 'GLOBAL') setCurrentNode(node);
      });
      queue.current!.push({ key: target, group: target, node, previous });
    },
    [setGroups, showError],
  );

  // ---- mode switch
  const switchMode = useCallback(
    async (next: Mode) => {
      if (next === r.current.mode || switching) return;
      let release!: () => void;
      r.current.switchBarrier = new Promise<void>((resolve) => (release = resolve));
      setSwitching(true);
      const previous = r.current.mode;
      setMode(next);
      try {
        if (next === 'global') {
          try {
            const proxies = (await mihomoClient.getProxies())?.proxies ?? {};
            const global = proxies.GLOBAL;
            const members: string[] = Array.isArray(global?.all)
              ? global.all.map((m: any) => (typeof m === 'string' ? m : m?.name))
              : [];
            const candidates = [...modeFilter(r.current.groups, 'rule').map((g) => g.name), 'PROXY', 'Auto', 'AUTO'];
            let exit: string | null = null;
            for (const c of candidates) {
              if (c === 'GLOBAL') continue;
              const now = typeof proxies[c]?.now === 'string' ? proxies[c].now.trim() : '';
              if (!now || ['DIRECT', 'REJECT', 'REJECT-DROP', 'PASS'].includes(now.toUpperCase())) continue;
              if (!members.includes(now)) continue;
              exit = now;
              break;
            }
            if (exit && exit !== global?.now) await mihomoClient.selectNodeForGroup('GLOBAL', exit);
            const chosen = exit ?? global?.now;
            if (chosen) {
              setCurrentNode(chosen);
              setGroups(r.current.groups.map((g) => (g.name === 'GLOBAL' ? { ...g, now: chosen } : g)));
            }
          } catch (error) {
            console.warn('[ProxyNodes] GLOBAL exit not synchronised:', error);
          }
        }
        try {
          await api.patchConfigs({ mode: next });
        } catch (error) {
          showError(t('nodes.switchModeFailed', { error: friendlyError(error) }));
          try {
            const configs = await api.configs();
            setMode(normaliseMode(configs?.mode, previous));
          } catch {
            setMode(previous);
          }
          return;
        }
        try {
          if (has('saveProxySettings')) await callMember('saveProxySettings', { mode: next });
        } catch (error) {
          console.warn('[ProxyNodes] mode not persisted:', error);
        }
        try {
          await api.deleteConnections();
        } catch (error) {
          console.warn('[ProxyNodes] connections not closed:', error);
        }
        release();
        request(true);
        dispatchProfile({ action: 'mode-changed', mode: next });
      } finally {
        release();
        r.current.switchBarrier = null;
        setSwitching(false);
      }
    },
    [api, request, setGroups, setMode, showError, switching],
  );

  // ---- mount: triggers, probe, events
  useEffect(() => {
    r.current.mounted = true;
    const forget = () => {
      pageMemory.configOrder = null;
      pageMemory.providerNodeOrders = null;
      AppDataCache.remove(CACHE_KEYS.proxyGroups, { broadcast: false });
    };
    const enterRefreshing = () => {
      cancelTests();
      r.current.generation++;
      r.current.loadRunning = false;
      setRefreshing(true);
    };
    const onWindow = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      const isNodeChange = isRecord(detail) && detail.source === 'proxy-nodes' && detail.action === 'node-changed';
      if (isNodeChange) return;
      forget();
      clearBanner();
      if (isRecord(detail) && CONFIG_SWITCH_ACTIONS.includes(detail.action)) {
        enterRefreshing();
        request(true);
        return;
      }
      request();
    };
    const onIcon = () => request();
    const onScroll = () => (r.current.lastScroll = Date.now());
    window.addEventListener('profile-updated', onWindow);
    window.addEventListener('backup-restored', onWindow);
    window.addEventListener('subscription-auto-updated', onWindow);
    window.addEventListener('proxy-icon-changed', onIcon);
    window.addEventListener('scroll', onScroll, true);
    const releases = [
      onBridge('onActiveConfigChanged', (path: unknown) => {
        if (typeof path === 'string' && path.trim()) {
          AppDataCache.write(CACHE_KEYS.activeConfig, path.trim(), { broadcast: false });
        }
        forget();
        enterRefreshing();
        clearBanner();
        request(true);
      }),
      onBridge('onSubscriptionAutoUpdated', () => {
        forget();
        clearBanner();
        request();
      }),
      AppDataCache.subscribe(CACHE_KEYS.proxyGroups, () => {
        const snapshot = AppDataCache.read<any>(CACHE_KEYS.proxyGroups, null);
        if (!isRecord(snapshot) || snapshot.groups === r.current.groups) return;
        const accepted = acceptSnapshot(snapshot, cached.activeConfig.get());
        if (!accepted) return;
        const m = normaliseMode(snapshot.mode, r.current.mode);
        if (modeFilter(accepted, m).length > 0 || m === 'direct' || r.current.running === false) {
          setGroups(accepted);
          setMode(m, false);
          setLoading(false);
        }
      }),
    ];

    const probe = async () => {
      try {
        const config = has('getApiConfig') ? await callMember('getApiConfig') : null;
        if (!isRecord(config) || config.success === false) return;
        try {
          await api.version();
          setRunning(true);
        } catch {
          const state = await runtimeStateQuery();
          if (state !== null) setRunning(state);
        }
      } catch {
        // the next probe tries again
      }
    };
    void probe();
    const probeTimer = setInterval(probe, PROBE_INTERVAL_MS);
    request();
    return () => {
      r.current.mounted = false;
      r.current.generation++;
      window.removeEventListener('profile-updated', onWindow);
      window.removeEventListener('backup-restored', onWindow);
      window.removeEventListener('subscription-auto-updated', onWindow);
      window.removeEventListener('proxy-icon-changed', onIcon);
      window.removeEventListener('scroll', onScroll, true);
      for (const release of releases) release();
      clearInterval(probeTimer);
      if (r.current.timer) clearTimeout(r.current.timer);
      if (bannerTimer.current) clearTimeout(bannerTimer.current);
      nodeTester.current?.dispose();
      groupTester.current?.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Test all: a group test of every loaded group, subscribed while groups are shown.
  const hasGroups = groups.length > 0;
  useEffect(() => {
    if (!hasGroups) return;
    return onBridge('onTestAllNodes', () => {
      for (const g of r.current.groups) void testGroup(g.name);
    });
  }, [hasGroups, testGroup]);

  return {
    groups,
    shownGroups: modeFilter(groups, mode),
    running,
    mode,
    currentNode,
    loaded,
    loading,
    refreshing,
    switching,
    banners,
    pending,
    underTest,
    showError,
    showSuccess,
    request,
    switchMode,
    selectNode,
    testNode,
    testGroup,
  };
}

export type ProxyGroupsState = ReturnType<typeof useProxyGroups>;
