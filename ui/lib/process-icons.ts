// Process icons: a memory and local-storage cache in front of the back end's
// `getIconDataURL`. Only PNG data addresses are ever answered, so nothing else can reach
// an image element.
import { bridge, isRecord } from './bridge';

export const ICON_STORAGE_PREFIX = 'process-icon:v3:';
export const ICON_TTL_MS = 86400000;
export const NO_ICON_TTL_MS = 30000;
export const ICON_MEMORY_KEYS = 128;
export const ICON_LOADS_AT_ONCE = 2;
const MAX_ADDRESS = 524288;
const PNG_ADDRESS = /^data:image\/png;base64,iVBORw0KGgo[A-Za-z0-9+/]*={0,2}$/;

export function isPngDataUrl(value: unknown): value is string {
  return typeof value === 'string' && value.length < MAX_ADDRESS && PNG_ADDRESS.test(value);
}

export function processIconKey(path: unknown, name: unknown): string | null {
  const p = typeof path === 'string' ? path.trim() : '';
  const n = typeof name === 'string' ? name.trim() : '';
  if (!p && !n) return null;
  return JSON.stringify([p, n]);
}

function parseKey(key: unknown): [string, string] | null {
  if (typeof key !== 'string') return null;
  try {
    const parsed = JSON.parse(key);
    if (
      Array.isArray(parsed) &&
      parsed.length === 2 &&
      typeof parsed[0] === 'string' &&
      typeof parsed[1] === 'string' &&
      !parsed[0].includes('\0') &&
      !parsed[1].includes('\0')
    ) {
      return [parsed[0], parsed[1]];
    }
  } catch {
    // not a key
  }
  return null;
}

interface Entry {
  value: string | null;
  expires: number;
}

const memory = new Map<string, Entry>();
const inflight = new Map<string, Promise<string | null>>();
const queue: Array<() => void> = [];
let running = 0;

function remember(key: string, entry: Entry) {
  memory.delete(key);
  memory.set(key, entry);
  while (memory.size > ICON_MEMORY_KEYS) {
    const oldest = memory.keys().next().value;
    if (oldest === undefined) break;
    memory.delete(oldest);
  }
}

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readStored(key: string): Entry | null {
  try {
    const text = storage()?.getItem(ICON_STORAGE_PREFIX + key);
    if (!text) return null;
    const parsed = JSON.parse(text);
    if (isRecord(parsed) && isPngDataUrl(parsed.value) && typeof parsed.expires === 'number' && parsed.expires > Date.now()) {
      return { value: parsed.value, expires: parsed.expires };
    }
  } catch {
    // a bad entry is ignored
  }
  return null;
}

function store(key: string, entry: Entry) {
  try {
    storage()?.setItem(ICON_STORAGE_PREFIX + key, JSON.stringify(entry));
  } catch {
    // storage errors are ignored
  }
}

function pump() {
  while (running < ICON_LOADS_AT_ONCE && queue.length > 0) {
    const start = queue.shift()!;
    running += 1;
    start();
  }
}

function enqueue<T>(work: () => Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    queue.push(() => {
      work()
        .then(resolve, reject)
        .finally(() => {
          running -= 1;
          pump();
        });
    });
    pump();
  });
}

// The back end reads [process name, path]; a row without a name asks by its path.
async function fetchIcon(path: string, name: string): Promise<string | null> {
  const api = bridge();
  const get = api?.getIconDataURL;
  if (typeof get !== 'function') return null;
  const reply = name ? await get.call(api, name, path) : await get.call(api, path, name);
  return isPngDataUrl(reply) ? reply : null;
}

export function loadProcessIcon(key: unknown): Promise<string | null> {
  const parts = parseKey(key);
  if (!parts || typeof key !== 'string') return Promise.resolve(null);
  const now = Date.now();
  const held = memory.get(key);
  if (held && held.expires > now) return Promise.resolve(held.value);
  const pending = inflight.get(key);
  if (pending) return pending;
  const stored = readStored(key);
  if (stored) {
    remember(key, stored);
    return Promise.resolve(stored.value);
  }
  const load = enqueue(async () => {
    let value: string | null = null;
    try {
      value = await fetchIcon(parts[0], parts[1]);
    } catch {
      value = null;
    }
    const at = Date.now();
    if (value) {
      const entry = { value, expires: at + ICON_TTL_MS };
      remember(key, entry);
      store(key, entry);
    } else {
      remember(key, { value: null, expires: at + NO_ICON_TTL_MS });
    }
    return value;
  }).finally(() => inflight.delete(key));
  inflight.set(key, load);
  return load;
}

export function invalidateProcessIcon(key: unknown) {
  if (typeof key !== 'string') return;
  remember(key, { value: null, expires: Date.now() + NO_ICON_TTL_MS });
  try {
    storage()?.removeItem(ICON_STORAGE_PREFIX + key);
  } catch {
    // ignored
  }
}

// Test seam: an empty cache.
export function resetProcessIcons() {
  memory.clear();
  inflight.clear();
  queue.length = 0;
  running = 0;
}

export function processIconMemoryKeys(): string[] {
  return Array.from(memory.keys());
}
