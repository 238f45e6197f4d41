// Whether any provider exists: one status shared by every component, checked one at a
// time.
import { useEffect, useSyncExternalStore } from 'react';
import { bridge, isRecord, sharedBridgeCall } from './bridge';
import { extractProviders, filterProviders, readConfigOrderNames } from './provider-filter';
import { afterIdle } from './idle';

export type ProvidersStatus = 'unknown' | 'present' | 'absent';

let status: ProvidersStatus = 'unknown';
const listeners = new Set<() => void>();
// A check that began before the latest change may report the old profile, so a refresh
// asked for after a change does not take it: one more check follows it.
let changes = 0;
// When the latest change came: a providers read issued since then (the data preload's,
// say) shows it, and is shared rather than read again (megabytes for a large profile).
let changedAt = 0;
let running: { job: Promise<ProvidersStatus>; at: number } | null = null;
let followUp: Promise<ProvidersStatus> | null = null;

export function providersStatus(): ProvidersStatus {
  return status;
}

function setStatus(next: ProvidersStatus) {
  if (next === status) return;
  status = next;
  for (const listener of Array.from(listeners)) listener();
}

export function subscribeProvidersStatus(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

async function check(): Promise<ProvidersStatus> {
  const api = bridge();
  if (!api) return 'absent';
  try {
    const read = (method: string) => (typeof api[method] === 'function' ? sharedBridgeCall(method, changedAt) : undefined);
    const [proxies, rules] = await Promise.allSettled([read('getProxyProviders'), read('getRuleProviders')]);
    if (proxies.status !== 'fulfilled' || rules.status !== 'fulfilled') return 'unknown';
    const ok = (r: unknown) => isRecord(r) && r.success !== false;
    if (!ok(proxies.value) || !ok(rules.value)) return 'unknown';
    const [proxyNames, ruleNames] = await Promise.all([
      readConfigOrderNames('proxyProviders'),
      readConfigOrderNames('ruleProviders'),
    ]);
    const p = filterProviders(extractProviders(proxies.value), 'proxyProviders', proxyNames);
    const r = filterProviders(extractProviders(rules.value), 'ruleProviders', ruleNames);
    return Object.keys(p).length > 0 || Object.keys(r).length > 0 ? 'present' : 'absent';
  } catch (error) {
    console.warn('检测 Provider 可用性失败:', error);
    return 'unknown';
  }
}

function checkOnce(): Promise<ProvidersStatus> {
  if (running && running.at >= changes) return running.job;
  if (running) {
    followUp ??= running.job.then(() => {
      followUp = null;
      return checkOnce();
    });
    return followUp;
  }
  const entry = { job: check(), at: changes };
  entry.job = entry.job.finally(() => {
    if (running === entry) running = null;
  });
  running = entry;
  return entry.job;
}

export function refreshProvidersAvailability(options: { preserveKnown?: boolean } = {}): Promise<ProvidersStatus> {
  return checkOnce().then((result) => {
    const next = options.preserveKnown && result === 'unknown' && status !== 'unknown' ? status : result;
    setStatus(next);
    return next;
  });
}

// Test seam: back to the start state.
export function resetProvidersAvailability() {
  status = 'unknown';
  running = null;
  followUp = null;
  changes = 0;
  changedAt = 0;
  listeners.clear();
}

const SCHEDULE_DELAYS = [120, 650];

// Installs the triggers; answers the clean-up. Mounting while unknown checks once.
export function watchProvidersAvailability(): () => void {
  const timers: Array<() => void> = [];
  const schedule = (delay: number, idleMax: number) => {
    timers.push(afterIdle(delay, idleMax, () => void refreshProvidersAvailability({ preserveKnown: true })));
  };
  if (status === 'unknown') timers.push(afterIdle(700, 1800, () => void refreshProvidersAvailability()));
  const onChange = () => {
    changes++;
    changedAt = performance.now();
    for (const delay of SCHEDULE_DELAYS) schedule(delay, 1200);
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') onChange();
  };
  const pageEvents = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];
  for (const name of pageEvents) window.addEventListener(name, onChange);
  document.addEventListener('visibilitychange', onVisible);
  const api = bridge();
  const releases: Array<() => void> = [];
  for (const member of ['onActiveConfigChanged', 'onSubscriptionAutoUpdated']) {
    try {
      const release = api?.[member]?.(onChange);
      if (typeof release === 'function') releases.push(release);
    } catch {
      // no such event: nothing to watch
    }
  }
  return () => {
    for (const name of pageEvents) window.removeEventListener(name, onChange);
    document.removeEventListener('visibilitychange', onVisible);
    for (const release of releases) release();
    for (const cancel of timers) cancel();
  };
}

export function useProvidersAvailability() {
  const current = useSyncExternalStore(subscribeProvidersStatus, providersStatus, () => 'unknown' as ProvidersStatus);
  useEffect(() => watchProvidersAvailability(), []);
  return { status: current, hasProviders: current === 'present', refreshProvidersAvailability };
}
