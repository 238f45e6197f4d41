'use client';
// The /connections page: the core's open connections, refreshed every 5 s.
import { ArrowDown, ArrowUp, ArrowUpDown, Loader2, RefreshCw, Unplug, X } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { Card, ErrorLine, PageHeading, SearchField, usePageReloadEvents } from '../../components/pages-data/Kit';
import { IconPicture } from '../../components/usage/ProcessIcon';
import { Button } from '../../components/ui/button';
import { AppDataCache, CACHE_KEYS } from '../../lib/app-data-cache';
import { onBridge } from '../../lib/bridge';
import { createCoreApi } from '../../lib/core-api';
import { formatBytes, formatDuration } from '../../lib/format';
import { showNotice } from '../../lib/notice';
import { invalidateProcessIcon, loadProcessIcon, processIconKey } from '../../lib/process-icons';
import {
  connectionsOf,
  filterConnections,
  friendlyError,
  INITIAL_SORT,
  nextSort,
  rowTarget,
  type Connection,
  type ProtocolFilter,
  type SortKey,
  type SortState,
  sortConnections,
  summarize,
  targetLabel,
  ZERO_SUMMARY,
} from './logic';

const KEY = CACHE_KEYS.connections;
const memory: { connections: Connection[]; stats: ReturnType<typeof summarize>; loaded: boolean; filled: boolean } = {
  connections: [],
  stats: ZERO_SUMMARY,
  loaded: false,
  filled: false,
};

function fillMemory() {
  if (memory.filled) return;
  memory.filled = true;
  if (AppDataCache.has(KEY)) {
    const cached = AppDataCache.read<unknown>(KEY, []);
    const list = Array.isArray(cached) ? (cached as Connection[]) : [];
    memory.connections = list;
    memory.stats = summarize(list);
  }
}

const FILTERS: ProtocolFilter[] = ['all', 'http', 'https', 'tcp', 'udp'];
const BADGE: Record<string, string> = {
  HTTP: 'bg-info/15 text-info',
  HTTPS: 'bg-emerald-500/15 text-emerald-600 dark:text-emerald-300',
  TCP: 'bg-purple-500/15 text-purple-600 dark:text-purple-300',
  UDP: 'bg-orange-500/15 text-orange-600 dark:text-orange-300',
};

interface RowActions {
  t: (key: string, values?: Record<string, unknown>) => string;
  close: (c: Connection) => void;
  iconBroken: (key: string) => void;
}

interface RowProps {
  c: Connection;
  icon: string | undefined;
  iconKey: string | null;
  duration: string;
  closing: boolean;
  actions: RowActions;
}

// What a row shows; a refresh hands over new objects, and a row whose shown values are
// the same is not drawn again (thousands of rows per refresh).
function sameRow(a: RowProps, b: RowProps): boolean {
  if (a.icon !== b.icon || a.iconKey !== b.iconKey || a.duration !== b.duration || a.closing !== b.closing) return false;
  if (a.actions !== b.actions) return false;
  const x = a.c;
  const y = b.c;
  if (x === y) return true;
  if (x.id !== y.id || x.upload !== y.upload || x.download !== y.download || x.rule !== y.rule) return false;
  const xc = Array.isArray(x.chains) ? x.chains.join('\u0000') : null;
  const yc = Array.isArray(y.chains) ? y.chains.join('\u0000') : null;
  if (xc !== yc) return false;
  const xm = x.metadata ?? {};
  const ym = y.metadata ?? {};
  return ROW_METADATA.every((k) => xm[k] === ym[k]);
}
const ROW_METADATA = ['host', 'destinationIP', 'remoteDestination', 'destinationPort', 'sourceIP', 'sourcePort', 'type', 'network'];

const ConnectionRow = memo(function ConnectionRow({ c, icon, iconKey, duration, closing, actions }: RowProps) {
  const { t, close, iconBroken } = actions;
  const m = c.metadata ?? {};
  const up = Number(c.upload) || 0;
  const down = Number(c.download) || 0;
  const both = up + down;
  const badge = String(m.type || String(m.network ?? '').toUpperCase());
  return (
    <tr data-connection-id={c.id} className="border-b border-[hsl(var(--border))] last:border-0">
      <td className="px-4 py-2">
        <div className="flex items-center gap-3">
          <IconPicture
            address={icon}
            size={32}
            title={t('connections.processIcon')}
            onBroken={() => {
              if (iconKey) iconBroken(iconKey);
            }}
          />
          <div className="min-w-0">
            <div className="truncate font-medium" data-host="">
              {m.host || m.destinationIP}
            </div>
            <div className="truncate text-xs text-[hsl(var(--muted-foreground))]">
              {`${m.sourceIP ?? ''}:${m.sourcePort ?? ''} → ${rowTarget(m)}`}
            </div>
          </div>
        </div>
      </td>
      <td className="px-2 py-2">
        <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${BADGE[badge.toUpperCase()] ?? 'bg-slate-500/15'}`}>{badge}</span>
      </td>
      <td className="px-2 py-2">
        <div>{formatBytes(up)}</div>
        {both > 0 && up > 0 ? <div className="mt-1 h-1 rounded bg-green-500" style={{ width: `${(up / both) * 100}%` }} /> : null}
      </td>
      <td className="px-2 py-2">
        <div>{formatBytes(down)}</div>
        {both > 0 && down > 0 ? <div className="mt-1 h-1 rounded bg-accent-blue" style={{ width: `${(down / both) * 100}%` }} /> : null}
      </td>
      <td className="px-2 py-2 whitespace-nowrap">{duration}</td>
      <td className="px-2 py-2">
        <div className="truncate">{Array.isArray(c.chains) && c.chains.length > 0 ? c.chains.join(' → ') : '-'}</div>
        {c.rule ? <span className="mt-1 inline-block rounded border border-[hsl(var(--border))] px-1.5 text-xs">{c.rule}</span> : null}
      </td>
      <td className="px-4 py-2 text-right">
        <Button size="icon" variant="ghost" data-action="close" aria-label={t('common.close')} disabled={closing} onClick={() => close(c)}>
          <X className="h-4 w-4" />
        </Button>
      </td>
    </tr>
  );
}, sameRow);

export default function ConnectionsBody() {
  const { t } = useTranslation();
  fillMemory();
  const [connections, setConnections] = useState<Connection[]>(memory.connections);
  const [stats, setStats] = useState(memory.stats);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [closingAll, setClosingAll] = useState(false);
  const [closing, setClosing] = useState<Set<string>>(new Set());
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<ProtocolFilter>('all');
  const [sort, setSort] = useState<SortState>(INITIAL_SORT);
  const [icons, setIcons] = useState<Record<string, string>>({});
  const shownRef = useRef(connections);

  const show = useCallback((list: Connection[]) => {
    memory.connections = list;
    memory.stats = summarize(list);
    memory.loaded = true;
    shownRef.current = list;
    setConnections(list);
    setStats(memory.stats);
  }, []);

  const refresh = useCallback(async () => {
    if (shownRef.current.length === 0 && !memory.loaded && !AppDataCache.has(KEY)) setLoading(true);
    setError(null);
    const api = createCoreApi();
    try {
      await api.version();
      const reply = await api.connections();
      const list = connectionsOf(reply) ?? [];
      // Shown first: the cache's announcement then finds the list already shown and
      // does not summarise and set it a second time.
      show(list);
      AppDataCache.write(KEY, list);
    } catch (e) {
      const text = friendlyError(e, t, t('connections.fetchError', { error: '' }));
      if (text === t('connections.mihomoNotRunning')) {
        AppDataCache.write(KEY, []);
        show([]);
      } else {
        setError(t('connections.fetchError', { error: text }));
      }
    } finally {
      setLoading(false);
    }
  }, [show, t]);

  useEffect(() => {
    void refresh();
    const timer = window.setInterval(() => void refresh(), 5000);
    const releases = [
      onBridge('onConnectionsUpdate', () => void refresh()),
      onBridge('onConnectionsClosed', () => {
        show([]);
      }),
    ];
    const unsubscribe = AppDataCache.subscribe(KEY, () => {
      if (!AppDataCache.has(KEY)) return;
      const value = AppDataCache.read<unknown>(KEY, []);
      const list = Array.isArray(value) ? (value as Connection[]) : [];
      if (list !== shownRef.current) {
        shownRef.current = list;
        memory.connections = list;
        memory.stats = summarize(list);
        setConnections(list);
        setStats(memory.stats);
      }
      setLoading(false);
    });
    return () => {
      window.clearInterval(timer);
      for (const release of releases) release();
      unsubscribe();
    };
  }, [refresh, show]);
  usePageReloadEvents(() => void refresh());

  const shown = useMemo(
    () => filterConnections(sortConnections(connections, sort), search, filter),
    [connections, sort, search, filter],
  );
  // Marks every list drawn (read by the benchmark).
  useEffect(() => {
    performance.clearMarks('quorvi-connections-drawn');
    performance.mark('quorvi-connections-drawn');
  }, [shown]);

  // Icons for the first rows on screen, a few at a time.
  const iconQueue = useRef<string[]>([]);
  const iconBusy = useRef<Set<string>>(new Set());
  const iconTimer = useRef<number | null>(null);
  const iconsRef = useRef(icons);
  iconsRef.current = icons;
  const pumpIcons = useCallback(() => {
    if (iconBusy.current.size >= 5) return;
    const batch: string[] = [];
    while (iconQueue.current.length > 0 && batch.length + iconBusy.current.size < 5) batch.push(iconQueue.current.shift()!);
    if (batch.length === 0) return;
    for (const key of batch) iconBusy.current.add(key);
    void Promise.all(
      batch.map(async (key) => {
        try {
          const address = await loadProcessIcon(key);
          if (address) setIcons((current) => ({ ...current, [key]: address }));
        } catch (e) {
          console.warn('[Connections] process icon failed', e);
        } finally {
          iconBusy.current.delete(key);
        }
      }),
    ).then(() => {
      if (iconQueue.current.length > 0 && iconTimer.current === null) {
        iconTimer.current = window.setTimeout(() => {
          iconTimer.current = null;
          pumpIcons();
        }, 50);
      }
    });
  }, []);
  useEffect(() => {
    for (const c of shown.slice(0, 20)) {
      const key = processIconKey(c.metadata?.processPath, c.metadata?.process);
      if (!key || iconsRef.current[key] || iconBusy.current.has(key) || iconQueue.current.includes(key)) continue;
      iconQueue.current.push(key);
    }
    pumpIcons();
  }, [shown, icons, pumpIcons]);
  useEffect(
    () => () => {
      if (iconTimer.current !== null) window.clearTimeout(iconTimer.current);
    },
    [],
  );

  const closeAll = async () => {
    const before = connections;
    const count = before.length;
    setClosingAll(true);
    show([]);
    try {
      await createCoreApi().deleteConnections();
      showNotice({ message: t('connections.disconnectAllSuccess', { count }), type: 'success' });
      void refresh();
    } catch (e) {
      show(before);
      const message = t('connections.disconnectAllError', { error: friendlyError(e, t, t('connections.fetchError', { error: '' })) });
      setError(message);
      showNotice({ message, type: 'error' });
    } finally {
      setClosingAll(false);
    }
  };

  const closeOne = async (c: Connection) => {
    setClosing((s) => new Set(s).add(c.id));
    try {
      await createCoreApi().deleteConnections(c.id);
      show(shownRef.current.filter((x) => x.id !== c.id));
      showNotice({ message: t('connections.disconnectSuccess', { target: targetLabel(c) }), type: 'success' });
    } catch (e) {
      const message = t('connections.disconnectError', { error: friendlyError(e, t, '') });
      setError(message);
      showNotice({ message, type: 'error' });
    } finally {
      setClosing((s) => {
        const next = new Set(s);
        next.delete(c.id);
        return next;
      });
    }
  };

  // The rows' actions keep one identity while the language stays, so unchanged rows
  // are skipped on a refresh; the close action reaches the latest closeOne.
  const closeRef = useRef(closeOne);
  closeRef.current = closeOne;
  const rowActions = useMemo<RowActions>(
    () => ({
      t,
      close: (c) => void closeRef.current(c),
      iconBroken: (key) => {
        invalidateProcessIcon(key);
        setIcons((current) => {
          const next = { ...current };
          delete next[key];
          return next;
        });
      },
    }),
    [t],
  );

  const header = (key: SortKey, label: string) => {
    const active = sort.key === key;
    const Icon = !active ? ArrowUpDown : sort.direction === 'asc' ? ArrowUp : ArrowDown;
    return (
      <button type="button" data-sort={key} data-direction={active ? sort.direction : ''} className="inline-flex items-center gap-1 whitespace-nowrap font-medium" onClick={() => setSort((s) => nextSort(s, key))}>
        {label}
        <Icon className="h-3.5 w-3.5 opacity-60" />
      </button>
    );
  };

  const summaryCards = [
    ['active', t('connections.activeConnections'), String(stats.activeConnections), t('connections.activeConnectionsHelper')],
    ['upload', t('connections.uploadTraffic'), formatBytes(stats.totalUpload), t('connections.uploadTrafficHelper')],
    ['download', t('connections.downloadTraffic'), formatBytes(stats.totalDownload), t('connections.downloadTrafficHelper')],
    ['total', t('connections.totalTraffic'), formatBytes(stats.totalUpload + stats.totalDownload), t('connections.totalTrafficHelper')],
  ];
  const now = Date.now();

  return (
    <div data-page="connections">
      <PageHeading title={t('connections.title')} subtitle={t('connections.subtitle')}>
        <Button variant="outline" size="sm" data-action="refresh" onClick={() => void refresh()}>
          <RefreshCw className="h-4 w-4" />
          {t('connections.refresh')}
        </Button>
        <Button variant="destructive" size="sm" data-action="disconnect-all" disabled={connections.length === 0 || closingAll} onClick={() => void closeAll()}>
          <Unplug className="h-4 w-4" />
          {t('connections.disconnectAll')}
        </Button>
      </PageHeading>
      <div className="mb-4 grid grid-cols-2 gap-3 lg:grid-cols-4">
        {summaryCards.map(([id, label, value, helper]) => (
          <Card key={id} data-summary={id} className="p-4">
            <div className="text-xs text-[hsl(var(--muted-foreground))]">{label}</div>
            <div data-value="" className="mt-1 text-2xl font-semibold">
              {value}
            </div>
            <div className="mt-1 text-xs text-[hsl(var(--muted-foreground))]">{helper}</div>
          </Card>
        ))}
      </div>
      <ErrorLine text={error} />
      <div className="mb-3 flex flex-wrap items-center gap-2">
        <div className="flex gap-1">
          {FILTERS.map((f) => (
            <Button key={f} size="sm" variant={filter === f ? 'solid' : 'ghost'} data-filter={f} onClick={() => setFilter(f)}>
              {f === 'all' ? t('connections.all') : f.toUpperCase()}
            </Button>
          ))}
        </div>
        <SearchField name="connections" value={search} onChange={setSearch} placeholder={t('connections.searchPlaceholder')} />
      </div>
      <div data-count-line="" className="mb-2 text-sm text-[hsl(var(--muted-foreground))]">
        {loading ? '' : shown.length > 0 ? (
          <Trans i18nKey="connections.showingConnections" values={{ count: shown.length }} components={{ strong: <strong /> }} />
        ) : (
          t('connections.noConnections')
        )}
      </div>
      <Card className="overflow-x-auto p-0">
        {loading ? (
          <div className="flex h-40 items-center justify-center" aria-busy="true">
            <Loader2 className="h-5 w-5 animate-spin" />
          </div>
        ) : (
          <table className="w-full text-sm" data-connections-table="">
            <thead className="text-left text-xs text-[hsl(var(--muted-foreground))]">
              <tr className="border-b border-[hsl(var(--border))]">
                <th className="px-4 py-3">{header('metadata', t('connections.hostIP'))}</th>
                <th className="px-2 py-3">{t('connections.type')}</th>
                <th className="px-2 py-3">{header('upload', t('connections.upload'))}</th>
                <th className="px-2 py-3">{header('download', t('connections.download'))}</th>
                <th className="px-2 py-3">{header('duration', t('connections.duration'))}</th>
                <th className="px-2 py-3">{t('connections.proxyChain')}</th>
                <th className="px-4 py-3 text-right">{t('connections.actions')}</th>
              </tr>
            </thead>
            <tbody>
              {shown.length === 0 ? (
                <tr>
                  <td colSpan={7} className="px-4 py-10 text-center text-[hsl(var(--muted-foreground))]" data-empty="">
                    {error ? t('connections.errorRefresh') : t('connections.noMatchingConnections')}
                  </td>
                </tr>
              ) : (
                shown.map((c) => {
                  const key = processIconKey(c.metadata?.processPath, c.metadata?.process);
                  const started = typeof c.start === 'string' ? Date.parse(c.start) : NaN;
                  return (
                    <ConnectionRow
                      key={c.id}
                      c={c}
                      icon={key ? icons[key] : undefined}
                      iconKey={key}
                      duration={formatDuration(Number.isFinite(started) ? now - started : 0)}
                      closing={closing.has(c.id)}
                      actions={rowActions}
                    />
                  );
                })
              )}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
