// Usage statistics on the pages: the client of the back end's usage queries (with its
// empty fallback), byte formatting, period arithmetic, labels, shares and the figures the
// usage page and the dashboard's usage card compute.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge, isRecord } from './bridge';

export const UsageDimension = { SITE: 1, HOST: 2, APP: 3, NODE: 4, GROUP: 5, RULE: 6 } as const;
export type UsageDimensionCode = (typeof UsageDimension)[keyof typeof UsageDimension];

export type UsageRange = 'day' | 'week' | 'month' | 'year';
export const USAGE_RANGES: readonly UsageRange[] = ['day', 'week', 'month', 'year'];

export interface UsageTotals {
  up: number;
  down: number;
  proxy: number;
  direct: number;
  total: number;
}
export interface UsagePoint {
  proxy: number;
  direct: number;
  total: number;
}
export interface UsageRankRow {
  name: string;
  up: number;
  down: number;
  total: number;
  proxyBytes: number;
  mostlyProxy: boolean;
  extra: string;
  hits: number;
  subCount: number;
}
export interface UsageSettings {
  enabled: boolean;
  detail: boolean;
  retentionDays: number;
}
export interface UsageSnapshot {
  totals: UsageTotals;
  series: UsagePoint[];
  heat: number[][];
  ranking: UsageRankRow[];
  settings: UsageSettings;
  period: { startMs: number; endMs: number; buckets: number };
}

export const usagePalette = ['#FF453A', '#FF9F0A', '#30D158', '#38BDF8', '#BF5AF2', '#FFD60A', '#FF6482', '#6366F1'];
export const DIRECT_COLOR = '#34C759';

export const USAGE_RANGE_KEY = 'quorvi-usage-range';
export const WIDGET_RANGE_PREFIX = 'quorvi-usage-widget-range:';

const GiB = 1073741824;
const MiB = 1048576;

export function formatUsageBytes(bytes: unknown, compact = false): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const sep = compact ? '' : ' ';
  if (n >= 100 * GiB) return `${(n / GiB).toFixed(0)}${sep}GB`;
  if (n >= 10 * GiB) return `${(n / GiB).toFixed(1)}${sep}GB`;
  if (n >= GiB) return `${(n / GiB).toFixed(2)}${sep}GB`;
  if (n >= MiB) return `${(n / MiB).toFixed(0)}${sep}MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(0)}${sep}KB`;
  return `${Math.round(n)}${sep}B`;
}

export function splitUsageBytes(bytes: unknown): { num: string; unit: string } {
  const text = formatUsageBytes(bytes);
  const at = text.lastIndexOf(' ');
  return { num: text.slice(0, at), unit: text.slice(at + 1) };
}

export function nextUsageRange(range: unknown): UsageRange {
  switch (range) {
    case 'day':
      return 'week';
    case 'week':
      return 'month';
    case 'month':
      return 'year';
    default:
      return 'day';
  }
}

export function isUsageRange(value: unknown): value is UsageRange {
  return typeof value === 'string' && (USAGE_RANGES as readonly string[]).includes(value);
}

// The period of a range `offset` periods from the current one, in local time.
export function usagePeriod(range: unknown, offset: number, now: Date = new Date()) {
  const base = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  let start: Date;
  let end: Date;
  let buckets: number;
  switch (range) {
    case 'week': {
      const back = (base.getDay() + 6) % 7;
      start = new Date(base.getFullYear(), base.getMonth(), base.getDate() - back + offset * 7);
      end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 7);
      buckets = 7;
      break;
    }
    case 'month':
      start = new Date(base.getFullYear(), base.getMonth() + offset, 1);
      end = new Date(start.getFullYear(), start.getMonth() + 1, 1);
      buckets = Math.round((end.getTime() - start.getTime()) / 86400000);
      break;
    case 'year':
      start = new Date(base.getFullYear() + offset, 0, 1);
      end = new Date(start.getFullYear() + 1, 0, 1);
      buckets = 12;
      break;
    default:
      start = new Date(base.getFullYear(), base.getMonth(), base.getDate() + offset);
      end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 1);
      buckets = 24;
  }
  return { startMs: start.getTime(), endMs: end.getTime(), buckets };
}

export function emptyUsageSnapshot(range: unknown, offset = 0, now: Date = new Date()): UsageSnapshot {
  const period = usagePeriod(range, offset, now);
  return {
    totals: { up: 0, down: 0, proxy: 0, direct: 0, total: 0 },
    series: Array.from({ length: period.buckets }, () => ({ proxy: 0, direct: 0, total: 0 })),
    heat: Array.from({ length: 7 }, () => new Array(24).fill(0)),
    ranking: [],
    settings: { enabled: true, detail: true, retentionDays: 30 },
    period,
  };
}

// ---- client

function member(name: string): ((...args: any[]) => any) | null {
  const api = bridge();
  const fn = api?.[name];
  return typeof fn === 'function' ? fn.bind(api) : null;
}

export async function queryUsageSnapshot(query: {
  range: UsageRange;
  offset: number;
  rankDim: number;
  rankLimit: number;
}): Promise<UsageSnapshot> {
  const call = member('usageQuerySnapshot');
  if (call) {
    const reply = await call(query);
    if (isRecord(reply) && reply.success === true && isRecord(reply.data)) return reply.data as UsageSnapshot;
  }
  return emptyUsageSnapshot(query.range, query.offset);
}

export async function queryUsageWidget(kind: string, range: string = 'day'): Promise<any | null> {
  const call = member('usageQueryWidget');
  if (!call) return null;
  try {
    const reply = await call({ kind, range });
    return isRecord(reply) && reply.success === true && reply.data !== undefined ? reply.data : null;
  } catch {
    return null;
  }
}

export async function updateUsageSettings(patch: Partial<UsageSettings>): Promise<UsageSettings | null> {
  const call = member('usageUpdateSettings');
  if (!call) return null;
  try {
    const reply = await call(patch);
    return isRecord(reply) && reply.success === true && isRecord(reply.data) ? (reply.data as UsageSettings) : null;
  } catch {
    return null;
  }
}

export async function clearUsage(): Promise<boolean> {
  const call = member('usageClear');
  if (!call) return false;
  try {
    const reply = await call();
    return isRecord(reply) && reply.success === true;
  } catch {
    return false;
  }
}

// ---- figures

export function usageShares(proxy: number, total: number): { proxy: number; direct: number } {
  if (!(total > 0)) return { proxy: 0, direct: 0 };
  const p = Math.round((proxy / total) * 100);
  return { proxy: p, direct: 100 - p };
}

const two = (n: number) => String(n).padStart(2, '0');

// The busiest two-hour window over all rows: the first hour h with the largest sum of
// h and h+1 (mod 24); null when everything is zero.
export function peakWindow(heat: unknown): string | null {
  const sums = new Array(24).fill(0);
  if (Array.isArray(heat)) {
    for (const row of heat) {
      if (!Array.isArray(row)) continue;
      for (let h = 0; h < 24; h++) {
        const v = Number(row[h]);
        if (Number.isFinite(v)) sums[h] += v;
      }
    }
  }
  if (!(sums.reduce((a, b) => a + b, 0) > 0)) return null;
  let best = 0;
  let bestSum = -Infinity;
  for (let h = 0; h < 24; h++) {
    const s = sums[h] + sums[(h + 1) % 24];
    if (s > bestSum) {
      bestSum = s;
      best = h;
    }
  }
  return `${two(best)}:00–${two((best + 2) % 24)}:00`;
}

const isZh = (language: string) => language.toLowerCase().startsWith('zh');
const WEEK_AXIS_EN = ['M', 'T', 'W', 'T', 'F', 'S', 'S'];
const WEEK_AXIS_ZH = ['一', '二', '三', '四', '五', '六', '日'];
const WEEK_NAME_EN = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const WEEK_NAME_ZH = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];

export function weekdayRowLabels(language: string): string[] {
  return isZh(language) ? WEEK_AXIS_ZH : WEEK_AXIS_EN;
}

// The weekday name of a date (Monday first).
export function weekdayName(ms: number, language: string): string {
  const index = (new Date(ms).getDay() + 6) % 7;
  return (isZh(language) ? WEEK_NAME_ZH : WEEK_NAME_EN)[index];
}

function shortMonthDay(ms: number, language: string): string {
  return new Date(ms).toLocaleDateString(language, { month: 'short', day: 'numeric' });
}

export function axisLabels(range: UsageRange, n: number, language: string): string[] {
  const zh = isZh(language);
  return Array.from({ length: n }, (_, i) => {
    switch (range) {
      case 'day':
        return i % 6 === 0 ? `${i}${zh ? '时' : 'h'}` : '';
      case 'week':
        return (zh ? WEEK_AXIS_ZH : WEEK_AXIS_EN)[i] ?? '';
      case 'month':
        return i === 0 || i === 9 || i === 19 || i === n - 1 ? `${i + 1}${zh ? '日' : ''}` : '';
      case 'year':
        return i % 3 === 0 || i === n - 1 ? (zh ? `${i + 1}月` : `M${i + 1}`) : '';
    }
  });
}

export function bucketLabels(range: UsageRange, n: number, startMs: number, language: string): string[] {
  const zh = isZh(language);
  const start = new Date(startMs);
  return Array.from({ length: n }, (_, i) => {
    switch (range) {
      case 'day':
        return `${two(i)}:00`;
      case 'week':
        return (zh ? WEEK_NAME_ZH : WEEK_NAME_EN)[i] ?? '';
      case 'month':
        return shortMonthDay(new Date(start.getFullYear(), start.getMonth(), start.getDate() + i).getTime(), language);
      case 'year':
        return new Date(start.getFullYear(), i, 1).toLocaleDateString(language, { month: 'short', year: 'numeric' });
    }
  });
}

export function periodLabel(
  range: UsageRange,
  offset: number,
  period: { startMs: number; endMs: number },
  language: string,
  todayText: string,
): string {
  const start = new Date(period.startMs);
  switch (range) {
    case 'day':
      return offset === 0
        ? `${todayText} · ${shortMonthDay(period.startMs, language)}`
        : start.toLocaleDateString(language, { month: 'short', day: 'numeric', weekday: 'short' });
    case 'week': {
      const last = Math.max(period.startMs, period.endMs - 1);
      return `${shortMonthDay(period.startMs, language)} – ${shortMonthDay(last, language)}`;
    }
    case 'month':
      return start.toLocaleDateString(language, { month: 'long', year: 'numeric' });
    case 'year':
      return String(start.getFullYear());
  }
}

export const RANK_DIMENSIONS: ReadonlyArray<{ code: number; key: string }> = [
  { code: UsageDimension.SITE, key: 'usage.rank.site' },
  { code: UsageDimension.APP, key: 'usage.rank.app' },
  { code: UsageDimension.NODE, key: 'usage.rank.node' },
  { code: UsageDimension.GROUP, key: 'usage.rank.group' },
  { code: UsageDimension.RULE, key: 'usage.rank.rule' },
];

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function rankingSecondary(dim: number, row: Partial<UsageRankRow>, t: Translate): string {
  const extra = typeof row.extra === 'string' ? row.extra : '';
  const hits = Number(row.hits) || 0;
  const parts: string[] = [];
  switch (dim) {
    case UsageDimension.SITE:
      parts.push(extra);
      if ((Number(row.subCount) || 0) > 1) parts.push(t('usage.rank.subdomains', { count: row.subCount }));
      break;
    case UsageDimension.APP:
      parts.push(extra || t('usage.rank.connections', { count: hits }));
      break;
    case UsageDimension.NODE:
      parts.push(extra, t('usage.rank.connections', { count: hits }));
      break;
    case UsageDimension.GROUP:
      parts.push(extra ? `→ ${extra}` : '', t('usage.rank.connections', { count: hits }));
      break;
    case UsageDimension.RULE:
      parts.push(extra, t('usage.rank.hits', { count: hits }));
      break;
  }
  return parts.filter((p) => p).join(' · ');
}

export function rankingBar(total: number, largest: number): number {
  return Math.max(2, (total / Math.max(1, largest)) * 100);
}

export function rankingShare(total: number, periodTotal: number): number {
  return Math.min(100, Math.round((total / Math.max(1, periodTotal)) * 100));
}

// ---- the dashboard card's figures

export function normalizeCardVariant(variant: unknown): string {
  const known = ['month', 'today', 'trend', 'destinations', 'apps', 'nodes', 'heatmap'];
  return typeof variant === 'string' && known.includes(variant) ? variant : 'month';
}

export function proxySharePct(today: Partial<UsageTotals> | null | undefined): number {
  const total = Number(today?.total) || 0;
  return total > 0 ? Math.round(((Number(today?.proxy) || 0) / total) * 100) : 0;
}

// The change against yesterday at the same time, or null when either side is zero.
export function changePct(current: number, previous: number): number | null {
  if (!(current > 0) || !(previous > 0)) return null;
  return Math.round(((current - previous) / previous) * 100);
}

export function monthStats(days: unknown, today: number) {
  const list = Array.isArray(days) ? days.map((d) => Number(d) || 0) : [];
  const elapsed = list.slice(0, Math.max(0, today));
  const sum = elapsed.reduce((a, b) => a + b, 0);
  const average = Math.round(sum / Math.max(1, today));
  let peakIndex = -1;
  let peak = 0;
  elapsed.forEach((v, i) => {
    if (v > peak) {
      peak = v;
      peakIndex = i;
    }
  });
  return { sum, average, peakIndex, peak };
}

export function destinationShares(items: unknown): Array<{ name: string; total: number; share: number; color: string }> {
  const rows = (Array.isArray(items) ? items : []).slice(0, 6).filter(isRecord);
  const sum = rows.reduce((a, r) => a + (Number(r.total) || 0), 0);
  return rows.map((r, i) => ({
    name: String(r.name ?? ''),
    total: Number(r.total) || 0,
    share: Math.round(((Number(r.total) || 0) / Math.max(1, sum)) * 100),
    color: usagePalette[i % usagePalette.length],
  }));
}

// ---- preview samples (card previews only, never sent anywhere)

export function previewWidget(kind: string, now: Date = new Date()): any {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  switch (kind) {
    case 'today':
      return {
        today: { up: 432013312, down: 3242196992, proxy: 2801795072, direct: 872415232, total: 3674210304 },
        yesterdaySameTime: 3198156800,
      };
    case 'month': {
      const length = new Date(now.getFullYear(), now.getMonth() + 1, 0).getDate();
      const today = Math.min(length, Math.max(12, now.getDate()));
      const pattern = [6, 8, 5, 9, 7, 11, 12, 6, 7, 8, 9, 13, 10, 6, 8, 7, 9, 12];
      return {
        days: Array.from({ length }, (_, i) => (i < today - 1 ? 700 * MiB * pattern[i % pattern.length] : 0)),
        today,
        monthStartMs: new Date(now.getFullYear(), now.getMonth(), 1).getTime(),
      };
    }
    case 'trend':
      return {
        days: [2.7, 2.5, 3.1, 2.3, 3.7, 3.8, 3.4].map((g) => Math.round(g * GiB)),
        previous: [2.8, 2.5, 3.1, 2.9, 3.1, 3.3, 3.1].map((g) => Math.round(g * GiB)),
        startMs: new Date(midnight.getFullYear(), midnight.getMonth(), midnight.getDate() - 6).getTime(),
      };
    case 'destinations': {
      const rows: Array<[string, number]> = [
        ['YouTube', 980],
        ['国内服务', 830],
        ['Netflix', 620],
        ['ChatGPT', 310],
        ['Telegram', 240],
        ['GitHub', 180],
      ];
      return {
        items: rows.map(([name, m]) => {
          const total = m * MiB;
          const direct = name === '国内服务';
          return row(name, total, 0.12, direct ? 0 : total, !direct, Math.round(m / 4));
        }),
      };
    }
    case 'apps': {
      const rows: Array<[string, number]> = [
        ['chrome.exe', 1239],
        ['Telegram.exe', 430],
        ['Code.exe', 379],
        ['Spotify.exe', 212],
        ['Discord.exe', 160],
      ];
      return { items: rows.map(([name, m]) => row(name, m * MiB, 0.14, Math.round(m * MiB * 0.85), true, Math.round(m / 3))) };
    }
    case 'nodes': {
      const rows: Array<[string, number]> = [
        ['香港 IEPL 01', 1352],
        ['东京 02', 727],
        ['新加坡 01', 594],
        ['洛杉矶 03', 410],
        ['台北 02', 288],
      ];
      return { items: rows.map(([name, m]) => row(name, m * MiB, 0.15, m * MiB, true, Math.round(m / 5))) };
    }
    case 'heatmap': {
      const profile = [
        0.15, 0.08, 0.05, 0.03, 0.03, 0.05, 0.12, 0.3, 0.5, 0.45, 0.4, 0.45, 0.6, 0.5, 0.42, 0.45, 0.5, 0.55, 0.62,
        0.72, 0.85, 0.97, 0.9, 0.55,
      ];
      return {
        heat: Array.from({ length: 7 }, (_, d) =>
          Array.from({ length: 24 }, (_, h) =>
            Math.round(profile[h] * (d >= 5 ? 1.12 : 1) * (0.85 + ((7 * d + 13 * h) % 10) / 40) * 419430400),
          ),
        ),
      };
    }
    default:
      return previewWidget('month', now);
  }
}

function row(name: string, total: number, upShare: number, proxyBytes: number, mostlyProxy: boolean, hits: number): UsageRankRow {
  const up = Math.round(total * upShare);
  return { name, up, down: total - up, total, proxyBytes, mostlyProxy, extra: '', hits, subCount: 1 };
}
