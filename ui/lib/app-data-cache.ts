// The pages' session cache of slow back-end answers: session storage with an in-memory
// mirror, stale marks, listeners, invalidation scopes.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useSyncExternalStore } from 'react';
import { isRecord } from './bridge';

export const CACHE_KEYS = {
  subscriptions: 'subscriptionsCache',
  proxyGroups: 'proxyGroupsCache',
  mihomoRunning: 'mihomoRunningState',
  connections: 'connectionsCache',
  matchRules: 'matchRulesCache',
  proxyProviders: 'proxyProvidersCache:v2',
  ruleProviders: 'ruleProvidersCache:v2',
  overrides: 'overridesCache',
  logs: 'logsCache',
  activeConfig: 'activeConfigCache',
  proxyMode: 'proxyModeCache',
  mihomoConfig: 'mihomoConfigCache',
  systemProxyEnabled: 'systemProxyEnabledCache',
  tunEnabled: 'tunEnabledCache',
  ipInfo: 'ipInfoCache',
  dashboardRuntime: 'dashboardRuntimeCache',
} as const;

export type CacheName = keyof typeof CACHE_KEYS;
export type Scope = 'all' | 'backup' | 'profile' | 'active-config' | 'providers' | 'runtime' | 'network';
export const SCOPES: readonly Scope[] = ['all', 'profile', 'active-config', 'providers', 'runtime', 'network', 'backup'];

const K = CACHE_KEYS;
const PROFILE_KEYS = [
  K.activeConfig,
  K.proxyGroups,
  K.proxyMode,
  K.mihomoConfig,
  K.matchRules,
  K.proxyProviders,
  K.ruleProviders,
  K.connections,
  K.dashboardRuntime,
  K.ipInfo,
];
export const SCOPE_KEYS: Record<Scope, string[]> = {
  all: Object.values(K),
  backup: Object.values(K),
  profile: PROFILE_KEYS,
  'active-config': PROFILE_KEYS,
  providers: [K.proxyProviders, K.ruleProviders, K.proxyGroups],
  runtime: [K.mihomoRunning, K.proxyMode, K.mihomoConfig, K.systemProxyEnabled, K.tunEnabled, K.dashboardRuntime, K.connections],
  network: [K.connections, K.ipInfo, K.dashboardRuntime],
};

interface WriteOptions {
  persist?: boolean;
  broadcast?: boolean;
}

const memory = new Map<string, unknown>();
const stale = new Set<string>();
const listeners = new Map<string, Set<() => void>>();

function session(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

function announce(detail: Record<string, unknown>) {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent('quorvi-cache-updated', { detail }));
}

function notify(key: string) {
  for (const listener of Array.from(listeners.get(key) ?? [])) {
    try {
      listener();
    } catch (error) {
      console.error('[AppDataCache] listener failed', error);
    }
  }
}

export const AppDataCache = {
  read<T>(key: string, fallback: T): T {
    if (memory.has(key)) return memory.get(key) as T;
    try {
      const storage = session();
      const text = storage?.getItem(key);
      if (text === null || text === undefined) return fallback;
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
      memory.set(key, value);
      return value as T;
    } catch (error) {
      console.warn('[AppDataCache] 读取缓存失败: ' + key, error);
      return fallback;
    }
  },
  has(key: string): boolean {
    if (memory.has(key)) return true;
    try {
      return session()?.getItem(key) != null;
    } catch {
      return false;
    }
  },
  isStale(key: string): boolean {
    return stale.has(key);
  },
  markStale(key: string, options: WriteOptions = {}) {
    stale.add(key);
    if (options.broadcast !== false) announce({ key, stale: true });
  },
  write(key: string, value: unknown, options: WriteOptions = {}) {
    if (memory.has(key) && memory.get(key) === value) return;
    memory.set(key, value);
    stale.delete(key);
    if (options.persist !== false) {
      try {
        session()?.setItem(key, JSON.stringify(value));
      } catch (error) {
        console.warn('[AppDataCache] 写入缓存失败: ' + key, error);
      }
    }
    notify(key);
    if (options.broadcast !== false) announce({ key });
  },
  remove(key: string, options: WriteOptions = {}) {
    memory.delete(key);
    stale.delete(key);
    try {
      session()?.removeItem(key);
    } catch (error) {
      console.warn('[AppDataCache] 删除缓存失败: ' + key, error);
    }
    notify(key);
    if (options.broadcast !== false) announce({ key });
  },
  subscribe(key: string, listener: () => void): () => void {
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    set.add(listener);
    return () => {
      const current = listeners.get(key);
      if (!current) return;
      current.delete(listener);
      if (current.size === 0) listeners.delete(key);
    };
  },
  invalidate(scopeOrKeys: string | string[] = 'profile', options: { hard?: boolean; broadcast?: boolean } = {}): string[] {
    const keys = Array.isArray(scopeOrKeys)
      ? Array.from(new Set(scopeOrKeys))
      : SCOPE_KEYS[(SCOPES as readonly string[]).includes(scopeOrKeys) ? (scopeOrKeys as Scope) : 'profile'];
    for (const key of keys) {
      if (options.hard || !AppDataCache.has(key)) AppDataCache.remove(key, { broadcast: options.broadcast });
      else AppDataCache.markStale(key, { broadcast: options.broadcast });
    }
    return keys;
  },
  // Test seam: forgets the in-memory state of this document.
  resetMemory() {
    memory.clear();
    stale.clear();
    listeners.clear();
  },
};

export function useCached<T>(key: string, fallback: T): T {
  const value = useSyncExternalStore(
    (listener) => AppDataCache.subscribe(key, listener),
    () => AppDataCache.read<unknown>(key, null),
    () => null,
  );
  return value === null || value === undefined ? fallback : (value as T);
}

// ---------------------------------------------------------------- normalisation

export function normalizeList(value: unknown): any[] {
  if (Array.isArray(value)) return value;
  if (isRecord(value)) {
    for (const name of ['data', 'items', 'subscriptions', 'overrides']) {
      const inner = value[name];
      if (Array.isArray(inner)) return inner;
      if (isRecord(inner)) {
        if (Array.isArray(inner.subscriptions)) return inner.subscriptions;
        if (Array.isArray(inner.items)) return inner.items;
      }
    }
  }
  return [];
}

export function normalizeText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() ? value.trim() : null;
}

export function normalizeProxyMode<T>(value: unknown, fallback: T): 'rule' | 'global' | 'direct' | T {
  if (typeof value !== 'string') return fallback;
  const mode = value.trim().toLowerCase();
  return mode === 'rule' || mode === 'global' || mode === 'direct' ? mode : fallback;
}

export function normalizeFlag(value: unknown): boolean | null {
  if (value === true || value === 'true') return true;
  if (value === false || value === 'false') return false;
  return null;
}

const asList = (value: unknown) => (Array.isArray(value) ? value : []);
const asObject = (value: unknown) => (isRecord(value) ? value : null);

function accessor<T>(key: string, normalize: (v: unknown) => T) {
  return {
    key,
    has: () => AppDataCache.has(key),
    get: (): T => normalize(AppDataCache.read(key, null)),
    set: (value: unknown) => AppDataCache.write(key, value),
    remove: () => AppDataCache.remove(key),
    subscribe: (listener: () => void) => AppDataCache.subscribe(key, listener),
    useValue: (): T => normalize(useCached<unknown>(key, null)),
  };
}

export const cached = {
  subscriptions: accessor(K.subscriptions, normalizeList),
  activeConfig: accessor(K.activeConfig, normalizeText),
  proxyMode: {
    ...accessor(K.proxyMode, (v) => normalizeProxyMode(v, null)),
    getOr: <T>(fallback: T) => normalizeProxyMode(AppDataCache.read(K.proxyMode, null), fallback),
  },
  mihomoConfig: accessor(K.mihomoConfig, asObject),
  mihomoRunning: accessor(K.mihomoRunning, normalizeFlag),
  systemProxyEnabled: accessor(K.systemProxyEnabled, normalizeFlag),
  tunEnabled: accessor(K.tunEnabled, normalizeFlag),
  connections: accessor(K.connections, asList),
  matchRules: accessor(K.matchRules, asList),
  logs: accessor(K.logs, asList),
  proxyProviders: accessor(K.proxyProviders, asList),
  ruleProviders: accessor(K.ruleProviders, asList),
  overrides: accessor(K.overrides, normalizeList),
  proxyGroups: accessor(K.proxyGroups, (v) => {
    if (Array.isArray(v)) return { groups: v };
    if (!isRecord(v)) return { groups: [] as any[] };
    const out: Record<string, any> = {};
    if (typeof v.source === 'string') out.source = v.source;
    if (typeof v.version === 'number') out.version = v.version;
    const mode = normalizeProxyMode(v.mode, null);
    if (mode) out.mode = mode;
    out.groups = Array.isArray(v.groups) ? v.groups : [];
    out.configPath = typeof v.configPath === 'string' && v.configPath.trim() ? v.configPath.trim() : null;
    return out as { groups: any[] };
  }),
  dashboardRuntime: accessor(K.dashboardRuntime, (v) => (isRecord(v) ? v : {})),
  ipInfo: accessor(K.ipInfo, (v) => (v === undefined ? null : v)),
};
