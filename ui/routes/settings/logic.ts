// Page logic of the settings page: reply reading, value rules and the texts derived
// from back-end records. No React here, so the rules can be tested on their own.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';

import { hslTriplet, parseHexColor } from '../../lib/theme';

// ---------------------------------------------------------------- errors and replies

// The text of a rejection or a thrown value: an Error's message, a plain string, or an
// object's `error` / `message` (the shapes the bridge and the back end use).
export function errorTextOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (isRecord(error)) {
    if (typeof error.error === 'string') return error.error;
    if (typeof error.message === 'string') return error.message;
    if (typeof error.statusText === 'string') return error.statusText;
    if (isRecord(error.data)) {
      if (typeof error.data.error === 'string') return error.data.error;
      if (typeof error.data.message === 'string') return error.data.message;
    }
  }
  return error == null ? '' : String(error);
}

export const RUNTIME_MISSING = 'Brask runtime is not available';
export const NOT_IMPLEMENTED = 'not implemented in the Brask runtime';

// The shown form of an error text: the runtime-missing text becomes the area's
// "unavailable" text, an empty one the area's unknown-error text.
export function shownError(text: string, unavailable: string, unknown: string, alsoNotImplemented = false): string {
  if (text.includes(RUNTIME_MISSING)) return unavailable;
  if (alsoNotImplemented && text.includes(NOT_IMPLEMENTED)) return unavailable;
  return text.trim() ? text : unknown;
}

// A reply counts as failed when it is a record with `success` false.
export function replyFailed(reply: unknown): boolean {
  return isRecord(reply) && reply.success === false;
}

export class CallFailure extends Error {
  constructor(
    message: string,
    readonly missing = false,
  ) {
    super(message);
  }
}

// Calls a bridge member and answers its reply; a missing member, a rejection or a
// reply with `success` false throws a CallFailure with the error text.
export async function callMember(api: any, name: string, ...args: unknown[]): Promise<any> {
  const member = api?.[name];
  if (typeof member !== 'function') throw new CallFailure('', true);
  let reply: any;
  try {
    reply = await member.apply(api, args);
  } catch (error) {
    throw new CallFailure(errorTextOf(error));
  }
  if (replyFailed(reply)) throw new CallFailure(typeof reply.error === 'string' ? reply.error : '');
  return reply;
}

// ---------------------------------------------------------------- general tab

export const ACCENT_PRESETS: ReadonlyArray<{ name: string; color: string }> = [
  { name: '经典蓝', color: '#3b82f6' },
  { name: '天空蓝', color: '#0ea5e9' },
  { name: '紫罗兰', color: '#8b5cf6' },
  { name: '粉红色', color: '#ec4899' },
  { name: '翡翠绿', color: '#10b981' },
  { name: '橙黄色', color: '#f59e0b' },
  { name: '红宝石', color: '#ef4444' },
  { name: '靛青色', color: '#6366f1' },
];

export const UA_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'Quorvi', label: 'Quorvi' },
  { value: 'Clash', label: 'settings.clashForWindows' },
  { value: 'Mihomo', label: 'settings.mihomo' },
  { value: 'MihomoParty', label: 'settings.clashMetaDefault' },
  { value: 'Chrome', label: 'settings.chromeBrowser' },
];

export const COLOR_FIELD = /^#[0-9A-Fa-f]{6}$/;

export function lightweightDelay(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n) || n === 0) return 60;
  return n;
}

// A typed delay: clamped to 10..600 whole seconds, an unreadable entry becoming 60.
export function clampDelay(text: string): number {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 60;
  return Math.min(600, Math.max(10, n));
}

export function autoUpdateValue(reply: unknown): boolean {
  return !(isRecord(reply) && reply.value === false);
}

// What the window-background selector shows for a stored mode.
export function shownAppearance(mode: unknown, advanced: boolean): { mode: string; store: boolean } {
  if (!advanced && (mode === 'dynamic' || mode === 'acrylic')) return { mode: 'solid', store: true };
  if (typeof mode === 'string' && mode) return { mode, store: false };
  return { mode: advanced ? 'dynamic' : 'solid', store: false };
}

export function backgroundFrom(config: unknown): { imagePath: string; opacity: number; blur: number } {
  const c = isRecord(config) ? config : {};
  const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  return {
    imagePath: typeof c.imagePath === 'string' ? c.imagePath : '',
    opacity: finite(c.opacity) ? c.opacity : 80,
    blur: finite(c.blur) ? c.blur : 0,
  };
}

export function fileNameOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || '';
}

// The colour's HSL triplet for the root's --primary and --ring, or null for a bad text.
export function accentTriplet(color: string): string | null {
  if (!COLOR_FIELD.test(color)) return null;
  const rgb = parseHexColor(color);
  return rgb ? hslTriplet(rgb) : null;
}

export function repositoryAddress(webBase: string): string {
  return `${webBase.replace(/\/+$/, '')}/Wexo318/Quorvi`;
}

// ---------------------------------------------------------------- kernel tab

export const CORE_TYPES = ['mihomo', 'mihomo-alpha', 'mihomo-smart'] as const;
export const CORE_TYPE_LABELS: Record<string, string> = {
  mihomo: 'core.stable',
  'mihomo-alpha': 'core.alpha',
  'mihomo-smart': 'core.smart',
  'mihomo-specific': 'core.specific',
};

export function normalizeCoreVersion(value: unknown): string {
  if (typeof value !== 'string') return '';
  const text = value.trim();
  return (text[0] === 'v' || text[0] === 'V' ? text.slice(1) : text).trim();
}

export interface InstalledCore {
  type: string;
  version?: string;
  path: string;
  size?: number;
  managed?: boolean;
  source?: string;
}

export function isManaged(core: InstalledCore): boolean {
  if (typeof core.managed === 'boolean') return core.managed;
  return core.source !== 'bundled';
}

export interface CurrentCore {
  coreType: string;
  specificVersion?: string;
}

// The current build: same type, and for a pinned build the same version as the current
// build's pinned version (else its version text).
export function isActiveCore(core: InstalledCore, current: CurrentCore | null, currentVersion: string): boolean {
  if (!current || core.type !== current.coreType) return false;
  if (core.type !== 'mihomo-specific') return true;
  const want = normalizeCoreVersion(current.specificVersion) || normalizeCoreVersion(currentVersion);
  return normalizeCoreVersion(core.version) === want;
}

export function isPinned(type: string, version: string): boolean {
  return type === 'mihomo' && normalizeCoreVersion(version) !== 'latest' && normalizeCoreVersion(version) !== '';
}

export function selectionIsCurrent(type: string, version: string, current: CurrentCore | null): boolean {
  if (!current) return false;
  if (isPinned(type, version)) {
    return (
      current.coreType === 'mihomo-specific' &&
      normalizeCoreVersion(current.specificVersion) === normalizeCoreVersion(version)
    );
  }
  if (type === 'mihomo') return current.coreType === 'mihomo';
  return current.coreType === type;
}

export function switchOffered(type: string, version: string, current: CurrentCore | null, installed: InstalledCore[]): boolean {
  if (selectionIsCurrent(type, version, current)) return false;
  if (isPinned(type, version)) {
    const v = normalizeCoreVersion(version);
    return installed.some((c) => c.type === 'mihomo-specific' && normalizeCoreVersion(c.version) === v);
  }
  return installed.some((c) => c.type === type);
}

export interface DeleteState {
  enabled: boolean;
  title: string;
}

export function deleteState(core: InstalledCore, active: boolean): DeleteState {
  if (active) return { enabled: false, title: 'core.activeCoreCannotDelete' };
  if (!isManaged(core)) return { enabled: false, title: 'core.bundledCoreCannotDelete' };
  return { enabled: true, title: 'core.delete' };
}

export function progressPhase(payload: unknown): string {
  if (isRecord(payload)) {
    if (typeof payload.phase === 'string' && payload.phase) return payload.phase;
    if (typeof payload.progress === 'number' && payload.progress >= 100) return 'extracting';
  }
  return 'downloading';
}

export const PHASE_LABELS: Record<string, { key: string; fallback: string }> = {
  downloading: { key: 'core.phaseDownloading', fallback: '下载' },
  verifying: { key: 'core.phaseVerifying', fallback: '校验中' },
  extracting: { key: 'core.phaseExtracting', fallback: '解压中' },
  switching: { key: 'core.phaseSwitching', fallback: '切换中' },
  'tun-sync': { key: 'core.phaseTunSync', fallback: '同步 TUN 内核' },
  restarting: { key: 'core.phaseRestarting', fallback: '重启内核' },
  starting: { key: 'core.phaseStarting', fallback: '启动内核' },
  'waiting-api': { key: 'core.phaseWaitingApi', fallback: '等待内核就绪' },
  done: { key: 'core.phaseDone', fallback: '完成' },
  error: { key: 'core.phaseError', fallback: '出错' },
};

export function phaseLabelKey(phase: string): string {
  return (PHASE_LABELS[phase] ?? PHASE_LABELS.downloading).key;
}

export const SLOW_HINT_MS = 30000;

// Tracks how long the progress has been in one non-downloading phase.
export class SlowHint {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private phase = '';
  constructor(private readonly show: (on: boolean) => void) {}
  update(phase: string) {
    if (phase === this.phase) return;
    this.phase = phase;
    this.stop();
    this.show(false);
    if (phase !== 'downloading') this.timer = setTimeout(() => this.show(true), SLOW_HINT_MS);
  }
  stop() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
  reset() {
    this.stop();
    this.phase = '';
    this.show(false);
  }
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];
export function coreBytes(n: unknown): string {
  const value = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (value <= 0) return '0 B';
  const index = Math.min(BYTE_UNITS.length - 1, Math.floor(Math.log(value) / Math.log(1024)));
  return `${(Math.round((value / Math.pow(1024, index)) * 100) / 100).toFixed(2).replace(/\.?0+$/, '')} ${BYTE_UNITS[index]}`;
}

export type RuntimeBadge = 'core.controllerReady' | 'core.modeNotRunning' | 'core.controllerUnavailable';
export function runtimeBadge(state: any): RuntimeBadge {
  const mode = isRecord(state) && typeof state.runningMode === 'string' ? state.runningMode : 'notRunning';
  if (mode === 'notRunning') return 'core.modeNotRunning';
  return state.controllerAvailable === true ? 'core.controllerReady' : 'core.controllerUnavailable';
}

// ---------------------------------------------------------------- override tab

export function readInteger(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? fallback : n;
}

export const dropBlankLines = (text: string) => text.split('\n').filter((line) => line.trim() !== '');

export interface HostEntry {
  domain: string;
  value: string | string[];
}

export function hostsFromObject(hosts: unknown): HostEntry[] {
  if (!isRecord(hosts)) return [];
  return Object.entries(hosts).map(([domain, value]) => ({
    domain,
    value: Array.isArray(value) ? value.map(String) : String(value ?? ''),
  }));
}

export function hostsToText(hosts: HostEntry[]): string {
  return hosts.map((h) => `${h.domain}=${Array.isArray(h.value) ? h.value.join(',') : h.value}`).join('\n');
}

export function hostsFromText(text: string): HostEntry[] {
  const out: HostEntry[] = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    const parts = line.split('=');
    if (parts.length < 2) continue;
    const domain = parts[0].trim();
    const raw = parts[1];
    const value = raw.includes(',') ? raw.split(',').map((p) => p.trim()).filter(Boolean) : raw.trim();
    if (!domain || (Array.isArray(value) ? value.length === 0 : !value)) continue;
    out.push({ domain, value });
  }
  return out;
}

export function splitPorts(text: string): string[] {
  return text
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
}

export const DNS_LISTS = ['default-nameserver', 'nameserver', 'proxy-server-nameserver', 'direct-nameserver', 'fake-ip-filter'];

export function dnsForSave(dns: Record<string, any>, overrideEnabled: boolean): Record<string, any> {
  const copy: Record<string, any> = { ...dns };
  for (const key of DNS_LISTS) {
    if (Array.isArray(copy[key])) copy[key] = copy[key].filter((line: unknown) => String(line ?? '').trim() !== '');
  }
  if (overrideEnabled && copy.enable === undefined) copy.enable = true;
  return copy;
}

export function overrideFlagOf(reply: unknown): boolean {
  return isRecord(reply) && reply.dnsOverrideEnabled === true;
}

export interface OverrideState {
  kernel: Record<string, any>;
  dns: Record<string, any>;
  overrideEnabled: boolean;
  hosts: HostEntry[];
  sniffer: Record<string, any>;
  loadErrors: string[];
}

export type SaveOutcome = { ok: true; restarted: boolean[] } | { ok: false; error: string; blocked?: boolean };

// The save sequence: kernel, DNS, hosts (only with the override and use-hosts on),
// sniffer. Stops at the first failure; steps already done stay saved.
export async function saveOverrides(
  api: any,
  state: OverrideState,
  texts: { failed: (step: string) => string; unavailable: string; blocked: string; text: (e: CallFailure) => string },
): Promise<SaveOutcome> {
  if (state.loadErrors.length) return { ok: false, blocked: true, error: `${texts.blocked}\n${state.loadErrors.join('\n')}` };
  const restarted: boolean[] = [];
  const steps: Array<[string, string, unknown[]]> = [
    ['kernelConfigSaveFailed', 'saveKernelConfig', [state.kernel]],
    ['dnsConfigSaveFailed', 'saveDnsConfig', [dnsForSave(state.dns, state.overrideEnabled), { overrideEnabled: state.overrideEnabled }]],
  ];
  if (state.overrideEnabled && state.dns['use-hosts'] === true) steps.push(['hostsConfigSaveFailed', 'saveHostsConfig', [state.hosts]]);
  steps.push(['snifferConfigSaveFailed', 'saveSnifferConfig', [state.sniffer]]);
  // Each save would restart a running core: every one but the last only stores, and the
  // last applies them all with one restart.
  for (const [index, [failure, method, given]] of steps.entries()) {
    const last = index === steps.length - 1;
    const args = last ? given : deferApply(given);
    try {
      const reply = await callMember(api, method, ...args);
      if (!isRecord(reply) || reply.success !== true) throw new CallFailure(isRecord(reply) && typeof reply.error === 'string' ? reply.error : '');
      if (last && typeof reply.restarted === 'boolean') restarted.push(reply.restarted);
    } catch (error) {
      const f = error instanceof CallFailure ? error : new CallFailure(errorTextOf(error));
      if (f.missing) return { ok: false, error: texts.unavailable };
      return { ok: false, error: `${texts.failed(failure)}: ${texts.text(f)}` };
    }
  }
  return { ok: true, restarted };
}

// The arguments of a save with applying left to a later one: the options object after
// the section gets `apply` false (the DNS save already has one).
function deferApply(args: unknown[]): unknown[] {
  const [section, options] = args;
  return [section, { ...(isRecord(options) ? options : {}), apply: false }];
}

export function saveMessageKey(restarted: boolean[]): string {
  return restarted.some((r) => r === false) ? 'overrideSettings.allConfigSavedManualRestart' : 'overrideSettings.allConfigSaved';
}

// ---------------------------------------------------------------- TUN tab

export interface TunConfig {
  device: string;
  stack: string;
  autoRoute: boolean;
  autoRedirect: boolean;
  autoDetectInterface: boolean;
  dnsHijack: string[];
  strictRoute: boolean;
  routeExcludeAddress: string[];
  mtu: number;
  autoSetDNS: boolean;
}

export const DEFAULT_TUN: TunConfig = {
  device: 'mihomo',
  stack: 'system',
  autoRoute: true,
  autoRedirect: false,
  autoDetectInterface: true,
  dnsHijack: ['any:53'],
  strictRoute: false,
  routeExcludeAddress: [],
  mtu: 1500,
  autoSetDNS: false,
};

export const readMtu = (text: string) => readInteger(text, 1500);
export const splitHijack = splitPorts;

// Editing one exclude-address row: an emptied text removes the row.
export function editExclude(list: string[], index: number, text: string): string[] {
  if (text === '') return list.filter((_, i) => i !== index);
  return list.map((item, i) => (i === index ? text : item));
}

export type Permission = 'unknown' | 'granted' | 'not_granted';
export function permissionOf(reply: unknown): Permission {
  if (!isRecord(reply) || reply.success === false || typeof reply.hasPermission !== 'boolean') return 'unknown';
  return reply.hasPermission ? 'granted' : 'not_granted';
}

// ---------------------------------------------------------------- backup tab

export const backupKind = (full: boolean) => (full ? 'FULL_BACKUP' : 'CONFIG_ONLY');

export function restoreTextKey(reply: unknown): string {
  const r = isRecord(reply) ? reply : {};
  const reload = isRecord(r.runtimeReload) ? r.runtimeReload : {};
  if (reload.reloaded === true) return 'backup.restoreSuccessReloaded';
  if (r.activeConfig && reload.skipped === true) return 'backup.restoreSuccessPending';
  return 'backup.restoreSuccess';
}

export function isCancelled(reply: unknown, errorText = ''): boolean {
  if (errorText === '用户取消') return true;
  return isRecord(reply) && (reply.canceled === true || reply.error === '用户取消');
}

export function backupMegabytes(size: unknown): string {
  const n = typeof size === 'number' && Number.isFinite(size) ? size : 0;
  return `${(n / 1024 / 1024).toFixed(2)} MB`;
}

export function webdavComplete(form: { uri?: string; username?: string; password?: string }): boolean {
  return !!(form.uri && form.username && form.password);
}

export function isPhone(device: any): boolean {
  if (!isRecord(device)) return false;
  const type = typeof device.deviceType === 'string' ? device.deviceType.toLowerCase() : '';
  const platform = typeof device.platform === 'string' ? device.platform.toLowerCase() : '';
  if (type === 'phone' || type === 'tablet') return true;
  if (type !== 'desktop' && (platform === 'android' || platform === 'ios')) return true;
  if (['windows', 'macos', 'linux'].includes(platform)) return false;
  return /android|iphone|ipad|phone|mobile/i.test(typeof device.name === 'string' ? device.name : '');
}

export function pressKey(code: string, key: string): string {
  if (key === 'clear') return '';
  if (key === 'delete') return code.slice(0, -1);
  if (/^[0-9]$/.test(key) && code.length < 6) return code + key;
  return code;
}

export function receiverCode(receiver: { pairingCode?: string } | null, status: unknown): string {
  if (isRecord(status) && typeof status.pairingCode === 'string' && status.pairingCode) return status.pairingCode;
  return receiver?.pairingCode ?? '';
}

export function codeGroups(code: string): [string, string] {
  return [code.slice(0, 3), code.slice(3, 6)];
}
