// The external resources page's computations: the geodata view of the runtime
// configuration, the default addresses, interval parsing and the interval's save queue.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import { endpoint } from '../../lib/endpoints';
import { friendlyError } from '../../lib/friendly-error';

export type GeoField = 'geoip' | 'geosite' | 'mmdb' | 'asn';
export const GEO_FIELDS: readonly GeoField[] = ['geoip', 'geosite', 'mmdb', 'asn'];
export const GEO_LABELS: Record<GeoField, string> = { geoip: 'GeoIP', geosite: 'GeoSite', mmdb: 'MMDB', asn: 'ASN' };
const FILES: Record<GeoField, string> = {
  geoip: 'geoip-lite.dat',
  geosite: 'geosite.dat',
  mmdb: 'geoip.metadb',
  asn: 'GeoLite2-ASN.mmdb',
};
const RELEASE_PATH = '/MetaCubeX/meta-rules-dat/releases/download/latest/';

// The release folder of the rule data: the address table's `geodataBase`, which is either
// the host alone or the folder itself.
export function geodataFolder(base: string = endpoint('geodataBase')): string {
  const trimmed = base.replace(/\/+$/, '');
  return trimmed.endsWith(RELEASE_PATH.replace(/\/$/, '')) ? `${trimmed}/` : `${trimmed}${RELEASE_PATH}`;
}

export function defaultGeoUrls(base?: string): Record<GeoField, string> {
  const folder = geodataFolder(base);
  return {
    geoip: folder + FILES.geoip,
    geosite: folder + FILES.geosite,
    mmdb: folder + FILES.mmdb,
    asn: folder + FILES.asn,
  };
}

const first = (...values: unknown[]) => values.find((v) => v !== undefined && v !== null);

export interface GeoView {
  urls: Record<GeoField, string>;
  mode: 'db' | 'dat';
  autoUpdate: boolean;
  interval: number;
}

export function geodataView(config: unknown, base?: string): GeoView {
  const c = isRecord(config) ? config : {};
  const defaults = defaultGeoUrls(base);
  const geox = first(c.geoxUrl, c['geox-url']);
  const g = isRecord(geox) ? geox : {};
  const pick = (field: GeoField, ...values: unknown[]) => {
    const v = first(...values);
    return typeof v === 'string' ? v : defaults[field];
  };
  const interval = Number(first(c.geoUpdateInterval, c['geo-update-interval']));
  return {
    urls: {
      geoip: pick('geoip', g.geoIp, g['geo-ip'], g.geoip),
      geosite: pick('geosite', g.geoSite, g['geo-site'], g.geosite),
      mmdb: pick('mmdb', g.mmdb),
      asn: pick('asn', g.asn),
    },
    mode: first(c.geodataMode, c['geodata-mode']) === true ? 'dat' : 'db',
    autoUpdate: Boolean(first(c.geoAutoUpdate, c['geo-auto-update']) ?? false),
    interval: first(c.geoUpdateInterval, c['geo-update-interval']) !== undefined && Number.isFinite(interval) ? interval : 24,
  };
}

export function geoxPatch(urls: Record<GeoField, string>) {
  return { 'geox-url': { 'geo-ip': urls.geoip, 'geo-site': urls.geosite, mmdb: urls.mmdb, asn: urls.asn } };
}

// A whole number of hours above 0, else null.
export function parseInterval(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text.trim());
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function friendlyResourceError(error: unknown, t: Translate): string {
  return friendlyError(error, {
    apiUnavailable: t('externalResources.apiUnavailable'),
    serviceUnavailable: t('externalResources.serviceUnavailable'),
    fallback: t('externalResources.unknownError'),
  });
}

// Saves one value at a time: while a save runs, a newer value replaces one not yet sent,
// so the last value given is the one stored last. Each sent value gets its own outcome.
export function createLatestSaver<T>(save: (value: T) => Promise<void>, settle: (value: T, error: unknown | null) => void) {
  let running = false;
  let pending: { value: T } | null = null;
  const run = async (value: T) => {
    running = true;
    try {
      await save(value);
      settle(value, null);
    } catch (error) {
      settle(value, error ?? new Error('failed'));
    } finally {
      running = false;
      const next = pending;
      pending = null;
      if (next) void run(next.value);
    }
  };
  return {
    push(value: T) {
      if (running) pending = { value };
      else void run(value);
    },
    busy: () => running || pending !== null,
  };
}
