// The assistant's tools: their definitions as offered to the model, and the executor that
// runs one call against the bridge and the core's controller. Every handler answers a
// result; none throws to the page.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge, isRecord } from '../bridge';
import { translateMessage as tm } from '../i18n';
import type { ToolDefinition } from './wire';

export interface ToolResult {
  success: boolean;
  content: string;
  data?: unknown;
}

export type CoreApiLike = Record<string, (...args: any[]) => Promise<any>>;

// ---------------------------------------------------------------- definitions

type Schema = Record<string, unknown>;
const str = (description: string, extra: Schema = {}): Schema => ({ type: 'string', description, ...extra });
const num = (description: string): Schema => ({ type: 'number', description });
const bool = (description: string, extra: Schema = {}): Schema => ({ type: 'boolean', description, ...extra });
const tool = (name: string, description: string, properties: Record<string, Schema>, required?: string[]): ToolDefinition => ({
  name,
  description,
  parameters: { type: 'object', properties, ...(required ? { required } : {}) },
});

const EDIT_CONFIG_DESCRIPTION = [
  '编辑配置文件，使用精确字符串替换（类似 Claude Code Edit 模式）。',
  '',
  '使用方法：',
  '1. 先用 read_config 读取配置内容',
  '2. 找到要修改的部分，将原文复制为 old_string',
  '3. 将修改后的文本写为 new_string',
  '4. old_string 必须在配置中唯一存在',
  '',
  '兼容模式：',
  '- 可用 anchor 代替 old_string（当 old_string 难以精确匹配时）',
  '- 用 mode=insert_before/insert_after + anchor + insert 在锚点前后插入内容',
  '',
  '注意事项：',
  '- old_string 必须与配置文件内容完全匹配（包括缩进和换行）',
  '- 如果 old_string 匹配到多处，编辑会失败',
  '- 编辑后会验证 YAML 格式，格式无效会自动回滚',
].join('\n');

const EDIT_OVERRIDE_DESCRIPTION = [
  '编辑覆写脚本内容，支持精确替换和全量替换两种模式。',
  '',
  '- replace（默认）：old_string/new_string 精确字符串替换',
  '- full：full_content 全量替换整个脚本内容',
].join('\n');

export const ASSISTANT_TOOLS: ToolDefinition[] = [
  tool(
    'control_service',
    '控制代理服务：启动、停止、重启或查询运行状态',
    { action: str('要执行的操作', { enum: ['start', 'stop', 'restart', 'status'] }) },
    ['action'],
  ),
  tool(
    'switch_mode',
    '切换代理模式：规则模式、全局模式、直连模式',
    { mode: str('代理模式', { enum: ['rule', 'global', 'direct'] }) },
    ['mode'],
  ),
  tool(
    'switch_proxy',
    '在指定代理组中切换到指定的代理节点',
    { group_name: str('代理组名称'), proxy_name: str('要切换到的代理节点名称') },
    ['group_name', 'proxy_name'],
  ),
  tool('health_check', '测试代理节点或整个代理组的延迟', {
    group_name: str('代理组名称，不填则测试所有组'),
    proxy_name: str('指定节点名称，填写后只测试该节点'),
  }),
  tool('query_proxies', '查询代理组和节点信息', {
    group_name: str('指定组名，不填则返回所有组概览'),
    include_nodes: bool('是否包含节点详情（延迟等），默认 false', { default: false }),
  }),
  tool('query_connections', '查询当前活跃连接', { limit: { ...num('最多返回的连接数，默认 20'), default: 20 } }),
  tool('query_traffic', '查询流量统计，包括实时速度和累计流量', {
    type: str('查询类型：now（实时速度）、total（累计流量）、all（全部），默认 all', {
      enum: ['now', 'total', 'all'],
      default: 'all',
    }),
  }),
  tool('query_settings', '查询当前应用设置', {
    category: str('设置分类：service（服务相关）、ui（界面相关）、all（全部），默认 all', {
      enum: ['service', 'ui', 'all'],
      default: 'all',
    }),
  }),
  tool(
    'manage_profiles',
    '管理配置订阅：列表、激活、更新、删除',
    {
      action: str('要执行的操作', { enum: ['list', 'activate', 'update', 'delete'] }),
      profile_name: str('配置名称（用于 activate/update/delete）'),
    },
    ['action'],
  ),
  tool(
    'modify_settings',
    '修改应用设置（键值对方式）',
    { key: str('设置项名称'), value: str('设置值。布尔值用 true/false，数字直接填写') },
    ['key', 'value'],
  ),
  tool('read_config', '读取当前配置文件的 YAML 内容，支持按段落读取和分页', {
    section: str('要读取的段落：all（全部，默认）、proxies、proxy-groups、rules、dns', {
      enum: ['all', 'proxies', 'proxy-groups', 'rules', 'dns'],
    }),
    offset: num('起始行偏移（从 0 开始），用于大文件分页读取'),
    limit: num('读取行数，不填则读取全部'),
  }),
  tool(
    'edit_config',
    EDIT_CONFIG_DESCRIPTION,
    {
      mode: str('编辑模式：replace（替换，默认）、insert_before（在锚点前插入）、insert_after（在锚点后插入）', {
        enum: ['replace', 'insert_before', 'insert_after'],
      }),
      old_string: str('要替换的原始文本，必须与配置内容完全匹配'),
      new_string: str('替换后的新文本，可以为空字符串（删除）'),
      anchor: str('锚点文本（可替代 old_string，或配合 insert_before/insert_after + insert 使用）'),
      insert: str('要插入的文本（配合 insert_before/insert_after 模式使用）'),
    },
    ['old_string', 'new_string'],
  ),
  tool('validate_config', '验证配置文件的 YAML 格式是否正确', { content: str('要验证的 YAML 内容') }, ['content']),
  tool(
    'manage_overrides',
    '管理覆写脚本：列出、创建、删除、启用/禁用、更新远程覆写、关联订阅。覆写分为全局覆写（对所有订阅生效）和订阅特定覆写（需关联到订阅才生效）。',
    {
      action: str('操作类型。associate: 将覆写关联到当前订阅', {
        enum: ['list', 'create', 'delete', 'enable', 'disable', 'update_remote', 'associate'],
      }),
      id: str('覆写 ID（delete/enable/disable/update_remote/associate 时使用）'),
      name: str('覆写名称（create 时必填）'),
      content: str('覆写内容（create 时使用，JavaScript 或 YAML）'),
      type: str('覆写文件类型（create 时使用），默认 yaml', { enum: ['javascript', 'yaml'], default: 'yaml' }),
      url: str('远程覆写 URL（create 时使用，填写后为远程覆写）'),
      global: bool('是否为全局覆写（create 时使用），默认 true。全局覆写对所有订阅生效，非全局需通过 associate 关联到订阅', {
        default: true,
      }),
    },
    ['action'],
  ),
  tool('read_override', '读取覆写脚本的代码内容（JavaScript/YAML），支持按行分页', {
    id: str('覆写 ID（与 name 二选一）'),
    name: str('覆写名称（与 id 二选一）'),
    offset: num('起始行偏移（从 0 开始）'),
    limit: num('读取行数，不填则读取全部'),
  }),
  tool('edit_override', EDIT_OVERRIDE_DESCRIPTION, {
    id: str('覆写 ID（与 name 二选一）'),
    name: str('覆写名称（与 id 二选一）'),
    mode: str('编辑模式：replace（精确替换，默认）、full（全量替换）', { enum: ['replace', 'full'] }),
    old_string: str('要替换的原文本（replace 模式必填）'),
    new_string: str('替换后的新文本（replace 模式必填）'),
    full_content: str('完整的新脚本内容（full 模式必填）'),
  }),
  tool(
    'manage_proxy_icon_rules',
    '管理代理组图标规则：列出、添加、更新、删除、启用/禁用',
    {
      action: str('操作类型', { enum: ['list', 'add', 'update', 'delete', 'toggle'] }),
      id: str('规则 ID（update/delete/toggle 时使用）'),
      name: str('规则名称（add 时必填）'),
      regex: str('匹配代理组名的正则表达式（add/update 时使用）'),
      icon_url: str('图标 URL（add/update 时使用）'),
      enabled: bool('是否启用（toggle 时使用）'),
    },
    ['action'],
  ),
];

// ---------------------------------------------------------------- reply tests

const ok = (content: string, data?: unknown): ToolResult => (data === undefined ? { success: true, content } : { success: true, content, data });
const fail = (content: string, data?: unknown): ToolResult =>
  data === undefined ? { success: false, content } : { success: false, content, data };

export const isFailure = (reply: unknown) => isRecord(reply) && reply.success === false;
export const isSuccess = (reply: unknown) => reply === true || (isRecord(reply) && reply.success === true);

export function failureText(reply: any): string {
  if (typeof reply?.error === 'string' && reply.error) return reply.error;
  if (typeof reply?.message === 'string' && reply.message) return reply.message;
  return tm('未知错误');
}

export function errorText(reply: unknown): string {
  if (isFailure(reply)) return failureText(reply);
  if (isRecord(reply)) {
    for (const key of ['error', 'message', 'statusText']) {
      if (typeof reply[key] === 'string' && reply[key]) return reply[key];
    }
  }
  return tm('未知错误');
}

type Read<T> = { value: T } | { result: ToolResult };

function listOrFailure(reply: unknown, what: string): Read<any[]> {
  if (isFailure(reply)) return { result: fail(tm('{{p0}}失败: {{p1}}', { p0: tm(what), p1: failureText(reply) })) };
  return { value: Array.isArray(reply) ? reply : [] };
}

function textOrFailure(reply: unknown, what: string): Read<string | null> {
  if (isFailure(reply)) return { result: fail(tm('{{p0}}失败: {{p1}}', { p0: tm(what), p1: failureText(reply) })) };
  return { value: typeof reply === 'string' && reply.trim() ? reply : null };
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function formatSize(bytes: number): string {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(2)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

function notify(event: 'profile-updated' | 'proxy-icon-changed', detail: Record<string, unknown>) {
  try {
    window.dispatchEvent(new CustomEvent(event, { detail: { source: 'ai-tools', ...detail } }));
  } catch {
    // no window: nobody to tell
  }
}

function debugLog(line: string) {
  try {
    const log = bridge()?.debugLog;
    if (typeof log === 'function') log(line);
  } catch {
    // diagnostics never change a result
  }
}

const textArg = (value: unknown): string | undefined =>
  typeof value === 'string' && value !== '' ? value : typeof value === 'number' ? String(value) : undefined;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------- service, query, profile, settings, icons

async function activePath(api: any): Promise<Read<string | null>> {
  return textOrFailure(await api.getActiveConfig(), '读取活动配置');
}

async function controlService(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api) return fail(tm('错误：vindrellAPI 不可用'));
  const action = args.action;
  if (action === 'status') {
    try {
      const reply = await api.isMihomoRunning();
      if (isFailure(reply)) return fail(tm('查询服务状态失败: {{p0}}', { p0: failureText(reply) }));
      const running = reply === true;
      return ok(tm(running ? '服务正在运行' : '服务未运行'), { running });
    } catch {
      return ok(tm('服务未运行'), { running: false });
    }
  }
  if (action === 'start') {
    const path = await activePath(api);
    if ('result' in path) return path.result;
    if (!path.value) return fail(tm('没有可用的配置文件'));
    const reply = await api.startMihomo(path.value);
    if (!isSuccess(reply)) return fail(tm('启动服务失败: {{p0}}', { p0: errorText(reply) }));
    notify('profile-updated', { action: 'start-service', filePath: path.value });
    return ok(tm('服务已启动'));
  }
  if (action === 'stop') {
    const reply = await api.stopMihomo();
    if (!isSuccess(reply)) return fail(tm('停止服务失败: {{p0}}', { p0: errorText(reply) }));
    notify('profile-updated', { action: 'stop-service' });
    return ok(tm('服务已停止'));
  }
  if (action === 'restart') {
    if (typeof api.restartService === 'function') {
      const reply = await api.restartService();
      if (!isSuccess(reply)) return fail(tm('重启服务失败: {{p0}}', { p0: errorText(reply) }));
    } else {
      const stopped = await api.stopMihomo();
      if (!isSuccess(stopped)) return fail(tm('重启服务失败，停止服务失败: {{p0}}', { p0: errorText(stopped) }));
      await sleep(1000);
      const path = await activePath(api);
      if ('result' in path) return path.result;
      if (!path.value) return fail(tm('重启服务失败: 没有可用的配置文件'));
      const started = await api.startMihomo(path.value);
      if (!isSuccess(started)) return fail(tm('重启服务失败，启动服务失败: {{p0}}', { p0: errorText(started) }));
    }
    notify('profile-updated', { action: 'restart-service' });
    return ok(tm('服务已重启'));
  }
  return fail(tm('未知操作: {{p0}}', { p0: action }));
}

function proxiesMap(reply: any): Record<string, any> {
  const map = isRecord(reply) && isRecord(reply.proxies) ? reply.proxies : reply;
  return isRecord(map) ? map : {};
}

const memberName = (member: unknown) => (typeof member === 'string' ? member : isRecord(member) ? String(member.name ?? '') : '');

async function switchMode(args: any, core: CoreApiLike): Promise<ToolResult> {
  const mode = args.mode;
  if (mode === 'global') {
    try {
      const proxies = proxiesMap(await core.proxies());
      const global = proxies.GLOBAL;
      const members = new Set(
        (Array.isArray(global?.all) ? global.all : []).map(memberName).filter((name: string) => name !== ''),
      );
      for (const group of ['PROXY', 'Auto', 'AUTO']) {
        const now = typeof proxies[group]?.now === 'string' ? proxies[group].now.trim() : '';
        if (!now || ['DIRECT', 'REJECT'].includes(now.toUpperCase())) continue;
        if (members.size > 0 && !members.has(now)) continue;
        if (global?.now !== now) await core.putProxies({ group: 'GLOBAL', proxy: now });
        break;
      }
    } catch {
      // choosing the global node is a courtesy; the mode switch below is what was asked
    }
  }
  await core.patchConfigs({ mode });
  try {
    await core.deleteConnections();
  } catch {
    // connections that stay open keep their old route until they end
  }
  const label = mode === 'rule' ? '规则' : mode === 'global' ? '全局' : '直连';
  return ok(tm('已切换到{{p0}}模式', { p0: tm(label) }));
}

async function switchProxy(args: any, core: CoreApiLike): Promise<ToolResult> {
  const group = textArg(args.group_name) ?? textArg(args.group);
  const proxy = textArg(args.proxy_name) ?? textArg(args.proxy);
  if (!group || !proxy) return fail(tm('缺少 group_name 或 proxy_name 参数'));
  await core.putProxies({ group, proxy });
  return ok(tm('已将 {{p0}} 切换到 {{p1}}', { p0: group, p1: proxy }));
}

async function healthCheck(args: any, core: CoreApiLike): Promise<ToolResult> {
  const group = textArg(args.group_name) ?? textArg(args.group);
  const node = textArg(args.proxy_name) ?? textArg(args.node);
  if (group && node) {
    const reply = await core.proxiesDelay(node);
    return ok(tm('节点 {{p0}} 延迟: {{p1}}ms', { p0: node, p1: reply?.delay }), { node, delay: reply?.delay });
  }
  if (group) {
    const delays = await core.groupDelay(group);
    return ok(tm('代理组 {{p0}} 延迟测试完成', { p0: group }), { group, delays });
  }
  const proxies = proxiesMap(await core.proxies());
  let count = 0;
  for (const [name, entry] of Object.entries(proxies)) {
    if (!Array.isArray(entry?.all) || entry.all.length === 0) continue;
    try {
      await core.groupDelay(name);
      count += 1;
    } catch {
      // a group that fails its test is left out of the count
    }
  }
  return ok(tm('已完成 {{p0}} 个代理组的延迟测试', { p0: count }));
}

async function queryProxies(args: any, core: CoreApiLike): Promise<ToolResult> {
  const group = textArg(args.group_name) ?? textArg(args.group);
  const proxies = proxiesMap(await core.proxies());
  if (group) {
    const entry = proxies[group];
    if (!isRecord(entry)) return fail(tm('未找到代理组 "{{p0}}"', { p0: group }));
    const all: any[] = Array.isArray(entry.all) ? entry.all : [];
    const data: Record<string, unknown> = { name: group, type: entry.type, current: entry.now, nodeCount: all.length };
    if (args.include_nodes === true || args.include_nodes === 'true') {
      data.nodes = all.map((member) => {
        const name = memberName(member);
        const node = proxies[name];
        if (!isRecord(node)) return { name };
        const history = Array.isArray(node.history) ? node.history : [];
        return { name, type: node.type, delay: history.length ? history[history.length - 1]?.delay : undefined };
      });
    } else {
      data.nodeNames = all;
    }
    return ok(
      tm('代理组 "{{p0}}": {{p1}}，当前: {{p2}}，共 {{p3}} 个节点', {
        p0: group,
        p1: entry.type,
        p2: entry.now || tm('无'),
        p3: all.length,
      }),
      data,
    );
  }
  const groups = Object.entries(proxies)
    .filter(([, entry]) => Array.isArray(entry?.all) && entry.all.length > 0)
    .map(([name, entry]) => ({ name, type: entry.type, current: entry.now, nodeCount: entry.all.length }));
  return ok(tm('共找到 {{p0}} 个代理组', { p0: groups.length }), { groupCount: groups.length, groups });
}

async function queryConnections(args: any, core: CoreApiLike): Promise<ToolResult> {
  const limit = Number.isFinite(Number(args.limit)) && args.limit !== undefined && args.limit !== null ? Number(args.limit) : 20;
  const reply = await core.connections();
  const list: any[] = Array.isArray(reply?.connections) ? reply.connections : [];
  const kept = list.slice(0, Math.max(0, limit));
  const upload = formatSize(reply?.uploadTotal ?? 0);
  const download = formatSize(reply?.downloadTotal ?? 0);
  return ok(tm('共 {{p0}} 个活跃连接，上传: {{p1}}，下载: {{p2}}', { p0: list.length, p1: upload, p2: download }), {
    totalCount: list.length,
    returnedCount: kept.length,
    uploadTotal: upload,
    downloadTotal: download,
    connections: kept.map((c) => ({
      host: c?.metadata?.host || c?.metadata?.destinationIP,
      type: c?.metadata?.type,
      chains: c?.chains,
      upload: formatSize(c?.upload ?? 0),
      download: formatSize(c?.download ?? 0),
    })),
  });
}

async function queryTraffic(args: any, core: CoreApiLike): Promise<ToolResult> {
  const reply = await core.connections();
  const count = Array.isArray(reply?.connections) ? reply.connections.length : 0;
  const up = formatSize(reply?.uploadTotal ?? 0);
  const down = formatSize(reply?.downloadTotal ?? 0);
  if (args.type === 'now') return ok(tm('当前活跃连接: {{p0}}', { p0: count }));
  if (args.type === 'total') return ok(tm('累计上传: {{p0}}，累计下载: {{p1}}', { p0: up, p1: down }));
  return ok(tm('活跃连接: {{p0}}，累计上传: {{p1}}，累计下载: {{p2}}', { p0: count, p1: up, p2: down }));
}

async function querySettings(_args: any, core: CoreApiLike): Promise<ToolResult> {
  return ok(tm('当前设置已获取'), await core.configs());
}

async function manageProfiles(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api) return fail(tm('错误：vindrellAPI 不可用'));
  const action = args.action;
  const name = textArg(args.profile_name) ?? textArg(args.name);
  if (action === 'list') {
    const list = listOrFailure(await api.getSubscriptions(), '读取配置列表');
    if ('result' in list) return list.result;
    const path = await activePath(api);
    if ('result' in path) return path.result;
    const profiles = list.value.map((p) => ({
      name: p?.name,
      path: p?.path,
      active: p?.path === path.value,
      lastUpdated: p?.lastUpdated,
    }));
    return ok(tm('共 {{p0}} 个配置', { p0: profiles.length }), { count: profiles.length, profiles });
  }
  if (!name || !['activate', 'update', 'delete'].includes(action)) return fail(tm('不支持的操作或缺少参数'));
  const list = listOrFailure(await api.getSubscriptions(), '读取配置列表');
  if ('result' in list) return list.result;
  // Only a path the profile store itself answered is ever used.
  const profile = list.value.find((p) => isRecord(p) && (p.name === name || p.path === name));
  if (!profile || typeof profile.path !== 'string') return fail(tm('未找到配置 "{{p0}}"', { p0: name }));
  const filePath: string = profile.path;
  if (action === 'activate') {
    const reply = await api.startMihomo(filePath);
    if (isFailure(reply) || reply === false) return fail(tm('激活失败: {{p0}}', { p0: errorText(reply) }));
    notify('profile-updated', { action: 'activate-profile', filePath });
    return ok(tm('已激活配置 "{{p0}}"', { p0: name }));
  }
  if (action === 'update') {
    const reply = await api.refreshSubscription(filePath);
    if (isRecord(reply) && reply.success) {
      notify('profile-updated', { action: 'refresh-profile', filePath });
      return ok(tm('配置 "{{p0}}" 已更新', { p0: name }));
    }
    return fail(tm('更新失败: {{p0}}', { p0: isRecord(reply) && reply.error ? reply.error : tm('未知错误') }));
  }
  const reply = await api.deleteSubscription(filePath);
  if (isFailure(reply) || reply === false) return fail(tm('删除失败: {{p0}}', { p0: errorText(reply) }));
  notify('profile-updated', { action: 'delete-profile', filePath });
  return ok(tm('已删除配置 "{{p0}}"', { p0: name }));
}

// The settings the assistant may change. Anything that picks an executable, a place data
// goes to, or the assistant's own record stays with the settings page: model output can
// be steered by text in a subscription or configuration.
export const MODIFIABLE_SETTINGS: readonly string[] = [
  'language',
  'theme',
  'themeColor',
  'minimizeToTray',
  'silentStart',
  'autoCheckUpdate',
  'autoEnterLightweightMode',
  'lightweightModeDelay',
  'proxyGroupsLayoutMode',
  'nodesSortMode',
];

export function convertSettingValue(value: unknown): unknown {
  if (value === 'true') return true;
  if (value === 'false') return false;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return value;
}

async function modifySettings(args: any, core: CoreApiLike): Promise<ToolResult> {
  const key = typeof args.key === 'string' ? args.key : '';
  if (!key || !('value' in args) || args.value === undefined) return fail(tm('缺少 key/value 参数'));
  const value = convertSettingValue(args.value);
  const scalar = typeof value === 'boolean' || typeof value === 'number' || typeof value === 'string';
  if (!MODIFIABLE_SETTINGS.includes(key) || !scalar) {
    return fail(tm('不允许修改设置 "{{p0}}"，请在设置页面中修改', { p0: key }));
  }
  const content = tm('设置 "{{p0}}" 已更新为 {{p1}}', { p0: key, p1: String(value) });
  let stored = false;
  try {
    const api = bridge();
    if (api && typeof api.setSetting === 'function') stored = isSuccess(await api.setSetting(key, value));
  } catch {
    stored = false;
  }
  if (stored) {
    notify('profile-updated', { action: 'modify-setting', key });
    return ok(content);
  }
  await core.patchConfigs({ [key]: value });
  notify('profile-updated', { action: 'modify-runtime-setting', key });
  return ok(content);
}

async function manageIconRules(args: any): Promise<ToolResult> {
  const icons = bridge()?.proxyIcon;
  if (!isRecord(icons)) return fail(tm('错误：vindrellAPI 或 proxyIcon 不可用'));
  const action = args.action;
  if (action === 'list') {
    const reply = await icons.getConfig();
    if (!isSuccess(reply)) return fail(tm('读取图标规则失败: {{p0}}', { p0: errorText(reply) }));
    const rules = Array.isArray(reply?.config?.rules) ? reply.config.rules : [];
    return ok(tm('共 {{p0}} 条图标规则', { p0: rules.length }), { count: rules.length, rules });
  }
  if (action === 'add') {
    const name = textArg(args.name);
    const regex = textArg(args.regex);
    const iconUrl = textArg(args.icon_url);
    if (!name || !regex || !iconUrl) return fail(tm('缺少 name、regex 或 icon_url 参数'));
    const reply = await icons.addRule({ name, regex, iconType: 'URL', iconData: iconUrl, enabled: true, priority: 0 });
    if (!isSuccess(reply)) return fail(tm('添加图标规则失败: {{p0}}', { p0: errorText(reply) }));
    notify('proxy-icon-changed', { action: 'add-rule' });
    return ok(tm('图标规则 "{{p0}}" 已添加', { p0: name }));
  }
  if (!['update', 'delete', 'toggle'].includes(action)) return fail(tm('不支持的操作: {{p0}}', { p0: action }));
  const id = textArg(args.id);
  if (!id) return fail(tm('缺少 id 参数'));
  if (action === 'update') {
    const changes: Record<string, unknown> = {};
    if (textArg(args.name) !== undefined) changes.name = args.name;
    if (textArg(args.regex) !== undefined) changes.regex = args.regex;
    if (textArg(args.icon_url) !== undefined) {
      changes.iconType = 'URL';
      changes.iconData = args.icon_url;
    }
    const reply = await icons.updateRule(id, changes);
    if (!isSuccess(reply)) return fail(tm('更新图标规则失败: {{p0}}', { p0: errorText(reply) }));
    notify('proxy-icon-changed', { action: 'update-rule', id });
    return ok(tm('图标规则已更新'));
  }
  if (action === 'delete') {
    const reply = await icons.deleteRule(id);
    if (!isSuccess(reply)) return fail(tm('删除图标规则失败: {{p0}}', { p0: errorText(reply) }));
    notify('proxy-icon-changed', { action: 'delete-rule', id });
    return ok(tm('图标规则已删除'));
  }
  const enabled = args.enabled === undefined || args.enabled === null ? true : args.enabled === true || args.enabled === 'true';
  const reply = await icons.toggleRule(id, enabled);
  if (!isSuccess(reply)) return fail(tm('切换图标规则失败: {{p0}}', { p0: errorText(reply) }));
  notify('proxy-icon-changed', { action: 'toggle-rule', id, enabled });
  return ok(tm('图标规则已{{p0}}', { p0: tm(enabled ? '启用' : '禁用') }));
}

// ---------------------------------------------------------------- configuration and overrides

// After a change the running core is brought up to date: a hot reload, else a restart.
// The tool's answer never depends on it.
export async function reloadAfterChange(): Promise<void> {
  const api = bridge();
  try {
    const path = api && typeof api.getActiveConfig === 'function' ? await api.getActiveConfig() : null;
    if (typeof path !== 'string' || !path) {
      debugLog('[AI-reloadConfig] No active config path, skipping reload');
    } else {
      let done = false;
      try {
        const reply = await api!.reloadMihomoConfig(path);
        done = reply === true || (isRecord(reply) && reply.success === true);
      } catch (error) {
        debugLog(`[AI-reloadConfig] reload failed: ${messageOf(error)}`);
      }
      if (!done) {
        try {
          await api!.restartService();
        } catch (error) {
          debugLog(`[AI-reloadConfig] restart failed: ${messageOf(error)}`);
        }
      }
    }
  } catch (error) {
    debugLog(`[AI-reloadConfig] ${messageOf(error)}`);
  }
  notify('profile-updated', { action: 'reload-config' });
}

// Non-overlapping occurrences of `needle` in `text`.
export function countOccurrences(text: string, needle: string): number {
  if (!needle) return 0;
  let count = 0;
  let at = text.indexOf(needle);
  while (at !== -1) {
    count += 1;
    at = text.indexOf(needle, at + needle.length);
  }
  return count;
}

function pageLines(text: string, args: any) {
  const lines = text.split('\n');
  const offset = Math.max(0, Number(args.offset) || 0);
  const hasLimit = args.limit !== undefined && args.limit !== null && Number.isFinite(Number(args.limit));
  const selected = lines.slice(offset, hasLimit ? offset + Number(args.limit) : undefined);
  return { lines, offset, hasLimit, selected };
}

export function configSection(content: string, section: string): string | null {
  const lines = content.split('\n');
  const start = lines.findIndex((line) => line.trim().startsWith(`${section}:`));
  if (start === -1) return null;
  let end = start + 1;
  while (end < lines.length) {
    const line = lines[end];
    const ends = line !== '' && !/^[ \t]/.test(line) && line.includes(':') && !line.startsWith('-');
    if (ends) break;
    end += 1;
  }
  return lines.slice(start, end).join('\n').trimEnd();
}

const MAX_SHOWN = 8000;

async function readConfig(args: any, core: CoreApiLike): Promise<ToolResult> {
  const api = bridge();
  if (!api || typeof api.readConfigFile !== 'function') {
    return ok(tm('已获取运行中的配置'), { config: await core.configs() });
  }
  const reply = await api.readConfigFile();
  if (!isRecord(reply) || !reply.success || typeof reply.content !== 'string') {
    return fail(tm('读取配置失败: {{p0}}', { p0: isRecord(reply) && reply.error ? reply.error : tm('未知错误') }));
  }
  const section = typeof args.section === 'string' && args.section ? args.section : 'all';
  const text =
    section === 'all' ? reply.content : (configSection(reply.content, section) ?? tm('# 未找到 {{p0}} 段落', { p0: section }));
  const { lines, offset, hasLimit, selected } = pageLines(text, args);
  const excerpt = selected.join('\n');
  const cut = excerpt.length > MAX_SHOWN;
  const out = [
    tm('配置文件: {{p0}}', { p0: section === 'all' ? tm('全部') : section }),
    tm('共 {{p0}} 行, {{p1}} 字符', { p0: lines.length, p1: text.length }),
  ];
  if (offset > 0 || hasLimit) {
    out.push(tm('范围: 第 {{p0}} - {{p1}} 行 ({{p2}} 行)', { p0: offset, p1: offset + selected.length, p2: selected.length }));
  }
  if (cut) {
    out.push(tm('⚠️ 内容过长已截断（显示前 {{p0}} 字符），请使用 section/offset/limit 参数分段读取', { p0: MAX_SHOWN }));
  }
  out.push('', '```yaml', cut ? excerpt.slice(0, MAX_SHOWN) : excerpt, '```');
  return ok(out.join('\n'), {
    section,
    totalLines: lines.length,
    totalChars: text.length,
    offset,
    returnedLines: selected.length,
    content: excerpt,
  });
}

function notFoundAnswer(oldString: string, content: string | undefined): string {
  let hint = '';
  if (typeof content === 'string') {
    const first = oldString.split('\n')[0].trim();
    const lines = content.split('\n');
    const at = first ? lines.findIndex((line) => line.includes(first)) : -1;
    if (at !== -1) {
      const around = lines.slice(Math.max(0, at - 2), at + 5).join('\n');
      hint = `${tm('在第 {{p0}} 行附近找到 "{{p1}}..."：', { p0: at + 1, p1: first.slice(0, 30) })}\n\`\`\`\n${around}\n\`\`\``;
    }
  }
  return (
    tm('old_string 在配置中未找到。') +
    '\n\n' +
    tm('请确保 old_string 与配置内容完全匹配（包括缩进和换行）。') +
    (hint ? `\n\n${hint}\n\n` : '\n\n') +
    tm('提示：使用 read_config 查看配置的确切内容。')
  );
}

const multipleAnswer = (count: unknown) => tm('old_string 在配置中匹配到 {{p0}} 处，请提供更多上下文使其唯一。', { p0: count });
const yamlAnswer = (error: unknown) =>
  `${tm('编辑后 YAML 格式无效，已回滚。')}\n\n${tm('错误: {{p0}}', { p0: error ?? '' })}\n\n${tm('请检查 new_string 的格式（特别是缩进）。')}`;

async function editConfig(args: any): Promise<ToolResult> {
  const started = performance.now();
  debugLog('edit_config: start');
  const api = bridge();
  if (!api || typeof api.editConfigAtomic !== 'function') return fail(tm('错误：vindrellAPI 不可用'));
  const mode = typeof args.mode === 'string' && args.mode ? args.mode : 'replace';
  const present = (value: unknown) => typeof value === 'string';
  let oldString: string;
  let newString: string;
  if (present(args.old_string)) {
    oldString = args.old_string;
    newString = present(args.new_string) ? args.new_string : '';
  } else if (present(args.anchor) && present(args.new_string)) {
    oldString = args.anchor;
    newString = args.new_string;
  } else if (!present(args.anchor) || !present(args.insert)) {
    return fail(tm('缺少 old_string（可用 anchor 代替，或用 anchor+insert 进行插入）'));
  } else if (mode === 'insert_before') {
    oldString = args.anchor;
    newString = args.insert + args.anchor;
  } else if (mode === 'insert_after') {
    oldString = args.anchor;
    newString = args.anchor + args.insert;
  } else {
    return fail(tm('缺少 old_string；使用 anchor+insert 时需设置 mode 为 insert_before 或 insert_after'));
  }
  debugLog(`edit_config: oldString.len=${oldString.length}, newString.len=${newString.length}`);
  if (oldString === '') {
    debugLog('edit_config: oldString is empty, abort');
    return fail(tm('old_string 不能为空'));
  }
  // The back end replaces the first of several matches; the tool promises to refuse them,
  // so the count is taken here, on the text the edit would apply to.
  const current = await api.readConfigFile();
  if (!isRecord(current) || !current.success || typeof current.content !== 'string') {
    return fail(tm('读取配置失败: {{p0}}', { p0: isRecord(current) && current.error ? current.error : tm('未知错误') }));
  }
  const matches = countOccurrences(current.content, oldString);
  if (matches === 0) return fail(notFoundAnswer(oldString, current.content));
  if (matches > 1) return fail(multipleAnswer(matches));
  debugLog('edit_config: calling IPC editConfigAtomic...');
  const t0 = performance.now();
  let reply: any;
  try {
    reply = await api.editConfigAtomic(oldString, newString);
  } catch (error) {
    debugLog(`edit_config: total ${(performance.now() - started).toFixed(1)}ms`);
    return fail(tm('编辑失败: {{p0}}', { p0: messageOf(error) }));
  }
  debugLog(
    `edit_config: IPC returned in ${(performance.now() - t0).toFixed(1)}ms, success=${isRecord(reply) ? reply.success : reply}, error=${
      isRecord(reply) && reply.error ? reply.error : 'none'
    }`,
  );
  try {
    if (!isRecord(reply) || reply.success !== true) {
      const error = isRecord(reply) ? reply.error : undefined;
      const content = isRecord(reply) && typeof reply.content === 'string' ? reply.content : current.content;
      if (error === 'old_string_not_found') return fail(notFoundAnswer(oldString, content));
      if (error === 'multiple_matches') return fail(multipleAnswer(reply!.matchCount));
      if (error === 'yaml_invalid') return fail(yamlAnswer(reply!.yamlError));
      if (isRecord(reply) && reply.matchCount === 0) return fail(notFoundAnswer(oldString, content));
      if (isRecord(reply) && reply.yamlError !== undefined) return fail(yamlAnswer(reply.yamlError));
      return fail(tm('编辑失败: {{p0}}', { p0: error ?? errorText(reply) }));
    }
    await reloadAfterChange();
    return ok(tm('配置已更新并重载'), { oldLength: oldString.length, newLength: newString.length, mode });
  } finally {
    debugLog(`edit_config: total ${(performance.now() - started).toFixed(1)}ms`);
  }
}

async function validateConfig(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api || typeof api.validateConfig !== 'function') return ok(tm('基本验证通过（完整验证需要 vindrellAPI）'));
  try {
    const reply = await api.validateConfig(args.content);
    const valid = isRecord(reply) && reply.valid === true;
    return {
      success: valid,
      content: valid ? tm('配置格式正确') : tm('配置格式无效: {{p0}}', { p0: isRecord(reply) ? reply.error : '' }),
      data: reply,
    };
  } catch (error) {
    return fail(tm('验证出错: {{p0}}', { p0: messageOf(error) }), { valid: false, error: messageOf(error) });
  }
}

// A refused change answers its reason; nothing is reloaded.
const refused = (reply: unknown): ToolResult | null =>
  isFailure(reply) ? fail(tm('执行出错: {{p0}}', { p0: failureText(reply) })) : null;

async function manageOverrides(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api) return fail(tm('错误：vindrellAPI 不可用'));
  const action = args.action;
  if (action === 'list') {
    const list = listOrFailure(await api.getOverrides(), '读取覆写列表');
    if ('result' in list) return list.result;
    const overrides = list.value.map((o) => ({
      id: o?.id,
      name: o?.name,
      type: o?.type,
      ext: o?.ext,
      enabled: o?.enabled,
      global: o?.global,
      ...(o?.url ? { url: o.url } : {}),
    }));
    return ok(tm('共 {{p0}} 个覆写', { p0: overrides.length }), { count: overrides.length, overrides });
  }
  if (action === 'create') {
    const name = textArg(args.name);
    if (!name) return fail(tm('缺少 name 参数'));
    const ext = args.type === 'javascript' ? 'js' : 'yaml';
    const url = textArg(args.url);
    const starter =
      ext === 'js'
        ? `${tm('// JavaScript 覆写脚本')}\nfunction main(config) {\n  return config;\n}\n`
        : `${tm('# YAML 覆写配置')}\n`;
    const global = typeof args.global === 'boolean' ? args.global : args.global === 'false' ? false : true;
    const item: Record<string, unknown> = {
      name,
      type: url ? 'remote' : 'local',
      ext,
      file: typeof args.content === 'string' ? args.content : starter,
      enabled: true,
      global,
    };
    if (url) item.url = url;
    const reply = await api.addOverride(item);
    const bad = refused(reply);
    if (bad) return bad;
    await reloadAfterChange();
    return ok(tm('覆写 "{{p0}}" 已创建（{{p1}}）', { p0: name, p1: tm(global ? '全局' : '需关联订阅') }), {
      id: isRecord(reply) ? reply.id : undefined,
    });
  }
  if (!['delete', 'enable', 'disable', 'update_remote', 'associate'].includes(action)) {
    return fail(tm('不支持的操作: {{p0}}', { p0: action }));
  }
  const id = textArg(args.id);
  if (!id) return fail(tm('缺少 id 参数'));
  if (action === 'delete') {
    const bad = refused(await api.deleteOverride(id));
    if (bad) return bad;
    await reloadAfterChange();
    return ok(tm('覆写已删除'));
  }
  if (action === 'enable' || action === 'disable') {
    const bad = refused(await api.updateOverride(id, { enabled: action === 'enable' }));
    if (bad) return bad;
    await reloadAfterChange();
    return ok(tm('覆写已{{p0}}', { p0: tm(action === 'enable' ? '启用' : '禁用') }));
  }
  if (action === 'update_remote') {
    const bad = refused(await api.updateRemoteOverride(id));
    if (bad) return bad;
    await reloadAfterChange();
    return ok(tm('远程覆写已更新'));
  }
  const path = await activePath(api);
  if ('result' in path) return path.result;
  if (!path.value) return fail(tm('没有活动的订阅配置'));
  const linked = await api.getSubscriptionOverrides(path.value);
  if (isFailure(linked)) return fail(tm('读取订阅覆写关联失败: {{p0}}', { p0: failureText(linked) }));
  const ids: unknown[] = Array.isArray(linked) ? [...linked] : [];
  if (!ids.includes(id)) {
    ids.push(id);
    const bad = refused(await api.setSubscriptionOverrides(path.value, ids));
    if (bad) return bad;
  }
  await reloadAfterChange();
  return ok(tm('覆写已关联到当前订阅'));
}

async function overrideId(api: any, args: any): Promise<Read<string>> {
  const id = textArg(args.id);
  if (id) return { value: id };
  const name = textArg(args.name);
  if (!name) return { result: fail(tm('缺少 id 或 name 参数')) };
  const list = listOrFailure(await api.getOverrides(), '读取覆写列表');
  if ('result' in list) return list;
  const found = list.value.find((o) => isRecord(o) && o.name === name);
  if (!found) return { result: fail(tm('未找到覆写 "{{p0}}"', { p0: name })) };
  return { value: String(found.id) };
}

async function readOverride(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api) return fail(tm('错误：vindrellAPI 不可用'));
  const id = await overrideId(api, args);
  if ('result' in id) return id.result;
  const content = await api.getOverrideFileContent(id.value);
  if (content === null || content === undefined || typeof content !== 'string') return fail(tm('读取覆写内容失败'));
  const { lines, offset, selected } = pageLines(content, args);
  const excerpt = selected.join('\n');
  return ok(`${tm('覆写内容（共 {{p0}} 行）:', { p0: lines.length })}\n\n\`\`\`\n${excerpt}\n\`\`\``, {
    totalLines: lines.length,
    offset,
    returnedLines: selected.length,
    content: excerpt,
  });
}

async function editOverride(args: any): Promise<ToolResult> {
  const api = bridge();
  if (!api) return fail(tm('错误：vindrellAPI 不可用'));
  const id = await overrideId(api, args);
  if ('result' in id) return id.result;
  if (args.mode === 'full') {
    if (typeof args.full_content !== 'string') return fail(tm('缺少 full_content 参数'));
    const bad = refused(await api.updateOverrideFileContent(id.value, args.full_content));
    if (bad) return bad;
    await reloadAfterChange();
    return ok(tm('覆写内容已全量替换并重载'));
  }
  const oldString = args.old_string;
  if (typeof oldString !== 'string' || oldString === '') return fail(tm('缺少 old_string 参数'));
  const content = await api.getOverrideFileContent(id.value);
  if (typeof content !== 'string') return fail(tm('读取覆写内容失败'));
  const count = countOccurrences(content, oldString);
  if (count === 0) return fail(tm('old_string 在覆写内容中未找到，请确保完全匹配'));
  if (count > 1) return fail(tm('old_string 匹配到 {{p0}} 处，请提供更多上下文使其唯一', { p0: count }));
  const at = content.indexOf(oldString);
  const replacement = typeof args.new_string === 'string' ? args.new_string : '';
  const next = content.slice(0, at) + replacement + content.slice(at + oldString.length);
  const bad = refused(await api.updateOverrideFileContent(id.value, next));
  if (bad) return bad;
  await reloadAfterChange();
  return ok(tm('覆写内容已更新并重载'));
}

// ---------------------------------------------------------------- dispatch

type Handler = (args: any, core: CoreApiLike) => Promise<ToolResult>;

const HANDLERS: Record<string, Handler> = {
  control_service: controlService,
  switch_mode: switchMode,
  switch_proxy: switchProxy,
  health_check: healthCheck,
  query_proxies: queryProxies,
  query_connections: queryConnections,
  query_traffic: queryTraffic,
  query_settings: querySettings,
  manage_profiles: manageProfiles,
  modify_settings: modifySettings,
  read_config: readConfig,
  edit_config: editConfig,
  validate_config: validateConfig,
  manage_overrides: manageOverrides,
  read_override: readOverride,
  edit_override: editOverride,
  manage_proxy_icon_rules: manageIconRules,
};

export async function executeAssistantTool(name: string, args: unknown, core: CoreApiLike): Promise<ToolResult> {
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, name) ? HANDLERS[name] : undefined;
  if (!handler) return fail(tm('未知工具: {{p0}}', { p0: name }));
  try {
    return await handler(isRecord(args) ? args : {}, core);
  } catch (error) {
    return fail(tm('执行出错: {{p0}}', { p0: messageOf(error) }));
  }
}
