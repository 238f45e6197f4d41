'use client';
// The cards of the dashboard grid and the dispatch from a stored card to its component.
import { Loader2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { UsageOverviewCard } from '../../components/usage/UsageOverviewCard';
import { CardSurface } from './card-surface';
import { resolveVariant, type CardType } from './layout-model';
import { formatBytes2, formatSpeed, splitAmount } from './runtime';
import type { DashboardState } from './useDashboardRuntime';
import { ConnectivityCard, ImageCard, MediaCard } from './service-cards';
import { RulesOverviewCard, SubscriptionCard, TrafficChartCard, TrafficRankingCard } from './traffic-cards';
import { IpAddressCard, RouteTraceCard } from './network-cards';
import { previewConnections } from './traffic-logic';

const PREVIEW_CONNECTIONS = previewConnections();

// A sample state for previews: no requests, no timers, no clicks.
export const PREVIEW_STATE = {
  runtime: {
    connectionCount: 12,
    totalUpload: 1288490188,
    totalDownload: 5153960755,
    upSpeed: 24576,
    downSpeed: 181248,
    currentNode: 'HK-01',
  },
  isRunning: true,
  runningKnown: true,
  systemProxyEnabled: true,
  tunEnabled: false,
  tunAvailable: true,
  proxyMode: 'rule',
  busy: { core: false, proxy: false, tun: false, mode: false },
} as unknown as DashboardState;

const METRICS = ['connections', 'download', 'upload', 'total'] as const;

function NetworkInfoCard({ state, variant }: { state: DashboardState; variant: string }) {
  const { t } = useTranslation();
  const rt = state.runtime;
  const totals = formatBytes2((rt.totalUpload || 0) + (rt.totalDownload || 0));
  const node = rt.currentNode || t('dashboard.notSelected');
  const index = METRICS.indexOf(variant as (typeof METRICS)[number]);
  if (index >= 0) {
    const labels = ['dashboard.activeConnections', 'dashboard.downloadSpeed', 'dashboard.uploadSpeed', 'dashboard.totalTraffic'];
    const values = [
      String(rt.connectionCount ?? '--'),
      formatSpeed(rt.downSpeed),
      formatSpeed(rt.upSpeed),
      totals,
    ];
    const secondary = [
      state.isRunning
        ? t('dashboard.realtimeConnections')
        : state.runningKnown
          ? t('dashboard.serviceNotRunning')
          : t('common.loading'),
      `${t('dashboard.total')} ${formatBytes2(rt.totalDownload)}`,
      `${t('dashboard.total')} ${formatBytes2(rt.totalUpload)}`,
      node,
    ];
    return (
      <CardSurface type="network-info" title={t(labels[index])}>
        <div className="flex h-full flex-col justify-end">
          <div className="text-3xl font-semibold" data-metric-value="">
            {values[index]}
          </div>
          <div className="text-xs text-[hsl(var(--muted-foreground))]" data-metric-secondary="">
            {secondary[index]}
          </div>
        </div>
      </CardSurface>
    );
  }
  const [amount, unit] = splitAmount(totals);
  const columns = [
    {
      label: t('dashboard.networkInfo.connections'),
      value: String(rt.connectionCount),
      secondary: state.isRunning
        ? t('dashboard.realtimeConnections')
        : state.runningKnown
          ? t('dashboard.serviceNotRunning')
          : t('common.loading'),
      key: 'connections',
    },
    {
      label: t('dashboard.networkInfo.download'),
      value: formatSpeed(rt.downSpeed),
      secondary: `${t('dashboard.total')} ${formatBytes2(rt.totalDownload)}`,
      key: 'download',
    },
    {
      label: t('dashboard.networkInfo.upload'),
      value: formatSpeed(rt.upSpeed),
      secondary: `${t('dashboard.total')} ${formatBytes2(rt.totalUpload)}`,
      key: 'upload',
    },
  ];
  return (
    <CardSurface
      type="network-info"
      title={t('dashboard.cardMeta.network-info.title')}
      aside={
        <span className="truncate text-xs text-[hsl(var(--muted-foreground))]" data-current-node="">
          {node}
        </span>
      }
    >
      <div className="flex h-full flex-col justify-between gap-1">
        <div className="flex min-w-0 items-baseline gap-1.5 whitespace-nowrap">
          <span className="text-3xl font-semibold leading-8" data-total-amount="">
            {amount}
          </span>
          <span className="text-sm">{unit}</span>
          <span className="ml-1 truncate text-xs text-[hsl(var(--muted-foreground))]">{t('dashboard.totalTraffic')}</span>
        </div>
        <div className="grid grid-cols-3 gap-2">
          {columns.map((c) => (
            <div key={c.key} data-info-column={c.key} title={`${c.label} · ${c.secondary}`} className="min-w-0">
              <div className="truncate text-xs text-[hsl(var(--muted-foreground))]">{c.label}</div>
              <div className="truncate font-semibold" data-info-value="">
                {c.value || '--'}
              </div>
            </div>
          ))}
        </div>
      </div>
    </CardSurface>
  );
}

function SwitchTile({
  label,
  tooltip,
  on,
  busy,
  disabled,
  onToggle,
  name,
}: {
  label: string;
  tooltip: string;
  on: boolean;
  busy: boolean;
  disabled: boolean;
  onToggle: () => void;
  name: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      data-switch={name}
      title={tooltip}
      disabled={disabled}
      onClick={onToggle}
      className={`flex min-h-0 flex-1 items-center justify-between gap-2 rounded-[var(--radius-control)] border px-3 text-left transition disabled:opacity-50 ${
        on ? 'border-accent-blue bg-accent-blue/15' : 'border-[hsl(var(--border))]'
      }`}
    >
      <span className="min-w-0 truncate text-sm font-medium">{label}</span>
      <span className="flex shrink-0 items-center gap-2 text-xs">
        {busy ? <Loader2 size={14} className="animate-spin" data-spinner="" /> : null}
        <span
          data-switch-knob=""
          className={`relative inline-block h-4 w-7 rounded-full transition ${on ? 'bg-accent-blue' : 'bg-slate-300 dark:bg-white/20'}`}
        >
          <span className={`absolute top-0.5 h-3 w-3 rounded-full bg-white shadow transition-all ${on ? 'left-3.5' : 'left-0.5'}`} />
        </span>
      </span>
    </button>
  );
}

function NetworkControlCard({ state, preview }: { state: DashboardState; preview: boolean }) {
  const { t } = useTranslation();
  const active = state.systemProxyEnabled || state.tunEnabled;
  const tunUsable = state.tunAvailable && state.isRunning;
  const tunTooltip = tunUsable
    ? t('dashboard.tunModeDesc')
    : state.isRunning
      ? t('dashboard.networkControl.tunUnavailable')
      : t('dashboard.networkControl.startCore');
  return (
    <CardSurface
      type="network-control"
      title={t('dashboard.networkControl.title')}
      aside={
        <span className={`whitespace-nowrap text-xs ${active ? 'text-accent-blue' : 'text-[hsl(var(--muted-foreground))]'}`}>
          {active ? t('dashboard.networkControl.active') : t('dashboard.networkControl.inactive')}
        </span>
      }
    >
      <div className="flex h-full flex-col gap-2">
        <SwitchTile
          name="system-proxy"
          label={t('dashboard.systemProxy')}
          tooltip={t('dashboard.systemProxyDesc')}
          on={preview ? true : state.systemProxyEnabled}
          busy={!preview && state.busy.proxy}
          disabled={preview}
          onToggle={() => void state.toggleSystemProxy(!state.systemProxyEnabled)}
        />
        <SwitchTile
          name="tun"
          label={t('dashboard.tunMode')}
          tooltip={tunTooltip}
          on={preview ? false : state.tunEnabled}
          busy={!preview && state.busy.tun}
          disabled={preview || !tunUsable}
          onToggle={() => void state.toggleTun(!state.tunEnabled)}
        />
      </div>
    </CardSurface>
  );
}

function ProxyModeCard({ state, preview }: { state: DashboardState; preview: boolean }) {
  const { t } = useTranslation();
  return (
    <CardSurface
      type="proxy-mode"
      title={t('dashboard.proxyMode')}
      aside={state.busy.mode && !preview ? <Loader2 size={14} className="animate-spin" /> : null}
    >
      <div className="flex h-full items-end gap-1.5">
        {(['rule', 'global', 'direct'] as const).map((mode) => {
          const current = state.proxyMode === mode;
          return (
            <button
              key={mode}
              type="button"
              data-proxy-mode={mode}
              aria-pressed={current}
              disabled={preview || current || state.busy.mode}
              onClick={() => void state.switchMode(mode)}
              className={`min-w-0 flex-1 truncate rounded-[var(--radius-control)] px-1 py-2 text-[13px] ${
                current ? 'bg-accent-blue text-white' : 'bg-black/5 dark:bg-white/10'
              }`}
            >
              {t(`dashboard.proxyModeOptions.${mode}`)}
            </button>
          );
        })}
      </div>
    </CardSurface>
  );
}

export function renderDashboardCard(
  type: CardType,
  variant: string | undefined,
  options: { cardId?: string; preview?: boolean; state?: DashboardState; editing?: boolean } = {},
): ReactNode {
  const preview = options.preview ?? false;
  const state = preview || !options.state ? PREVIEW_STATE : options.state;
  const resolved = resolveVariant(type, variant).id;
  switch (type) {
    case 'network-info':
      return <NetworkInfoCard state={state} variant={resolved} />;
    case 'network-control':
      return <NetworkControlCard state={state} preview={preview} />;
    case 'proxy-mode':
      return <ProxyModeCard state={state} preview={preview} />;
    case 'traffic-chart':
      return (
        <TrafficChartCard samples={preview ? [] : state.runtime.trafficSamples ?? []} preview={preview} variant={resolved} />
      );
    case 'traffic-ranking':
      return <TrafficRankingCard preview={preview} connections={preview ? PREVIEW_CONNECTIONS : state.runtime.connections ?? []} />;
    case 'rules-overview':
      return <RulesOverviewCard preview={preview} />;
    case 'subscription-info':
      return <SubscriptionCard preview={preview} variant={resolved} />;
    case 'connectivity-check':
      return <ConnectivityCard preview={preview} variant={resolved} />;
    case 'media-test':
      return <MediaCard preview={preview} variant={resolved} />;
    case 'image':
      return <ImageCard cardId={options.cardId ?? 'image'} preview={preview} variant={resolved} />;
    case 'ip-address':
      return <IpAddressCard preview={preview} />;
    case 'route-trace':
      return <RouteTraceCard variant={resolved} preview={preview} editing={options.editing ?? false} />;
    case 'usage-overview':
      return <UsageOverviewCard cardId={options.cardId ?? type} variant={resolved} preview={preview} />;
  }
}
