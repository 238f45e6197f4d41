// What the IP and route-trace cards show, apart from drawing.
import type { IpInfo } from '../../lib/network/ip-info';
import type { HopResult, RouteTraceState } from '../../lib/network/route-trace';
import { isPublicIPv4 } from '../../lib/network/ipv4';

export const HIDDEN_IP = '•••.•••.•••.•••';

export function shownAddress(ip: string, visible: boolean): string {
  return visible ? ip.slice(0, 24) : HIDDEN_IP;
}

// The provider line: ISP, else country, else null (the caller's "unknown").
export function providerLine(info: IpInfo): string | null {
  const text = info.isp || info.country;
  if (!text) return null;
  return text.length > 30 ? `${text.slice(0, 30)}...` : text;
}

export type RouteTraceErrorKind =
  | 'physical_interface_unavailable'
  | 'route_changed'
  | 'permission'
  | 'ipv6_only'
  | 'no_entry'
  | 'failed';

export function routeTraceErrorKind(error: string): RouteTraceErrorKind {
  if (error.includes('physical_interface_unavailable')) return 'physical_interface_unavailable';
  if (error === 'route_changed') return 'route_changed';
  if (error.includes('permission')) return 'permission';
  if (error === 'ipv6_only') return 'ipv6_only';
  if (error === 'core_unavailable' || error === 'no_entry') return 'no_entry';
  return 'failed';
}

export type RouteTraceStatus =
  | { key: 'error'; kind: RouteTraceErrorKind }
  | { key: 'disclaimer' }
  | { key: 'preparing' }
  | { key: 'tracing'; count: number }
  | { key: 'summary'; count: number; ms: string }
  | { key: 'ready' };

// The card's status line; `justFinished` holds for a moment after a trace with hops ends.
export function routeTraceStatus(state: RouteTraceState, justFinished: boolean): RouteTraceStatus {
  if (state.error) return { key: 'error', kind: routeTraceErrorKind(state.error) };
  if (justFinished) return { key: 'disclaimer' };
  if (state.preparing) return { key: 'preparing' };
  if (state.running) return { key: 'tracing', count: state.hops.length };
  if (state.hops.length > 0) {
    const answered = [...state.hops].reverse().find((hop) => hop.ip);
    const avg = answered?.avg;
    return {
      key: 'summary',
      count: state.hops.length,
      ms: typeof avg === 'number' && Number.isFinite(avg) ? `${Math.round(avg)} ms` : '--',
    };
  }
  return { key: 'ready' };
}

// The hop table's location: local addresses say so; otherwise country and city.
export function hopPlace(hop: HopResult): { local: true } | { local: false; text: string | null } {
  if (hop.ip && !isPublicIPv4(hop.ip)) return { local: true };
  const text = [hop.geo?.country, hop.geo?.city].filter((part) => part).join(' · ');
  return { local: false, text: text || null };
}

export const roundedMs = (value: number | null) =>
  typeof value === 'number' && Number.isFinite(value) ? `${Math.round(value)} ms` : '--';
