// Pure helpers of the converter page: reading the address field, names of published and
// exported results, the served link as a profile address, and the add-to-config reply.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from '../../lib/friendly-error';
import { isRecord } from '../../lib/bridge';

export const TARGET_FORMATS = [
  ['clash', 'Clash'],
  ['clash-meta', 'Clash Meta'],
  ['sing-box', 'Sing-box'],
  ['surge', 'Surge'],
  ['quantumult-x', 'Quantumult X'],
  ['shadowrocket', 'Shadowrocket'],
  ['v2ray', 'V2Ray'],
  ['uri', 'URI'],
  ['base64', 'Base64'],
] as const;
export const TEMPLATE_TARGETS = ['clash', 'clash-meta', 'surge', 'quantumult-x', 'shadowrocket', 'sing-box'];
export const PROFILE_TARGETS = ['clash', 'clash-meta'];

export type AddressPlan =
  | { kind: 'empty' }
  | { kind: 'content'; content: string }
  | { kind: 'fetch'; addresses: string[] };

export function planAddresses(text: string): AddressPlan {
  const lines = text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'));
  if (lines.length === 0) return { kind: 'empty' };
  const addresses = lines.filter((l) => /^https?:\/\//i.test(l));
  if (addresses.length) return { kind: 'fetch', addresses };
  const compact = text.replace(/\s+/g, '');
  if (compact.length >= 16 && /^[A-Za-z0-9+/=]+$/.test(compact)) return { kind: 'content', content: text };
  return { kind: 'empty' };
}

// The server's port as typed: a number from 1024 to 65535 (the hint the field shows);
// text that is no number stands for the default port.
export function readPort(text: string, fallback = 59999): number | null {
  const trimmed = text.trim();
  if (!/^[+-]?\d+$/.test(trimmed)) return Number.isNaN(Number.parseInt(trimmed, 10)) ? fallback : null;
  const port = Number(trimmed);
  return port >= 1024 && port <= 65535 ? port : null;
}

export function exportExtension(format: string): string {
  if (format === 'sing-box') return 'json';
  if (format === 'clash' || format === 'clash-meta') return 'yaml';
  return 'txt';
}

export const exportName = (format: string, ms: number) => `quorvi_${format}_${ms}.${exportExtension(format)}`;
export const publishName = (format: string, seconds: number) => `Quorvi_${format}_${seconds}`;
export const profileName = (format: string, seconds: number) => `Converter_${format}_${seconds}`;

// The served link with its host part set to 127.0.0.1 (the port stays).
export function loopbackLink(url: string): string {
  return url.replace(/http:\/\/[^:]*:/, 'http://127.0.0.1:');
}

export function errorOf(reply: unknown): string {
  if (!isRecord(reply)) return '';
  for (const source of [reply, isRecord(reply.data) ? reply.data : {}]) {
    for (const name of ['errorMessage', 'error', 'message']) {
      if (typeof (source as any)[name] === 'string' && (source as any)[name]) return (source as any)[name];
    }
  }
  return '';
}

export type AddReading = { ok: true; path: string } | { ok: false; error: string };

export function readAddReply(reply: unknown): AddReading {
  const none = '未返回配置文件路径';
  if (reply === true) return { ok: false, error: none };
  if (reply === false) return { ok: false, error: '' };
  if (typeof reply === 'string') return reply.trim() ? { ok: true, path: reply.trim() } : { ok: false, error: '' };
  if (!isRecord(reply)) return { ok: false, error: '' };
  if (reply.success === false) return { ok: false, error: errorOf(reply) };
  for (const source of [reply, isRecord(reply.data) ? reply.data : null]) {
    if (!source) continue;
    for (const name of ['filePath', 'path']) {
      const value = source[name];
      if (typeof value === 'string' && value.trim()) return { ok: true, path: value.trim() };
    }
  }
  if (reply.success === true) return { ok: false, error: none };
  return { ok: false, error: errorOf(reply) };
}

export function cleanConverterError(error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : errorOf(error);
  if (!text) return fallback;
  if (isRuntimeMissing(text)) {
    return 'converter.errors.apiUnavailable';
  }
  return text;
}
