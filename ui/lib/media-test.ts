// The service reachability test without React: the service list, one panel run, the
// badges, the report, and the headline store that the dashboard's media card shows.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useSyncExternalStore } from 'react';
import { bridge, isRecord, onBridge } from './bridge';
import { endpoint, type EndpointName } from './endpoints';
import { translateMessage } from './i18n';

// ---------------------------------------------------------------- services

export const MEDIA_SERVICE_GROUPS = ['热门国际', '北美', '英国', '亚洲', '欧洲', '日本', '港台', 'AI服务'] as const;
export type MediaServiceGroup = (typeof MEDIA_SERVICE_GROUPS)[number];
export const ALL_GROUPS = '全部';
export type MediaFilter = MediaServiceGroup | typeof ALL_GROUPS;

interface ServiceDefinition {
  name: string;
  group: MediaServiceGroup;
  address: EndpointName;
}

const S = (name: string, group: MediaServiceGroup, address: EndpointName): ServiceDefinition => ({ name, group, address });

export const MEDIA_SERVICES: readonly ServiceDefinition[] = Object.freeze([
  S('Netflix', '热门国际', 'mediaCheckNetflix'),
  S('Disney+', '热门国际', 'mediaCheckDisneyPlus'),
  S('YouTube Premium', '热门国际', 'mediaCheckYoutubePremium'),
  S('HBO Max', '热门国际', 'mediaCheckHboMax'),
  S('Amazon Prime Video', '热门国际', 'mediaCheckPrimeVideo'),
  S('Hulu', '北美', 'mediaCheckHulu'),
  S('Paramount+', '北美', 'mediaCheckParamountPlus'),
  S('BBC iPlayer', '英国', 'mediaCheckBbcIplayer'),
  S('ITV', '英国', 'mediaCheckItv'),
  S('Channel 4', '英国', 'mediaCheckChannel4'),
  S('BritBox', '英国', 'mediaCheckBritbox'),
  S('ChatGPT', 'AI服务', 'mediaCheckChatgpt'),
  S('Meta AI', 'AI服务', 'mediaCheckMetaAi'),
  S('Bing区域', 'AI服务', 'mediaCheckBing'),
  S('TVB Anywhere+', '亚洲', 'mediaCheckTvbAnywhere'),
  S('Viu', '亚洲', 'mediaCheckViu'),
  S('U-NEXT', '日本', 'mediaCheckUnext'),
  S('WOWOW', '日本', 'mediaCheckWowow'),
  S('AbemaTV', '日本', 'mediaCheckAbema'),
  S('Niconico', '日本', 'mediaCheckNiconico'),
  S('Peacock TV', '北美', 'mediaCheckPeacock'),
  S('Hotstar', '亚洲', 'mediaCheckHotstar'),
  S('Viaplay', '欧洲', 'mediaCheckViaplay'),
  S('Dazn', '欧洲', 'mediaCheckDazn'),
  S('Showmax', '欧洲', 'mediaCheckShowmax'),
  S('KKTV', '港台', 'mediaCheckKktv'),
  S('Hami Video', '港台', 'mediaCheckHamiVideo'),
  S('myTVSuper', '港台', 'mediaCheckMytvsuper'),
  S('Bilibili港澳台', '港台', 'mediaCheckBilibili'),
  S('Bilibili台湾', '港台', 'mediaCheckBilibili'),
]);

export type PanelStatus = 'idle' | 'checking' | 'success' | 'partial' | 'error' | 'timeout';

export interface MediaServiceResult {
  name: string;
  checkUrl: string;
  status: PanelStatus;
  message: string;
  region?: string;
  checkTime?: number;
  dnsStatus?: { resolved: boolean };
  logContent: string;
  fullSupport: boolean;
}

export function initialResults(): MediaServiceResult[] {
  return MEDIA_SERVICES.map((s) => ({
    name: s.name,
    checkUrl: endpoint(s.address),
    status: 'idle',
    message: '',
    logContent: '',
    fullSupport: false,
  }));
}

export function servicesOf(filter: string): string[] {
  return MEDIA_SERVICES.filter((s) => filter === ALL_GROUPS || s.group === filter).map((s) => s.name);
}

// ---------------------------------------------------------------- one panel run

export const UNAVAILABLE_MESSAGE = '媒体检测 API 不可用，请在 Quorvi 桌面端中使用此功能';
const UNAVAILABLE_MARKS = ['Brask runtime is not available', 'not implemented in the Brask runtime', 'not available', 'API不可用'];

export function isRuntimeUnavailable(text: string): boolean {
  return UNAVAILABLE_MARKS.some((mark) => text.includes(mark));
}

// The text of a failure: an Error's message, a text, or an object's `error` or `message`.
export function failureText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  if (isRecord(error)) {
    if (typeof error.error === 'string' && error.error) return error.error;
    if (typeof error.message === 'string' && error.message) return error.message;
  }
  return translateMessage('未知错误');
}

class ReplyFailure extends Error {}

// A reply as the panel accepts it; anything else throws the failure's text.
function checkedReply(reply: unknown): Record<string, any> {
  if (reply === null || reply === undefined || reply === '') throw new ReplyFailure(translateMessage('API返回空结果'));
  if (!isRecord(reply)) throw new ReplyFailure(translateMessage('API返回格式异常'));
  if (reply.success === false) {
    const text =
      (typeof reply.error === 'string' && reply.error) ||
      (typeof reply.message === 'string' && reply.message) ||
      translateMessage('API返回失败');
    throw new ReplyFailure(text);
  }
  if (typeof reply.available !== 'boolean') throw new ReplyFailure(translateMessage('API返回格式异常'));
  return reply;
}

export interface PanelRunDeps {
  // The bridge member, or null when the bridge lacks it.
  test: ((name: string, address: string) => Promise<unknown>) | null;
  node: string;
  sleep: (ms: number) => Promise<void>;
  toast: (type: 'success' | 'warning' | 'error', message: string) => void;
  // Every intermediate state, for the view.
  update: (results: MediaServiceResult[], progress: number) => void;
}

export interface PanelRunOutcome {
  results: MediaServiceResult[];
  aborted: boolean;
  reportAllowed: boolean;
}

export async function runPanel(
  start: MediaServiceResult[],
  filter: string,
  deps: PanelRunDeps,
): Promise<PanelRunOutcome> {
  const names = servicesOf(filter);
  const chosen = new Set(names);
  let results = start.map((r) => ({ ...r }));
  const patch = (name: string, change: Partial<MediaServiceResult>) => {
    results = results.map((r) => (r.name === name ? { ...r, ...change } : r));
  };
  const unavailable = translateMessage(UNAVAILABLE_MESSAGE);
  if (!deps.test) {
    for (const name of names) patch(name, { status: 'error', message: unavailable });
    deps.update(results, 100);
    deps.toast('error', unavailable);
    return { results, aborted: true, reportAllowed: false };
  }
  for (const r of results) {
    if (chosen.has(r.name)) {
      patch(r.name, { status: 'checking', message: translateMessage('检测中...'), region: undefined, checkTime: undefined, dnsStatus: undefined });
    }
  }
  deps.update(results, 0);
  const total = names.length;
  let done = 0;
  let supported = 0;
  let failed = 0;
  const progress = () => (total ? Math.floor((done / total) * 100) : 100);
  let shown = 0;
  for (let index = 0; index < names.length; index++) {
    const name = names[index];
    const address = results.find((r) => r.name === name)?.checkUrl ?? '';
    let reply: Record<string, any>;
    try {
      reply = checkedReply(await deps.test(name, address));
    } catch (error) {
      const text = failureText(error);
      if (isRuntimeUnavailable(text)) {
        for (const later of names.slice(index)) patch(later, { status: 'error', message: unavailable });
        failed += total - index;
        done = total;
        deps.update(results, progress());
        deps.toast('error', unavailable);
        return { results, aborted: true, reportAllowed: false };
      }
      patch(name, { status: 'error', message: translateMessage('API调用失败: {{p0}}', { p0: text }) });
      failed++;
      done++;
      shown = progress();
      deps.update(results, shown);
      continue;
    }
    try {
      const available = reply.available === true;
      const full = available && reply.fullSupport === true;
      const status: PanelStatus = full ? 'success' : available ? 'partial' : 'error';
      const fallback = full ? '完全支持' : available ? '部分支持' : '不支持';
      const change: Partial<MediaServiceResult> = {
        status,
        message: typeof reply.message === 'string' && reply.message ? reply.message : translateMessage(fallback),
        fullSupport: reply.fullSupport === true,
        logContent: '',
      };
      if (typeof reply.region === 'string' && reply.region) change.region = reply.region;
      if (typeof reply.checkTime === 'number' && Number.isFinite(reply.checkTime)) change.checkTime = reply.checkTime;
      if (isRecord(reply.dnsStatus) && typeof reply.dnsStatus.resolved === 'boolean') {
        change.dnsStatus = { resolved: reply.dnsStatus.resolved };
      }
      if (typeof reply.logPath === 'string' && reply.logPath) {
        change.logContent = translateMessage('当前节点: {{p0}}\n日志路径: {{p1}}\n\n检测结果: {{p2}}', {
          p0: deps.node,
          p1: reply.logPath,
          p2: JSON.stringify(reply, null, 2),
        });
      }
      patch(name, change);
      if (available) supported++;
      else failed++;
    } catch (error) {
      patch(name, { status: 'timeout', message: `${translateMessage('检测超时或出错:')}${failureText(error)}` });
      failed++;
    }
    deps.update(results, shown);
    done++;
    await deps.sleep(300);
    shown = progress();
    deps.update(results, shown);
  }
  if (failed > 0) {
    deps.toast('warning', translateMessage('媒体检测完成：支持或部分支持 {{p0}} 个，失败 {{p1}} 个', { p0: supported, p1: failed }));
  } else {
    deps.toast('success', translateMessage('媒体检测完成：支持或部分支持 {{p0}} 个', { p0: supported }));
  }
  return { results, aborted: false, reportAllowed: filter === ALL_GROUPS };
}

// ---------------------------------------------------------------- badges

export type BadgeColour = 'green' | 'yellow' | 'red' | 'blue' | 'grey' | 'lightgrey';
export type BadgeIcon = 'check' | 'warning' | 'cross' | 'loader';
export interface Badge {
  colour: BadgeColour;
  icon: BadgeIcon;
  text: string;
}

export function netflixLevel(message: string): 'full' | 'nonOriginal' | 'originals' | 'unlocked' {
  if (message.includes('所有') || message.includes('完全')) return 'full';
  if (message.includes('非自制')) return 'nonOriginal';
  if (message.includes('仅') || message.includes('自制剧')) return 'originals';
  return 'unlocked';
}

export function badgeOf(result: Pick<MediaServiceResult, 'name' | 'status' | 'message' | 'region'>): Badge {
  const tm = translateMessage;
  const p0 = result.region ? `(${result.region})` : '';
  const { status, name } = result;
  if ((status === 'success' || status === 'partial') && name === 'Netflix') {
    const level = netflixLevel(result.message ?? '');
    const text =
      level === 'full'
        ? tm('完全解锁{{p0}}', { p0 })
        : level === 'nonOriginal'
          ? tm('非自制剧{{p0}}', { p0 })
          : level === 'originals'
            ? tm('仅自制剧{{p0}}', { p0 })
            : result.region
              ? tm('已解锁{{p0}}', { p0 })
              : tm('已解锁');
    return { colour: level === 'full' ? 'green' : 'yellow', icon: level === 'full' ? 'check' : 'warning', text };
  }
  switch (status) {
    case 'success': {
      const short = name === 'HBO Max' || name === 'Disney+' || name === 'Amazon Prime Video';
      const text = result.region ? tm(short ? '解锁({{p0}})' : '已解锁({{p0}})', { p0: result.region }) : tm('已解锁');
      return { colour: 'green', icon: 'check', text };
    }
    case 'partial': {
      const text =
        name === 'Disney+'
          ? tm('部分地区')
          : name === 'HBO Max' || name === 'Amazon Prime Video'
            ? tm('部分内容')
            : tm('部分支持');
      return { colour: 'yellow', icon: 'warning', text };
    }
    case 'error':
      return { colour: 'red', icon: 'cross', text: tm('不可用') };
    case 'checking':
      return { colour: 'blue', icon: 'loader', text: tm('检测中') };
    case 'timeout':
      return { colour: 'grey', icon: 'warning', text: tm('超时') };
    default:
      return { colour: 'lightgrey', icon: 'warning', text: '' };
  }
}

// ---------------------------------------------------------------- report

export function escapeHtml(text: unknown): string {
  return String(text ?? '').replace(/[&<>'"]/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === "'" ? '&#39;' : '&quot;',
  );
}

export function isoDate(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function reportFileName(date: Date): string {
  return translateMessage('Quorvi流媒体测试报告_{{p0}}.png', { p0: isoDate(date) });
}

const LABEL_COLOURS: Record<string, [string, string]> = {
  success: ['#10b981', '#ecfdf5'],
  partial: ['#f59e0b', '#fffbeb'],
  error: ['#ef4444', '#fef2f2'],
};

export interface ReportInput {
  results: MediaServiceResult[];
  node: string;
  endTime: number | null;
  language: string;
  logo: string | null;
  now: Date;
}

export function reportCounts(results: MediaServiceResult[]) {
  return {
    success: results.filter((r) => r.status === 'success').length,
    partial: results.filter((r) => r.status === 'partial').length,
    error: results.filter((r) => r.status === 'error').length,
  };
}

// The report's markup. Every text that comes from outside (node, names, regions) is
// escaped: the element is parsed as HTML before it is drawn.
export function reportHtml(input: ReportInput): string {
  const tm = translateMessage;
  const e = escapeHtml;
  const counts = reportCounts(input.results);
  const listed = input.results.filter((r) => r.status !== 'idle' && r.status !== 'checking');
  const time = input.endTime ? new Date(input.endTime).toLocaleString(input.language) : tm('未知');
  const cell = (r: MediaServiceResult) => {
    const mark = r.status === 'success' ? '✓ ' : r.status === 'partial' ? '! ' : '✕ ';
    const word =
      r.status === 'success' ? '解锁' : r.status === 'partial' ? '部分' : r.status === 'timeout' ? '未知' : '未解锁';
    const [fg, bg] = LABEL_COLOURS[r.status] ?? ['#6b7280', '#f9fafb'];
    const label = `${mark}${r.region ? `${r.region} ` : ''}${tm(word)}`;
    return (
      `<div style="flex:1;display:flex;justify-content:space-between;align-items:center;padding:10px 14px;` +
      `border:1px solid #e5e7eb;border-radius:12px;background:#fff">` +
      `<span style="font-size:14px;font-weight:600;color:#111827">${e(tm(r.name))}</span>` +
      `<span style="font-size:12px;font-weight:600;padding:3px 8px;border-radius:999px;color:${fg};background:${bg}">${e(label)}</span></div>`
    );
  };
  const rows: string[] = [];
  for (let i = 0; i < listed.length; i += 2) {
    const second = listed[i + 1] ? cell(listed[i + 1]) : '<div style="flex:1"></div>';
    rows.push(`<div style="display:flex;gap:12px;margin-bottom:10px">${cell(listed[i])}${second}</div>`);
  }
  const logo = input.logo ? `<img src="${e(input.logo)}" style="width:44px;height:44px;border-radius:10px" />` : '';
  return (
    `<div style="font-family:system-ui,sans-serif;padding:28px;color:#111827;background:#fff">` +
    `<div style="display:flex;justify-content:space-between;align-items:center;margin-bottom:20px">` +
    `<div style="display:flex;align-items:center;gap:12px">${logo}<div>` +
    `<div style="font-size:20px;font-weight:700">Quorvi</div>` +
    `<div style="font-size:12px;color:#6b7280">${e(tm('简洁美观的网络工具'))}</div></div></div>` +
    `<div style="font-size:18px;font-weight:700">${e(tm('流媒体解锁测试报告'))}</div></div>` +
    `<div style="display:flex;justify-content:space-between;padding:14px 16px;border-radius:14px;background:#f3f4f6;margin-bottom:18px;font-size:13px">` +
    `<div><div>${e(tm('节点:'))} <b>${e(input.node || tm('默认'))}</b></div>` +
    `<div style="margin-top:6px">${e(tm('测试时间:'))} ${e(time)}</div></div>` +
    `<div style="text-align:right"><div>${e(tm('已解锁:'))} <b style="color:#10b981">${counts.success}</b></div>` +
    `<div>${e(tm('部分解锁:'))} <b style="color:#f59e0b">${counts.partial}</b></div>` +
    `<div>${e(tm('未解锁:'))} <b style="color:#ef4444">${counts.error}</b></div></div></div>` +
    rows.join('') +
    `<div style="margin-top:18px;font-size:11px;color:#9ca3af;text-align:center">` +
    `<div>${e(tm('结果仅供参考，不同节点的解锁方案测试结果可能存在差异'))}</div>` +
    `<div style="margin-top:4px">Powered by Quorvi • ${e(isoDate(input.now))}</div></div></div>`
  );
}

// ---------------------------------------------------------------- headline store

export type MediaTestStatus = 'pending' | 'testing' | 'supported' | 'reachable' | 'partial' | 'restricted' | 'failed' | 'unknown';
export interface MediaTestEntry {
  id: string;
  status: MediaTestStatus;
  region?: string;
  checkedAt?: number;
}
export interface MediaTestState {
  running: boolean;
  results: MediaTestEntry[];
}

export const MEDIA_TEST_SERVICES = Object.freeze([
  { id: 'netflix', name: 'Netflix' },
  { id: 'chatgpt', name: 'ChatGPT' },
  { id: 'disney', name: 'Disney+' },
] as const);

export const MEDIA_TEST_PREVIEW: MediaTestState = Object.freeze({
  running: false,
  results: [
    { id: 'netflix', status: 'supported', region: 'JP' },
    { id: 'chatgpt', status: 'reachable' },
    { id: 'disney', status: 'reachable' },
  ],
}) as MediaTestState;

const VERDICTS = new Set(['reachable', 'restricted', 'partial', 'failed', 'unknown']);

function initialState(): MediaTestState {
  return { running: false, results: MEDIA_TEST_SERVICES.map((s) => ({ id: s.id, status: 'pending' })) };
}

let state: MediaTestState = initialState();
let generation = 0;
const listeners = new Set<() => void>();

function setState(next: MediaTestState) {
  state = next;
  for (const listener of [...listeners]) listener();
}

export function getMediaTestState(): MediaTestState {
  return state;
}

export function derivedStatus(reply: Record<string, any>): MediaTestStatus {
  const message = typeof reply.message === 'string' ? reply.message : '';
  let status: MediaTestStatus;
  if (/未知|unknown|无法判断/i.test(message)) status = 'unknown';
  else if (/检测失败|超时|failed|timeout/i.test(message)) status = 'failed';
  else if (reply.fullSupport === true) status = 'supported';
  else if (reply.available === true) status = 'partial';
  else status = 'restricted';
  if (typeof reply.verdict === 'string' && VERDICTS.has(reply.verdict)) status = reply.verdict as MediaTestStatus;
  return status;
}

async function testHeadline(name: string): Promise<Record<string, any>> {
  const api = bridge();
  if (typeof api?.testMediaStreaming !== 'function') throw new Error('media_api_unavailable');
  const reply = await api.testMediaStreaming(name);
  if (!isRecord(reply) || typeof reply.available !== 'boolean') throw new Error('invalid_media_response');
  return reply;
}

export async function runMediaTest(id?: string): Promise<void> {
  if (state.running) return;
  const services = MEDIA_TEST_SERVICES.filter((s) => !id || s.id === id);
  if (services.length === 0) return;
  const mine = generation;
  const ids = new Set<string>(services.map((s) => s.id));
  setState({
    running: true,
    results: state.results.map((e) => (ids.has(e.id) ? { id: e.id, status: 'testing' } : e)),
  });
  await Promise.all(
    services.map(async (service) => {
      let entry: MediaTestEntry;
      try {
        const reply = await testHeadline(service.name);
        entry = { id: service.id, status: derivedStatus(reply), checkedAt: Date.now() };
        if (typeof reply.region === 'string' && reply.region) entry.region = reply.region;
      } catch {
        entry = { id: service.id, status: 'failed', checkedAt: Date.now() };
      }
      if (generation !== mine) return;
      setState({ ...state, results: state.results.map((e) => (e.id === service.id ? entry : e)) });
    }),
  );
  if (generation === mine) setState({ ...state, running: false });
}

export function resetMediaTest() {
  generation++;
  setState(initialState());
}

export function importMediaTestResults(results: MediaServiceResult[]) {
  generation++;
  const byName = new Map(results.map((r) => [r.name, r]));
  setState({
    running: false,
    results: state.results.map((entry) => {
      const service = MEDIA_TEST_SERVICES.find((s) => s.id === entry.id)!;
      const r = byName.get(service.name);
      if (!r || r.status === 'idle' || r.status === 'checking') {
        return entry.status === 'testing' ? { id: entry.id, status: 'pending' } : entry;
      }
      let status: MediaTestStatus;
      if (r.status === 'success') status = 'supported';
      else if (r.status === 'partial') status = 'partial';
      else if (r.status === 'timeout' || /失败|超时|failed|timeout/i.test(r.message ?? '')) status = 'failed';
      else status = 'restricted';
      const next: MediaTestEntry = { id: entry.id, status, checkedAt: Date.now() };
      if (r.region) next.region = r.region;
      return next;
    }),
  });
}

// Resets follow the page's refresh signals only while some view watches the store.
let watchers = 0;
let releaseWatch: (() => void) | null = null;
const RESET_WINDOW_EVENTS = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];

function watch() {
  if (watchers++ > 0) return;
  const reset = () => resetMediaTest();
  for (const name of RESET_WINDOW_EVENTS) window.addEventListener(name, reset);
  const offNode = onBridge('onNodeChanged', reset);
  const offConfig = onBridge('onActiveConfigChanged', reset);
  releaseWatch = () => {
    for (const name of RESET_WINDOW_EVENTS) window.removeEventListener(name, reset);
    offNode();
    offConfig();
  };
}

function unwatch() {
  if (--watchers > 0) return;
  releaseWatch?.();
  releaseWatch = null;
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  watch();
  return () => {
    listeners.delete(listener);
    unwatch();
  };
}

export function useMediaTest(): MediaTestState {
  return useSyncExternalStore(subscribe, getMediaTestState, getMediaTestState);
}

// Test seam: a fresh store.
export function resetMediaTestStoreForTests() {
  generation = 0;
  state = initialState();
}
