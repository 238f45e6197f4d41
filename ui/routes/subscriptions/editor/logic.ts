// The configuration editor's rules: validation, the hosts and policy texts, the
// same-profile test and the all-or-nothing save of every form section.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../../lib/bridge';

export interface HostEntry {
  domain: string;
  value: string | string[];
}

export type Problem = { key: string; values?: Record<string, unknown> } | null;

export function validateSections(proxies: any[], groups: any[]): Problem {
  const names = new Set<string>();
  for (const proxy of proxies) {
    const name = String(proxy?.name ?? '').trim();
    if (!name) return { key: 'configEditor.validateEmptyProxyName' };
    if (names.has(name)) return { key: 'configEditor.validateDuplicateProxy', values: { name } };
    names.add(name);
    const server = proxy?.server;
    if (server !== undefined && server !== null && String(server).trim() !== '') {
      const port = proxy.port;
      const n = typeof port === 'number' ? port : /^\s*\d+\s*$/.test(String(port ?? '')) ? Number(port) : NaN;
      if (!Number.isInteger(n) || n < 1 || n > 65535) return { key: 'configEditor.validateBadPort', values: { name } };
    }
  }
  const groupNames = new Set<string>();
  for (const group of groups) {
    const name = String(group?.name ?? '').trim();
    if (!name) return { key: 'configEditor.validateEmptyGroupName' };
    if (groupNames.has(name)) return { key: 'configEditor.validateDuplicateGroup', values: { name } };
    groupNames.add(name);
  }
  return null;
}

export function dropBlankMembers(groups: any[]): any[] {
  return groups.map((group) => {
    const next = { ...group };
    for (const key of ['proxies', 'use']) {
      if (Array.isArray(next[key])) next[key] = next[key].filter((v: unknown) => String(v ?? '').trim() !== '');
    }
    return next;
  });
}

// Renames keep every group's members in step.
export function renameMember(groups: any[], from: string, to: string, except?: number): any[] {
  if (!from || from === to) return groups;
  return groups.map((group, i) =>
    i !== except && Array.isArray(group?.proxies)
      ? { ...group, proxies: group.proxies.map((n: string) => (n === from ? to : n)) }
      : group,
  );
}

export function removeMember(groups: any[], name: string): any[] {
  return groups.map((group) =>
    Array.isArray(group?.proxies) ? { ...group, proxies: group.proxies.filter((n: string) => n !== name) } : group,
  );
}

export function hostsFromConfig(hosts: unknown): HostEntry[] {
  if (!isRecord(hosts)) return [];
  const out: HostEntry[] = [];
  for (const [domain, raw] of Object.entries(hosts)) {
    const value = Array.isArray(raw) ? raw.map((v) => String(v ?? '')) : raw === null || raw === undefined ? '' : String(raw);
    if (!domain.trim()) continue;
    if (Array.isArray(value) ? value.length === 0 : !value.trim()) continue;
    out.push({ domain, value });
  }
  return out;
}

// "key = a, b" lines; blanks parts dropped for hosts, kept for the policy.
export function parseKeyValueLines(text: string, dropBlankParts: boolean): Array<[string, string | string[]]> {
  const out: Array<[string, string | string[]]> = [];
  for (const line of text.split('\n')) {
    const eq = line.indexOf('=');
    if (eq < 1) continue;
    const key = line.slice(0, eq).trim();
    const rest = line.slice(eq + 1).trim();
    if (!key) continue;
    if (rest.includes(',')) {
      const parts = rest.split(',').map((s) => s.trim());
      out.push([key, dropBlankParts ? parts.filter(Boolean) : parts]);
    } else out.push([key, rest]);
  }
  return out;
}

export function hostsFromText(text: string): HostEntry[] {
  return parseKeyValueLines(text, true)
    .filter(([, v]) => (Array.isArray(v) ? v.length > 0 : v !== ''))
    .map(([domain, value]) => ({ domain, value }));
}

export function hostsToText(hosts: HostEntry[]): string {
  return hosts.map((h) => `${h.domain}=${Array.isArray(h.value) ? h.value.join(',') : h.value}`).join('\n');
}

export function policyFromText(text: string): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const [k, v] of parseKeyValueLines(text, false)) out[k] = v;
  return out;
}

export function policyToText(policy: unknown): string {
  if (!isRecord(policy)) return '';
  return Object.entries(policy)
    .map(([k, v]) => `${k}=${Array.isArray(v) ? v.join(',') : String(v ?? '')}`)
    .join('\n');
}

export function cleanHosts(hosts: HostEntry[]): HostEntry[] {
  const out: HostEntry[] = [];
  for (const h of hosts) {
    const domain = h.domain.trim();
    const value = Array.isArray(h.value) ? h.value.map((v) => v.trim()).filter(Boolean) : h.value.trim();
    if (!domain || (Array.isArray(value) ? value.length === 0 : !value)) continue;
    out.push({ domain, value });
  }
  return out;
}

const DNS_LIST_KEYS = ['default-nameserver', 'nameserver', 'proxy-server-nameserver', 'direct-nameserver', 'fake-ip-filter'];

export function cleanDns(dns: Record<string, any>): Record<string, any> {
  const out = { ...dns };
  for (const key of DNS_LIST_KEYS) {
    if (Array.isArray(out[key])) out[key] = out[key].filter((v: unknown) => String(v ?? '').trim() !== '');
  }
  return out;
}

function normalizeForCompare(path: unknown): string {
  if (typeof path !== 'string') return '';
  return path.trim().replace(/\\/g, '/').replace(/\/+$/, '');
}

export function sameProfile(a: unknown, b: unknown): boolean {
  const x = normalizeForCompare(a);
  const y = normalizeForCompare(b);
  if (!x || !y) return false;
  const drive = /^[a-zA-Z]:\//;
  if (drive.test(x) || drive.test(y)) return x.toLowerCase() === y.toLowerCase();
  return x === y;
}

// ------------------------------------------------------------------ replies

export function replyReason(reply: unknown, fallback: string): string {
  let text = fallback;
  if (reply instanceof Error) text = reply.message || fallback;
  else if (typeof reply === 'string') text = reply || fallback;
  else if (isRecord(reply)) {
    const pick = [reply.error, reply.message, reply.statusText, reply.data?.error, reply.data?.message].find(
      (v) => typeof v === 'string' && v,
    );
    if (pick) text = pick;
  }
  return text;
}

export class StepError extends Error {}

export interface SectionState {
  kernel: Record<string, any>;
  dns: Record<string, any>;
  hosts: HostEntry[];
  groups: any[];
  rules: string[];
  proxyProviders: Record<string, any>;
  ruleProviders: Record<string, any>;
  proxies: any[];
}

type Api = Record<string, (...args: any[]) => Promise<any>>;

async function accepted(call: Promise<any>, fallback: string) {
  let reply: any;
  try {
    reply = await call;
  } catch (error) {
    throw new StepError(replyReason(error, fallback));
  }
  if (!isRecord(reply) || reply.success !== true) throw new StepError(replyReason(reply, fallback));
  return reply;
}

// Writes every section one after the other. When any write fails, the profile text read
// before the first write goes back, so no half of a save stays: groups never name proxies
// that the failed write did not add. Answers null, or the failure text (with the
// write-back's own failure on a second line).
export async function saveSections(api: Api, path: string, state: SectionState, fallback: string): Promise<string | null> {
  const before = await accepted(api.readConfigFile(path), fallback);
  const original = typeof before.content === 'string' ? before.content : null;
  const dns = cleanDns(state.dns);
  const hosts = cleanHosts(state.hosts);
  const steps: Array<() => Promise<any>> = [
    () => accepted(api.saveProxyGroupsConfig(dropBlankMembers(state.groups), path), fallback),
    () => accepted(api.saveRulesConfig(state.rules, path), fallback),
    () =>
      accepted(api.saveProvidersConfig(state.proxyProviders, state.ruleProviders, path), fallback),
    () => accepted(api.saveProxiesConfig(state.proxies, path), fallback),
    () => accepted(api.saveKernelConfig(state.kernel, path), fallback),
    () => accepted(api.saveDnsConfig(dns, path), fallback),
  ];
  if (typeof api.saveHostsConfig === 'function') {
    steps.push(() => accepted(api.saveHostsConfig(hosts, path), fallback));
  } else if (dns['use-hosts'] === true || hosts.length > 0) {
    return 'configEditor.apiUnavailable';
  }
  for (const step of steps) {
    try {
      await step();
    } catch (error) {
      const reason = error instanceof Error ? error.message : String(error);
      if (original === null) return reason;
      try {
        await accepted(api.writeConfigFile(original, path), fallback);
        return reason;
      } catch (restore) {
        return `${reason}\n${restore instanceof Error ? restore.message : String(restore)}`;
      }
    }
  }
  return null;
}
