// Page logic of the profiles, editor, overrides, converter and icon pages.
import { describe, expect, it } from 'vitest';
import {
  findMatches,
  gutterWidth,
  highlightLines,
  highlightText,
  highlightYamlLine,
  replaceAllLiteral,
  scrollFor,
} from '../components/code-view/highlight';
import { exportName, loopbackLink, planAddresses, readAddReply } from '../routes/converter/logic';
import { importTarget, runtimeNote, toggled } from '../routes/overrides/logic';
import { normalizeHex, normalizeIconConfig, previewSource, sortedRules } from '../lib/icon-rules';
import { generateSecret } from '../lib/secret';
import {
  hostsFromText,
  policyFromText,
  sameProfile,
  saveSections,
  validateSections,
} from '../routes/subscriptions/editor/logic';
import { parseShareLink, parseShareLinks } from '../routes/subscriptions/editor/share-links';
import {
  cleanMessage,
  formatLastUpdated,
  isExpiringSoon,
  isRemote,
  lastUpdatedDate,
  listOf,
  otherProfileActive,
  savedPath,
  stripConfigExtension,
  usagePercent,
} from '../lib/profiles';

const b64 = (s: string) => Buffer.from(s).toString('base64');
const b64url = (s: string) => b64(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

describe('share links', () => {
  it.each([
    ['ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#A2', { name: 'A2', type: 'ss', server: '127.0.0.2', port: 8388, cipher: 'aes-256-gcm', password: 'pw' }],
    [`ss://${b64url('chacha20-ietf-poly1305:p@ss?')}@h.example:x#N%20M`, { name: 'N M', server: 'h.example', port: 443, cipher: 'chacha20-ietf-poly1305', password: 'p@ss?' }],
    ['ss://aes-128-gcm:pw@h:1?uot=1&tfo#X', { cipher: 'aes-128-gcm', password: 'pw', 'udp-over-tcp': true, tfo: true }],
    [`ss://${b64('aes-256-gcm:a:b@c@h:9')}#W`, { cipher: 'aes-256-gcm', password: 'a:b@c', server: 'h', port: 9 }],
    ['ss://YWVzLTI1Ni1nY206cHc=@h:1?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Da.b#P', { plugin: 'obfs', 'plugin-opts': { mode: 'tls', host: 'a.b' } }],
    ['ss://YWVzLTI1Ni1nY206cHc=@h:1?plugin=v2ray-plugin#P', { plugin: 'v2ray-plugin', 'plugin-opts': { mode: 'websocket', host: '', path: '/' } }],
    ['hy2://pw@127.0.0.3:20000-30000#H', { name: 'H', type: 'hysteria2', server: '127.0.0.3', port: 20000, ports: '20000-30000', password: 'pw' }],
    ['hysteria2://p%40w@h:8443/?sni=s&insecure=1&obfs=salamander&obfs-password=o&mport=1-2#Z', { password: 'p@w', port: 8443, ports: '1-2', sni: 's', 'skip-cert-verify': true, obfs: 'salamander', 'obfs-password': 'o' }],
    ['hy2://pw@h?obfs=none#Q', { port: 443 }],
    ['vless://u-u@h:443?type=ws&security=reality&pbk=K&sid=S&host=w&flow=xtls-rprx-vision&alpn=h2,%20http/1.1#V', { type: 'vless', uuid: 'u-u', network: 'ws', tls: true, flow: 'xtls-rprx-vision', 'ws-opts': { path: '/', headers: { Host: 'w' } }, 'reality-opts': { 'public-key': 'K', 'short-id': 'S' }, alpn: ['h2', 'http/1.1'] }],
    ['trojan://secret@h:443?type=grpc&serviceName=g&allowInsecure=TRUE&peer=p#T', { type: 'trojan', password: 'secret', network: 'grpc', 'grpc-opts': { 'grpc-service-name': 'g' }, 'skip-cert-verify': true, sni: 'p' }],
    [`vmess://${b64(JSON.stringify({ ps: 'VM', add: 'h', port: '8080', id: 'id', aid: '2', scy: 'weird', net: 'ws', tls: 'tls', path: '/p', host: 'x' }))}`, { name: 'VM', server: 'h', port: 8080, uuid: 'id', alterId: 2, cipher: 'auto', network: 'ws', tls: true, 'ws-opts': { path: '/p', headers: { Host: 'x' } } }],
    ['tuic://uu%3Apw@h:10443?congestion_control=bbr&udp_relay_mode=quic&disable-sni=1#TU', { uuid: 'uu', password: 'pw', 'congestion-controller': 'bbr', 'udp-relay-mode': 'quic', 'disable-sni': true }],
    ['hy://h:9?upmbps=10&auth=a#HY', { type: 'hysteria', server: 'h', port: 9, up: '10', auth: 'a', protocol: 'udp' }],
  ])('%s', (link, expected) => {
    expect(parseShareLink(link)).toMatchObject(expected);
  });

  it.each(['vless://bad', 'ftp://x@y:1', 'no scheme', 'ss://%%%', `vmess://${b64('')}`])('skips %s', (link) => {
    expect(parseShareLink(link)).toBeNull();
  });

  it('keeps the order of the lines that parse', () => {
    const links = 'ss://YWVzLTI1Ni1nY206cHc=@127.0.0.2:8388#A2\n\nhy2://pw@127.0.0.3:20000-30000#H\nvless://bad\n';
    expect(parseShareLinks(links).map((p) => p.name)).toEqual(['A2', 'H']);
  });
});

describe('profile records', () => {
  it.each([
    [{ url: ' http://x ' }, true],
    [{ url: 'LOCAL:a.yml' }, false],
    [{ url: '  ' }, false],
    [{}, false],
  ])('remote(%j) is %s', (record, remote) => expect(isRemote(record)).toBe(remote));

  it('reads the list and the saved path out of every reply shape', () => {
    expect(listOf([1])).toEqual([1]);
    expect(listOf({ items: [2] })).toEqual([2]);
    expect(listOf({ data: { subscriptions: [3] } })).toEqual([3]);
    expect(listOf({ success: false })).toEqual([]);
    expect(savedPath(' a ')).toBe('a');
    expect(savedPath({ success: true, data: { path: 'p' } })).toBe('p');
    expect(savedPath({ success: false, filePath: 'p' })).toBeNull();
    expect(stripConfigExtension('a.b.YML')).toBe('a.b');
  });
});

describe('quota and dates', () => {
  it.each([
    ['10 GB', '30 GB', 25],
    ['1GiB', '512 MiB', 66.666],
    ['nope', '1 GB', 50],
    ['0', '0', 0],
    ['1.00 GB', '9.00 GB', 10],
  ])('used %s of %s remaining is %s %%', (used, remaining, percent) => {
    expect(usagePercent(used, remaining)).toBeCloseTo(percent, 2);
  });

  const day = 86_400_000;
  const now = new Date(2026, 5, 10, 12).getTime();
  it.each([
    ['2026-07-10', true],
    ['2026-07-12', false],
    ['2026-06-01', false],
    ['07/10/2026', true],
    ['06.25.2026', true],
    ['never', false],
  ])('expiry %s soon: %s', (text, soon) => expect(isExpiringSoon(text, now)).toBe(soon));

  it('reads lastUpdated as seconds, milliseconds or microseconds', () => {
    expect((lastUpdatedDate(1_700_000_000) as Date).getTime()).toBe(1_700_000_000_000);
    expect((lastUpdatedDate('1700000000000') as Date).getTime()).toBe(1_700_000_000_000);
    expect((lastUpdatedDate(1_700_000_000_000_123) as Date).getTime()).toBe(1_700_000_000_000);
    expect(lastUpdatedDate('0')).toBeNull();
    expect(lastUpdatedDate('')).toBeNull();
    expect(lastUpdatedDate('soon')).toBe('soon');
    expect(formatLastUpdated(now / 1000 + day / 1000, 'en-US')).toMatch(/06\/11\/2026/);
  });
});

describe('messages', () => {
  it.each([
    ['HTTP 500 at http://127.0.0.1:9/sub?token=SEKRET now', 'HTTP 500 at http://127.0.0.1:9/… now'],
    ['see https://a.example/x/y and "https://b.example:8443/z?q"', 'see https://a.example/… and "https://b.example:8443/…"'],
    ['http://[bad/', '[订阅链接]'],
    ['read ECONNRESET', '订阅连接被中断或重置（ECONNRESET），请检查网络或代理后重试'],
    ['Socket Hang Up', '订阅连接被中断或重置（ECONNRESET），请检查网络或代理后重试'],
    ['x: Brask runtime is not available', '订阅 API 不可用'],
  ])('%s', (text, shown) => expect(cleanMessage(text)).toBe(shown));

  it('takes the text of replies and errors', () => {
    expect(cleanMessage({ data: { message: 'm' } })).toBe('m');
    expect(cleanMessage(new Error(''), 'fb')).toBe('fb');
  });

  it.each([
    ['quorvi-db://A.yaml', 'quorvi-db://A.yaml/', true],
    ['quorvi-db://A.yaml', 'quorvi-db://a.yaml', false],
    ['C:\\x\\A.yaml', 'c:/X/a.yaml', true],
    ['', '', false],
  ])('same profile %s %s: %s', (a, b, same) => expect(sameProfile(a, b)).toBe(same));
});

describe('editor', () => {
  it.each([
    [[{ name: 'X ' }, { name: 'X' }], 'configEditor.validateDuplicateProxy'],
    [[{ name: 'A', server: 'h', port: 70000 }], 'configEditor.validateBadPort'],
    [[{ name: 'A', server: 'h', port: 0 }], 'configEditor.validateBadPort'],
    [[{ name: 'A', port: 0 }], null],
    [[{ name: ' ' }], 'configEditor.validateEmptyProxyName'],
  ])('validates %j', (proxies, key) => expect(validateSections(proxies, [])?.key ?? null).toBe(key));

  it('reads hosts and policy lines', () => {
    expect(hostsFromText('a.com = 1.1.1.1\nb.com=1.1.1.1, ,2.2.2.2\n=x\nc=\n')).toEqual([
      { domain: 'a.com', value: '1.1.1.1' },
      { domain: 'b.com', value: ['1.1.1.1', '2.2.2.2'] },
    ]);
    expect(policyFromText('geosite:cn = a, ,b\n\n+.x=y')).toEqual({ 'geosite:cn': ['a', '', 'b'], '+.x': 'y' });
  });

  it('draws 32 characters uniformly, redrawing bytes from 248', () => {
    let first = true;
    const secret = generateSecret((bytes) => {
      bytes.fill(first ? 250 : 61);
      first = false;
    });
    expect(secret).toBe('9'.repeat(32));
    expect(generateSecret()).toMatch(/^[A-Za-z0-9]{32}$/);
  });

  it('writes the profile back when a later section fails', async () => {
    const calls: string[] = [];
    const ok = (name: string) => async () => {
      calls.push(name);
      return { success: true };
    };
    const api = {
      readConfigFile: async () => ({ success: true, content: 'ORIGINAL' }),
      saveProxyGroupsConfig: ok('groups'),
      saveRulesConfig: ok('rules'),
      saveProvidersConfig: ok('providers'),
      saveProxiesConfig: async () => ({ success: false, error: 'no' }),
      saveKernelConfig: ok('kernel'),
      saveDnsConfig: ok('dns'),
      writeConfigFile: async (text: string) => {
        calls.push('write ' + text);
        return { success: false, error: 'disk' };
      },
    };
    const state = { kernel: {}, dns: {}, hosts: [], groups: [], rules: [], proxyProviders: {}, ruleProviders: {}, proxies: [] };
    expect(await saveSections(api, 'p', state, 'fb')).toBe('no\ndisk');
    expect(calls).toEqual(['groups', 'rules', 'providers', 'write ORIGINAL']);
  });
});

describe('code view', () => {
  const kinds = (html: string) => [...html.matchAll(/class="cv-(\w+)">([^<]*)</g)].map((m) => `${m[1]}:${m[2].replace(/&amp;/g, '&')}`);
  it.each([
    ['  - DOMAIN-SUFFIX,example.com,PROXY', ['punctuation:-', 'rule:DOMAIN-SUFFIX', 'punctuation:,', 'punctuation:,']],
    [
      '- AND,((DOMAIN,baidu.com),(NETWORK,UDP)),DIRECT',
      ['punctuation:-', 'rule:AND', 'punctuation:,', 'punctuation:(', 'punctuation:(', 'rule:DOMAIN', 'punctuation:,', 'punctuation:)', 'punctuation:,', 'punctuation:(', 'rule:NETWORK', 'punctuation:,', 'punctuation:)', 'punctuation:)', 'punctuation:,'],
    ],
    ["name: 'a # b' # note", ['key:name', 'punctuation::', "string:'a # b'", 'comment:# note']],
    ['url: http://x/#frag', ['key:url', 'punctuation::']],
    ['port: 7890', ['key:port', 'punctuation::', 'number:7890']],
    ['a: &x true', ['key:a', 'punctuation::', 'anchor:&x', 'boolean:true']],
  ])('yaml %s', (line, expected) => expect(kinds(highlightYamlLine(line))).toEqual(expected));

  it('colours scripts across block comments and skips huge texts', () => {
    const html = highlightLines('/* a\nb */ const x = f(1); // c', 'javascript');
    expect(kinds(html[0])).toEqual(['comment:/* a']);
    expect(kinds(html[1])).toEqual(['comment:b */', 'keyword:const', 'function:f', 'number:1', 'comment:// c']);
    expect(highlightLines('a: <1>\n', 'yaml')).toEqual(['<span class="cv-key">a</span><span class="cv-punctuation">:</span> &lt;<span class="cv-number">1</span>&gt;', '\u00a0']);
    expect(highlightLines('a: 1\n'.repeat(80_001), 'yaml')[0]).toBe('a: 1');
  });

  it('finds literal, non-overlapping matches and replaces literally', () => {
    expect(findMatches('aaa', 'a', false)).toHaveLength(3);
    expect(findMatches('aaa', 'aa', false)).toHaveLength(1);
    expect(findMatches('A.a*', 'a', true)).toEqual([{ start: 2, end: 3 }]);
    expect(findMatches('x'.repeat(20_000), 'x', false)).toHaveLength(10_000);
    expect(replaceAllLiteral('a.b*c.', '.', '$&', false)).toBe('a$&b*c$&');
    expect(replaceAllLiteral('A*a*', 'a*', '-', false)).toBe('--');
  });

  it('scrolls a match into the middle and sizes the gutter', () => {
    expect(scrollFor(100, 0, { top: 0, left: 0, height: 400, width: 600 })).toEqual({ top: 1800 });
    expect(scrollFor(5, 100, { top: 0, left: 0, height: 400, width: 600 })).toEqual({ left: 700 });
    expect(scrollFor(5, 2, { top: 0, left: 0, height: 400, width: 600 })).toEqual({});
    expect([gutterWidth(9), gutterWidth(1234)]).toEqual([36, 52]);
  });
});

describe('overrides', () => {
  it.each([
    [{ reloaded: false, skipped: true, reason: 'mihomo-not-running' }, 'overrides.runtimeReloadSkippedStopped'],
    [{ reloaded: false, skipped: true, reason: 'no-active-config' }, 'overrides.runtimeReloadSkippedNoConfig'],
    [{ reloaded: true, configPath: 'p', result: { success: true } }, 'overrides.runtimeReloaded'],
    [{ reloaded: false, configPath: 'p', error: 'bad' }, 'overrides.runtimeReloadFailed'],
    [{ reason: 'not-requested', reloaded: false, skipped: true }, 'overrides.runtimeReloadSkipped'],
    [{ result: { success: false } }, 'overrides.runtimeReloadFailed'],
    [{}, null],
    [null, null],
  ])('runtime note of %j', (shape, key) => expect(runtimeNote(shape)?.key ?? null).toBe(key));

  it('names imports by the decoded last segment', () => {
    expect(importTarget('http://127.0.0.1:9/x/patch%20one.js')).toMatchObject({ name: 'patch one.js', ext: 'js' });
    expect(importTarget('https://h/dir/')).toMatchObject({ name: 'Untitled', ext: 'yaml' });
    expect(importTarget('not an address')).toBeNull();
  });

  it('turns other enabled globals off when a global is enabled', () => {
    const list = [
      { id: 'a', name: 'a', type: 'local', ext: 'yaml', enabled: true, global: true },
      { id: 'b', name: 'b', type: 'local', ext: 'yaml', enabled: false, global: true },
    ];
    const next = toggled(list, 'b', true);
    expect(next.exclusive).toBe(true);
    expect(next.list.map((o) => o.enabled)).toEqual([false, true]);
  });
});

describe('converter', () => {
  it.each([
    ['# only\n\n', { kind: 'empty' }],
    ['http://a/1\n#x\n HTTPS://b/2 \nnot', { kind: 'fetch', addresses: ['http://a/1', 'HTTPS://b/2'] }],
    ['c3M6Ly9hYmNkZWZn\naGlqa2xtbm9w', { kind: 'content' }],
    ['short', { kind: 'empty' }],
  ])('address mode %j', (text, plan) => expect(planAddresses(text)).toMatchObject(plan));

  it('rewrites the served host and names exports', () => {
    expect(loopbackLink('http://localhost:59999/sub/sub_1')).toBe('http://127.0.0.1:59999/sub/sub_1');
    expect(exportName('sing-box', 5)).toBe('quorvi_sing-box_5.json');
    expect(exportName('surge', 5)).toBe('quorvi_surge_5.txt');
  });

  it.each([
    [true, { ok: false, error: '未返回配置文件路径' }],
    [false, { ok: false, error: '' }],
    [' p ', { ok: true, path: 'p' }],
    [{ data: { filePath: 'q' } }, { ok: true, path: 'q' }],
    [{ success: true }, { ok: false, error: '未返回配置文件路径' }],
    [{ success: false, errorMessage: 'e' }, { ok: false, error: 'e' }],
  ])('add reply %j', (reply, reading) => expect(readAddReply(reply)).toEqual(reading));
});

describe('icons', () => {
  it('normalises, orders and previews rules', () => {
    expect(normalizeIconConfig({ rules: null })).toEqual({ enabled: true, rules: [] });
    const rules = [
      { id: '1', priority: 5 },
      { id: '2', priority: 10 },
      { id: '3', priority: 5 },
    ] as never[];
    expect(sortedRules(rules).map((r: { id: string }) => r.id)).toEqual(['2', '1', '3']);
    expect(previewSource({ iconType: 'BASE64', iconData: 'iVBO' })).toBe('data:image/png;base64,iVBO');
    expect(previewSource({ iconType: 'BASE64', iconData: 'data:image/svg+xml;base64,x' })).toBe('data:image/svg+xml;base64,x');
    expect(previewSource({ iconType: 'URL', iconData: '' })).toBeNull();
    expect([normalizeHex('#ABC'), normalizeHex('red')]).toEqual(['#aabbcc', '#3b82f6']);
  });
});

describe('active profile', () => {
  it('counts only another listed profile as active', () => {
    const list = [{ path: 'quorvi-db://A.yaml' }, { path: 'quorvi-db://B.yaml' }];
    expect(otherProfileActive(list, 'quorvi-db://a.yaml', 'quorvi-db://B.yaml')).toBe(true);
    expect(otherProfileActive(list, 'quorvi-db://B.yaml', 'quorvi-db://B.yaml')).toBe(false);
    expect(otherProfileActive(list, '/data/config/quorvi-minimal.yaml', 'quorvi-db://B.yaml')).toBe(false);
    expect(otherProfileActive(list, null, 'quorvi-db://B.yaml')).toBe(false);
  });
});

describe('search across chunks', () => {
  it('finds matches that straddle the chunk edge once, case-insensitively', () => {
    const text = 'x'.repeat(65_535) + 'AB' + 'x'.repeat(10) + 'ab';
    expect(findMatches(text, 'ab', false)).toEqual([
      { start: 65_535, end: 65_537 },
      { start: 65_547, end: 65_549 },
    ]);
    expect(findMatches('İstanbul i', 'i', false).length).toBeGreaterThan(0);
  });
});

describe('whole texts', () => {
  it('draws every empty line as a no-break space', () => {
    for (const language of ['plain', 'yaml', 'javascript'] as const) {
      expect(highlightText('\na\n\nb\n', language).split('\n').filter((l) => l === '\u00a0')).toHaveLength(3);
    }
    expect(highlightText('', 'plain')).toBe('\u00a0');
  });
});
