// What the IP and route-trace cards show: the address and provider lines, the trace's
// status line with its error kinds, and the hop table's location.
import { describe, expect, it } from 'vitest';
import { i18n } from '../lib/i18n';
import { INITIAL_ROUTE_TRACE, type HopResult, type RouteTraceState } from '../lib/network/route-trace';
import { hopPlace, providerLine, routeTraceErrorKind, routeTraceStatus, shownAddress } from '../routes/dashboard/network-logic';

describe('IP card lines', () => {
  it('cuts the address and the provider, and hides the address on request', () => {
    expect(shownAddress('203.0.113.9', true)).toBe('203.0.113.9');
    expect(shownAddress('2001:0db8:0000:0000:0000:ff00:0042:8329', true)).toBe('2001:0db8:0000:0000:0000');
    expect(shownAddress('203.0.113.9', false)).toBe('•••.•••.•••.•••');
    expect(providerLine({ ip: 'x', isp: 'Test ISP', country: 'Testland', source: 'proxy' })).toBe('Test ISP');
    expect(providerLine({ ip: 'x', country: 'Testland', source: 'proxy' })).toBe('Testland');
    expect(providerLine({ ip: 'x', source: 'proxy' })).toBeNull();
    expect(providerLine({ ip: 'x', isp: 'A'.repeat(31), source: 'proxy' })).toBe(`${'A'.repeat(30)}...`);
  });
});

describe('route-trace card status', () => {
  it.each([
    ['physical_interface_unavailable', 'physical_interface_unavailable'],
    ['route_changed', 'route_changed'],
    ['icmp_permission_required', 'permission'],
    ['ipv6_only', 'ipv6_only'],
    ['core_unavailable', 'no_entry'],
    ['no_entry', 'no_entry'],
    ['dns_failed', 'failed'],
    ['probe_unavailable', 'failed'],
  ])('%s → %s', (error, kind) => {
    expect(routeTraceErrorKind(error)).toBe(kind);
  });

  it('an entry that only has IPv6 reads as such', () => {
    const t = i18n.getFixedT('en-US');
    expect(t(`dashboard.routeTrace.errors.${routeTraceErrorKind('ipv6_only')}`)).toBe('The entry supports IPv6 only');
  });

  const hop = (ttl: number, ip: string | null, avg: number | null): HopResult => ({
    ttl,
    ip,
    sent: 3,
    received: ip ? 3 : 0,
    loss: ip ? 0 : 100,
    avg,
    min: avg,
    max: avg,
    reached: false,
  });
  const state = (extra: Partial<RouteTraceState>): RouteTraceState => ({ ...INITIAL_ROUTE_TRACE, ...extra });

  it.each([
    [state({}), false, { key: 'ready' }],
    [state({ running: true, preparing: true }), false, { key: 'preparing' }],
    [state({ running: true, hops: [hop(1, '10.0.0.1', 1)] }), false, { key: 'tracing', count: 1 }],
    [state({ hops: [hop(1, '10.0.0.1', 1), hop(2, '1.1.1.1', 37.6), hop(3, null, null)] }), false, { key: 'summary', count: 3, ms: '38 ms' }],
    [state({ hops: [hop(1, null, null)] }), false, { key: 'summary', count: 1, ms: '--' }],
    [state({ hops: [hop(1, '10.0.0.1', 1)] }), true, { key: 'disclaimer' }],
    [state({ hops: [hop(1, '10.0.0.1', 1)], error: 'no_entry' }), true, { key: 'error', kind: 'no_entry' }],
  ])('%#', (s, justFinished, expected) => {
    expect(routeTraceStatus(s, justFinished)).toEqual(expected);
  });

  it('a private hop is the local network; a public one shows country and city', () => {
    expect(hopPlace(hop(1, '192.168.1.1', 1))).toEqual({ local: true });
    expect(hopPlace(hop(2, null, null))).toEqual({ local: false, text: null });
    expect(
      hopPlace({ ...hop(3, '1.1.1.1', 2), geo: { ip: '1.1.1.1', country: 'Japan', city: 'Tokyo', source: 'proxy' } }),
    ).toEqual({ local: false, text: 'Japan · Tokyo' });
  });
});
