'use client';
// The dashboard's IP-address card with its details dialog (exit and entry of the current
// connection), and the route-trace card drawing the shared trace on the dot globe.
import { Check, Eye, EyeOff, Globe, ListTree, Loader2, Play, RefreshCw, Route } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { DotGlobe } from '../../components/network/DotGlobe';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../../components/ui/dialog';
import { cached } from '../../lib/app-data-cache';
import { onBridge } from '../../lib/bridge';
import { cachedEntry, invalidateEntry, resolveEntry, type ProxyEntry } from '../../lib/network/exit-node';
import { fetchOwnIpInfo, lookupIpInfo, type IpInfo } from '../../lib/network/ip-info';
import {
  hopsToGlobePoints,
  ROUTE_TRACE_PREVIEW,
  startRouteTrace,
  stopRouteTrace,
  useRouteTrace,
  type RouteTraceState,
} from '../../lib/network/route-trace';
import { showNotice } from '../../lib/notice';
import { hopPlace, providerLine, roundedMs, routeTraceStatus, shownAddress } from './network-logic';

const surface =
  'relative flex h-full flex-col overflow-hidden rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] shadow-sm';
const muted = 'text-[hsl(var(--muted-foreground))]';
const titleClass = 'flex min-w-0 items-center gap-2 text-[0.75rem] font-semibold uppercase text-[hsl(var(--muted-foreground))]';
const iconButton = 'rounded-full p-1.5 hover:bg-black/5 disabled:opacity-40 dark:hover:bg-white/10';

const PAGE_EVENTS = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];
const BRIDGE_EVENTS = ['onActiveConfigChanged', 'onSubscriptionAutoUpdated', 'onNodeChanged'];

// Calls `handler` on every event that may change the route of the current connection.
function useRouteEvents(handler: () => void, enabled: boolean) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const run = () => latest.current();
    PAGE_EVENTS.forEach((name) => window.addEventListener(name, run));
    const releases = BRIDGE_EVENTS.map((member) => onBridge(member, run));
    return () => {
      PAGE_EVENTS.forEach((name) => window.removeEventListener(name, run));
      releases.forEach((release) => release());
    };
  }, [enabled]);
}

const PREVIEW_IP: IpInfo = { ip: '203.0.113.10', isp: 'Example ISP', country: 'Example', source: 'proxy' };

function asIpInfo(value: unknown): IpInfo | null {
  return value && typeof value === 'object' && typeof (value as IpInfo).ip === 'string' ? (value as IpInfo) : null;
}

export function IpAddressCard({ preview = false }: { preview?: boolean }) {
  const { t } = useTranslation();
  const [info, setInfo] = useState<IpInfo | null>(() => (preview ? PREVIEW_IP : asIpInfo(cached.ipInfo.get())));
  const [loading, setLoading] = useState(() => !preview && !asIpInfo(cached.ipInfo.get()));
  const [error, setError] = useState<string | null>(null);
  const [visible, setVisible] = useState(true);
  const [dialogOpen, setDialogOpen] = useState(false);
  const shown = useRef(info);
  shown.current = info;
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    if (!shown.current && !asIpInfo(cached.ipInfo.get())) setLoading(true);
    setError(null);
    try {
      const result = await fetchOwnIpInfo();
      if (mine !== generation.current) return;
      cached.ipInfo.set(result);
      setInfo(result);
    } catch {
      if (mine === generation.current && !shown.current) setError(t('dashboard.ipFetchError'));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [t]);

  useEffect(() => {
    if (!preview) void load();
  }, [preview, load]);
  useRouteEvents(() => void load(), !preview);

  const provider = info ? providerLine(info) : null;
  const open = () => {
    if (!preview && !loading && !error && info) setDialogOpen(true);
  };

  // The dialog stays outside the card: clicks in a portal bubble through the React tree.
  return (
    <>
      <div
        className={`${surface} cursor-pointer p-5`}
        role="button"
        tabIndex={0}
        onClick={open}
        onKeyDown={(event) => {
          if (event.key === 'Enter') open();
        }}
        data-ip-card=""
      >
        <div className="mb-3 flex items-center justify-between gap-2">
          <div className={titleClass}>
            <Globe size={16} className="shrink-0" />
            <span data-card-title="" className="truncate">
              {t('dashboard.ipAddress')}
            </span>
          </div>
          <div className="flex shrink-0 items-center gap-1" onClick={(event) => event.stopPropagation()}>
            <button
              type="button"
              className={iconButton}
              title={visible ? t('dashboard.hideIp') : t('dashboard.showIp')}
              aria-label={visible ? t('dashboard.hideIp') : t('dashboard.showIp')}
              disabled={!info || Boolean(error)}
              onClick={() => setVisible((v) => !v)}
              data-ip-eye=""
            >
              {visible ? <Eye size={15} /> : <EyeOff size={15} />}
            </button>
            <button
              type="button"
              className={iconButton}
              title={t('common.refresh')}
              aria-label={t('common.refresh')}
              disabled={preview || loading}
              onClick={() => void load()}
              data-ip-refresh=""
            >
              <RefreshCw size={15} className={loading ? 'animate-spin' : ''} />
            </button>
          </div>
        </div>
        {loading && !info ? (
          <div className="flex flex-col gap-2" data-ip-loading="">
            <div className="h-7 w-40 animate-pulse rounded bg-black/5 dark:bg-white/10" />
            <div className="h-4 w-24 animate-pulse rounded bg-black/5 dark:bg-white/10" />
          </div>
        ) : error ? (
          <div className="text-lg font-semibold text-red-500" data-ip-error="">
            {error}
          </div>
        ) : info ? (
          <div className="min-w-0">
            <div className="truncate font-mono text-2xl font-semibold" data-ip-address="">
              {shownAddress(info.ip, visible)}
            </div>
            <div className={`truncate text-sm ${muted}`} data-ip-provider="">
              {provider ?? t('dashboard.unknown')}
            </div>
          </div>
        ) : (
          <div className={`text-2xl ${muted}`}>--</div>
        )}
      </div>
      {!preview && <IpInfoDialog open={dialogOpen} onOpenChange={setDialogOpen} />}
    </>
  );
}

interface Row {
  key: string;
  label: string;
  value: string | undefined | null;
}

function CopyRows({ rows }: { rows: Row[] }) {
  const { t } = useTranslation();
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async (row: Row) => {
    if (!row.value || row.value === '--') return;
    try {
      await navigator.clipboard.writeText(row.value);
      setCopiedKey(row.key);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopiedKey(null), 2000);
      showNotice({ type: 'success', message: t('ipInfoDialog.copied', { value: row.value }), duration: 2000 });
    } catch (error) {
      console.error('Failed to copy:', error);
    }
  };
  return (
    <div className="flex flex-col">
      {rows
        .filter((row) => row.value)
        .map((row) => (
          <button
            key={row.key}
            type="button"
            className="flex items-center justify-between gap-4 rounded-lg px-2 py-1.5 text-left text-sm hover:bg-black/5 dark:hover:bg-white/10"
            title={t('ipInfoDialog.clickToCopy')}
            onClick={() => void copy(row)}
            data-ip-row={row.key}
          >
            <span className={muted}>{row.label}</span>
            <span className="flex min-w-0 items-center gap-1.5 font-medium">
              <span className="truncate" data-ip-value="">
                {row.value}
              </span>
              {copiedKey === row.key && <Check size={14} className="text-green-600" />}
            </span>
          </button>
        ))}
    </div>
  );
}

function Skeleton() {
  return (
    <div className="flex flex-col gap-2 px-2 py-1" data-ip-skeleton="">
      {[0, 1, 2].map((i) => (
        <div key={i} className="h-5 animate-pulse rounded bg-black/5 dark:bg-white/10" />
      ))}
    </div>
  );
}

export function IpInfoDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const [exit, setExit] = useState<IpInfo | null>(null);
  const [exitFailed, setExitFailed] = useState(false);
  const [exitLoading, setExitLoading] = useState(false);
  const [entry, setEntry] = useState<ProxyEntry | null>(null);
  const [entryError, setEntryError] = useState<string | null>(null);
  const [entryLoading, setEntryLoading] = useState(false);
  const [entryGeo, setEntryGeo] = useState<IpInfo | null>(null);
  const [entryGeoFailed, setEntryGeoFailed] = useState(false);
  const token = useRef(0);

  const load = useCallback(() => {
    const mine = ++token.current;
    const current = () => token.current === mine;
    setExitFailed(false);
    setEntryError(null);
    setEntryGeoFailed(false);
    setExitLoading(true);
    setEntryLoading(true);
    setEntry((shown) => shown ?? cachedEntry());
    fetchOwnIpInfo()
      .then((info) => {
        if (current()) setExit(info);
      })
      .catch(() => {
        if (current()) setExitFailed(true);
      })
      .finally(() => {
        if (current()) setExitLoading(false);
      });
    resolveEntry()
      .then(async (found) => {
        if (!current()) return;
        setEntry(found);
        setEntryError(found.error ?? null);
        if (!found.ip) return;
        try {
          const geo = await lookupIpInfo(found.ip);
          if (current()) setEntryGeo(geo);
        } catch {
          if (current()) setEntryGeoFailed(true);
        }
      })
      .catch(() => {
        if (current()) setEntryError('core_unavailable');
      })
      .finally(() => {
        if (current()) setEntryLoading(false);
      });
  }, []);

  useEffect(() => {
    if (open) load();
    else token.current += 1;
  }, [open, load]);

  useRouteEvents(() => {
    invalidateEntry();
    setEntry(null);
    setEntryGeo(null);
    load();
  }, open);

  const refresh = () => {
    invalidateEntry();
    load();
  };

  const loading = exitLoading || entryLoading;
  const direct = entry?.source === 'direct' || Boolean(entry?.ip && exit?.ip && entry.ip === exit.ip);
  const exitSource = !exit
    ? null
    : direct || exit.source === 'direct'
      ? t('dashboard.directExit')
      : exit.source === 'proxy'
        ? t('dashboard.proxyExit')
        : t('dashboard.browserExit');
  const entryErrorText = entryError
    ? t(
        `ipInfoDialog.entryErrors.${entryError}`,
        { defaultValue: t('ipInfoDialog.entryErrors.dns_failed') },
      )
    : null;

  const entryRows: Row[] = entry
    ? [
        { key: 'node', label: t('ipInfoDialog.node'), value: entry.node },
        {
          key: 'entryNode',
          label: t('ipInfoDialog.entryNode'),
          value: entry.entryNode && entry.entryNode !== entry.node ? entry.entryNode : null,
        },
        { key: 'entryHost', label: t('ipInfoDialog.entryHost'), value: entry.host },
        { key: 'entryIp', label: t('ipInfoDialog.ipAddress'), value: entry.ip },
        { key: 'entryCountry', label: t('ipInfoDialog.country'), value: entryGeo?.country },
        { key: 'entryRegion', label: t('ipInfoDialog.region'), value: entryGeo?.region },
        { key: 'entryCity', label: t('ipInfoDialog.city'), value: entryGeo?.city },
        { key: 'entryIsp', label: t('ipInfoDialog.isp'), value: entryGeo?.isp },
        {
          key: 'entryDnsType',
          label: t('ipInfoDialog.entryDnsType'),
          value: entry.privateDns ? t('ipInfoDialog.privateDns') : null,
        },
        {
          key: 'entrySource',
          label: t('ipInfoDialog.entrySource'),
          value:
            entry.source && ['tcp', 'dns', 'config'].includes(entry.source)
              ? t(`ipInfoDialog.entrySources.${entry.source}`)
              : null,
        },
      ]
    : [];

  const exitRows: Row[] = exit
    ? [
        { key: 'ip', label: t('ipInfoDialog.ipAddress'), value: exit.ip },
        { key: 'source', label: t('ipInfoDialog.source'), value: exitSource },
        { key: 'country', label: t('ipInfoDialog.country'), value: exit.country },
        { key: 'region', label: t('ipInfoDialog.region'), value: exit.region },
        { key: 'city', label: t('ipInfoDialog.city'), value: exit.city },
        { key: 'isp', label: t('ipInfoDialog.isp'), value: exit.isp },
        { key: 'org', label: t('ipInfoDialog.org'), value: exit.org && exit.org !== exit.isp ? exit.org : null },
        { key: 'asn', label: t('ipInfoDialog.asn'), value: exit.asn },
        { key: 'timezone', label: t('ipInfoDialog.timezone'), value: exit.timezone },
      ]
    : [];

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[85vh] overflow-y-auto" data-ip-dialog="">
        <DialogHeader>
          <div className="flex items-center gap-2 pr-8">
            <DialogTitle>{t('ipInfoDialog.title')}</DialogTitle>
            <button
              type="button"
              className={iconButton}
              title={t('common.refresh')}
              aria-label={t('common.refresh')}
              disabled={loading}
              onClick={refresh}
              data-ip-dialog-refresh=""
            >
              <RefreshCw size={14} className={loading ? 'animate-spin' : ''} />
            </button>
          </div>
          <DialogDescription>{t('ipInfoDialog.description')}</DialogDescription>
        </DialogHeader>

        {!direct && (
          <section className="mb-4" data-ip-entry-section="">
            <h3 className={`mb-1 px-2 text-xs font-semibold uppercase tracking-wide ${muted}`}>{t('ipInfoDialog.entryIp')}</h3>
            {entryErrorText ? (
              <p className="px-2 text-sm text-red-500" data-ip-entry-error="">
                {entryErrorText}
              </p>
            ) : entry ? (
              <>
                <CopyRows rows={entryRows} />
                {entryGeoFailed && (
                  <p className={`px-2 text-xs ${muted}`} data-ip-entry-geo-failed="">
                    {t('ipInfoDialog.entryGeoFailed')}
                  </p>
                )}
              </>
            ) : entryLoading ? (
              <>
                <p className={`px-2 text-xs ${muted}`}>{t('ipInfoDialog.resolvingEntry')}</p>
                <Skeleton />
              </>
            ) : null}
          </section>
        )}

        <section data-ip-exit-section="">
          {!direct && (
            <h3 className={`mb-1 px-2 text-xs font-semibold uppercase tracking-wide ${muted}`}>{t('ipInfoDialog.exitIp')}</h3>
          )}
          {exitFailed && !exit ? (
            <div className="flex items-center justify-between gap-2 px-2 text-sm">
              <span className="text-red-500" data-ip-exit-error="">
                {t('ipInfoDialog.fetchError')}
              </span>
              <button type="button" className="rounded-lg px-2 py-1 hover:bg-black/5 dark:hover:bg-white/10" onClick={load}>
                {t('ipInfoDialog.retry')}
              </button>
            </div>
          ) : exit ? (
            <CopyRows rows={exitRows} />
          ) : (
            <Skeleton />
          )}
          <p className={`mt-3 px-2 text-xs ${muted}`}>{t('ipInfoDialog.clickToCopyHint')}</p>
        </section>
      </DialogContent>
    </Dialog>
  );
}

type RouteVariant = 'standard' | 'full' | 'small';

function statusText(t: (key: string, values?: Record<string, unknown>) => string, state: RouteTraceState, justFinished: boolean) {
  const status = routeTraceStatus(state, justFinished);
  switch (status.key) {
    case 'error':
      return t(`dashboard.routeTrace.errors.${status.kind}`);
    case 'disclaimer':
      return t('dashboard.routeTrace.disclaimer');
    case 'preparing':
      return t('dashboard.routeTrace.preparing');
    case 'tracing':
      return t('dashboard.routeTrace.tracing', { count: status.count });
    case 'summary':
      return t('dashboard.routeTrace.summary', { count: status.count, ms: status.ms });
    default:
      return t('dashboard.routeTrace.ready');
  }
}

function LiveRouteTraceCard(props: { variant: RouteVariant; editing: boolean }) {
  const state = useRouteTrace();
  return <RouteTraceView {...props} state={state} preview={false} />;
}

export function RouteTraceCard({
  variant,
  preview = false,
  editing = false,
}: {
  variant: string;
  preview?: boolean;
  editing?: boolean;
}) {
  const shape: RouteVariant = variant === 'full' || variant === 'small' ? variant : 'standard';
  if (preview) return <RouteTraceView variant={shape} editing={editing} state={ROUTE_TRACE_PREVIEW} preview />;
  return <LiveRouteTraceCard variant={shape} editing={editing} />;
}

function RouteTraceView({
  variant,
  editing,
  state,
  preview,
}: {
  variant: RouteVariant;
  editing: boolean;
  state: RouteTraceState;
  preview: boolean;
}) {
  const { t } = useTranslation();
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [justFinished, setJustFinished] = useState(false);
  const wasRunning = useRef(state.running);
  useEffect(() => {
    const finished = wasRunning.current && !state.running && !state.error && state.hops.length > 0;
    wasRunning.current = state.running;
    if (!finished || preview) return;
    setJustFinished(true);
    const timer = setTimeout(() => setJustFinished(false), 1400);
    return () => clearTimeout(timer);
  }, [state.running, state.error, state.hops.length, preview]);

  const points = useMemo(() => hopsToGlobePoints(state.hops), [state.hops]);
  const geo = state.targetGeo;
  const destination =
    geo && typeof geo.latitude === 'number' && typeof geo.longitude === 'number'
      ? { lat: geo.latitude, lon: geo.longitude, label: geo.city || geo.country || '' }
      : null;
  const locked = preview || editing;
  const secondLine =
    points.length >= 2 ? `${points[0].label} → ${points[points.length - 1].label}` : state.target || t('dashboard.routeTrace.targetHint');

  return (
    <div className={surface} data-route-trace-card={variant}>
      <div className={`absolute inset-x-0 top-0 ${variant === 'small' ? 'bottom-[52px]' : 'bottom-[68px]'}`} data-route-trace-globe="">
        <DotGlobe points={points} destination={destination} running={state.running} interactive={!locked} animate={!preview} />
      </div>
      <div className="pointer-events-none relative flex items-center justify-between gap-2 p-4">
        <div className={titleClass}>
          <Route size={16} className="shrink-0" />
          <span data-card-title="" className="truncate">
            {t('dashboard.routeTrace.title')}
          </span>
        </div>
        <button
          type="button"
          className={`${iconButton} pointer-events-auto`}
          title={state.running ? t('dashboard.routeTrace.stop') : t('dashboard.routeTrace.start')}
          aria-label={state.running ? t('dashboard.routeTrace.stop') : t('dashboard.routeTrace.start')}
          disabled={locked}
          onClick={() => (state.running ? stopRouteTrace() : void startRouteTrace())}
          data-route-trace-toggle=""
        >
          {state.running ? <Loader2 size={15} className="animate-spin" /> : <Play size={15} />}
        </button>
      </div>
      <div className="pointer-events-none relative mt-auto flex items-end justify-between gap-2 p-4">
        <div className="min-w-0">
          <div
            className={`truncate text-sm font-medium ${state.error ? 'text-red-500' : ''}`}
            data-route-trace-status=""
          >
            {statusText(t, state, justFinished)}
          </div>
          {variant !== 'small' && (
            <div className={`truncate text-xs ${muted}`} data-route-trace-route="">
              {secondLine}
            </div>
          )}
        </div>
        <button
          type="button"
          className={`${iconButton} pointer-events-auto`}
          title={t('dashboard.routeTrace.details')}
          aria-label={t('dashboard.routeTrace.details')}
          disabled={locked || state.hops.length === 0}
          onClick={() => setDetailsOpen(true)}
          data-route-trace-details=""
        >
          <ListTree size={15} />
        </button>
      </div>
      {!preview && <RouteTraceDetails open={detailsOpen} onOpenChange={setDetailsOpen} state={state} />}
    </div>
  );
}

function RouteTraceDetails({
  open,
  onOpenChange,
  state,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  state: RouteTraceState;
}) {
  const { t } = useTranslation();
  const columns = ['hop', 'ip', 'location', 'loss', 'avg', 'min', 'max'] as const;
  const description = `${state.node ? `${state.node} · ` : ''}${state.target ?? ''} · ${t('dashboard.routeTrace.disclaimer')}`;
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="w-[min(760px,calc(100vw-32px))]" data-route-trace-dialog="">
        <DialogHeader>
          <DialogTitle>{t('dashboard.routeTrace.title')}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <div className="max-h-[60vh] overflow-auto">
          <table className="w-full text-left text-sm">
            <thead className={`text-xs ${muted}`}>
              <tr>
                {columns.map((column) => (
                  <th key={column} className="px-2 py-1.5 font-medium">
                    {t(`dashboard.routeTrace.columns.${column}`)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {state.hops.map((hop) => {
                const place = hopPlace(hop);
                return (
                  <tr key={hop.ttl} className="border-t border-[hsl(var(--border))]">
                    <td className="px-2 py-1.5">{hop.ttl}</td>
                    <td className="px-2 py-1.5 font-mono">{hop.ip ?? '*'}</td>
                    <td className="px-2 py-1.5">
                      {place.local ? t('dashboard.routeTrace.localNetwork') : (place.text ?? '--')}
                    </td>
                    <td className="px-2 py-1.5">{Math.round(hop.loss)}%</td>
                    <td className="px-2 py-1.5">{roundedMs(hop.avg)}</td>
                    <td className="px-2 py-1.5">{roundedMs(hop.min)}</td>
                    <td className="px-2 py-1.5">{roundedMs(hop.max)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      </DialogContent>
    </Dialog>
  );
}
