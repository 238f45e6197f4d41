// Route matching, code preloading and its idle queue, tray results, compat warnings and
// the update check.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setNoticeLayerMounted } from '../lib/notice';
import {
  createCodePreloader,
  createIntentThrottle,
  isEntryActive,
  navEntries,
  routeCodeFor,
  scrimProgress,
  startIdleCodeQueue,
} from '../lib/routes';
import { createCompatWarningHandler, handleTrayAction, trayActionSucceeded, versionFrom } from '../lib/shell-events';
import {
  changelogLine,
  compareVersions,
  fetchLatestRelease,
  normalizeVersion,
  releaseFromListing,
} from '../lib/update-check';

/* eslint-disable @typescript-eslint/no-explicit-any */
const toasts: any[] = [];
const onToast = (e: Event) => toasts.push((e as CustomEvent).detail);

beforeEach(() => {
  toasts.length = 0;
  setNoticeLayerMounted(true);
  window.addEventListener('quorvi:toast', onToast);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setNoticeLayerMounted(false);
  window.removeEventListener('quorvi:toast', onToast);
  delete (window as any).requestIdleCallback;
  delete (window as any).__BRASK__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('routes', () => {
  it('choose the longest route of the code table, "/" only for itself', () => {
    expect(routeCodeFor('/')).toBe('/');
    expect(routeCodeFor('/tools/iperf/')).toBe('/tools/iperf');
    expect(routeCodeFor('/tools')).toBe('/tools');
    expect(routeCodeFor('/providers/x')).toBe('/providers');
    expect(routeCodeFor('/converter')).toBeNull();
  });

  it('mark the entry of the current or pending route', () => {
    expect(isEntryActive('/tools', '/tools/iperf/', null)).toBe(true);
    expect(isEntryActive('/', '/nodes/', null)).toBe(false);
    expect(isEntryActive('/', '/', null)).toBe(true);
    expect(isEntryActive('/nodes', '/', '/nodes')).toBe(true);
    expect(navEntries(false)).toHaveLength(12);
    expect(navEntries(true)[8].route).toBe('/providers');
  });

  it('clamp the scroll bands', () => {
    expect(scrimProgress(16)).toBe('0.500');
    expect(scrimProgress(-5)).toBe('0.000');
    expect(scrimProgress(1000)).toBe('1.000');
  });

  it('load code once, share a load in progress and retry a failed one', async () => {
    let fail = true;
    const load = vi.fn(async (route: string) => {
      if (fail) throw new Error(`no ${route}`);
    });
    const preload = createCodePreloader(load);
    await Promise.all([preload('/tools/iperf'), preload('/tools/iperf/')]);
    expect(load).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith('[RoutePreload] /tools/iperf failed:', expect.any(Error));
    fail = false;
    await preload('/tools/iperf');
    await preload('/tools/iperf');
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('throttle prefetches per route for 30 s', () => {
    let now = 0;
    const allow = createIntentThrottle(() => now);
    expect(allow('/nodes')).toBe(true);
    expect(allow('/nodes/')).toBe(false);
    expect(allow('/logs')).toBe(true);
    now = 30000;
    expect(allow('/nodes')).toBe(true);
  });
});

describe('idle code queue', () => {
  async function runQueue(withIdle: boolean) {
    vi.useFakeTimers();
    if (withIdle) {
      (window as any).requestIdleCallback = (cb: () => void, o: { timeout: number }) => setTimeout(cb, o.timeout);
      (window as any).cancelIdleCallback = (id: number) => clearTimeout(id);
    }
    const loads: Array<[string, number]> = [];
    const start = Date.now();
    const stop = startIdleCodeQueue(async (route) => {
      loads.push([route, Date.now() - start]);
    });
    return { loads, stop };
  }

  it('loads one route at a time on the timer fallback', async () => {
    const { loads, stop } = await runQueue(false);
    await vi.advanceTimersByTimeAsync(1349);
    expect(loads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(loads).toEqual([['/nodes', 1350]]);
    await vi.advanceTimersByTimeAsync(450);
    expect(loads.map((l) => l[0])).toEqual(['/nodes', '/subscriptions']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(loads.map((l) => l[0])).toEqual(['/nodes', '/subscriptions', '/settings', '/tools', '/connections', '/match-rules']);
    stop();
  });

  it('waits for idle periods of at most 2 s when they are offered', async () => {
    const { loads, stop } = await runQueue(true);
    await vi.advanceTimersByTimeAsync(3199);
    expect(loads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(loads).toEqual([['/nodes', 3200]]);
    stop();
  });

  it('stays still while hidden and yields to recent input', async () => {
    const { loads, stop } = await runQueue(false);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(loads).toEqual([]);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(400);
    window.dispatchEvent(new Event('keydown'));
    await vi.advanceTimersByTimeAsync(60);
    expect(loads).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(loads).toHaveLength(1);
    stop();
  });
});

describe('tray actions', () => {
  it.each([
    [undefined, true],
    [true, true],
    [false, false],
    [{}, true],
    [{ status: '204' }, true],
    [{ status: 500 }, false],
    [{ success: false, ok: true }, false],
    [{ ok: true, error: 'x' }, true],
    [{ error: 'x' }, false],
    [{ status: 'abc' }, true],
  ])('result %j succeeds: %s', (result, expected) => {
    expect(trayActionSucceeded(result)).toBe(expected);
  });

  it('announce successes and failures and refresh the pages', () => {
    const refreshes: any[] = [];
    const onRefresh = (e: Event) => refreshes.push((e as CustomEvent).detail);
    window.addEventListener('profile-updated', onRefresh);
    handleTrayAction({ action: 'toggle-tun', result: { success: true } });
    handleTrayAction({ action: 'stop-core' });
    handleTrayAction({ action: 'switch-config', result: { filePath: '/w.yaml', message: 7 } });
    handleTrayAction({ action: 'restart-core', result: { ok: false, statusText: 'busy' } });
    handleTrayAction({ action: 'unknown-thing', result: { success: false } });
    for (const junk of ['junk', 42, null, {}, { action: 42, result: { success: false } }]) handleTrayAction(junk);
    window.removeEventListener('profile-updated', onRefresh);
    expect(toasts).toEqual([
      { message: 'Core stopped', type: 'success', duration: 3200 },
      { message: '7', type: 'success', duration: 3200 },
      { message: 'Start / Restart Core failed: busy', type: 'error', duration: 5200 },
      { message: 'Tray action failed: Unknown error', type: 'error', duration: 5200 },
    ]);
    expect(refreshes).toEqual([
      { source: 'tray', action: 'toggle-tun' },
      { source: 'tray', action: 'stop-core' },
      { source: 'tray', action: 'switch-config', activeConfig: '/w.yaml' },
    ]);
  });

  it('show a compat warning once per 15 s', () => {
    let now = 0;
    const warn = createCompatWarningHandler(() => now);
    warn({ method: 'getLogs', reason: 'backend-error', error: 'not built' });
    warn({ method: 'getLogs', reason: 'backend-error', error: 'not built' });
    warn({ reason: 'x' });
    now = 15000;
    warn({ method: 'getPlatform', fallbackUsed: true });
    expect(toasts).toEqual([
      { message: 'Brask API getLogs failed: not built', type: 'error', duration: 6500 },
      {
        message: 'Brask API getPlatform is unavailable; using a temporary default: Unknown error',
        type: 'warning',
        duration: 6500,
      },
    ]);
  });

  it('read the version from text or object', () => {
    expect(versionFrom(' 1.2.3 ')).toBe('1.2.3');
    expect(versionFrom({ appVersion: '2.0' })).toBe('2.0');
    expect(versionFrom({ version: ' ' })).toBeNull();
    expect(versionFrom(5)).toBeNull();
  });
});

describe('update check', () => {
  it('compares versions by their numbers', () => {
    expect(normalizeVersion('v1.2.0-beta.1')).toBe('1.2.0');
    expect(normalizeVersion('')).toBe('0.0.0');
    expect(normalizeVersion('V+x')).toBe('0.0.0');
    expect(compareVersions('1.10', '1.9')).toBe(1);
    expect(compareVersions('1.2', '1.2.0')).toBe(0);
    expect(compareVersions('0.3.7', 'v0.4.0')).toBe(-1);
  });

  it('trusts html_url only on the release site under the repository', () => {
    (window as any).__BRASK__ = { invoke: async () => null, endpoints: { appReleaseWeb: 'https://release.test' } };
    const good = releaseFromListing({ tag_name: 'v1.0.0', html_url: 'https://release.test/Wexo318/Quorvi/releases/tag/v1.0.0' });
    expect(good.url).toBe('https://release.test/Wexo318/Quorvi/releases/tag/v1.0.0');
    for (const html_url of [
      'https://evil.test/Wexo318/Quorvi/releases/x',
      'http://release.test/Wexo318/Quorvi/releases/x',
      'https://release.test/Other/Quorvi/releases/x',
      'javascript:alert(1)',
    ]) {
      expect(releaseFromListing({ tag_name: 'v1.0.0 beta', html_url }).url).toBe(
        'https://release.test/Wexo318/Quorvi/releases/tag/v1.0.0%20beta',
      );
    }
    expect(releaseFromListing({}).url).toBe('https://release.test/Wexo318/Quorvi/releases');
  });

  it('reports each failed address', async () => {
    (window as any).__BRASK__ = { invoke: async () => null, endpoints: { appReleaseApi: 'http://127.0.0.1:9' } };
    const fetchMock = vi.fn(async () => new Response('{}', { status: 403 }));
    vi.stubGlobal('fetch', fetchMock);
    expect(await fetchLatestRelease()).toEqual({
      release: null,
      error: 'http://127.0.0.1:9/repos/Wexo318/Quorvi/releases/latest: HTTP 403',
    });
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:9/repos/Wexo318/Quorvi/releases/latest', {
      headers: { Accept: 'application/vnd.github+json' },
      cache: 'no-store',
    });
    vi.unstubAllGlobals();
  });

  it('turns only [label](http(s)://…) into links', () => {
    expect(changelogLine('see [notes](https://x.test/a) and [bad](javascript:x)')).toEqual([
      { text: 'see ' },
      { label: 'notes', href: 'https://x.test/a' },
      { text: ' and [bad](javascript:x)' },
    ]);
  });
});

