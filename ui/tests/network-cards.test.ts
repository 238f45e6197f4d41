// The dashboard's traffic, ranking, rules, subscription and connectivity logic, and the
// tools page's node name.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  applyConnectivityReply,
  connectivitySummary,
  getConnectivityState,
  levelOf,
  resetConnectivityForTests,
  runConnectivityCheck,
  scaledSize,
} from '../routes/dashboard/connectivity';
import {
  approachScale,
  daysLeft,
  downsample,
  monotoneTangents,
  niceScale,
  parseTraffic,
  quotaOf,
  rankConnections,
  ruleRows,
  smoothSeries,
  subscriptionSummary,
} from '../routes/dashboard/traffic-logic';
import { resolveCurrentNode, useToolsNode } from '../routes/tools/node-name';

afterEach(() => {
  delete (window as any).vindrellAPI;
});

const samples = (down: number[], up: number[] = down.map(() => 0)) =>
  down.map((d, i) => ({ timestamp: i * 1500, downSpeed: d, upSpeed: up[i] }));

describe('speed lines', () => {
  it.each([
    [0, 20000],
    [1048576, 2000000],
    [16000, 20000],
    [40000, 50000],
    [80000, 100000],
    [8e6, 1e7],
  ])('scale for a peak of %d is %d', (peak, scale) => {
    expect(niceScale(peak)).toBe(scale);
  });

  it('smooths the last 42 samples from the first and keeps 31 points', () => {
    const series = smoothSeries(samples(Array.from({ length: 60 }, (_, i) => (i < 30 ? 0 : 1000))), 'downSpeed');
    expect(series).toHaveLength(31);
    // the window starts at sample 18: twelve zeros, then the smoothing climbs towards 1000
    const first = series[series.length - 31 + 0];
    expect(first).toBe(0);
    expect(series[series.length - 1]).toBeCloseTo(1000 * (1 - Math.pow(0.55, 30)), 6);
    expect(smoothSeries(samples([-5, 10]), 'downSpeed')).toEqual([0, 4.5]);
  });

  it('approaches the aimed scale and snaps within 0.2 %', () => {
    expect(approachScale(10000, 20000, 260)).toBeCloseTo(20000 - 10000 * Math.exp(-100 / 260));
    expect(approachScale(19990, 20000, 16)).toBe(20000);
    expect(approachScale(10000, 20000, -5)).toBe(10000);
  });

  it('keeps monotone data monotone and flattens turning points', () => {
    const m = monotoneTangents([0, 1, 1, 3, 2]);
    expect(m[1]).toBe(0);
    expect(m[2]).toBe(0);
    expect(m[3]).toBe(0);
    const steep = monotoneTangents([0, 0.1, 10]);
    const a = steep[1] / 9.9;
    const b = steep[2] / 9.9;
    expect(a * a + b * b).toBeLessThanOrEqual(9 + 1e-9);
  });

  it('down-samples to about 80 points and keeps the last sample', () => {
    const { down } = downsample(samples(Array.from({ length: 120 }, (_, i) => i * 1024)));
    expect(down[0]).toBe(0);
    expect(down[down.length - 1]).toBe(119);
    expect(down.length).toBe(120);
    // every second of 170 samples, plus the last one that the step skipped
    const odd = downsample(samples(Array.from({ length: 170 }, (_, i) => i * 1024))).down;
    expect(odd).toHaveLength(86);
    expect(odd.slice(-2)).toEqual([168, 169]);
  });
});

describe('ranking', () => {
  const unknown = { process: 'UP', domain: 'UD', rule: 'UR' };
  const connections = [
    { upload: 10, download: 100, rule: 'Match', metadata: { process: 'curl', sourceIP: '10.0.0.2', processPath: '/usr/bin/curl', host: 'a.example' } },
    { upload: 5, download: 50, rule: 'Match', metadata: { process: 'curl', sourceIP: '10.0.0.3', destinationIP: '1.2.3.4' } },
    { upload: 1, download: 1, metadata: { sourceIP: '10.0.0.9' } },
    { upload: 0, download: 0, metadata: {} },
  ];
  it('groups one process from different sources into one row', () => {
    const rows = rankConnections(connections, 'process', unknown);
    expect(rows[0]).toMatchObject({ name: 'curl', count: 2, upload: 15, download: 150, total: 165, processPath: '/usr/bin/curl', processName: 'curl' });
    expect(rows.map((r) => r.name)).toEqual(['curl', '10.0.0.9', 'UP']);
  });
  it.each([
    ['domain', ['a.example', '1.2.3.4', 'UD']],
    ['rule', ['Match', 'UR']],
  ] as const)('%s mode names groups by host or rule', (mode, names) => {
    expect(rankConnections(connections, mode, unknown).map((r) => r.name)).toEqual(names);
  });
  it('keeps the ten largest', () => {
    const many = Array.from({ length: 14 }, (_, i) => ({ upload: i, download: 0, metadata: { process: `p${i}` } }));
    const rows = rankConnections(many, 'process', unknown);
    expect(rows).toHaveLength(10);
    expect(rows[0].name).toBe('p13');
  });
});

describe('rules overview', () => {
  it('lists rules by hits or misses when statistics exist', () => {
    const rules = [
      { type: 'DOMAIN', payload: 'a.example', proxy: 'PROXY', extra: { hitCount: 3, missCount: 0 } },
      { type: 'DOMAIN', payload: '', proxy: 'DIRECT', extra: { hitCount: 9, missCount: 2 } },
      { type: 'MATCH', payload: '', proxy: 'PROXY' },
    ];
    expect(ruleRows(rules, 'hit')).toEqual({
      stats: true,
      rows: [
        { type: 'DOMAIN', payload: '', proxy: 'DIRECT', count: 9 },
        { type: 'DOMAIN', payload: 'a.example', proxy: 'PROXY', count: 3 },
      ],
    });
    expect(ruleRows(rules, 'miss').rows.map((r) => r.count)).toEqual([2]);
  });
  it('counts per type without statistics', () => {
    const rules = [{ type: 'DOMAIN' }, { type: 'IP-CIDR' }, { type: 'DOMAIN' }];
    expect(ruleRows(rules, 'hit')).toEqual({
      stats: false,
      rows: [
        { type: 'DOMAIN', payload: '', proxy: '', count: 2 },
        { type: 'IP-CIDR', payload: '', proxy: '', count: 1 },
      ],
    });
  });
});

describe('subscription quota', () => {
  it.each([
    ['1.5 GiB', 1610612736],
    ['32GB', 32 * 1073741824],
    ['12 m', 12 * 1048576],
    ['2 TiB', 2 * 1099511627776],
    ['4096', 4096],
    ['500 B', 0],
    ['1.5 PB', 0],
    ['', 0],
    [null, 0],
  ])('%j parses as %d', (text, bytes) => {
    expect(parseTraffic(text)).toBe(bytes);
  });

  it('derives the total from used and remaining, and the share', () => {
    const q = quotaOf({ name: 'Work', usedTraffic: '32 GB', remainingTraffic: '468 GB', totalTraffic: null, expiryDate: null })!;
    expect(q.total).toBe(500 * 1073741824);
    expect(Math.round(q.percentage)).toBe(6);
    const withTotal = quotaOf({ name: 'x', usedTraffic: '600 GB', remainingTraffic: '1 GB', totalTraffic: '500 GB', expiryDate: null })!;
    expect(withTotal.remaining).toBe(0);
    expect(quotaOf({ name: 'x', usedTraffic: null, remainingTraffic: null, totalTraffic: null, expiryDate: null })).toBeNull();
  });

  it('finds the active profile and counts days left', () => {
    const profiles = [{ name: 'A', path: 'quorvi-db://A.yaml', usedTraffic: '', expiryDate: '2027-01-01' }];
    expect(subscriptionSummary(profiles, 'quorvi-db://A.yaml')).toMatchObject({ name: 'A', usedTraffic: null, expiryDate: '2027-01-01' });
    expect(subscriptionSummary(profiles, 'quorvi-db://B.yaml')).toBeNull();
    const now = Date.parse('2026-12-30T12:00:00Z');
    expect(daysLeft('2027-01-01T00:00:00Z', now)).toBe(2);
    expect(daysLeft('not a date', now)).toBeNull();
  });
});

describe('connectivity', () => {
  beforeEach(() => resetConnectivityForTests());

  it.each([
    [300, 'good'],
    [301, 'fair'],
    [800, 'fair'],
    [801, 'slow'],
    [null, 'failed'],
  ] as const)('%s ms is %s', (delay, level) => {
    expect(levelOf(delay)).toBe(level);
  });

  it('reads a reply: a missing or null delay fails that target, and sums up', () => {
    const state = applyConnectivityReply(
      {
        success: true,
        checkedAt: 42,
        results: [
          { id: 'google', delay: 100 },
          { id: 'youtube', delay: 200 },
          { id: 'github', delay: 500 },
          { id: 'chatgpt', delay: 'fast' },
          { id: 'cloudflare', delay: null },
        ],
      },
      1,
    );
    expect(state.results.map((r) => r.level)).toEqual(['good', 'good', 'fair', 'failed', 'failed', 'failed']);
    expect(state.checkedAt).toBe(42);
    expect(connectivitySummary(state)).toBe('3/6 · 267ms');
  });

  it.each([
    ['the fallback reply', { success: false, error: 'checkConnectivity is not implemented in the Brask runtime yet' }, 'checkConnectivity is not implemented in the Brask runtime yet'],
    ['a reply without results', { success: true }, 'checkConnectivity failed'],
    ['a rejected call', 'REJECT', 'core stopped'],
  ])('fails every target on %s', async (_, reply, error) => {
    (window as any).vindrellAPI = {
      checkConnectivity: async () => {
        if (reply === 'REJECT') throw 'core stopped';
        return reply;
      },
    };
    await runConnectivityCheck();
    const state = getConnectivityState();
    expect(state.results.every((r) => r.level === 'failed')).toBe(true);
    expect(state.error).toBe(error);
    expect(connectivitySummary(state)).toBe('0/6');
  });

  it('fails without the bridge member', async () => {
    await runConnectivityCheck();
    expect(getConnectivityState().error).toBe('checkConnectivity unavailable');
  });
});

describe('picture size', () => {
  it.each([
    [4000, 2000, 1600, 800],
    [800, 600, 800, 600],
    [1000, 3000, 533, 1600],
    [5000, 1, 1600, 1],
  ])('%dx%d becomes %dx%d', (w, h, sw, sh) => {
    expect(scaledSize(w, h)).toEqual({ width: sw, height: sh });
  });
});

describe('tools page node name', () => {
  const reply = (ok: boolean, data: unknown) => ({ ok, data });

  it('takes the connection list first', async () => {
    expect(await resolveCurrentNode({ fetchConnectionsInfo: async () => ({ currentNode: 'HK-1' }) })).toBe('HK-1');
  });

  it('falls through a failing source to PROXY, then the first visible group, then any selector', async () => {
    const paths: string[] = [];
    const api = (proxies: Record<string, unknown>, groups: unknown[]) => ({
      fetchConnectionsInfo: async () => {
        throw 'core stopped';
      },
      getApiConfig: async () => ({ success: true }),
      getConfigOrder: async () => ({ success: true, data: { proxyGroups: groups } }),
      requestMihomoAPI: async (path: string) => {
        paths.push(path);
        if (path === '/proxies') return reply(true, { proxies });
        const name = decodeURIComponent(path.slice('/proxies/'.length));
        return name in proxies ? reply(true, proxies[name]) : reply(false, null);
      },
    });
    expect(await resolveCurrentNode(api({ 'Hidden A': { now: 'X' }, 'My Group': { now: 'JP-1' } }, [{ name: 'Hidden A', hidden: true }, { name: 'My Group' }]))).toBe(
      'JP-1',
    );
    expect(paths).toEqual(['/proxies/PROXY', '/proxies/My%20Group']);
    paths.length = 0;
    expect(await resolveCurrentNode(api({ G: { type: 'URLTest', now: 'A' }, S: { type: 'Selector', now: 'US-1' } }, []))).toBe('US-1');
    expect(await resolveCurrentNode(api({ PROXY: { now: 'HK-1' } }, []))).toBe('HK-1');
  });

  it('knows nothing without the bridge or when every source fails', async () => {
    expect(await resolveCurrentNode(null)).toBeNull();
    const failing = async () => {
      throw 'Brask runtime is not available';
    };
    expect(
      await resolveCurrentNode({ fetchConnectionsInfo: failing, getApiConfig: failing, getConfigOrder: failing, requestMihomoAPI: failing }),
    ).toBeNull();
  });
});

describe('tools page node hook', () => {
  it('shows the unknown text on every change until the new name is known', async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const handlers: Record<string, () => void> = {};
    let answer: (v: unknown) => void = () => {};
    let node = 'HK-1';
    (window as any).vindrellAPI = {
      fetchConnectionsInfo: () => (node === 'pending' ? new Promise((resolve) => (answer = resolve)) : Promise.resolve({ currentNode: node })),
      onNodeChanged: (handler: () => void) => {
        handlers.node = handler;
        return () => delete handlers.node;
      },
    };
    const seen: string[] = [];
    const View = () => {
      seen.push(useToolsNode());
      return null;
    };
    const root = createRoot(document.createElement('div'));
    await act(async () => root.render(createElement(View)));
    expect(seen.at(-1)).toBe('HK-1');
    node = 'pending';
    await act(async () => handlers.node());
    expect(seen.at(-1)).toBe('Unknown Node');
    await act(async () => answer({ currentNode: 'JP-1' }));
    expect(seen.at(-1)).toBe('JP-1');
    await act(async () => root.unmount());
    expect(handlers.node).toBeUndefined();
  });
});
