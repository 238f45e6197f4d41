// The shared network modules: public IPv4 ranges, the land-dots file, globe points, the
// exit IP walk over services and routes, the lookup cache, the exit-node client and the
// route trace store against a fake bridge.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createElement } from 'react';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, loadBridge, resetWindow, settle } from './harness';
import { parseLandDots } from '../lib/network/land-dots';
import { isPublicIPv4 } from '../lib/network/ipv4';
import { fittedCamera, slerp, toVector } from '../lib/network/globe-geometry';
import type { HopResult } from '../lib/network/route-trace';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..');

describe('isPublicIPv4', () => {
  it.each([
    ['1.1.1.1', true],
    ['11.200.2.2', true],
    ['100.63.255.255', true],
    ['100.128.0.1', true],
    ['172.15.0.1', true],
    ['172.32.0.1', true],
    ['198.17.0.1', true],
    ['198.20.0.1', true],
    ['223.255.255.255', true],
    ['0.1.2.3', false],
    ['10.0.0.1', false],
    ['127.0.0.1', false],
    ['224.0.0.1', false],
    ['255.255.255.255', false],
    ['100.64.0.1', false],
    ['100.127.255.255', false],
    ['169.254.1.1', false],
    ['172.16.0.1', false],
    ['172.31.255.255', false],
    ['192.168.1.1', false],
    ['192.0.2.1', false],
    ['198.18.0.1', false],
    ['198.19.255.255', false],
    ['198.51.100.7', false],
    ['203.0.113.9', false],
    ['256.1.1.1', false],
    ['1.2.3', false],
    ['1.2.3.4.5', false],
    ['1.2.3.0004', false],
    [' 1.2.3.4', false],
    ['example.com', false],
  ])('%s → %s', (ip, expected) => {
    expect(isPublicIPv4(ip)).toBe(expected);
  });
});

function landFile(count: number, pairs: Array<[number, number]>, extra = 0): ArrayBuffer {
  const buffer = new ArrayBuffer(4 + 4 * pairs.length + extra);
  const view = new DataView(buffer);
  view.setInt32(0, count, false);
  pairs.forEach(([lat, lon], i) => {
    view.setInt16(4 + 4 * i, lat, false);
    view.setInt16(6 + 4 * i, lon, false);
  });
  return buffer;
}

describe('land dots', () => {
  it('reads big-endian hundredths of a degree', () => {
    expect(parseLandDots(landFile(2, [[-8890, -17950], [8270, 17999]]))).toEqual([
      { lat: -88.9, lon: -179.5 },
      { lat: 82.7, lon: 179.99 },
    ]);
    expect(parseLandDots(landFile(0, []))).toEqual([]);
  });

  it.each([
    ['shorter than the count', new ArrayBuffer(3)],
    ['a negative count', landFile(-1, [])],
    ['a count above the limit', landFile(100001, [])],
    ['a length that disagrees with the count', landFile(2, [[1, 1]])],
    ['trailing bytes', landFile(1, [[1, 1]], 2)],
  ])('rejects %s', (_, buffer) => {
    expect(() => parseLandDots(buffer)).toThrow('invalid_land_data');
  });

  it('the served file is what the generator builds from the locked land polygons', async () => {
    const served = readFileSync(join(UI, 'public/dashboard/globe-land-dots.bin'));
    const dots = parseLandDots(served.buffer.slice(served.byteOffset, served.byteOffset + served.byteLength));
    expect(dots.length).toBeGreaterThan(2000);
    expect(dots.length).toBeLessThan(3000);
    const generator = await import('../scripts/generate-globe-land-dots.mjs');
    const require = createRequire(import.meta.url);
    const topology = JSON.parse(readFileSync(require.resolve('world-atlas/land-110m.json'), 'utf8'));
    const rebuilt: Buffer = generator.encodeLandDots(generator.landDots(topology));
    expect(rebuilt.equals(served)).toBe(true);
    // Rebuilding the dots is seconds of work, many more on a loaded machine.
  }, 60_000);
});

describe('globe geometry', () => {
  const close = (a: number[], b: number[]) => a.forEach((v, i) => expect(v).toBeCloseTo(b[i], 6));

  it('interpolates along the great circle, also between antipodes', () => {
    close(slerp(toVector(0, 0), toVector(0, 90), 0.5), toVector(0, 45));
    const a = toVector(0, 0);
    const middle = slerp(a, toVector(0, 180), 0.5);
    expect(Math.abs(middle[0] * a[0] + middle[1] * a[1] + middle[2] * a[2])).toBeLessThan(1e-9);
    close(slerp(a, toVector(0, 180), 1), toVector(0, 180));
  });

  it('fits the camera to the route', () => {
    expect(fittedCamera([])).toEqual({ lat: 25, lon: 110, zoom: 1 });
    expect(fittedCamera([{ lat: 0, lon: 0 }, { lat: 0, lon: 180 }])).toEqual({ lat: 25, lon: 110, zoom: 0.95 });
    const one = fittedCamera([{ lat: 35.68, lon: 139.69 }]);
    expect(one.lat).toBeCloseTo(35.68, 6);
    expect(one.lon).toBeCloseTo(139.69, 6);
    expect(one.zoom).toBe(1.7);
  });
});

const geo = (city: string | undefined, lat?: number, lon?: number, country?: string) => ({
  ip: 'x',
  city,
  country,
  latitude: lat,
  longitude: lon,
  source: 'proxy' as const,
});

function hop(ttl: number, ip: string | null, extra: Partial<HopResult> = {}): HopResult {
  return { ttl, ip, sent: 3, received: ip ? 3 : 0, loss: ip ? 0 : 100, avg: 1, min: 1, max: 1, reached: false, ...extra };
}

describe('hopsToGlobePoints', () => {
  it('merges hops in one place, dashes the segment after a hop without coordinates, labels by city, country or IP', async () => {
    const { hopsToGlobePoints } = await import('../lib/network/route-trace');
    const points = hopsToGlobePoints([
      hop(1, '192.168.1.1'),
      hop(2, '1.0.0.1', { geo: geo('Shanghai', 31.23, 121.47) }),
      hop(3, '1.0.0.2', { geo: geo('Shanghai', 31.235, 121.475) }),
      hop(4, null),
      hop(5, '1.0.0.3', { geo: geo(undefined, 35.68, 139.69, 'Japan') }),
      hop(6, '1.0.0.4', { geo: geo(undefined, 1, 2) }),
      hop(7, '1.0.0.5', { geo: geo('Nowhere', Number.NaN, 2) }),
    ]);
    expect(points).toEqual([
      { lat: 31.23, lon: 121.47, label: 'Shanghai', hidden: true },
      { lat: 35.68, lon: 139.69, label: 'Japan', hidden: true },
      { lat: 1, lon: 2, label: '1.0.0.4', hidden: false },
    ]);
  });
});

// The IP services of a test, answering by address; anything else fails.
const SERVICES = {
  ipService1: 'https://one.test',
  ipService2: 'https://two.test/base',
  ipService3: 'https://three.test',
  ipService4: 'https://four.test',
};

function ipShell(answer: (route: string, url: string) => unknown) {
  return new FakeShell({
    reply: (_cmd, args) => {
      const { method, args: list } = args.request;
      const url = method === 'fetchWithProxy' ? list[0].url : list[0];
      return answer(method, url);
    },
  });
}

const ok = (data: unknown) => ({ success: true, ok: true, status: 200, statusText: 'OK', data });
const WHO = {
  success: true,
  ip: '203.0.113.9',
  country: 'Testland',
  country_code: 'TL',
  city: 'Testville',
  connection: { isp: 'Test ISP', org: 'Test Org', asn: 64500 },
  timezone: { id: 'UTC' },
  latitude: 1.5,
  longitude: 2.5,
};

async function freshIpModule(shell: FakeShell | null) {
  vi.resetModules();
  if (shell) loadBridge(shell);
  else resetWindow();
  (window.__BRASK__ as Record<string, unknown> | undefined) &&
    Object.assign(window.__BRASK__ as Record<string, unknown>, { endpoints: SERVICES });
  if (!shell) (window as unknown as { __BRASK__: unknown }).__BRASK__ = { endpoints: SERVICES };
  return await import('../lib/network/ip-info');
}

describe('fetchOwnIpInfo', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetWindow();
  });

  it('asks the echo, then looks the found IP up, and stops once it is described', async () => {
    const shell = ipShell((_route, url) => {
      if (url === 'https://one.test/?format=json') return ok('{"ip":" 203.0.113.9 "}');
      if (url === 'https://two.test/base/203.0.113.9') return ok(WHO);
      return { success: false, error: 'unexpected' };
    });
    const { fetchOwnIpInfo } = await freshIpModule(shell);
    const info = await fetchOwnIpInfo();
    expect(info).toEqual({
      ip: '203.0.113.9',
      country: 'Testland',
      countryCode: 'TL',
      city: 'Testville',
      isp: 'Test ISP',
      org: 'Test Org',
      asn: 'AS64500',
      timezone: 'UTC',
      latitude: 1.5,
      longitude: 2.5,
      source: 'proxy',
    });
    const asked = shell.invocations.map((i) => [i.args.request.method, i.args.request.args]);
    expect(asked).toEqual([
      ['fetchWithProxy', [{ url: 'https://one.test/?format=json', method: 'GET', headers: { 'User-Agent': 'Quorvi/1.0' }, timeout: 8000 }]],
      ['fetchWithProxy', [{ url: 'https://two.test/base/203.0.113.9', method: 'GET', headers: { 'User-Agent': 'Quorvi/1.0' }, timeout: 8000 }]],
    ]);
  });

  it('shares one pass among the callers of one task, never with a later one', async () => {
    const shell = ipShell((_route, url) => {
      if (url === 'https://one.test/?format=json') return ok('{"ip":"203.0.113.9"}');
      if (url === 'https://two.test/base/203.0.113.9') return ok(WHO);
      return { success: false, error: 'unexpected' };
    });
    const { fetchOwnIpInfo } = await freshIpModule(shell);
    const [a, b] = await Promise.all([fetchOwnIpInfo(), fetchOwnIpInfo()]);
    expect(b).toBe(a);
    expect(shell.invocations).toHaveLength(2); // the echo and the lookup, once
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await fetchOwnIpInfo()).toEqual(a);
    expect(shell.invocations).toHaveLength(4);
  });

  it('moves on past failing services and falls back from the proxy route to the direct one', async () => {
    const shell = ipShell((route, url) => {
      if (route === 'fetchWithProxy') return { success: false, error: 'core down' };
      if (url === 'https://one.test/?format=json') return ok({ nothing: true });
      if (url === 'https://two.test/base/') return ok({ success: false, message: 'limited' });
      if (url === 'https://three.test/geoip') return ok({ ip: '1.2.3.4', organization: 'Org3', asn: 7 });
      return ok({ error: true });
    });
    const { fetchOwnIpInfo } = await freshIpModule(shell);
    const info = await fetchOwnIpInfo();
    expect(info).toEqual({ ip: '1.2.3.4', isp: 'Org3', org: 'Org3', asn: 'AS7', source: 'direct' });
    const direct = shell.invocations.filter((i) => i.args.request.method === 'proxyFetch');
    expect(direct.map((i) => i.args.request.args)).toEqual([
      ['https://one.test/?format=json', { method: 'GET', headers: { 'User-Agent': 'Quorvi/1.0' }, timeout: 8000 }],
      ['https://two.test/base/', { method: 'GET', headers: { 'User-Agent': 'Quorvi/1.0' }, timeout: 8000 }],
      ['https://three.test/geoip', { method: 'GET', headers: { 'User-Agent': 'Quorvi/1.0' }, timeout: 8000 }],
    ]);
  });

  it('the browser route skips the second service; nothing anywhere rejects', async () => {
    const seen: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      seen.push(url);
      return new Response('{}', { status: 500, statusText: 'Boom' });
    });
    const { fetchOwnIpInfo } = await freshIpModule(null);
    await expect(fetchOwnIpInfo()).rejects.toThrow('All IP services failed');
    expect(seen).toEqual(['https://one.test/?format=json', 'https://three.test/geoip', 'https://four.test/json/']);
  });
});

describe('lookupIpInfo', () => {
  afterEach(() => resetWindow());

  it('rejects texts that are not dotted quads', async () => {
    const { lookupIpInfo } = await freshIpModule(ipShell(() => ok(WHO)));
    for (const text of ['1.2.3.256', '1.2.3', 'a.b.c.d', '1.2.3.4 ']) {
      await expect(lookupIpInfo(text)).rejects.toThrow('Invalid IPv4 address');
    }
  });

  it('counts a reading only for the asked IP, then shares, caches and evicts the oldest of 128', async () => {
    const shell = ipShell((_route, url) => {
      const ip = /(\d+\.\d+\.\d+\.\d+)/.exec(url)?.[1] ?? '';
      if (url.startsWith('https://two.test') && ip === '9.9.9.9') return ok({ ...WHO, ip: '9.9.9.8' });
      if (url.startsWith('https://two.test')) return ok({ ...WHO, ip });
      return ok({ ip, country_name: 'Fourland', org: 'Four' });
    });
    const { lookupIpInfo } = await freshIpModule(shell);
    const count = () => shell.invocations.length;

    expect(await lookupIpInfo('9.9.9.9')).toMatchObject({ ip: '9.9.9.9', country: 'Fourland', source: 'proxy' });
    expect(count()).toBe(2);

    const [a, b] = await Promise.all([lookupIpInfo('1.0.0.1'), lookupIpInfo('1.0.0.1')]);
    expect(a).toBe(b);
    expect(count()).toBe(3);
    await lookupIpInfo('1.0.0.1');
    expect(count()).toBe(3);

    // 128 more push out the two oldest
    for (let i = 0; i < 128; i++) await lookupIpInfo(`2.0.0.${i}`);
    const afterFill = count();
    await lookupIpInfo('1.0.0.1');
    expect(count()).toBe(afterFill + 1);
    await lookupIpInfo('2.0.0.127');
    expect(count()).toBe(afterFill + 1);
  });
});

describe('exit-node client', () => {
  afterEach(() => resetWindow());

  it('shares a request per revision, rejects invalid replies, and caches only within the revision', async () => {
    vi.resetModules();
    let answer: (value: unknown) => void = () => {};
    let calls = 0;
    window.vindrellAPI = {
      resolveProxyEntry: () => {
        calls += 1;
        return new Promise((resolve) => (answer = resolve));
      },
    };
    const client = await import('../lib/network/exit-node');
    const first = client.resolveEntry();
    expect(client.resolveEntry()).toBe(first);
    client.invalidateEntry();
    answer({ ip: '11.22.33.44', privateDns: false, source: 'config', node: 'HK-1' });
    await first;
    expect(client.cachedEntry()).toBeNull();
    expect(calls).toBe(1);

    const second = client.resolveEntry();
    answer({ ip: '11.22.33.44', privateDns: false });
    await second;
    expect(client.cachedEntry()).toEqual({ ip: '11.22.33.44', privateDns: false });

    for (const reply of ['text', { ip: '1.1.1.1' }, { success: false, error: 'not implemented' }]) {
      const pending = client.resolveEntry();
      answer(reply);
      await expect(pending).rejects.toThrow('Invalid entry response');
    }
    delete window.vindrellAPI;
    await expect(client.resolveEntry()).rejects.toThrow('Entry API unavailable');
  });
});

// A fake bridge for the trace: probes wait until the test answers them.
interface Probe {
  ttl: number;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

function traceBridge(entry: unknown = { ip: '11.200.2.2', privateDns: false, node: 'JP-1', source: 'config' }) {
  const probes: Probe[] = [];
  const resolved: string[] = [];
  let entryReply = entry;
  let inFlight = 0;
  let maxInFlight = 0;
  const api = {
    resolveProxyEntry: async () => entryReply,
    prepareRouteTrace: async () => ({ source: '10.200.1.2' }),
    resolveRouteTarget: async (text: string): Promise<unknown> => {
      resolved.push(text);
      return { ip: '11.200.2.2' };
    },
    probeHop: (args: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        inFlight += 1;
        maxInFlight = Math.max(maxInFlight, inFlight);
        const done = (f: (v: unknown) => void) => (v: unknown) => {
          inFlight -= 1;
          f(v);
        };
        probes.push({ ttl: args.ttl as number, args, resolve: done(resolve), reject: done(reject) });
      }),
  };
  window.vindrellAPI = api;
  return {
    api,
    probes,
    resolved,
    maxInFlight: () => maxInFlight,
    setEntry: (value: unknown) => (entryReply = value),
    answer(ttl: number, reply: unknown) {
      probes.find((p) => p.ttl === ttl)!.resolve(reply);
    },
  };
}

const silent = (ttl: number) => ({ ttl, ip: null, sent: 1, received: 0, loss: 100, avg: null, min: null, max: null, reached: false });
const answered = (ttl: number, ip: string, reached = false) => ({
  ttl,
  ip,
  sent: 1,
  received: 1,
  loss: 0,
  avg: 2,
  min: 2,
  max: 2,
  reached,
});

async function flush() {
  for (let i = 0; i < 5; i++) await settle();
}

describe('route trace store', () => {
  beforeEach(() => vi.resetModules());
  afterEach(() => {
    vi.useRealTimers();
    resetWindow();
  });

  async function freshStore() {
    const module = await import('../lib/network/route-trace');
    return { module, store: module.createRouteTraceStore() };
  }

  it('keeps six probes in flight and consumes them strictly in TTL order', async () => {
    const fake = traceBridge();
    const { store } = await freshStore();
    const run = store.start({ target: '11.200.2.2', count: 1, timeoutMs: 500 });
    await flush();
    expect(fake.probes.map((p) => p.ttl)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(fake.probes[0].args).toEqual({ target: '11.200.2.2', source: '10.200.1.2', ttl: 1, count: 1, timeoutMs: 500 });
    fake.answer(3, answered(3, '10.0.0.3'));
    fake.answer(2, answered(2, '10.0.0.2'));
    await flush();
    expect(store.getSnapshot().hops).toEqual([]);
    expect(fake.probes).toHaveLength(6);
    fake.answer(1, answered(1, '10.0.0.1'));
    await flush();
    expect(store.getSnapshot().hops.map((h) => h.ttl)).toEqual([1, 2, 3]);
    expect(fake.probes.map((p) => p.ttl)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    fake.answer(4, answered(4, '11.200.2.2', true));
    await run;
    const state = store.getSnapshot();
    expect(state.hops.map((h) => h.ttl)).toEqual([1, 2, 3, 4]);
    expect(state).toMatchObject({ running: false, preparing: false, target: '11.200.2.2', node: null, requestedTarget: '11.200.2.2' });
    expect(state.error).toBeUndefined();
    expect(fake.maxInFlight()).toBe(6);
  });

  it('clamps and rounds the options', async () => {
    const fake = traceBridge();
    const { store } = await freshStore();
    void store.start({ target: 'x', maxHops: 99, count: 2.6, timeoutMs: 50 });
    await flush();
    expect(store.getSnapshot().maxHops).toBe(24);
    expect(fake.probes[0].args).toMatchObject({ count: 3, timeoutMs: 200 });
    store.stop();
    fake.probes.forEach((p) => p.resolve(silent(p.ttl)));
    await flush();
    const other = traceBridge();
    void store.start({ target: 'x', maxHops: 1, count: Number.NaN, timeoutMs: 4000 });
    await flush();
    expect(store.getSnapshot().maxHops).toBe(4);
    expect(other.probes.map((p) => p.ttl)).toEqual([1, 2, 3, 4]);
    expect(other.probes[0].args).toMatchObject({ count: 3, timeoutMs: 2000 });
  });

  it('six silent hops in a row end the trace without an error', async () => {
    const fake = traceBridge();
    const { store } = await freshStore();
    const run = store.start({ target: '10.200.9.9', count: 1 });
    await flush();
    fake.answer(1, answered(1, '10.200.1.1'));
    await flush();
    for (let ttl = 2; ttl <= 7; ttl++) {
      fake.answer(ttl, silent(ttl));
      await flush();
    }
    await run;
    const state = store.getSnapshot();
    expect(state.hops.map((h) => h.ip ?? '*')).toEqual(['10.200.1.1', '*', '*', '*', '*', '*', '*']);
    expect(state.error).toBeUndefined();
    expect(state.finishedAt).toBeGreaterThan(0);
  });

  it.each([
    ['a rejected call', (p: Probe) => p.reject('icmp_permission_required'), 'icmp_permission_required'],
    ['a refused reply', (p: Probe) => p.resolve({ success: false, error: 'probeHop is not implemented in the Brask runtime yet' }), 'probeHop is not implemented in the Brask runtime yet'],
  ])('a probe failure (%s) fails the run at its TTL, keeping the hops before it', async (_, fail, text) => {
    const fake = traceBridge();
    const { store } = await freshStore();
    const run = store.start({ target: '11.200.2.2' });
    await flush();
    fail(fake.probes[1]);
    fake.answer(1, answered(1, '10.200.1.1'));
    await run;
    expect(store.getSnapshot()).toMatchObject({ running: false, error: text });
    expect(store.getSnapshot().hops.map((h) => h.ttl)).toEqual([1]);
  });

  it.each([
    ['a private entry', { ip: '10.0.0.1', privateDns: false, node: 'X' }, 'no_entry'],
    ['an entry error', { error: 'unroutable_address', privateDns: false }, 'unroutable_address'],
    ['a direct selection', { source: 'direct', privateDns: false }, 'no_entry'],
    ['a stopped core', { error: 'core_unavailable', privateDns: false }, 'core_unavailable'],
  ])('an entry trace with %s fails before any probe', async (_, entry, error) => {
    const fake = traceBridge(entry);
    const { store } = await freshStore();
    await store.start();
    expect(store.getSnapshot()).toMatchObject({ running: false, error });
    expect(fake.probes).toHaveLength(0);
  });

  it('traces the entry cached before the core stopped', async () => {
    const fake = traceBridge({ ip: '11.200.2.2', entryNode: 'JP-1', node: 'Chain', privateDns: false });
    const { store } = await freshStore();
    const exit = await import('../lib/network/exit-node');
    await exit.resolveEntry();
    fake.setEntry({ error: 'core_unavailable', privateDns: false });
    void store.start();
    await flush();
    expect(store.getSnapshot()).toMatchObject({ running: true, target: '11.200.2.2', node: 'JP-1' });
    expect(fake.probes).toHaveLength(6);
    store.stop();
  });

  it('without the probing members fails with probe_unavailable; an unresolved target with dns_failed', async () => {
    window.vindrellAPI = { resolveRouteTarget: async () => ({}) };
    const { store } = await freshStore();
    await store.start({ target: 'a.example' });
    expect(store.getSnapshot().error).toBe('probe_unavailable');
    const fake = traceBridge();
    fake.api.resolveRouteTarget = async () => ({ success: true });
    await store.start({ target: 'a.example' });
    expect(store.getSnapshot().error).toBe('dns_failed');
    fake.api.resolveRouteTarget = () => Promise.reject('invalid_target');
    await store.start({ target: 'a.example' });
    expect(store.getSnapshot().error).toBe('invalid_target');
    fake.api.prepareRouteTrace = () => Promise.reject('physical_interface_unavailable');
    await store.start();
    expect(store.getSnapshot().error).toBe('physical_interface_unavailable');
  });

  it('a new run waits for the probes of a stopped one', async () => {
    const fake = traceBridge();
    const { store } = await freshStore();
    void store.start({ target: '11.200.2.2' });
    await flush();
    fake.answer(1, answered(1, '10.200.1.1'));
    await flush();
    store.stop();
    expect(store.getSnapshot()).toMatchObject({ running: false, hops: [{ ttl: 1 }] });
    void store.start({ target: '11.200.2.2' });
    await flush();
    expect(fake.probes).toHaveLength(7);
    for (const p of fake.probes.slice(1, 7)) p.resolve(silent(p.ttl));
    await flush();
    expect(fake.probes).toHaveLength(13);
    expect(store.getSnapshot().hops).toEqual([]);
  });

  it('a route change stops an entry trace while a view is mounted, never a typed one', async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const shell = new FakeShell({ reply: () => ({ success: true }) });
    const realBridge = loadBridge(shell);
    const fake = traceBridge();
    window.vindrellAPI = { ...realBridge, ...fake.api };
    const { store } = await freshStore();
    function View() {
      store.useSnapshot();
      return null;
    }
    const host = document.createElement('div');
    const root = createRoot(host);
    await act(async () => root.render(createElement(View)));

    void store.start({ target: '11.200.2.2' });
    await flush();
    shell.emit('node-changed', {});
    window.dispatchEvent(new CustomEvent('profile-updated'));
    expect(store.getSnapshot()).toMatchObject({ running: true });
    store.stop();
    fake.probes.forEach((p) => p.resolve(silent(p.ttl)));
    await flush();

    void store.start();
    await flush();
    expect(store.getSnapshot().running).toBe(true);
    shell.emit('node-changed', {});
    expect(store.getSnapshot()).toMatchObject({ running: false, error: 'route_changed' });

    await act(async () => root.unmount());
    expect(shell.live('node-changed')).toBe(0);
    fake.probes.forEach((p) => p.resolve(silent(p.ttl)));
    await flush();
    void store.start();
    await flush();
    window.dispatchEvent(new CustomEvent('profile-updated'));
    expect(store.getSnapshot().running).toBe(true);
  });

  it('looks up public hops only, and a lookup past ten seconds leaves the hop without location', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const fake = traceBridge();
    const shellLookups: string[] = [];
    Object.assign(window.vindrellAPI!, {
      fetchWithProxy: async ({ url }: { url: string }) => {
        shellLookups.push(url);
        if (url.includes('1.1.1.1')) return new Promise(() => {});
        const ip = /(\d+\.\d+\.\d+\.\d+)/.exec(url)![1];
        return { ok: true, data: { ...WHO, ip } };
      },
    });
    const { store } = await freshStore();
    const run = store.start({ target: '11.200.2.2' });
    await flush();
    fake.answer(1, answered(1, '10.200.1.1'));
    fake.answer(2, answered(2, '1.1.1.1'));
    fake.answer(3, answered(3, '11.200.2.2', true));
    await flush();
    await vi.advanceTimersByTimeAsync(10000);
    await run;
    const state = store.getSnapshot();
    expect(state.targetGeo).toMatchObject({ ip: '11.200.2.2', city: 'Testville' });
    expect(state.hops.map((h) => h.geo?.city ?? null)).toEqual([null, null, 'Testville']);
    expect(shellLookups.some((u) => u.includes('10.200.1.1'))).toBe(false);
    expect(state.running).toBe(false);
  });
});
