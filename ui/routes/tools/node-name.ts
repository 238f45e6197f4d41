// The name of the node the current route uses, for the tools page: each source is tried
// in turn, and a failing one only moves on to the next.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useEffect, useState } from 'react';
import { bridge, isRecord, onBridge, type BridgeApi } from '../../lib/bridge';
import { t as translate } from '../../lib/i18n';

const nonEmpty = (value: unknown): string | null => (typeof value === 'string' && value.trim() ? value : null);

async function step<T>(label: string, run: () => Promise<T | null>): Promise<T | null> {
  try {
    return await run();
  } catch (error) {
    console.warn(`[Tools] ${label}:`, error);
    return null;
  }
}

async function groupNow(api: BridgeApi, path: string): Promise<string | null> {
  const reply = await api.requestMihomoAPI(path);
  return isRecord(reply) && reply.ok === true && isRecord(reply.data) ? nonEmpty(reply.data.now) : null;
}

const has = (api: BridgeApi, member: string) => typeof api[member] === 'function';

// Answers the node's name, or null when no source knows it (the page then shows its
// unknown-node text).
export async function resolveCurrentNode(api: BridgeApi | null = bridge()): Promise<string | null> {
  if (!api) return null;
  const fromConnections = await step('fetchConnectionsInfo', async () => {
    if (!has(api, 'fetchConnectionsInfo')) return null;
    const reply = await api.fetchConnectionsInfo();
    return isRecord(reply) ? nonEmpty(reply.currentNode) : null;
  });
  if (fromConnections) return fromConnections;
  if (!has(api, 'requestMihomoAPI')) return null;
  const fromProxy = await step('PROXY', async () => {
    if (!has(api, 'getApiConfig')) return null;
    const config = await api.getApiConfig();
    if (!(isRecord(config) && config.success)) return null;
    return await groupNow(api, '/proxies/PROXY');
  });
  if (fromProxy) return fromProxy;
  const fromOrder = await step('getConfigOrder', async () => {
    if (!has(api, 'getConfigOrder')) return null;
    const order = await api.getConfigOrder();
    const groups = isRecord(order) && order.success && isRecord(order.data) ? order.data.proxyGroups : null;
    if (!Array.isArray(groups) || groups.length === 0) return null;
    const first = groups.find((g: any) => isRecord(g) && g.hidden !== true && nonEmpty(g.name));
    if (!first) return null;
    return await groupNow(api, `/proxies/${encodeURIComponent(first.name)}`);
  });
  if (fromOrder) return fromOrder;
  return await step('/proxies', async () => {
    const reply = await api.requestMihomoAPI('/proxies');
    if (!(isRecord(reply) && reply.ok === true && isRecord(reply.data))) return null;
    const proxies = reply.data.proxies;
    if (!isRecord(proxies)) return null;
    if (isRecord(proxies.PROXY) && nonEmpty(proxies.PROXY.now)) return proxies.PROXY.now as string;
    const selector = Object.values(proxies).find((p: any) => isRecord(p) && p.type === 'Selector');
    return isRecord(selector) ? nonEmpty(selector.now) : null;
  });
}

const REFRESH_WINDOW_EVENTS = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];

// The node name, resolved on mount and again after every change signal; a change shows
// the unknown-node text until the new name is known.
export function useToolsNode(): string {
  const [node, setNode] = useState(() => translate('tools.unknownNode'));
  useEffect(() => {
    let alive = true;
    let round = 0;
    const resolve = async () => {
      const mine = ++round;
      const name = await resolveCurrentNode();
      if (alive && mine === round) setNode(name ?? translate('tools.unknownNode'));
    };
    const changed = () => {
      setNode(translate('tools.unknownNode'));
      void resolve();
    };
    void resolve();
    for (const name of REFRESH_WINDOW_EVENTS) window.addEventListener(name, changed);
    const releases = [
      onBridge('onActiveConfigChanged', changed),
      onBridge('onSubscriptionAutoUpdated', changed),
      onBridge('onNodeChanged', changed),
    ];
    return () => {
      alive = false;
      for (const name of REFRESH_WINDOW_EVENTS) window.removeEventListener(name, changed);
      for (const release of releases) release();
    };
  }, []);
  return node;
}
