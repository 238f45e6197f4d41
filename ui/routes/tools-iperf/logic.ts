// What the LAN throughput page computes, apart from drawing: stored settings, the target
// parser, error categories, device labels, the shown record, the rate curve and the test
// server's switch.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { areaPath, isObject, linePath, num, storedRecord } from '../../lib/throughput';

export const SETTINGS_KEY = 'quorvi.iperf';
export const DEFAULT_PORT = 5201;
export const DURATIONS = [5, 10, 20, 30, 60] as const;
export const PARALLEL = [1, 2, 4, 8, 16] as const;

export interface IperfSettings {
  target: string;
  reverse: boolean;
  duration: number;
  parallel: number;
  server: boolean;
}

export const DEFAULT_SETTINGS: IperfSettings = { target: '', reverse: false, duration: 10, parallel: 1, server: true };

export function readSettings(text: string | null | undefined): IperfSettings {
  const s = storedRecord(text);
  return {
    target: typeof s.target === 'string' ? s.target : DEFAULT_SETTINGS.target,
    reverse: s.reverse === true,
    duration: (DURATIONS as readonly unknown[]).includes(s.duration) ? (s.duration as number) : DEFAULT_SETTINGS.duration,
    parallel: (PARALLEL as readonly unknown[]).includes(s.parallel) ? (s.parallel as number) : DEFAULT_SETTINGS.parallel,
    server: s.server !== false,
  };
}

export interface IperfTarget {
  host: string;
  port: number;
}

function portOf(text: string): number | null {
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address, optionally written
// as an iperf3:// address; null for anything else.
export function parseIperfTarget(input: string): IperfTarget | null {
  let text = String(input ?? '').trim();
  if (text.startsWith('iperf3://')) text = text.slice('iperf3://'.length);
  text = text.replace(/\/+$/, '');
  if (!text || /\s/.test(text)) return null;
  let host: string;
  let portText: string | null = null;
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 2) return null;
    host = text.slice(1, close);
    const rest = text.slice(close + 1);
    if (rest) {
      if (!rest.startsWith(':')) return null;
      portText = rest.slice(1);
    }
  } else {
    const colons = text.split(':').length - 1;
    if (colons === 1) {
      const at = text.indexOf(':');
      host = text.slice(0, at);
      portText = text.slice(at + 1);
    } else {
      host = text;
    }
  }
  const port = portText === null ? DEFAULT_PORT : portOf(portText);
  if (!host || port === null) return null;
  return { host, port };
}

export type ErrorCategory = 'invalid_target' | 'busy' | 'refused' | 'timeout' | 'unsupported' | 'dns' | 'failed';

export function errorCategory(text: string): ErrorCategory {
  if (text === 'invalid_target') return 'invalid_target';
  if (text.includes('busy')) return 'busy';
  if (text.includes('refused')) return 'refused';
  if (text.includes('timed out') || text.includes('stopped responding')) return 'timeout';
  if (text.includes('not supported')) return 'unsupported';
  if (text.includes('resolve')) return 'dns';
  return 'failed';
}

// ---- devices

export interface Device {
  id?: string;
  address: string;
  port: number;
  name?: string;
  hostName?: string | null;
  deviceType?: string;
  platform?: string;
  busy?: boolean;
}

export function displayName(device: Device): string {
  const host = typeof device.hostName === 'string' ? device.hostName.trim() : '';
  if (host) return host;
  const name = typeof device.name === 'string' ? device.name.replace(/^Quorvi · /, '').trim() : '';
  return name || device.address;
}

export function isMobile(device: Device): boolean {
  const type = device.deviceType;
  const platform = String(device.platform ?? '').toLowerCase();
  return type === 'phone' || type === 'tablet' || (type !== 'desktop' && (platform === 'android' || platform === 'ios'));
}

// A fixed platform name, or the key of the generic text.
export function platformLabel(device: Device): { text: string } | { key: string } {
  const tablet = device.deviceType === 'tablet';
  switch (String(device.platform ?? '').toLowerCase()) {
    case 'windows':
      return { text: 'Windows' };
    case 'macos':
      return { text: 'macOS' };
    case 'linux':
      return { text: 'Linux' };
    case 'android':
      return { text: tablet ? 'Android Tablet' : 'Android' };
    case 'ios':
      return { text: tablet ? 'iPadOS' : 'iOS' };
    default:
      return { key: isMobile(device) ? 'tools.iperf.deviceType.mobile' : 'tools.iperf.deviceType.desktop' };
  }
}

export function addressText(address: string, port: number): string {
  return address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
}

// What picking a device writes into the target field.
export function deviceTarget(device: Device): string {
  const port = num(device.port) || DEFAULT_PORT;
  return port === DEFAULT_PORT ? device.address : addressText(device.address, port);
}

export function serverAddressText(server: Record<string, any>): string {
  const port = num(server.port) || DEFAULT_PORT;
  const list = Array.isArray(server.addresses) && server.addresses.length ? server.addresses : ['0.0.0.0'];
  return list.map((a: unknown) => addressText(String(a), port)).join(', ');
}

// ---- the shown record

export interface Shown {
  testing: boolean;
  showingPeer: boolean;
  record: Record<string, any>;
  intervals: Array<Record<string, any>>;
  result: Record<string, any> | null;
  rate: number;
  elapsed: number;
  active: boolean;
}

export function shownRecord(client: Record<string, any>, peer: Record<string, any>): Shown {
  const testing = client.state === 'connecting' || client.state === 'running';
  const showingPeer = !testing && peer.state !== 'idle' && num(peer.updatedAt) > num(client.updatedAt);
  const record = showingPeer ? peer : client;
  const intervals = Array.isArray(record.intervals) ? record.intervals : [];
  const result = isObject(record.result) ? record.result : null;
  const last = intervals.length ? intervals[intervals.length - 1] : null;
  const rate = record.state === 'done' && result ? num(result.receiverBitsPerSecond) : num(last?.bitsPerSecond);
  const elapsed = Math.min(Math.floor(num(last?.end)), num(record.duration));
  return {
    testing,
    showingPeer,
    record,
    intervals,
    result,
    rate,
    elapsed,
    active: showingPeer ? peer.state === 'running' : testing,
  };
}

// The status line as a key and its values (the direction is a key of its own).
export function statusLine(shown: Shown): { key: string; values: Record<string, unknown>; direction?: string } {
  const r = shown.record;
  if (shown.showingPeer) {
    const direction = r.peerSends === true ? 'download' : 'upload';
    const peer = String(r.peer ?? '');
    if (r.state === 'running') return { key: 'tools.iperf.status.peerRunning', values: { peer }, direction };
    if (r.state === 'done') return { key: 'tools.iperf.status.peerDone', values: { peer }, direction };
    return { key: 'tools.iperf.status.peerFailed', values: { peer, error: String(r.error ?? '') } };
  }
  const direction = r.reverse === true ? 'download' : 'upload';
  const target = (typeof r.label === 'string' && r.label) || (typeof r.host === 'string' && r.host) || '';
  switch (r.state) {
    case 'connecting':
      return { key: 'tools.iperf.status.connecting', values: { target } };
    case 'running':
      return {
        key: 'tools.iperf.status.running',
        values: { target, elapsed: shown.elapsed, total: num(r.duration) },
        direction,
      };
    case 'done':
      return { key: 'tools.iperf.status.done', values: { target }, direction };
    case 'cancelled':
      return { key: 'tools.iperf.status.cancelled', values: {} };
    case 'error':
      return { key: 'tools.iperf.status.failed', values: {} };
    default:
      return { key: 'tools.iperf.status.idle', values: {} };
  }
}

// ---- rate curve

// The chart tops out at 1.15 times the highest value (taken as at least 1).
export function curvePaths(values: number[]): { line: string; area: string } {
  if (values.length === 0) return { line: '', area: '' };
  const line = linePath(values, 1.15 * Math.max(1, ...values.map(num)));
  return { line, area: areaPath(line) };
}

// ---- calls

export interface ServerSwitchDeps {
  start: () => Promise<unknown>;
  stop: () => Promise<unknown>;
  refresh: () => void;
  setFailed: (failed: boolean) => void;
}

// The test server follows the switch; an answer that arrives after the switch moved
// again (or after the page closed) is ignored.
export function createServerSwitch(deps: ServerSwitchDeps) {
  let generation = 0;
  return {
    apply(on: boolean) {
      const mine = ++generation;
      if (on) {
        deps.start().then(
          (reply) => {
            if (mine !== generation) return;
            deps.setFailed(!(isObject(reply) && reply.success === true));
            deps.refresh();
          },
          () => {
            if (mine === generation) deps.setFailed(true);
          },
        );
      } else {
        deps
          .stop()
          .catch(() => undefined)
          .then(() => {
            if (mine === generation) deps.refresh();
          });
      }
    },
    // Makes every pending answer void.
    close() {
      generation++;
    },
  };
}
