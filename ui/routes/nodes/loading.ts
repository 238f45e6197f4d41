// Building the proxy groups list from the core's proxies, the configuration's group
// order and the proxy providers; the snapshot rules and the friendly error texts.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import { friendlyError as sharedFriendlyError } from '../../lib/friendly-error';
import { t, translateMessage } from '../../lib/i18n';

export interface NodeView {
  name: string;
  type: string;
  server: string;
  port: number;
  delay?: number;
  isGroup: boolean;
}

export interface ProxyGroupView {
  name: string;
  type: string;
  nodes: NodeView[];
  now?: string;
  icon: string | null;
}

export type Mode = 'rule' | 'global' | 'direct';

export const SNAPSHOT_SOURCE = 'proxy-nodes-config-order';
export const SNAPSHOT_VERSION = 9;
export const CONFIG_ORDER_TIMEOUT_MS = 2500;

const GROUP_LIKE = new Set(['selector', 'urltest', 'fallback', 'loadbalance', 'relay', 'smart']);

export function isGroupLikeType(type: unknown): boolean {
  return typeof type === 'string' && GROUP_LIKE.has(type.toLowerCase().replace(/[-_\s]/g, ''));
}

export function normaliseMode(value: unknown, fallback: Mode = 'rule'): Mode {
  if (typeof value !== 'string') return fallback;
  const m = value.trim().toLowerCase();
  return m === 'rule' || m === 'global' || m === 'direct' ? m : fallback;
}

// A configuration pattern as a JS expression: a leading "(?flags)" gives the flags and
// "(?i)" anywhere adds case-insensitivity. A pattern that does not compile is null.
export function translatePattern(pattern: unknown): RegExp | null {
  if (typeof pattern !== 'string' || pattern === '') return null;
  let source = pattern;
  const flags = new Set<string>();
  const lead = /^\(\?([a-zA-Z]+)\)/.exec(source);
  if (lead) {
    for (const f of lead[1].toLowerCase()) flags.add(f);
    source = source.slice(lead[0].length);
  }
  if (source.includes('(?i)')) {
    flags.add('i');
    source = source.split('(?i)').join('');
  }
  try {
    return new RegExp(source, [...flags].join(''));
  } catch {
    return null;
  }
}

export interface ConfigGroup {
  name: string;
  type?: string;
  proxies?: unknown[];
  use?: unknown[];
  includeAll?: boolean;
  includeAllProviders?: boolean;
  filter?: string;
  excludeFilter?: string;
  hidden?: boolean;
  icon?: string;
}

const namesOf = (list: unknown): string[] =>
  (Array.isArray(list) ? list : [])
    .map((x: any) => (typeof x === 'string' ? x : isRecord(x) && typeof x.name === 'string' ? x.name : null))
    .filter((x): x is string => !!x);

export function memberOrder(
  core: string[],
  group: ConfigGroup | undefined,
  providerOrders: Record<string, string[]>,
  configNodeNames: string[],
  previous: string[] = [],
): string[] {
  const candidates: string[] = [];
  if (group) {
    candidates.push(...namesOf(group.proxies));
    for (const p of namesOf(group.use)) candidates.push(...(providerOrders[p] ?? []));
    if (group.includeAll) {
      candidates.push(...configNodeNames);
      for (const list of Object.values(providerOrders)) candidates.push(...list);
    }
    if (group.includeAllProviders) for (const list of Object.values(providerOrders)) candidates.push(...list);
  }
  candidates.push(...previous);
  const coreSet = new Set(core);
  const out: string[] = [];
  const seen = new Set<string>();
  for (const name of candidates) {
    if (coreSet.has(name) && !seen.has(name)) {
      seen.add(name);
      out.push(name);
    }
  }
  for (const name of core) {
    if (!seen.has(name)) {
      seen.add(name);
      out.push(name);
    }
  }
  if (!group) return out;
  const keep = translatePattern(group.filter);
  const drop = translatePattern(group.excludeFilter);
  return out.filter((n) => (!keep || keep.test(n)) && (!drop || !drop.test(n)));
}

export interface BuildInput {
  proxies: Record<string, any>;
  mode: Mode;
  config: { proxyGroups?: any[]; proxies?: any[]; providerProxies?: Record<string, any> } | null;
  providers: Record<string, { names: string[]; members: Record<string, any> }>;
  providerOrders: Record<string, string[]>;
  previous: ProxyGroupView[];
}

export interface BuildResult {
  groups: ProxyGroupView[];
  currentNode: string | null;
}

// The core keeps a node's history oldest first: the newest sample is the last one.
function newestDelay(entry: any): number | undefined {
  const history = Array.isArray(entry?.history) ? entry.history : [];
  const h = history.length > 0 ? history[history.length - 1] : undefined;
  return isRecord(h) && typeof h.delay === 'number' ? h.delay : undefined;
}

export function buildGroups(input: BuildInput): BuildResult {
  const { proxies, config } = input;
  const configGroups: ConfigGroup[] = (Array.isArray(config?.proxyGroups) ? config!.proxyGroups : []).filter(
    (g: any) => isRecord(g) && typeof g.name === 'string',
  );
  const byName = new Map(configGroups.map((g) => [g.name, g]));
  const configNodeNames = namesOf(config?.proxies);
  const hidden = new Set<string>();
  for (const g of configGroups) if (g.hidden === true) hidden.add(g.name);
  for (const [name, entry] of Object.entries(proxies)) if (isRecord(entry) && entry.hidden === true) hidden.add(name);
  const providerMember = (name: string) => {
    for (const p of Object.values(input.providers)) if (p.members[name]) return p.members[name];
    return undefined;
  };
  const previousMembers = new Map(input.previous.map((g) => [g.name, g.nodes.map((n) => n.name)]));
  const nodeView = (name: string): NodeView => {
    const core = proxies[name];
    const provided = providerMember(name);
    const type =
      (isRecord(core) && typeof core.type === 'string' && core.type) ||
      (isRecord(provided) && typeof provided.type === 'string' && provided.type) ||
      'Node';
    const isGroup = isGroupLikeType(type);
    const source = isRecord(core) ? core : isRecord(provided) ? provided : {};
    const view: NodeView = {
      name,
      type,
      server: isGroup ? translateMessage('代理组') : typeof source.server === 'string' ? source.server : '',
      port: isGroup ? 0 : typeof source.port === 'number' ? source.port : 0,
      isGroup,
    };
    const delay = newestDelay(core);
    if (delay !== undefined) view.delay = delay;
    return view;
  };
  const members = (name: string, core: string[]) => {
    const order = memberOrder(core, byName.get(name), input.providerOrders, configNodeNames, previousMembers.get(name));
    return byName.has(name) && order.length === 0 ? core : order;
  };

  const groups: ProxyGroupView[] = [];
  let globalView: ProxyGroupView | null = null;
  const global = proxies.GLOBAL;
  let hiddenGlobalNow: string | null = null;
  if (isRecord(global) && Array.isArray(global.all)) {
    if (!hidden.has('GLOBAL')) {
      const order = memberOrder(
        namesOf(global.all),
        byName.get('GLOBAL'),
        input.providerOrders,
        configNodeNames,
        previousMembers.get('GLOBAL'),
      );
      const nodes: NodeView[] = [];
      for (const n of order) {
        if (proxies[n] === undefined) console.warn('[ProxyNodes] GLOBAL member unknown to the core:', n);
        else nodes.push(nodeView(n));
      }
      globalView = {
        name: 'GLOBAL',
        type: 'Selector',
        nodes,
        now: typeof global.now === 'string' ? global.now : undefined,
        icon: byName.get('GLOBAL')?.icon ?? (typeof global.icon === 'string' ? global.icon : null),
      };
    } else if (typeof global.now === 'string') {
      hiddenGlobalNow = global.now;
    }
  }

  const coreCandidates = Object.entries(proxies)
    .filter(([n, e]) => n !== 'GLOBAL' && !hidden.has(n) && isRecord(e) && isGroupLikeType(e.type))
    .map(([n]) => n);
  const configOnly = configGroups
    .filter((g) => !hidden.has(g.name) && g.name !== 'GLOBAL' && proxies[g.name] === undefined)
    .filter((g) => isGroupLikeType(g.type ?? 'select'))
    .map((g) => g.name);
  const known = new Set([...coreCandidates, ...configOnly]);
  let order: string[];
  if (configGroups.length > 0) {
    order = configGroups.map((g) => g.name).filter((n) => known.has(n) && !hidden.has(n) && n !== 'GLOBAL');
  } else if (input.previous.length > 0) {
    order = input.previous.map((g) => g.name).filter((n) => known.has(n));
  } else {
    order = [];
  }
  for (const n of [...coreCandidates, ...configOnly]) if (!order.includes(n)) order.push(n);
  order = order.filter((n) => !hidden.has(n));

  for (const name of order) {
    const core = proxies[name];
    const coreMembers = isRecord(core) ? namesOf(core.all) : [];
    const cfg = byName.get(name);
    groups.push({
      name,
      type: (isRecord(core) && typeof core.type === 'string' && core.type) || cfg?.type || 'Selector',
      nodes: members(name, coreMembers).map(nodeView),
      now: isRecord(core) && typeof core.now === 'string' ? core.now : undefined,
      icon: cfg?.icon ?? (isRecord(core) && typeof core.icon === 'string' ? core.icon : null),
    });
  }
  if (globalView) groups.push(globalView);

  let currentNode: string | null = null;
  if (input.mode === 'global') currentNode = globalView?.now ?? hiddenGlobalNow;
  if (!currentNode) currentNode = groups.find((g) => g.name !== 'GLOBAL' && g.now)?.now ?? null;
  if (!currentNode) currentNode = hiddenGlobalNow ?? groups.find((g) => g.now)?.now ?? null;
  return { groups, currentNode };
}

export function modeFilter(groups: ProxyGroupView[], mode: Mode): ProxyGroupView[] {
  if (mode === 'direct') return [];
  if (mode === 'global') return groups.filter((g) => g.name === 'GLOBAL');
  return groups.filter((g) => g.name !== 'GLOBAL');
}

export function acceptSnapshot(snapshot: unknown, activeConfig: string | null): ProxyGroupView[] | null {
  if (!isRecord(snapshot)) return null;
  if (snapshot.source !== SNAPSHOT_SOURCE || snapshot.version !== SNAPSHOT_VERSION) return null;
  if (!activeConfig) return null;
  const path = typeof snapshot.configPath === 'string' ? snapshot.configPath.trim() : '';
  if (path && path !== activeConfig) return null;
  return Array.isArray(snapshot.groups) ? snapshot.groups : [];
}

export function friendlyError(error: unknown, fallback?: string): string {
  return sharedFriendlyError(error, {
    apiUnavailable: t('nodes.apiUnavailable'),
    serviceUnavailable: t('nodes.serviceUnavailable'),
    fallback: fallback ?? t('nodes.operationFailed'),
  });
}

// Races a promise against a time limit; on time-out the fallback answers.
export function withTimeout<T>(promise: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}
