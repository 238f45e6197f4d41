'use client';
// The usage charts: proportion bar, stacked bar chart, weekly heatmap, month bars and the
// seven-day trend line.
import { useState } from 'react';
import { DIRECT_COLOR, formatUsageBytes } from '../../lib/usage';
import {
  barGap,
  clampBubble,
  heatOpacity,
  peakBucket,
  segmentWidths,
  smoothPath,
  stackHeights,
  trendPoints,
  trendScale,
} from './geometry';

export function SegmentBar({ segments, height = 10 }: { segments: Array<{ value: number; color: string }>; height?: number }) {
  const widths = segmentWidths(segments.map((s) => s.value));
  return (
    <div data-segment-bar="" className="flex w-full overflow-hidden rounded-full bg-slate-500/10" style={{ height, gap: widths ? 3 : 0 }}>
      {widths
        ? segments.map((s, i) =>
            widths[i] > 0 ? (
              <div key={i} className="rounded-full" style={{ width: `${widths[i]}%`, minWidth: height, background: s.color }} />
            ) : null,
          )
        : null}
    </div>
  );
}

export interface BarPoint {
  proxy: number;
  direct: number;
  total: number;
}

export function UsageBarChart({
  points,
  axisLabels,
  bucketLabels,
  proxyColor,
  directColor = DIRECT_COLOR,
  proxyLabel,
  directLabel,
  height = 196,
}: {
  points: BarPoint[];
  axisLabels: string[];
  bucketLabels: string[];
  proxyColor: string;
  directColor?: string;
  proxyLabel: string;
  directLabel: string;
  height?: number;
}) {
  const [hover, setHover] = useState<number | null>(null);
  const peak = peakBucket(points);
  const highlighted = hover ?? (peak >= 0 ? peak : null);
  const scale = Math.max(1, ...points.map((p) => Number(p.total) || 0));
  const plot = Math.max(20, height - 52);
  const gap = barGap(points.length);
  const hp = highlighted !== null ? points[highlighted] : null;
  const n = Math.max(1, points.length);
  return (
    <div data-usage-bar-chart="" className="relative w-full select-none" style={{ height }} onMouseLeave={() => setHover(null)}>
      <div className="h-7 text-xs">
        {hp && hp.total > 0 && highlighted !== null ? (
          <div
            data-bubble=""
            className="absolute top-0 -translate-x-1/2 whitespace-nowrap rounded-full bg-[hsl(var(--popover))] px-3 py-1 shadow"
            style={{ left: `${clampBubble(((highlighted + 0.5) / n) * 100)}%` }}
          >
            <span className="font-medium">{bucketLabels[highlighted]}</span> · {formatUsageBytes(hp.total)}{' '}
            <span style={{ color: proxyColor }}>●</span> {formatUsageBytes(hp.proxy, true)}{' '}
            <span style={{ color: directColor }}>●</span> {formatUsageBytes(hp.direct, true)}
          </div>
        ) : null}
      </div>
      <div className="relative" style={{ height: plot }}>
        <div className="absolute inset-x-0 top-0 border-t border-dashed border-slate-400/30" />
        <div className="absolute inset-x-0 top-1/2 border-t border-dashed border-slate-400/30" />
        <div className="absolute inset-x-0 bottom-0 border-t border-slate-400/40" />
        <div className="absolute inset-0 flex items-end" style={{ gap }}>
          {points.map((p, i) => {
            const h = stackHeights(p, scale);
            const label = bucketLabels[i] ?? '';
            return (
              <div
                key={i}
                data-bucket={i}
                className="flex h-full flex-1 flex-col justify-end"
                style={{ opacity: highlighted === null || highlighted === i ? 1 : 0.42 }}
                title={`${label}\n${proxyLabel}: ${formatUsageBytes(p.proxy)}\n${directLabel}: ${formatUsageBytes(p.direct)}`}
                onMouseEnter={() => setHover(i)}
                onClick={() => setHover(i)}
              >
                {h ? (
                  <>
                    <div className="rounded-t-[3px]" style={{ height: `${h.direct}%`, background: directColor }} />
                    <div style={{ height: `${h.proxy}%`, background: proxyColor }} />
                  </>
                ) : (
                  <div className="rounded bg-slate-400/30" style={{ height: 3 }} />
                )}
              </div>
            );
          })}
        </div>
      </div>
      <div className="relative mt-2 h-5 text-[11px] text-[hsl(var(--muted-foreground))]">
        {axisLabels.map((label, i) => {
          if (!label) return null;
          const first = i === 0;
          const last = i === axisLabels.length - 1;
          const left = ((i + 0.5) / n) * 100;
          return (
            <span
              key={i}
              className="absolute whitespace-nowrap"
              style={{
                left: first ? 0 : last ? undefined : `${left}%`,
                right: last ? 0 : undefined,
                transform: first || last ? undefined : 'translateX(-50%)',
                fontWeight: highlighted === i ? 700 : 400,
              }}
            >
              {label}
            </span>
          );
        })}
      </div>
    </div>
  );
}

const HOURS = ['00', '06', '12', '18', '24'];

export function UsageHeatmap({
  values,
  rowLabels,
  color,
  compact = false,
}: {
  values: number[][];
  rowLabels?: string[];
  color: string;
  compact?: boolean;
}) {
  const [hover, setHover] = useState<{ d: number; h: number } | null>(null);
  const rows = Array.from({ length: 7 }, (_, d) => (Array.isArray(values?.[d]) ? values[d] : new Array(24).fill(0)));
  const scale = Math.max(1, ...rows.flat().map((v) => Number(v) || 0));
  const gap = compact ? 2 : 3;
  const two = (n: number) => String(n).padStart(2, '0');
  return (
    <div data-usage-heatmap="">
      <div className="flex flex-col" style={{ gap }}>
        {rows.map((row, d) => (
          <div key={d} className="flex items-center" style={{ gap }}>
            {rowLabels ? <span className="w-5 shrink-0 text-[11px] text-[hsl(var(--muted-foreground))]">{rowLabels[d]}</span> : null}
            <div className="grid flex-1" style={{ gridTemplateColumns: 'repeat(24, minmax(0, 1fr))', gap }}>
              {Array.from({ length: 24 }, (_, h) => {
                const v = Number(row[h]) || 0;
                const on = hover?.d === d && hover?.h === h;
                return (
                  <div
                    key={h}
                    title={`${rowLabels?.[d] ?? ''} ${two(h)}:00 · ${formatUsageBytes(v)}`}
                    onMouseEnter={() => setHover({ d, h })}
                    onMouseLeave={() => setHover(null)}
                    className="rounded-[3px] transition-transform"
                    style={{
                      background: color,
                      opacity: heatOpacity(v, scale, compact),
                      height: compact ? 8 : undefined,
                      aspectRatio: compact ? undefined : '1 / 1',
                      transform: on ? 'scale(1.25)' : undefined,
                      boxShadow: on ? `0 0 0 2px ${color}` : undefined,
                    }}
                  />
                );
              })}
            </div>
          </div>
        ))}
      </div>
      {!compact ? (
        <div className="mt-2 flex justify-between text-[11px] text-[hsl(var(--muted-foreground))]" style={{ paddingLeft: rowLabels ? 23 : 0 }}>
          {hover ? (
            <span>
              {rowLabels?.[hover.d] ?? ''} {two(hover.h)}:00 – {two((hover.h + 1) % 24)}:00 · {formatUsageBytes(Number(rows[hover.d][hover.h]) || 0)}
            </span>
          ) : (
            HOURS.map((h) => <span key={h}>{h}</span>)
          )}
        </div>
      ) : null}
    </div>
  );
}

export function MonthBars({
  days,
  today,
  color,
  showLabels = true,
  selected,
  onSelect,
}: {
  days: number[];
  today: number;
  color: string;
  showLabels?: boolean;
  selected: number | null;
  onSelect: (index: number | null) => void;
}) {
  const elapsed = days.slice(0, Math.max(0, today));
  const scale = Math.max(1, ...elapsed.map((v) => Number(v) || 0));
  const average = elapsed.reduce((a, v) => a + (Number(v) || 0), 0) / Math.max(1, elapsed.length);
  const avgPct = Math.min(96, Math.max(6, (average / scale) * 100));
  const bold = selected ?? today - 1;
  return (
    <div data-month-bars="" className="flex h-full flex-col" onMouseLeave={() => onSelect(null)}>
      <div className="relative flex min-h-[24px] flex-1 items-end gap-[3px]">
        {selected === null ? <div className="pointer-events-none absolute inset-x-0 border-t border-dashed border-slate-400/60" style={{ bottom: `${avgPct}%` }} /> : null}
        {days.map((v, i) => {
          if (i >= today) return <div key={i} className="flex-1"><div className="mx-auto h-[3px] w-[3px] rounded-full bg-slate-400/50" /></div>;
          const opacity = selected !== null ? (selected === i ? 1 : 0.32) : i === today - 1 ? 1 : 0.55;
          return (
            <div
              key={i}
              className="flex-1 rounded-t-[3px]"
              style={{ height: `${Math.max(10, ((Number(v) || 0) / scale) * 100)}%`, background: color, opacity }}
              onMouseEnter={() => onSelect(i)}
            />
          );
        })}
      </div>
      {showLabels ? (
        <div className="mt-1 flex gap-[3px] text-[10px] text-[hsl(var(--muted-foreground))]">
          {days.map((_, i) => {
            const day = i + 1;
            const shown = day === 1 || day === 8 || day === 15 || day === 22 || i === days.length - 1;
            return (
              <span key={i} className="flex-1 text-center" style={{ fontWeight: i === bold ? 700 : 400 }}>
                {shown ? day : ''}
              </span>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

export function TrendLine({ values, previous, labels, color }: { values: number[]; previous: number[]; labels: string[]; color: string }) {
  if (values.length < 2) return null;
  const scale = trendScale(values, previous);
  const points = trendPoints(values, scale);
  const line = smoothPath(points);
  const area = `${line} L${points[points.length - 1][0].toFixed(2)},72 L${points[0][0].toFixed(2)},72 Z`;
  const showPrevious = previous.length === values.length && previous.some((v) => v > 0);
  const gradient = `trend-${color.replace(/[^a-z0-9]/gi, '')}`;
  const last = points[points.length - 1];
  return (
    <div data-trend-line="" className="flex h-full flex-col">
      <svg viewBox="0 0 320 72" preserveAspectRatio="none" className="min-h-[24px] w-full flex-1">
        <defs>
          <linearGradient id={gradient} x1="0" x2="0" y1="0" y2="1">
            <stop offset="0%" stopColor={color} stopOpacity={0.28} />
            <stop offset="100%" stopColor={color} stopOpacity={0.01} />
          </linearGradient>
        </defs>
        <path d={area} fill={`url(#${gradient})`} />
        {showPrevious ? (
          <path d={smoothPath(trendPoints(previous, scale))} fill="none" stroke={color} strokeDasharray="3 4" strokeOpacity={0.32} strokeWidth={1.5} />
        ) : null}
        <path d={line} fill="none" stroke={color} strokeWidth={2.2} />
        {points.slice(0, -1).map(([x, y], i) => (
          <circle key={i} cx={x} cy={y} r={2.2} fill={color} opacity={0.7} />
        ))}
        <circle cx={last[0]} cy={last[1]} r={7} fill={color} opacity={0.2} />
        <circle cx={last[0]} cy={last[1]} r={3.5} fill={color} />
      </svg>
      <div className="mt-1 flex justify-between text-[11px] text-[hsl(var(--muted-foreground))]">
        {labels.map((label, i) => (
          <span key={i} style={{ fontWeight: i === labels.length - 1 ? 700 : 400 }}>
            {label}
          </span>
        ))}
      </div>
    </div>
  );
}
