// The route-trace page's logic: target validation, the shown error and status, and the
// copied text of a trace.
import { isPublicIPv4 } from '../../lib/network/ipv4';
import { createRouteTraceStore, type HopResult, type RouteTraceState } from '../../lib/network/route-trace';

// The page's own store, separate from the dashboard card's; it lives for the page load,
// so a trace survives leaving and re-entering the page.
export const mtrStore = createRouteTraceStore();

export const MAX_HOP_CHOICES = [8, 16, 24] as const;
export const PROBE_COUNT_CHOICES = [1, 2, 3] as const;
export const TIMEOUT_CHOICES = [500, 1000, 2000] as const;

export const COLUMNS = ['hop', 'ip', 'sent', 'received', 'loss', 'avg', 'min', 'max', 'location'] as const;

export const ERROR_CODES = [
  'invalid_target',
  'ipv6_only',
  'invalid_probe_address',
  'dns_failed',
  'no_entry',
  'core_unavailable',
  'physical_interface_unavailable',
  'permission',
  'probe_unavailable',
  'route_changed',
] as const;

export type TargetCheck = { ok: true; target: string } | { ok: false; error: 'invalid_target' | 'ipv6_only' };

const LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/i;

export function validateTarget(input: string): TargetCheck {
  let text = String(input ?? '').trim();
  if (text.endsWith('.')) text = text.slice(0, -1);
  const invalid = { ok: false, error: 'invalid_target' } as const;
  if (!text || text.length > 253 || /[\s/@?#\\]/.test(text)) return invalid;
  if (text.includes(':')) return /^[0-9a-f:]+$/i.test(text) ? { ok: false, error: 'ipv6_only' } : invalid;
  if (/^[0-9.]+$/.test(text)) {
    const groups = text.split('.');
    if (groups.length !== 4 || groups.some((g) => !/^\d{1,3}$/.test(g) || Number(g) > 255)) return invalid;
    return { ok: true, target: groups.map(Number).join('.') };
  }
  let host: string;
  try {
    host = new URL(`https://${text}`).hostname;
  } catch {
    return invalid;
  }
  if (!host || !host.split('.').every((label) => label.length > 0 && label.length <= 63 && LABEL.test(label))) {
    return invalid;
  }
  return { ok: true, target: host.toLowerCase() };
}

// The key under tools.mtr.errors for the shown error.
export function errorKey(error: string | null | undefined): string | null {
  if (!error) return null;
  if (error === 'exit_failed' || error === 'copy_failed') return error;
  return ERROR_CODES.find((code) => error.includes(code)) ?? 'failed';
}

export type MtrStatus = 'idle' | 'preparing' | 'running' | 'failed' | 'reached' | 'finished';

export function pageStatus(state: RouteTraceState, resolvingExit: boolean, shownError: string | null): MtrStatus {
  if (resolvingExit || state.preparing) return 'preparing';
  if (state.running) return 'running';
  if (shownError) return 'failed';
  if (state.hops.length > 0) return state.hops.some((hop) => hop.reached) ? 'reached' : 'finished';
  return 'idle';
}

export const oneDecimal = (value: number | null | undefined) =>
  typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '';

const flat = (text: string) => text.replace(/[\t\r\n]/g, ' ');

export function hopLocation(hop: HopResult): string {
  const geo = hop.geo;
  return [geo?.country, geo?.city, geo?.isp].filter((part) => part).join(' / ');
}

// The clipboard text of a trace: a heading, the column titles, one tab-separated line per hop.
export function copyText(state: RouteTraceState, titles: readonly string[]): string {
  const name = state.requestedTarget || state.node || '';
  const lines = [`MTR: ${name} (${state.target ?? ''})`, titles.map(flat).join('\t')];
  for (const hop of state.hops) {
    const fields = [
      String(hop.ttl),
      hop.ip ?? '*',
      String(hop.sent),
      String(hop.received),
      `${Math.round(hop.loss)}%`,
      oneDecimal(hop.avg),
      oneDecimal(hop.min),
      oneDecimal(hop.max),
      hopLocation(hop),
    ];
    lines.push(fields.map(flat).join('\t'));
  }
  return lines.join('\n');
}

// The location cell: local addresses say so; otherwise country and city.
export function locationCell(hop: HopResult): { local: boolean; place: string | null; isp: string | null } {
  if (hop.ip && !isPublicIPv4(hop.ip)) return { local: true, place: null, isp: null };
  const place = [hop.geo?.country, hop.geo?.city].filter((part) => part).join(' · ');
  return { local: false, place: place || null, isp: hop.geo?.isp ?? null };
}
