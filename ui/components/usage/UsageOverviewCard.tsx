'use client';
// The dashboard's usage card: one view of the local usage records per card, chosen by its
// variant. It polls only while on screen; its range (ranking variants) is kept per card.
import { AppWindow, CalendarDays, Clock, Layers, PieChart, Server, TrendingUp } from 'lucide-react';
import { useRouter } from 'next/navigation';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useThemeColorState } from '../../lib/theme-color-state';
import { useOnScreen } from '../../lib/use-on-screen';
import {
  changePct,
  DIRECT_COLOR,
  destinationShares,
  formatUsageBytes,
  isUsageRange,
  monthStats,
  nextUsageRange,
  normalizeCardVariant,
  peakWindow,
  previewWidget,
  proxySharePct,
  queryUsageWidget,
  splitUsageBytes,
  type UsageRange,
  WIDGET_RANGE_PREFIX,
  weekdayName,
} from '../../lib/usage';
import { MonthBars, SegmentBar, TrendLine, UsageHeatmap } from './Charts';
import { IconPicture, ProcessIcon } from './ProcessIcon';

/* eslint-disable @typescript-eslint/no-explicit-any */
const RANKING = new Set(['destinations', 'apps', 'nodes']);

function readRange(cardId: string): UsageRange {
  try {
    const value = window.localStorage.getItem(WIDGET_RANGE_PREFIX + cardId);
    return isUsageRange(value) ? value : 'day';
  } catch {
    return 'day';
  }
}

function zeroData(variant: string, now = new Date()): any {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  switch (variant) {
    case 'today':
      return { today: { up: 0, down: 0, proxy: 0, direct: 0, total: 0 }, yesterdaySameTime: 0 };
    case 'trend':
      return {
        days: new Array(7).fill(0),
        previous: new Array(7).fill(0),
        startMs: new Date(midnight.getFullYear(), midnight.getMonth(), midnight.getDate() - 6).getTime(),
      };
    case 'heatmap':
      return { heat: Array.from({ length: 7 }, () => new Array(24).fill(0)) };
    case 'destinations':
    case 'apps':
    case 'nodes':
      return { items: [] };
    default:
      return { days: new Array(30).fill(0), today: now.getDate(), monthStartMs: new Date(now.getFullYear(), now.getMonth(), 1).getTime() };
  }
}

export function UsageOverviewCard({ cardId, variant: rawVariant, preview = false }: { cardId: string; variant?: string; preview?: boolean }) {
  const { t, i18n } = useTranslation();
  const language = i18n.resolvedLanguage ?? 'en-US';
  const router = useRouter();
  const accent = useThemeColorState((s) => s.color);
  const variant = normalizeCardVariant(rawVariant);
  const ref = useRef<HTMLDivElement | null>(null);
  const onScreen = useOnScreen(ref);
  const [range, setRange] = useState<UsageRange>(() => (preview ? 'day' : readRange(cardId)));
  const [data, setData] = useState<any>(null);
  const [selected, setSelected] = useState<number | null>(null);

  const load = useCallback(async () => {
    const next = await queryUsageWidget(variant, range);
    if (next !== null) setData(next);
  }, [variant, range]);

  useEffect(() => {
    if (preview || !onScreen) return;
    void load();
    const timer = window.setInterval(() => {
      if (document.visibilityState === 'visible') void load();
    }, 30000);
    return () => window.clearInterval(timer);
  }, [preview, onScreen, load]);

  const shown = preview ? previewWidget(variant) : (data ?? zeroData(variant));
  const open = () => {
    if (!preview) router.push('/usage');
  };
  const chip = RANKING.has(variant) ? (
    <button
      type="button"
      data-usage-range-chip=""
      className="rounded-full bg-slate-500/10 px-2 py-0.5 text-xs"
      onClick={(e) => {
        e.stopPropagation();
        if (preview) return;
        const next = nextUsageRange(range);
        setRange(next);
        try {
          window.localStorage.setItem(WIDGET_RANGE_PREFIX + cardId, next);
        } catch {
          // the choice holds for this visit
        }
      }}
    >
      {range === 'day' ? t('usage.today') : t(`usage.card.range${range[0].toUpperCase()}${range.slice(1)}`)}
    </button>
  ) : null;

  const title = (Icon: typeof PieChart, text: string) => (
    <div className="mb-2 flex items-center justify-between gap-2">
      <span className="flex items-center gap-2 text-sm font-medium">
        <Icon className="h-4 w-4" style={{ color: accent }} />
        {text}
      </span>
      {chip}
    </div>
  );

  let body: React.ReactNode;
  switch (variant) {
    case 'today': {
      const today = shown.today ?? {};
      const total = Number(today.total) || 0;
      const split = splitUsageBytes(total);
      const change = changePct(total, Number(shown.yesterdaySameTime) || 0);
      body = (
        <>
          {title(PieChart, t('usage.card.today'))}
          <div className="text-2xl font-semibold">
            {split.num} <span className="text-sm text-[hsl(var(--muted-foreground))]">{split.unit}</span>
          </div>
          <div className="my-2">
            <SegmentBar height={6} segments={[{ value: Number(today.proxy) || 0, color: accent }, { value: Number(today.direct) || 0, color: DIRECT_COLOR }]} />
          </div>
          <div className="text-xs">
            {t('usage.card.proxyShare', { pct: proxySharePct(today) })}
            {change !== null ? (
              <>
                {' · '}
                <span style={{ color: change >= 0 ? '#F59E0B' : '#22C55E' }}>
                  {t(change >= 0 ? 'usage.card.vsYesterdayUp' : 'usage.card.vsYesterdayDown', { pct: Math.abs(change) })}
                </span>
              </>
            ) : null}
          </div>
        </>
      );
      break;
    }
    case 'trend': {
      const days: number[] = Array.isArray(shown.days) ? shown.days.map(Number) : [];
      const previous: number[] = Array.isArray(shown.previous) ? shown.previous.map(Number) : [];
      const sum = days.reduce((a, b) => a + (b || 0), 0);
      const prevSum = previous.reduce((a, b) => a + (b || 0), 0);
      const change = changePct(sum, prevSum);
      const split = splitUsageBytes(sum);
      const labels = days.map((_, i) => (i === days.length - 1 ? t('usage.today') : weekdayName(Number(shown.startMs) + i * 86400000, language)));
      body = (
        <>
          {title(TrendingUp, t('usage.card.trend'))}
          <div className="flex items-baseline gap-2">
            <span className="text-2xl font-semibold">
              {split.num} <span className="text-sm text-[hsl(var(--muted-foreground))]">{split.unit}</span>
            </span>
            <span className="hidden text-xs text-[hsl(var(--muted-foreground))] sm:inline">{t('usage.card.dailyAvg', { value: formatUsageBytes(Math.round(sum / 7), true) })}</span>
            <span className="ml-auto rounded-full bg-slate-500/10 px-2 text-xs" style={change === null ? undefined : { color: change >= 0 ? '#F59E0B' : '#22C55E' }}>
              {change === null ? t('usage.card.last7Days') : t(change >= 0 ? 'usage.card.vsLastWeekUp' : 'usage.card.vsLastWeekDown', { pct: Math.abs(change) })}
            </span>
          </div>
          <div className="mt-1 min-h-0 flex-1">
            <TrendLine values={days} previous={previous} labels={labels} color={accent} />
          </div>
        </>
      );
      break;
    }
    case 'destinations': {
      const rows = destinationShares(shown.items);
      body = (
        <>
          {title(Layers, t('usage.card.destinations'))}
          <SegmentBar height={10} segments={rows.map((r) => ({ value: r.total, color: r.color }))} />
          {rows.length === 0 ? (
            <div className="py-6 text-center text-sm text-[hsl(var(--muted-foreground))]">{t('usage.card.empty')}</div>
          ) : (
            <div className="mt-3 grid grid-cols-2 gap-2">
              {rows.map((r) => (
                <div key={r.name} className="flex items-center gap-2 rounded-lg bg-slate-500/5 p-2 text-xs">
                  <span className="h-6 w-1 rounded" style={{ background: r.color }} />
                  <span className="min-w-0 flex-1 truncate">{r.name}</span>
                  <span>{r.share}%</span>
                  <span className="text-[hsl(var(--muted-foreground))]">{formatUsageBytes(r.total, true)}</span>
                </div>
              ))}
            </div>
          )}
        </>
      );
      break;
    }
    case 'apps':
    case 'nodes': {
      const items = (Array.isArray(shown.items) ? shown.items : []).slice(0, 6);
      const largest = Math.max(1, ...items.map((r: any) => Number(r.total) || 0));
      body = (
        <>
          {title(variant === 'apps' ? AppWindow : Server, t(variant === 'apps' ? 'usage.card.apps' : 'usage.card.nodes'))}
          {items.length === 0 ? (
            <div className="py-6 text-center text-sm text-[hsl(var(--muted-foreground))]">{t('usage.card.empty')}</div>
          ) : (
            <div className="max-h-[96px] space-y-2 overflow-y-auto">
              {items.map((r: any, i: number) => (
                <div key={`${r.name}-${i}`} data-usage-item="" className="flex items-center gap-2 text-xs">
                  {variant === 'apps' && preview ? (
                    <IconPicture size={18} title={String(r.name ?? '')} />
                  ) : variant === 'apps' ? (
                    <ProcessIcon name={String(r.name ?? '')} path={String(r.extra ?? '')} size={18} />
                  ) : (
                    <span className="inline-flex h-[18px] w-[18px] items-center justify-center rounded" style={{ background: `${accent}1A`, color: accent }}>
                      <Server className="h-3 w-3" />
                    </span>
                  )}
                  <div className="min-w-0 flex-1">
                    <div className="flex justify-between gap-2">
                      <span className="truncate">{String(r.name ?? '')}</span>
                      <span>{formatUsageBytes(r.total, true)}</span>
                    </div>
                    <div className="mt-0.5 h-[3px] rounded bg-slate-500/10">
                      <div className="h-full rounded" style={{ width: `${Math.max(4, ((Number(r.total) || 0) / largest) * 100)}%`, background: accent }} />
                    </div>
                  </div>
                </div>
              ))}
            </div>
          )}
        </>
      );
      break;
    }
    case 'heatmap': {
      const peak = peakWindow(shown.heat);
      body = (
        <>
          {title(Clock, t('usage.card.heatmap'))}
          <UsageHeatmap values={shown.heat} color={accent} compact />
          {peak ? <div className="mt-2 text-xs text-[hsl(var(--muted-foreground))]">{t('usage.heatmap.peak', { window: peak })}</div> : null}
        </>
      );
      break;
    }
    default: {
      const days: number[] = Array.isArray(shown.days) ? shown.days.map(Number) : [];
      const today = Number(shown.today) || 0;
      const stats = monthStats(days, today);
      const start = Number(shown.monthStartMs) || Date.now();
      const monthName = new Date(start).toLocaleDateString(language, { month: 'short' });
      const dayText = (i: number) => {
        const d = new Date(start);
        return new Date(d.getFullYear(), d.getMonth(), d.getDate() + i).toLocaleDateString(language, { month: 'short', day: 'numeric' });
      };
      const figure = selected !== null ? days[selected] ?? 0 : stats.sum;
      const split = splitUsageBytes(figure);
      const diff = selected !== null ? (days[selected] ?? 0) - stats.average : 0;
      body = (
        <>
          {title(CalendarDays, `${t('usage.card.month')} · ${monthName}`)}
          <div className="flex items-baseline justify-between gap-2">
            <span className="text-2xl font-semibold">
              {split.num} <span className="text-sm text-[hsl(var(--muted-foreground))]">{split.unit}</span>
            </span>
            <span className="text-right text-xs text-[hsl(var(--muted-foreground))]">
              {selected !== null ? (
                <>
                  {dayText(selected)} · {t(diff >= 0 ? 'usage.card.aboveAvg' : 'usage.card.belowAvg', { value: formatUsageBytes(Math.abs(diff), true) })}
                </>
              ) : (
                <>
                  {t('usage.card.dailyAvg', { value: formatUsageBytes(stats.average, true) })}
                  {stats.peak > 0 ? ` · ${t('usage.card.peakDay', { day: dayText(stats.peakIndex), value: formatUsageBytes(stats.peak, true) })}` : ''}
                </>
              )}
            </span>
          </div>
          <div className="mt-1 min-h-0 flex-1">
            <MonthBars days={days} today={today} color={accent} selected={selected} onSelect={setSelected} />
          </div>
        </>
      );
    }
  }

  return (
    <div
      ref={ref}
      data-usage-card={cardId}
      data-variant={variant}
      role={preview ? undefined : 'link'}
      className="flex h-full cursor-pointer flex-col overflow-hidden rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4"
      onClick={open}
    >
      {body}
    </div>
  );
}
