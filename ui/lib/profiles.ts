// Pure helpers of the profile pages: record shapes, quota and date reading, message
// cleaning and file names. Nothing here touches the bridge or the DOM.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from './friendly-error';
import { isRecord } from './bridge';

export interface ProfileRecord {
  name: string;
  path: string;
  url?: string;
  iconUrl?: string;
  usedTraffic?: string;
  remainingTraffic?: string;
  expiryDate?: string;
  lastUpdated?: number | string;
  cachedIconPath?: string;
  [key: string]: unknown;
}

export function isRemote(record: { url?: unknown } | null | undefined): boolean {
  const url = typeof record?.url === 'string' ? record.url.trim() : '';
  return url !== '' && !url.toLowerCase().startsWith('local:');
}

export function normalizeProfilePath(path: unknown): string {
  return typeof path === 'string' ? path.trim().replace(/\\/g, '/').toLowerCase() : '';
}

export function findByPath<T extends { path?: unknown }>(list: T[], path: unknown): T | undefined {
  const wanted = normalizeProfilePath(path);
  if (!wanted) return undefined;
  return list.find((item) => normalizeProfilePath(item.path) === wanted);
}

// Whether `active` names a listed profile other than `path`.
export function otherProfileActive(list: Array<{ path?: unknown }>, active: string | null | undefined, path: string): boolean {
  const key = normalizeProfilePath(active);
  if (!key || key === normalizeProfilePath(path)) return false;
  return list.some((record) => normalizeProfilePath(record.path) === key);
}

export function listOf(reply: unknown): any[] {
  if (Array.isArray(reply)) return reply;
  if (isRecord(reply)) {
    for (const name of ['data', 'items', 'subscriptions', 'overrides']) {
      if (Array.isArray(reply[name])) return reply[name];
    }
    if (isRecord(reply.data)) {
      if (Array.isArray(reply.data.subscriptions)) return reply.data.subscriptions;
      if (Array.isArray(reply.data.items)) return reply.data.items;
    }
  }
  return [];
}

// The new profile's path out of a save reply: a text, or filePath/path on the reply or
// its object-valued data.
export function savedPath(reply: unknown): string | null {
  if (typeof reply === 'string') return reply.trim() || null;
  if (!isRecord(reply)) return null;
  if (reply.success === false) return null;
  const pick = (o: Record<string, any>) => {
    for (const name of ['filePath', 'path']) {
      if (typeof o[name] === 'string' && o[name].trim()) return o[name].trim();
    }
    return null;
  };
  return pick(reply) ?? (isRecord(reply.data) ? pick(reply.data) : null);
}

// ------------------------------------------------------------------ quota

const UNIT_BYTES: Record<string, number> = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };

function readSize(text: string): { value: number; unit: string } | null {
  const match = /^([\d.]+)\s*([KMGT]i?B?)?$/i.exec(text.trim());
  if (!match) return null;
  const value = Number.parseFloat(match[1]);
  if (!Number.isFinite(value)) return null;
  const unit = match[2] ? match[2][0].toUpperCase() + 'B' : 'B';
  return { value, unit };
}

// Percentage used out of two size texts; 50 when either is no size.
export function usagePercent(used: string, remaining: string): number {
  try {
    const a = readSize(used);
    const b = readSize(remaining);
    if (!a || !b) return 50;
    let u = a.value;
    let r = b.value;
    if (a.unit !== b.unit) {
      u *= UNIT_BYTES[a.unit];
      r *= UNIT_BYTES[b.unit];
    }
    const sum = u + r;
    if (sum === 0) return 0;
    const percent = (u / sum) * 100;
    if (!Number.isFinite(percent)) return 50;
    return Math.min(100, Math.max(0, percent));
  } catch {
    return 50;
  }
}

export const isLowTraffic = (percent: number) => percent > 80;

function validDate(y: number, m: number, d: number): Date | null {
  const date = new Date(y, m - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== m - 1 || date.getDate() !== d) return null;
  return date;
}

export function parseExpiry(text: string): Date | null {
  const s = text.trim();
  let m = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(s);
  if (m) return validDate(+m[1], +m[2], +m[3]);
  m = /^(\d{1,2})[-/.](\d{1,2})[-/.](\d{4})$/.exec(s);
  if (m) {
    const a = +m[1];
    const b = +m[2];
    const y = +m[3];
    return validDate(y, a, b) ?? (a <= 12 ? validDate(y, b, a) : null);
  }
  const parsed = new Date(s);
  return Number.isNaN(parsed.getTime()) ? null : parsed;
}

export function daysLeft(text: string, now: number = Date.now()): number | null {
  const date = parseExpiry(text);
  if (!date) return null;
  return Math.floor((date.getTime() - now) / 86_400_000);
}

export function isExpiringSoon(text: string | undefined, now: number = Date.now()): boolean {
  if (!text) return false;
  const days = daysLeft(text, now);
  return days !== null && days >= 0 && days <= 30;
}

// lastUpdated as a date, the text itself when it is no date, or null for nothing.
export function lastUpdatedDate(value: unknown): Date | string | null {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  if (text === '' || text === '0') return null;
  const number = typeof value === 'number' ? value : /^\d+(\.\d+)?$/.test(text) ? Number(text) : Number.NaN;
  let date: Date;
  if (Number.isFinite(number)) {
    if (number <= 0) return text;
    if (number < 1e12) date = new Date(number * 1000);
    else if (number > 1e15) date = new Date(Math.floor(number / 1000));
    else date = new Date(number);
  } else {
    date = new Date(text);
  }
  return Number.isNaN(date.getTime()) ? text : date;
}

export function formatLastUpdated(value: unknown, language: string): string | null {
  const date = lastUpdatedDate(value);
  if (date === null) return null;
  if (typeof date === 'string') return date;
  return date.toLocaleString(language, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  });
}

// ------------------------------------------------------------------ messages

export const RESET_TEXT = '订阅连接被中断或重置（ECONNRESET），请检查网络或代理后重试';
export const API_UNAVAILABLE = '订阅 API 不可用';
export const LINK_PLACEHOLDER = '[订阅链接]';

export function errorText(error: unknown, fallback = '操作失败'): string {
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === 'string') return error || fallback;
  if (isRecord(error)) {
    for (const name of ['error', 'message', 'statusText']) {
      if (typeof error[name] === 'string' && error[name]) return error[name];
    }
    if (typeof error.data === 'string' && error.data) return error.data;
    if (isRecord(error.data)) {
      for (const name of ['message', 'error']) {
        if (typeof error.data[name] === 'string' && error.data[name]) return error.data[name];
      }
    }
  }
  return fallback;
}

// Every http(s) address becomes its origin + "/…": tokens in paths and queries never show.
export function hideAddresses(text: string, placeholder = LINK_PLACEHOLDER): string {
  return text.replace(/https?:\/\/[^\s<>"']+/gi, (address) => {
    try {
      const url = new URL(address);
      if (url.protocol !== 'http:' && url.protocol !== 'https:') return placeholder;
      return `${url.origin}/…`;
    } catch {
      return placeholder;
    }
  });
}

export function cleanMessage(error: unknown, fallback = '操作失败'): string {
  const text = errorText(error, fallback);
  if (isRuntimeMissing(text)) return API_UNAVAILABLE;
  if (/ECONNRESET|socket hang up/i.test(text)) return RESET_TEXT;
  return hideAddresses(text);
}

// ------------------------------------------------------------------ files

export const CONFIG_EXTENSIONS = ['.yaml', '.yml', '.json', '.txt', '.conf'];
export const CHOOSER_ACCEPT =
  '.yaml,.yml,.json,.txt,.conf,application/x-yaml,text/yaml,application/json,text/plain';

export function isConfigFileName(name: string, type?: string): boolean {
  const lower = name.toLowerCase();
  if (CONFIG_EXTENSIONS.some((ext) => lower.endsWith(ext))) return true;
  return type === 'application/x-yaml' || type === 'text/yaml';
}

export function stripConfigExtension(name: string): string {
  const lower = name.toLowerCase();
  const ext = CONFIG_EXTENSIONS.find((e) => lower.endsWith(e));
  return ext ? name.slice(0, name.length - ext.length) : name;
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// The page's highlight: paths deduplicated by their normalised form, first form kept.
export function uniquePaths(paths: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const p of paths) {
    const key = normalizeProfilePath(p);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

export function moveItem<T>(list: T[], from: number, to: number): T[] {
  const next = list.slice();
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}
