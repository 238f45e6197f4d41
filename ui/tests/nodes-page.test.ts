// The proxy groups page without the window: building the groups, the snapshot rules, the
// friendly texts, the display helpers, the one-slot queue and the delay testers.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  acceptSnapshot,
  buildGroups,
  friendlyError,
  isGroupLikeType,
  memberOrder,
  modeFilter,
  translatePattern,
  withTimeout,
  type ProxyGroupView,
} from '../routes/nodes/loading';
import { CANCELLED, GroupTester, guardedProbe, NodeTester } from '../routes/nodes/testers';
import { columnCount, delayColour, emojiMarkup, filterGroups, iconIsImage, SlotQueue, sortNodes } from '../routes/nodes/view';

afterEach(() => {
  vi.useRealTimers();
});

describe('loading', () => {
  it.each([
    ['Selector', true],
    ['URL-Test', true],
    ['load_balance', true],
    ['Fall back', true],
    ['Smart', true],
    ['Shadowsocks', false],
    ['Direct', false],
  ])('%s is group-like: %s', (type, expected) => {
    expect(isGroupLikeType(type)).toBe(expected);
  });

  it.each([
    ['(?i)hk', ['HK-1', 'hk-2'], ['JP']],
    ['jp(?i)', ['JP', 'jp-9'], ['HK-1']],
    ['(?i', ['HK-1', 'JP', 'x'], []], // does not compile: ignored
  ])('pattern %s', (pattern, kept, dropped) => {
    const re = translatePattern(pattern);
    const all = [...kept, ...dropped];
    expect(all.filter((n) => !re || re.test(n))).toEqual(kept);
  });

  it('orders members by the configuration, providers and earlier names, then the core', () => {
    const core = ['d', 'c', 'b', 'a', 'p2', 'p1'];
    expect(memberOrder(core, { name: 'G', proxies: ['a', 'zz'], use: ['prov'] }, { prov: ['p1', 'p2'] }, [], ['c'])).toEqual([
      'a',
      'p1',
      'p2',
      'c',
      'd',
      'b',
    ]);
    expect(memberOrder(['x', 'x', 'y'], undefined, {}, [])).toEqual(['x', 'y']);
    expect(memberOrder(core, { name: 'G', includeAll: true, excludeFilter: '^p' }, { prov: ['p1'] }, ['b', 'a'])).toEqual([
      'b',
      'a',
      'd',
      'c',
    ]);
  });

  const proxies = {
    DIRECT: { type: 'Direct' },
    // Oldest first, as the core keeps it: the newest sample is the last.
    HK: { type: 'Shadowsocks', server: 'hk.example', port: 443, history: [{ delay: 99 }, { delay: 88 }] },
    JP: { type: 'Vmess' },
    PROXY: { type: 'Selector', all: ['HK', 'JP', 'Ghost', 'Auto'], now: 'HK' },
    Auto: { type: 'URLTest', all: ['HK', 'JP'], now: 'JP' },
    Secret: { type: 'Selector', all: ['HK'], hidden: true },
    GLOBAL: { type: 'Selector', all: ['PROXY', 'Auto', 'HK', 'Nope', 'DIRECT'], now: 'Auto' },
  };

  it('builds groups in configuration order with the core’s records', () => {
    const { groups, currentNode } = buildGroups({
      proxies,
      mode: 'rule',
      config: {
        proxyGroups: [
          { name: 'Auto', type: 'url-test', proxies: ['JP', 'HK'] },
          { name: 'Only', type: 'fallback' },
          { name: 'Plain', type: 'ss' },
          { name: 'PROXY', type: 'select' },
        ],
      },
      providers: {},
      providerOrders: {},
      previous: [],
    });
    expect(groups.map((g) => g.name)).toEqual(['Auto', 'Only', 'PROXY', 'GLOBAL']);
    expect(groups[0].nodes.map((n) => n.name)).toEqual(['JP', 'HK']);
    expect(groups[1].nodes).toEqual([]);
    const proxy = groups[2];
    expect(proxy.nodes.find((n) => n.name === 'HK')).toEqual({
      name: 'HK',
      type: 'Shadowsocks',
      server: 'hk.example',
      port: 443,
      delay: 88,
      isGroup: false,
    });
    expect(proxy.nodes.find((n) => n.name === 'Ghost')).toEqual({ name: 'Ghost', type: 'Node', server: '', port: 0, isGroup: false });
    expect(proxy.nodes.find((n) => n.name === 'Auto')).toMatchObject({ isGroup: true, server: 'Proxy groups', port: 0 });
    expect(groups[3].nodes.map((n) => n.name)).toEqual(['PROXY', 'Auto', 'HK', 'DIRECT']);
    expect(currentNode).toBe('JP');
    expect(modeFilter(groups, 'global').map((g) => g.name)).toEqual(['GLOBAL']);
    expect(modeFilter(groups, 'direct')).toEqual([]);
  });

  it('a hidden GLOBAL is not shown but still names the current node', () => {
    const { groups, currentNode } = buildGroups({
      proxies: { ...proxies, GLOBAL: { ...proxies.GLOBAL, hidden: true } },
      mode: 'global',
      config: null,
      providers: {},
      providerOrders: {},
      previous: [],
    });
    expect(groups.map((g) => g.name)).toEqual(['PROXY', 'Auto']);
    expect(currentNode).toBe('Auto');
  });

  it('accepts only snapshots of this source, version and configuration', () => {
    const groups = [{ name: 'G' }];
    const ok = { source: 'proxy-nodes-config-order', version: 9, groups, configPath: 'quorvi-db://W.yaml' };
    expect(acceptSnapshot(ok, 'quorvi-db://W.yaml')).toBe(groups);
    expect(acceptSnapshot({ ...ok, configPath: '' }, 'quorvi-db://W.yaml')).toBe(groups);
    expect(acceptSnapshot({ ...ok, configPath: 'quorvi-db://X.yaml' }, 'quorvi-db://W.yaml')).toBeNull();
    expect(acceptSnapshot({ ...ok, version: 8 }, 'quorvi-db://W.yaml')).toBeNull();
    expect(acceptSnapshot(ok, null)).toBeNull();
  });

  it.each([
    [new Error('getConfigOrder is not implemented in the Brask runtime yet'), 'Proxy group API is unavailable'],
    ['x: Brask runtime is not available', 'Proxy group API is unavailable'],
    [new Error('connect ECONNREFUSED'), 'Core service is not running or cannot be reached'],
    [new Error('Mihomo服务未运行'), 'Core service is not running or cannot be reached'],
    [new Error('nope'), 'nope'],
    [42, '42'],
    [null, 'Operation failed'],
  ])('friendly text of %s', (error, text) => {
    expect(friendlyError(error)).toBe(text);
  });

  it('a slow answer loses the race', async () => {
    vi.useFakeTimers();
    const slow = withTimeout(new Promise((r) => setTimeout(() => r('late'), 3000)), 2500, 'fallback');
    vi.advanceTimersByTime(2500);
    expect(await slow).toBe('fallback');
  });
});

describe('display', () => {
  const node = (name: string, extra: object = {}) => ({ name, type: 'Vmess', server: '', port: 0, isGroup: false, ...extra });

  it.each([
    ['x'.repeat(31), 1, 2],
    ['x'.repeat(26), 2, 2],
    ['x'.repeat(21), 2, 3],
    ['x'.repeat(16), 2, 4],
    ['x'.repeat(11), 3, 5],
    ['x', 3, 6],
  ])('a name of %s gives %d (double) and %d (single) columns', (name, double, single) => {
    expect(columnCount([node(name)], 'double')).toBe(double);
    expect(columnCount([node(name)], 'single')).toBe(single);
  });

  it('counts only real nodes when there are any', () => {
    expect(columnCount([node('x'.repeat(40), { isGroup: true }), node('ab')], 'single')).toBe(6);
    expect(columnCount([], 'double')).toBe(3);
  });

  it('searches members and group names, and the favourites view', () => {
    const groups: ProxyGroupView[] = [
      { name: 'Streaming', type: 'Selector', nodes: [node('HK'), node('JP', { server: 'tokyo.example' })], icon: null },
      { name: 'Other', type: 'Selector', nodes: [node('US')], icon: null },
    ];
    expect(filterGroups(groups, ' TOKYO ', 'all', new Set()).map((g) => [g.name, g.nodes.map((n) => n.name)])).toEqual([
      ['Streaming', ['JP']],
    ]);
    expect(filterGroups(groups, 'stream', 'all', new Set()).map((g) => [g.name, g.nodes.length])).toEqual([['Streaming', 0]]);
    expect(filterGroups(groups, '', 'favorites', new Set(['US'])).map((g) => g.name)).toEqual(['Other']);
  });

  it('sorts by latency with untested and timed-out nodes after', () => {
    const nodes = [node('a', { delay: 0 }), node('b', { delay: 300 }), node('c'), node('d', { delay: 50 })];
    expect(sortNodes(nodes, 'latency').map((n) => n.name)).toEqual(['d', 'b', 'a', 'c']);
    expect(sortNodes(nodes, 'default')).toBe(nodes);
  });

  it('badges, icons and names with emoji', () => {
    expect([0, 99, 100, 299, 300].map(delayColour)).toEqual(['red', 'green', 'yellow', 'yellow', 'red']);
    expect(['HTTPS://x', '/p.png', 'data:image/png;base64,', 'file:///x', 'HK'].map(iconIsImage)).toEqual([
      true,
      true,
      true,
      true,
      false,
    ]);
    const html = emojiMarkup('🇯🇵 <b>&"\'', 'http://127.0.0.1:9/emoji');
    const box = document.createElement('div');
    box.innerHTML = html;
    const img = box.querySelector('img.emoji')!;
    expect(img.getAttribute('alt')).toBe('🇯🇵');
    expect(img.getAttribute('src')).toMatch(/^http:\/\/127\.0\.0\.1:9\/emoji\/.+\.svg$/);
    expect(box.querySelectorAll('b')).toHaveLength(0);
    expect(box.textContent).toBe(' <b>&"\''); // the flag is the image
  });
});

describe('one-slot queue', () => {
  it('sends the first and the newest; a replaced request is never sent', async () => {
    const sent: string[] = [];
    const superseded: boolean[] = [];
    let release!: () => void;
    const queue = new SlotQueue<{ key: string; node: string }>(async (item, newer) => {
      sent.push(item.node);
      if (item.node === 'a') await new Promise<void>((r) => (release = r));
      superseded.push(newer());
    });
    queue.push({ key: 'G', node: 'a' });
    queue.push({ key: 'G', node: 'b' });
    queue.push({ key: 'G', node: 'c' });
    release();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'c']);
    expect(superseded).toEqual([true, false]);
  });
});

describe('delay testers', () => {
  it('shares a pending test, keeps to the limit, and a cancel drops late answers', async () => {
    const calls: string[] = [];
    const answers = new Map<string, (v: number) => void>();
    const delays: [string, number][] = [];
    const tester = new NodeTester({
      limit: 2,
      probe: (name) => {
        calls.push(name);
        return new Promise<number>((r) => answers.set(name, r));
      },
      onDelay: (name, d) => delays.push([name, d]),
    });
    const first = tester.test(['a', 'b', 'c']);
    const again = tester.test(['a']);
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual(['a', 'b']);
    answers.get('a')!(120);
    answers.get('b')!(-1);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['a', 'b', 'c']);
    expect(await again).toEqual({ successCount: 1, failCount: 0, cancelled: false });
    tester.cancel();
    answers.get('c')!(50);
    expect(await first).toEqual({ successCount: 1, failCount: 1, cancelled: true });
    expect(delays).toEqual([
      ['a', 120],
      ['b', 0],
    ]);
    tester.dispose();
    expect(await tester.test(['z'])).toEqual({ successCount: 0, failCount: 0, cancelled: true });
  });

  it('the guarded probe retries a stopped core, stops on other errors and on a stale test', async () => {
    vi.useFakeTimers();
    let attempts = 0;
    const probe = guardedProbe(
      async () => {
        if (++attempts < 5) throw new Error('Mihomo service unavailable');
        return 7;
      },
      () => true,
    );
    await vi.advanceTimersByTimeAsync(150 + 300 + 600 + 900);
    expect(await probe).toBe(7);
    let other = 0;
    await expect(guardedProbe(async () => (other++, Promise.reject(new Error('bad'))), () => true)).rejects.toThrow('bad');
    expect(other).toBe(1);
    await expect(guardedProbe(async () => 1, () => false)).rejects.toThrow(CANCELLED);
  });

  it('the group tester polls for early results, ignores old history and keeps polled values on failure', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-01-01T00:00:10.000Z') });
    const url = 'http://t/generate_204';
    const entry = (time: string, delay: number) => ({ extra: { [url]: { history: [{ time, delay }] } } });
    let polled: Record<string, unknown> = {};
    let fail!: (e: Error) => void;
    const batches: [string, number][][] = [];
    const tester = new GroupTester({
      request: () => new Promise((_, reject) => (fail = reject)),
      poll: async () => polled,
      baselineProxies: () => ({ b: entry('2026-01-01T00:00:11.000Z', 90) }),
      delayUrl: () => url,
      onDelays: (m) => batches.push([...m.entries()]),
    });
    const run = tester.test('G', ['a', 'b', 'c', 'd']);
    polled = {
      a: entry('2026-01-01T00:00:10.500Z', 140), // new: taken
      b: entry('2026-01-01T00:00:11.000Z', 90), // equals the baseline: ignored
      c: entry('2026-01-01T00:00:09.000Z', 70), // older than the start: ignored
      d: entry('2026-01-01T00:00:10.600Z', 0), // a failure counts as 0
    };
    await vi.advanceTimersByTimeAsync(200);
    expect(batches).toEqual([
      [
        ['a', 140],
        ['d', 0],
      ],
    ]);
    fail(new Error('bad group'));
    await vi.advanceTimersByTimeAsync(0);
    const summary = await run;
    expect(summary).toMatchObject({ successCount: 1, failCount: 3, cancelled: false });
    expect((summary.error as Error).message).toBe('bad group');
    expect(batches.at(-1)).toEqual([
      ['a', 140],
      ['b', 0],
      ['c', 0],
      ['d', 0],
    ]);
  });

  it('a group test answers from the reply; a cancel ends it silently', async () => {
    let answer!: (v: Record<string, unknown>) => void;
    const tester = new GroupTester({
      request: () => new Promise((r) => (answer = r)),
      poll: async () => ({}),
      baselineProxies: () => null,
      delayUrl: () => 'u',
      interval: 10_000,
    });
    const run = tester.test('G', ['a', 'b']);
    expect(tester.test('G', ['a'])).toBe(run);
    await Promise.resolve();
    answer({ a: 20, b: 'x' });
    expect(await run).toEqual({ successCount: 1, failCount: 1, cancelled: false });
    const second = tester.test('G', ['a']);
    tester.cancel();
    expect(await second).toEqual({ successCount: 0, failCount: 0, cancelled: true });
    tester.dispose();
  });
});
