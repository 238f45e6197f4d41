// Background refills of the data cache, driven by the page shell and the invalidation
// component.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { AppDataCache, CACHE_KEYS as K, SCOPES, type Scope } from './app-data-cache';
import { bridge, isRecord, sharedBridgeCall } from './bridge';
import { hasIdleCallbacks, idle, whenIdle } from './idle';
import { type ControllerReply, request, sharedGet } from './mihomo-client';
import { extractProviders, filterProviders, readConfigOrderNames } from './provider-filter';

export type TaskName =
  | 'subscriptions'
  | 'active-config'
  | 'proxy-mode'
  | 'connections'
  | 'match-rules'
  | 'proxy-providers'
  | 'rule-providers'
  | 'overrides'
  | 'logs';

export interface PreloadOptions {
  force?: boolean;
  idle?: boolean;
  idleTimeoutMs?: number;
  timeoutMs?: number;
}

async function bridgeCall(method: string, ...args: unknown[]): Promise<any> {
  const api = bridge();
  if (typeof api?.[method] !== 'function') throw new Error(`${method} unavailable`);
  return await api[method](...args);
}

async function controller(path: string, send: (path: string) => Promise<ControllerReply> = request): Promise<any> {
  const reply: any = await send(path);
  if (reply === null || reply === undefined) throw new Error(`${path} returned empty response`);
  if (reply.success === false) throw new Error(reply.error || reply.message || `${path} failed`);
  if (reply.ok === false) throw new Error(reply.statusText || reply.error || `${path} failed`);
  return reply.data !== undefined ? reply.data : reply;
}

function firstList(reply: any, names: string[]): any[] | null {
  if (Array.isArray(reply)) return reply;
  if (!isRecord(reply)) return null;
  for (const name of names) if (Array.isArray(reply[name])) return reply[name];
  return null;
}

function normalizeProviderEntry(key: string, record: any) {
  return {
    ...record,
    name: record?.name ?? key,
    type: record?.type ?? 'Proxy',
    vehicleType: record?.vehicleType ?? record?.vehicle_type ?? '',
    proxies: Array.isArray(record?.proxies) ? record.proxies : [],
    updatedAt: record?.updatedAt ?? record?.updated_at,
    subscriptionInfo: record?.subscriptionInfo ?? null,
  };
}

// Session storage holds a few megabytes: a longer rule list stays in the cache's memory
// only (writing it would cost a whole serialisation and then fail on the quota).
const RULES_PERSIST_LIMIT = 20000;
export function writeMatchRules(rules: unknown[]) {
  const persist = rules.length <= RULES_PERSIST_LIMIT;
  if (!persist) {
    try {
      window.sessionStorage.removeItem(K.matchRules);
    } catch {
      // nothing stored to drop
    }
  }
  AppDataCache.write(K.matchRules, rules, { persist });
}

// `since`: the moment of the latest invalidation when the read begins; a shared read
// issued after it will do.
const TASKS: Record<TaskName, { keys: string[]; run: (since: number) => Promise<void> }> = {
  subscriptions: {
    keys: [K.subscriptions],
    run: async () => {
      const reply = await bridgeCall('getSubscriptions');
      if (isRecord(reply) && reply.success === false) throw new Error(reply.error || 'getSubscriptions failed');
      AppDataCache.write(K.subscriptions, firstList(reply, ['data', 'items', 'subscriptions', 'overrides']) ?? []);
    },
  },
  'active-config': {
    keys: [K.activeConfig],
    run: async () => {
      const reply = await bridgeCall('getActiveConfig');
      const text = typeof reply === 'string' && reply.trim() ? reply.trim() : null;
      AppDataCache.write(K.activeConfig, text);
    },
  },
  'proxy-mode': {
    keys: [K.proxyMode, K.mihomoConfig],
    run: async () => {
      const config = await controller('/configs');
      AppDataCache.write(K.mihomoConfig, config);
      const mode = typeof config?.mode === 'string' ? config.mode.toLowerCase() : '';
      if (mode === 'rule' || mode === 'global' || mode === 'direct') AppDataCache.write(K.proxyMode, mode);
    },
  },
  connections: {
    keys: [K.connections],
    run: async () => {
      const data = await controller('/connections');
      AppDataCache.write(K.connections, Array.isArray(data?.connections) ? data.connections : []);
    },
  },
  'match-rules': {
    keys: [K.matchRules],
    run: async () => {
      // Shared with the rule page when it is loading the same list.
      const data = await controller('/rules', sharedGet);
      const rules = Array.isArray(data?.rules) ? data.rules : [];
      writeMatchRules(rules.map((rule: any, index: number) => ({ ...rule, index })));
    },
  },
  'proxy-providers': {
    keys: [K.proxyProviders],
    run: async (since) => {
      // Shared with the sidebar's providers check: megabytes for a large profile.
      const reply = await sharedBridgeCall('getProxyProviders', since);
      if (!isRecord(reply) || reply.success !== true) {
        throw new Error((isRecord(reply) && (reply.error || reply.message)) || 'getProxyProviders failed');
      }
      const names = await readConfigOrderNames('proxyProviders');
      const filtered = filterProviders(extractProviders(reply), 'proxyProviders', names);
      AppDataCache.write(
        K.proxyProviders,
        Object.entries(filtered).map(([key, record]) => normalizeProviderEntry(key, record)),
      );
    },
  },
  'rule-providers': {
    keys: [K.ruleProviders],
    run: async (since) => {
      const reply = await sharedBridgeCall('getRuleProviders', since);
      if (!isRecord(reply) || reply.success !== true) {
        throw new Error((isRecord(reply) && (reply.error || reply.message)) || 'getRuleProviders failed');
      }
      const names = await readConfigOrderNames('ruleProviders');
      AppDataCache.write(K.ruleProviders, Object.values(filterProviders(extractProviders(reply), 'ruleProviders', names)));
    },
  },
  overrides: {
    keys: [K.overrides],
    run: async () => {
      const reply = await bridgeCall('getOverrides');
      if (isRecord(reply) && reply.success === false) throw new Error(reply.error || 'getOverrides failed');
      AppDataCache.write(K.overrides, firstList(reply, ['items', 'overrides', 'data']) ?? []);
    },
  },
  logs: {
    keys: [K.logs],
    run: async () => {
      const reply = await bridgeCall('getLogs');
      if (Array.isArray(reply)) AppDataCache.write(K.logs, reply);
    },
  },
};

export function routeTasks(path: string): TaskName[] {
  const p = path.length > 1 ? path.replace(/\/+$/, '') : path;
  if (p === '/') return ['subscriptions', 'active-config', 'proxy-mode'];
  const table: Array<[string, TaskName[]]> = [
    ['/nodes', ['proxy-mode']],
    ['/subscriptions', ['subscriptions', 'active-config']],
    ['/connections', ['connections']],
    ['/match-rules', ['match-rules']],
    ['/providers', ['proxy-providers', 'rule-providers']],
    ['/overrides', ['overrides']],
    ['/logs', ['logs']],
    ['/external-resources', ['proxy-mode']],
  ];
  for (const [prefix, tasks] of table) if (p.startsWith(prefix)) return tasks;
  return [];
}

// A read that began before the latest invalidation may bring the old value back, so a
// forced pass does not join it: one more read follows it, however many passes ask.
let changes = 0;
let changedAt = 0; // performance.now() of the latest invalidation
interface Running {
  job: Promise<void>;
  readAt: number | null;
}
const inFlight = new Map<TaskName, Running>();
const followUps = new Map<TaskName, Promise<void>>();

function isFresh(task: TaskName): boolean {
  return TASKS[task].keys.every((key) => AppDataCache.has(key) && !AppDataCache.isStale(key));
}

async function runTask(task: TaskName, options: PreloadOptions): Promise<void> {
  if (!options.force && isFresh(task)) return;
  const running = inFlight.get(task);
  if (running) {
    if (!options.force || running.readAt === null || running.readAt >= changes) return running.job;
    let next = followUps.get(task);
    if (!next) {
      next = running.job.then(() => {
        followUps.delete(task);
        return runTask(task, options);
      });
      followUps.set(task, next);
    }
    return next;
  }
  const entry: Running = { job: Promise.resolve(), readAt: null };
  entry.job = (async () => {
    if (options.idle) {
      const timeout = options.idleTimeoutMs ?? 1200;
      await idle(timeout, hasIdleCallbacks() ? timeout : Math.min(timeout, 160));
    }
    entry.readAt = changes;
    try {
      await TASKS[task].run(changedAt);
    } catch (error) {
      console.warn(`[AppDataPreload] ${task} failed:`, error);
    }
  })().finally(() => inFlight.delete(task));
  inFlight.set(task, entry);
  return entry.job;
}

async function runPool(tasks: TaskName[], workers: number, options: PreloadOptions): Promise<void> {
  if (!bridge()) return;
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const task = tasks[next++];
      await runTask(task, options);
    }
  };
  const all = Promise.all(Array.from({ length: Math.min(workers, tasks.length) }, worker)).then(() => undefined);
  if (!options.timeoutMs) return all;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, options.timeoutMs);
  });
  return Promise.race([all, limit]).finally(() => clearTimeout(timer));
}

export const AppDataPreload = {
  // Marks the scope's keys stale; reads already under way count as older than the change.
  invalidate: (scope: Scope) => {
    changes++;
    changedAt = performance.now();
    return AppDataCache.invalidate(scope);
  },
  base: (options: PreloadOptions = {}) => runPool(['subscriptions', 'active-config', 'proxy-mode'], 1, options),
  route: (route: string, options: PreloadOptions = {}) => runPool(routeTasks(route), 2, options),
};

// ---------------------------------------------------------------- invalidation component

export const SCOPE_ROUTES: Record<Scope, string[]> = {
  all: ['/', '/nodes', '/subscriptions', '/connections', '/match-rules', '/providers', '/overrides', '/logs', '/external-resources'],
  providers: ['/providers'],
  network: ['/connections'],
  runtime: ['/', '/nodes', '/connections'],
  'active-config': ['/', '/nodes', '/match-rules', '/providers', '/connections'],
  profile: ['/', '/nodes', '/match-rules', '/providers', '/connections'],
  backup: ['/', '/nodes', '/subscriptions', '/match-rules', '/providers', '/overrides'],
};

export function scopeForProfileUpdate(detail: unknown): { scope: Scope; delay: number } {
  const d = isRecord(detail) ? detail : {};
  if (d.source === 'proxy-nodes' && d.action === 'node-changed') return { scope: 'network', delay: 400 };
  if (d.source === 'proxy-providers' || d.source === 'rule-providers') return { scope: 'providers', delay: 300 };
  if (d.source === 'tun-settings') return { scope: 'runtime', delay: 300 };
  if (d.source === 'overrides') return { scope: 'runtime', delay: 400 };
  return { scope: 'profile', delay: 300 };
}

export function requestedScope(detail: unknown): Scope {
  const scope = isRecord(detail) ? detail.scope : undefined;
  return (SCOPES as readonly unknown[]).includes(scope) ? (scope as Scope) : 'profile';
}

// The invalidation component's logic: installs its triggers, answers the clean-up.
export function startCacheInvalidation(): () => void {
  let cancelPending: (() => void) | null = null;
  const schedule = (force: boolean, delay: number, routes: string[]) => {
    cancelPending?.();
    let cancelIdle: (() => void) | null = null;
    const timer = window.setTimeout(() => {
      cancelIdle = whenIdle(
        () => {
          cancelPending = null;
          const options: PreloadOptions = {
            force,
            idle: force,
            idleTimeoutMs: force ? 1200 : 1800,
            timeoutMs: force ? 5000 : 6000,
          };
          void Promise.all([AppDataPreload.base(options), ...routes.map((r) => AppDataPreload.route(r, options))]);
        },
        force ? 500 : 600,
        force ? 0 : 50,
      );
    }, delay);
    cancelPending = () => {
      window.clearTimeout(timer);
      cancelIdle?.();
    };
  };
  const respond = (scope: Scope, delay: number) => {
    AppDataPreload.invalidate(scope);
    schedule(true, delay, SCOPE_ROUTES[scope]);
  };
  schedule(false, 0, []);

  const onProfile = (event: Event) => {
    const { scope, delay } = scopeForProfileUpdate((event as CustomEvent).detail);
    respond(scope, delay);
  };
  const onBackup = () => respond('backup', 200);
  const onAutoUpdated = () => respond('profile', 300);
  const onInvalidate = (event: Event) => respond(requestedScope((event as CustomEvent).detail), 150);
  window.addEventListener('profile-updated', onProfile);
  window.addEventListener('backup-restored', onBackup);
  window.addEventListener('subscription-auto-updated', onAutoUpdated);
  window.addEventListener('quorvi-cache-invalidate', onInvalidate);
  const releases: Array<() => void> = [];
  const api = bridge();
  const on = (member: string, fn: () => void) => {
    try {
      const release = api?.[member]?.(fn);
      if (typeof release === 'function') releases.push(release);
    } catch {
      // the event is not offered
    }
  };
  on('onSubscriptionAutoUpdated', onAutoUpdated);
  on('onActiveConfigChanged', () => respond('active-config', 200));
  return () => {
    cancelPending?.();
    window.removeEventListener('profile-updated', onProfile);
    window.removeEventListener('backup-restored', onBackup);
    window.removeEventListener('subscription-auto-updated', onAutoUpdated);
    window.removeEventListener('quorvi-cache-invalidate', onInvalidate);
    for (const release of releases) release();
  };
}
