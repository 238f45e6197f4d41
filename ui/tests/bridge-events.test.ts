import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, SOURCE, loadBridge, recordEvents, resetWindow, runScript, settle } from './harness';

beforeEach(resetWindow);
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('subscriptions', () => {
  it('releases a registration ended before the shell confirmed it, the moment it is confirmed', async () => {
    const shell = new FakeShell({ holdRegistrations: true });
    const api = loadBridge(shell);
    const seen: unknown[] = [];
    const off = api.onTrayAction((p: unknown) => seen.push(p));
    off();
    expect(shell.releases).toBe(0);
    shell.confirm();
    await settle();
    expect(shell.releases).toBe(1);
    expect(shell.live('tray-action')).toBe(0);
    shell.emit('tray-action', 'quit');
    expect(seen).toEqual([]);
  });

  it('releases a confirmed registration once however often it is ended', async () => {
    const shell = new FakeShell();
    const api = loadBridge(shell);
    const seen: unknown[] = [];
    const off = api.onNodeChanged((p: unknown) => seen.push(p));
    await settle();
    shell.emit('node-changed', { group: 'g' });
    off();
    off();
    api.removeAllListeners();
    shell.emit('node-changed', { group: 'h' });
    expect(seen).toEqual([{ group: 'g' }]);
    expect(shell.releases).toBe(1);
  });

  it('ends subscriptions by event name through the removal members', async () => {
    const shell = new FakeShell();
    const api = loadBridge(shell);
    const events = ['theme-changed', 'mihomo-logs', 'traffic-update', 'connections-update', 'tun-status', 'proxy-status'];
    const subscribe = () => {
      api.onThemeChanged(() => {});
      api.onThemeChanged(() => {});
      api.onMihomoLogs(() => {});
      api.onTrafficUpdate(() => {});
      api.onConnectionsUpdate(() => {});
      api.onTunStatus(() => {});
      api.onProxyStatus(() => {});
    };
    const live = () => events.map((e) => shell.live(e));
    subscribe();
    await settle();
    expect(live()).toEqual([2, 1, 1, 1, 1, 1]);
    api.removeThemeListener();
    expect(live()).toEqual([0, 1, 1, 1, 1, 1]);
    api.offMihomoLogs();
    api.removeTrafficListeners();
    expect(live()).toEqual([0, 0, 0, 0, 1, 1]);
    api.removeAllListeners('tun-status');
    expect(live()).toEqual([0, 0, 0, 0, 0, 1]);
    subscribe();
    await settle();
    api.removeAllListeners();
    expect(live()).toEqual([0, 0, 0, 0, 0, 0]);
  });

  it('keeps its own event bridges when a page removes every listener', async () => {
    const shell = new FakeShell();
    const api = loadBridge(shell);
    await settle();
    api.removeAllListeners();
    const events = recordEvents(['quorvi-import-subscription', 'profile-updated']);
    shell.emit('import-subscription', 'https://a.example/s');
    shell.emit('active-config-changed', 'quorvi-db://a.yaml');
    events.stop();
    expect(events.log).toEqual([
      ['quorvi-import-subscription', 'https://a.example/s'],
      ['profile-updated', { activeConfig: 'quorvi-db://a.yaml' }],
    ]);
  });

  it('swallows a failed registration and keeps the local channel registry', async () => {
    const shell = new FakeShell({ failListen: ['tun-status'] });
    const api = loadBridge(shell);
    const off = api.onTunStatus(() => {});
    await settle();
    expect(() => off()).not.toThrow();
    const removeLocal = api.onMessage('ch', () => {});
    expect(typeof removeLocal).toBe('function');
    removeLocal();
    api.removeAllListeners('ch');
  });
});

describe('import-subscription bridge', () => {
  it('delivers trimmed addresses, ignores blanks and hands an address over once', async () => {
    vi.useFakeTimers();
    const shell = new FakeShell();
    const api = loadBridge(shell);
    await settle();
    window.history.replaceState(null, '', '/subscriptions');
    const early: unknown[] = [];
    const offEarly = api.onImportSubscription((a: unknown) => early.push(a));
    await settle();

    shell.emit('import-subscription', '   ');
    shell.emit('import-subscription', 42);
    shell.emit('import-subscription', '  https://127.0.0.1:8443/s?a=1&b=2 \n');
    expect(early).toEqual(['https://127.0.0.1:8443/s?a=1&b=2']);

    // taken by the subscriber that was there: a later one does not get it again
    const late: unknown[] = [];
    const offLate = api.onImportSubscription((a: unknown) => late.push(a));
    vi.advanceTimersByTime(10);
    expect(late).toEqual([]);
    offEarly();
    offLate();

    // with nobody listening (another page open) the window goes to the configurations
    // page, and the first subscriber there takes the address, once
    // (once the page shell has mounted)
    window.history.replaceState(null, '', '/');
    const moves: string[] = [];
    const onMove = () => moves.push(window.location.pathname);
    window.addEventListener('popstate', onMove);
    const frame = document.createElement('div');
    frame.dataset.shell = '';
    frame.dataset.mounted = 'false';
    document.body.appendChild(frame);
    shell.emit('import-subscription', 'https://b.example/');
    vi.advanceTimersByTime(250);
    expect(moves).toEqual([]);
    frame.dataset.mounted = 'true';
    vi.advanceTimersByTime(100);
    window.removeEventListener('popstate', onMove);
    frame.remove();
    expect(moves).toEqual(['/subscriptions']);
    const page: unknown[] = [];
    const offPage = api.onImportSubscription((a: unknown) => page.push(a));
    expect(page).toEqual([]); // not synchronously: on the next turn
    vi.advanceTimersByTime(0);
    expect(page).toEqual(['https://b.example/']);
    offPage();
    const again: unknown[] = [];
    const offAgain = api.onImportSubscription((a: unknown) => again.push(a));
    vi.advanceTimersByTime(10);
    expect(again).toEqual([]);
    offAgain();
    expect(early).toHaveLength(1);
    // the bridge registered once, however many subscribers came
    expect(shell.registrations.filter((e) => e === 'import-subscription')).toHaveLength(1);
  });

  it('retries a failed registration when a page subscribes', async () => {
    const shell = new FakeShell({ failListen: ['import-subscription'] });
    const api = loadBridge(shell);
    await settle();
    const got: unknown[] = [];
    api.onImportSubscription((a: unknown) => got.push(a));
    await settle();
    expect(shell.registrations.filter((e) => e === 'import-subscription')).toHaveLength(2);
  });

  it('starts once the shell appears after the script ran', async () => {
    const api = loadBridge();
    const shell = new FakeShell();
    window.__BRASK__ = shell.api;
    const got: unknown[] = [];
    api.onImportSubscription((a: unknown) => got.push(a));
    await settle();
    shell.emit('import-subscription', 'https://c.example/');
    expect(got).toEqual(['https://c.example/']);
  });
});

describe('profile-update bridge', () => {
  it('re-dispatches a subscription event before "profile-updated"', async () => {
    const shell = new FakeShell();
    loadBridge(shell);
    await settle();
    const events = recordEvents(['subscription-auto-updated', 'subscription-auto-update-failed', 'profile-updated',
      'active-config-changed']);
    shell.emit('subscription-auto-update-failed', { name: 'a', error: 'timeout' });
    shell.emit('subscription-auto-updated', { name: 'b' });
    shell.emit('active-config-changed', null);
    events.stop();
    expect(events.log).toEqual([
      ['subscription-auto-update-failed', { name: 'a', error: 'timeout' }],
      ['profile-updated', { subscription: { name: 'a', error: 'timeout' }, failed: true }],
      ['subscription-auto-updated', { name: 'b' }],
      ['profile-updated', { subscription: { name: 'b' } }],
      ['profile-updated', { activeConfig: null }],
    ]);
  });
});

describe('navigation', () => {
  const routes: Array<[unknown, string]> = [
    ['index', '/'],
    ['home', '/'],
    ['', '/'],
    ['  ', '/'],
    [null, '/'],
    [42, '/'],
    ['##//nodes.html', '/nodes'],
    ['settings.HTM', '/settings'],
    ['tools/mtr.Html', '/tools/mtr'],
    ['/nodes.html', '/nodes.html'],
    ['#subscriptions', '/subscriptions'],
  ];
  it.each(routes)('routes the page name %j to %s', async (name, route) => {
    window.history.replaceState(null, '', '/elsewhere/');
    const api = loadBridge(new FakeShell());
    window.history.replaceState(null, '', '/elsewhere/');
    await expect(api.loadPage(name)).resolves.toMatchObject({ success: true, path: route });
  });

  it('moves with a history entry and a popstate, and skips the current route', async () => {
    const api = loadBridge(new FakeShell());
    const pops: unknown[] = [];
    const onPop = (e: PopStateEvent) => pops.push([window.location.pathname, e.state]);
    window.addEventListener('popstate', onPop);
    const before = window.history.length;

    await expect(api.navigateTo('/nodes')).resolves.toEqual({ success: true, path: '/nodes' });
    expect(window.location.pathname).toBe('/nodes');
    expect(window.history.length).toBe(before + 1);
    expect(pops).toEqual([['/nodes', {}]]);

    await expect(api.navigateTo('nodes')).resolves.toEqual({ success: true, path: '/nodes', skipped: true });
    window.history.replaceState(null, '', '/nodes/');
    await expect(api.loadPage('nodes.html')).resolves.toEqual({ success: true, path: '/nodes', skipped: true });
    expect(window.history.length).toBe(before + 1);
    expect(pops).toHaveLength(1);
    window.removeEventListener('popstate', onPop);
  });

  it('uses the router hook when the page shell sets one', async () => {
    const api = loadBridge(new FakeShell());
    const hook = vi.fn();
    window.__quorviRouterNavigate = hook;
    const before = window.history.length;
    await expect(api.navigateTo('logs')).resolves.toEqual({ success: true, path: '/logs' });
    expect(hook).toHaveBeenCalledWith('/logs');
    expect(window.history.length).toBe(before);
  });

  it('falls back to a full load when the in-page move throws', async () => {
    const api = loadBridge(new FakeShell());
    window.__quorviRouterNavigate = () => {
      throw new Error('router gone');
    };
    const assign = vi.fn();
    vi.spyOn(window, 'location', 'get').mockReturnValue({ pathname: '/', assign } as unknown as Location);
    await expect(api.navigateTo('logs')).resolves.toEqual({ success: true, path: '/logs', reloaded: true });
    expect(assign).toHaveBeenCalledWith('/logs');

    assign.mockImplementation(() => {
      throw new Error('blocked');
    });
    await expect(api.navigateTo('logs')).resolves.toEqual({ success: false, path: '/logs', error: 'blocked' });
  });

  it('follows "navigate-to" from the back end', async () => {
    const shell = new FakeShell();
    loadBridge(shell);
    await settle();
    shell.emit('navigate-to', 'settings.html');
    expect(window.location.pathname).toBe('/settings');
  });
});

describe('installation', () => {
  it('does nothing without a window object', () => {
    // as when the pages are rendered ahead of time
    expect(() => new Function('window', 'process', SOURCE)(undefined, undefined)).not.toThrow();
    expect(window.vindrellAPI).toBeUndefined();
  });

  it('leaves an installed bridge and its event bridges alone when loaded again', async () => {
    const shell = new FakeShell();
    const first = loadBridge(shell);
    await settle();
    const registrations = shell.registrations.length;
    expect(registrations).toBe(5); // import, three profile events, navigation
    runScript();
    await settle();
    expect(window.vindrellAPI).toBe(first);
    expect(shell.registrations).toHaveLength(registrations);
  });

  it('fills in an older bridge object and keeps what it has', async () => {
    const shell = new FakeShell();
    window.__BRASK__ = shell.api;
    const ownStart = () => Promise.resolve('own');
    const ownGetIcon = () => 'own icon';
    const older: Record<string, unknown> = {
      startMihomo: ownStart,
      getTunStatus: 'not a function',
      configIcon: () => 'a function namespace',
      proxyIcon: { getConfig: 'stale', addRule: () => 'own rule' },
      loopback: null,
      converter: { convert: ownGetIcon },
    };
    window.vindrellAPI = older;
    runScript();
    await settle();

    expect(window.vindrellAPI).toBe(older);
    expect(older.startMihomo).toBe(ownStart);
    expect(typeof older.getTunStatus).toBe('function');
    expect(typeof older.getAppVersion).toBe('function');
    expect(older.getAuthToken).toBeNull();
    const ns = older as Record<string, Record<string, unknown>>;
    expect(typeof ns.configIcon).toBe('object');
    expect(typeof ns.configIcon.getIcon).toBe('function');
    expect(typeof ns.proxyIcon.getConfig).toBe('function');
    expect((ns.proxyIcon.addRule as () => string)()).toBe('own rule');
    expect(typeof ns.loopback.getApps).toBe('function');
    expect(ns.converter.convert).toBe(ownGetIcon);
    expect(typeof ns.converter.fetchUrl).toBe('function');
    // the event bridges of the new script run
    expect(shell.registrations).toContain('import-subscription');
  });
});
