// The assistant's tools against a fake bridge and a fake core API.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ASSISTANT_TOOLS, configSection, executeAssistantTool, formatSize } from '../lib/ai/tools';
import { i18n } from '../lib/i18n';

/* eslint-disable @typescript-eslint/no-explicit-any */
const CONFIG = ['mixed-port: 7890', 'proxies:', '  - name: a', '    type: ss', '  - name: b', '    type: ss', 'rules:', '  - MATCH,DIRECT', ''].join('\n');

let calls: any[];
let events: any[];
let bridgeFake: Record<string, any>;
let content: string;

function core(overrides: Record<string, any> = {}) {
  const record =
    (name: string, reply: any = {}) =>
    async (...args: any[]) => {
      calls.push([`core.${name}`, ...args]);
      return typeof reply === 'function' ? reply(...args) : reply;
    };
  return {
    proxies: record('proxies', {
      proxies: {
        PROXY: { type: 'Selector', now: 'HK-01', all: ['HK-01', 'JP-01'] },
        GLOBAL: { type: 'Selector', now: 'PROXY', all: ['PROXY', 'HK-01', 'JP-01'] },
        'HK-01': { type: 'Shadowsocks', history: [{ delay: 10 }, { delay: 30 }] },
      },
    }),
    putProxies: record('putProxies'),
    patchConfigs: record('patchConfigs'),
    deleteConnections: record('deleteConnections'),
    proxiesDelay: record('proxiesDelay', { delay: 42 }),
    groupDelay: record('groupDelay', { 'HK-01': 10 }),
    connections: record('connections', {
      uploadTotal: 2048,
      downloadTotal: 3 * 1048576,
      connections: [{ metadata: { host: 'a.com', type: 'HTTP' }, chains: ['HK-01'], upload: 10, download: 2000 }, { metadata: { destinationIP: '1.2.3.4' } }],
    }),
    configs: record('configs', { mode: 'rule' }),
    ...overrides,
  };
}

const member =
  (name: string, reply: any = { success: true }) =>
  async (...args: any[]) => {
    calls.push([name, ...args]);
    return typeof reply === 'function' ? reply(...args) : reply;
  };

beforeEach(async () => {
  await i18n.changeLanguage('zh-CN');
  calls = [];
  events = [];
  content = CONFIG;
  bridgeFake = {
    getActiveConfig: member('getActiveConfig', '/p/work.yaml'),
    isMihomoRunning: member('isMihomoRunning', true),
    startMihomo: member('startMihomo'),
    stopMihomo: member('stopMihomo'),
    restartService: member('restartService'),
    reloadMihomoConfig: member('reloadMihomoConfig', { success: true }),
    getSubscriptions: member('getSubscriptions', [
      { name: 'Work', path: '/p/work.yaml' },
      { name: 'Work2', path: '/p/work2.yaml' },
    ]),
    refreshSubscription: member('refreshSubscription'),
    deleteSubscription: member('deleteSubscription'),
    setSetting: member('setSetting'),
    readConfigFile: member('readConfigFile', () => ({ success: true, content, path: '/p/work.yaml' })),
    editConfigAtomic: member('editConfigAtomic', (o: string, n: string) => {
      content = content.replace(o, n);
      return { success: true, matchCount: 1, content };
    }),
    validateConfig: member('validateConfig', { valid: false, error: 'bad' }),
    getOverrides: member('getOverrides', [{ id: 'o1', name: 'first', type: 'local', ext: 'js', enabled: true, global: true }]),
    addOverride: member('addOverride', { success: true, id: 'new' }),
    deleteOverride: member('deleteOverride', { success: false, error: '覆写项不存在' }),
    updateOverride: member('updateOverride'),
    updateRemoteOverride: member('updateRemoteOverride'),
    getSubscriptionOverrides: member('getSubscriptionOverrides', ['o1']),
    setSubscriptionOverrides: member('setSubscriptionOverrides'),
    getOverrideFileContent: member('getOverrideFileContent', 'a = 1;\nb = 2;\nb = 2;\n'),
    updateOverrideFileContent: member('updateOverrideFileContent'),
    debugLog: () => {},
    proxyIcon: {
      getConfig: member('proxyIcon.getConfig', { success: false, error: 'proxyIcon.getConfig is not implemented in the Brask runtime yet' }),
      toggleRule: member('proxyIcon.toggleRule'),
      addRule: member('proxyIcon.addRule'),
    },
  };
  (window as any).vindrellAPI = bridgeFake;
  window.addEventListener('profile-updated', onEvent);
  window.addEventListener('proxy-icon-changed', onEvent);
});
afterEach(async () => {
  window.removeEventListener('profile-updated', onEvent);
  window.removeEventListener('proxy-icon-changed', onEvent);
  delete (window as any).vindrellAPI;
  await i18n.changeLanguage('en-US');
});
function onEvent(event: Event) {
  events.push([event.type, (event as CustomEvent).detail]);
}

const run = (name: string, args: any, c = core()) => executeAssistantTool(name, args, c as any);
const names = () => calls.map((c) => c[0]);

describe('definitions', () => {
  it('lists the tools in order, each an object schema', () => {
    expect(ASSISTANT_TOOLS.map((t) => t.name)).toEqual([
      'control_service', 'switch_mode', 'switch_proxy', 'health_check', 'query_proxies', 'query_connections',
      'query_traffic', 'query_settings', 'manage_profiles', 'modify_settings', 'read_config', 'edit_config',
      'validate_config', 'manage_overrides', 'read_override', 'edit_override', 'manage_proxy_icon_rules',
    ]);
    for (const tool of ASSISTANT_TOOLS) expect(tool.parameters.type).toBe('object');
    const edit = ASSISTANT_TOOLS.find((t) => t.name === 'edit_config')!;
    expect(edit.description.split('\n')[5]).toBe('3. 将修改后的文本写为 new_string');
    expect(edit.parameters.required).toEqual(['old_string', 'new_string']);
  });
});

describe('service and query tools', () => {
  it.each<[string, any, any, string[]]>([
    ['switch_proxy', { group_name: 'PROXY', proxy_name: 'JP-01' }, { success: true, content: '已将 PROXY 切换到 JP-01' }, ['core.putProxies']],
    ['switch_proxy', { group: 'PROXY' }, { success: false, content: '缺少 group_name 或 proxy_name 参数' }, []],
    ['query_proxies', { group_name: 'PROXY' }, { success: true, content: '代理组 "PROXY": Selector，当前: HK-01，共 2 个节点' }, ['core.proxies']],
    ['query_proxies', { group_name: 'NOPE' }, { success: false, content: '未找到代理组 "NOPE"' }, ['core.proxies']],
    ['query_traffic', {}, { success: true, content: '活跃连接: 2，累计上传: 2.0 KB，累计下载: 3.00 MB' }, ['core.connections']],
    ['query_traffic', { type: 'now' }, { success: true, content: '当前活跃连接: 2' }, ['core.connections']],
    ['health_check', { group_name: 'PROXY', proxy_name: 'HK-01' }, { success: true, content: '节点 HK-01 延迟: 42ms' }, ['core.proxiesDelay']],
    ['health_check', { proxy_name: 'HK-01' }, { success: true, content: '已完成 2 个代理组的延迟测试' }, ['core.proxies', 'core.groupDelay', 'core.groupDelay']],
    ['control_service', { action: 'status' }, { success: true, content: '服务正在运行' }, ['isMihomoRunning']],
    ['control_service', { action: 'start' }, { success: true, content: '服务已启动' }, ['getActiveConfig', 'startMihomo']],
    ['control_service', { action: 'jump' }, { success: false, content: '未知操作: jump' }, []],
    ['invented_tool', {}, { success: false, content: '未知工具: invented_tool' }, []],
  ])('%s %j', async (name, args, expected, called) => {
    expect(await run(name, args)).toMatchObject(expected);
    expect(names()).toEqual(called);
  });

  it('switch_mode global selects the PROXY node in GLOBAL, then patches the mode and closes connections', async () => {
    expect(await run('switch_mode', { mode: 'global' })).toEqual({ success: true, content: '已切换到全局模式' });
    expect(calls.slice(1)).toEqual([
      ['core.putProxies', { group: 'GLOBAL', proxy: 'HK-01' }],
      ['core.patchConfigs', { mode: 'global' }],
      ['core.deleteConnections'],
    ]);
  });

  it('a controller failure comes back as an execution error', async () => {
    const failing = core({
      putProxies: async () => {
        throw new Error('API请求失败: 404 not found');
      },
    });
    expect(await run('switch_proxy', { group_name: 'X', proxy_name: 'Y' }, failing)).toEqual({
      success: false,
      content: '执行出错: API请求失败: 404 not found',
    });
  });

  it('query_connections reports sizes and hosts', async () => {
    const result = await run('query_connections', { limit: 1 });
    expect(result.data).toMatchObject({
      totalCount: 2,
      returnedCount: 1,
      uploadTotal: '2.0 KB',
      connections: [{ host: 'a.com', type: 'HTTP', chains: ['HK-01'], upload: '10 B', download: '2.0 KB' }],
    });
  });
});

describe('profiles, settings and icons', () => {
  it('manage_profiles deletes by the stored path and tells the pages', async () => {
    expect(await run('manage_profiles', { action: 'delete', profile_name: 'Work2' })).toEqual({ success: true, content: '已删除配置 "Work2"' });
    expect(calls.at(-1)).toEqual(['deleteSubscription', '/p/work2.yaml']);
    expect(events).toEqual([['profile-updated', { source: 'ai-tools', action: 'delete-profile', filePath: '/p/work2.yaml' }]]);
    expect(await run('manage_profiles', { action: 'activate', profile_name: '/etc/passwd' })).toEqual({
      success: false,
      content: '未找到配置 "/etc/passwd"',
    });
    expect((await run('manage_profiles', { action: 'list' })).data).toMatchObject({ count: 2, profiles: [{ name: 'Work', active: true }, { active: false }] });
  });

  it.each<[any, any, any[]]>([
    [{ key: 'minimizeToTray', value: 'false' }, { success: true, content: '设置 "minimizeToTray" 已更新为 false' }, [['setSetting', 'minimizeToTray', false]]],
    [{ key: 'lightweightModeDelay', value: '8080' }, { success: true, content: '设置 "lightweightModeDelay" 已更新为 8080' }, [['setSetting', 'lightweightModeDelay', 8080]]],
    [{ key: 'language', value: '' }, { success: true }, [['setSetting', 'language', '']]],
    [{ key: 'kernelPath', value: '/bin/sh' }, { success: false, content: '不允许修改设置 "kernelPath"，请在设置页面中修改' }, []],
    [{ key: 'ai_assistant_settings', value: 'x' }, { success: false }, []],
    [{ key: 'theme', value: { a: 1 } }, { success: false, content: '不允许修改设置 "theme"，请在设置页面中修改' }, []],
    [{ key: 'theme' }, { success: false, content: '缺少 key/value 参数' }, []],
  ])('modify_settings %j', async (args, expected, expectedCalls) => {
    expect(await run('modify_settings', args)).toMatchObject(expected);
    expect(calls).toEqual(expectedCalls);
  });

  it('modify_settings falls back to the running core when storing fails', async () => {
    bridgeFake.setSetting = async () => {
      throw new Error('disk full');
    };
    expect(await run('modify_settings', { key: 'theme', value: 'dark' })).toMatchObject({ success: true });
    expect(calls).toEqual([['core.patchConfigs', { theme: 'dark' }]]);
    expect(events[0][1]).toEqual({ source: 'ai-tools', action: 'modify-runtime-setting', key: 'theme' });
  });

  it('icon rules report a missing back end as a failure, and toggle enables by default', async () => {
    expect(await run('manage_proxy_icon_rules', { action: 'list' })).toEqual({
      success: false,
      content: '读取图标规则失败: proxyIcon.getConfig is not implemented in the Brask runtime yet',
    });
    expect(await run('manage_proxy_icon_rules', { action: 'toggle', id: 'r1' })).toEqual({ success: true, content: '图标规则已启用' });
    expect(calls.at(-1)).toEqual(['proxyIcon.toggleRule', 'r1', true]);
  });
});

describe('configuration tools', () => {
  it('read_config reads a section, pages and reports the range', async () => {
    const dns = await run('read_config', { section: 'dns' });
    expect(dns.content.split('\n').slice(0, 2)).toEqual(['配置文件: dns', '共 1 行, 12 字符']);
    expect(dns.content).toContain('# 未找到 dns 段落');
    const paged = await run('read_config', { offset: 1, limit: 2 });
    expect(paged.content.split('\n')[2]).toBe('范围: 第 1 - 3 行 (2 行)');
    expect(paged.data).toMatchObject({ offset: 1, returnedLines: 2, content: 'proxies:\n  - name: a' });
    expect(configSection(CONFIG, 'proxies')).toBe('proxies:\n  - name: a\n    type: ss\n  - name: b\n    type: ss');
  });

  it('read_config cuts the shown text at 8000 characters and keeps data whole', async () => {
    content = `rules:\n${'  - DOMAIN,x.com,DIRECT\n'.repeat(500)}`;
    const result = await run('read_config', {});
    expect(result.content).toContain('⚠️ 内容过长已截断（显示前 8000 字符）');
    expect((result.data as any).content).toHaveLength(content.length);
  });

  it('edit_config refuses several matches before the back end edits anything', async () => {
    const result = await run('edit_config', { old_string: 'type: ss', new_string: 'type: vmess' });
    expect(result).toEqual({ success: false, content: 'old_string 在配置中匹配到 2 处，请提供更多上下文使其唯一。' });
    expect(names()).toEqual(['readConfigFile']);
  });

  it('edit_config edits once, reloads, and tells the pages', async () => {
    const result = await run('edit_config', { old_string: 'mixed-port: 7890', new_string: 'mixed-port: 7891' });
    expect(result).toEqual({ success: true, content: '配置已更新并重载', data: { oldLength: 16, newLength: 16, mode: 'replace' } });
    expect(names()).toEqual(['readConfigFile', 'editConfigAtomic', 'getActiveConfig', 'reloadMihomoConfig']);
    expect(events).toEqual([['profile-updated', { source: 'ai-tools', action: 'reload-config' }]]);
  });

  it.each<[string, any, any, string]>([
    ['a missing text with a hint', { old_string: '  - name: c\n', new_string: '' }, null, 'old_string 在配置中未找到。'],
    ['an empty text', { old_string: '', new_string: 'x' }, null, 'old_string 不能为空'],
    ['anchor without insert mode', { anchor: 'rules:', insert: 'x' }, null, '缺少 old_string；使用 anchor+insert 时需设置 mode 为 insert_before 或 insert_after'],
    ['invalid YAML', { old_string: 'mixed-port: 7890', new_string: 'x: [' }, { success: false, matchCount: 1, yamlError: 'line 1' }, '编辑后 YAML 格式无效，已回滚。\n\n错误: line 1\n\n请检查 new_string 的格式（特别是缩进）。'],
    ['a back end not-found', { old_string: 'mixed-port: 7890', new_string: 'y' }, { success: false, matchCount: 0, error: '未找到匹配内容' }, 'old_string 在配置中未找到。'],
    ['another refusal', { old_string: 'mixed-port: 7890', new_string: 'y' }, { success: false, matchCount: 1, error: 'locked' }, '编辑失败: locked'],
  ])('edit_config refuses %s', async (_name, args, reply, start) => {
    if (reply) bridgeFake.editConfigAtomic = member('editConfigAtomic', reply);
    const result = await run('edit_config', args);
    expect(result.success).toBe(false);
    expect(result.content.startsWith(start)).toBe(true);
    expect(names()).not.toContain('reloadMihomoConfig');
  });

  it('edit_config inserts after an anchor', async () => {
    await run('edit_config', { anchor: 'rules:\n', insert: '  - DOMAIN,a.com,DIRECT\n', mode: 'insert_after' });
    expect(calls[1]).toEqual(['editConfigAtomic', 'rules:\n', 'rules:\n  - DOMAIN,a.com,DIRECT\n']);
  });

  it('validate_config answers the back end verdict', async () => {
    expect(await run('validate_config', { content: 'a: [' })).toEqual({ success: false, content: '配置格式无效: bad', data: { valid: false, error: 'bad' } });
  });
});

describe('override tools', () => {
  it.each<[string, any, any]>([
    ['delete', { action: 'delete', id: 'nope' }, { success: false, content: '执行出错: 覆写项不存在' }],
    ['enable', { action: 'enable', id: 'o1' }, { success: true, content: '覆写已启用' }],
    ['create', { action: 'create', name: 'n', type: 'javascript', global: false }, { success: true, content: '覆写 "n" 已创建（需关联订阅）' }],
  ])('manage_overrides %s', async (_name, args, expected) => {
    expect(await run('manage_overrides', args)).toMatchObject(expected);
    expect(names().includes('reloadMihomoConfig')).toBe(expected.success);
  });

  it('a refused update of an override answers the refusal and does not reload', async () => {
    bridgeFake.updateOverrideFileContent = member('updateOverrideFileContent', { success: false, error: 'script rejected' });
    expect(await run('edit_override', { id: 'o1', mode: 'full', full_content: 'x' })).toEqual({ success: false, content: '执行出错: script rejected' });
    expect(names()).not.toContain('reloadMihomoConfig');
  });

  it('associate links an override once', async () => {
    await run('manage_overrides', { action: 'associate', id: 'o1' });
    expect(names()).not.toContain('setSubscriptionOverrides');
    await run('manage_overrides', { action: 'associate', id: 'o2' });
    expect(calls.find((c) => c[0] === 'setSubscriptionOverrides')).toEqual(['setSubscriptionOverrides', '/p/work.yaml', ['o1', 'o2']]);
  });

  it('edit_override counts matches and replaces literally', async () => {
    expect(await run('edit_override', { name: 'first', old_string: 'b = 2;', new_string: 'x' })).toEqual({
      success: false,
      content: 'old_string 匹配到 2 处，请提供更多上下文使其唯一',
    });
    await run('edit_override', { id: 'o1', old_string: 'a = 1;', new_string: 'a = "$&";' });
    expect(calls.find((c) => c[0] === 'updateOverrideFileContent')).toEqual(['updateOverrideFileContent', 'o1', 'a = "$&";\nb = 2;\nb = 2;\n']);
    expect((await run('read_override', { id: 'o1', offset: 1, limit: 1 })).data).toEqual({ totalLines: 4, offset: 1, returnedLines: 1, content: 'b = 2;' });
  });
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [1073741824, '1.00 GB'],
  ])('%d -> %s', (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});
