// The exit-node client: which node the active selection leaves through, and its entry
// address, asked of the back end once per revision.
import { bridge, isRecord } from '../bridge';
import { failureText } from './errors';

export interface ProxyEntry {
  node?: string;
  entryNode?: string;
  host?: string;
  ip?: string;
  privateDns: boolean;
  source?: 'tcp' | 'dns' | 'config' | 'direct' | string;
  error?: string;
}

let revision = 0;
let cached: ProxyEntry | null = null;
let inFlight: { revision: number; promise: Promise<ProxyEntry> } | null = null;

export function resolveEntry(): Promise<ProxyEntry> {
  if (inFlight && inFlight.revision === revision) return inFlight.promise;
  const api = bridge();
  if (typeof api?.resolveProxyEntry !== 'function') return Promise.reject(new Error('Entry API unavailable'));
  const asked = revision;
  const promise = (async () => {
    let reply: unknown;
    try {
      reply = await api.resolveProxyEntry();
    } catch (error) {
      throw new Error(failureText(error, 'Entry API unavailable'));
    }
    if (!isRecord(reply) || typeof reply.privateDns !== 'boolean') throw new Error('Invalid entry response');
    const entry = reply as unknown as ProxyEntry;
    if (asked === revision) cached = entry;
    return entry;
  })();
  const record = { revision: asked, promise };
  inFlight = record;
  const drop = () => {
    if (inFlight === record) inFlight = null;
  };
  promise.then(drop, drop);
  return promise;
}

export function cachedEntry(): ProxyEntry | null {
  return cached;
}

export function invalidateEntry(): void {
  revision += 1;
  cached = null;
}
