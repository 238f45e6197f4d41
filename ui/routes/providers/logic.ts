// The providers page's computations: entries, labels, sizes and relative times.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import { friendlyError } from '../../lib/friendly-error';

export interface ProxyProviderEntry {
  name: string;
  type: string;
  vehicleType: string;
  proxies: any[];
  updatedAt?: string;
  subscriptionInfo: { Upload?: number; Download?: number; Total?: number; Expire?: number } | null;
  [key: string]: any;
}

export function proxyProviderEntries(map: Record<string, any>): ProxyProviderEntry[] {
  const out: ProxyProviderEntry[] = [];
  for (const [key, raw] of Object.entries(isRecord(map) ? map : {})) {
    const record = isRecord(raw) ? raw : {};
    const name = typeof record.name === 'string' && record.name ? record.name : key;
    if (!name) continue;
    out.push({
      ...record,
      name,
      type: typeof record.type === 'string' && record.type ? record.type : 'Proxy',
      vehicleType: record.vehicleType ?? record.vehicle_type ?? '',
      proxies: Array.isArray(record.proxies) ? record.proxies : [],
      updatedAt: record.updatedAt ?? record.updated_at,
      subscriptionInfo: isRecord(record.subscriptionInfo) ? record.subscriptionInfo : null,
    });
  }
  return out;
}

export function ruleProviderEntries(map: Record<string, any>): any[] {
  return Object.values(isRecord(map) ? map : {}).filter(isRecord);
}

export function proxyTypeLabel(type: unknown): string {
  const text = typeof type === 'string' ? type.trim().toLowerCase() : '';
  return text === '' || text === 'proxy' || text === 'proxy-provider' ? 'proxy-provider' : text;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function providerSize(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n <= 0) return '0 B';
  const index = Math.min(UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  const value = Math.round((n / Math.pow(1024, index)) * 100) / 100;
  return `${value} ${UNITS[index]}`;
}

export function usagePercent(info: ProxyProviderEntry['subscriptionInfo']): number | null {
  const total = Number(info?.Total) || 0;
  if (!(total > 0)) return null;
  return Math.round((((Number(info?.Upload) || 0) + (Number(info?.Download) || 0)) / total) * 100);
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function relativeTime(value: unknown, t: Translate, language: string, now: number = Date.now()): string {
  if (value === undefined || value === null || value === '') return t('providers.unknown');
  const at = typeof value === 'number' ? value : Date.parse(String(value));
  if (!Number.isFinite(at)) return t('providers.unknown');
  const m = Math.floor((now - at) / 60000);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (m < 1) return t('providers.justNow');
  if (m < 60) return t('providers.minutesAgo', { minutes: m });
  if (h < 24) return t('providers.hoursAgo', { hours: h });
  if (d < 7) return t('providers.daysAgo', { days: d });
  return new Date(at).toLocaleDateString(language);
}

export function expireText(expire: unknown, t: Translate, language: string): string {
  const seconds = Number(expire) || 0;
  if (seconds <= 0) return t('providers.neverExpire');
  return new Date(seconds * 1000).toLocaleDateString(language, { year: 'numeric', month: '2-digit', day: '2-digit' });
}

export function friendlyProviderError(error: unknown, t: Translate, fallback = 'providers.updateFailed'): string {
  return friendlyError(error, {
    apiUnavailable: t('providers.apiUnavailable'),
    serviceUnavailable: t('providers.serviceUnavailable'),
    fallback: t(fallback),
  });
}
