'use client';
// The /providers page: the active profile's proxy and rule providers as the core reports
// them, updated one at a time or all at once.
import { Loader2, RefreshCw, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Card, PageHeading, usePageReloadEvents } from '../../components/pages-data/Kit';
import { Button } from '../../components/ui/button';
import { AppDataCache, CACHE_KEYS } from '../../lib/app-data-cache';
import { bridge, isRecord } from '../../lib/bridge';
import { showNotice } from '../../lib/notice';
import { extractProviders, filterProviders, readConfigOrderNames } from '../../lib/provider-filter';
import { useProvidersAvailability } from '../../lib/providers-availability';
import {
  expireText,
  friendlyProviderError,
  providerSize,
  proxyProviderEntries,
  proxyTypeLabel,
  relativeTime,
  ruleProviderEntries,
  usagePercent,
} from './logic';

/* eslint-disable @typescript-eslint/no-explicit-any */
type Kind = 'proxy' | 'rule';

const SPEC = {
  proxy: {
    cacheKey: CACHE_KEYS.proxyProviders,
    get: 'getProxyProviders',
    update: 'updateProxyProvider',
    names: 'proxyProviders' as const,
    source: 'proxy-providers',
    title: 'providers.proxyProviders',
    loadFailed: 'providers.loadProxyFailed',
    loadFallback: 'providers.loadProxyFailedFallback',
    ok: 'providers.proxyUpdateSuccess',
    failed: 'providers.proxyUpdateFailed',
    allOk: 'providers.proxyUpdateAllSuccess',
    allPartial: 'providers.proxyUpdateAllPartial',
    allFailed: 'providers.proxyUpdateAllFailed',
  },
  rule: {
    cacheKey: CACHE_KEYS.ruleProviders,
    get: 'getRuleProviders',
    update: 'updateRuleProvider',
    names: 'ruleProviders' as const,
    source: 'rule-providers',
    title: 'providers.ruleProviders',
    loadFailed: 'providers.loadRuleFailed',
    loadFallback: 'providers.loadRuleFailedFallback',
    ok: 'providers.ruleUpdateSuccess',
    failed: 'providers.ruleUpdateFailed',
    allOk: 'providers.ruleUpdateAllSuccess',
    allPartial: 'providers.ruleUpdateAllPartial',
    allFailed: 'providers.ruleUpdateAllFailed',
  },
};

const memory: Record<Kind, { providers: any[]; loaded: boolean; filled: boolean }> = {
  proxy: { providers: [], loaded: false, filled: false },
  rule: { providers: [], loaded: false, filled: false },
};

function fill(kind: Kind) {
  const m = memory[kind];
  if (m.filled) return;
  m.filled = true;
  if (AppDataCache.has(SPEC[kind].cacheKey)) {
    const cached = AppDataCache.read<unknown>(SPEC[kind].cacheKey, []);
    m.providers = Array.isArray(cached) ? cached : [];
  }
}

function Section({ kind }: { kind: Kind }) {
  const { t, i18n } = useTranslation();
  const language = i18n.resolvedLanguage ?? 'en-US';
  const spec = SPEC[kind];
  fill(kind);
  const [list, setList] = useState<any[]>(memory[kind].providers);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [updating, setUpdating] = useState<Set<string>>(new Set());
  const [updatingAll, setUpdatingAll] = useState(false);
  const [justUpdated, setJustUpdated] = useState<string[]>([]);
  const listRef = useRef(list);
  const timers = useRef<number[]>([]);
  const markTimer = useRef<number | null>(null);

  const show = (next: any[]) => {
    memory[kind].providers = next;
    memory[kind].loaded = true;
    listRef.current = next;
    setList(next);
  };

  const load = useCallback(async () => {
    if (listRef.current.length === 0 && !memory[kind].loaded && !AppDataCache.has(spec.cacheKey)) setLoading(true);
    setError(null);
    try {
      const api = bridge();
      if (typeof api?.[spec.get] !== 'function') throw new Error(t('providers.apiUnavailable'));
      const reply = await api[spec.get]();
      if (!isRecord(reply) || reply.success !== true) {
        throw new Error(isRecord(reply) && typeof reply.error === 'string' ? reply.error : '');
      }
      const map = extractProviders(reply);
      let entries: any[] = [];
      if (isRecord(map)) {
        const names = await readConfigOrderNames(spec.names);
        const filtered = filterProviders(map, spec.names, names);
        entries = kind === 'proxy' ? proxyProviderEntries(filtered) : ruleProviderEntries(filtered);
      }
      AppDataCache.write(spec.cacheKey, entries);
      show(entries);
    } catch (e) {
      if (listRef.current.length === 0 && !memory[kind].loaded) show([]);
      const text = friendlyProviderError(e, t, spec.loadFallback);
      setError(t(spec.loadFailed, { error: text }));
    } finally {
      setLoading(false);
    }
  }, [kind, spec, t]);

  useEffect(() => {
    void load();
    const unsubscribe = AppDataCache.subscribe(spec.cacheKey, () => {
      if (!AppDataCache.has(spec.cacheKey)) return;
      const value = AppDataCache.read<unknown>(spec.cacheKey, []);
      if (value !== listRef.current) {
        const next = Array.isArray(value) ? value : [];
        listRef.current = next;
        memory[kind].providers = next;
        setList(next);
      }
      setLoading(false);
    });
    const pending = timers.current;
    return () => {
      unsubscribe();
      for (const id of pending) window.clearTimeout(id);
      if (markTimer.current !== null) window.clearTimeout(markTimer.current);
    };
  }, [load, kind, spec.cacheKey]);
  usePageReloadEvents(() => void load(), { ignoreSource: spec.source });

  const later = (ms: number) => {
    timers.current.push(window.setTimeout(() => void load(), ms));
  };
  const mark = (names: string[]) => {
    setJustUpdated(names);
    if (markTimer.current !== null) window.clearTimeout(markTimer.current);
    markTimer.current = window.setTimeout(() => setJustUpdated([]), 3200);
  };
  const announce = () => window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: spec.source } }));

  const updateOne = async (name: string) => {
    const api = bridge();
    if (typeof api?.[spec.update] !== 'function') {
      showNotice({ message: t(spec.failed, { name, error: t('providers.apiUnavailable') }), type: 'error' });
      return;
    }
    setUpdating((s) => new Set(s).add(name));
    try {
      const reply = await api[spec.update](name);
      if (!isRecord(reply) || reply.success !== true) throw new Error(isRecord(reply) ? String(reply.error ?? '') : '');
      showNotice({ message: t(spec.ok, { name }), type: 'success' });
      mark([name]);
      announce();
      later(500);
    } catch (e) {
      showNotice({ message: t(spec.failed, { name, error: friendlyProviderError(e, t) }), type: 'error' });
    } finally {
      setUpdating((s) => {
        const next = new Set(s);
        next.delete(name);
        return next;
      });
    }
  };

  const updateAll = async () => {
    const api = bridge();
    if (typeof api?.[spec.update] !== 'function') {
      showNotice({ message: t(spec.allFailed, { error: t('providers.apiUnavailable') }), type: 'error' });
      return;
    }
    setUpdatingAll(true);
    try {
      const names = listRef.current.map((p) => String(p.name));
      const results = await Promise.allSettled(names.map((name) => api[spec.update](name)));
      const succeeded = names.filter((_, i) => {
        const r = results[i];
        return r.status === 'fulfilled' && isRecord(r.value) && r.value.success === true;
      });
      const failed = names.length - succeeded.length;
      if (succeeded.length === 0 && names.length > 0) {
        const first = results[0];
        const reason =
          first.status === 'rejected' ? first.reason : isRecord(first.value) ? String(first.value.error ?? '') : '';
        showNotice({ message: t(spec.allFailed, { error: friendlyProviderError(reason, t) }), type: 'error' });
        return;
      }
      if (failed === 0) showNotice({ message: t(spec.allOk, { count: succeeded.length }), type: 'success' });
      else showNotice({ message: t(spec.allPartial, { success: succeeded.length, failed }), type: 'warning' });
      mark(succeeded);
      announce();
      later(1000);
    } finally {
      setUpdatingAll(false);
    }
  };

  if (loading) return <div data-provider-section={kind} data-loading="" className="h-[120px]" aria-busy="true" />;
  if (error) {
    return (
      <Card data-provider-section={kind} data-error="" className="space-y-2">
        <h2 className="font-semibold">{t(spec.title)}</h2>
        <p className="text-sm text-red-600">{error}</p>
        <Button size="sm" variant="outline" onClick={() => void load()}>
          {t('providers.retry')}
        </Button>
      </Card>
    );
  }
  if (list.length === 0) return null;

  return (
    <section data-provider-section={kind} className="space-y-3">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t(spec.title)}</h2>
        <Button size="sm" variant="outline" data-action="update-all" disabled={updatingAll} onClick={() => void updateAll()}>
          <RefreshCw className={`h-4 w-4 ${updatingAll ? 'animate-spin' : ''}`} />
          {updatingAll ? t('providers.updating') : t('providers.updateAll')}
        </Button>
      </div>
      <div className="grid gap-3 md:grid-cols-2">
        {list.map((p) => {
          const name = String(p.name);
          const busy = updating.has(name) || updatingAll;
          const fresh = justUpdated.includes(name);
          const info = kind === 'proxy' ? p.subscriptionInfo : null;
          const pct = kind === 'proxy' ? usagePercent(info) : null;
          return (
            <Card key={name} data-provider={name} className={fresh ? 'ring-2 ring-emerald-400' : ''}>
              <div className="flex items-start justify-between gap-2">
                <div className="min-w-0">
                  <div className="flex items-center gap-2">
                    <span data-provider-name="" className="truncate font-semibold">
                      {name}
                    </span>
                    {fresh ? (
                      <span data-just-updated="" className="inline-flex items-center gap-1 rounded-full bg-emerald-500/15 px-2 text-xs text-emerald-600">
                        <Sparkles className="h-3 w-3" />
                        {t('providers.justUpdated')}
                      </span>
                    ) : null}
                  </div>
                  <div className="mt-1 flex flex-wrap gap-1 text-xs">
                    {kind === 'proxy' ? (
                      <>
                        <span className="rounded-full bg-slate-500/10 px-2">{t('providers.nodeCount', { count: p.proxies?.length ?? 0 })}</span>
                        <span className="rounded-full bg-slate-500/10 px-2">{proxyTypeLabel(p.type)}</span>
                        {p.vehicleType ? <span className="rounded-full bg-slate-500/10 px-2">{String(p.vehicleType)}</span> : null}
                      </>
                    ) : (
                      <span className="rounded-full bg-slate-500/10 px-2">{t('providers.ruleCount', { count: p.ruleCount ?? 0 })}</span>
                    )}
                  </div>
                </div>
                <Button size="sm" variant="outline" data-action="update" disabled={busy} onClick={() => void updateOne(name)}>
                  {updating.has(name) ? <Loader2 className="h-4 w-4 animate-spin" /> : <RefreshCw className="h-4 w-4" />}
                  {updating.has(name) ? t('providers.updatingShort') : t('common.update')}
                </Button>
              </div>
              <div className="mt-3 space-y-1 text-xs text-[hsl(var(--muted-foreground))]">
                <div>
                  {t('providers.updatedAt')}: {relativeTime(p.updatedAt, t, language)} ·{' '}
                  {kind === 'proxy' ? (
                    <>
                      {t('providers.type')}: {proxyTypeLabel(p.type)}
                    </>
                  ) : (
                    <>
                      {t('providers.format')}: {String(p.format ?? '')} · {t('providers.type')}: {String(p.vehicleType ?? '')}::{String(p.behavior ?? '')}
                    </>
                  )}
                </div>
                {info ? (
                  <>
                    <div data-used-traffic="">
                      {t('providers.usedTraffic')}: {providerSize((Number(info.Upload) || 0) + (Number(info.Download) || 0))} / {providerSize(Number(info.Total) || 0)}
                    </div>
                    <div data-expire="">
                      {t('providers.expireDate')}: {expireText(info.Expire, t, language)}
                    </div>
                    {pct !== null ? (
                      <div data-traffic-usage="">
                        <div className="flex justify-between">
                          <span>{t('providers.trafficUsage')}</span>
                          <span data-usage-pct="">{pct}%</span>
                        </div>
                        <div className="mt-1 h-1.5 rounded-full bg-slate-500/10">
                          <div className="h-full rounded-full bg-[rgb(var(--theme-color-rgb))]" style={{ width: `${Math.min(100, pct)}%` }} />
                        </div>
                      </div>
                    ) : null}
                  </>
                ) : null}
              </div>
            </Card>
          );
        })}
      </div>
    </section>
  );
}

export default function ProvidersBody() {
  const { t } = useTranslation();
  const { status } = useProvidersAvailability();
  return (
    <div data-page="providers" className="space-y-5">
      <PageHeading title={t('providers.title')} subtitle={t('providers.subtitle')} />
      {status === 'absent' ? (
        <div data-no-providers="" className="rounded-[var(--radius-card)] border-2 border-dashed border-[hsl(var(--border))] p-8 text-center text-sm text-[hsl(var(--muted-foreground))]">
          {t('providers.noProviders')}
        </div>
      ) : null}
      <Section kind="proxy" />
      <Section kind="rule" />
    </div>
  );
}
