// What the speed-test page computes, apart from drawing and what it shares with the LAN
// test: stored settings and history, its formats, the chart's scale, the phase stepper
// and the texts chosen from a status.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isObject, num, rateFigure, sizeText, storedRecord, storedValue, type Figure } from '../../lib/throughput';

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

// Each field is taken alone: an allowed value is kept, anything else is its default.
export function readSettings(text: string | null | undefined): SpeedSettings {
  const s = storedRecord(text);
  return {
    provider: (PROVIDERS as readonly unknown[]).includes(s.provider) ? (s.provider as Provider) : DEFAULT_SETTINGS.provider,
    duration: (DURATIONS as readonly unknown[]).includes(s.duration) ? (s.duration as number) : DEFAULT_SETTINGS.duration,
    streams: (STREAMS as readonly unknown[]).includes(s.streams) ? (s.streams as number) : DEFAULT_SETTINGS.streams,
  };
}

export function readHistory(text: string | null | undefined): SpeedHistoryEntry[] {
  const stored = storedValue(text);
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

export function formatMs(ms: unknown): string {
  const m = num(ms);
  if (!m) return '--';
  return `${m.toFixed(m >= 100 ? 0 : 1)} ms`;
}

export function formatData(bytes: unknown): string {
  return num(bytes) ? sizeText(bytes) : '--';
}

// ---- chart

export function chartTop(...series: number[][]): number {
  let max = 0;
  for (const list of series) for (const v of list) max = Math.max(max, num(v));
  return Math.max(1.15 * max, 1);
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
