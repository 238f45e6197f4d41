// The data cache, its preloads and the invalidation triggers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppDataCache, cached, CACHE_KEYS } from '../lib/app-data-cache';
import { AppDataPreload, routeTasks, startCacheInvalidation } from '../lib/app-data-preload';
import { createCoreApi } from '../lib/core-api';

/* eslint-disable @typescript-eslint/no-explicit-any */
const events: any[] = [];
const record = (e: Event) => events.push((e as CustomEvent).detail);

beforeEach(() => {
  sessionStorage.clear();
  AppDataCache.resetMemory();
  events.length = 0;
  window.addEventListener('quorvi-cache-updated', record);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  window.removeEventListener('quorvi-cache-updated', record);
  delete (window as any).vindrellAPI;
  delete (window as any).__BRASK__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('store', () => {
  it('writes once per value and announces it', () => {
    const value = { a: 1 };
    const listener = vi.fn();
    const release = AppDataCache.subscribe('k', listener);
    AppDataCache.write('k', value);
    AppDataCache.write('k', value);
    AppDataCache.write('k', { a: 1 });
    expect(listener).toHaveBeenCalledTimes(2);
    expect(events).toEqual([{ key: 'k' }, { key: 'k' }]);
    expect(sessionStorage.getItem('k')).toBe('{"a":1}');
    release();
    AppDataCache.write('k', 2, { broadcast: false });
    expect(listener).toHaveBeenCalledTimes(2);
    expect(events).toHaveLength(2);
  });

  it('reads stored text that is not JSON as itself', () => {
    sessionStorage.setItem('raw', 'not json{');
    expect(AppDataCache.read('raw', null)).toBe('not json{');
    expect(AppDataCache.read('missing', 'fallback')).toBe('fallback');
  });

  it('marks present keys stale and removes empty ones', () => {
    AppDataCache.write(CACHE_KEYS.mihomoRunning, true);
    events.length = 0;
    const touched = AppDataCache.invalidate('runtime');
    expect(touched).toContain(CACHE_KEYS.tunEnabled);
    expect(AppDataCache.isStale(CACHE_KEYS.mihomoRunning)).toBe(true);
    expect(events).toContainEqual({ key: CACHE_KEYS.mihomoRunning, stale: true });
    expect(events).toContainEqual({ key: CACHE_KEYS.tunEnabled });
    AppDataCache.invalidate('nope');
    expect(events).toContainEqual({ key: CACHE_KEYS.activeConfig });
    AppDataCache.invalidate(['x', 'x'], { hard: true });
    expect(events.filter((e) => e.key === 'x')).toHaveLength(1);
  });

  it('normalises what the accessors read', () => {
    AppDataCache.write(CACHE_KEYS.subscriptions, { data: { items: [1] } });
    expect(cached.subscriptions.get()).toEqual([1]);
    AppDataCache.write(CACHE_KEYS.proxyMode, ' GLOBAL ');
    expect(cached.proxyMode.get()).toBe('global');
    AppDataCache.write(CACHE_KEYS.mihomoRunning, 'false');
    expect(cached.mihomoRunning.get()).toBe(false);
    AppDataCache.write(CACHE_KEYS.activeConfig, '   ');
    expect(cached.activeConfig.get()).toBeNull();
    AppDataCache.write(CACHE_KEYS.proxyGroups, { mode: 'Rule', groups: 'x', configPath: ' /a ' });
    expect(cached.proxyGroups.get()).toEqual({ mode: 'rule', groups: [], configPath: '/a' });
  });
});

describe('preloads', () => {
  function installApi(overrides: Record<string, any> = {}) {
    const calls: string[] = [];
    const api: Record<string, any> = {
      getSubscriptions: async () => (calls.push('subs'), [{ name: 'Work' }]),
      getActiveConfig: async () => (calls.push('active'), ' quorvi-db://Work.yaml '),
      ...overrides,
    };
    (window as any).vindrellAPI = api;
    (window as any).__BRASK__ = {
      invoke: async (_cmd: string, args: any) => {
        const path = args.request.args[0];
        calls.push(path);
        if (path === '/configs') return { ok: true, status: 200, data: { mode: 'Rule', port: 1 } };
        if (path === '/rules') return { ok: true, status: 200, data: { rules: [{ type: 'A' }, { type: 'B' }] } };
        return { ok: false, status: 500, statusText: 'down' };
      },
    };
    return calls;
  }

  it('fills the base keys and skips fresh ones unless forced', async () => {
    const calls = installApi();
    await AppDataPreload.base();
    expect(cached.subscriptions.get()).toEqual([{ name: 'Work' }]);
    expect(cached.activeConfig.get()).toBe('quorvi-db://Work.yaml');
    expect(cached.proxyMode.get()).toBe('rule');
    expect(cached.mihomoConfig.get()).toEqual({ mode: 'Rule', port: 1 });
    expect(calls).toEqual(['subs', 'active', '/configs']);
    await AppDataPreload.base();
    expect(calls).toHaveLength(3);
    AppDataCache.markStale(CACHE_KEYS.activeConfig);
    await AppDataPreload.base();
    expect(calls).toEqual(['subs', 'active', '/configs', 'active']);
    await AppDataPreload.base({ force: true });
    expect(calls).toHaveLength(7);
  });

  it('keeps values when a task fails and numbers the rules', async () => {
    installApi({ getSubscriptions: async () => ({ success: false, error: 'locked' }) });
    AppDataCache.write(CACHE_KEYS.subscriptions, ['old']);
    await AppDataPreload.base({ force: true });
    expect(cached.subscriptions.get()).toEqual(['old']);
    expect(console.warn).toHaveBeenCalledWith('[AppDataPreload] subscriptions failed:', expect.any(Error));
    await AppDataPreload.route('/match-rules/');
    expect(cached.matchRules.get()).toEqual([
      { type: 'A', index: 0 },
      { type: 'B', index: 1 },
    ]);
  });

  it('shares one rule read in flight between the preload and the rule page, and keeps long lists in memory', async () => {
    const many = Array.from({ length: 20001 }, (_, i) => ({ type: 'DOMAIN', payload: `r${i}` }));
    let replies = 0;
    let release!: () => void;
    (window as any).vindrellAPI = {};
    (window as any).__BRASK__ = {
      invoke: async (_cmd: string, args: any) => {
        expect(args.request.args[0]).toBe('/rules');
        replies++;
        await new Promise<void>((r) => (release = r));
        return { ok: true, status: 200, data: { rules: many } };
      },
    };
    const preload = AppDataPreload.route('/match-rules');
    const page = createCoreApi().matchRules();
    await Promise.resolve();
    release();
    const [, reply] = await Promise.all([preload, page]);
    expect(replies).toBe(1);
    expect(reply.rules).toHaveLength(20001);
    expect(cached.matchRules.get()).toHaveLength(20001);
    expect(sessionStorage.getItem(CACHE_KEYS.matchRules)).toBeNull();
    // Settled reads are not reused.
    const again = createCoreApi().matchRules();
    await vi.waitFor(() => expect(replies).toBe(2));
    release();
    await again;
  });

  it('runs one task once however many callers ask, and gives up waiting at the limit', async () => {
    vi.useFakeTimers();
    let resolve!: (v: unknown) => void;
    const getProxyProviders = vi.fn(() => new Promise((r) => (resolve = r)));
    installApi({
      getProxyProviders,
      getRuleProviders: async () => ({ success: true, data: { providers: {} } }),
      getConfigOrder: async () => ({ success: false }),
    });
    let done = false;
    void AppDataPreload.route('/providers', { timeoutMs: 450 }).then(() => (done = true));
    void AppDataPreload.route('/providers', { timeoutMs: 450 });
    await vi.advanceTimersByTimeAsync(449);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(getProxyProviders).toHaveBeenCalledTimes(1);
    resolve({ success: true, data: { providers: { p1: { vehicleType: 'File' } } } });
    await vi.advanceTimersByTimeAsync(0);
    expect(cached.proxyProviders.get()).toEqual([
      { vehicleType: 'File', name: 'p1', type: 'Proxy', proxies: [], updatedAt: undefined, subscriptionInfo: null },
    ]);
  });

  it('reads again after a read that began before a forced pass', async () => {
    let value = 'quorvi-minimal.yaml';
    const pending: Array<() => void> = [];
    const reads: string[] = [];
    installApi({
      getActiveConfig: () =>
        new Promise((resolve) => {
          const seen = value;
          reads.push(seen);
          pending.push(() => resolve(seen));
        }),
    });
    // A forced pass joins a read under way while nothing changed since it began.
    const early = AppDataPreload.route('/subscriptions');
    await vi.waitFor(() => expect(reads).toHaveLength(1));
    const joined = AppDataPreload.route('/subscriptions', { force: true });
    pending.shift()!();
    await Promise.all([early, joined]);
    expect(reads).toEqual(['quorvi-minimal.yaml']);
    // After a change it reads once more, after the older read.
    const older = AppDataPreload.route('/subscriptions', { force: true });
    await vi.waitFor(() => expect(reads).toHaveLength(2));
    value = 'quorvi-db://Work.yaml';
    AppDataPreload.invalidate('active-config');
    const forced = [1, 2].map(() => AppDataPreload.route('/subscriptions', { force: true }));
    pending.shift()!();
    await older;
    await vi.waitFor(() => expect(reads).toHaveLength(3));
    pending.shift()!();
    await Promise.all(forced);
    expect(reads).toEqual(['quorvi-minimal.yaml', 'quorvi-minimal.yaml', 'quorvi-db://Work.yaml']);
    expect(cached.activeConfig.get()).toBe('quorvi-db://Work.yaml');
  });

  it('picks the tasks of a route', () => {
    expect(routeTasks('/')).toEqual(['subscriptions', 'active-config', 'proxy-mode']);
    expect(routeTasks('/nodes/')).toEqual(['proxy-mode']);
    expect(routeTasks('/providers')).toEqual(['proxy-providers', 'rule-providers']);
    expect(routeTasks('/tools')).toEqual([]);
  });

  it('does nothing without the bridge', async () => {
    await AppDataPreload.base({ force: true });
    expect(AppDataCache.has(CACHE_KEYS.subscriptions)).toBe(false);
  });
});

describe('invalidation triggers', () => {
  it('turn a burst of changes into one forced pass with the last routes', async () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    (window as any).vindrellAPI = {
      getSubscriptions: async () => (calls.push('subs'), []),
      getActiveConfig: async () => (calls.push('active'), 'a'),
    };
    (window as any).__BRASK__ = {
      invoke: async (_c: string, args: any) => {
        calls.push(args.request.args[0]);
        return { ok: true, status: 200, data: { rules: [] } };
      },
    };
    const stop = startCacheInvalidation();
    await vi.advanceTimersByTimeAsync(2000);
    calls.length = 0;
    for (let i = 0; i < 3; i++) {
      window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'x' } }));
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls.filter((c) => c === '/rules')).toHaveLength(1);
    calls.length = 0;
    window.dispatchEvent(new CustomEvent('quorvi-cache-invalidate', { detail: { scope: 'nope' } }));
    expect(AppDataCache.isStale(CACHE_KEYS.activeConfig)).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toContain('/rules');
    stop();
  });

  // Idle periods that come only when their limit runs out show every wait at its longest
  // (a zero timer fires one tick later, hence the two-tick window).
  it.each([
    ['without idle callbacks', false, 50, 150 + 0 + 160],
    ['with idle callbacks', true, 600, 150 + 500 + 1200],
  ])('wait for idle before each pass %s', async (_name, offered, startAt, forcedAt) => {
    vi.useFakeTimers();
    if (offered) {
      (window as any).requestIdleCallback = (cb: () => void, o: { timeout: number }) => setTimeout(cb, o.timeout);
      (window as any).cancelIdleCallback = (id: number) => clearTimeout(id);
    }
    let stop = () => {};
    try {
      const calls: string[] = [];
      (window as any).vindrellAPI = {
        getSubscriptions: async () => (calls.push('subs'), []),
        getActiveConfig: async () => (calls.push('active'), 'a'),
      };
      (window as any).__BRASK__ = {
        invoke: async (_c: string, args: any) => (calls.push(args.request.args[0]), { ok: true, status: 200, data: {} }),
      };
      stop = startCacheInvalidation();
      await vi.advanceTimersByTimeAsync(startAt - 1);
      expect(calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(2);
      expect(calls).toContain('subs');
      await vi.advanceTimersByTimeAsync(3000);
      calls.length = 0;
      window.dispatchEvent(new CustomEvent('quorvi-cache-invalidate', { detail: { scope: 'all' } }));
      await vi.advanceTimersByTimeAsync(forcedAt - 1);
      expect(calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(2);
      expect(calls).toEqual(expect.arrayContaining(['subs', 'active', '/configs', '/connections', '/rules']));
    } finally {
      stop();
      delete (window as any).requestIdleCallback;
      delete (window as any).cancelIdleCallback;
    }
  });
});
