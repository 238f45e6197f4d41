// The pages' client of the core's REST controller. Every request goes through the back
// end's `requestMihomoAPI` (its whitelist), never over HTTP.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord, shell } from './bridge';
import { type InFlight, sharedRead } from './in-flight';

export interface ControllerReply {
  ok: boolean;
  status: number;
  statusText: string;
  headers: Record<string, string>;
  data: any;
  text: string;
  controllerMode: 'ipc';
  httpFallback: false;
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  params?: Record<string, unknown>;
}

export function localFailure(message: string, status = 400): ControllerReply {
  return {
    ok: false,
    status,
    statusText: message,
    headers: {},
    data: { message },
    text: message,
    controllerMode: 'ipc',
    httpFallback: false,
  };
}

const UNAVAILABLE_LOWER = [
  'mihomo service unavailable',
  'mihomo service is not running',
  'mihomo service not running',
  'core service is not running',
  'connection refused',
  'failed to connect',
  'connect failed',
  'broken pipe',
  'closed pipe',
  'named pipe',
  'local socket',
  'unix socket',
  'no such file or directory',
  'cannot find the file specified',
  'the system cannot find the file specified',
  'os error 2',
  'os error 3',
  'os error 231',
  'econnrefused',
  'enoent',
  'epipe',
];
const UNAVAILABLE_EXACT = ['Mihomo服务未运行', 'Mihomo 未运行', '内核服务未运行', '管道', '套接字', '拒绝连接'];

export function errorMessageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error)) {
    for (const value of [
      error.error,
      error.message,
      error.statusText,
      isRecord(error.data) ? error.data.message : undefined,
      isRecord(error.data) ? error.data.error : undefined,
    ]) {
      if (typeof value === 'string' && value) return value;
    }
  }
  return '';
}

export function isMihomoUnavailableError(error: unknown): boolean {
  const message = errorMessageOf(error);
  if (!message) return false;
  const lower = message.toLowerCase();
  return UNAVAILABLE_LOWER.some((p) => lower.includes(p)) || UNAVAILABLE_EXACT.some((p) => message.includes(p));
}

function announceIfUnavailable(error: unknown) {
  if (!isMihomoUnavailableError(error) || typeof window === 'undefined') return;
  window.dispatchEvent(
    new CustomEvent('quorvi-mihomo-runtime-unavailable', { detail: { message: errorMessageOf(error) } }),
  );
}

function withQuery(path: string, params?: Record<string, unknown>): string {
  const withSlash = path.startsWith('/') ? path : `/${path}`;
  const url = new URL(withSlash, 'http://controller.invalid');
  for (const [name, value] of Object.entries(params ?? {})) {
    if (value !== null && value !== undefined) url.searchParams.set(name, String(value));
  }
  return url.pathname + url.search;
}

async function toReply(raw: any): Promise<ControllerReply> {
  let data: any;
  let text: string | undefined;
  let ok: boolean;
  let status: number | undefined;
  let statusText = '';
  let headers: Record<string, string> = {};
  if (isRecord(raw) && typeof raw.json === 'function' && !('data' in raw)) {
    // A fetch-like reply from the bridge.
    ok = raw.ok !== false;
    status = typeof raw.status === 'number' ? raw.status : undefined;
    statusText = typeof raw.statusText === 'string' ? raw.statusText : '';
    text = typeof raw.text === 'function' ? String(await raw.text()) : undefined;
    try {
      data = text ? JSON.parse(text) : await raw.json();
    } catch {
      data = text;
    }
  } else if (isRecord(raw)) {
    ok = raw.ok === true || (raw.ok === undefined && raw.success !== false && !raw.error);
    status = typeof raw.status === 'number' ? raw.status : undefined;
    statusText = typeof raw.statusText === 'string' ? raw.statusText : '';
    headers = isRecord(raw.headers) ? raw.headers : {};
    data = raw.data;
    text = typeof raw.text === 'string' ? raw.text : undefined;
    if (!ok && data === undefined && typeof raw.error === 'string') data = { message: raw.error };
  } else {
    ok = false;
    data = raw;
  }
  const bodyText = text ?? (data === undefined || data === null ? '' : typeof data === 'string' ? data : JSON.stringify(data));
  return {
    ok,
    status: status ?? (ok ? 200 : 0),
    statusText,
    headers,
    data,
    text: bodyText,
    controllerMode: 'ipc',
    httpFallback: false,
  };
}

export async function request(path: string, options: RequestOptions = {}): Promise<ControllerReply> {
  if (/^https?:\/\//i.test(path)) return localFailure('Mihomo controller HTTP fallback is disabled');
  try {
    const method = (options.method ?? 'GET').toUpperCase();
    let body: unknown = options.body;
    if (typeof body === 'string') body = body.trim() ? JSON.parse(body) : {};
    else if (body === undefined || body === null) body = {};
    const target = withQuery(path, options.params);
    const api = shell();
    if (!api) return localFailure('Mihomo IPC compat bridge is unavailable');
    const raw = await api.invoke('brask_compat_call', {
      request: { method: 'requestMihomoAPI', args: [target, { method, body }] },
    });
    return await toReply(raw);
  } catch (error) {
    announceIfUnavailable(error);
    return localFailure(errorMessageOf(error) || String(error), 0);
  }
}

// One GET of a path in flight at a time for the callers that ask for it: a page and the
// route preload reading the same large reply at the same moment share one transfer and
// one parse. The reply is shared as it is: callers copy before they change it.
const sharedGets: InFlight = new Map();
export function sharedGet(path: string): Promise<ControllerReply> {
  return sharedRead(sharedGets, path, -Infinity, () => request(path));
}

export class MihomoRequestError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

export function replyErrorMessage(reply: ControllerReply): string {
  const data = reply.data;
  if (typeof data === 'string' && data) return data;
  if (isRecord(data) && typeof data.message === 'string' && data.message) return data.message;
  if (isRecord(data) && typeof data.error === 'string' && data.error) return data.error;
  if (reply.statusText) return reply.statusText;
  if (reply.text) return reply.text;
  return 'Mihomo IPC request failed';
}

async function typed(path: string, options: RequestOptions = {}): Promise<any> {
  try {
    const reply = await request(path, options);
    if (!reply.ok) throw new MihomoRequestError(replyErrorMessage(reply), reply.status);
    return reply.data;
  } catch (error) {
    announceIfUnavailable(error);
    throw error;
  }
}

const enc = encodeURIComponent;

const GEOX_URL = 'geox-url';
const PATCH_KEYS: Record<string, string> = {
  allowLan: 'allow-lan',
  bindAddress: 'bind-address',
  disableKeepAlive: 'disable-keep-alive',
  findProcessMode: 'find-process-mode',
  geoAutoUpdate: 'geo-auto-update',
  geodataLoader: 'geodata-loader',
  geodataMode: 'geodata-mode',
  geositeMatcher: 'geosite-matcher',
  geoUpdateInterval: 'geo-update-interval',
  geoxUrl: GEOX_URL,
  globalUa: 'global-ua',
  inboundMptcp: 'inbound-mptcp',
  inboundTfo: 'inbound-tfo',
  interfaceName: 'interface-name',
  keepAliveIdle: 'keep-alive-idle',
  keepAliveInterval: 'keep-alive-interval',
  lanAllowedIps: 'lan-allowed-ips',
  lanDisallowedIps: 'lan-disallowed-ips',
  logLevel: 'log-level',
  mixedPort: 'mixed-port',
  redirPort: 'redir-port',
  routingMark: 'routing-mark',
  skipAuthPrefixes: 'skip-auth-prefixes',
  socksPort: 'socks-port',
  tcpConcurrent: 'tcp-concurrent',
  tproxyPort: 'tproxy-port',
  unifiedDelay: 'unified-delay',
};

export function mapPatchKeys(config: unknown): Record<string, unknown> {
  if (!isRecord(config)) return {};
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(config)) {
    const name = PATCH_KEYS[key] ?? key;
    if (name === GEOX_URL && isRecord(value)) {
      out[name] = {
        'geo-ip': value['geo-ip'] ?? value.geoIp ?? value.geoip,
        'geo-site': value['geo-site'] ?? value.geoSite ?? value.geosite,
        mmdb: value.mmdb,
        asn: value.asn,
      };
    } else {
      out[name] = value;
    }
  }
  return out;
}

export const mihomoClient = {
  request,
  getVersion: () => typed('/version'),
  flushFakeIp: () => typed('/cache/fakeip/flush', { method: 'POST' }),
  flushDNS: () => typed('/cache/dns/flush', { method: 'POST' }),
  getRuntimeConfig: () => typed('/configs'),
  reloadConfig: (force: boolean, path: string) =>
    typed(`/configs?force=${force ? 'true' : 'false'}`, { method: 'PUT', body: { path } }),
  patchRuntimeConfig: (config: unknown) => typed('/configs', { method: 'PATCH', body: mapPatchKeys(config) }),
  updateGeo: () => typed('/configs/geo', { method: 'POST' }),
  restart: () => typed('/restart', { method: 'POST' }),
  getGroups: () => typed('/group'),
  getGroupByName: (name: string) => typed(`/group/${enc(name)}`),
  delayGroup: (name: string, url: string, timeout?: number | null) =>
    typed(`/group/${enc(name)}/delay`, { params: { url, timeout } }),
  getProxies: () => typed('/proxies'),
  getProxyByName: (name: string) => typed(`/proxies/${enc(name)}`),
  selectNodeForGroup: (group: string, name: string) =>
    typed(`/proxies/${enc(group)}`, { method: 'PUT', body: { name } }),
  unfixedProxy: (name: string) => typed(`/proxies/${enc(name)}`, { method: 'DELETE' }),
  delayProxyByName: (name: string, url: string, timeout?: number | null) =>
    typed(`/proxies/${enc(name)}/delay`, { params: { url, timeout } }),
  getConnections: () => typed('/connections'),
  closeAllConnections: () => typed('/connections', { method: 'DELETE' }),
  closeConnection: (id: string) => typed(`/connections/${enc(id)}`, { method: 'DELETE' }),
  getProxyProviders: () => typed('/providers/proxies'),
  getProxyProviderByName: (name: string) => typed(`/providers/proxies/${enc(name)}`),
  updateProxyProvider: (name: string) => typed(`/providers/proxies/${enc(name)}`, { method: 'PUT' }),
  healthcheckProxyProvider: (name: string) => typed(`/providers/proxies/${enc(name)}/healthcheck`),
  getRules: () => typed('/rules'),
  getRuleProviders: () => typed('/providers/rules'),
  updateRuleProvider: (name: string) => typed(`/providers/rules/${enc(name)}`, { method: 'PUT' }),
};
