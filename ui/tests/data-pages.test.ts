// Page logic of the connections, providers, match rules, logs and external resources
// pages.
import { describe, expect, it } from 'vitest';
import { i18n, t } from '../lib/i18n';
import {
  connectionsOf,
  filterConnections,
  friendlyError,
  nextSort,
  sortConnections,
  rowTarget,
  summarize,
  targetLabel,
  type Connection,
} from '../routes/connections/logic';
import {
  createLatestSaver,
  defaultGeoUrls,
  geodataFolder,
  geodataView,
  geoxPatch,
  parseInterval,
} from '../routes/external-resources/logic';
import { exportEntries, normalizeEntry, normalizeLevel, normalizeList, searchLogs } from '../routes/logs/logic';
import { applyOverrides, friendlyRuleError, hasSwitch, searchRules } from '../routes/match-rules/logic';
import {
  expireText,
  providerSize,
  proxyProviderEntries,
  proxyTypeLabel,
  relativeTime,
  usagePercent,
} from '../routes/providers/logic';

const conn = (id: string, metadata: Record<string, unknown>, rest: Partial<Connection> = {}): Connection => ({
  id,
  metadata,
  ...rest,
});

describe('connections', () => {
  const list = [
    conn('c/1', { type: 'HTTPS', network: 'tcp', host: 'a.example', sourceIP: '127.0.0.9' }, { upload: 10, download: 5, start: '2026-01-01T00:00:02Z', rule: 'Match' }),
    conn('c2', { type: 'HTTP', network: 'tcp', host: 'B.example', sourceIP: '10.0.0.1' }, { upload: 30, start: '2026-01-01T00:00:01Z', rule: 'DOMAIN' }),
    conn('c3', { type: 'Inner', network: 'udp', host: '', destinationIP: '1.1.1.1', sourceIP: '10.0.0.2' }, { upload: 20, download: 7, start: '2026-01-01T00:00:03Z' }),
  ];

  it('sums the listed connections and reads a reply without a list as none', () => {
    expect(summarize(list)).toEqual({ totalConnections: 3, activeConnections: 3, totalUpload: 60, totalDownload: 12 });
    expect(connectionsOf({})).toBeNull();
    expect(connectionsOf({ connections: 'x' })).toBeNull();
    expect(connectionsOf({ connections: [1, { id: 'a' }] })).toEqual([{ id: 'a' }]);
  });

  it.each([
    ['https', '', ['c/1']],
    ['http', '', ['c2']],
    ['tcp', '', ['c/1', 'c2']],
    ['udp', '', ['c3']],
    ['all', '127.0.0.9', ['c/1']],
    ['all', ' b.EXAMPLE ', ['c2']],
    ['all', 'match', ['c/1']],
    ['all', '10.0.0', ['c2', 'c3']],
  ] as const)('filter %s with search %j', (filter, search, ids) => {
    expect(filterConnections(list, search, filter).map((c) => c.id)).toEqual(ids);
  });

  it('sorts ascending on the first click and descending on the second, missing values first', () => {
    let sort = nextSort({ key: 'start', direction: 'desc' }, 'upload');
    expect(sort).toEqual({ key: 'upload', direction: 'asc' });
    const withMissing = [...list, conn('c4', {}, {})];
    expect(sortConnections(withMissing, sort).map((c) => c.id)).toEqual(['c4', 'c/1', 'c3', 'c2']);
    sort = nextSort(sort, 'upload');
    expect(sortConnections(withMissing, sort).map((c) => c.id)).toEqual(['c2', 'c3', 'c/1', 'c4']);
    expect(nextSort(sort, 'upload').direction).toBe('asc');
    expect(sortConnections(list, { key: 'start', direction: 'desc' }).map((c) => c.id)).toEqual(['c3', 'c/1', 'c2']);
    expect(sortConnections(list, { key: 'metadata', direction: 'asc' }).map((c) => c.id)).toEqual(['c3', 'c/1', 'c2']);
    const now = Date.parse('2026-01-01T00:01:00Z');
    expect(sortConnections(list, { key: 'duration', direction: 'asc' }, now).map((c) => c.id)).toEqual(['c3', 'c/1', 'c2']);
  });

  it.each([
    ['Brask runtime is not available', 'Connection management API is unavailable'],
    ['getX is not implemented in the Brask runtime yet', 'Connection management API is unavailable'],
    ['connect failed: No such file or directory', 'Core is not running'],
    ['Mihomo service not running', 'Core is not running'],
    ['内核服务未运行', 'Core is not running'],
    ['  boom  ', 'boom'],
    ['', 'fallback'],
  ])('friendly text of %j is %j', (message, text) => {
    expect(friendlyError(new Error(message), t, 'fallback')).toBe(text);
  });

  it('reads reply objects in their order', () => {
    expect(friendlyError({ statusText: 'Bad', data: { message: 'm' } }, t, 'f')).toBe('Bad');
    expect(friendlyError({ data: { error: 'e' }, text: 'x' }, t, 'f')).toBe('e');
    expect(friendlyError({ text: 'x' }, t, 'f')).toBe('x');
  });

  it('shows a row’s target by its resolved address, else its host, else the remote destination', () => {
    expect(rowTarget({ destinationIP: '', host: 'example.com', destinationPort: '443' })).toBe('example.com:443');
    expect(rowTarget({ destinationIP: '93.184.216.34', host: 'example.com', destinationPort: '443' })).toBe(
      '93.184.216.34:443',
    );
    expect(rowTarget({ destinationIP: '', host: '', remoteDestination: '10.0.0.1', destinationPort: '53' })).toBe(
      '10.0.0.1:53',
    );
  });

  it('labels a closed connection by host, address or id', () => {
    expect(targetLabel(list[0])).toBe('a.example');
    expect(targetLabel(list[2])).toBe('1.1.1.1');
    expect(targetLabel(conn('z', {}))).toBe('z');
  });
});

describe('providers', () => {
  it('builds entries with defaults and drops nameless ones', () => {
    const entries = proxyProviderEntries({
      p1: { vehicle_type: 'File', updated_at: '2026-01-01T00:00:00Z', subscriptionInfo: { Total: 1 } },
      p2: { name: 'named', type: 'Proxy', proxies: [{}, {}], extra: 1 },
      '': {},
    });
    expect(entries.map((e) => [e.name, e.type, e.vehicleType, e.proxies.length, e.updatedAt])).toEqual([
      ['p1', 'Proxy', 'File', 0, '2026-01-01T00:00:00Z'],
      ['named', 'Proxy', '', 2, undefined],
    ]);
    expect(entries[1].extra).toBe(1);
    expect(entries[1].subscriptionInfo).toBeNull();
  });

  it.each([
    ['proxy', 'proxy-provider'],
    [' Proxy-Provider ', 'proxy-provider'],
    ['', 'proxy-provider'],
    ['Inline', 'inline'],
  ])('type %j shows as %j', (type, label) => {
    expect(proxyTypeLabel(type)).toBe(label);
  });

  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [2147483648, '2 GB'],
    [10737418240, '10 GB'],
    [1234567, '1.18 MB'],
  ])('size %s is %s', (bytes, text) => {
    expect(providerSize(bytes)).toBe(text);
  });

  it('computes usage only for a positive total, and never-expiring quotas', () => {
    expect(usagePercent({ Upload: 1073741824, Download: 1073741824, Total: 10737418240 })).toBe(20);
    expect(usagePercent({ Upload: 1, Total: 0 })).toBeNull();
    expect(expireText(0, t, 'en-US')).toBe('Never expires');
    expect(expireText(undefined, t, 'en-US')).toBe('Never expires');
    expect(expireText(1767225600, t, 'en-US')).toMatch(/2026|2025/);
  });

  it.each([
    [undefined, 'Unknown'],
    [30 * 1000, 'Just now'],
    [5 * 60000, '5 minutes ago'],
    [3 * 3600000, '3 hours ago'],
    [2 * 86400000, '2 days ago'],
  ])('relative time %s ago', (age, text) => {
    const now = Date.parse('2026-01-10T00:00:00Z');
    const value = age === undefined ? undefined : new Date(now - age).toISOString();
    expect(relativeTime(value, t, 'en-US', now)).toBe(text);
  });
});

describe('match rules', () => {
  it('numbers rules by position when the index is not a number', () => {
    const memory = new Map<number, boolean>();
    const rules = applyOverrides([{ index: null, payload: 'a' }, { payload: 'b' }, { index: 7, payload: 'c' }], memory);
    expect(rules.map((r) => r.index)).toEqual([0, 1, 7]);
    expect(rules.every(hasSwitch)).toBe(true);
  });

  it('keeps a toggled flag over a reply that leaves it out, and learns flags the core sends', () => {
    const memory = new Map<number, boolean>([[1, true]]);
    const rules = applyOverrides(
      [{ payload: 'a', extra: { hitCount: 1 } }, { payload: 'b' }, { payload: 'c', extra: { disabled: false } }],
      memory,
    );
    expect(rules.map((r) => r.extra)).toEqual([{ hitCount: 1 }, { disabled: true }, { disabled: false }]);
    expect(memory.get(2)).toBe(false);
  });

  it('searches payload, type and target without trimming', () => {
    const rules = applyOverrides(
      [
        { type: 'DOMAIN', payload: 'a.example', proxy: 'DIRECT' },
        { type: 'MATCH', payload: '', proxy: 'PROXY' },
      ],
      new Map(),
    );
    expect(searchRules(rules, 'direct').map((r) => r.index)).toEqual([0]);
    expect(searchRules(rules, 'match').map((r) => r.index)).toEqual([1]);
    expect(searchRules(rules, ' direct')).toEqual([]);
  });

  it('names a stopped core and keeps other texts', () => {
    expect(friendlyRuleError(new Error('connect failed: os error 2'), t)).toBe('Core service is not running or cannot be reached');
    expect(friendlyRuleError(new Error('API request failed: 500 nope'), t)).toBe('API request failed: 500 nope');
    expect(friendlyRuleError({}, t)).toBe('Unknown error');
  });
});

describe('logs', () => {
  const now = () => new Date(2026, 0, 2, 3, 4, 5);

  it.each([
    ['WARN', 'warning'],
    ['warning', 'warning'],
    ['Error', 'error'],
    ['debug', 'debug'],
    ['trace', 'info'],
    [undefined, 'info'],
  ])('level %s is %s', (level, type) => {
    expect(normalizeLevel(level)).toBe(type);
  });

  it('normalises texts, objects and unknown shapes', () => {
    const entries = normalizeList(
      [
        'warning',
        { level: 'WARN', msg: 'hi "x"', time: '2026-01-02T03:04:05Z' },
        { type: 'error', message: 'boom', timestamp: 0 },
        { foo: 1 },
        null,
        { payload: 5, time: 'not a date' },
      ],
      'en-US',
      now,
    );
    expect(entries.map((e) => [e.type, e.payload])).toEqual([
      ['warning', 'warning'],
      ['warning', 'hi "x"'],
      ['error', 'boom'],
      ['info', '{"foo":1}'],
      ['info', '5'],
    ]);
    expect(entries[0].time).toBe(now().toLocaleString('en-US'));
    expect(entries[5 - 1].time).toBe('not a date');
    const seqs = entries.map((e) => e.seq);
    expect(new Set(seqs).size).toBe(seqs.length);
    expect(seqs).toEqual([...seqs].sort((a, b) => a - b));
    expect(normalizeList('nope', 'en-US')).toEqual([]);
    expect(normalizeEntry(undefined, 'en-US')).toBeNull();
  });

  it('keeps the last 500 entries', () => {
    const entries = normalizeList(Array.from({ length: 600 }, (_, i) => ({ payload: `l${i}` })), 'en-US');
    expect(entries).toHaveLength(500);
    expect(entries[0].payload).toBe('l100');
  });

  it('searches payload and level, and exports each entry with its copies', () => {
    const entries = normalizeList([{ level: 'error', payload: 'Disk' }, { payload: 'other' }], 'en-US', now);
    expect(searchLogs(entries, 'disk').map((e) => e.payload)).toEqual(['Disk']);
    expect(searchLogs(entries, 'ERR').map((e) => e.payload)).toEqual(['Disk']);
    expect(exportEntries(entries.slice(0, 1))).toEqual([
      { type: 'error', payload: 'Disk', content: 'Disk', time: entries[0].time, timestamp: entries[0].time },
    ]);
  });
});

describe('external resources', () => {
  it('builds the default addresses from the host or from the release folder', () => {
    expect(defaultGeoUrls('http://127.0.0.1:9').geoip).toBe(
      'http://127.0.0.1:9/MetaCubeX/meta-rules-dat/releases/download/latest/geoip-lite.dat',
    );
    const folder = 'https://h.test/MetaCubeX/meta-rules-dat/releases/download/latest/';
    expect(geodataFolder(folder)).toBe(folder);
    expect(defaultGeoUrls(folder).asn).toBe(folder + 'GeoLite2-ASN.mmdb');
  });

  it('reads camelCase before kebab-case and falls back to defaults', () => {
    const base = 'http://g.test';
    const empty = geodataView({}, base);
    expect(empty).toEqual({ urls: defaultGeoUrls(base), mode: 'db', autoUpdate: false, interval: 24 });
    const view = geodataView(
      {
        'geox-url': { 'geo-ip': 'k-ip', geosite: 'l-site' },
        geoxUrl: { geoIp: 'c-ip', mmdb: 'c-mmdb' },
        'geodata-mode': true,
        geoAutoUpdate: true,
        'geo-update-interval': 12,
      },
      base,
    );
    expect(view.urls).toEqual({ geoip: 'c-ip', geosite: defaultGeoUrls(base).geosite, mmdb: 'c-mmdb', asn: defaultGeoUrls(base).asn });
    expect([view.mode, view.autoUpdate, view.interval]).toEqual(['dat', true, 12]);
    expect(geodataView({ geodataMode: 'true' }).mode).toBe('db');
  });

  it('sends all four addresses under their keys', () => {
    expect(geoxPatch({ geoip: 'a', geosite: 'b', mmdb: 'c', asn: 'd' })).toEqual({
      'geox-url': { 'geo-ip': 'a', 'geo-site': 'b', mmdb: 'c', asn: 'd' },
    });
  });

  it.each([
    ['120', 120],
    [' 7 ', 7],
    ['0', null],
    ['x', null],
    ['1.5', null],
    ['-3', null],
    ['', null],
    ['1e3', null],
  ])('interval %j is %s', (text, value) => {
    expect(parseInterval(text)).toBe(value);
  });

  it('saves one value at a time and the last one typed last', async () => {
    const sent: number[] = [];
    const settled: Array<[number, boolean]> = [];
    const gates: Array<() => void> = [];
    const saver = createLatestSaver<number>(
      (v) =>
        new Promise<void>((resolve, reject) => {
          sent.push(v);
          gates.push(() => (v === 13 ? reject(new Error('no')) : resolve()));
        }),
      (v, error) => settled.push([v, error === null]),
    );
    saver.push(1);
    saver.push(12);
    saver.push(120);
    expect(sent).toEqual([1]);
    expect(saver.busy()).toBe(true);
    gates[0]();
    await vi_wait(() => sent.length === 2);
    expect(sent).toEqual([1, 120]);
    gates[1]();
    await vi_wait(() => settled.length === 2);
    expect(settled).toEqual([
      [1, true],
      [120, true],
    ]);
    expect(saver.busy()).toBe(false);
    saver.push(13);
    gates[2]();
    await vi_wait(() => settled.length === 3);
    expect(settled[2]).toEqual([13, false]);
  });

  it('has texts in both languages', async () => {
    await i18n.changeLanguage('zh-CN');
    expect(t('externalResources.title')).toBe('外部资源');
    await i18n.changeLanguage('en-US');
    expect(t('externalResources.title')).toBe('External Resources');
  });
});

async function vi_wait(done: () => boolean) {
  for (let i = 0; i < 100 && !done(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(done()).toBe(true);
}
