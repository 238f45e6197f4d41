// A thinner core API over `mihomoClient.request`, built afresh wherever a page asks.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from './bridge';
import { endpoint } from './endpoints';
import { translateMessage } from './i18n';
import { type ControllerReply, request, type RequestOptions, sharedGet } from './mihomo-client';

export interface DelayOptions {
  timeout?: number;
  url?: string;
}

export function createCoreApi() {
  const call = async (
    path: string,
    options: RequestOptions = {},
    send: (path: string, options: RequestOptions) => Promise<ControllerReply> = request,
  ): Promise<any> => {
    const reply = await send(path, options);
    if (reply.ok) {
      if ((options.method ?? 'GET').toUpperCase() === 'DELETE' || reply.status === 204) return {};
      return reply.data;
    }
    const p0 = reply.status === 0 ? translateMessage('未知状态码') : reply.status;
    const data = reply.data;
    let p1 = typeof data === 'string' ? data : isRecord(data) && data.message !== undefined ? data.message : reply.statusText;
    // A plain-text body that names the status itself (the router's "404 page not found\n")
    // is shown once, not after the status again.
    if (typeof p1 === 'string') {
      p1 = p1.trim();
      if (reply.status !== 0 && p1.startsWith(`${reply.status} `)) p1 = p1.slice(String(reply.status).length + 1);
    }
    throw new Error(translateMessage('API请求失败: {{p0}} {{p1}}', { p0, p1 }));
  };
  const delay = (options: DelayOptions = {}) => ({
    timeout: options.timeout ?? 10000,
    url: options.url ?? endpoint('delayTestHttp'),
  });
  const enc = encodeURIComponent;
  return {
    configs: () => call('/configs'),
    patchConfigs: (body: unknown) => call('/configs', { method: 'PATCH', body }),
    deleteConnections: (id?: string) => call(id ? `/connections/${enc(id)}` : '/connections', { method: 'DELETE' }),
    version: () => call('/version'),
    proxiesDelay: (name: string, options?: DelayOptions) =>
      call(`/proxies/${enc(name)}/delay`, { params: delay(options) }),
    groupDelay: (name: string, options?: DelayOptions) => call(`/group/${enc(name)}/delay`, { params: delay(options) }),
    proxies: () => call('/proxies'),
    putProxies: ({ group, proxy }: { group: string; proxy: string }) =>
      call(`/proxies/${enc(group)}`, { method: 'PUT', body: { name: proxy } }),
    connections: () => call('/connections'),
    // The rule list can run to many megabytes: a read already in flight is shared.
    matchRules: () => call('/rules', {}, (path) => sharedGet(path)),
    toggleRuleDisabled: (body: unknown) => call('/rules/disable', { method: 'PATCH', body }),
    proxyProviders: () => call('/providers/proxies'),
    updateProxyProvider: (name: string) => call(`/providers/proxies/${enc(name)}`, { method: 'PUT' }),
    ruleProviders: () => call('/providers/rules'),
    updateRuleProvider: (name: string) => call(`/providers/rules/${enc(name)}`, { method: 'PUT' }),
    upgradeGeo: () => call('/configs/geo', { method: 'POST' }),
  };
}
