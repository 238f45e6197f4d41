// The speed-test and LAN throughput pages' logic: targets, error words, formats, stored
// settings and history, device labels, chart paths, the stepper and the server switch.
import { describe, expect, it } from 'vitest';
import { dictionaryKeys, i18n } from '../lib/i18n';
import { throughputEnUS, throughputZhCN } from '../lib/i18n/tools-throughput';
import * as iperf from '../routes/tools-iperf/logic';
import * as speed from '../routes/tools-speedtest/logic';
import * as throughput from '../lib/throughput';

describe('parseIperfTarget', () => {
  it.each([
    ['iperf3://10.77.0.2:5202/', { host: '10.77.0.2', port: 5202 }],
    ['  10.0.0.5  ', { host: '10.0.0.5', port: 5201 }],
    ['host.lan//', { host: 'host.lan', port: 5201 }],
    ['fe80::1', { host: 'fe80::1', port: 5201 }],
    ['2001:db8::2:5202', { host: '2001:db8::2:5202', port: 5201 }],
    ['[fe80::1]:5202', { host: 'fe80::1', port: 5202 }],
    ['[::1]', { host: '::1', port: 5201 }],
    ['h:65535', { host: 'h', port: 65535 }],
    ['[::1]x', null],
    ['[::1]5202', null],
    ['[]:5201', null],
    ['[::1', null],
    ['host:0', null],
    ['host:65536', null],
    ['10.77.0.2:70000', null],
    ['host:', null],
    [':5201', null],
    ['host:12a', null],
    ['a b', null],
    ['iperf3://', null],
    ['', null],
  ])('%j', (text, expected) => {
    expect(iperf.parseIperfTarget(text)).toEqual(expected);
  });
});

describe('iperf error categories', () => {
  it.each([
    ['invalid_target', 'invalid_target'],
    ['the server is busy running a test', 'busy'],
    ['unable to connect to server: Connection refused', 'refused'],
    ['connection timed out', 'timeout'],
    ['server stopped responding', 'timeout'],
    ['this test mode is not supported', 'unsupported'],
    ['cannot resolve host', 'dns'],
    ['busy and refused', 'busy'],
    ['something else', 'failed'],
    ['', 'failed'],
  ])('%j is %s', (text, category) => {
    expect(iperf.errorCategory(text)).toBe(category);
  });
});

describe('speed-test error words', () => {
  it.each([
    [null, { state: 'idle' }, null],
    ['busy', { state: 'idle' }, 'tools.speedTest.errors.busy'],
    ['failed', { state: 'idle' }, 'tools.speedTest.errors.failed'],
    ['speedTestStart is not implemented in the Brask runtime yet', { state: 'idle' }, 'tools.speedTest.errors.failed'],
    [null, { state: 'error', error: 'blocked' }, 'tools.speedTest.errors.blocked'],
    [null, { state: 'error', error: 'unavailable' }, 'tools.speedTest.errors.unavailable'],
    [null, { state: 'error', error: 'timeout' }, 'tools.speedTest.errors.timeout'],
    [null, { state: 'error', error: 'client failure' }, 'tools.speedTest.errors.failed'],
    [null, { state: 'done', error: 'timeout' }, null],
  ])('start %j, status %j', (startError, status, key) => {
    expect(speed.errorKey(startError, status)).toBe(key);
  });
});

describe('formats', () => {
  it.each([
    [95_000_000, '95.0 Mbps'],
    [150_000_000, '150 Mbps'],
    [1_250_000_000, '1.25 Gbps'],
    [800_000, '800 Kbps'],
    [1_000_000, '1.0 Mbps'],
    [0, '--'],
    [undefined, '--'],
  ])('rate %j is %s', (bps, text) => {
    expect(throughput.formatRate(bps)).toBe(text);
  });

  it('shows "--" Mbps as the main figure until a value exists', () => {
    expect(speed.mainFigure({ state: 'idle', download: 5e6 })).toEqual({ value: '--', unit: 'Mbps' });
    expect(speed.mainFigure({ state: 'running', speed: 95e6 })).toEqual({ value: '95.0', unit: 'Mbps' });
    expect(speed.mainFigure({ state: 'done', download: 1.25e9 })).toEqual({ value: '1.25', unit: 'Gbps' });
  });

  it.each([
    [5_242_880, '5.0 MB'],
    [1_073_741_824, '1.00 GB'],
    [2048, '2 KB'],
    [0, '--'],
  ])('data %j is %s', (bytes, text) => {
    expect(speed.formatData(bytes)).toBe(text);
  });

  it.each([
    [12.34, '12.3 ms'],
    [150.4, '150 ms'],
    [0, '--'],
  ])('milliseconds %j are %s', (ms, text) => {
    expect(speed.formatMs(ms)).toBe(text);
  });

  it.each([
    [5_242_880, '5.0 MB'],
    [3 * 1_073_741_824, '3.00 GB'],
    [0, '0 KB'],
  ])('transferred %j is %s', (bytes, text) => {
    expect(throughput.sizeText(bytes)).toBe(text);
  });
});

describe('stored settings', () => {
  it.each([
    [null, { provider: 'cloudflare', duration: 10, streams: 6 }],
    ['{not json', { provider: 'cloudflare', duration: 10, streams: 6 }],
    ['{"provider":"x","duration":20,"streams":6}', { provider: 'cloudflare', duration: 10, streams: 6 }],
    ['{"provider":"apple","duration":"5","streams":16}', { provider: 'apple', duration: 10, streams: 16 }],
    ['[1]', { provider: 'cloudflare', duration: 10, streams: 6 }],
  ])('speed test %j', (text, expected) => {
    expect(speed.readSettings(text)).toEqual(expected);
  });

  it.each([
    [null, iperf.DEFAULT_SETTINGS],
    ['nope', iperf.DEFAULT_SETTINGS],
    ['{"duration":15}', { ...iperf.DEFAULT_SETTINGS, duration: 10 }],
    [
      '{"target":"h:1","reverse":true,"duration":60,"parallel":16,"server":false}',
      { target: 'h:1', reverse: true, duration: 60, parallel: 16, server: false },
    ],
    [
      '{"target":5,"reverse":"true","parallel":3,"server":0}',
      { target: '', reverse: false, duration: 10, parallel: 1, server: true },
    ],
  ])('iperf %j', (text, expected) => {
    expect(iperf.readSettings(text)).toEqual(expected);
  });
});

describe('speed-test history', () => {
  const finished = (at: number) => ({ state: 'done', startedAt: at, provider: 'apple', direct: true, download: 9, upload: 8 });

  it('adds a finished test once, newest first, and keeps twenty', () => {
    let history: speed.SpeedHistoryEntry[] = [];
    for (let at = 1; at <= 21; at++) history = speed.withFinishedTest(history, finished(at)) ?? history;
    expect(history).toHaveLength(20);
    expect(history[0]).toEqual({ at: 21, provider: 'apple', direct: true, download: 9, upload: 8, latency: 0, jitter: 0 });
    expect(history[19].at).toBe(2);
    expect(speed.withFinishedTest(history, finished(21))).toBeNull();
    expect(speed.withFinishedTest(history, { state: 'running', startedAt: 30 })).toBeNull();
    expect(speed.withFinishedTest([], { state: 'done' })).toBeNull();
  });

  it('fills what a status lacks', () => {
    expect(speed.historyEntry({ startedAt: 5, direct: 'yes' })).toEqual({
      at: 5,
      provider: 'cloudflare',
      direct: false,
      download: 0,
      upload: 0,
      latency: 0,
      jitter: 0,
    });
  });

  it.each([
    ['{"a":1}', 0],
    ['oops', 0],
    [JSON.stringify(Array.from({ length: 25 }, (_, i) => ({ at: i }))), 20],
  ])('reads %j as %i entries', (text, count) => {
    expect(speed.readHistory(text)).toHaveLength(count);
  });
});

describe('devices', () => {
  it.each([
    [{ address: '10.0.0.2', port: 5201, hostName: ' qv-b ', name: 'Quorvi · other' }, 'qv-b'],
    [{ address: '10.0.0.2', port: 5201, hostName: '  ', name: 'Quorvi · laptop ' }, 'laptop'],
    [{ address: '10.0.0.2', port: 5201, hostName: null, name: 'Quorvi · ' }, '10.0.0.2'],
  ])('%j is named %s', (device, name) => {
    expect(iperf.displayName(device)).toBe(name);
  });

  it.each([
    [{ deviceType: 'phone', platform: 'x' }, true, { key: 'tools.iperf.deviceType.mobile' }],
    [{ deviceType: 'tablet', platform: 'android' }, true, { text: 'Android Tablet' }],
    [{ deviceType: 'tablet', platform: 'iOS' }, true, { text: 'iPadOS' }],
    [{ deviceType: 'unknown', platform: 'ios' }, true, { text: 'iOS' }],
    [{ deviceType: 'desktop', platform: 'android' }, false, { text: 'Android' }],
    [{ deviceType: 'desktop', platform: 'Linux' }, false, { text: 'Linux' }],
    [{ deviceType: 'desktop', platform: 'windows' }, false, { text: 'Windows' }],
    [{ deviceType: 'desktop', platform: 'macos' }, false, { text: 'macOS' }],
    [{ deviceType: 'desktop', platform: 'beos' }, false, { key: 'tools.iperf.deviceType.desktop' }],
  ])('%j: mobile %s, label %j', (d, mobile, label) => {
    const device = { address: 'a', port: 1, ...d };
    expect(iperf.isMobile(device)).toBe(mobile);
    expect(iperf.platformLabel(device)).toEqual(label);
  });

  it('writes addresses and picked targets', () => {
    expect(iperf.addressText('10.77.0.2', 5201)).toBe('10.77.0.2:5201');
    expect(iperf.addressText('fe80::1', 5202)).toBe('[fe80::1]:5202');
    expect(iperf.deviceTarget({ address: '10.77.0.2', port: 5201 })).toBe('10.77.0.2');
    expect(iperf.deviceTarget({ address: '10.77.0.2', port: 5202 })).toBe('10.77.0.2:5202');
    expect(iperf.deviceTarget({ address: 'fe80::1', port: 5202 })).toBe('[fe80::1]:5202');
    expect(iperf.serverAddressText({ running: true, addresses: [], port: 5201 })).toBe('0.0.0.0:5201');
    expect(iperf.serverAddressText({ running: true, addresses: ['10.77.0.1', 'fe80::1'] })).toBe(
      '10.77.0.1:5201, [fe80::1]:5201',
    );
  });
});

describe('shown record', () => {
  const client = { state: 'done', updatedAt: 100, reverse: false, host: '10.77.0.2', duration: 5, result: { receiverBitsPerSecond: 9e8 } };

  it('shows a later peer test only while this device is not testing', () => {
    const peer = { state: 'running', updatedAt: 200, peer: '10.77.0.2', peerSends: true, intervals: [{ end: 2.7, bitsPerSecond: 5e6 }], duration: 3 };
    const shown = iperf.shownRecord(client, peer);
    expect([shown.showingPeer, shown.rate, shown.elapsed, shown.active]).toEqual([true, 5e6, 2, true]);
    expect(iperf.statusLine(shown)).toEqual({ key: 'tools.iperf.status.peerRunning', values: { peer: '10.77.0.2' }, direction: 'download' });
    expect(iperf.shownRecord({ ...client, state: 'running' }, peer).showingPeer).toBe(false);
    expect(iperf.shownRecord(client, { ...peer, updatedAt: 100 }).showingPeer).toBe(false);
    expect(iperf.shownRecord(client, { state: 'idle', updatedAt: 300 }).showingPeer).toBe(false);
  });

  it('tells the client state', () => {
    const done = iperf.shownRecord(client, { state: 'idle' });
    expect(done.rate).toBe(9e8);
    expect(iperf.statusLine(done)).toEqual({ key: 'tools.iperf.status.done', values: { target: '10.77.0.2' }, direction: 'upload' });
    const running = iperf.shownRecord(
      { state: 'running', label: 'qv-b', reverse: true, duration: 5, intervals: [{ end: 9.2, bitsPerSecond: 1 }] },
      { state: 'idle' },
    );
    expect(iperf.statusLine(running)).toEqual({
      key: 'tools.iperf.status.running',
      values: { target: 'qv-b', elapsed: 5, total: 5 },
      direction: 'download',
    });
    expect(iperf.statusLine(iperf.shownRecord({ state: 'weird' }, { state: 'idle' })).key).toBe('tools.iperf.status.idle');
  });
});

describe('charts', () => {
  it('draws the speed chart against the top of both series', () => {
    const top = speed.chartTop([0, 100], [50]);
    expect(top).toBeCloseTo(115);
    expect(throughput.linePath([0, 100], top)).toBe('M0,118.0 C300.0,118.0 300.0,17.1 600.0,17.1');
    expect(throughput.linePath([5], speed.chartTop([5]))).toBe('M0,17.1 C300.0,17.1 300.0,17.1 600.0,17.1');
    expect(throughput.linePath([], top)).toBe('');
    expect(speed.chartTop([], [])).toBe(1);
    expect(throughput.areaPath('M0,1.0')).toBe('M0,1.0 L600,120 L0,120 Z');
    expect(throughput.areaPath('')).toBe('');
  });

  it('draws the rate curve, a single value as a flat line', () => {
    expect(iperf.curvePaths([])).toEqual({ line: '', area: '' });
    const one = iperf.curvePaths([10]);
    expect(one.line).toBe('M0,17.1 C300.0,17.1 300.0,17.1 600.0,17.1');
    const three = iperf.curvePaths([0, 0.5, 0]);
    // top is 1.15 at least: small values stay low
    expect(three.line).toBe('M0,118.0 C150.0,118.0 150.0,67.6 300.0,67.6 C450.0,67.6 450.0,118.0 600.0,118.0');
    expect(three.area.endsWith(' L600,120 L0,120 Z')).toBe(true);
  });
});

describe('phase stepper', () => {
  it.each([
    [{ state: 'idle' }, ['pending', 'pending', 'pending', 'pending']],
    [{ state: 'running', phase: 'connecting' }, ['pending', 'pending', 'pending', 'pending']],
    [{ state: 'running', phase: 'download' }, ['complete', 'current', 'pending', 'pending']],
    [{ state: 'done', phase: 'done' }, ['complete', 'complete', 'complete', 'complete']],
    [{ state: 'error', phase: 'upload' }, ['complete', 'complete', 'pending', 'pending']],
  ])('%j', (status, states) => {
    expect(speed.stepStates(status)).toEqual(states);
  });

  it('names the state and the outbound', () => {
    expect(speed.stateLineKey({ state: 'running' })).toBe('tools.speedTest.phase.connecting');
    expect(speed.stateLineKey({ state: 'running', phase: 'upload' })).toBe('tools.speedTest.phase.upload');
    expect(speed.stateLineKey({ state: 'cancelled' })).toBe('tools.speedTest.status.cancelled');
    expect(speed.serverLine({ server: { name: 'LHR', location: '', country: 'GB' } })).toBe('LHR · GB');
    expect(speed.usesProxy({ state: 'done', direct: false }, false)).toBe(true);
    expect(speed.usesProxy({ state: 'running', direct: true }, true)).toBe(false);
    expect(speed.usesProxy({ state: 'idle' }, true)).toBe(true);
  });
});

describe('server switch', () => {
  const deferred = () => {
    let resolve!: (v: unknown) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('ignores an answer that arrives after the switch moved again', async () => {
    const starts: ReturnType<typeof deferred>[] = [];
    const log: string[] = [];
    const sw = iperf.createServerSwitch({
      start: () => {
        const d = deferred();
        starts.push(d);
        return d.promise;
      },
      stop: async () => log.push('stop'),
      refresh: () => log.push('refresh'),
      setFailed: (f) => log.push(`failed:${f}`),
    });
    sw.apply(true);
    sw.apply(false);
    starts[0].resolve({ success: false });
    await flush();
    expect(log).toEqual(['stop', 'refresh']);

    sw.apply(true);
    starts[1].resolve({ success: true });
    await flush();
    expect(log.slice(2)).toEqual(['failed:false', 'refresh']);

    sw.apply(true);
    starts[2].reject('port in use');
    await flush();
    expect(log.slice(4)).toEqual(['failed:true']);

    sw.apply(true);
    sw.close();
    starts[3].resolve({ success: false });
    await flush();
    expect(log).toHaveLength(5);
  });
});

describe('texts', () => {
  it('hold the same keys in both languages and reach the dictionaries', () => {
    expect(dictionaryKeys(throughputZhCN).sort()).toEqual(dictionaryKeys(throughputEnUS).sort());
    expect(i18n.t('tools.iperf.errors.refused', { lng: 'en-US' })).toBe(
      'Connection refused. The peer has no iperf3 server running.',
    );
    expect(i18n.t('tools.speedTest.title', { lng: 'zh-CN' })).toBe('网速测试');
  });
});
