// What the speed-test page computes, apart from drawing: stored settings and history,
// number formats, the chart's paths, the phase stepper and the texts chosen from a status.
/* eslint-disable @typescript-eslint/no-explicit-any */

export const SETTINGS_KEY = 'quorvi.speedtest';
export const HISTORY_KEY = 'quorvi.speedtest.history';
export const HISTORY_LIMIT = 20;

export const PROVIDERS = ['cloudflare', 'apple', 'speedtest'] as const;
export const DURATIONS = [5, 10, 15, 30] as const;
export const STREAMS = [1, 4, 6, 8, 16] as const;

export type Provider = (typeof PROVIDERS)[number];

export interface SpeedSettings {
  provider: Provider;
  duration: number;
  streams: number;
}

export const DEFAULT_SETTINGS: SpeedSettings = { provider: 'cloudflare', duration: 10, streams: 6 };

export interface SpeedHistoryEntry {
  at: number;
  provider: string;
  direct: boolean;
  download: number;
  upload: number;
  latency: number;
  jitter: number;
}

const isObject = (v: unknown): v is Record<string, any> => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Each field is taken alone: an allowed value is kept, anything else is its default.
export function readSettings(text: string | null | undefined): SpeedSettings {
  let stored: unknown = null;
  try {
    stored = text ? JSON.parse(text) : null;
  } catch {
    stored = null;
  }
  const s = isObject(stored) ? stored : {};
  return {
    provider: (PROVIDERS as readonly unknown[]).includes(s.provider) ? (s.provider as Provider) : DEFAULT_SETTINGS.provider,
    duration: (DURATIONS as readonly unknown[]).includes(s.duration) ? (s.duration as number) : DEFAULT_SETTINGS.duration,
    streams: (STREAMS as readonly unknown[]).includes(s.streams) ? (s.streams as number) : DEFAULT_SETTINGS.streams,
  };
}

export function readHistory(text: string | null | undefined): SpeedHistoryEntry[] {
  let stored: unknown = null;
  try {
    stored = text ? JSON.parse(text) : null;
  } catch {
    return [];
  }
  if (!Array.isArray(stored)) return [];
  // Only records can be drawn as rows.
  return stored.slice(0, HISTORY_LIMIT).filter(isObject) as SpeedHistoryEntry[];
}

export function historyEntry(status: Record<string, any>): SpeedHistoryEntry {
  return {
    at: num(status.startedAt),
    provider: typeof status.provider === 'string' && status.provider ? status.provider : 'cloudflare',
    direct: status.direct === true,
    download: num(status.download),
    upload: num(status.upload),
    latency: num(status.latency),
    jitter: num(status.jitter),
  };
}

// The history with a finished test at its head, or null when the status is not a
// finished test or the test is already listed.
export function withFinishedTest(history: SpeedHistoryEntry[], status: unknown): SpeedHistoryEntry[] | null {
  if (!isObject(status) || status.state !== 'done' || typeof status.startedAt !== 'number') return null;
  if (history.some((entry) => entry.at === status.startedAt)) return null;
  return [historyEntry(status), ...history].slice(0, HISTORY_LIMIT);
}

// ---- number formats

export interface Figure {
  value: string;
  unit: string;
}

export function rateFigure(bps: unknown): Figure {
  const v = num(bps);
  if (v >= 1e9) return { value: (v / 1e9).toFixed(2), unit: 'Gbps' };
  if (v >= 1e6) return { value: (v / 1e6).toFixed(v >= 1e8 ? 0 : 1), unit: 'Mbps' };
  return { value: (v / 1e3).toFixed(0), unit: 'Kbps' };
}

// "--" for 0 or a missing value.
export function formatRate(bps: unknown): string {
  if (!num(bps)) return '--';
  const f = rateFigure(bps);
  return `${f.value} ${f.unit}`;
}

export function formatMs(ms: unknown): string {
  const m = num(ms);
  if (!m) return '--';
  return `${m.toFixed(m >= 100 ? 0 : 1)} ms`;
}

export function formatData(bytes: unknown): string {
  const b = num(bytes);
  if (!b) return '--';
  if (b >= 1073741824) return `${(b / 1073741824).toFixed(2)} GB`;
  if (b >= 1048576) return `${(b / 1048576).toFixed(1)} MB`;
  return `${(b / 1024).toFixed(0)} KB`;
}

// ---- chart

export const CHART_WIDTH = 600;
export const CHART_HEIGHT = 120;
export const GRID_LINES = [30, 60, 90];

export function chartTop(...series: number[][]): number {
  let max = 0;
  for (const list of series) for (const v of list) max = Math.max(max, num(v));
  return Math.max(1.15 * max, 1);
}

// A smooth line through the values, scaled to `top`; empty for no values.
export function linePath(values: number[], top: number): string {
  if (values.length === 0) return '';
  const list = values.length === 1 ? [values[0], values[0]] : values;
  const step = CHART_WIDTH / (list.length - 1);
  const y = (v: number) => (CHART_HEIGHT - 2 - (num(v) / top) * (CHART_HEIGHT - 4)).toFixed(1);
  let path = `M0,${y(list[0])}`;
  for (let k = 1; k < list.length; k++) {
    const cx = ((k - 0.5) * step).toFixed(1);
    path += ` C${cx},${y(list[k - 1])} ${cx},${y(list[k])} ${(k * step).toFixed(1)},${y(list[k])}`;
  }
  return path;
}

// The area under a line: down to the bottom corners and closed.
export function areaPath(line: string): string {
  return line ? `${line} L${CHART_WIDTH},${CHART_HEIGHT} L0,${CHART_HEIGHT} Z` : '';
}

// ---- phases, texts

export const STEPS = ['latency', 'download', 'upload', 'done'] as const;
export type StepState = 'complete' | 'current' | 'pending';

export function stepStates(status: Record<string, any>): StepState[] {
  const done = status.state === 'done';
  const running = status.state === 'running';
  const current = (STEPS as readonly unknown[]).indexOf(status.phase);
  return STEPS.map((_, index) => {
    if (done || index < current) return 'complete';
    if (running && index === current) return 'current';
    return 'pending';
  });
}

// The key of the line that tells the state.
export function stateLineKey(status: Record<string, any>): string {
  switch (status.state) {
    case 'running': {
      const phase = typeof status.phase === 'string' && status.phase ? status.phase : 'connecting';
      return `tools.speedTest.phase.${phase}`;
    }
    case 'done':
      return 'tools.speedTest.phase.done';
    case 'cancelled':
      return 'tools.speedTest.status.cancelled';
    case 'error':
      return 'tools.speedTest.status.failed';
    default:
      return 'tools.speedTest.status.idle';
  }
}

export function serverLine(status: Record<string, any>): string {
  const server = isObject(status.server) ? status.server : {};
  return ['name', 'location', 'country']
    .map((k) => (typeof server[k] === 'string' ? server[k].trim() : ''))
    .filter(Boolean)
    .join(' · ');
}

const ERROR_WORDS = ['busy', 'blocked', 'unavailable', 'timeout'];

// The error shown: the start's own error, else a failed test's word; null for none.
export function errorKey(startError: string | null, status: Record<string, any>): string | null {
  const word = startError ?? (status.state === 'error' ? String(status.error ?? '') : null);
  if (word === null) return null;
  return ERROR_WORDS.includes(word) ? `tools.speedTest.errors.${word}` : 'tools.speedTest.errors.failed';
}

// Through the proxy or direct: a test under way or finished says how it ran.
export function usesProxy(status: Record<string, any>, coreRunning: boolean): boolean {
  if (status.state === 'running' || status.state === 'done') return status.direct !== true;
  return coreRunning;
}

export function mainFigure(status: Record<string, any>): Figure {
  const v = status.state === 'running' ? num(status.speed) : status.state === 'done' ? num(status.download) : 0;
  return v ? rateFigure(v) : { value: '--', unit: 'Mbps' };
}

export function rejectionText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
