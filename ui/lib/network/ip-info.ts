// The exit IP of the current route with its geo data, and geo data for any public IPv4
// address, from a table of public services tried in order over three routes: through the
// core ("proxy"), through the back end directly ("direct"), and the page's own request
// ("browser").
import { bridge, isRecord } from '../bridge';
import { endpoint, type EndpointName } from '../endpoints';
import { failureText } from './errors';
import { ipv4Parts } from './ipv4';

export type IpRoute = 'proxy' | 'direct' | 'browser';

export interface IpInfo {
  ip: string;
  country?: string;
  countryCode?: string;
  region?: string;
  city?: string;
  isp?: string;
  org?: string;
  asn?: string;
  timezone?: string;
  latitude?: number;
  longitude?: number;
  source: IpRoute;
}

type Reading = Partial<Omit<IpInfo, 'source'>>;

interface IpService {
  endpoint: EndpointName;
  own: (base: string) => string;
  lookup: ((base: string, ip: string) => string) | null;
  browser: boolean;
  read: (data: Record<string, unknown>) => Reading | null;
}

const REQUEST_TIMEOUT_MS = 8000;
const LOOKUP_TTL_MS = 600000;
const LOOKUP_CACHE_LIMIT = 128;
const HEADERS = { 'User-Agent': 'Quorvi/1.0' };

function text(value: unknown): string | undefined {
  if (typeof value === 'string') return value.trim() || undefined;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return undefined;
}

function number(value: unknown): number | undefined {
  const parsed = typeof value === 'string' && value.trim() ? Number(value) : value;
  return typeof parsed === 'number' && Number.isFinite(parsed) ? parsed : undefined;
}

function asNumber(value: unknown): string | undefined {
  const raw = text(value);
  return raw ? `AS${raw}` : undefined;
}

function record(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

const trimBase = (base: string) => base.replace(/\/+$/, '');

export const ipServices: readonly IpService[] = [
  {
    endpoint: 'ipService1',
    own: (base) => `${trimBase(base)}/?format=json`,
    lookup: null,
    browser: true,
    read: (data) => {
      const ip = text(data.ip);
      return ip ? { ip } : null;
    },
  },
  {
    endpoint: 'ipService2',
    own: (base) => `${trimBase(base)}/`,
    lookup: (base, ip) => `${trimBase(base)}/${ip}`,
    browser: false,
    read: (data) => {
      if (data.success !== true) return null;
      const connection = record(data.connection);
      return {
        ip: text(data.ip),
        country: text(data.country),
        countryCode: text(data.country_code),
        region: text(data.region),
        city: text(data.city),
        isp: text(connection.isp) ?? text(connection.org),
        org: text(connection.org),
        asn: asNumber(connection.asn),
        timezone: text(record(data.timezone).id),
        latitude: number(data.latitude),
        longitude: number(data.longitude),
      };
    },
  },
  {
    endpoint: 'ipService3',
    own: (base) => `${trimBase(base)}/geoip`,
    lookup: null,
    browser: true,
    read: (data) => ({
      ip: text(data.ip),
      country: text(data.country),
      countryCode: text(data.country_code),
      region: text(data.region),
      city: text(data.city),
      isp: text(data.isp) ?? text(data.organization) ?? text(data.org),
      org: text(data.organization) ?? text(data.org),
      asn: asNumber(data.asn),
      timezone: text(data.timezone),
      latitude: number(data.latitude),
      longitude: number(data.longitude),
    }),
  },
  {
    endpoint: 'ipService4',
    own: (base) => `${trimBase(base)}/json/`,
    lookup: (base, ip) => `${trimBase(base)}/${ip}/json/`,
    browser: true,
    read: (data) => {
      if (data.error !== undefined && data.error !== null && data.error !== false) return null;
      return {
        ip: text(data.ip),
        country: text(data.country_name),
        countryCode: text(data.country_code),
        region: text(data.region),
        city: text(data.city),
        isp: text(data.org),
        org: text(data.org),
        asn: text(data.asn),
        timezone: text(data.timezone),
        latitude: number(data.latitude),
        longitude: number(data.longitude),
      };
    },
  },
];

function parseMaybeJson(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

function replyFailure(reply: Record<string, unknown>, fallback: string): string {
  const data = reply.data;
  const candidates = [
    reply.error,
    reply.statusText,
    typeof data === 'string' ? data : undefined,
    isRecord(data) ? data.message : undefined,
    isRecord(data) ? data.error : undefined,
  ];
  for (const candidate of candidates) if (typeof candidate === 'string' && candidate) return candidate;
  return fallback;
}

async function viaBridge(member: 'fetchWithProxy' | 'proxyFetch', url: string): Promise<unknown> {
  const api = bridge();
  const options = { method: 'GET', headers: { ...HEADERS }, timeout: REQUEST_TIMEOUT_MS };
  const fallback = member === 'fetchWithProxy' ? 'Proxy IP request failed' : 'Direct IP request failed';
  let reply: unknown;
  try {
    reply = member === 'fetchWithProxy' ? await api?.fetchWithProxy({ url, ...options }) : await api?.proxyFetch(url, options);
  } catch (error) {
    throw new Error(failureText(error, fallback));
  }
  if (!isRecord(reply) || reply.ok !== true) throw new Error(isRecord(reply) ? replyFailure(reply, fallback) : fallback);
  return parseMaybeJson(reply.data);
}

async function viaBrowser(url: string): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(url, { method: 'GET', headers: { ...HEADERS }, signal: controller.signal });
    if (!response.ok) throw new Error(response.statusText || 'Browser IP request failed');
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function request(route: IpRoute, url: string): Promise<unknown> {
  if (route === 'proxy') return viaBridge('fetchWithProxy', url);
  if (route === 'direct') return viaBridge('proxyFetch', url);
  return viaBrowser(url);
}

function nonEmpty(reading: Reading | null): Reading | null {
  if (!reading) return null;
  const out: Reading = {};
  for (const [key, value] of Object.entries(reading)) {
    if (value !== undefined && value !== '') (out as Record<string, unknown>)[key] = value;
  }
  return Object.keys(out).length > 0 ? out : null;
}

async function ask(service: IpService, route: IpRoute, url: string): Promise<Reading | null> {
  try {
    const data = await request(route, url);
    return isRecord(data) ? nonEmpty(service.read(data)) : null;
  } catch {
    return null;
  }
}

const described = (info: Reading) => Boolean(info.isp || info.country || info.region || info.city);

async function ownIpPass(route: IpRoute): Promise<IpInfo> {
  let found = '';
  const accumulated: Reading = {};
  for (const service of ipServices) {
    if (route === 'browser' && !service.browser) continue;
    const base = endpoint(service.endpoint);
    const url = found && service.lookup ? service.lookup(base, found) : service.own(base);
    const reading = await ask(service, route, url);
    if (!reading) continue;
    if (reading.ip) found = reading.ip.trim();
    Object.assign(accumulated, reading);
    if (accumulated.ip && described(accumulated)) break;
  }
  const ip = found || accumulated.ip;
  if (!ip) throw new Error('All IP services failed');
  return { ...accumulated, ip, source: route };
}

function availableRoutes(): IpRoute[] {
  const api = bridge();
  const routes: IpRoute[] = [];
  if (typeof api?.fetchWithProxy === 'function') routes.push('proxy');
  if (typeof api?.proxyFetch === 'function') routes.push('direct');
  routes.push('browser');
  return routes;
}

// The exit IP of the current route: the first route whose pass succeeds.
async function ownIpInfo(): Promise<IpInfo> {
  let lastError: unknown = null;
  for (const route of availableRoutes()) {
    try {
      return await ownIpPass(route);
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError instanceof Error ? lastError : new Error('All IP services failed');
}

// Callers in one task share one pass: the dashboard's cards ask together, on opening
// and on the same route events, and each pass is several requests to outside services.
// A call in a later task makes a pass of its own, so no caller gets an answer older than
// its reason to ask.
let passOfThisTask: Promise<IpInfo> | null = null;
export function fetchOwnIpInfo(): Promise<IpInfo> {
  if (passOfThisTask) return passOfThisTask;
  const pass = ownIpInfo();
  passOfThisTask = pass;
  setTimeout(() => {
    if (passOfThisTask === pass) passOfThisTask = null;
  }, 0);
  return pass;
}

const lookupCache = new Map<string, { info: IpInfo; at: number }>();
const lookupsInFlight = new Map<string, Promise<IpInfo>>();

async function lookupOnce(ip: string): Promise<IpInfo> {
  const route = availableRoutes()[0];
  for (const service of ipServices) {
    if (!service.lookup || (route === 'browser' && !service.browser)) continue;
    const reading = await ask(service, route, service.lookup(endpoint(service.endpoint), ip));
    if (!reading || reading.ip !== ip || !described(reading)) continue;
    const info: IpInfo = { ...reading, ip, source: route };
    if (lookupCache.has(ip)) lookupCache.delete(ip);
    while (lookupCache.size >= LOOKUP_CACHE_LIMIT) {
      const oldest = lookupCache.keys().next().value;
      if (oldest === undefined) break;
      lookupCache.delete(oldest);
    }
    lookupCache.set(ip, { info, at: Date.now() });
    return info;
  }
  throw new Error('IP lookup failed');
}

// Geo data of one IPv4 address, cached for ten minutes; a lookup in flight is shared.
export function lookupIpInfo(ip: string): Promise<IpInfo> {
  if (!ipv4Parts(ip)) return Promise.reject(new Error('Invalid IPv4 address'));
  const cached = lookupCache.get(ip);
  if (cached && Date.now() - cached.at < LOOKUP_TTL_MS) return Promise.resolve(cached.info);
  const pending = lookupsInFlight.get(ip);
  if (pending) return pending;
  const promise = lookupOnce(ip).finally(() => lookupsInFlight.delete(ip));
  lookupsInFlight.set(ip, promise);
  return promise;
}
