// Usage formatting, periods, labels, shares, ranking lines, the card's figures and the
// charts' geometry.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  barGap,
  heatOpacity,
  peakBucket,
  segmentWidths,
  smoothPath,
  stackHeights,
  trendPoints,
  trendScale,
} from '../components/usage/geometry';
import {
  axisLabels,
  bucketLabels,
  changePct,
  destinationShares,
  emptyUsageSnapshot,
  formatUsageBytes,
  monthStats,
  nextUsageRange,
  normalizeCardVariant,
  peakWindow,
  previewWidget,
  proxySharePct,
  queryUsageSnapshot,
  rankingBar,
  rankingSecondary,
  rankingShare,
  splitUsageBytes,
  UsageDimension,
  usageShares,
  weekdayName,
} from '../lib/usage';

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}${JSON.stringify(values)}` : key);

afterEach(() => {
  delete (window as { vindrellAPI?: unknown }).vindrellAPI;
});

describe('formatUsageBytes', () => {
  it.each([
    [107374182400, false, '100 GB'],
    [107374182399, false, '100.0 GB'],
    [10737418240, false, '10.0 GB'],
    [10737418239, false, '10.00 GB'],
    [1073741824, false, '1.00 GB'],
    [1073741823, false, '1024 MB'],
    [1048576, false, '1 MB'],
    [1023, false, '1023 B'],
    [1536, true, '2KB'],
    [0, false, '0 B'],
    [-5, false, '0 B'],
    [Number.NaN, true, '0B'],
    [undefined, false, '0 B'],
  ])('%s (compact %s) is %s', (bytes, compact, text) => {
    expect(formatUsageBytes(bytes, compact)).toBe(text);
  });

  it('splits at the last space', () => {
    expect(splitUsageBytes(4 * 1073741824)).toEqual({ num: '4.00', unit: 'GB' });
    expect(splitUsageBytes(0)).toEqual({ num: '0', unit: 'B' });
  });
});

describe('ranges and periods', () => {
  it.each([
    ['day', 'week'],
    ['week', 'month'],
    ['month', 'year'],
    ['year', 'day'],
    ['decade', 'day'],
    [undefined, 'day'],
  ])('after %s comes %s', (from, to) => {
    expect(nextUsageRange(from)).toBe(to);
  });

  it('gives month -1 in March as many buckets as February has days', () => {
    expect(emptyUsageSnapshot('month', -1, new Date(2026, 2, 15)).series).toHaveLength(28);
    expect(emptyUsageSnapshot('month', -1, new Date(2024, 2, 31)).series).toHaveLength(29);
  });

  it('starts the week on Monday and the day at midnight, with zero figures', () => {
    const sunday = new Date(2026, 0, 4, 15, 30);
    const week = emptyUsageSnapshot('week', 0, sunday);
    expect(new Date(week.period.startMs)).toEqual(new Date(2025, 11, 29));
    expect(week.period.endMs - week.period.startMs).toBe(7 * 86400000);
    const earlier = emptyUsageSnapshot('week', -1, sunday);
    expect(new Date(earlier.period.startMs)).toEqual(new Date(2025, 11, 22));
    const day = emptyUsageSnapshot('day', -2, sunday);
    expect(new Date(day.period.startMs)).toEqual(new Date(2026, 0, 2));
    expect(day.series).toHaveLength(24);
    expect(day.heat).toHaveLength(7);
    expect(day.heat.every((row) => row.length === 24 && row.every((v) => v === 0))).toBe(true);
    expect(day.settings).toEqual({ enabled: true, detail: true, retentionDays: 30 });
    const year = emptyUsageSnapshot('year', -5, sunday);
    expect(new Date(year.period.startMs)).toEqual(new Date(2021, 0, 1));
    expect(year.series).toHaveLength(12);
    expect(emptyUsageSnapshot('fortnight', 0, sunday).series).toHaveLength(24);
  });

  it('falls back to the empty snapshot when the back end fails or is absent', async () => {
    const empty = await queryUsageSnapshot({ range: 'week', offset: 0, rankDim: 1, rankLimit: 6 });
    expect(empty.series).toHaveLength(7);
    (window as { vindrellAPI?: unknown }).vindrellAPI = {
      usageQuerySnapshot: vi.fn(async () => ({ success: false, error: 'x' })),
    };
    expect((await queryUsageSnapshot({ range: 'year', offset: 0, rankDim: 1, rankLimit: 6 })).series).toHaveLength(12);
  });
});

describe('labels', () => {
  it.each([
    ['day', 24, 'en-US', ['0h', '', '', '', '', '', '6h'], 7],
    ['day', 24, 'zh-CN', ['0时', '', '', '', '', '', '6时'], 7],
    ['week', 7, 'en-US', ['M', 'T', 'W', 'T', 'F', 'S', 'S'], 7],
    ['week', 7, 'zh-CN', ['一', '二', '三', '四', '五', '六', '日'], 7],
  ] as const)('axis of %s (%s buckets, %s)', (range, n, language, head, count) => {
    expect(axisLabels(range, n, language).slice(0, count)).toEqual(head);
  });

  it('marks days 1, 10, 20 and the last of a month, and every third month', () => {
    const month = axisLabels('month', 30, 'en-US');
    expect(month.filter((l) => l)).toEqual(['1', '10', '20', '30']);
    expect(axisLabels('month', 28, 'zh-CN').filter((l) => l)).toEqual(['1日', '10日', '20日', '28日']);
    expect(axisLabels('year', 12, 'en-US').filter((l) => l)).toEqual(['M1', 'M4', 'M7', 'M10', 'M12']);
    expect(axisLabels('year', 12, 'zh-CN').filter((l) => l)).toEqual(['1月', '4月', '7月', '10月', '12月']);
  });

  it('names buckets by hour and weekday', () => {
    expect(bucketLabels('day', 24, 0, 'en-US')[7]).toBe('07:00');
    expect(bucketLabels('week', 7, 0, 'en-US')).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    expect(bucketLabels('week', 7, 0, 'zh-CN')[6]).toBe('周日');
    expect(weekdayName(new Date(2026, 0, 4).getTime(), 'en-US')).toBe('Sun');
  });
});

describe('shares, peak and ranking', () => {
  it.each([
    [3, 4, { proxy: 75, direct: 25 }],
    [0, 0, { proxy: 0, direct: 0 }],
    [1, 3, { proxy: 33, direct: 67 }],
    [0, 5, { proxy: 0, direct: 100 }],
  ])('proxy %s of %s', (proxy, total, shares) => {
    expect(usageShares(proxy, total)).toEqual(shares);
  });

  it('finds the first busiest pair of hours, across midnight too', () => {
    const heat = Array.from({ length: 7 }, () => new Array(24).fill(0));
    expect(peakWindow(heat)).toBeNull();
    heat[0][23] = 5;
    heat[3][0] = 5;
    expect(peakWindow(heat)).toBe('23:00–01:00');
    heat[1][9] = 10;
    expect(peakWindow(heat)).toBe('08:00–10:00');
    expect(peakWindow('nonsense')).toBeNull();
  });

  it.each([
    [UsageDimension.SITE, { extra: 'PROXY', subCount: 3 }, 'PROXY · usage.rank.subdomains{"count":3}'],
    [UsageDimension.SITE, { extra: '', subCount: 1 }, ''],
    [UsageDimension.APP, { extra: '/usr/bin/x', hits: 2 }, '/usr/bin/x'],
    [UsageDimension.APP, { extra: '', hits: 2 }, 'usage.rank.connections{"count":2}'],
    [UsageDimension.NODE, { extra: 'HK', hits: 4 }, 'HK · usage.rank.connections{"count":4}'],
    [UsageDimension.GROUP, { extra: 'HK', hits: 1 }, '→ HK · usage.rank.connections{"count":1}'],
    [UsageDimension.RULE, { extra: 'MATCH', hits: 9 }, 'MATCH · usage.rank.hits{"count":9}'],
  ])('secondary line of dimension %s', (dim, row, text) => {
    expect(rankingSecondary(dim, row, t)).toBe(text);
  });

  it('sizes bars against the largest row and shares against the period', () => {
    expect(rankingBar(50, 100)).toBe(50);
    expect(rankingBar(1, 1000)).toBe(2);
    expect(rankingBar(0, 0)).toBe(2);
    expect(rankingShare(30, 40)).toBe(75);
    expect(rankingShare(50, 0)).toBe(100);
  });
});

describe('the usage card', () => {
  it('reads unknown variants as month', () => {
    expect(normalizeCardVariant('apps')).toBe('apps');
    expect(normalizeCardVariant('pie')).toBe('month');
  });

  it('computes the proxy share and the change against an earlier figure', () => {
    expect(proxySharePct({ proxy: 3, total: 4 })).toBe(75);
    expect(proxySharePct({ proxy: 0, total: 0 })).toBe(0);
    expect(changePct(150, 100)).toBe(50);
    expect(changePct(50, 100)).toBe(-50);
    expect(changePct(0, 100)).toBeNull();
    expect(changePct(100, 0)).toBeNull();
  });

  it('takes the month average and peak over elapsed days only', () => {
    expect(monthStats([1, 5, 3, 9, 100], 4)).toEqual({ sum: 18, average: 5, peakIndex: 3, peak: 9 });
    expect(monthStats([0, 0, 0], 3)).toEqual({ sum: 0, average: 0, peakIndex: -1, peak: 0 });
  });

  it('shares the first six destinations among themselves', () => {
    const items = [10, 30, 60, 0, 0, 0, 1000].map((total, i) => ({ name: `d${i}`, total }));
    const shares = destinationShares(items);
    expect(shares.map((s) => s.share)).toEqual([10, 30, 60, 0, 0, 0]);
    expect(shares[1].color).toBe('#FF9F0A');
    expect(destinationShares(null)).toEqual([]);
  });

  it('previews fixed samples', () => {
    expect(previewWidget('apps').items[0].name).toBe('chrome.exe');
    expect(previewWidget('today').yesterdaySameTime).toBe(3198156800);
    const month = previewWidget('month', new Date(2026, 1, 3));
    expect(month.today).toBe(12);
    expect(month.days).toHaveLength(28);
    expect(previewWidget('heatmap').heat[5][21]).toBe(Math.round(0.97 * 1.12 * (0.85 + ((35 + 273) % 10) / 40) * 419430400));
  });
});

describe('chart geometry', () => {
  it.each([
    [24, 3],
    [21, 3],
    [20, 6],
    [11, 6],
    [10, 12],
    [7, 12],
  ])('%s buckets have %s px gaps', (n, gap) => {
    expect(barGap(n)).toBe(gap);
  });

  it('highlights the first peak and draws empty buckets as stubs', () => {
    expect(peakBucket([{ total: 0 }, { total: 0 }])).toBe(-1);
    expect(peakBucket([{ total: 1 }, { total: 5 }, { total: 5 }])).toBe(1);
    expect(stackHeights({ proxy: 0, direct: 0, total: 0 }, 10)).toBeNull();
    expect(stackHeights({ proxy: 1, direct: 99, total: 100 }, 100)).toEqual({ proxy: 2.5, direct: 99 });
  });

  it('splits a segment bar by value and leaves an empty track for nothing', () => {
    expect(segmentWidths([3, 1])).toEqual([75, 25]);
    expect(segmentWidths([0, 0])).toBeNull();
  });

  it('draws the trend with two-decimal cubic segments', () => {
    const scale = trendScale([1, 2], [3]);
    expect(scale).toBeCloseTo(3.3);
    const points = trendPoints([0, 1, 2], 3);
    expect(points[0]).toEqual([8, 66]);
    expect(points[2][0]).toBe(312);
    expect(smoothPath([[0, 0], [10, 3.333]])).toBe('M0,0 C5,0 5,3.33 10,3.33');
    expect(trendPoints([1], 1)).toEqual([]);
    expect(heatOpacity(0, 10, true)).toBeCloseTo(0.1);
    expect(heatOpacity(10, 10, false)).toBeCloseTo(1);
  });
});
