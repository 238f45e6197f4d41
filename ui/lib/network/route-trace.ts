// The route trace store: a hop-by-hop trace towards the current node's entry or a typed
// target, run through the back end's probes with six hops in flight and geo lookups of
// the answering hops beside them. Stores come from a factory; the module keeps one shared
// instance (the dashboard card's), and a page may make its own.
import { useEffect, useSyncExternalStore } from 'react';
import { bridge, isRecord, onBridge } from '../bridge';
import { failureText, refusedReply } from './errors';
import { cachedEntry, resolveEntry, type ProxyEntry } from './exit-node';
import { lookupIpInfo, type IpInfo } from './ip-info';
import { isPublicIPv4 } from './ipv4';

export { isPublicIPv4 };

export interface HopResult {
  ttl: number;
  ip: string | null;
  sent: number;
  received: number;
  loss: number;
  avg: number | null;
  min: number | null;
  max: number | null;
  reached: boolean;
  geo?: IpInfo;
  probeError?: string;
}

export interface RouteTraceState {
  running: boolean;
  preparing: boolean;
  target: string | null;
  node: string | null;
  hops: HopResult[];
  requestedTarget?: string;
  maxHops?: number;
  targetGeo?: IpInfo;
  error?: string;
  finishedAt?: number;
}

export interface RouteTraceOptions {
  target?: string;
  maxHops?: number;
  count?: number;
  timeoutMs?: number;
}

export interface GlobePoint {
  lat: number;
  lon: number;
  label: string;
  hidden: boolean;
}

export interface RouteTraceStore {
  getSnapshot: () => RouteTraceState;
  subscribe: (listener: () => void) => () => void;
  useSnapshot: () => RouteTraceState;
  start: (options?: RouteTraceOptions) => Promise<void>;
  stop: () => void;
  clear: () => void;
}

const IN_FLIGHT = 6;
const SILENT_HOPS_TO_END = 6;
const GEO_CONCURRENCY = 3;
const GEO_TIMEOUT_MS = 10000;

export const INITIAL_ROUTE_TRACE: RouteTraceState = Object.freeze({
  running: false,
  preparing: false,
  target: null,
  node: null,
  hops: [],
}) as RouteTraceState;

function clampOption(value: unknown, low: number, high: number, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(high, Math.max(low, Math.round(value)));
}

function finiteOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function countOf(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function failedHop(ttl: number, count: number, error: string): HopResult {
  return {
    ttl,
    ip: null,
    sent: count,
    received: 0,
    loss: 100,
    avg: null,
    min: null,
    max: null,
    reached: false,
    probeError: error,
  };
}

function hopFromReply(reply: Record<string, unknown>, ttl: number, count: number): HopResult {
  const ip = typeof reply.ip === 'string' && reply.ip ? reply.ip : null;
  return {
    ttl: countOf(reply.ttl, ttl),
    ip,
    sent: countOf(reply.sent, count),
    received: countOf(reply.received, 0),
    loss: countOf(reply.loss, ip ? 0 : 100),
    avg: finiteOrNull(reply.avg),
    min: finiteOrNull(reply.min),
    max: finiteOrNull(reply.max),
    reached: reply.reached === true,
  };
}

class RunFailure extends Error {}

function geoTimeout(): Promise<never> {
  return new Promise((_, reject) => setTimeout(() => reject(new Error('geo_timeout')), GEO_TIMEOUT_MS));
}

type GeoKey = 'target' | number;

// Lookups of public addresses, at most three at once; `idle` settles once none is queued
// or running.
function geoQueue(apply: (key: GeoKey, info: IpInfo) => void) {
  const pending: Array<{ ip: string; key: GeoKey }> = [];
  let active = 0;
  let waiters: Array<() => void> = [];
  const settleIdle = () => {
    if (pending.length > 0 || active > 0) return;
    const done = waiters;
    waiters = [];
    done.forEach((resolve) => resolve());
  };
  const pump = () => {
    while (active < GEO_CONCURRENCY && pending.length > 0) {
      const { ip, key } = pending.shift()!;
      active += 1;
      Promise.race([lookupIpInfo(ip), geoTimeout()])
        .then((info) => apply(key, info))
        .catch(() => {})
        .finally(() => {
          active -= 1;
          pump();
          settleIdle();
        });
    }
  };
  return {
    queue(ip: string | null, key: GeoKey) {
      if (!ip || !isPublicIPv4(ip)) return;
      pending.push({ ip, key });
      pump();
    },
    idle(): Promise<void> {
      return new Promise((resolve) => {
        waiters.push(resolve);
        settleIdle();
      });
    },
  };
}

async function callFailing(member: string, ...args: unknown[]): Promise<unknown> {
  const api = bridge();
  let reply: unknown;
  try {
    reply = await api?.[member](...args);
  } catch (error) {
    throw new RunFailure(failureText(error));
  }
  if (refusedReply(reply)) throw new RunFailure(failureText(reply));
  return reply;
}

export function createRouteTraceStore(): RouteTraceStore {
  let state: RouteTraceState = INITIAL_ROUTE_TRACE;
  let generation = 0;
  // Probes still in flight, of this run or of runs already stopped: a new run waits for
  // them, so the back end never probes for two runs at once.
  const probesInFlight = new Set<Promise<unknown>>();
  const listeners = new Set<() => void>();
  let views = 0;
  let releaseWatch: (() => void) | null = null;

  const set = (next: Partial<RouteTraceState>) => {
    state = { ...state, ...next };
    listeners.forEach((listener) => listener());
  };
  const replace = (next: RouteTraceState) => {
    state = next;
    listeners.forEach((listener) => listener());
  };

  async function resolveTarget(requested: string | undefined, fallback: ProxyEntry | null) {
    if (requested) {
      if (typeof bridge()?.resolveRouteTarget !== 'function') throw new RunFailure('resolve_unavailable');
      const reply = await callFailing('resolveRouteTarget', requested);
      const ip = isRecord(reply) && typeof reply.ip === 'string' && reply.ip ? reply.ip : null;
      if (!ip) throw new RunFailure('dns_failed');
      return { target: ip, node: null };
    }
    let entry: ProxyEntry;
    try {
      entry = await resolveEntry();
    } catch (error) {
      throw new RunFailure(failureText(error));
    }
    if (entry.error === 'core_unavailable' && fallback?.ip) entry = fallback;
    if (!entry.ip || entry.error || !isPublicIPv4(entry.ip)) throw new RunFailure(entry.error || 'no_entry');
    return { target: entry.ip, node: entry.entryNode || entry.node || null };
  }

  async function run(options: RouteTraceOptions): Promise<void> {
    if (state.running) return;
    generation += 1;
    const mine = generation;
    const alive = () => generation === mine;
    const fallback = cachedEntry();
    const maxHops = clampOption(options.maxHops, 4, 24, 24);
    const count = clampOption(options.count, 1, 3, 3);
    const timeoutMs = clampOption(options.timeoutMs, 200, 2000, 1000);
    const requested = typeof options.target === 'string' ? options.target.trim() : '';
    replace({
      ...INITIAL_ROUTE_TRACE,
      running: true,
      preparing: true,
      requestedTarget: requested || undefined,
      maxHops,
    });
    const geo = geoQueue((key, info) => {
      if (!alive()) return;
      if (key === 'target') set({ targetGeo: info });
      else set({ hops: state.hops.map((hop) => (hop.ttl === key ? { ...hop, geo: info } : hop)) });
    });
    try {
      await Promise.allSettled([...probesInFlight]);
      const api = bridge();
      if (typeof api?.probeHop !== 'function' || typeof api?.prepareRouteTrace !== 'function') {
        throw new RunFailure('probe_unavailable');
      }
      const { target, node } = await resolveTarget(requested || undefined, fallback);
      if (!alive()) return;
      let prepared: unknown;
      try {
        prepared = await callFailing('prepareRouteTrace');
      } catch (error) {
        throw new RunFailure(failureText(error, 'physical_interface_unavailable'));
      }
      const source = isRecord(prepared) && typeof prepared.source === 'string' ? prepared.source : '';
      if (!source) throw new RunFailure('physical_interface_unavailable');
      if (!alive()) return;
      set({ preparing: false, target, node });
      geo.queue(target, 'target');

      const probe = async (ttl: number): Promise<HopResult> => {
        try {
          const reply = await callFailing('probeHop', { target, source, ttl, count, timeoutMs });
          if (!isRecord(reply)) return failedHop(ttl, count, 'failed');
          return hopFromReply(reply, ttl, count);
        } catch (error) {
          return failedHop(ttl, count, failureText(error));
        }
      };
      const launched: Array<Promise<HopResult>> = [];
      const launch = () => {
        if (launched.length >= maxHops) return;
        const pending = probe(launched.length + 1);
        probesInFlight.add(pending);
        void pending.finally(() => probesInFlight.delete(pending));
        launched.push(pending);
      };
      for (let i = 0; i < IN_FLIGHT; i++) launch();
      let silent = 0;
      for (let ttl = 1; ttl <= maxHops; ttl++) {
        const hop = await launched[ttl - 1];
        if (!alive()) break;
        if (hop.probeError !== undefined) throw new RunFailure(hop.probeError);
        set({ hops: [...state.hops, hop] });
        geo.queue(hop.ip, hop.ttl);
        silent = hop.ip ? 0 : silent + 1;
        if (hop.reached || silent >= SILENT_HOPS_TO_END) break;
        launch();
      }
      await geo.idle();
      if (alive()) set({ running: false, preparing: false, finishedAt: Date.now() });
    } catch (error) {
      if (alive()) set({ running: false, preparing: false, error: failureText(error), finishedAt: Date.now() });
    }
  }

  const stop = () => {
    generation += 1;
    set({ running: false, preparing: false, finishedAt: Date.now() });
  };

  const clear = () => {
    generation += 1;
    replace(INITIAL_ROUTE_TRACE);
  };

  const onRouteChange = () => {
    if (!state.running || state.requestedTarget) return;
    stop();
    set({ error: 'route_changed' });
  };

  // The watch for route changes lives while at least one view shows this store.
  const watch = () => {
    views += 1;
    if (views === 1) {
      const releases = [
        onBridge('onNodeChanged', onRouteChange),
        onBridge('onActiveConfigChanged', onRouteChange),
      ];
      if (typeof window !== 'undefined') {
        window.addEventListener('profile-updated', onRouteChange);
        releases.push(() => window.removeEventListener('profile-updated', onRouteChange));
      }
      releaseWatch = () => releases.forEach((release) => release());
    }
    return () => {
      views -= 1;
      if (views === 0) {
        releaseWatch?.();
        releaseWatch = null;
      }
    };
  };

  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  };
  const getSnapshot = () => state;

  return {
    getSnapshot,
    subscribe,
    useSnapshot() {
      useEffect(watch, []);
      return useSyncExternalStore(subscribe, getSnapshot, getSnapshot);
    },
    start: (options = {}) => run(options),
    stop,
    clear,
  };
}

export const routeTraceStore = createRouteTraceStore();
export const useRouteTrace = () => routeTraceStore.useSnapshot();
export const startRouteTrace = (options?: RouteTraceOptions) => routeTraceStore.start(options);
export const stopRouteTrace = () => routeTraceStore.stop();

// Globe points of the hops with coordinates; a hop without them makes the next segment
// dashed, and hops in the same place merge into one point.
export function hopsToGlobePoints(hops: readonly HopResult[]): GlobePoint[] {
  const points: GlobePoint[] = [];
  let gap = false;
  for (const hop of hops) {
    const lat = hop.geo?.latitude;
    const lon = hop.geo?.longitude;
    if (typeof lat !== 'number' || !Number.isFinite(lat) || typeof lon !== 'number' || !Number.isFinite(lon)) {
      gap = true;
      continue;
    }
    const previous = points[points.length - 1];
    if (previous && Math.abs(previous.lat - lat) <= 0.01 && Math.abs(previous.lon - lon) <= 0.01) continue;
    points.push({ lat, lon, label: hop.geo?.city || hop.geo?.country || hop.ip || '', hidden: gap });
    gap = false;
  }
  return points;
}

const previewGeo = (ip: string, city: string, country: string, latitude: number, longitude: number): IpInfo => ({
  ip,
  city,
  country,
  latitude,
  longitude,
  source: 'proxy',
});

export const ROUTE_TRACE_PREVIEW: RouteTraceState = Object.freeze({
  running: false,
  preparing: false,
  target: '1.1.1.1',
  node: 'Preview',
  maxHops: 24,
  hops: [
    {
      ttl: 1,
      ip: '192.168.1.1',
      sent: 3,
      received: 3,
      loss: 0,
      avg: 1,
      min: 1,
      max: 2,
      reached: false,
      geo: previewGeo('192.168.1.1', 'Shanghai', 'China', 31.23, 121.47),
    },
    { ttl: 2, ip: null, sent: 3, received: 0, loss: 100, avg: null, min: null, max: null, reached: false },
    {
      ttl: 3,
      ip: '1.1.1.1',
      sent: 3,
      received: 3,
      loss: 0,
      avg: 38,
      min: 36,
      max: 41,
      reached: true,
      geo: previewGeo('1.1.1.1', 'Tokyo', 'Japan', 35.68, 139.69),
    },
  ],
}) as RouteTraceState;
