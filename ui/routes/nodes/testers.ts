// Delay tests: a node tester with a bounded queue, and a group tester that asks the core
// to test a whole group while reading the core's proxy list for early results.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isMihomoUnavailableError } from '../../lib/mihomo-client';

export const CANCELLED = 'latency_cancelled';
export const RETRY_DELAYS_MS = [150, 300, 600, 900];
export const POLL_INTERVAL_MS = 200;

export interface Summary {
  successCount: number;
  failCount: number;
  cancelled: boolean;
  error?: unknown;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Sends `request` once no mode switch runs; core-unavailable failures are retried after
// 150, 300, 600 and 900 ms. A test that is no longer current fails with CANCELLED.
export async function guardedProbe<T>(
  request: () => Promise<T>,
  current: () => boolean,
  barrier: () => Promise<void> = async () => {},
): Promise<T> {
  await barrier();
  for (let attempt = 0; ; attempt++) {
    if (!current()) throw new Error(CANCELLED);
    try {
      return await request();
    } catch (error) {
      if (attempt >= RETRY_DELAYS_MS.length || !isMihomoUnavailableError(error)) throw error;
      await sleep(RETRY_DELAYS_MS[attempt]);
    }
  }
}

interface NodeEntry {
  name: string;
  generation: number;
  resolve: (value: number | null) => void;
  promise: Promise<number | null>;
}

export interface NodeTesterOptions {
  probe: (name: string) => Promise<number>;
  limit?: number;
  barrier?: () => Promise<void>;
  onPending?: (names: Set<string>) => void;
  onDelay?: (name: string, delay: number) => void;
}

export class NodeTester {
  private readonly limit: number;
  private readonly pending = new Map<string, NodeEntry>();
  private queue: NodeEntry[] = [];
  private running = 0;
  private generation = 0;
  private disposed = false;

  constructor(private readonly options: NodeTesterOptions) {
    const limit = Math.floor(options.limit ?? 5);
    this.limit = Number.isFinite(limit) ? Math.min(16, Math.max(1, limit)) : 5;
  }

  pendingNames(): Set<string> {
    return new Set(this.pending.keys());
  }

  async test(names: string[]): Promise<Summary> {
    if (this.disposed) return { successCount: 0, failCount: 0, cancelled: true };
    const entries: NodeEntry[] = [];
    for (const name of new Set(names)) {
      let entry = this.pending.get(name);
      if (!entry) {
        let resolve!: (v: number | null) => void;
        const promise = new Promise<number | null>((r) => (resolve = r));
        entry = { name, generation: this.generation, resolve, promise };
        this.pending.set(name, entry);
        this.queue.push(entry);
      }
      entries.push(entry);
    }
    this.options.onPending?.(this.pendingNames());
    this.startProbes();
    const values = await Promise.all(entries.map((e) => e.promise));
    return {
      successCount: values.filter((v) => v !== null && v > 0).length,
      failCount: values.filter((v) => v === 0).length,
      cancelled: values.some((v) => v === null),
    };
  }

  private startProbes() {
    while (this.running < this.limit && this.queue.length > 0) {
      const entry = this.queue.shift()!;
      this.running++;
      void this.run(entry);
    }
  }

  private current(entry: NodeEntry) {
    return !this.disposed && entry.generation === this.generation && this.pending.get(entry.name) === entry;
  }

  private async run(entry: NodeEntry) {
    let value = 0;
    try {
      const n = await guardedProbe(() => this.options.probe(entry.name), () => this.current(entry), this.options.barrier);
      value = typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
    } catch {
      value = 0;
    }
    this.running--;
    if (this.current(entry)) {
      this.pending.delete(entry.name);
      this.options.onDelay?.(entry.name, value);
      this.options.onPending?.(this.pendingNames());
      entry.resolve(value);
    } else {
      entry.resolve(null);
    }
    this.startProbes();
  }

  cancel() {
    this.generation++;
    const entries = [...this.pending.values()];
    this.pending.clear();
    this.queue = [];
    for (const e of entries) e.resolve(null);
    this.options.onPending?.(this.pendingNames());
  }

  dispose() {
    this.cancel();
    this.disposed = true;
  }
}

interface GroupEntry {
  group: string;
  members: string[];
  pending: Set<string>;
  early: Map<string, number>;
  baseline: Map<string, number>;
  start: number;
  generation: number;
  promise: Promise<Summary>;
  resolve: (s: Summary) => void;
}

export interface GroupTesterOptions {
  request: (group: string) => Promise<Record<string, unknown>>;
  poll: () => Promise<Record<string, any>>;
  // The proxy list of the last successful load, for the baseline.
  baselineProxies: () => Record<string, any> | null;
  delayUrl: () => string;
  barrier?: () => Promise<void>;
  onPending?: (names: Set<string>) => void;
  onDelays?: (delays: Map<string, number>) => void;
  now?: () => number;
  interval?: number;
}

function lastHistory(proxies: Record<string, any> | null, name: string, url: string): { time: number; delay: number } | null {
  const history = proxies?.[name]?.extra?.[url]?.history;
  if (!Array.isArray(history) || history.length === 0) return null;
  const last = history[history.length - 1];
  const time = Date.parse(last?.time);
  if (!Number.isFinite(time) || typeof last?.delay !== 'number' || !Number.isFinite(last.delay)) return null;
  return { time, delay: last.delay };
}

export class GroupTester {
  private readonly entries = new Map<string, GroupEntry>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private generation = 0;
  private disposed = false;

  constructor(private readonly options: GroupTesterOptions) {}

  private now() {
    return this.options.now ? this.options.now() : Date.now();
  }

  pendingNames(): Set<string> {
    const out = new Set<string>();
    for (const e of this.entries.values()) for (const n of e.pending) out.add(n);
    return out;
  }

  testing(group: string) {
    return this.entries.has(group);
  }

  test(group: string, members: string[]): Promise<Summary> {
    if (this.disposed) return Promise.resolve({ successCount: 0, failCount: 0, cancelled: true });
    const running = this.entries.get(group);
    if (running) return running.promise;
    const url = this.options.delayUrl();
    const base = this.options.baselineProxies();
    const baseline = new Map<string, number>();
    for (const m of members) {
      const h = lastHistory(base, m, url);
      if (h) baseline.set(m, h.time);
    }
    let resolve!: (s: Summary) => void;
    const promise = new Promise<Summary>((r) => (resolve = r));
    const entry: GroupEntry = {
      group,
      members: [...members],
      pending: new Set(members),
      early: new Map(),
      baseline,
      start: this.now(),
      generation: this.generation,
      promise,
      resolve,
    };
    this.entries.set(group, entry);
    this.options.onPending?.(this.pendingNames());
    this.arm();
    void this.send(entry);
    return promise;
  }

  private current(entry: GroupEntry) {
    return !this.disposed && entry.generation === this.generation && this.entries.get(entry.group) === entry;
  }

  private async send(entry: GroupEntry) {
    let reply: Record<string, unknown> | null = null;
    let error: unknown;
    try {
      reply = await guardedProbe(() => this.options.request(entry.group), () => this.current(entry), this.options.barrier);
    } catch (e) {
      error = e;
    }
    if (!this.current(entry)) return;
    const values = new Map<string, number>();
    for (const m of entry.members) {
      if (reply) {
        const v = (reply as any)[m];
        values.set(m, typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
      } else {
        values.set(m, entry.early.get(m) ?? 0);
      }
    }
    this.entries.delete(entry.group);
    if (this.entries.size === 0) this.stop();
    this.options.onDelays?.(values);
    this.options.onPending?.(this.pendingNames());
    const summary: Summary = {
      successCount: [...values.values()].filter((v) => v > 0).length,
      failCount: [...values.values()].filter((v) => v === 0).length,
      cancelled: false,
    };
    if (!reply) summary.error = error;
    entry.resolve(summary);
  }

  private arm() {
    if (this.timer !== null || this.entries.size === 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll();
    }, this.options.interval ?? POLL_INTERVAL_MS);
  }

  private stop() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private async poll() {
    if (this.polling) return;
    this.polling = true;
    const generation = this.generation;
    try {
      const proxies = await this.options.poll();
      if (generation === this.generation && !this.disposed) {
        const url = this.options.delayUrl();
        const found = new Map<string, number>();
        for (const entry of this.entries.values()) {
          for (const m of [...entry.pending]) {
            const h = lastHistory(proxies, m, url);
            if (!h || h.time < entry.start || h.time === entry.baseline.get(m)) continue;
            const v = h.delay > 0 ? h.delay : 0;
            entry.early.set(m, v);
            entry.pending.delete(m);
            found.set(m, v);
          }
        }
        if (found.size > 0) this.options.onDelays?.(found);
        this.options.onPending?.(this.pendingNames());
      }
    } catch {
      // a failed poll waits for the next one
    }
    this.polling = false;
    this.arm();
  }

  cancel() {
    this.generation++;
    this.stop();
    const entries = [...this.entries.values()];
    this.entries.clear();
    for (const e of entries) e.resolve({ successCount: 0, failCount: 0, cancelled: true });
    this.options.onPending?.(this.pendingNames());
  }

  dispose() {
    this.cancel();
    this.disposed = true;
  }
}
