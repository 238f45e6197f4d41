// A long rule list (100,000 rules are several megabytes) takes a while to arrive, so the
// route starts reading it while the page's own code is still loading, and the page's
// first load takes that read instead of asking again. A read is taken at most once and
// only while it is fresh: one that failed, one older than a few seconds, or one followed
// by an invalidation of the rules or a profile change is dropped, and the page loads
// afresh.
import { CACHE_KEYS } from '../../lib/app-data-cache';
import { createCoreApi } from '../../lib/core-api';

const MAX_AGE_MS = 3000;

interface EarlyRead {
  reply: Promise<unknown>;
  startedAt: number;
}

let pending: EarlyRead | null = null;

function drop() {
  pending = null;
}

function onCacheUpdated(event: Event) {
  const detail = (event as CustomEvent).detail as { key?: unknown; stale?: unknown } | null;
  if (detail && detail.key === CACHE_KEYS.matchRules && detail.stale === true) drop();
}

let listening = false;
function listen() {
  if (listening || typeof window === 'undefined') return;
  listening = true;
  window.addEventListener('quorvi-cache-updated', onCacheUpdated);
  window.addEventListener('profile-updated', drop);
}

// Starts reading the rules unless a fresh read is already waiting.
export function startEarlyRulesRead(now = Date.now()): void {
  if (pending && now - pending.startedAt <= MAX_AGE_MS) return;
  listen();
  const read: EarlyRead = { reply: createCoreApi().matchRules(), startedAt: now };
  read.reply.catch(() => {
    if (pending === read) drop();
  });
  pending = read;
}

// The waiting read when it is still fresh (and then no longer offered), else null.
export function takeEarlyRulesRead(now = Date.now()): Promise<unknown> | null {
  const read = pending;
  pending = null;
  if (!read || now - read.startedAt > MAX_AGE_MS) return null;
  return read.reply;
}
