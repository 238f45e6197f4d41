// The dashboard's runtime snapshot, its formats, the GLOBAL exit and following a group's
// selection to its leaf over a fake proxies map.
import { describe, expect, it } from 'vitest';
import {
  appendSample,
  defaultGroupName,
  formatBytes2,
  formatSpeed,
  globalExitCandidate,
  isGroupEntry,
  normaliseDashboardRuntime,
  NodeResolver,
} from '../routes/dashboard/runtime';
import { bannerText, errorText, replyText } from '../routes/dashboard/useDashboardRuntime';

describe('snapshot', () => {
  it('fills numbers, cuts lists and falls back between total names', () => {
    const r = normaliseDashboardRuntime({
      connections: Array.from({ length: 90 }, (_, i) => ({ id: i })),
      uploadTotal: 5,
      totalDownload: 7,
      upSpeed: Number.NaN,
      trafficSamples: [{ timestamp: 'x' }, ...Array.from({ length: 130 }, (_, i) => ({ timestamp: i, upSpeed: 1 }))],
      currentNode: 3,
    });
    expect(r.connections).toHaveLength(80);
    expect(r.connectionCount).toBe(80);
    expect([r.totalUpload, r.uploadTotal, r.totalDownload, r.downloadTotal, r.upSpeed]).toEqual([5, 5, 7, 7, 0]);
    expect(r.trafficSamples).toHaveLength(120);
    expect(r.trafficSamples[0]).toEqual({ timestamp: 10, upSpeed: 1, downSpeed: 0 });
    expect(r.currentNode).toBe('');
    expect(normaliseDashboardRuntime('x').trafficSamples).toEqual([]);
  });

  it('keeps the last 120 samples and carries a missing speed forward', () => {
    let samples = appendSample([], { upSpeed: 4, downSpeed: 8, timestamp: 1 }, 99);
    samples = appendSample(samples, { downSpeed: 2 }, 100);
    expect(samples).toEqual([
      { timestamp: 1, upSpeed: 4, downSpeed: 8 },
      { timestamp: 100, upSpeed: 4, downSpeed: 2 },
    ]);
    for (let i = 0; i < 121; i++) samples = appendSample(samples, { upSpeed: i, downSpeed: i }, 200 + i);
    expect(samples).toHaveLength(120);
    expect(samples[0].timestamp).toBe(201);
  });

  it.each([
    [0, '0 B', '0 B/s'],
    [-5, '0 B', '0 B/s'],
    [512, '512.00 B', '512 B/s'],
    [99 * 1024, '99.00 KB', '99.00 KB/s'],
    [100 * 1024, '100.00 KB', '100 KB/s'],
    [1536 * 1024 * 1024, '1.50 GB', '1.50 GB/s'],
  ])('formats %d as %s and %s', (n, bytes, speed) => {
    expect(formatBytes2(n)).toBe(bytes);
    expect(formatSpeed(n)).toBe(speed);
  });

  it('texts for the banner', () => {
    expect(bannerText('x: Brask runtime is not available')).toBe('Dashboard API is unavailable');
    expect(bannerText('getProxyStatus is not implemented in the Brask runtime yet')).toBe('Dashboard API is unavailable');
    expect(replyText({ message: 'm', errorMessage: 'e' })).toBe('m');
    expect(replyText({ errorMessage: 'e' })).toBe('e');
    expect(replyText({}, 'f')).toBe('f');
    expect(replyText(null)).toBe('Operation failed');
    expect(errorText(new Error('{"message":"nope"}'))).toBe('nope');
    expect(errorText(new Error('{not json'))).toBe('{not json');
    expect(errorText('plain')).toBe('plain');
  });
});

describe('groups', () => {
  it('recognises groups and picks the default one', () => {
    expect(['URLTest', 'LoadBalance', 'smart', 'Fallback'].every((type) => isGroupEntry({ type }))).toBe(true);
    expect(isGroupEntry({ type: 'Shadowsocks' })).toBe(false);
    expect(isGroupEntry({ type: 'Vmess', all: [] })).toBe(true);
    expect(defaultGroupName([{ name: 'GLOBAL' }, { name: 'A' }, { name: 'PROXY' }])).toBe('PROXY');
    expect(defaultGroupName([{ name: 'GLOBAL' }, { name: ' ', hidden: false }, { name: 'H', hidden: true }, { name: 'B' }])).toBe('B');
    expect(defaultGroupName([{ name: 'GLOBAL' }])).toBe('GLOBAL');
    expect(defaultGroupName([])).toBeNull();
  });

  it('chooses the GLOBAL exit: REJECT and DIRECT skipped, members of GLOBAL only', () => {
    const proxies = {
      GLOBAL: { all: ['HK', { name: 'JP' }, 'DIRECT'] },
      PROXY: { now: 'reject' },
      Auto: { now: 'US' },
      AUTO: { now: 'JP' },
    };
    expect(globalExitCandidate(proxies, ['Sel', 'PROXY', 'Auto', 'AUTO'])).toBe('JP');
    expect(globalExitCandidate({ PROXY: { now: 'X' } }, ['PROXY'])).toBe('X');
    expect(globalExitCandidate(proxies, ['PROXY'])).toBeNull();
  });
});

describe('current node', () => {
  const map: Record<string, unknown> = {
    PROXY: { type: 'Selector', now: 'Auto', all: ['Auto', 'HK'] },
    Auto: { type: 'URLTest', now: 'HK', all: ['HK'] },
    HK: { type: 'Shadowsocks' },
    Loop1: { type: 'Selector', now: 'Loop2' },
    Loop2: { type: 'Selector', now: 'Loop1' },
    D: { type: 'Selector', now: 'DIRECT' },
    DIRECT: { type: 'Direct' },
  };
  const resolver = (fetched: string[] = [], proxies = map) =>
    new NodeResolver({
      fetchProxies: async () => proxies,
      fetchProxy: async (name) => {
        fetched.push(name);
        if (name === 'Late') return { type: 'Vmess' };
        throw new Error('404');
      },
      now: () => 0,
    });

  it('follows groups to the leaf, stops on a cycle and fetches unknown names', async () => {
    const fetched: string[] = [];
    const r = resolver(fetched);
    await r.refresh(true);
    expect(await r.leaf('PROXY')).toBe('HK');
    expect(await r.leaf('Loop1')).toBe('Loop1');
    expect(await r.leaf('Late')).toBe('Late');
    expect(fetched).toEqual(['Late']);
    expect(r.proxies.Late).toEqual({ type: 'Vmess' });
  });

  it('accepts built-ins only where allowed', async () => {
    const r = resolver();
    expect(await r.resolve('', 'PROXY', 'rule', true)).toBe('HK');
    expect(await r.resolve('', 'D', 'rule', true)).toBe('DIRECT'); // through a group built-ins count
    expect(await r.resolve('DIRECT', '', 'rule', true)).toBeNull();
    expect(await r.resolve('DIRECT', '', 'global', true)).toBe('DIRECT');
    expect(await r.resolve('GLOBAL', '', 'rule', true)).toBeNull();
  });

  it('drops a resolution overtaken by a newer one', async () => {
    let slow!: (v: unknown) => void;
    let calls = 0;
    const r = new NodeResolver({
      fetchProxies: () =>
        calls++ === 0 ? new Promise((res) => (slow = () => res(map))) : Promise.resolve(map),
      fetchProxy: async () => undefined,
      now: () => 0,
    });
    const first = r.resolve('', 'PROXY', 'rule', true);
    const second = await r.resolve('HK', '', 'rule', true);
    slow(map);
    expect(second).toBe('HK');
    expect(await first).toBeNull();
  });

  it('shares a forced read only with callers content with one asked for since their moment', async () => {
    let now = 10;
    const replies: ((v: Record<string, any>) => void)[] = [];
    const r = new NodeResolver({
      fetchProxies: () => new Promise((res) => replies.push(res)),
      fetchProxy: async () => undefined,
      now: () => now,
    });
    const first = r.refresh(true, 10);
    now = 20;
    const joined = r.refresh(true, 10); // the read under way was asked for at 10: shared
    const later = r.refresh(true, 15); // asked for before 15: a read of its own
    const plain = r.refresh(true); // forced without a moment: always its own read
    expect(replies).toHaveLength(3);
    const newer = { ...map, HK: { type: 'Vmess', now: 'changed' } };
    replies[0](map);
    expect(await first).toBe(map);
    expect(await joined).toBe(map);
    replies[1](newer);
    replies[2](newer);
    expect(await later).toBe(newer);
    await plain;
    // A table held counts too: asked for at 20, it does for a caller of moment 20 but not 21.
    expect(await r.refresh(true, 20)).toBe(newer);
    expect(replies).toHaveLength(3);
    void r.refresh(true, 21);
    expect(replies).toHaveLength(4);
    replies[3](map);
  });

  it('lets an unforced caller share a read under way, never a forced one without a moment', async () => {
    const replies: ((v: Record<string, any>) => void)[] = [];
    const r = new NodeResolver({
      fetchProxies: () => new Promise((res) => replies.push(res)),
      fetchProxy: async () => undefined,
      now: () => 0,
    });
    const forced = r.refresh(true);
    const plain = r.refresh(); // nothing held yet: waits for the read under way
    const resolved = r.resolve('', 'PROXY', 'rule');
    expect(replies).toHaveLength(1);
    const again = r.refresh(true); // a change may have come since the first read was asked for
    expect(replies).toHaveLength(2);
    replies[0](map);
    expect(await forced).toBe(map);
    expect(await plain).toBe(map);
    replies[1](map);
    await again;
    expect(await resolved).toBe('HK');
  });

  it('keeps the map for 1500 ms and keeps it when a fetch fails', async () => {
    let now = 0;
    let fail = false;
    let fetches = 0;
    const r = new NodeResolver({
      fetchProxies: async () => {
        fetches++;
        if (fail) throw new Error('down');
        return map;
      },
      fetchProxy: async () => undefined,
      now: () => now,
    });
    await r.refresh();
    now = 1499;
    await r.refresh();
    expect(fetches).toBe(1);
    now = 1500;
    fail = true;
    await r.refresh();
    expect(fetches).toBe(2);
    expect(r.proxies).toBe(map);
  });

  it('follows a held table with fresh reads of the groups on the way instead of fetching it again', async () => {
    let now = 0;
    let tables = 0;
    const reads: string[] = [];
    const live: Record<string, unknown> = {
      PROXY: { type: 'Selector', now: 'Auto', all: ['Auto', 'HK'] },
      Auto: { type: 'URLTest', now: 'JP', all: ['HK', 'JP'] },
    };
    const table: Record<string, unknown> = { ...map, JP: { type: 'Vmess' } };
    const r = new NodeResolver({
      fetchProxies: async () => {
        tables++;
        return table;
      },
      fetchProxy: async (name) => {
        reads.push(name);
        if (name === 'PROXY') throw new Error('down');
        return live[name];
      },
      now: () => now,
    });
    expect(await r.resolve('', 'PROXY', 'rule')).toBe('HK');
    now = 5000;
    // The table's Auto still says HK; its fresh read says JP. A failed read keeps the table's entry.
    expect(await r.resolve('', 'PROXY', 'rule')).toBe('JP');
    expect(await r.resolve('HK', '', 'rule')).toBe('HK');
    expect(tables).toBe(1);
    expect(reads).toEqual(['PROXY', 'Auto']);
    expect(table.Auto).toEqual(map.Auto); // the fetched table itself is left as it was
    expect(await r.resolve('', 'PROXY', 'rule', true)).toBe('HK');
    expect(tables).toBe(2);
  });
});
