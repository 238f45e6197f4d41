// The logs page's computations: entry normalisation, search and export entries.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';

export const MAX_LOGS = 500;

export type LogLevel = 'error' | 'warning' | 'info' | 'debug';
export interface LogEntry {
  type: LogLevel;
  payload: string;
  time: string;
  seq: number;
}

export function normalizeLevel(level: unknown): LogLevel {
  const text = (typeof level === 'string' && level ? level : 'info').toLowerCase();
  if (text === 'error') return 'error';
  if (text === 'warn' || text === 'warning') return 'warning';
  if (text === 'debug') return 'debug';
  return 'info';
}

export function normalizeTime(value: unknown, language: string, now: () => Date = () => new Date()): string {
  if (value === undefined || value === null || value === '') return now().toLocaleString(language);
  if (typeof value === 'number') return new Date(value).toLocaleString(language);
  const text = String(value);
  const parsed = Date.parse(text);
  return Number.isFinite(parsed) ? new Date(parsed).toLocaleString(language) : text;
}

let counter = 0;
export function nextSeq(): number {
  counter += 1;
  return counter;
}

export function normalizeEntry(raw: unknown, language: string, now?: () => Date): LogEntry | null {
  if (raw === undefined || raw === null) return null;
  if (typeof raw === 'string') {
    return { type: normalizeLevel(raw), payload: raw, time: normalizeTime(undefined, language, now), seq: nextSeq() };
  }
  if (!isRecord(raw)) {
    return { type: 'info', payload: String(raw), time: normalizeTime(undefined, language, now), seq: nextSeq() };
  }
  const text = [raw.payload, raw.message, raw.msg, raw.text].find((v) => v !== undefined && v !== null);
  return {
    type: normalizeLevel(raw.type ?? raw.level),
    payload: text !== undefined ? String(text) : JSON.stringify(raw),
    time: normalizeTime(raw.time ?? raw.timestamp, language, now),
    seq: nextSeq(),
  };
}

export function normalizeList(list: unknown, language: string, now?: () => Date): LogEntry[] {
  const items = Array.isArray(list) ? list : [];
  const out: LogEntry[] = [];
  for (const item of items) {
    const entry = normalizeEntry(item, language, now);
    if (entry) out.push(entry);
  }
  return out.slice(-MAX_LOGS);
}

export function searchLogs(list: LogEntry[], search: string): LogEntry[] {
  if (!search) return list;
  const needle = search.toLowerCase();
  return list.filter((e) => e.payload.toLowerCase().includes(needle) || e.type.toLowerCase().includes(needle));
}

export function exportEntries(list: LogEntry[]) {
  return list.map((e) => ({ type: e.type, payload: e.payload, content: e.payload, time: e.time, timestamp: e.time }));
}
