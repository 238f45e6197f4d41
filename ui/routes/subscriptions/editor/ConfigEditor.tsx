'use client';
// The visual editor of one profile: forms for the kernel, DNS, proxies, groups, rules and
// providers, and the YAML source in the code view. One save writes every form section.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from '../../../lib/friendly-error';
import { GripVertical, Link2, Loader2, Plus, Save, Search, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CodeView } from '../../../components/code-view/CodeView';
import { bridge, isRecord } from '../../../lib/bridge';
import { endpoint } from '../../../lib/endpoints';
import { showNotice } from '../../../lib/notice';
import { BTN_GHOST, BTN_PRIMARY, CARD, FIELD } from '../../../components/profile-form/styles';
import { Field, Row } from '../../../components/profile-form/fields';
import { generateSecret } from '../../../lib/secret';
import {
  hostsFromConfig,
  hostsFromText,
  hostsToText,
  policyFromText,
  policyToText,
  removeMember,
  renameMember,
  replyReason,
  sameProfile,
  saveSections,
  validateSections,
  type HostEntry,
  type SectionState,
} from './logic';
import { parseShareLinks } from './share-links';
import { DNS_FIELDS, DNS_SERVER_FIELDS, GROUP_FIELDS, KERNEL_LIST_KEYS, KERNEL_SECTIONS, PROTOCOLS, providerFields, proxyFields } from './forms';

const TABS = ['general', 'dns', 'proxies', 'proxy-groups', 'rules', 'providers', 'source'] as const;
type Tab = (typeof TABS)[number];
const TAB_LABELS: Record<Tab, string> = {
  general: 'general',
  dns: 'dns',
  proxies: 'proxies',
  'proxy-groups': 'proxyGroups',
  rules: 'rules',
  providers: 'providers',
  source: 'source',
};
const SECTION_GETTERS = ['getKernelConfig', 'getDnsConfig', 'getProxyGroupsConfig', 'getRulesConfig', 'getProvidersConfig', 'getProxiesConfig'];
const SAVERS = ['saveProxyGroupsConfig', 'saveRulesConfig', 'saveProvidersConfig', 'saveProxiesConfig', 'reloadMihomoConfig', 'saveKernelConfig', 'saveDnsConfig'];
const ROW = 36;
const AREA = 420;

function api(): Record<string, any> {
  return (bridge() ?? {}) as Record<string, any>;
}
const missing = (names: string[]) => names.some((n) => typeof api()[n] !== 'function');

export function reason(error: unknown, fallback: string, t: (k: string) => string): string {
  const text = replyReason(error, fallback);
  if (isRuntimeMissing(text)) {
    return t('configEditor.apiUnavailable');
  }
  return text;
}

const EMPTY: SectionState = { kernel: {}, dns: {}, hosts: [], groups: [], rules: [], proxyProviders: {}, ruleProviders: {}, proxies: [] };

export function ConfigEditor({ path, onSaved }: { path: string; onSaved?: () => void }) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('general');
  const [state, setState] = useState<SectionState>(EMPTY);
  const [hostsText, setHostsText] = useState('');
  const [policyText, setPolicyText] = useState('');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [source, setSource] = useState('');
  const [sourceEdited, setSourceEdited] = useState(false);
  const [sourceLoading, setSourceLoading] = useState(false);
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const error = (message: string) => showNotice({ type: 'error', message });

  const load = useCallback(async () => {
    setLoading(true);
    try {
      if (missing(SECTION_GETTERS)) throw new Error(t('configEditor.apiUnavailable'));
      const replies = await Promise.all(SECTION_GETTERS.map((name) => api()[name](path)));
      for (const reply of replies) {
        if (!isRecord(reply) || reply.success !== true) throw new Error(reason(reply, t('configEditor.loadFailed'), t));
      }
      const [kernel, dns, groups, rules, providers, proxies] = replies;
      const hosts = hostsFromConfig(dns.hosts);
      setState({
        kernel: isRecord(kernel.config) ? kernel.config : {},
        dns: isRecord(dns.config) ? dns.config : {},
        hosts,
        groups: Array.isArray(groups.groups) ? groups.groups : [],
        rules: Array.isArray(rules.rules) ? rules.rules.map(String) : [],
        proxyProviders: isRecord(providers.proxyProviders) ? providers.proxyProviders : {},
        ruleProviders: isRecord(providers.ruleProviders) ? providers.ruleProviders : {},
        proxies: Array.isArray(proxies.proxies) ? proxies.proxies : [],
      });
      setHostsText(hostsToText(hosts));
      setPolicyText(policyToText(isRecord(dns.config) ? dns.config['nameserver-policy'] : null));
    } catch (e) {
      error(`${t('configEditor.loadFailed')}: ${reason(e, t('configEditor.loadFailed'), t)}`);
    } finally {
      setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, t]);

  useEffect(() => {
    setSource('');
    setSourceEdited(false);
    void load();
  }, [load]);

  const readSource = useCallback(async () => {
    if (typeof api().readConfigFile !== 'function') return;
    setSourceLoading(true);
    try {
      const reply = await api().readConfigFile(path);
      if (tabRef.current !== 'source') return;
      if (isRecord(reply) && reply.success === false) error(`${t('configEditor.loadFailed')}: ${reason(reply, t('configEditor.loadFailed'), t)}`);
      else if (isRecord(reply) && typeof reply.content === 'string') setSource(reply.content);
    } catch (e) {
      error(`${t('configEditor.loadFailed')}: ${reason(e, t('configEditor.loadFailed'), t)}`);
    } finally {
      setSourceLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, t]);

  useEffect(() => {
    if (tab === 'source' && !sourceEdited) void readSource();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, path]);

  const freshTarget = async (): Promise<'same-running' | 'same-stopped' | 'other'> => {
    let active: unknown = null;
    try {
      active = typeof api().getActiveConfig === 'function' ? await api().getActiveConfig() : null;
    } catch {
      active = null;
    }
    if (!sameProfile(typeof active === 'string' ? active : '', path)) return 'other';
    try {
      return (await api().isMihomoRunning?.()) === true ? 'same-running' : 'same-stopped';
    } catch {
      return 'same-stopped';
    }
  };

  const saveSource = async () => {
    setSaving(true);
    try {
      if (typeof api().validateConfig === 'function') {
        const check = await api().validateConfig(source);
        if (isRecord(check) && check.valid === false) {
          throw new Error(typeof check.error === 'string' && check.error ? check.error : t('configEditor.invalidYaml'));
        }
      }
      const written = await api().writeConfigFile(source, path);
      if (!isRecord(written) || written.success !== true) throw new Error(reason(written, t('configEditor.saveFailed'), t));
      setSourceEdited(false);
      if ((await freshTarget()) === 'same-running') {
        await api().reloadMihomoConfig(path);
        window.dispatchEvent(new CustomEvent('profile-updated', { detail: { filePath: path, source: 'config-editor' } }));
      }
      showNotice({ type: 'success', message: t('configEditor.saveSuccess') });
      void load();
      onSaved?.();
    } catch (e) {
      error(`${t('configEditor.saveFailed')}: ${reason(e, t('configEditor.saveFailed'), t)}`);
    } finally {
      setSaving(false);
    }
  };

  const saveForms = async () => {
    setSaving(true);
    try {
      if (missing(SAVERS)) throw new Error(t('configEditor.apiUnavailable'));
      const problem = validateSections(state.proxies, state.groups);
      if (problem) throw new Error(t(problem.key, problem.values));
      const kernel = { ...state.kernel };
      for (const key of KERNEL_LIST_KEYS) {
        if (Array.isArray(kernel[key])) kernel[key] = kernel[key].filter((v: unknown) => String(v ?? '').trim() !== '');
      }
      const failure = await saveSections(api() as any, path, { ...state, kernel }, t('configEditor.saveFailed'));
      if (failure) {
        throw new Error(failure === 'configEditor.apiUnavailable' ? t(failure) : failure.split('\n').map((line) => reason(line, line, t)).join('\n'));
      }
      const target = await freshTarget();
      if (target === 'same-running') {
        const reply = await api().reloadMihomoConfig(path);
        if (!(reply === true || (isRecord(reply) && reply.success === true))) {
          throw new Error(`${t('configEditor.reloadFailed')}: ${reason(reply, t('configEditor.reloadFailed'), t)}`);
        }
        window.dispatchEvent(new CustomEvent('profile-updated', { detail: { filePath: path, source: 'config-editor' } }));
      }
      const key = target === 'other' ? 'saveSuccessInactive' : target === 'same-stopped' ? 'saveSuccessManualRestart' : 'saveSuccess';
      showNotice({ type: 'success', message: t(`configEditor.${key}`) });
      onSaved?.();
    } catch (e) {
      error(`${t('configEditor.saveFailed')}: ${reason(e, t('configEditor.saveFailed'), t)}`);
    } finally {
      setSaving(false);
    }
  };

  const set = (patch: Partial<SectionState>) => setState((s) => ({ ...s, ...patch }));

  return (
    <div className="relative flex min-h-0 flex-1 flex-col" data-config-editor="">
      <div className="sticky top-0 z-10 flex gap-1 overflow-x-auto border-b border-black/5 px-6 pb-2" role="tablist">
        {TABS.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={tab === name}
            data-tab={name}
            onClick={() => setTab(name)}
            className={`whitespace-nowrap rounded-full px-4 py-1.5 text-sm ${tab === name ? 'bg-accent-blue text-white' : 'hover:bg-black/5 dark:hover:bg-white/10'}`}
          >
            {t(`configEditor.${TAB_LABELS[name]}`)}
          </button>
        ))}
      </div>
      <div className="relative flex-1 overflow-auto px-6 py-4">
        {loading ? (
          <div className="flex h-40 items-center justify-center"><Loader2 className="animate-spin" /></div>
        ) : tab === 'general' ? (
          <GeneralTab kernel={state.kernel} onChange={(kernel) => set({ kernel })} />
        ) : tab === 'dns' ? (
          <DnsTab
            dns={state.dns}
            hostsText={hostsText}
            policyText={policyText}
            onDns={(dns) => set({ dns })}
            onHosts={(text) => {
              setHostsText(text);
              set({ hosts: hostsFromText(text) as HostEntry[] });
            }}
            onPolicy={(text) => {
              setPolicyText(text);
              set({ dns: { ...state.dns, 'nameserver-policy': policyFromText(text) } });
            }}
          />
        ) : tab === 'proxies' ? (
          <ProxiesTab proxies={state.proxies} groups={state.groups} onChange={(proxies, groups) => set({ proxies, groups })} />
        ) : tab === 'proxy-groups' ? (
          <GroupsTab groups={state.groups} onChange={(groups) => set({ groups })} />
        ) : tab === 'rules' ? (
          <RulesTab rules={state.rules} onChange={(rules) => set({ rules })} />
        ) : tab === 'providers' ? (
          <ProvidersTab proxyProviders={state.proxyProviders} ruleProviders={state.ruleProviders} onChange={(proxyProviders, ruleProviders) => set({ proxyProviders, ruleProviders })} />
        ) : (
          <div>
            {sourceLoading ? <Loader2 className="mb-2 animate-spin" size={16} /> : null}
            <CodeView
              value={source}
              language="yaml"
              placeholder="# YAML"
              style={{ height: '62vh' }}
              onChange={(text) => {
                setSource(text);
                setSourceEdited(true);
              }}
            />
          </div>
        )}
      </div>
      <button
        type="button"
        title={saving ? t('configEditor.saving') : t('configEditor.saveAll')}
        disabled={saving || loading}
        data-action="save-all"
        onClick={() => void (tab === 'source' ? saveSource() : saveForms())}
        className="absolute bottom-6 right-6 z-20 flex h-14 w-14 items-center justify-center rounded-full bg-accent-blue text-white shadow-xl disabled:opacity-60"
      >
        {saving ? <Loader2 className="animate-spin" /> : <Save />}
      </button>
    </div>
  );
}

// ------------------------------------------------------------------ general and DNS

function GeneralTab({ kernel, onChange }: { kernel: Record<string, any>; onChange: (k: Record<string, any>) => void }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  return (
    <div className="flex flex-col gap-4">
      {KERNEL_SECTIONS.map((section) => (
        <section key={section.title} className={CARD}>
          <h3 className="mb-2 font-semibold">{t(section.title)}</h3>
          {section.fields.filter((f) => !f.when || f.when(kernel)).map((f) => (
            <Field key={f.key} field={f} object={kernel} onChange={onChange} t={t} />
          ))}
          {section.title === 'overrideSettings.controller' ? (
            <Row label={t('overrideSettings.secret')} desc={t('overrideSettings.secretDesc')}>
              <div className="flex gap-2">
                <input
                  className={FIELD}
                  type={shown ? 'text' : 'password'}
                  autoComplete="off"
                  data-key="secret"
                  placeholder={t('overrideSettings.secretPlaceholder')}
                  value={kernel.secret == null ? '' : String(kernel.secret)}
                  onChange={(e) => onChange({ ...kernel, secret: e.target.value })}
                />
                <button type="button" className={BTN_GHOST} onClick={() => setShown(!shown)} aria-label="show">
                  {shown ? '🙈' : '👁'}
                </button>
                <button type="button" className={BTN_GHOST} data-action="generate-secret" onClick={() => onChange({ ...kernel, secret: generateSecret() })}>
                  {t('overrideSettings.generateSecret')}
                </button>
              </div>
            </Row>
          ) : null}
        </section>
      ))}
    </div>
  );
}

function DnsTab(props: {
  dns: Record<string, any>;
  hostsText: string;
  policyText: string;
  onDns: (d: Record<string, any>) => void;
  onHosts: (text: string) => void;
  onPolicy: (text: string) => void;
}) {
  const { t } = useTranslation();
  const { dns } = props;
  return (
    <section className={CARD}>
      <h3 className="mb-2 font-semibold">{t('overrideSettings.dns')}</h3>
      {DNS_FIELDS.map((f) => (
        <Field key={f.key} field={f} object={dns} onChange={props.onDns} t={t} />
      ))}
      {dns['use-hosts'] === true ? (
        <Row label={t('overrideSettings.hostsMapping')} desc={t('overrideSettings.hostsMappingDesc')}>
          <textarea className={`${FIELD} font-mono`} rows={4} value={props.hostsText} onChange={(e) => props.onHosts(e.target.value)} data-key="hosts" />
        </Row>
      ) : null}
      {DNS_SERVER_FIELDS.map((f) => (
        <Field key={f.key} field={f} object={dns} onChange={props.onDns} t={t} />
      ))}
      <Row label={t('configEditor.nameserverPolicy')} desc={t('configEditor.nameserverPolicyDesc')}>
        <textarea className={`${FIELD} font-mono`} rows={4} placeholder={t('configEditor.nameserverPolicyPlaceholder')} value={props.policyText} onChange={(e) => props.onPolicy(e.target.value)} />
      </Row>
    </section>
  );
}

// ------------------------------------------------------------------ lists

// Rows moved by their handle once the pointer has travelled `threshold` px.
function useHandleDrag(threshold: number, onMove: (from: number, to: number) => void) {
  const [dragging, setDragging] = useState<null | { from: number; over: number }>(null);
  const start = (event: React.PointerEvent, index: number) => {
    const y0 = event.clientY;
    let started = false;
    let over = index;
    const move = (e: PointerEvent) => {
      if (!started && Math.abs(e.clientY - y0) < threshold) return;
      started = true;
      const row = (document.elementFromPoint(e.clientX, e.clientY) as HTMLElement | null)?.closest<HTMLElement>('[data-row-index]');
      if (row) over = Number(row.dataset.rowIndex);
      setDragging({ from: index, over });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setDragging(null);
      if (started && over !== index) onMove(index, over);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return { dragging, start };
}

function moved<T>(list: T[], from: number, to: number): T[] {
  const next = list.slice();
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

function follow(open: number | null, from: number, to: number): number | null {
  if (open === null) return null;
  if (open === from) return to;
  if (from < open && to >= open) return open - 1;
  if (from > open && to <= open) return open + 1;
  return open;
}

function ProxiesTab({ proxies, groups, onChange }: { proxies: any[]; groups: any[]; onChange: (p: any[], g: any[]) => void }) {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState<number | null>(null);
  const [importing, setImporting] = useState(false);
  const [links, setLinks] = useState('');
  const drag = useHandleDrag(5, (from, to) => {
    onChange(moved(proxies, from, to), groups);
    setOpen((o) => follow(o, from, to));
  });
  const visible = useMemo(
    () =>
      proxies
        .map((p, index) => ({ p, index }))
        .filter(({ p }) => !search || `${p?.name ?? ''} ${p?.type ?? ''}`.toLowerCase().includes(search.toLowerCase())),
    [proxies, search],
  );
  const update = (index: number, next: any) => {
    const previous = proxies[index];
    const list = proxies.map((p, i) => (i === index ? next : p));
    const renamed = String(previous?.name ?? '') !== String(next?.name ?? '') && previous?.name;
    onChange(list, renamed ? renameMember(groups, previous.name, next.name ?? '') : groups);
  };
  const remove = (index: number) => {
    const name = proxies[index]?.name;
    onChange(
      proxies.filter((_, i) => i !== index),
      name ? removeMember(groups, name) : groups,
    );
    setOpen((o) => (o === null || o === index ? null : o > index ? o - 1 : o));
  };
  const runImport = () => {
    const parsed = parseShareLinks(links);
    if (parsed.length) {
      onChange([...parsed, ...proxies], groups);
      setSearch('');
      setOpen(0);
      showNotice({ type: 'success', message: t('configEditor.importSuccess', { count: parsed.length }) });
    } else showNotice({ type: 'error', message: t('configEditor.importFailed') });
    setLinks('');
    setImporting(false);
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">{t('configEditor.proxiesTitle')}</h3>
        <span className="text-xs opacity-60">
          {proxies.length}
          {t('configEditor.proxiesNodeCount')}
        </span>
        <div className="relative ml-auto">
          <Search size={14} className="absolute left-2 top-3 opacity-50" />
          <input className={`${FIELD} pl-7`} placeholder={t('configEditor.searchProxies')} value={search} onChange={(e) => setSearch(e.target.value)} />
        </div>
        <button type="button" className={BTN_GHOST} onClick={() => setImporting(!importing)} data-action="import-links">
          <Link2 size={16} />
          {t('configEditor.importFromLink')}
        </button>
        <button
          type="button"
          className={BTN_PRIMARY}
          data-action="add-proxy"
          onClick={() => {
            onChange([{ name: '', type: 'ss', server: '', port: 443, cipher: 'aes-256-gcm', password: '' }, ...proxies], groups);
            setSearch('');
            setOpen(0);
          }}
        >
          <Plus size={16} />
          {t('configEditor.addProxy')}
        </button>
      </div>
      {importing ? (
        <div className={CARD}>
          <div className="mb-2 text-xs opacity-70">{t('configEditor.importLinkDesc')}</div>
          <textarea className={`${FIELD} font-mono`} rows={5} value={links} onChange={(e) => setLinks(e.target.value)} data-field="links" />
          <div className="mt-2 flex justify-end gap-2">
            <button type="button" className={BTN_GHOST} onClick={() => { setImporting(false); setLinks(''); }}>{t('configEditor.cancel')}</button>
            <button type="button" className={BTN_PRIMARY} disabled={!links.trim()} onClick={runImport} data-action="run-import">{t('configEditor.import')}</button>
          </div>
        </div>
      ) : null}
      {proxies.length === 0 ? <div className="py-8 text-center text-sm opacity-60">{t('configEditor.noProxies')}</div> : null}
      {visible.map(({ p, index }) => (
        <div key={index} data-row-index={index} className={`${CARD} ${drag.dragging?.over === index ? 'ring-2 ring-accent-blue' : ''}`} data-proxy-row={p?.name ?? ''}>
          <div className="flex items-center gap-2">
            <span className="cursor-grab touch-none opacity-50" onPointerDown={(e) => drag.start(e, index)}><GripVertical size={16} /></span>
            <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={() => setOpen(open === index ? null : index)}>
              <span className="truncate font-medium">{p?.name || t('configEditor.unnamed')}</span>
              <span className="rounded bg-black/5 px-1.5 text-xs uppercase">{p?.type || 'ss'}</span>
              <span className="truncate text-xs opacity-60">{p?.server ?? ''}</span>
            </button>
            <button type="button" className="opacity-60 hover:opacity-100" onClick={() => remove(index)} aria-label={t('common.delete')}><Trash2 size={15} /></button>
          </div>
          {open === index ? <ProxyForm proxy={p} groups={groups} onChange={(next) => update(index, next)} onGroups={(g) => onChange(proxies, g)} /> : null}
        </div>
      ))}
    </div>
  );
}

function ProxyForm({ proxy, groups, onChange, onGroups }: { proxy: any; groups: any[]; onChange: (p: any) => void; onGroups: (g: any[]) => void }) {
  const { t } = useTranslation();
  const name = String(proxy?.name ?? '');
  return (
    <div className="mt-3 border-t border-black/5 pt-2">
      <Row label={t('configEditor.proxyName')}>
        <input className={FIELD} data-key="name" placeholder={t('configEditor.proxyNamePlaceholder')} value={name} onChange={(e) => onChange({ ...proxy, name: e.target.value })} />
      </Row>
      <Row label={t('configEditor.proxyType')}>
        <select className={FIELD} data-key="type" value={String(proxy?.type ?? 'ss')} onChange={(e) => onChange({ ...proxy, type: e.target.value })}>
          {PROTOCOLS.map(([value, label]) => (
            <option key={value} value={value}>{label}</option>
          ))}
        </select>
      </Row>
      {proxyFields(proxy).map((f) => (
        <Field key={f.key} field={f} object={proxy} onChange={onChange} t={t} />
      ))}
      {groups.length && name ? (
        <div className="mt-2">
          <div className="mb-1 text-sm font-medium">{t('configEditor.proxyGroupMembership')}</div>
          <div className="flex flex-wrap gap-3">
            {groups.map((g, i) => {
              const member = Array.isArray(g?.proxies) && g.proxies.includes(name);
              return (
                <label key={i} className="flex items-center gap-1 text-sm">
                  <input
                    type="checkbox"
                    checked={member}
                    onChange={() =>
                      onGroups(
                        groups.map((x, j) =>
                          j !== i ? x : { ...x, proxies: member ? (x.proxies ?? []).filter((n: string) => n !== name) : [...(x.proxies ?? []), name] },
                        ),
                      )
                    }
                  />
                  {g?.name || t('configEditor.unnamed')}
                </label>
              );
            })}
          </div>
        </div>
      ) : null}
    </div>
  );
}

function GroupsTab({ groups, onChange }: { groups: any[]; onChange: (g: any[]) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState<number | null>(null);
  const drag = useHandleDrag(5, (from, to) => {
    onChange(moved(groups, from, to));
    setOpen((o) => follow(o, from, to));
  });
  const update = (index: number, next: any) => {
    const previous = groups[index];
    let list = groups.map((g, i) => (i === index ? next : g));
    if (previous?.name && previous.name !== next?.name) list = renameMember(list, previous.name, next.name ?? '', index);
    onChange(list);
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{t('configEditor.proxyGroupsTitle')}</h3>
        <span className="text-xs opacity-60">{groups.length}{t('configEditor.proxyGroupsCount')}</span>
        <button type="button" className={`${BTN_PRIMARY} ml-auto`} onClick={() => { onChange([{ name: '', type: 'select', proxies: [] }, ...groups]); setOpen(0); }}>
          <Plus size={16} />
          {t('configEditor.addProxyGroup')}
        </button>
      </div>
      {groups.length === 0 ? <div className="py-8 text-center text-sm opacity-60">{t('configEditor.noProxyGroups')}</div> : null}
      {groups.map((g, index) => (
        <div key={index} data-row-index={index} className={`${CARD} ${drag.dragging?.over === index ? 'ring-2 ring-accent-blue' : ''}`}>
          <div className="flex items-center gap-2">
            <span className="cursor-grab touch-none opacity-50" onPointerDown={(e) => drag.start(e, index)}><GripVertical size={16} /></span>
            <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={() => setOpen(open === index ? null : index)}>
              <span className="truncate font-medium">{g?.name || t('configEditor.unnamed')}</span>
              <span className="rounded bg-black/5 px-1.5 text-xs">{g?.type || 'select'}</span>
              <span className="text-xs opacity-60">{Array.isArray(g?.proxies) ? g.proxies.length : 0}</span>
            </button>
            <button type="button" className="opacity-60 hover:opacity-100" onClick={() => { onChange(groups.filter((_, i) => i !== index)); setOpen(null); }} aria-label={t('common.delete')}><Trash2 size={15} /></button>
          </div>
          {open === index ? (
            <div className="mt-3 border-t border-black/5 pt-2">
              <Row label={t('configEditor.groupName')}>
                <input className={FIELD} placeholder={t('configEditor.groupNamePlaceholder')} value={String(g?.name ?? '')} onChange={(e) => update(index, { ...g, name: e.target.value })} />
              </Row>
              {GROUP_FIELDS.filter((f) => !f.when || f.when(g)).map((f) => (
                <Field key={f.key} field={f} object={g} onChange={(next) => update(index, next)} t={t} />
              ))}
            </div>
          ) : null}
        </div>
      ))}
    </div>
  );
}

function RulesTab({ rules, onChange }: { rules: string[]; onChange: (r: string[]) => void }) {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const [scroll, setScroll] = useState(0);
  const [editing, setEditing] = useState<{ index: number; text: string } | null>(null);
  const [drag, setDrag] = useState<null | { from: number; to: number; x: number; y: number }>(null);
  const area = useRef<HTMLDivElement>(null);
  const visible = useMemo(
    () => rules.map((text, index) => ({ text, index })).filter(({ text }) => !search || text.toLowerCase().includes(search.toLowerCase())),
    [rules, search],
  );
  const first = Math.max(0, Math.floor(scroll / ROW) - 10);
  const last = Math.min(visible.length, Math.ceil((scroll + AREA) / ROW) + 10);
  const commit = () => {
    if (!editing) return;
    const text = editing.text.trim();
    if (text) onChange(rules.map((r, i) => (i === editing.index ? text : r)));
    setEditing(null);
  };
  const startDrag = (event: React.PointerEvent, from: number) => {
    if (search) return;
    (event.target as HTMLElement).setPointerCapture?.(event.pointerId);
    let to = from;
    const el = area.current!;
    const move = (e: PointerEvent) => {
      const box = el.getBoundingClientRect();
      if (e.clientY < box.top + ROW) el.scrollTop -= 14;
      else if (e.clientY > box.bottom - ROW) el.scrollTop += 14;
      to = Math.min(rules.length - 1, Math.max(0, Math.floor((e.clientY - box.top + el.scrollTop) / ROW)));
      setDrag({ from, to, x: e.clientX - box.left, y: e.clientY - box.top });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setDrag(null);
      if (to !== from) {
        onChange(moved(rules, from, to));
        setEditing((ed) => (ed ? { ...ed, index: follow(ed.index, from, to) ?? ed.index } : ed));
      }
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const width = area.current?.clientWidth ?? 600;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{t('configEditor.rulesTitle')}</h3>
        <span className="text-xs opacity-60">{rules.length}{t('configEditor.rulesCount')}</span>
        <input className={`${FIELD} ml-auto w-56`} placeholder={t('configEditor.searchRules')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <button
          type="button"
          className={BTN_PRIMARY}
          onClick={() => {
            onChange(['DOMAIN-SUFFIX,,PROXY', ...rules]);
            setSearch('');
            setEditing({ index: 0, text: 'DOMAIN-SUFFIX,,PROXY' });
            if (area.current) area.current.scrollTop = 0;
          }}
        >
          <Plus size={16} />
          {t('configEditor.addRule')}
        </button>
      </div>
      {rules.length === 0 ? <div className="py-8 text-center text-sm opacity-60">{t('configEditor.noRules')}</div> : null}
      <div ref={area} className="relative overflow-auto rounded-[16px] bg-[hsl(var(--card))]" style={{ height: AREA }} onScroll={(e) => setScroll(e.currentTarget.scrollTop)} data-rules-area="">
        <div style={{ height: visible.length * ROW, position: 'relative' }}>
          {visible.slice(first, last).map(({ text, index }, i) => (
            <div key={index} className="group absolute left-0 right-0 flex items-center gap-2 border-b border-black/5 px-3 text-sm" style={{ top: (first + i) * ROW, height: ROW }}>
              <span className={`touch-none ${search ? 'opacity-20' : 'cursor-grab opacity-50'}`} onPointerDown={(e) => startDrag(e, index)}><GripVertical size={14} /></span>
              {editing?.index === index ? (
                <input
                  autoFocus
                  className={`${FIELD} h-7 py-0 font-mono`}
                  value={editing.text}
                  onChange={(e) => setEditing({ index, text: e.target.value })}
                  onBlur={commit}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') commit();
                    else if (e.key === 'Escape') setEditing(null);
                  }}
                />
              ) : (
                <span className="flex-1 cursor-text truncate font-mono" onClick={() => setEditing({ index, text })}>{text}</span>
              )}
              <button type="button" className="hidden opacity-60 group-hover:block" onClick={() => onChange(rules.filter((_, j) => j !== index))} aria-label={t('common.delete')}><Trash2 size={14} /></button>
            </div>
          ))}
          {drag ? (
            <>
              <div className="pointer-events-none absolute left-0 right-0 h-0.5 bg-accent-blue" style={{ top: (drag.to + (drag.to > drag.from ? 1 : 0)) * ROW }} />
              <div
                className="pointer-events-none absolute max-w-[300px] truncate rounded bg-accent-blue px-2 py-1 text-xs text-white"
                style={{ top: Math.max(12, drag.y + (area.current?.scrollTop ?? 0)), left: drag.x > width - 320 ? Math.max(12, drag.x - 314) : Math.min(width - 12, drag.x + 14) }}
              >
                {rules[drag.from]}
              </div>
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}

function ProvidersTab({ proxyProviders, ruleProviders, onChange }: { proxyProviders: Record<string, any>; ruleProviders: Record<string, any>; onChange: (p: Record<string, any>, r: Record<string, any>) => void }) {
  const { t } = useTranslation();
  const section = (kind: 'proxy' | 'rule') => {
    const providers = kind === 'proxy' ? proxyProviders : ruleProviders;
    const write = (next: Record<string, any>) => (kind === 'proxy' ? onChange(next, ruleProviders) : onChange(proxyProviders, next));
    const add = () => {
      const now = Date.now();
      const entry =
        kind === 'proxy'
          ? [`provider-${now}`, { type: 'http', url: '', path: '', interval: 3600, 'health-check': { enable: true, url: endpoint('delayTestHttp'), interval: 300 } }]
          : [`rule-provider-${now}`, { type: 'http', behavior: 'domain', format: 'yaml', url: '', path: '', interval: 86400 }];
      write({ [entry[0] as string]: entry[1], ...providers });
    };
    const rename = (from: string, to: string) => {
      const name = to.trim();
      if (!name || name === from) return;
      if (Object.prototype.hasOwnProperty.call(providers, name)) {
        showNotice({ type: 'error', message: t('configEditor.providerNameExists') });
        return;
      }
      write(Object.fromEntries(Object.entries(providers).map(([k, v]) => (k === from ? [name, v] : [k, v]))));
    };
    return (
      <section className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <div>
            <h3 className="font-semibold">{t(kind === 'proxy' ? 'configEditor.proxyProvidersTitle' : 'configEditor.ruleProvidersTitle')}</h3>
            <div className="text-xs opacity-60">{t(kind === 'proxy' ? 'configEditor.proxyProvidersDesc' : 'configEditor.ruleProvidersDesc')}</div>
          </div>
          <button type="button" className={`${BTN_PRIMARY} ml-auto`} onClick={add}><Plus size={16} />{t('configEditor.addProvider')}</button>
        </div>
        {Object.keys(providers).length === 0 ? <div className="py-4 text-center text-sm opacity-60">{t('configEditor.noProviders')}</div> : null}
        {Object.entries(providers).map(([name, provider]) => (
          <div key={name} className={CARD}>
            <div className="flex items-center gap-2">
              <input className={`${FIELD} flex-1`} defaultValue={name} onBlur={(e) => { rename(name, e.target.value); e.target.value = name; }} aria-label={t('configEditor.providerName')} />
              <button type="button" className="opacity-60 hover:opacity-100" onClick={() => write(Object.fromEntries(Object.entries(providers).filter(([k]) => k !== name)))} aria-label={t('common.delete')}><Trash2 size={15} /></button>
            </div>
            {providerFields(kind, name).filter((f) => !f.when || f.when(provider)).map((f) => (
              <Field key={f.key} field={f} object={provider} onChange={(next) => write({ ...providers, [name]: next })} t={t} />
            ))}
          </div>
        ))}
      </section>
    );
  };
  return (
    <div className="flex flex-col gap-6">
      {section('proxy')}
      {section('rule')}
    </div>
  );
}


