// The dashboard's live state without React: the runtime snapshot, the texts it shows,
// and following a group's selection down to the node traffic leaves through.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';

export const MAX_SAMPLES = 120;
export const MAX_CONNECTIONS = 80;

export interface TrafficSample {
  timestamp: number;
  upSpeed: number;
  downSpeed: number;
}

export interface DashboardRuntime {
  connectionCount: number;
  totalUpload: number;
  totalDownload: number;
  uploadTotal: number;
  downloadTotal: number;
  upSpeed: number;
  downSpeed: number;
  trafficSamples: TrafficSample[];
  connections: any[];
  currentNode: string;
  updatedAt: number;
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export function normaliseDashboardRuntime(value: unknown): DashboardRuntime {
  const v = isRecord(value) ? value : {};
  const connections = Array.isArray(v.connections) ? v.connections.slice(0, MAX_CONNECTIONS) : [];
  const samples = (Array.isArray(v.trafficSamples) ? v.trafficSamples : [])
    .filter((s: any) => isRecord(s) && num(s.timestamp) !== undefined)
    .map((s: any) => ({ timestamp: s.timestamp, upSpeed: num(s.upSpeed) ?? 0, downSpeed: num(s.downSpeed) ?? 0 }))
    .slice(-MAX_SAMPLES);
  const up = num(v.totalUpload) ?? num(v.uploadTotal) ?? 0;
  const down = num(v.totalDownload) ?? num(v.downloadTotal) ?? 0;
  return {
    connectionCount: num(v.connectionCount) ?? connections.length,
    totalUpload: up,
    totalDownload: down,
    uploadTotal: num(v.uploadTotal) ?? up,
    downloadTotal: num(v.downloadTotal) ?? down,
    upSpeed: num(v.upSpeed) ?? 0,
    downSpeed: num(v.downSpeed) ?? 0,
    trafficSamples: samples,
    connections,
    currentNode: typeof v.currentNode === 'string' ? v.currentNode : '',
    updatedAt: num(v.updatedAt) ?? 0,
  };
}

export function emptyRuntime(): DashboardRuntime {
  return normaliseDashboardRuntime(null);
}

// Appends a traffic sample from a `getTrafficStats` reply; the last 120 remain.
export function appendSample(samples: TrafficSample[], reply: any, now: number): TrafficSample[] {
  const last = samples[samples.length - 1];
  const sample = {
    timestamp: num(reply?.timestamp) ?? now,
    upSpeed: num(reply?.upSpeed) ?? last?.upSpeed ?? 0,
    downSpeed: num(reply?.downSpeed) ?? last?.downSpeed ?? 0,
  };
  return [...samples, sample].slice(-MAX_SAMPLES);
}

export function formatBytes2(n: number): string {
  if (!(n > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = n;
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return `${value.toFixed(2)} ${units[i]}`;
}

export function formatSpeed(n: number): string {
  if (!(n > 0)) return '0 B/s';
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s'];
  let value = n;
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(2)} ${units[i]}`;
}

// "12.34 MB" as ["12.34", "MB"], split at the last space.
export function splitAmount(text: string): [string, string] {
  const at = text.lastIndexOf(' ');
  return at < 0 ? [text, ''] : [text.slice(0, at), text.slice(at + 1)];
}

export const SPECIAL_NAMES = new Set(['PROXY', 'GLOBAL', 'AUTO']);
export const BUILT_IN_OUTBOUNDS = new Set(['DIRECT', 'REJECT', 'PASS']);
const GROUP_TYPE = /(selector|test|fallback|balance|relay|chain|auto|lazy|switch|smart)/i;

export function isGroupEntry(entry: unknown): boolean {
  if (!isRecord(entry)) return false;
  if (typeof entry.type === 'string' && GROUP_TYPE.test(entry.type)) return true;
  return Array.isArray(entry.all) || Array.isArray(entry.proxies);
}

export function defaultGroupName(groups: unknown): string | null {
  const list = (Array.isArray(groups) ? groups : []).filter(
    (g: any) => isRecord(g) && typeof g.name === 'string' && g.name.trim() && g.hidden !== true,
  ) as { name: string }[];
  if (list.length === 0) return null;
  const names = list.map((g) => g.name.trim());
  if (names.includes('PROXY')) return 'PROXY';
  return names.find((n) => n !== 'GLOBAL') ?? names[0];
}

export type Mode = 'rule' | 'global' | 'direct';

// The GLOBAL exit for a switch to global mode: the first candidate whose `now` is a real
// node (not DIRECT or REJECT) and, when GLOBAL lists members, one of them.
export function globalExitCandidate(proxies: Record<string, any>, candidates: string[]): string | null {
  const global = proxies.GLOBAL;
  const members: string[] | null = Array.isArray(global?.all)
    ? global.all.map((m: any) => (typeof m === 'string' ? m : m?.name)).filter((m: any) => typeof m === 'string')
    : null;
  for (const name of candidates) {
    const now = typeof proxies[name]?.now === 'string' ? proxies[name].now.trim() : '';
    if (!now || ['DIRECT', 'REJECT'].includes(now.toUpperCase())) continue;
    if (members && !members.includes(now)) continue;
    return now;
  }
  return null;
}

export interface ResolverDeps {
  fetchProxies: () => Promise<Record<string, any>>;
  fetchProxy: (name: string) => Promise<any>;
  now: () => number;
}

// Follows groups' selections to their leaf. The proxies map is cached briefly; a failed
// fetch keeps the previous map.
export class NodeResolver {
  private map: Record<string, any> = {};
  // Whether `map` is this resolver's own copy, written in place (a fetched table is
  // copied once, on its first change).
  private owned = false;
  private fetchedAt = -Infinity;
  // When the table held was asked for, and the read still under way with the time it was
  // asked for: a caller that only needs a table read after a moment it knows of shares
  // one begun since, rather than reading the megabytes again.
  private askedAt = -Infinity;
  private pending: { askedAt: number; job: Promise<void> } | null = null;
  token = 0;

  constructor(
    private readonly deps: ResolverDeps,
    private readonly cacheMs = 1500,
  ) {}

  get proxies() {
    return this.map;
  }

  // `since`, with `force`: a table asked for at or after that moment will do (one held,
  // or one being read); without it a forced refresh always reads anew, as a read begun
  // before a change the caller knows of may miss it. Unforced, a table held for less than
  // `cacheMs` will do, and so does a read under way (it ends newer than any held one):
  // the dashboard's first moments ask from several places at once, and each read of a
  // large profile's table is megabytes in both processes.
  async refresh(force = false, since?: number): Promise<Record<string, any>> {
    if (!force && this.deps.now() - this.fetchedAt < this.cacheMs) return this.map;
    if (!force && this.pending) {
      await this.pending.job;
      return this.map;
    }
    if (force && since !== undefined) {
      if (this.askedAt >= since) return this.map;
      if (this.pending && this.pending.askedAt >= since) {
        await this.pending.job;
        return this.map;
      }
    }
    const askedAt = this.deps.now();
    const job = (async () => {
      try {
        const map = await this.deps.fetchProxies();
        if (isRecord(map)) {
          this.map = map;
          this.owned = false;
          this.fetchedAt = this.deps.now();
          this.askedAt = askedAt;
        }
      } catch {
        // keep the previous map
      }
    })();
    const entry = { askedAt, job };
    this.pending = entry;
    await job;
    if (this.pending === entry) this.pending = null;
    return this.map;
  }

  private put(name: string, entry: Record<string, any>) {
    if (!this.owned) {
      this.map = { ...this.map };
      this.owned = true;
    }
    this.map[name] = entry;
  }

  setGroupNow(group: string, node: string) {
    const entry = this.map[group];
    this.put(group, { ...(isRecord(entry) ? entry : { type: 'Selector' }), now: node });
  }

  // `fresh`: the groups on the way are read again, one by one, rather than taken from
  // the table.
  async leaf(name: string, fresh = false): Promise<string> {
    const seen = new Set<string>();
    let current = name;
    while (!seen.has(current)) {
      seen.add(current);
      let entry = this.map[current];
      if (entry === undefined || (fresh && isGroupEntry(entry))) {
        try {
          const read = await this.deps.fetchProxy(current);
          if (isRecord(read)) {
            entry = read;
            this.put(current, read);
          }
        } catch {
          // a group keeps its entry of the table; an unknown name stays unknown
        }
      }
      const now = isRecord(entry) && typeof entry.now === 'string' ? entry.now.trim() : '';
      if (now && now !== current) {
        current = now;
        continue;
      }
      return current;
    }
    return current;
  }

  acceptable(name: string, allowBuiltIns: boolean, mode: Mode): boolean {
    if (!name) return false;
    const upper = name.toUpperCase();
    if (BUILT_IN_OUTBOUNDS.has(upper)) return allowBuiltIns || mode === 'direct' || mode === 'global';
    if (SPECIAL_NAMES.has(upper)) return false;
    return !isGroupEntry(this.map[name]);
  }

  // Resolves from a node and/or a group; null when the result is stale or nothing fits.
  // Unless forced, a table already held is not fetched again: the whole table is
  // megabytes for a large profile and the dashboard resolves every few seconds, so only
  // the groups on the way are read again (a profile change forces a new table).
  async resolve(node: string, group: string, mode: Mode, force = false, since?: number): Promise<string | null> {
    const token = ++this.token;
    const held = this.fetchedAt !== -Infinity;
    const fresh = !force && held && this.deps.now() - this.fetchedAt >= this.cacheMs;
    if (!fresh) await this.refresh(force, since);
    let leaf: string;
    let allow: boolean;
    const nodeIsWeak = !node || SPECIAL_NAMES.has(node.toUpperCase()) || isGroupEntry(this.map[node]);
    if (group && nodeIsWeak) {
      leaf = await this.leaf(group, fresh);
      allow = true;
    } else {
      leaf = await this.leaf(node || group, fresh);
      allow = !!group;
    }
    if (token !== this.token) return null;
    for (const name of [leaf, node, group]) {
      if (name && this.acceptable(name, allow, mode)) return name;
    }
    return null;
  }
}
