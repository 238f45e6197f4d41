// The traffic, ranking, rules and subscription cards without React: smoothing and scale
// of the speed lines, the ranking groups, the rule rows and the quota figures.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import type { TrafficSample } from './runtime';

// ---------------------------------------------------------------- speed lines

export const SMOOTHING = 0.45;
export const SMOOTH_WINDOW = 42;
export const SMOOTH_POINTS = 31;
export const MIN_SCALE = 16384;

// The last samples of one series, smoothed exponentially from its first value.
export function smoothSeries(samples: TrafficSample[], key: 'upSpeed' | 'downSpeed'): number[] {
  const window = samples.slice(-SMOOTH_WINDOW);
  const out: number[] = [];
  let value = 0;
  window.forEach((sample, i) => {
    const v = Math.max(0, Number(sample[key]) || 0);
    value = i === 0 ? v : value + (v - value) * SMOOTHING;
    out.push(value);
  });
  return out.slice(-SMOOTH_POINTS);
}

// The smallest 1, 2, 5 or 10 times a power of ten that holds 1.25 × the peak.
export function niceScale(peak: number): number {
  const need = Math.max(1.25 * Math.max(0, peak || 0), MIN_SCALE);
  let power = Math.pow(10, Math.floor(Math.log10(need)));
  for (;;) {
    for (const step of [1, 2, 5, 10]) {
      const candidate = step * power;
      // rounding of the power can leave a hair below an exact value
      if (candidate >= need * (1 - 1e-12)) return Math.round(candidate);
    }
    power *= 10;
  }
}

// One frame of the scale's approach towards its aim; snaps when within 0.2 %.
export function approachScale(current: number, aimed: number, dtMs: number): number {
  const dt = Math.min(100, Math.max(0, dtMs));
  const next = current + (aimed - current) * (1 - Math.exp(-dt / 260));
  return Math.abs(next - aimed) <= aimed * 0.002 ? aimed : next;
}

// Fritsch–Carlson tangents of a monotone cubic through evenly spaced values.
export function monotoneTangents(values: number[]): number[] {
  const n = values.length;
  if (n < 2) return values.map(() => 0);
  const secants = values.slice(1).map((v, i) => v - values[i]);
  const m = new Array<number>(n);
  m[0] = secants[0];
  m[n - 1] = secants[n - 2];
  for (let i = 1; i < n - 1; i++) {
    const a = secants[i - 1];
    const b = secants[i];
    m[i] = a * b <= 0 ? 0 : (a + b) / 2;
  }
  for (let i = 0; i < n - 1; i++) {
    const d = secants[i];
    if (d === 0) {
      m[i] = 0;
      m[i + 1] = 0;
      continue;
    }
    const alpha = m[i] / d;
    const beta = m[i + 1] / d;
    const sum = alpha * alpha + beta * beta;
    if (sum > 9) {
      const tau = 3 / Math.sqrt(sum);
      m[i] = tau * alpha * d;
      m[i + 1] = tau * beta * d;
    }
  }
  return m;
}

// The Hermite value at fraction t of segment i (unit spacing).
export function hermite(values: number[], tangents: number[], i: number, t: number): number {
  const p0 = values[i];
  const p1 = values[i + 1] ?? p0;
  const m0 = tangents[i] ?? 0;
  const m1 = tangents[i + 1] ?? 0;
  const t2 = t * t;
  const t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * p0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * p1 + (t3 - t2) * m1;
}

// Synthetic samples that keep a preview alive without traffic.
export function previewSamples(now = Date.now()): TrafficSample[] {
  const mib = 1048576;
  return Array.from({ length: 40 }, (_, i) => ({
    timestamp: now - (39 - i) * 1500,
    downSpeed: (1.6 + 0.9 * Math.sin(i / 3.2) + 0.35 * Math.sin(i / 1.3)) * mib,
    upSpeed: (0.35 + 0.18 * Math.sin(i / 2.4 + 1)) * mib,
  }));
}

// Connections that show the ranking card's three views in a preview.
export function previewConnections(): unknown[] {
  const mib = 1048576;
  const rows: Array<[string, string, string, number, number]> = [
    ['Browser', 'video.example.com', 'DOMAIN-SUFFIX', 820 * mib, 24 * mib],
    ['Browser', 'www.example.org', 'MATCH', 96 * mib, 8 * mib],
    ['Mail', 'mail.example.net', 'DOMAIN', 64 * mib, 12 * mib],
    ['Updater', 'cdn.example.com', 'GEOIP', 310 * mib, 2 * mib],
    ['Terminal', 'git.example.dev', 'DOMAIN-KEYWORD', 42 * mib, 18 * mib],
  ];
  return rows.map(([process, host, rule, download, upload], i) => ({
    id: `preview-${i}`,
    metadata: { process, host },
    rule,
    download,
    upload,
  }));
}

// Every step-th sample (about 80), with the last one always kept; values in KB/s.
export function downsample(samples: TrafficSample[]): { up: number[]; down: number[] } {
  const step = Math.max(1, Math.floor(samples.length / 80));
  const kept: TrafficSample[] = [];
  for (let i = 0; i < samples.length; i += step) kept.push(samples[i]);
  if (samples.length && kept[kept.length - 1] !== samples[samples.length - 1]) kept.push(samples[samples.length - 1]);
  const kb = (v: number) => Math.max(0, Number(v) || 0) / 1024;
  return { up: kept.map((s) => kb(s.upSpeed)), down: kept.map((s) => kb(s.downSpeed)) };
}

// ---------------------------------------------------------------- ranking

export type RankingMode = 'process' | 'domain' | 'rule';
export interface RankingRow {
  name: string;
  upload: number;
  download: number;
  total: number;
  count: number;
  processPath: string;
  processName: string;
}

export function rankingMode(value: unknown): RankingMode {
  return value === 'domain' || value === 'rule' ? value : 'process';
}

const text = (v: unknown) => (typeof v === 'string' && v ? v : '');

export function rankConnections(
  connections: unknown[],
  mode: RankingMode,
  unknown: { process: string; domain: string; rule: string },
): RankingRow[] {
  const groups = new Map<string, RankingRow>();
  for (const c of connections) {
    if (!isRecord(c)) continue;
    const meta = isRecord(c.metadata) ? c.metadata : {};
    const name =
      mode === 'process'
        ? text(meta.process) || text(meta.sourceIP) || unknown.process
        : mode === 'domain'
          ? text(meta.host) || text(meta.destinationIP) || unknown.domain
          : text(c.rule) || unknown.rule;
    let row = groups.get(name);
    if (!row) {
      row = { name, upload: 0, download: 0, total: 0, count: 0, processPath: '', processName: '' };
      groups.set(name, row);
    }
    if (mode === 'process') {
      if (!row.processPath) row.processPath = text(meta.processPath);
      if (!row.processName) row.processName = text(meta.process);
    }
    const up = Math.max(0, Number(c.upload) || 0);
    const down = Math.max(0, Number(c.download) || 0);
    row.upload += up;
    row.download += down;
    row.total += up + down;
    row.count++;
  }
  return [...groups.values()].sort((a, b) => b.total - a.total).slice(0, 10);
}

// ---------------------------------------------------------------- rules

export type RulesMode = 'hit' | 'miss';
export interface RuleRow {
  type: string;
  payload: string;
  proxy: string;
  count: number;
}

export function rulesMode(value: unknown): RulesMode {
  return value === 'miss' ? 'miss' : 'hit';
}

export function hasRuleStats(rules: unknown[]): boolean {
  return rules.some((r) => isRecord(r) && isRecord(r.extra));
}

export function numberRules(rules: unknown[]): any[] {
  return rules.filter(isRecord).map((r, index) => ({ ...r, index }));
}

export function ruleRows(rules: unknown[], mode: RulesMode): { stats: boolean; rows: RuleRow[] } {
  const list = rules.filter(isRecord);
  if (hasRuleStats(list)) {
    const key = mode === 'hit' ? 'hitCount' : 'missCount';
    const rows = list
      .map((r) => ({
        type: text(r.type),
        payload: text(r.payload),
        proxy: text(r.proxy),
        count: isRecord(r.extra) ? Number(r.extra[key]) || 0 : 0,
      }))
      .filter((r) => r.count > 0)
      .sort((a, b) => b.count - a.count)
      .slice(0, 10);
    return { stats: true, rows };
  }
  const counts = new Map<string, number>();
  for (const r of list) counts.set(text(r.type), (counts.get(text(r.type)) ?? 0) + 1);
  const rows = [...counts.entries()]
    .map(([type, count]) => ({ type, payload: '', proxy: '', count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, 10);
  return { stats: false, rows };
}

// ---------------------------------------------------------------- subscription

export interface SubscriptionSummary {
  name: string;
  usedTraffic: string | null;
  remainingTraffic: string | null;
  totalTraffic: string | null;
  expiryDate: string | null;
}

const orNull = (v: unknown) => (typeof v === 'string' && v.trim() ? v : null);

export function subscriptionSummary(profiles: unknown[], active: string | null): SubscriptionSummary | null {
  if (!active) return null;
  const profile = profiles.find((p) => isRecord(p) && p.path === active);
  if (!isRecord(profile)) return null;
  return {
    name: typeof profile.name === 'string' ? profile.name : '',
    usedTraffic: orNull(profile.usedTraffic),
    remainingTraffic: orNull(profile.remainingTraffic),
    totalTraffic: orNull(profile.totalTraffic),
    expiryDate: orNull(profile.expiryDate),
  };
}

const FACTORS: Record<string, number> = { K: 1024, M: 1048576, G: 1073741824, T: 1099511627776 };

// "1.5 GiB", "32GB", "12 m", "4096": a number and an optional K/M/G/T unit; a plain
// "B" unit or anything else reads as 0.
export function parseTraffic(value: unknown): number {
  if (typeof value !== 'string') return 0;
  const match = /^\s*([0-9.]+)\s*(?:([KMGT])(i)?(B)?)?\s*$/i.exec(value);
  if (!match) return 0;
  const amount = Number(match[1]);
  if (!Number.isFinite(amount)) return 0;
  if (!match[2]) return amount;
  return amount * FACTORS[match[2].toUpperCase()];
}

export interface Quota {
  used: number;
  total: number;
  remaining: number;
  percentage: number;
}

export function quotaOf(summary: SubscriptionSummary | null): Quota | null {
  if (!summary) return null;
  const used = parseTraffic(summary.usedTraffic);
  const givenTotal = parseTraffic(summary.totalTraffic);
  const parsedRemaining = parseTraffic(summary.remainingTraffic);
  const total = givenTotal > 0 ? givenTotal : used + parsedRemaining;
  const remaining = givenTotal > 0 ? Math.max(0, total - used) : parsedRemaining;
  if (total === 0 && used === 0) return null;
  return { used, total, remaining, percentage: total === 0 ? 0 : (used / total) * 100 };
}

export function daysLeft(expiry: string | null, now = Date.now()): number | null {
  if (!expiry) return null;
  const at = new Date(expiry).getTime();
  if (!Number.isFinite(at)) return null;
  return Math.ceil((at - now) / 86400000);
}

export function expiryColour(days: number): string {
  if (days <= 0) return 'text-red-500';
  if (days <= 7) return 'text-orange-500';
  if (days <= 30) return 'text-yellow-500';
  return 'text-emerald-500';
}

export function ringGradient(percentage: number): [string, string] {
  if (percentage >= 90) return ['#ef4444', '#dc2626'];
  if (percentage >= 70) return ['#f97316', '#ea580c'];
  // an ordinary share is progress: it takes the theme colour, ending in its darker form
  return ['rgb(var(--theme-color-rgb))', 'color-mix(in srgb, rgb(var(--theme-color-rgb)) 85%, black)'];
}
