// The connections page's computations: summary, friendly error texts, filter and sort.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import { friendlyError as sharedFriendlyError } from '../../lib/friendly-error';

export interface Connection {
  id: string;
  metadata?: Record<string, any>;
  upload?: number;
  download?: number;
  start?: string;
  chains?: string[];
  rule?: string;
  [key: string]: any;
}

export interface Summary {
  totalConnections: number;
  activeConnections: number;
  totalUpload: number;
  totalDownload: number;
}

export const ZERO_SUMMARY: Summary = { totalConnections: 0, activeConnections: 0, totalUpload: 0, totalDownload: 0 };

export type SortKey = 'metadata' | 'upload' | 'download' | 'duration' | 'start';
export interface SortState {
  key: SortKey;
  direction: 'asc' | 'desc';
}
export const INITIAL_SORT: SortState = { key: 'start', direction: 'desc' };
export type ProtocolFilter = 'all' | 'http' | 'https' | 'tcp' | 'udp';

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function summarize(list: Connection[]): Summary {
  let up = 0;
  let down = 0;
  for (const c of list) {
    up += num(c?.upload);
    down += num(c?.download);
  }
  return { totalConnections: list.length, activeConnections: list.length, totalUpload: up, totalDownload: down };
}

// The list of a GET /connections reply, or null when it holds none.
export function connectionsOf(reply: unknown): Connection[] | null {
  if (!isRecord(reply) || !Array.isArray(reply.connections)) return null;
  return reply.connections.filter(isRecord) as Connection[];
}


type Translate = (key: string, values?: Record<string, unknown>) => string;

export function friendlyError(error: unknown, t: Translate, fallback: string): string {
  return sharedFriendlyError(error, {
    apiUnavailable: t('connections.apiUnavailable'),
    serviceUnavailable: t('connections.mihomoNotRunning'),
    fallback,
  });
}

export function filterConnections(list: Connection[], search: string, filter: ProtocolFilter): Connection[] {
  const needle = search.trim().toLowerCase();
  return list.filter((c) => {
    const m = isRecord(c.metadata) ? c.metadata : {};
    if (needle) {
      const host = String(m.host ?? '').toLowerCase();
      const source = String(m.sourceIP ?? '');
      const rule = String(c.rule ?? '').toLowerCase();
      if (!host.includes(needle) && !source.includes(needle) && !rule.includes(needle)) return false;
    }
    switch (filter) {
      case 'http':
        return m.type === 'HTTP';
      case 'https':
        return m.type === 'HTTPS';
      case 'tcp':
        return m.network === 'tcp';
      case 'udp':
        return m.network === 'udp';
      default:
        return true;
    }
  });
}

function sortValue(c: Connection, key: SortKey, now: number): string | number | undefined {
  switch (key) {
    case 'metadata':
      return String(c.metadata?.host ?? '');
    case 'upload':
      return typeof c.upload === 'number' ? c.upload : undefined;
    case 'download':
      return typeof c.download === 'number' ? c.download : undefined;
    case 'duration': {
      const t = typeof c.start === 'string' ? Date.parse(c.start) : NaN;
      return Number.isFinite(t) ? now - t : undefined;
    }
    case 'start':
      return typeof c.start === 'string' ? c.start : undefined;
  }
}

export function sortConnections(list: Connection[], sort: SortState, now: number = Date.now()): Connection[] {
  const sign = sort.direction === 'asc' ? 1 : -1;
  const keyed = list.map((c, i) => ({ c, i, v: sortValue(c, sort.key, now) }));
  keyed.sort((a, b) => {
    const am = a.v === undefined;
    const bm = b.v === undefined;
    if (am || bm) {
      if (am && bm) return a.i - b.i;
      // missing first ascending, last descending
      return (am ? -1 : 1) * sign;
    }
    let d: number;
    if (sort.key === 'metadata') d = String(a.v).localeCompare(String(b.v));
    else if (typeof a.v === 'number' && typeof b.v === 'number') d = a.v - b.v;
    else d = String(a.v) < String(b.v) ? -1 : String(a.v) > String(b.v) ? 1 : 0;
    return d !== 0 ? d * sign : a.i - b.i;
  });
  return keyed.map((k) => k.c);
}

export function nextSort(current: SortState, key: SortKey): SortState {
  if (current.key === key && current.direction === 'asc') return { key, direction: 'desc' };
  return { key, direction: 'asc' };
}

// The far end of a row: the address the core resolved, else (the usual case for a
// proxied domain, which the core never resolves) the host, else the remote destination;
// then the port.
export function rowTarget(m: Record<string, any>): string {
  const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
  const address = text(m.destinationIP) || text(m.host) || text(m.remoteDestination);
  return `${address}:${text(m.destinationPort)}`;
}

export function targetLabel(c: Connection): string {
  const m = c.metadata ?? {};
  return m.host || m.destinationIP || c.id;
}
