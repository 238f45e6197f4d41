'use client';
// The /usage page: locally recorded traffic of one period, its trend, ranking, heatmap
// and the recording settings.
import { ChevronLeft, ChevronRight, Filter, Globe, Layers, Server } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Card, PageHeading, Toggle } from '../../components/pages-data/Kit';
import { ConfirmDialog } from '../../components/ui/confirm-dialog';
import { SegmentBar, UsageBarChart, UsageHeatmap } from '../../components/usage/Charts';
import { ProcessIcon } from '../../components/usage/ProcessIcon';
import { showNotice } from '../../lib/notice';
import { useThemeColorState } from '../../lib/theme-color-state';
import {
  axisLabels,
  bucketLabels,
  clearUsage,
  DIRECT_COLOR,
  emptyUsageSnapshot,
  formatUsageBytes,
  isUsageRange,
  peakWindow,
  periodLabel,
  queryUsageSnapshot,
  RANK_DIMENSIONS,
  rankingBar,
  rankingSecondary,
  rankingShare,
  splitUsageBytes,
  updateUsageSettings,
  USAGE_RANGE_KEY,
  USAGE_RANGES,
  UsageDimension,
  usageShares,
  weekdayRowLabels,
  type UsageRange,
  type UsageSettings,
  type UsageSnapshot,
} from '../../lib/usage';

function storedRange(): UsageRange {
  try {
    const value = window.localStorage.getItem(USAGE_RANGE_KEY);
    return isUsageRange(value) ? value : 'day';
  } catch {
    return 'day';
  }
}

const DIM_ICON: Record<number, typeof Globe> = {
  [UsageDimension.SITE]: Globe,
  [UsageDimension.NODE]: Server,
  [UsageDimension.GROUP]: Layers,
  [UsageDimension.RULE]: Filter,
};

export default function UsageBody() {
  const { t, i18n } = useTranslation();
  const language = i18n.resolvedLanguage ?? i18n.language ?? 'en-US';
  const proxyColor = useThemeColorState((s) => s.color);
  const [range, setRange] = useState<UsageRange>(storedRange);
  const [initialRange] = useState(range);
  const [offset, setOffset] = useState(0);
  const [rankDim, setRankDim] = useState<number>(UsageDimension.SITE);
  const [expanded, setExpanded] = useState(false);
  const [snapshot, setSnapshot] = useState<UsageSnapshot>(() => emptyUsageSnapshot(initialRange, 0));
  const [settings, setSettings] = useState<UsageSettings | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const query = useRef({ range, offset, rankDim, expanded });
  query.current = { range, offset, rankDim, expanded };

  // Queries run side by side and may answer out of order: only the latest one's answer
  // is shown, so an answer read before a change cannot replace one read after it.
  const latest = useRef(0);
  const load = useCallback(async () => {
    const q = query.current;
    const ticket = ++latest.current;
    try {
      const next = await queryUsageSnapshot({ range: q.range, offset: q.offset, rankDim: q.rankDim, rankLimit: q.expanded ? 50 : 6 });
      if (ticket !== latest.current) return;
      setSnapshot(next);
      if (next.settings) setSettings(next.settings);
    } catch (error) {
      console.warn('[UsageAnalytics] failed to query snapshot:', error);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [range, offset, rankDim, expanded, load]);
  useEffect(() => {
    const timer = window.setInterval(() => {
      if (document.visibilityState === 'visible') void load();
    }, 10000);
    return () => window.clearInterval(timer);
  }, [load]);

  const chooseRange = (next: UsageRange) => {
    setRange(next);
    setOffset(0);
    try {
      window.localStorage.setItem(USAGE_RANGE_KEY, next);
    } catch {
      // the choice still holds for this visit
    }
  };

  const applySettings = async (patch: Partial<UsageSettings>, notice?: string) => {
    const next = await updateUsageSettings(patch);
    if (next) {
      setSettings(next);
      if (notice) showNotice({ message: notice, type: 'success' });
    }
    void load();
  };

  const shown = settings ?? snapshot.settings;
  const totals = snapshot.totals;
  const total = Number(totals?.total) || 0;
  const shares = usageShares(Number(totals?.proxy) || 0, total);
  const split = splitUsageBytes(total);
  const series = Array.isArray(snapshot.series) ? snapshot.series : [];
  const period = snapshot.period ?? emptyUsageSnapshot(range, offset).period;
  const ranking = Array.isArray(snapshot.ranking) ? snapshot.ranking : [];
  const largest = Math.max(1, ...ranking.map((r) => Number(r.total) || 0));
  const peak = peakWindow(snapshot.heat);
  const trendKey = range === 'day' ? 'usage.trend.byHour' : range === 'year' ? 'usage.trend.byMonth' : 'usage.trend.byDay';

  return (
    <div data-page="usage" className="space-y-4">
      {shown && shown.enabled === false ? (
        <div data-disabled-banner="" className="flex items-center justify-between gap-3 rounded-[var(--radius-control)] border border-amber-300/60 bg-amber-50/80 px-4 py-3 text-sm text-amber-800 dark:bg-amber-950/30 dark:text-amber-200">
          <span>{t('usage.disabledBanner')}</span>
          <button type="button" data-action="enable-now" className="font-medium underline" onClick={() => void applySettings({ enabled: true })}>
            {t('usage.enableNow')}
          </button>
        </div>
      ) : null}
      <PageHeading title={t('usage.title')} subtitle={t('usage.subtitle')}>
        <div className="flex rounded-full bg-slate-500/10 p-1">
          {USAGE_RANGES.map((r) => (
            <button
              key={r}
              type="button"
              data-range={r}
              aria-pressed={r === range}
              className="rounded-full px-3 py-1 text-sm"
              style={r === range ? { background: proxyColor, color: '#fff' } : undefined}
              onClick={() => chooseRange(r)}
            >
              {t(`usage.range.${r}`)}
            </button>
          ))}
        </div>
        <button type="button" data-action="prev-period" aria-label={t('usage.prevPeriod')} title={t('usage.prevPeriod')} className="rounded-full p-2 hover:bg-slate-500/10" onClick={() => setOffset((o) => o - 1)}>
          <ChevronLeft className="h-4 w-4" />
        </button>
        <span data-period-label="" className="min-w-[120px] text-center text-sm font-medium">
          {periodLabel(range, offset, period, language, t('usage.today'))}
        </span>
        <button
          type="button"
          data-action="next-period"
          aria-label={t('usage.nextPeriod')}
          title={t('usage.nextPeriod')}
          disabled={offset >= 0}
          className="rounded-full p-2 hover:bg-slate-500/10 disabled:opacity-40"
          onClick={() => setOffset((o) => Math.min(0, o + 1))}
        >
          <ChevronRight className="h-4 w-4" />
        </button>
      </PageHeading>

      <Card data-section="overview">
        <div className="text-sm text-[hsl(var(--muted-foreground))]">{t('usage.overview.totalTraffic')}</div>
        <div className="mt-1 flex items-baseline gap-2">
          <span data-total-num="" className="text-4xl font-semibold">
            {split.num}
          </span>
          <span data-total-unit="" className="text-lg text-[hsl(var(--muted-foreground))]">
            {split.unit}
          </span>
          <span className="ml-auto text-sm text-[hsl(var(--muted-foreground))]">
            ↑ {t('usage.upload')} {formatUsageBytes(totals?.up)} · ↓ {t('usage.download')} {formatUsageBytes(totals?.down)}
          </span>
        </div>
        <div className="mt-4">
          <SegmentBar segments={[{ value: Number(totals?.proxy) || 0, color: proxyColor }, { value: Number(totals?.direct) || 0, color: DIRECT_COLOR }]} height={10} />
        </div>
        <div className="mt-3 flex justify-between text-sm">
          <div data-share="proxy">
            <span style={{ color: proxyColor }}>●</span> {t('usage.proxy')} <strong>{shares.proxy}%</strong>{' '}
            <span className="text-[hsl(var(--muted-foreground))]">{formatUsageBytes(totals?.proxy)}</span>
          </div>
          <div data-share="direct">
            <span style={{ color: DIRECT_COLOR }}>●</span> {t('usage.direct')} <strong>{shares.direct}%</strong>{' '}
            <span className="text-[hsl(var(--muted-foreground))]">{formatUsageBytes(totals?.direct)}</span>
          </div>
        </div>
      </Card>

      <Card data-section="trend">
        <div className="mb-3 flex items-baseline justify-between">
          <h2 className="font-semibold">{t('usage.section.trend')}</h2>
          <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(trendKey)}</span>
        </div>
        <UsageBarChart
          points={series}
          axisLabels={axisLabels(range, series.length, language)}
          bucketLabels={bucketLabels(range, series.length, period.startMs, language)}
          proxyColor={proxyColor}
          proxyLabel={t('usage.proxy')}
          directLabel={t('usage.direct')}
          height={196}
        />
      </Card>

      <Card data-section="ranking">
        <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
          <h2 className="font-semibold">{t('usage.section.ranking')}</h2>
          <div className="flex flex-wrap gap-1">
            {RANK_DIMENSIONS.map((d) => (
              <button
                key={d.code}
                type="button"
                data-dimension={d.code}
                className="rounded-full px-3 py-1 text-xs"
                style={d.code === rankDim ? { background: proxyColor, color: '#fff' } : { background: 'rgba(100,116,139,0.1)' }}
                onClick={() => {
                  setRankDim(d.code);
                  setExpanded(false);
                }}
              >
                {t(d.key)}
              </button>
            ))}
          </div>
        </div>
        {ranking.length === 0 ? (
          <div data-rank-empty="" className="py-8 text-center text-sm text-[hsl(var(--muted-foreground))]">
            {shown?.detail === false ? t('usage.rank.detailOff') : t('usage.rank.empty')}
          </div>
        ) : (
          <div className="space-y-3">
            {ranking.map((r, i) => {
              const siteOrApp = rankDim === UsageDimension.SITE || rankDim === UsageDimension.APP;
              const directTint = (rankDim === UsageDimension.SITE && !r.mostlyProxy) || String(r.name).toLowerCase() === 'direct';
              const barColor = siteOrApp && !r.mostlyProxy ? DIRECT_COLOR : proxyColor;
              const Icon = DIM_ICON[rankDim] ?? Globe;
              const tint = directTint ? DIRECT_COLOR : proxyColor;
              return (
                <div key={`${r.name}-${i}`} data-rank-row="" className="flex items-center gap-3">
                  {rankDim === UsageDimension.APP ? (
                    <ProcessIcon name={r.name} path={r.extra} size={34} />
                  ) : (
                    <span className="inline-flex h-[34px] w-[34px] shrink-0 items-center justify-center rounded-lg" style={{ background: `${tint}16`, color: tint }}>
                      <Icon className="h-4 w-4" />
                    </span>
                  )}
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span data-rank-name="" className="truncate font-medium">
                        {r.name}
                      </span>
                      {siteOrApp ? (
                        <span className="rounded-full px-2 text-[11px]" style={{ background: `${barColor}1F`, color: barColor }}>
                          {r.mostlyProxy ? t('usage.proxy') : t('usage.direct')}
                        </span>
                      ) : null}
                    </div>
                    <div className="truncate text-xs text-[hsl(var(--muted-foreground))]">{rankingSecondary(rankDim, r, t)}</div>
                    <div className="mt-1 h-1.5 rounded-full bg-slate-500/10">
                      <div className="h-full rounded-full" style={{ width: `${rankingBar(Number(r.total) || 0, largest)}%`, background: barColor }} />
                    </div>
                  </div>
                  <div className="text-right text-sm">
                    <div className="font-medium">{formatUsageBytes(r.total)}</div>
                    <div className="text-xs text-[hsl(var(--muted-foreground))]">{rankingShare(Number(r.total) || 0, total)}%</div>
                  </div>
                </div>
              );
            })}
            {ranking.length >= 6 ? (
              <button type="button" data-action="expand" className="w-full rounded-full py-2 text-sm hover:bg-slate-500/10" onClick={() => setExpanded((e) => !e)}>
                {expanded ? t('usage.rank.showLess') : t('usage.rank.showMore')}
              </button>
            ) : null}
          </div>
        )}
      </Card>

      <Card data-section="heatmap">
        <div className="mb-3 flex items-baseline justify-between">
          <div>
            <h2 className="font-semibold">{t('usage.section.heatmap')}</h2>
            <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('usage.heatmap.recent')}</span>
          </div>
          {peak ? (
            <span data-peak="" className="rounded-full px-2 py-0.5 text-xs" style={{ background: `${proxyColor}1F`, color: proxyColor }}>
              {t('usage.heatmap.peak', { window: peak })}
            </span>
          ) : null}
        </div>
        <UsageHeatmap values={snapshot.heat} rowLabels={weekdayRowLabels(language)} color={proxyColor} />
      </Card>

      <Card data-section="settings" className="space-y-4">
        <h2 className="font-semibold">{t('usage.section.settings')}</h2>
        <div className="flex items-center justify-between gap-4">
          <div>
            <div className="font-medium">{t('usage.settings.enable')}</div>
            <div className="text-xs text-[hsl(var(--muted-foreground))]">{t('usage.settings.enableDesc')}</div>
          </div>
          <Toggle data-setting="enabled" checked={shown?.enabled !== false} onChange={(v) => void applySettings({ enabled: v })} />
        </div>
        <div className="flex items-center justify-between gap-4">
          <div>
            <div className="font-medium">{t('usage.settings.detail')}</div>
            <div className="text-xs text-[hsl(var(--muted-foreground))]">{t('usage.settings.detailDesc')}</div>
          </div>
          <Toggle data-setting="detail" checked={shown?.detail !== false} disabled={shown?.enabled === false} onChange={(v) => void applySettings({ detail: v })} />
        </div>
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div className="font-medium">{t('usage.settings.retention')}</div>
          <div className="flex gap-1">
            {[30, 90, 180, 365].map((days) => (
              <button
                key={days}
                type="button"
                data-retention={days}
                aria-pressed={shown?.retentionDays === days}
                className="rounded-full px-3 py-1 text-sm"
                style={shown?.retentionDays === days ? { background: proxyColor, color: '#fff' } : { background: 'rgba(100,116,139,0.1)' }}
                onClick={() => void applySettings({ retentionDays: days }, t('usage.settings.saved'))}
              >
                {days === 365 ? t('usage.settings.oneYear') : t('usage.settings.days', { days })}
              </button>
            ))}
          </div>
        </div>
        <div className="flex flex-wrap items-center justify-between gap-3 border-t border-[hsl(var(--border))] pt-4">
          <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('usage.footer')}</span>
          <button type="button" data-action="clear-usage" className="rounded-full bg-red-500/10 px-3 py-1.5 text-sm text-red-600" onClick={() => setConfirmOpen(true)}>
            {t('usage.settings.clear')}
          </button>
        </div>
      </Card>
      <ConfirmDialog
        open={confirmOpen}
        title={t('usage.settings.clear')}
        description={t('usage.settings.clearConfirm')}
        confirmText={t('usage.settings.clearAction')}
        cancelText={t('common.cancel')}
        onCancel={() => setConfirmOpen(false)}
        onConfirm={() => {
          setConfirmOpen(false);
          void (async () => {
            if (await clearUsage()) {
              showNotice({ message: t('usage.settings.cleared'), type: 'success' });
              void load();
            }
          })();
        }}
      />
    </div>
  );
}
