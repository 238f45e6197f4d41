// Proxy share links (ss, vmess, vless, trojan, hysteria2/hy2, hysteria/hy, tuic) read
// into proxy entries of the core's configuration, without the back end's converter.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type Proxy = Record<string, any>;

export function decodeBase64(text: string): string {
  try {
    let s = text.trim().replace(/-/g, '+').replace(/_/g, '/');
    if (s.length % 4) s += '='.repeat(4 - (s.length % 4));
    const binary = atob(s);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  } catch {
    return '';
  }
}

function percentDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function parseQuery(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const part of text.split('&')) {
    if (!part) continue;
    const [key, ...rest] = part.split('=');
    out[key] = rest.length ? percentDecode(rest.join('=')) : 'true';
  }
  return out;
}

const flag = (value: string | undefined) => value === '1' || value === 'true' || value === 'TRUE';
const list = (value: string | undefined) =>
  (value ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
const portOf = (text: string | undefined) => {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) && /^\d+$/.test((text ?? '').trim()) ? n : 443;
};

// Splits "rest#name" and "rest?query".
function splitTail(text: string): { body: string; query: Record<string, string>; name: string } {
  let body = text;
  let name = '';
  const hash = body.indexOf('#');
  if (hash >= 0) {
    name = percentDecode(body.slice(hash + 1));
    body = body.slice(0, hash);
  }
  let query: Record<string, string> = {};
  const q = body.indexOf('?');
  if (q >= 0) {
    query = parseQuery(body.slice(q + 1));
    body = body.slice(0, q);
  }
  if (body.endsWith('/')) body = body.slice(0, -1);
  return { body, query, name };
}

function splitHostPort(text: string): { server: string; port: number } {
  const at = text.lastIndexOf(':');
  if (at < 0) return { server: text, port: 443 };
  return { server: text.slice(0, at), port: portOf(text.slice(at + 1)) };
}

function transport(proxy: Proxy, q: Record<string, string>) {
  const network = q.type;
  if (network && network !== 'tcp') proxy.network = network;
  if (q.sni || q.peer) proxy.sni = q.sni || q.peer;
  if (q.allowInsecure !== undefined) proxy['skip-cert-verify'] = flag(q.allowInsecure);
  if (q.fp) proxy['client-fingerprint'] = q.fp;
  if (q.alpn) proxy.alpn = list(q.alpn);
  if (network === 'ws') {
    proxy['ws-opts'] = { path: q.path || '/' };
    if (q.host) proxy['ws-opts'].headers = { Host: q.host };
  }
  if (network === 'grpc') proxy['grpc-opts'] = { 'grpc-service-name': q.serviceName || '' };
}

function parseSs(rest: string): Proxy | null {
  const { body, query, name } = splitTail(rest);
  let cipher = '';
  let password = '';
  let server = '';
  let port = 443;
  const at = body.lastIndexOf('@');
  if (at >= 0) {
    const user = body.slice(0, at);
    const plain = user.includes(':') ? user : decodeBase64(percentDecode(user));
    const colon = plain.indexOf(':');
    if (colon < 0) return null;
    cipher = plain.slice(0, colon);
    password = plain.slice(colon + 1);
    ({ server, port } = splitHostPort(body.slice(at + 1)));
  } else {
    const decoded = decodeBase64(body);
    const last = decoded.lastIndexOf('@');
    if (last < 0) return null;
    const userPart = decoded.slice(0, last);
    const colon = userPart.indexOf(':');
    if (colon < 0) return null;
    cipher = userPart.slice(0, colon);
    password = userPart.slice(colon + 1);
    ({ server, port } = splitHostPort(decoded.slice(last + 1)));
  }
  if (!server) return null;
  const proxy: Proxy = { name, type: 'ss', server, port, cipher, password };
  if (flag(query.uot)) proxy['udp-over-tcp'] = true;
  if (flag(query.tfo)) proxy.tfo = true;
  if (query.plugin) {
    const [pluginName, ...parts] = query.plugin.split(';');
    const opts: Record<string, string> = {};
    for (const part of parts) {
      const eq = part.indexOf('=');
      if (eq > 0) opts[part.slice(0, eq)] = part.slice(eq + 1);
    }
    if (pluginName.includes('obfs')) {
      proxy.plugin = 'obfs';
      proxy['plugin-opts'] = { mode: opts.obfs || opts.mode || 'http', host: opts['obfs-host'] || opts.host || '' };
    } else if (pluginName.includes('v2ray')) {
      proxy.plugin = 'v2ray-plugin';
      proxy['plugin-opts'] = { mode: 'websocket', host: opts.host || '', path: opts.path || '/' };
    } else if (pluginName.includes('shadow-tls')) {
      const version = Number.parseInt(opts.version ?? '', 10);
      proxy.plugin = 'shadow-tls';
      proxy['plugin-opts'] = {
        host: opts.host || '',
        password: opts.password || '',
        version: Number.isFinite(version) ? version : 3,
      };
    }
  }
  return proxy;
}

const VMESS_CIPHERS = ['auto', 'aes-128-gcm', 'chacha20-poly1305', 'none'];

function parseVmess(rest: string): Proxy | null {
  const q = rest.indexOf('?');
  const head = q >= 0 ? rest.slice(0, q) : rest;
  const decoded = decodeBase64(head);
  if (!decoded) return null;
  let json: any = null;
  try {
    json = JSON.parse(decoded);
  } catch {
    json = null;
  }
  if (json && typeof json === 'object') {
    const network = String(json.net || 'tcp');
    const proxy: Proxy = {
      name: String(json.ps ?? json.remarks ?? ''),
      type: 'vmess',
      server: String(json.add ?? json.host ?? ''),
      port: portOf(String(json.port ?? '')),
      uuid: String(json.id ?? ''),
      alterId: Number.parseInt(String(json.aid ?? '0'), 10) || 0,
      cipher: VMESS_CIPHERS.includes(json.scy) ? json.scy : 'auto',
    };
    if (network !== 'tcp') proxy.network = network;
    if (json.tls === 'tls' || json.tls === true || json.tls === '1') proxy.tls = true;
    if (json.sni) proxy.sni = String(json.sni);
    if (flag(String(json.allowInsecure ?? ''))) proxy['skip-cert-verify'] = true;
    if (json.fp) proxy['client-fingerprint'] = String(json.fp);
    if (json.alpn) proxy.alpn = list(String(json.alpn));
    if (network === 'ws') {
      proxy['ws-opts'] = { path: json.path || '/' };
      if (json.host) proxy['ws-opts'].headers = { Host: String(json.host) };
    } else if (network === 'h2') {
      proxy['h2-opts'] = { path: json.path || '/', host: list(String(json.host ?? '')) };
    } else if (network === 'grpc') {
      proxy['grpc-opts'] = { 'grpc-service-name': json.path || '' };
    }
    return proxy;
  }
  const m = /^([^:]*):([^@]*)@(.+):(\d+)$/.exec(decoded);
  if (!m) return null;
  const query = q >= 0 ? parseQuery(rest.slice(q + 1)) : {};
  const proxy: Proxy = {
    name: query.remarks || query.remark || '',
    type: 'vmess',
    server: m[3],
    port: portOf(m[4]),
    uuid: m[2],
    alterId: 0,
    cipher: m[1] || 'auto',
  };
  if (query.tls !== undefined) proxy.tls = flag(query.tls);
  if (query.sni) proxy.sni = query.sni;
  if (query.obfs) proxy.network = query.obfs;
  return proxy;
}

function parseUserAtHost(rest: string): { user: string; server: string; portText: string; query: Record<string, string>; name: string } | null {
  const { body, query, name } = splitTail(rest);
  const at = body.lastIndexOf('@');
  if (at < 0) return null;
  const user = percentDecode(body.slice(0, at));
  const hostPart = body.slice(at + 1);
  const colon = hostPart.lastIndexOf(':');
  const server = colon >= 0 ? hostPart.slice(0, colon) : hostPart;
  const portText = colon >= 0 ? hostPart.slice(colon + 1) : '';
  if (!server) return null;
  return { user, server, portText, query, name };
}

function parseVlessTrojan(scheme: 'vless' | 'trojan', rest: string): Proxy | null {
  const parsed = parseUserAtHost(rest);
  if (!parsed || !/^\d+$/.test(parsed.portText)) return null;
  const { user, server, portText, query: q, name } = parsed;
  const proxy: Proxy = { name, type: scheme, server, port: portOf(portText) };
  if (scheme === 'vless') proxy.uuid = user;
  else proxy.password = user;
  transport(proxy, q);
  if (scheme === 'vless') {
    if (q.flow) proxy.flow = q.flow;
    if (q.security && q.security !== 'none') proxy.tls = true;
    if (q.security === 'reality') proxy['reality-opts'] = { 'public-key': q.pbk || '', 'short-id': q.sid || '' };
  }
  return proxy;
}

function parseHysteria2(rest: string): Proxy | null {
  const parsed = parseUserAtHost(rest);
  if (!parsed) return null;
  const { user, server, portText, query: q, name } = parsed;
  if (portText && !/^\d[\d,;-]*$/.test(portText)) return null;
  const proxy: Proxy = { name, type: 'hysteria2', server, port: 443, password: user };
  if (/^\d+$/.test(portText)) proxy.port = portOf(portText);
  else if (portText) {
    proxy.ports = portText;
    proxy.port = portOf(portText.split(/[-,;]/)[0]);
  }
  if (!proxy.ports && q.mport) proxy.ports = q.mport;
  const hop = q['hop-interval'] ?? q.hop_interval;
  if (hop) proxy['hop-interval'] = hop;
  if (q.obfs && q.obfs !== 'none') {
    proxy.obfs = q.obfs;
    proxy['obfs-password'] = q['obfs-password'] ?? '';
  }
  if (q.sni || q.peer) proxy.sni = q.sni || q.peer;
  if (q.insecure !== undefined) proxy['skip-cert-verify'] = flag(q.insecure);
  if (q.alpn) proxy.alpn = list(q.alpn);
  if (q.up) proxy.up = q.up;
  if (q.down) proxy.down = q.down;
  return proxy;
}

function parseHysteria(rest: string): Proxy | null {
  const { body, query: q, name } = splitTail(rest);
  const m = /^([^:@]+)(?::(\d+))?$/.exec(body);
  if (!m) return null;
  const proxy: Proxy = { name, type: 'hysteria', server: m[1], port: portOf(m[2]) };
  proxy.protocol = q.protocol || 'udp';
  proxy.up = q.upmbps || q.up || '';
  proxy.down = q.downmbps || q.down || '';
  const auth = q.auth || q['auth-str'];
  if (auth) proxy.auth = auth;
  if (q.obfsParam) proxy.obfs = q.obfsParam;
  if (q.sni || q.peer) proxy.sni = q.sni || q.peer;
  if (q.insecure !== undefined) proxy['skip-cert-verify'] = flag(q.insecure);
  if (q.alpn) proxy.alpn = list(q.alpn);
  return proxy;
}

function parseTuic(rest: string): Proxy | null {
  const parsed = parseUserAtHost(rest);
  if (!parsed || (parsed.portText && !/^\d+$/.test(parsed.portText))) return null;
  const { user, server, portText, query: q, name } = parsed;
  const colon = user.indexOf(':');
  const proxy: Proxy = {
    name,
    type: 'tuic',
    server,
    port: portOf(portText),
    uuid: colon >= 0 ? user.slice(0, colon) : user,
    password: colon >= 0 ? user.slice(colon + 1) : '',
  };
  const cc = q['congestion-control'] ?? q.congestion_control;
  if (cc) proxy['congestion-controller'] = cc;
  const relay = q['udp-relay-mode'] ?? q.udp_relay_mode;
  if (relay) proxy['udp-relay-mode'] = relay;
  if (q.alpn) proxy.alpn = list(q.alpn);
  if (q.sni) proxy.sni = q.sni;
  const insecure = q.insecure ?? q['allow-insecure'];
  if (insecure !== undefined) proxy['skip-cert-verify'] = flag(insecure);
  if (flag(q['disable-sni'])) proxy['disable-sni'] = true;
  return proxy;
}

export function parseShareLink(line: string): Proxy | null {
  const text = line.trim();
  const sep = text.indexOf('://');
  if (sep <= 0) return null;
  const scheme = text.slice(0, sep).toLowerCase();
  const rest = text.slice(sep + 3);
  try {
    switch (scheme) {
      case 'ss':
        return parseSs(rest);
      case 'vmess':
        return parseVmess(rest);
      case 'vless':
      case 'trojan':
        return parseVlessTrojan(scheme, rest);
      case 'hysteria2':
      case 'hy2':
        return parseHysteria2(rest);
      case 'hysteria':
      case 'hy':
        return parseHysteria(rest);
      case 'tuic':
        return parseTuic(rest);
      default:
        return null;
    }
  } catch {
    return null;
  }
}

export function parseShareLinks(text: string): Proxy[] {
  const out: Proxy[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (!line.trim()) continue;
    const proxy = parseShareLink(line);
    if (proxy) out.push(proxy);
  }
  return out;
}
