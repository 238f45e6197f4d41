// What the editor's forms show: the kernel, DNS, group, provider and proxy fields.
import type { FieldInfo } from '../../../components/profile-form/fields';

const o = (key: string) => `overrideSettings.${key}`;
const c = (key: string) => `configEditor.${key}`;

export const KERNEL_SECTIONS: Array<{ title: string; fields: FieldInfo[] }> = [
  {
    title: o('basic'),
    fields: [
      { key: 'ipv6', kind: 'switch', label: o('ipv6'), desc: o('ipv6Desc') },
      { key: 'log-level', kind: 'select', label: o('logLevel'), desc: o('logLevelDesc'), options: ['silent', 'error', 'warning', 'info', 'debug'], shown: 'info' },
      { key: 'allow-lan', kind: 'switch', label: o('allowLan'), desc: o('allowLanDesc') },
      { key: 'lan-allowed-ips', kind: 'lines', label: o('lanAllowedIps'), desc: o('lanAllowedIpsDesc'), when: (k) => k?.['allow-lan'] === true },
      { key: 'lan-disallowed-ips', kind: 'lines', label: o('lanDisallowedIps'), desc: o('lanDisallowedIpsDesc'), when: (k) => k?.['allow-lan'] === true },
    ],
  },
  {
    title: o('port'),
    fields: [
      { key: 'mixed-port', kind: 'number', label: o('mixedPort'), desc: o('mixedPortDesc'), shown: 7890, fallback: 7890 },
      { key: 'socks-port', kind: 'number', label: o('socksPort'), desc: o('socksPortDesc'), shown: 0, fallback: 0 },
      { key: 'port', kind: 'number', label: o('httpPort'), desc: o('httpPortDesc'), shown: 0, fallback: 0 },
    ],
  },
  {
    title: o('controller'),
    fields: [
      { key: 'external-controller', kind: 'text', label: o('externalController'), desc: o('externalControllerDesc'), placeholder: '127.0.0.1:9090' },
      // the secret row is drawn by the editor itself (masked, with its generate button)
      { key: 'authentication', kind: 'lines', label: o('authentication'), desc: o('authenticationDesc') },
      { key: 'skip-auth-prefixes', kind: 'lines', label: o('skipAuthPrefixes'), desc: o('skipAuthPrefixesDesc'), shown: ['127.0.0.1/32'] },
    ],
  },
  {
    title: o('advanced'),
    fields: [
      { key: 'profile.store-selected', kind: 'switch', label: o('storeSelected'), desc: o('storeSelectedDesc') },
      { key: 'profile.store-fake-ip', kind: 'switch', label: o('storeFakeIp'), desc: o('storeFakeIpDesc') },
      { key: 'unified-delay', kind: 'switch', label: o('unifiedDelay'), desc: o('unifiedDelayDesc') },
      { key: 'tcp-concurrent', kind: 'switch', label: o('tcpConcurrent'), desc: o('tcpConcurrentDesc') },
      { key: 'disable-keep-alive', kind: 'switch', label: o('disableKeepAlive'), desc: o('disableKeepAliveDesc') },
      { key: 'keep-alive-interval', kind: 'number', label: o('keepAliveInterval'), desc: o('keepAliveIntervalDesc'), shown: 15, fallback: 15 },
      { key: 'keep-alive-idle', kind: 'number', label: o('keepAliveIdle'), desc: o('keepAliveIdleDesc'), shown: 15, fallback: 15 },
      {
        key: 'global-client-fingerprint',
        kind: 'select',
        label: o('globalClientFingerprint'),
        desc: o('globalClientFingerprintDesc'),
        options: [['', '-'], 'random', 'chrome', 'firefox', 'safari', 'ios', 'android', 'edge', '360', 'qq'],
        shown: '',
      },
      { key: 'find-process-mode', kind: 'select', label: o('findProcessMode'), desc: o('findProcessModeDesc'), options: ['off', 'strict', 'always'], shown: 'strict' },
      { key: 'interface-name', kind: 'text', label: o('interfaceName'), desc: o('interfaceNameDesc'), placeholder: 'eth0' },
    ],
  },
];

export const KERNEL_LIST_KEYS = ['lan-allowed-ips', 'lan-disallowed-ips', 'authentication', 'skip-auth-prefixes'];

export const DNS_FIELDS: FieldInfo[] = [
  { key: 'enable', kind: 'switchOnUnlessFalse', label: o('enableDnsModule'), desc: o('enableDnsModuleDesc') },
  { key: 'ipv6', kind: 'switch', label: o('dnsIpv6'), desc: o('dnsIpv6Desc') },
  { key: 'enhanced-mode', kind: 'select', label: o('enhancedMode'), desc: o('enhancedModeDesc'), options: ['normal', 'fake-ip', 'redir-host'], shown: 'fake-ip' },
  { key: 'fake-ip-range', kind: 'text', label: o('fakeIpRange'), desc: o('fakeIpRangeDesc'), placeholder: '198.18.0.1/16' },
  { key: 'fake-ip-filter', kind: 'lines', label: o('fakeIpFilter'), desc: o('fakeIpFilterDesc') },
  { key: 'respect-rules', kind: 'switch', label: o('respectRules'), desc: o('respectRulesDesc') },
  { key: 'use-system-hosts', kind: 'switchOnUnlessFalse', label: o('useSystemHosts'), desc: o('useSystemHostsDesc') },
  { key: 'use-hosts', kind: 'switch', label: o('useHosts'), desc: o('useHostsDesc') },
];

export const DNS_SERVER_FIELDS: FieldInfo[] = [
  { key: 'default-nameserver', kind: 'lines', label: o('defaultNameserver'), desc: o('defaultNameserverDesc') },
  { key: 'nameserver', kind: 'lines', label: o('nameserver'), desc: o('nameserverDesc') },
  { key: 'proxy-server-nameserver', kind: 'lines', label: o('proxyServerNameserver'), desc: o('proxyServerNameserverDesc') },
  { key: 'direct-nameserver', kind: 'lines', label: o('directNameserver'), desc: o('directNameserverDesc') },
];

const testing = (g: Record<string, unknown>) => ['url-test', 'fallback', 'load-balance'].includes(String(g?.type ?? 'select'));
export const GROUP_FIELDS: FieldInfo[] = [
  { key: 'type', kind: 'select', label: c('groupType'), options: ['select', 'url-test', 'fallback', 'load-balance'], shown: 'select' },
  { key: 'url', kind: 'text', label: c('groupUrl'), when: testing, placeholder: 'http://…/generate_204' },
  { key: 'interval', kind: 'number', label: c('groupInterval'), when: testing, shown: 300, fallback: 300 },
  { key: 'timeout', kind: 'number', label: c('groupTimeout'), when: testing, shown: 5000, fallback: 5000 },
  { key: 'max-failed-times', kind: 'number', label: c('groupMaxFailed'), when: testing, shown: 5, fallback: 5 },
  { key: 'lazy', kind: 'switchOnUnlessFalse', label: c('groupLazy'), when: testing },
  { key: 'disable-udp', kind: 'switch', label: c('groupDisableUdp') },
  { key: 'hidden', kind: 'switch', label: c('groupHidden') },
  { key: 'include-all', kind: 'switch', label: c('groupIncludeAll') },
  { key: 'include-all-proxies', kind: 'switch', label: c('groupIncludeAllProxies') },
  { key: 'include-all-providers', kind: 'switch', label: c('groupIncludeAllProviders') },
  { key: 'filter', kind: 'text', label: c('groupFilter'), placeholder: '(?i)HK|JP' },
  { key: 'exclude-filter', kind: 'text', label: c('groupExcludeFilter'), placeholder: '(?i)expire' },
  { key: 'proxies', kind: 'lines', label: c('groupProxies'), desc: c('groupProxiesDesc'), placeholder: 'DIRECT' },
  { key: 'use', kind: 'lines', label: c('groupUseProviders'), desc: c('groupUseProvidersDesc'), placeholder: 'provider-name' },
];

export function providerFields(kind: 'proxy' | 'rule', name: string): FieldInfo[] {
  const fields: FieldInfo[] = [{ key: 'type', kind: 'select', label: c('providerType'), options: ['http', 'file'], shown: 'http' }];
  if (kind === 'rule') {
    fields.push({ key: 'behavior', kind: 'select', label: c('rpBehavior'), options: ['domain', 'ipcidr', 'classical'], shown: 'domain' });
    fields.push({ key: 'format', kind: 'select', label: c('rpFormat'), options: ['yaml', 'text', 'mrs'], shown: 'yaml' });
  }
  fields.push({ key: 'url', kind: 'text', label: 'URL' });
  fields.push({ key: 'path', kind: 'text', label: 'Path', placeholder: `./providers/${name}.yaml` });
  fields.push({ key: 'interval', kind: 'number', label: c('providerInterval'), shown: kind === 'proxy' ? 3600 : 86400, fallback: 3600 });
  if (kind === 'proxy') {
    const on = (p: Record<string, any>) => p?.['health-check']?.enable !== false;
    fields.push({ key: 'health-check.enable', kind: 'switchOnUnlessFalse', label: c('healthCheckEnable') });
    fields.push({ key: 'health-check.url', kind: 'text', label: c('healthCheckUrl'), when: on });
    fields.push({ key: 'health-check.interval', kind: 'number', label: c('healthCheckInterval'), when: on, shown: 300, fallback: 300 });
    fields.push({ key: 'filter', kind: 'text', label: c('groupFilter') });
    fields.push({ key: 'exclude-filter', kind: 'text', label: c('groupExcludeFilter') });
  }
  return fields;
}

export const PROTOCOLS: Array<[string, string]> = [
  ['ss', 'Shadowsocks'],
  ['ssr', 'ShadowsocksR'],
  ['vmess', 'VMess'],
  ['vless', 'VLESS'],
  ['trojan', 'Trojan'],
  ['hysteria', 'Hysteria'],
  ['hysteria2', 'Hysteria2'],
  ['tuic', 'TUIC'],
  ['wireguard', 'WireGuard'],
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
  ['snell', 'Snell'],
  ['anytls', 'AnyTLS'],
];

const SS_CIPHERS = ['aes-128-gcm', 'aes-256-gcm', 'chacha20-ietf-poly1305', '2022-blake3-aes-128-gcm', '2022-blake3-aes-256-gcm', '2022-blake3-chacha20-poly1305'];
const FINGERPRINTS: Array<string | [string, string]> = [['', '-'], 'random', 'chrome', 'firefox', 'safari', 'ios', 'android', 'edge', 'qq', '360'];
const NETWORKS: Array<[string, string]> = [['tcp', 'TCP'], ['ws', 'WebSocket'], ['grpc', 'gRPC'], ['h2', 'HTTP/2'], ['http', 'HTTP'], ['httpupgrade', 'HTTPUpgrade']];

export function proxyFields(p: Record<string, any>): FieldInfo[] {
  const type = String(p?.type ?? 'ss');
  const f: FieldInfo[] = [
    { key: 'server', kind: 'text', label: c('proxyServer') },
    { key: 'port', kind: 'number', label: c('proxyPort'), shown: 443, fallback: 443 },
  ];
  const pass = () => f.push({ key: 'password', kind: 'password', label: c('proxyPassword') });
  const uuid = () => f.push({ key: 'uuid', kind: 'text', label: 'UUID' });
  const network = (options = NETWORKS) => f.push({ key: 'network', kind: 'select', label: c('proxyNetwork'), options, shown: 'tcp' });
  if (type === 'ss' || type === 'ssr') {
    pass();
    f.push({ key: 'cipher', kind: 'select', label: c('proxyCipher'), options: SS_CIPHERS, shown: 'aes-256-gcm' });
  }
  if (type === 'ss') {
    f.push({ key: 'plugin', kind: 'select', label: c('proxyPlugin'), options: [['', c('none')], 'obfs', 'v2ray-plugin', 'shadow-tls'], shown: '' });
    f.push({ key: 'client-fingerprint', kind: 'select', label: 'Client fingerprint', options: FINGERPRINTS, shown: '' });
    if (p.plugin) {
      f.push({ key: 'plugin-opts.mode', kind: 'select', label: c('pluginMode'), options: ['', 'http', 'tls', 'websocket'], shown: '' });
      f.push({ key: 'plugin-opts.host', kind: 'text', label: c('pluginHost') });
      if (p.plugin === 'obfs' || p.plugin === 'v2ray-plugin') f.push({ key: 'plugin-opts.path', kind: 'text', label: 'Path' });
      if (p.plugin === 'shadow-tls') {
        f.push({ key: 'plugin-opts.version', kind: 'number', label: 'Version', shown: 3, fallback: 3 });
        f.push({ key: 'plugin-opts.password', kind: 'password', label: c('proxyPassword') });
      }
    }
  }
  if (type === 'vmess') {
    uuid();
    f.push({ key: 'alterId', kind: 'number', label: 'alterId', shown: 0, fallback: 0 });
    f.push({ key: 'cipher', kind: 'select', label: c('proxyCipher'), options: ['auto', 'aes-128-gcm', 'chacha20-poly1305', 'none'], shown: 'auto' });
    network();
  }
  if (type === 'vless') {
    uuid();
    network();
    f.push({ key: 'flow', kind: 'select', label: 'Flow', options: [['', c('none')], 'xtls-rprx-vision'], shown: '' });
  }
  if (type === 'trojan') {
    pass();
    network(NETWORKS.filter(([v]) => ['tcp', 'ws', 'grpc'].includes(v)));
  }
  if (type === 'hysteria') {
    f.push({ key: 'auth', kind: 'password', label: 'Auth' });
    f.push({ key: 'protocol', kind: 'select', label: c('protocol'), options: ['udp', 'wechat-video', 'faketcp'], shown: 'udp' });
    f.push({ key: 'up', kind: 'text', label: c('upSpeed'), placeholder: '50 Mbps' });
    f.push({ key: 'down', kind: 'text', label: c('downSpeed'), placeholder: '100 Mbps' });
    f.push({ key: 'obfs', kind: 'text', label: 'Obfs' });
  }
  if (type === 'hysteria2') {
    pass();
    f.push({ key: 'up', kind: 'text', label: c('upSpeed'), placeholder: '50 Mbps' });
    f.push({ key: 'down', kind: 'text', label: c('downSpeed'), placeholder: '100 Mbps' });
    f.push({ key: 'obfs', kind: 'select', label: 'Obfs', options: [['', c('none')], 'salamander'], shown: '' });
    if (p.obfs === 'salamander') f.push({ key: 'obfs-password', kind: 'password', label: 'Obfs password' });
    f.push({ key: 'ports', kind: 'text', label: c('portHopping'), placeholder: '20000-30000' });
    f.push({ key: 'hop-interval', kind: 'text', label: c('hopInterval'), placeholder: '30s' });
  }
  if (type === 'tuic') {
    uuid();
    pass();
    f.push({ key: 'congestion-controller', kind: 'select', label: c('congestionCtrl'), options: ['bbr', 'cubic', 'new_reno'], shown: 'bbr' });
    f.push({ key: 'udp-relay-mode', kind: 'select', label: 'UDP relay', options: ['native', 'quic'], shown: 'native' });
    f.push({ key: 'disable-sni', kind: 'switch', label: 'Disable SNI' });
  }
  if (type === 'wireguard') {
    f.push({ key: 'private-key', kind: 'password', label: 'Private key' });
    f.push({ key: 'peer-public-key', kind: 'text', label: 'Peer public key', shown: p['public-key'] ?? '' });
    f.push({ key: 'preshared-key', kind: 'password', label: 'Pre-shared key' });
    f.push({ key: 'ip', kind: 'text', label: 'IP', placeholder: '10.0.0.2/32' });
    f.push({ key: 'ipv6', kind: 'text', label: 'IPv6' });
    f.push({ key: 'reserved', kind: 'numcsv', label: 'Reserved', placeholder: '0,0,0' });
    f.push({ key: 'mtu', kind: 'number', label: 'MTU', shown: 1420, fallback: 1420 });
  }
  if (type === 'http' || type === 'socks5') {
    f.push({ key: 'username', kind: 'text', label: c('username') });
    pass();
  }
  if (type === 'snell') {
    f.push({ key: 'psk', kind: 'password', label: 'PSK' });
    f.push({ key: 'version', kind: 'number', label: 'Version', shown: 3, fallback: 3 });
    f.push({ key: 'obfs-opts.mode', kind: 'select', label: 'Obfs', options: [['', c('none')], 'http', 'tls'], shown: '' });
    f.push({ key: 'obfs-opts.host', kind: 'text', label: 'Obfs host' });
  }
  if (type === 'anytls') pass();
  if (['vmess', 'vless', 'trojan'].includes(type)) {
    if (p.network === 'ws') {
      f.push({ key: 'ws-opts.path', kind: 'text', label: 'WS path' });
      f.push({ key: 'ws-opts.headers.Host', kind: 'text', label: 'WS Host' });
      f.push({ key: 'ws-opts.max-early-data', kind: 'number', label: 'Max early data', shown: 0, fallback: 0 });
      f.push({ key: 'ws-opts.early-data-header-name', kind: 'text', label: 'Early data header' });
    }
    if (p.network === 'grpc') f.push({ key: 'grpc-opts.grpc-service-name', kind: 'text', label: 'gRPC service name' });
    if (p.network === 'h2') {
      f.push({ key: 'h2-opts.host', kind: 'csv', label: 'H2 host' });
      f.push({ key: 'h2-opts.path', kind: 'text', label: 'H2 path' });
    }
  }
  if (['vmess', 'vless', 'trojan', 'http', 'socks5', 'anytls'].includes(type)) {
    f.push({ key: 'tls', kind: 'switch', label: 'TLS' });
    f.push({ key: 'skip-cert-verify', kind: 'switch', label: 'Skip certificate verify' });
    if (p.tls === true) {
      const sniKey = type === 'vmess' || type === 'vless' ? 'servername' : 'sni';
      f.push({ key: sniKey, kind: 'text', label: 'SNI', placeholder: String(p.server ?? ''), shown: p.sni ?? p.servername ?? '' });
      f.push({ key: 'client-fingerprint', kind: 'select', label: 'Client fingerprint', options: FINGERPRINTS, shown: '' });
      f.push({ key: 'alpn', kind: 'csv', label: 'ALPN', placeholder: 'h2,http/1.1' });
      if (['vless', 'vmess', 'trojan'].includes(type)) {
        f.push({ key: 'reality-opts.public-key', kind: 'text', label: 'Reality public key' });
        f.push({ key: 'reality-opts.short-id', kind: 'text', label: 'Reality short id' });
      }
    }
  }
  if (['hysteria', 'hysteria2', 'tuic'].includes(type)) {
    f.push({ key: 'sni', kind: 'text', label: 'SNI' });
    f.push({ key: 'alpn', kind: 'csv', label: 'ALPN', placeholder: 'h3' });
    f.push({ key: 'skip-cert-verify', kind: 'switch', label: 'Skip certificate verify' });
  }
  if (type !== 'wireguard') f.push({ key: 'udp', kind: 'switch', label: 'UDP' });
  if (['ss', 'vmess', 'vless', 'trojan', 'anytls'].includes(type)) f.push({ key: 'tfo', kind: 'switch', label: 'TFO' });
  if (type === 'ss') f.push({ key: 'udp-over-tcp', kind: 'switch', label: 'UDP over TCP' });
  return f;
}
