// Pure helpers of the overrides page: list shape, import names, the runtime note of a
// reply, card ages and the optimistic enable.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';

export interface OverrideItem {
  id: string;
  name: string;
  type: 'local' | 'remote' | string;
  ext: 'yaml' | 'js' | string;
  enabled: boolean;
  global: boolean;
  url?: string;
  file?: string;
  createdAt?: number | string;
  updatedAt?: number | string;
}

export function overrideList(reply: unknown): OverrideItem[] {
  if (Array.isArray(reply)) return reply;
  if (isRecord(reply)) {
    for (const name of ['items', 'overrides', 'data']) if (Array.isArray(reply[name])) return reply[name];
  }
  return [];
}

// The name and extension of a remote import; null when the text is no absolute address.
export function importTarget(text: string): { url: string; name: string; ext: 'js' | 'yaml' } | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  const segments = url.pathname.split('/');
  let name = segments[segments.length - 1] ?? '';
  try {
    name = decodeURIComponent(name);
  } catch {
    // keep the raw segment
  }
  return { url: text.trim(), name: name || 'Untitled', ext: url.pathname.toLowerCase().endsWith('.js') ? 'js' : 'yaml' };
}

export type Note = { key: string; values?: Record<string, unknown> } | null;

export function runtimeNote(runtimeReload: unknown): Note {
  if (!isRecord(runtimeReload)) return null;
  const r = runtimeReload;
  const result = isRecord(r.result) ? r.result : null;
  if (r.reloaded === true || result?.success === true || result?.reloaded === true) return { key: 'overrides.runtimeReloaded' };
  const errorText =
    (typeof r.error === 'string' && r.error) ||
    (result && typeof result.error === 'string' && result.error) ||
    (result && typeof result.message === 'string' && result.message) ||
    '';
  if (errorText || result?.success === false) {
    return { key: 'overrides.runtimeReloadFailed', values: { error: errorText || null } };
  }
  if (r.reason === 'mihomo-not-running') return { key: 'overrides.runtimeReloadSkippedStopped' };
  if (r.reason === 'no-active-config') return { key: 'overrides.runtimeReloadSkippedNoConfig' };
  if (r.skipped === true || r.reloaded === false) return { key: 'overrides.runtimeReloadSkipped' };
  return null;
}

export function replyFailure(reply: unknown): string | null {
  if (isRecord(reply) && reply.success === false) {
    if (typeof reply.error === 'string' && reply.error) return reply.error;
    if (typeof reply.message === 'string' && reply.message) return reply.message;
    return '';
  }
  return null;
}

// The back end stamps overrides with a calendar date only: a relative time of it would
// count from midnight UTC ("8 hours ago" for a change made a minute ago east of UTC), so
// a date-only stamp is shown as the date it names.
export function age(
  updatedAt: unknown,
  now: number = Date.now(),
  language = 'en-US',
): { key: string; values?: Record<string, number> } | { text: string } {
  const dateOnly = typeof updatedAt === 'string' ? /^\s*(\d{4})-(\d{2})-(\d{2})\s*$/.exec(updatedAt) : null;
  if (dateOnly) {
    const day = new Date(Number(dateOnly[1]), Number(dateOnly[2]) - 1, Number(dateOnly[3]));
    if (!Number.isNaN(day.getTime())) return { text: day.toLocaleDateString(language) };
  }
  let ms: number;
  if (typeof updatedAt === 'number') ms = updatedAt;
  else if (typeof updatedAt === 'string' && updatedAt.trim()) ms = /^\d+$/.test(updatedAt) ? Number(updatedAt) : Date.parse(updatedAt);
  else return { key: 'overrides.unknown' };
  if (!Number.isFinite(ms)) return { key: 'overrides.unknown' };
  if (ms < 1e12) ms *= 1000;
  const minutes = Math.floor((now - ms) / 60_000);
  if (minutes < 1) return { key: 'overrides.justNow' };
  if (minutes < 60) return { key: 'overrides.minutesAgo', values: { minutes } };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: 'overrides.hoursAgo', values: { hours } };
  return { key: 'overrides.daysAgo', values: { days: Math.floor(hours / 24) } };
}

// The list as shown right after a switch: enabling a global item turns the other
// enabled global items off.
export function toggled(list: OverrideItem[], id: string, enabled: boolean): { list: OverrideItem[]; exclusive: boolean } {
  const item = list.find((o) => o.id === id);
  const exclusive = !!(enabled && item?.global && list.some((o) => o.id !== id && o.global && o.enabled));
  return {
    exclusive,
    list: list.map((o) => {
      if (o.id === id) return { ...o, enabled };
      if (enabled && item?.global && o.global && o.enabled) return { ...o, enabled: false };
      return o;
    }),
  };
}
