// The connectivity check shared by every connectivity card of the page, and the picture
// card's memory and size rule.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useSyncExternalStore } from 'react';
import { bridge, isRecord } from '../../lib/bridge';

export const CONNECTIVITY_TARGETS = [
  { id: 'google', label: 'Google' },
  { id: 'youtube', label: 'YouTube' },
  { id: 'github', label: 'GitHub' },
  { id: 'chatgpt', label: 'ChatGPT' },
  { id: 'telegram', label: 'Telegram' },
  { id: 'cloudflare', label: 'Cloudflare' },
] as const;

export type ConnectivityLevel = 'pending' | 'good' | 'fair' | 'slow' | 'failed';
export const LEVEL_COLOURS: Record<ConnectivityLevel, string> = {
  pending: '#9A9A9E',
  good: '#34C759',
  fair: '#FFCC00',
  slow: '#FF9500',
  failed: '#FF3B30',
};
export const LEVEL_TEXTS: Record<Exclude<ConnectivityLevel, 'pending'>, string> = {
  good: 'dashboard.connectivity.fast',
  fair: 'dashboard.connectivity.normal',
  slow: 'dashboard.connectivity.slow',
  failed: 'dashboard.connectivity.unreachable',
};

export interface ConnectivityResult {
  id: string;
  level: ConnectivityLevel;
  delay: number | null;
}
export interface ConnectivityState {
  results: ConnectivityResult[];
  running: boolean;
  checkedAt: number;
  error: string | null;
}

export function levelOf(delay: number | null): ConnectivityLevel {
  if (delay === null) return 'failed';
  if (delay <= 300) return 'good';
  if (delay <= 800) return 'fair';
  return 'slow';
}

const pendingResults = (): ConnectivityResult[] =>
  CONNECTIVITY_TARGETS.map((t) => ({ id: t.id, level: 'pending', delay: null }));

// The state after a `checkConnectivity` reply (or its failure).
export function applyConnectivityReply(reply: unknown, now: number): ConnectivityState {
  if (!(isRecord(reply) && reply.success === true && Array.isArray(reply.results))) {
    const error =
      isRecord(reply) && typeof reply.error === 'string' && reply.error ? reply.error : 'checkConnectivity failed';
    return connectivityFailure(error, now);
  }
  const byId = new Map<string, any>();
  for (const r of reply.results) if (isRecord(r) && typeof r.id === 'string') byId.set(r.id, r);
  const results = CONNECTIVITY_TARGETS.map((t) => {
    const raw = byId.get(t.id)?.delay;
    const delay = typeof raw === 'number' && Number.isFinite(raw) ? raw : null;
    return { id: t.id, level: levelOf(delay), delay };
  });
  const checkedAt = typeof reply.checkedAt === 'number' && Number.isFinite(reply.checkedAt) ? reply.checkedAt : now;
  return { results, running: false, checkedAt, error: null };
}

export function connectivityFailure(error: string, now: number): ConnectivityState {
  return {
    results: CONNECTIVITY_TARGETS.map((t) => ({ id: t.id, level: 'failed', delay: null })),
    running: false,
    checkedAt: now,
    error,
  };
}

// "5/6 · 212ms": targets with a delay, all targets, and the rounded average delay.
export function connectivitySummary(state: ConnectivityState): string | null {
  if (state.running || state.checkedAt === 0) return null;
  const delays = state.results.map((r) => r.delay).filter((d): d is number => d !== null);
  const head = `${delays.length}/${state.results.length}`;
  if (delays.length === 0) return head;
  return `${head} · ${Math.round(delays.reduce((a, b) => a + b, 0) / delays.length)}ms`;
}

let state: ConnectivityState = { results: pendingResults(), running: false, checkedAt: 0, error: null };
const listeners = new Set<() => void>();

function setState(next: ConnectivityState) {
  state = next;
  for (const listener of [...listeners]) listener();
}

export function getConnectivityState(): ConnectivityState {
  return state;
}

export async function runConnectivityCheck(): Promise<void> {
  if (state.running) return;
  setState({ ...state, results: pendingResults(), running: true });
  try {
    const api = bridge();
    if (typeof api?.checkConnectivity !== 'function') throw new Error('checkConnectivity unavailable');
    setState(applyConnectivityReply(await api.checkConnectivity(), Date.now()));
  } catch (error) {
    const text = error instanceof Error ? error.message : typeof error === 'string' ? error : 'checkConnectivity failed';
    setState(connectivityFailure(text || 'checkConnectivity failed', Date.now()));
  }
}

export function useConnectivity(): ConnectivityState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getConnectivityState,
    getConnectivityState,
  );
}

// Test seam.
export function resetConnectivityForTests() {
  state = { results: pendingResults(), running: false, checkedAt: 0, error: null };
}

// ---------------------------------------------------------------- picture card

export const IMAGE_MAX_SIDE = 1600;

export function scaledSize(width: number, height: number): { width: number; height: number } {
  const factor = Math.min(1, IMAGE_MAX_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) };
}

// card id -> data address (or null); known pictures are not loaded again.
export const imageMemory = new Map<string, string | null>();

export function replyError(reply: unknown, fallback: string): string {
  return isRecord(reply) && typeof reply.error === 'string' && reply.error ? reply.error : fallback;
}
