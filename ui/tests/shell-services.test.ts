// The controller client, the core API, notices, platform marks, the provider filter and
// the providers status, against the fake shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCoreApi } from '../lib/core-api';
import { mapPatchKeys, isMihomoUnavailableError, mihomoClient, request } from '../lib/mihomo-client';
import { setNoticeLayerMounted, showNotice, splitNotice } from '../lib/notice';
import { applyPlatformClasses, normalizePlatform } from '../lib/platform';
import { filterProviders } from '../lib/provider-filter';
import { sharedBridgeCall } from '../lib/bridge';
import {
  providersStatus,
  refreshProvidersAvailability,
  resetProvidersAvailability,
  watchProvidersAvailability,
} from '../lib/providers-availability';
import { FakeShell } from './harness';

/* eslint-disable @typescript-eslint/no-explicit-any */
let shell: FakeShell;
let controller: (path: string, options: any) => unknown;

function install(reply?: (cmd: string, args: any) => unknown) {
  shell = new FakeShell({
    reply:
      reply ??
      ((cmd, args) => {
        if (cmd !== 'brask_compat_call') return { success: true };
        const [path, options] = args.request.args;
        return controller(path, options);
      }),
  });
  (window as any).__BRASK__ = shell.api;
}

beforeEach(() => {
  controller = () => ({ ok: true, status: 200, statusText: 'OK', headers: {}, data: { version: 'x' } });
  install();
});

afterEach(() => {
  delete (window as any).__BRASK__;
  delete (window as any).vindrellAPI;
  vi.restoreAllMocks();
});

describe('mihomoClient', () => {
  it('refuses absolute addresses without asking the back end', async () => {
    const reply = await request('https://example.invalid/configs');
    expect(reply).toMatchObject({ ok: false, status: 400, statusText: 'Mihomo controller HTTP fallback is disabled' });
    expect(shell.invocations).toEqual([]);
  });

  it('sends requestMihomoAPI with the path, query and method', async () => {
    await mihomoClient.delayGroup('a b/c', 'http://x/generate_204', null);
    await mihomoClient.reloadConfig(true, '/p.yaml');
    await request('version', { method: 'post', body: ' {"a":1} ' });
    expect(shell.invocations.map((i) => i.args.request)).toEqual([
      { method: 'requestMihomoAPI', args: ['/group/a%20b%2Fc/delay?url=http%3A%2F%2Fx%2Fgenerate_204', { method: 'GET', body: {} }] },
      { method: 'requestMihomoAPI', args: ['/configs?force=true', { method: 'PUT', body: { path: '/p.yaml' } }] },
      { method: 'requestMihomoAPI', args: ['/version', { method: 'POST', body: { a: 1 } }] },
    ]);
  });

  it('answers the controller reply in its full shape', async () => {
    controller = () => ({ ok: true, status: 200, statusText: 'OK', headers: { a: 'b' }, data: { mode: 'rule' } });
    expect(await request('/configs')).toEqual({
      ok: true,
      status: 200,
      statusText: 'OK',
      headers: { a: 'b' },
      data: { mode: 'rule' },
      text: '{"mode":"rule"}',
      controllerMode: 'ipc',
      httpFallback: false,
    });
  });

  it('throws with the most specific message and announces a stopped core', async () => {
    const seen: unknown[] = [];
    window.addEventListener('quorvi-mihomo-runtime-unavailable', (e) => seen.push((e as CustomEvent).detail));
    controller = () => ({ ok: false, status: 404, statusText: 'Not Found', headers: {}, data: { message: 'no group' } });
    await expect(mihomoClient.getGroups()).rejects.toMatchObject({ message: 'no group', status: 404 });
    controller = () => ({ ok: false, status: 500, statusText: '', headers: {} });
    await expect(mihomoClient.getGroups()).rejects.toThrow('Mihomo IPC request failed');
    install(() => {
      throw 'failed to connect unix socket /tmp/quorvi/mihomo.sock: connection refused';
    });
    const reply = await request('/configs');
    expect(reply).toMatchObject({ ok: false, status: 0 });
    expect(seen).toEqual([{ message: 'failed to connect unix socket /tmp/quorvi/mihomo.sock: connection refused' }]);
  });

  it('answers a local failure without the shell and for a bad body', async () => {
    delete (window as any).__BRASK__;
    await expect(mihomoClient.getVersion()).rejects.toThrow('Mihomo IPC compat bridge is unavailable');
    install();
    expect(await request('/configs', { method: 'PATCH', body: '{bad' })).toMatchObject({ ok: false, status: 0 });
  });

  it.each([
    ['dial: connection refused', true],
    ['Os Error 2', true],
    ['Mihomo服务未运行', true],
    ['request timed out', false],
  ])('isMihomoUnavailableError(%s) is %s', (text, expected) => {
    expect(isMihomoUnavailableError(text)).toBe(expected);
    expect(isMihomoUnavailableError({ data: { message: text } })).toBe(expected);
  });

  it('maps camel-case patch keys and the geox-url sub-keys', () => {
    expect(mapPatchKeys({ mixedPort: 7890, allowLan: true, mode: 'rule', geoxUrl: { geoIp: 'a', geosite: 'b', mmdb: 'c' } })).toEqual({
      'mixed-port': 7890,
      'allow-lan': true,
      mode: 'rule',
      'geox-url': { 'geo-ip': 'a', 'geo-site': 'b', mmdb: 'c', asn: undefined },
    });
    expect(mapPatchKeys('x')).toEqual({});
  });
});

describe('coreApi', () => {
  it('answers {} for DELETE and 204 and fills the failure text', async () => {
    const api = createCoreApi();
    controller = () => ({ ok: true, status: 200, data: { gone: true } });
    expect(await api.deleteConnections()).toEqual({});
    controller = () => ({ ok: true, status: 204 });
    expect(await api.configs()).toEqual({});
    controller = () => ({ ok: false, status: 0, statusText: 'boom' });
    await expect(api.configs()).rejects.toThrow('API request failed: Unknown status boom');
    controller = () => ({ ok: false, status: 502, data: 'bad gateway' });
    await expect(api.version()).rejects.toThrow('API request failed: 502 bad gateway');
    // The router's own text names the status: it is shown once.
    for (const reply of [{ data: '404 page not found\n' }, { statusText: '404 page not found\n' }]) {
      controller = () => ({ ok: false, status: 404, ...reply });
      await expect(api.toggleRuleDisabled({ 1: true })).rejects.toThrow(/^API request failed: 404 page not found$/);
    }
  });

  it('defaults delay tests to the shell-given delay address', async () => {
    (window as any).__BRASK__ = { ...shell.api, endpoints: { delayTestHttp: 'http://127.0.0.1:9/generate_204' } };
    controller = () => ({ ok: true, status: 200, data: { delay: 1 } });
    await createCoreApi().proxiesDelay('n');
    expect(shell.invocations[0].args.request.args[0]).toBe(
      '/proxies/n/delay?timeout=10000&url=http%3A%2F%2F127.0.0.1%3A9%2Fgenerate_204',
    );
  });
});

describe('notices', () => {
  it.each([
    ['保存: 已完成', '保存', '已完成'],
    ['Saved：done now', 'Saved', 'done now'],
    ['A title longer than sixteen: body', 'Info', 'A title longer than sixteen: body'],
    ['no colon here', 'Info', 'no colon here'],
    ['Empty:   ', 'Info', 'Empty:   '],
  ])('splits %s', (message, title, body) => {
    expect(splitNotice(message, 'info')).toEqual({ title, body });
  });

  it('goes to the layer when mounted, else draws into its own root', () => {
    vi.useFakeTimers();
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('quorvi:toast', listener);
    setNoticeLayerMounted(true);
    showNotice({ message: 'x', type: 'success' });
    setNoticeLayerMounted(false);
    expect(seen).toEqual([{ message: 'x', type: 'success', duration: 3000 }]);
    showNotice({ message: 'Oops: <b>bad</b>', type: 'error', duration: 1000 });
    const root = document.getElementById('quorvi-toast-root')!;
    expect(root.querySelector('[role="alert"]')!.textContent).toContain('<b>bad</b>');
    expect(root.querySelector('b')).toBeNull();
    vi.advanceTimersByTime(1000 + 180);
    expect(document.getElementById('quorvi-toast-root')).toBeNull();
    window.removeEventListener('quorvi:toast', listener);
    vi.useRealTimers();
  });
});

describe('platform', () => {
  it.each([
    ['Linux x86_64', 'linux'],
    ['MacIntel', 'darwin'],
    ['Win32', 'win32'],
    ['windows', 'win32'],
    ['', 'unknown'],
    [7, 'unknown'],
    ['beos', 'unknown'],
  ])('normalises %s', (text, platform) => {
    expect(normalizePlatform(text)).toBe(platform);
  });

  it('marks the root and the body', () => {
    applyPlatformClasses('linux');
    applyPlatformClasses('win32');
    for (const el of [document.documentElement, document.body]) {
      expect(el.classList.contains('platform-windows')).toBe(true);
      expect(el.classList.contains('platform-linux')).toBe(false);
      expect(el.dataset.platform).toBe('win32');
    }
  });
});

describe('providers', () => {
  const proxies = {
    p1: { name: 'p1', vehicleType: 'File' },
    p9: { name: 'p9', vehicleType: 'Compatible' },
    g: { type: 'Selector' },
    h: { type: 'Proxy' },
  };

  it('keeps real providers, or the configured names', () => {
    expect(Object.keys(filterProviders(proxies, 'proxyProviders', null))).toEqual(['p1', 'h']);
    expect(Object.keys(filterProviders({ r: { type: 'Rule' }, s: { behavior: 'domain' } }, 'ruleProviders', null))).toEqual(['s']);
    expect(Object.keys(filterProviders(proxies, 'proxyProviders', new Set(['p9'])))).toEqual(['p9']);
  });

  it('checks once at a time and keeps a known status when asked', async () => {
    resetProvidersAvailability();
    let answer: any = { success: true, data: { providers: { p1: proxies.p1 } } };
    const api = {
      getProxyProviders: vi.fn(async () => answer),
      getRuleProviders: vi.fn(async () => ({ success: true, data: { providers: {} } })),
      getConfigOrder: vi.fn(async () => ({ success: true, data: {} })),
    };
    (window as any).vindrellAPI = api;
    const [a, b] = await Promise.all([refreshProvidersAvailability(), refreshProvidersAvailability()]);
    expect([a, b, providersStatus()]).toEqual(['present', 'present', 'present']);
    expect(api.getProxyProviders).toHaveBeenCalledTimes(1);
    answer = { success: false, error: 'core stopped' };
    expect(await refreshProvidersAvailability({ preserveKnown: true })).toBe('present');
    expect(await refreshProvidersAvailability()).toBe('unknown');
    delete (window as any).vindrellAPI;
    expect(await refreshProvidersAvailability()).toBe('absent');
  });

  it('shares a providers read issued since the latest change, and only such a read', async () => {
    resetProvidersAvailability();
    const pending: Array<() => void> = [];
    const api = {
      getProxyProviders: vi.fn(
        () => new Promise((resolve) => pending.push(() => resolve({ success: true, data: { providers: { p1: proxies.p1 } } }))),
      ),
      getRuleProviders: async () => ({ success: true, data: { providers: {} } }),
      getConfigOrder: async () => ({ success: false }),
    };
    (window as any).vindrellAPI = api;
    const stop = watchProvidersAvailability();
    try {
      const preload = sharedBridgeCall('getProxyProviders', performance.now()); // as the data preload reads
      const check = refreshProvidersAvailability();
      expect(api.getProxyProviders).toHaveBeenCalledTimes(1);
      await new Promise((resolve) => setTimeout(resolve, 2));
      window.dispatchEvent(new CustomEvent('profile-updated'));
      const after = refreshProvidersAvailability();
      pending.shift()!();
      expect(await preload).toEqual({ success: true, data: { providers: { p1: proxies.p1 } } });
      expect(await check).toBe('present');
      await vi.waitFor(() => expect(pending).toHaveLength(1)); // the read began before the change
      pending.shift()!();
      expect(await after).toBe('present');
      expect(api.getProxyProviders).toHaveBeenCalledTimes(2);
    } finally {
      stop();
      for (const release of pending) release();
    }
  });

  it('checks again after a change when the check under way began before it', async () => {
    resetProvidersAvailability();
    let providers: Record<string, unknown> = {};
    const pending: Array<() => void> = [];
    const api = {
      getProxyProviders: vi.fn(() => {
        const seen = { success: true, data: { providers } };
        return new Promise((resolve) => pending.push(() => resolve(seen)));
      }),
      getRuleProviders: async () => ({ success: true, data: { providers: {} } }),
      getConfigOrder: async () => ({ success: false }),
    };
    (window as any).vindrellAPI = api;
    const stop = watchProvidersAvailability();
    try {
      const early = refreshProvidersAvailability();
      providers = { p1: proxies.p1 };
      window.dispatchEvent(new CustomEvent('profile-updated'));
      const later = refreshProvidersAvailability();
      pending.shift()!();
      expect(await early).toBe('absent');
      await vi.waitFor(() => expect(pending).toHaveLength(1));
      pending.shift()!();
      expect(await later).toBe('present');
      expect(api.getProxyProviders).toHaveBeenCalledTimes(2);
    } finally {
      stop();
      for (const release of pending) release();
    }
  });
});
