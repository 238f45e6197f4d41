// The route-trace page's logic: target validation, the error shown, the status and the
// copied text.
import { describe, expect, it } from 'vitest';
import type { HopResult, RouteTraceState } from '../lib/network/route-trace';
import { INITIAL_ROUTE_TRACE } from '../lib/network/route-trace';
import { copyText, errorKey, locationCell, pageStatus, validateTarget } from '../routes/tools-mtr/logic';
import { i18n } from '../lib/i18n';

describe('validateTarget', () => {
  it.each([
    ['11.200.2.2.', '11.200.2.2'],
    ['  011.200.002.002 ', '11.200.2.2'],
    ['Example.COM.', 'example.com'],
    ['a-b.example', 'a-b.example'],
    ['bücher.example', 'xn--bcher-kva.example'],
    [`${'a'.repeat(63)}.example`, `${'a'.repeat(63)}.example`],
  ])('%j is traced as %j', (input, target) => {
    expect(validateTarget(input)).toEqual({ ok: true, target });
  });

  it.each([
    ['', 'invalid_target'],
    ['.', 'invalid_target'],
    ['1.2.3.4:80', 'invalid_target'],
    ['https://a.example/x', 'invalid_target'],
    ['a.example/x', 'invalid_target'],
    ['user@a.example', 'invalid_target'],
    ['a.example?x', 'invalid_target'],
    ['a b.example', 'invalid_target'],
    ['a\\b', 'invalid_target'],
    ['256.1.1.1', 'invalid_target'],
    ['1.2.3', 'invalid_target'],
    ['1.2.3.4.5', 'invalid_target'],
    ['1.2.3.0001', 'invalid_target'],
    ['-a.example', 'invalid_target'],
    ['a-.example', 'invalid_target'],
    ['a..example', 'invalid_target'],
    ['a_b.example', 'invalid_target'],
    [`${'a'.repeat(64)}.example`, 'invalid_target'],
    [`${'a.'.repeat(127)}ab`, 'invalid_target'],
    ['fe80::1', 'ipv6_only'],
    ['2001:DB8::2', 'ipv6_only'],
    ['::ffff:1.2.3.4', 'invalid_target'],
  ])('%j is refused with %s', (input, error) => {
    expect(validateTarget(input)).toEqual({ ok: false, error });
  });
});

describe('errorKey', () => {
  it.each([
    [null, null],
    ['exit_failed', 'exit_failed'],
    ['copy_failed', 'copy_failed'],
    ['icmp_permission_required', 'permission'],
    ['core_unavailable', 'core_unavailable'],
    ['unroutable_address', 'failed'],
    ['probeHop is not implemented in the Brask runtime yet', 'failed'],
    ['route_changed', 'route_changed'],
    // matched in the list's order
    ['invalid_probe_address dns_failed', 'invalid_probe_address'],
  ])('%j → %j', (error, key) => {
    expect(errorKey(error)).toBe(key);
  });

  it('"icmp_permission_required" reads as the permission message', () => {
    expect(i18n.getFixedT('en-US')(`tools.mtr.errors.${errorKey('icmp_permission_required')}`)).toBe(
      'ICMP probing is not permitted by the system.',
    );
  });
});

const hop = (ttl: number, ip: string | null, extra: Partial<HopResult> = {}): HopResult => ({
  ttl,
  ip,
  sent: 3,
  received: ip ? 3 : 0,
  loss: ip ? 0 : 100,
  avg: ip ? 1.25 : null,
  min: ip ? 1 : null,
  max: ip ? 2 : null,
  reached: false,
  ...extra,
});

const state = (extra: Partial<RouteTraceState>): RouteTraceState => ({ ...INITIAL_ROUTE_TRACE, ...extra });

describe('pageStatus', () => {
  it.each([
    [state({}), false, null, 'idle'],
    [state({ running: true, preparing: true }), false, null, 'preparing'],
    [state({}), true, null, 'preparing'],
    [state({ running: true, hops: [hop(1, '10.0.0.1')] }), false, null, 'running'],
    [state({ hops: [hop(1, '10.0.0.1')] }), false, 'route_changed', 'failed'],
    [state({ hops: [hop(1, '10.0.0.1'), hop(2, '1.1.1.1', { reached: true })] }), false, null, 'reached'],
    [state({ hops: [hop(1, '10.0.0.1'), hop(2, null)] }), false, null, 'finished'],
  ])('%#', (s, resolving, error, expected) => {
    expect(pageStatus(s, resolving, error)).toBe(expected);
  });
});

describe('copyText', () => {
  const titles = ['Hop', 'IP address', 'Sent', 'Received', 'Loss', 'Avg', 'Min', 'Max', 'Location / ISP'];

  it('writes a heading, the titles and one line per hop, with blanks for tabs and line breaks', () => {
    const text = copyText(
      state({
        requestedTarget: '1.1.1.1',
        target: '1.1.1.1',
        hops: [
          hop(1, '192.168.1.1'),
          hop(2, null),
          hop(3, '1.1.1.1', {
            reached: true,
            loss: 33.4,
            geo: { ip: '1.1.1.1', country: 'Test\tland', city: 'Test\nville', isp: 'ISP', source: 'proxy' },
          }),
        ],
      }),
      titles,
    );
    expect(text.split('\n')).toEqual([
      'MTR: 1.1.1.1 (1.1.1.1)',
      titles.join('\t'),
      '1\t192.168.1.1\t3\t3\t0%\t1.3\t1.0\t2.0\t',
      '2\t*\t3\t0\t100%\t\t\t\t',
      '3\t1.1.1.1\t3\t3\t33%\t1.3\t1.0\t2.0\tTest land / Test ville / ISP',
    ]);
  });

  it('names the node of an entry trace, and nothing without a target', () => {
    expect(copyText(state({ node: 'JP-1', target: '11.200.2.2' }), titles).split('\n')[0]).toBe('MTR: JP-1 (11.200.2.2)');
    expect(copyText(state({}), titles).split('\n')[0]).toBe('MTR:  ()');
  });
});

describe('locationCell', () => {
  it.each([
    [hop(1, '10.200.1.1'), { local: true, place: null, isp: null }],
    [hop(2, null), { local: false, place: null, isp: null }],
    [
      hop(3, '11.200.2.2', { geo: { ip: '11.200.2.2', country: 'Testland', city: 'Testville', isp: 'Test ISP', source: 'proxy' } }),
      { local: false, place: 'Testland · Testville', isp: 'Test ISP' },
    ],
  ])('%#', (h, expected) => {
    expect(locationCell(h)).toEqual(expected);
  });
});
