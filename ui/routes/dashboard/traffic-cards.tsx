'use client';
// The dashboard's traffic chart, traffic ranking, rules overview and subscription cards.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { ArrowDown, ArrowUp, Clock, Monitor } from 'lucide-react';
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cached } from '../../lib/app-data-cache';
import { bridge, isRecord, onBridge } from '../../lib/bridge';
import { createCoreApi } from '../../lib/core-api';
import { showNotice } from '../../lib/notice';
import { invalidateProcessIcon, loadProcessIcon, processIconKey } from '../../lib/process-icons';
import { intervalWhileShown } from '../../lib/shown-interval';
import { useDarkMode } from '../../lib/use-dark-mode';
import { useOnScreen } from '../../lib/use-on-screen';
import { CardSurface } from './card-surface';
import { formatBytes2, formatSpeed, type TrafficSample } from './runtime';
import {
  approachScale,
  daysLeft,
  downsample,
  expiryColour,
  hermite,
  monotoneTangents,
  niceScale,
  numberRules,
  previewSamples,
  quotaOf,
  rankConnections,
  rankingMode,
  ringGradient,
  ruleRows,
  rulesMode,
  smoothSeries,
  subscriptionSummary,
  type RankingMode,
  type RulesMode,
  type SubscriptionSummary,
} from './traffic-logic';

const muted = 'text-[hsl(var(--muted-foreground))]';
const REFRESH_WINDOW_EVENTS = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];

// Runs `refresh` on the page's refresh signals (window and bridge events).
function useRefreshSignals(refresh: () => void, enabled = true) {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    if (!enabled) return;
    const run = () => latest.current();
    for (const name of REFRESH_WINDOW_EVENTS) window.addEventListener(name, run);
    const releases = [onBridge('onActiveConfigChanged', run), onBridge('onSubscriptionAutoUpdated', run)];
    return () => {
      for (const name of REFRESH_WINDOW_EVENTS) window.removeEventListener(name, run);
      for (const release of releases) release();
    };
  }, [enabled]);
}

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function useStoredMode<T extends string>(key: string, normalise: (v: unknown) => T) {
  const { t } = useTranslation();
  const [mode, setMode] = useState<T>(() => normalise(typeof window === 'undefined' ? null : readStored(key)));
  const choose = (next: T) => {
    setMode(next);
    try {
      window.localStorage.setItem(key, next);
    } catch (error) {
      console.error('保存视图模式失败:', error);
      const text = error instanceof Error && error.message ? error.message : t('common.error');
      showNotice({ type: 'error', message: t('dashboard.viewModeSaveFailed', { error: text }) });
    }
  };
  return [mode, choose] as const;
}

function Badge({ position }: { position: number }) {
  const colour =
    position === 1
      ? 'bg-amber-400 text-white'
      : position === 2
        ? 'bg-slate-400 text-white'
        : position === 3
          ? 'bg-orange-400 text-white'
          : 'bg-black/5 dark:bg-white/10';
  return (
    <span className={`flex h-5 w-5 shrink-0 items-center justify-center rounded-full text-[10px] font-semibold ${colour}`}>
      {position}
    </span>
  );
}

function Segmented<T extends string>({
  value,
  options,
  onChange,
  name,
}: {
  value: T;
  options: [T, string][];
  onChange: (v: T) => void;
  name: string;
}) {
  return (
    <div className="flex rounded-full bg-black/5 p-0.5 text-[11px] dark:bg-white/10">
      {options.map(([id, label]) => (
        <button
          key={id}
          type="button"
          data-mode-option={`${name}:${id}`}
          aria-pressed={value === id}
          onClick={() => onChange(id)}
          className={`rounded-full px-2 py-0.5 ${value === id ? 'bg-accent-blue text-white shadow-sm' : ''}`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------- speed lines

const TOP = 44;
// The speed figures sit in a band of their own under the plot, so the curve never runs
// through them: one row on a full-width card, two on a half-width one.
const BOTTOM_FULL = 52;
const BOTTOM_HALF = 64;
const GRID_LINES = [0.25, 0.5, 0.75];
const GRID_DASH = [2, 4];
const MIN_FRAME_MS = 16;
const MAX_FRAME_MS = 100;
const SCALE_FRAME_MS = 33;

// Draws every frame (sixty a second while samples keep arriving) without making any
// object of its own: paths are traced on the context, the tangents are worked out once
// per sample, and the colours and the gradient are kept until the theme or the height
// changes. A Path2D or a gradient per frame is native memory that only the page's
// garbage collector hands back, and the frames made so little script garbage that it
// seldom ran: the idle dashboard's page grew by megabytes a minute.
class SpeedLinesRenderer {
  up: number[] = [];
  down: number[] = [];
  upTangents: number[] = [];
  downTangents: number[] = [];
  arrival = 0;
  interval = 1500;
  scale = 16384;
  aimed = 16384;
  lastFrame = 0;
  private colours: { dark: boolean; grid: string; fillTop: string; fillBottom: string; up: string; down: string; ring: string } | null = null;
  private gradient: { ctx: CanvasRenderingContext2D; dark: boolean; base: number; value: CanvasGradient } | null = null;

  accept(samples: TrafficSample[], animate: boolean, now: number) {
    const up = smoothSeries(samples, 'upSpeed');
    const down = smoothSeries(samples, 'downSpeed');
    const same = (a: number[], b: number[]) => a.length === b.length && a.every((v, i) => v === b[i]);
    if (same(up, this.up) && same(down, this.down)) return;
    const first = this.up.length === 0 && this.down.length === 0;
    if (animate && !first && this.arrival > 0) {
      const elapsed = now - this.arrival;
      if (elapsed >= 300 && elapsed <= 5000) this.interval = 0.7 * this.interval + 0.3 * elapsed;
      this.arrival = now;
    } else {
      this.arrival = now - this.interval;
    }
    this.up = up;
    this.down = down;
    this.upTangents = monotoneTangents(up);
    this.downTangents = monotoneTangents(down);
    this.aimed = niceScale(Math.max(0, ...up, ...down));
    if (!animate) this.scale = this.aimed;
  }

  private palette(dark: boolean) {
    if (this.colours?.dark !== dark) {
      const line = dark ? '255, 255, 255' : '0, 0, 0';
      this.colours = {
        dark,
        grid: `rgba(${line}, ${dark ? 0.14 : 0.1})`,
        fillTop: `rgba(${line}, 0.18)`,
        fillBottom: `rgba(${line}, 0)`,
        up: `rgba(${line}, 0.35)`,
        down: `rgba(${line}, 1)`,
        ring: `rgba(${line}, 0.16)`,
      };
    }
    return this.colours;
  }

  private fillGradient(ctx: CanvasRenderingContext2D, dark: boolean, base: number) {
    const kept = this.gradient;
    if (kept && kept.ctx === ctx && kept.dark === dark && kept.base === base) return kept.value;
    const colours = this.palette(dark);
    const value = ctx.createLinearGradient(0, TOP, 0, base);
    value.addColorStop(0, colours.fillTop);
    value.addColorStop(1, colours.fillBottom);
    this.gradient = { ctx, dark, base, value };
    return value;
  }

  // Draws one frame; answers whether another frame is wanted.
  draw(ctx: CanvasRenderingContext2D, width: number, height: number, dark: boolean, now: number, bottom = BOTTOM_FULL): boolean {
    const dt = this.lastFrame ? now - this.lastFrame : 16;
    this.lastFrame = now;
    this.scale = approachScale(this.scale, this.aimed, dt);
    ctx.clearRect(0, 0, width, height);
    const colours = this.palette(dark);
    const base = height - bottom;
    const plot = Math.max(1, base - TOP);
    ctx.save();
    ctx.setLineDash(GRID_DASH);
    ctx.lineWidth = 1;
    ctx.strokeStyle = colours.grid;
    ctx.beginPath();
    for (const f of GRID_LINES) {
      ctx.moveTo(0, TOP + plot * f);
      ctx.lineTo(width, TOP + plot * f);
    }
    ctx.stroke();
    ctx.restore();
    const n = this.down.length;
    if (n < 2) return false;
    const p = Math.min(1, Math.max(0, (now - this.arrival) / this.interval));
    const step = width / 29;
    const x0 = width - 10;
    const xAt = (i: number) => x0 - (n - 2 + p - i) * step;
    const yOf = (v: number) => base - Math.min(1, Math.max(0, v / this.scale)) * plot;
    const trace = (values: number[], m: number[]) => {
      ctx.moveTo(xAt(0), yOf(values[0]));
      for (let i = 0; i < values.length - 1; i++) {
        const xa = xAt(i);
        const xb = xAt(i + 1);
        const third = (xb - xa) / 3;
        ctx.bezierCurveTo(
          xa + third,
          yOf(values[i] + m[i] / 3),
          xb - third,
          yOf(values[i + 1] - m[i + 1] / 3),
          xb,
          yOf(values[i + 1]),
        );
      }
    };
    const headValue = hermite(this.down, this.downTangents, n - 2, p);
    const headY = yOf(headValue);
    const gradient = this.fillGradient(ctx, dark, base);
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, x0, height);
    ctx.clip();
    ctx.beginPath();
    trace(this.down, this.downTangents);
    ctx.lineTo(xAt(n - 1), base);
    ctx.lineTo(xAt(0), base);
    ctx.closePath();
    ctx.fillStyle = gradient;
    ctx.fill();
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    trace(this.up, this.upTangents);
    ctx.strokeStyle = colours.up;
    ctx.lineWidth = 1.4;
    ctx.stroke();
    ctx.beginPath();
    trace(this.down, this.downTangents);
    ctx.strokeStyle = colours.down;
    ctx.lineWidth = 2.2;
    ctx.stroke();
    ctx.restore();
    ctx.fillStyle = gradient;
    ctx.fillRect(x0, headY, width - x0, base - headY);
    const disc = (r: number, colour: string) => {
      ctx.beginPath();
      ctx.arc(x0, headY, r, 0, Math.PI * 2);
      ctx.fillStyle = colour;
      ctx.fill();
    };
    disc(7, colours.ring);
    disc(4, dark ? '#2a2a2a' : '#ffffff');
    disc(2.6, colours.down);
    const settled = this.scale === this.aimed;
    return now - this.arrival < 2.5 * this.interval || !settled;
  }

  // How long to wait before the next frame: the curve scrolls one sample step per
  // interval, a fraction of a pixel per display frame, so a frame is drawn once it has
  // moved about a pixel (a change of scale is drawn at 30 frames a second). Every frame
  // costs the page's process drawing and memory; at the display's rate the idle
  // dashboard drew sixty a second, nearly all of them the same picture.
  frameDelay(width: number): number {
    if (this.scale !== this.aimed) return SCALE_FRAME_MS;
    const msPerPixel = this.interval / Math.max(1, width / 29);
    return Math.min(MAX_FRAME_MS, Math.max(MIN_FRAME_MS, msPerPixel));
  }
}

function SpeedLines({ samples, preview, variant }: { samples: TrafficSample[]; preview: boolean; variant: string }) {
  const { t } = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const renderer = useRef(new SpeedLinesRenderer());
  const onScreen = useOnScreen(host);
  const dark = useDarkMode();
  const shown = preview && samples.length < 2 ? previewSamples() : samples;
  const animate = !preview && onScreen;
  const frame = useRef(0);
  const wait = useRef<ReturnType<typeof setTimeout> | null>(null);
  const half = variant === 'speed';
  const stop = useCallback(() => {
    cancelAnimationFrame(frame.current);
    if (wait.current !== null) clearTimeout(wait.current);
    wait.current = null;
  }, []);

  const paint = useCallback(
    (loop: boolean) => {
      const el = canvas.current;
      const box = host.current;
      if (!el || !box) return;
      const ratio = window.devicePixelRatio || 1;
      const width = box.clientWidth;
      const height = box.clientHeight;
      if (el.width !== Math.round(width * ratio) || el.height !== Math.round(height * ratio)) {
        el.width = Math.round(width * ratio);
        el.height = Math.round(height * ratio);
      }
      const ctx = el.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      const again = renderer.current.draw(ctx, width, height, dark, performance.now(), half ? BOTTOM_HALF : BOTTOM_FULL);
      stop();
      if (loop && again) {
        // The wait, less the display frame the request itself waits for.
        const delay = renderer.current.frameDelay(width) - MIN_FRAME_MS;
        const next = () => {
          wait.current = null;
          frame.current = requestAnimationFrame(() => paint(true));
        };
        if (delay > 0) wait.current = setTimeout(next, delay);
        else next();
      }
    },
    [dark, half, stop],
  );

  useEffect(() => {
    renderer.current.accept(shown, animate, performance.now());
    paint(animate);
    return stop;
  }, [shown, animate, paint, stop]);

  useEffect(() => {
    if (typeof ResizeObserver !== 'function' || !host.current) return;
    const observer = new ResizeObserver(() => paint(false));
    observer.observe(host.current);
    return () => observer.disconnect();
  }, [paint]);

  const last = shown[shown.length - 1];
  const speed = (v: number | undefined) => formatBytes2(Math.max(0, Math.round(v ?? 0))) + '/s';
  return (
    <div
      ref={host}
      data-card="traffic-chart"
      data-variant={variant}
      className="relative h-full min-h-[150px] overflow-hidden rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] shadow-sm"
    >
      <canvas ref={canvas} className="absolute inset-0 h-full w-full" />
      <div className={`absolute left-5 top-4 text-[0.75rem] font-semibold uppercase tracking-wide ${muted}`} data-card-title="">
        {t('dashboard.speedLines.title')}
      </div>
      <div
        className={`absolute bottom-3 left-5 right-5 flex whitespace-nowrap ${half ? 'flex-col-reverse items-start gap-0.5' : 'items-end gap-3'}`}
      >
        <span className={`flex items-center gap-1 font-semibold ${half ? 'text-xl leading-7' : 'text-2xl leading-8'}`} data-speed-down="">
          <ArrowDown size={18} />
          {speed(last?.downSpeed)}
        </span>
        <span className={`flex items-center gap-1 text-xs ${muted}`} data-speed-up="">
          <ArrowUp size={12} />
          {speed(last?.upSpeed)}
        </span>
      </div>
    </div>
  );
}

function curve(points: [number, number][]): string {
  if (points.length < 2) return '';
  const at = (i: number) => points[Math.max(0, Math.min(points.length - 1, i))];
  let d = `M${points[0][0]},${points[0][1]}`;
  for (let i = 0; i < points.length - 1; i++) {
    const [ax, ay] = at(i);
    const [bx, by] = at(i + 1);
    const prev = at(i - 1);
    const next = at(i + 2);
    const c1 = [ax + 0.18 * (bx - prev[0]), ay + 0.18 * (by - prev[1])];
    const c2 = [bx - 0.18 * (next[0] - ax), by - 0.18 * (next[1] - ay)];
    d += ` C${c1[0]},${c1[1]} ${c2[0]},${c2[1]} ${bx},${by}`;
  }
  return d;
}

function LargeTrafficChart({ samples }: { samples: TrafficSample[] }) {
  const { t } = useTranslation();
  const id = useId().replace(/:/g, '');
  const { up, down } = useMemo(() => downsample(samples), [samples]);
  const m = down.length;
  const peak = Math.max(0, ...up, ...down) || 1;
  const point = (v: number, i: number): [number, number] => [(i / Math.max(1, m - 1)) * 100, 86 - (Math.min(v, peak) / peak) * 78];
  const downLine = curve(down.map(point));
  const upLine = curve(up.map(point));
  const area = (line: string) => (line ? `${line} L100,86 L0,86 Z` : '');
  const ticks = m > 1 ? Array.from({ length: Math.min(6, m) }, (_, k) => (k / Math.max(1, Math.min(6, m) - 1)) * 100) : [];
  return (
    <CardSurface
      type="traffic-chart"
      title={t('dashboard.speedLines.title')}
      aside={
        samples.length >= 2 ? (
          <div className="flex items-center gap-3 text-[11px]">
            <span>
              {t('dashboard.peak')} {formatSpeed(peak * 1024)}
            </span>
            <span className="flex items-center gap-1">
              <i className="inline-block h-2 w-2 rounded-full bg-emerald-400" />
              {t('dashboard.upload')}
            </span>
            <span className="flex items-center gap-1">
              <i className="inline-block h-2 w-2 rounded-full bg-[#6366f1]" />
              {t('dashboard.download')}
            </span>
          </div>
        ) : null
      }
    >
      {samples.length < 2 || m < 2 ? (
        <div className={`flex h-full items-center justify-center text-sm ${muted}`}>{t('dashboard.waitingForTraffic')}</div>
      ) : (
        <svg viewBox="0 0 100 100" preserveAspectRatio="none" className="h-[192px] w-full" data-large-chart="">
          <defs>
            <linearGradient id={`d${id}`} x1="0" y1="0" x2="0" y2="1">
              <stop offset="0" stopColor="rgba(99, 102, 241, 0.32)" />
              <stop offset="1" stopColor="rgba(99, 102, 241, 0.04)" />
            </linearGradient>
            <linearGradient id={`u${id}`} x1="0" y1="0" x2="0" y2="1">
              <stop offset="0" stopColor="rgba(34, 197, 94, 0.3)" />
              <stop offset="1" stopColor="rgba(34, 197, 94, 0.04)" />
            </linearGradient>
            <linearGradient id={`dl${id}`} x1="0" y1="0" x2="1" y2="0">
              <stop offset="0" stopColor="#6366f1" />
              <stop offset="1" stopColor="#8b5cf6" />
            </linearGradient>
            <linearGradient id={`ul${id}`} x1="0" y1="0" x2="1" y2="0">
              <stop offset="0" stopColor="#34d399" />
              <stop offset="1" stopColor="#14b8a6" />
            </linearGradient>
          </defs>
          {[0, 1, 2, 3, 4].map((k) => (
            <line
              key={k}
              x1="0"
              x2="100"
              y1={86 - 19.5 * k}
              y2={86 - 19.5 * k}
              stroke="currentColor"
              strokeOpacity="0.15"
              strokeWidth="0.3"
              strokeDasharray={k === 0 ? undefined : '1.5 3'}
              vectorEffect="non-scaling-stroke"
            />
          ))}
          {ticks.map((x) => (
            <line key={x} x1={x} x2={x} y1="86" y2="88" stroke="currentColor" strokeOpacity="0.3" strokeWidth="0.3" />
          ))}
          <path d={area(downLine)} fill={`url(#d${id})`} opacity="0.55" />
          <path d={area(upLine)} fill={`url(#u${id})`} opacity="0.5" />
          <path d={downLine} fill="none" stroke={`url(#dl${id})`} strokeWidth="0.5" />
          <path d={upLine} fill="none" stroke={`url(#ul${id})`} strokeWidth="0.5" />
        </svg>
      )}
    </CardSurface>
  );
}

export function TrafficChartCard({ samples, preview, variant }: { samples: TrafficSample[]; preview: boolean; variant: string }) {
  if (variant === 'large') return <LargeTrafficChart samples={preview && samples.length < 2 ? previewSamples() : samples} />;
  return <SpeedLines samples={samples} preview={preview} variant={variant} />;
}

// ---------------------------------------------------------------- ranking

function ProcessIcon({ path, name }: { path: string; name: string }) {
  const key = processIconKey(path, name);
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    setSrc(null);
    if (key) void loadProcessIcon(key).then((icon) => alive && setSrc(icon));
    return () => {
      alive = false;
    };
  }, [key]);
  if (!src) return <Monitor size={16} className={muted} />;
  return (
    <img
      src={src}
      alt=""
      className="h-4 w-4"
      onError={() => {
        invalidateProcessIcon(key);
        setSrc(null);
      }}
    />
  );
}

// A preview (sample connections) draws the generic process icon and asks the back end
// for nothing.
export function TrafficRankingCard({ connections, preview = false }: { connections: unknown[]; preview?: boolean }) {
  const { t } = useTranslation();
  const [mode, setMode] = useStoredMode<RankingMode>('trafficRankingViewMode', rankingMode);
  const rows = useMemo(
    () =>
      rankConnections(connections, mode, {
        process: t('dashboard.unknownProcess'),
        domain: t('dashboard.unknownDomain'),
        rule: t('dashboard.unknownRule'),
      }),
    [connections, mode, t],
  );
  const top = rows[0]?.total || 1;
  return (
    <CardSurface
      type="traffic-ranking"
      title={t('dashboard.trafficRanking')}
      aside={
        <Segmented
          name="ranking"
          value={mode}
          onChange={setMode}
          options={[
            ['process', t('dashboard.process')],
            ['domain', t('dashboard.domain')],
            ['rule', t('dashboard.rule')],
          ]}
        />
      }
    >
      {rows.length === 0 ? (
        <div className={`flex h-full items-center justify-center text-sm ${muted}`}>{t('dashboard.noData')}</div>
      ) : (
        <div className="flex h-full flex-col gap-2 overflow-y-auto">
          {rows.map((row, i) => (
            <div key={row.name} data-ranking-row={row.name} data-count={row.count} className="flex flex-col gap-1">
              <div className="flex items-center gap-2 text-sm">
                <Badge position={i + 1} />
                {mode === 'process' ? preview ? <Monitor size={16} className={muted} /> : <ProcessIcon path={row.processPath} name={row.processName} /> : null}
                <span className="max-w-[200px] truncate font-medium">{row.name}</span>
                <span className={`text-xs ${muted}`}>
                  ({row.count} {t('dashboard.connections')})
                </span>
                <span className="ml-auto text-xs font-semibold">{formatBytes2(row.total)}</span>
              </div>
              <div className="h-1.5 overflow-hidden rounded-full bg-black/5 dark:bg-white/10">
                <div className="h-full rounded-full bg-accent-blue" style={{ width: `${(row.total / top) * 100}%` }} />
              </div>
              <div className={`flex gap-3 text-[11px] ${muted}`}>
                <span className="flex items-center gap-0.5">
                  <ArrowUp size={10} className="text-emerald-500" />
                  {formatBytes2(row.upload)}
                </span>
                <span className="flex items-center gap-0.5">
                  <ArrowDown size={10} className="text-accent-blue" />
                  {formatBytes2(row.download)}
                </span>
              </div>
            </div>
          ))}
        </div>
      )}
    </CardSurface>
  );
}

// ---------------------------------------------------------------- rules

let rulesMemory: any[] | null = null;

export function RulesOverviewCard({ preview }: { preview: boolean }) {
  const { t } = useTranslation();
  const cachedRules = cached.matchRules.useValue();
  const [rules, setRules] = useState<any[] | null>(() =>
    rulesMemory ?? (cached.matchRules.has() ? numberRules(cached.matchRules.get()) : null),
  );
  const [mode, setMode] = useStoredMode<RulesMode>('rulesOverviewViewMode', rulesMode);

  useEffect(() => {
    if (cached.matchRules.has()) setRules(numberRules(cachedRules));
  }, [cachedRules]);

  const refresh = useCallback(async () => {
    try {
      const data = await createCoreApi().matchRules();
      if (isRecord(data) && Array.isArray(data.rules)) {
        const numbered = numberRules(data.rules);
        rulesMemory = numbered;
        setRules(numbered);
        cached.matchRules.set(numbered);
      }
    } catch (error) {
      console.warn('获取规则数据失败:', error);
    }
  }, []);

  useEffect(() => {
    if (preview) return;
    void refresh();
    return intervalWhileShown(refresh, 30000);
  }, [preview, refresh]);
  useRefreshSignals(() => void refresh(), !preview);

  const { stats, rows } = ruleRows(rules ?? [], mode);
  const top = rows[0]?.count || 1;
  return (
    <CardSurface
      type="rules-overview"
      title={t('dashboard.rulesOverview')}
      aside={
        stats ? (
          <Segmented
            name="rules"
            value={mode}
            onChange={setMode}
            options={[
              ['hit', t('dashboard.hitRules')],
              ['miss', t('dashboard.missRules')],
            ]}
          />
        ) : null
      }
    >
      {rules === null ? (
        <div className="flex flex-col gap-2">
          {Array.from({ length: 6 }, (_, i) => (
            <div key={i} className="h-5 animate-pulse rounded bg-black/5 dark:bg-white/10" />
          ))}
        </div>
      ) : rows.length === 0 ? (
        <div className={`flex h-full items-center justify-center text-sm ${muted}`}>{t('dashboard.noRuleStats')}</div>
      ) : (
        <div className="flex h-full flex-col gap-2 overflow-y-auto" data-rules-stats={stats ? 'yes' : 'no'}>
          {rows.map((row, i) => (
            <div key={`${row.type}:${row.payload}:${i}`} data-rule-row={stats ? row.payload || row.proxy : row.type} data-count={row.count}>
              <div className="flex items-center gap-2 text-sm">
                <Badge position={i + 1} />
                {stats ? (
                  <>
                    <span className="rounded bg-black/5 px-1.5 text-[10px] dark:bg-white/10">{row.type}</span>
                    <span className="min-w-0 flex-1 truncate">{row.payload || row.proxy}</span>
                    <span className="text-xs font-semibold">{row.count}</span>
                  </>
                ) : (
                  <>
                    <span className="min-w-0 flex-1 truncate">{row.type}</span>
                    <span className="text-xs font-semibold">
                      {row.count} {t('dashboard.rule')}
                    </span>
                  </>
                )}
              </div>
              <div className="mt-1 h-1.5 overflow-hidden rounded-full bg-black/5 dark:bg-white/10">
                <div
                  className={`h-full rounded-full ${stats && mode === 'miss' ? 'bg-orange-500' : 'bg-accent-blue'}`}
                  style={{ width: `${(row.count / top) * 100}%` }}
                />
              </div>
            </div>
          ))}
        </div>
      )}
    </CardSurface>
  );
}

// ---------------------------------------------------------------- subscription

const PREVIEW_SUMMARY: SubscriptionSummary = {
  name: 'Quorvi',
  usedTraffic: '32 GB',
  remainingTraffic: '468 GB',
  totalTraffic: '500 GB',
  expiryDate: '2027-05-12',
};

function Ring({ percentage, size, label, value }: { percentage: number | null; size: number; label: string; value: string }) {
  const id = useId().replace(/:/g, '');
  const [from, to] = ringGradient(percentage ?? 0);
  const circumference = 2 * Math.PI * 70;
  const filled = Math.min(100, Math.max(0, percentage ?? 0)) / 100;
  return (
    <div className="relative shrink-0" style={{ width: size, height: size }}>
      <svg viewBox="0 0 160 160" className="h-full w-full -rotate-90">
        <defs>
          <linearGradient id={`ring${id}`} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" style={{ stopColor: from }} />
            <stop offset="1" style={{ stopColor: to }} />
          </linearGradient>
        </defs>
        <circle cx="80" cy="80" r="70" fill="none" stroke="currentColor" strokeOpacity="0.1" strokeWidth="10" />
        <circle
          cx="80"
          cy="80"
          r="70"
          fill="none"
          stroke={`url(#ring${id})`}
          strokeWidth="10"
          strokeLinecap="round"
          strokeDasharray={`${filled * circumference} ${circumference}`}
        />
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">
        <span className="text-sm font-semibold" data-quota-percent="">
          {value}
        </span>
        <span className={`text-[9px] ${muted}`}>{label}</span>
      </div>
    </div>
  );
}

function useSubscriptionSummary(preview: boolean) {
  const profiles = cached.subscriptions.useValue();
  const active = cached.activeConfig.useValue();
  const known = cached.subscriptions.has();
  const [cleared, setCleared] = useState(false);
  const refresh = useCallback(async () => {
    try {
      const api = bridge();
      if (typeof api?.getActiveConfig !== 'function') throw new Error('getActiveConfig unavailable');
      const raw = await api.getActiveConfig();
      const path = typeof raw === 'string' && raw.trim() ? raw.trim() : null;
      cached.activeConfig.set(path);
      if (!path) return;
      if (typeof api.getSubscriptions !== 'function') throw new Error('getSubscriptions unavailable');
      const reply = await api.getSubscriptions();
      const list = Array.isArray(reply)
        ? reply
        : isRecord(reply)
          ? ['data', 'items', 'subscriptions', 'overrides'].map((k) => reply[k]).find(Array.isArray) ?? []
          : [];
      cached.subscriptions.set(list);
      setCleared(false);
    } catch (error) {
      console.warn('获取订阅信息失败:', error);
      setCleared(true);
    }
  }, []);
  useEffect(() => {
    if (preview) return;
    void refresh();
    return intervalWhileShown(refresh, 60000);
  }, [preview, refresh]);
  useRefreshSignals(() => void refresh(), !preview);
  if (preview) return { summary: PREVIEW_SUMMARY, loading: false };
  return { summary: cleared ? null : subscriptionSummary(profiles, active), loading: !known };
}

export function SubscriptionCard({ preview, variant }: { preview: boolean; variant: string }) {
  const { t, i18n } = useTranslation();
  const { summary, loading } = useSubscriptionSummary(preview);
  const quota = quotaOf(summary);
  const days = summary ? daysLeft(summary.expiryDate) : null;
  const size = (n: number | undefined) => (quota && n !== undefined ? formatBytes2(n) : '--');
  const percent = quota ? `${Math.round(quota.percentage)}%` : '--';
  const dateText = (value: string) => new Date(value).toLocaleDateString(i18n.language);

  let body;
  if (loading) {
    body = <div className="h-full animate-pulse rounded-[12px] bg-black/5 dark:bg-white/10" />;
  } else if (!summary) {
    body = <div className={`flex h-full items-center justify-center text-sm ${muted}`}>{t('dashboard.noSubscription')}</div>;
  } else if (variant === 'immersive') {
    const share = quota && quota.total > 0 ? Math.min(1, Math.max(0, 1 - quota.remaining / quota.total)) : null;
    const colour = share === null ? '#9ca3af' : share >= 0.9 ? '#ef4444' : share >= 0.7 ? '#f59e0b' : 'hsl(var(--primary))';
    const [amount, unit] = quota ? formatBytes2(quota.remaining).split(' ') : ['--', ''];
    const d = summary.expiryDate ? new Date(summary.expiryDate) : null;
    const ymd =
      d && days !== null
        ? `${d.getFullYear()}/${String(d.getMonth() + 1).padStart(2, '0')}/${String(d.getDate()).padStart(2, '0')}`
        : '';
    body = (
      <div className="flex h-full items-center gap-4">
        <div className="relative h-20 w-20 shrink-0">
          <svg viewBox="0 0 100 100" className="h-full w-full">
            <ellipse cx="50" cy="50" rx="44" ry="30" fill="none" stroke="currentColor" strokeOpacity="0.1" strokeWidth="8" />
            <ellipse
              cx="50"
              cy="50"
              rx="44"
              ry="30"
              fill="none"
              stroke={colour}
              strokeWidth="8"
              strokeLinecap="round"
              pathLength="100"
              strokeDasharray={`${(share ?? 0) * 100} 100`}
            />
          </svg>
          <div className="absolute inset-0 flex flex-col items-center justify-center">
            <span className="text-sm font-semibold" data-quota-percent="">
              {share === null ? '--' : `${Math.round(share * 100)}%`}
            </span>
            <span className={`text-[9px] ${muted}`}>{t('dashboard.subscriptionImmersive.used')}</span>
          </div>
        </div>
        <div className="min-w-0">
          <div className={`text-xs ${muted}`}>{t('dashboard.remainingTraffic')}</div>
          <div>
            <span className="text-2xl font-semibold">{amount}</span> <span className="text-xs">{unit}</span>
          </div>
          {days !== null ? (
            <div className={`mt-1 flex items-center gap-1 text-xs ${days <= 0 ? 'text-red-500' : days <= 7 ? 'text-amber-500' : muted}`}>
              <Clock size={11} />
              {days <= 0
                ? t('dashboard.subscriptionImmersive.expiredOn', { date: ymd })
                : t('dashboard.subscriptionImmersive.expiresOn', { date: ymd })}
            </div>
          ) : null}
        </div>
      </div>
    );
  } else {
    const large = variant === 'large';
    const columns: [string, string][] = [
      [t('dashboard.usedTraffic'), size(quota?.used)],
      [t('dashboard.remainingTraffic'), size(quota?.remaining)],
      [t('dashboard.totalTrafficLabel'), size(quota?.total)],
    ];
    body = (
      <div className={`flex h-full gap-4 ${large ? 'flex-col items-center' : 'items-center'}`}>
        <Ring percentage={quota ? quota.percentage : null} size={large ? 110 : 72} label={t('dashboard.usedTraffic')} value={percent} />
        <div className="flex min-w-0 flex-1 flex-col gap-2">
          <div className="truncate font-semibold" data-subscription-name="">
            {summary.name}
          </div>
          {!large || quota ? (
            <div className="grid grid-cols-3 gap-2">
              {columns.map(([label, value]) => (
                <div key={label} data-quota-column={label}>
                  <div className={`text-[11px] ${muted}`}>{label}</div>
                  <div className="text-sm font-semibold">{value}</div>
                </div>
              ))}
            </div>
          ) : null}
          {summary.expiryDate && days !== null ? (
            <div className="text-xs">
              {large ? <span className={muted}>{t('dashboard.expiryDate')} </span> : null}
              {dateText(summary.expiryDate)}{' '}
              <span className={expiryColour(days)}>
                {days > 0 ? t('dashboard.daysRemaining', { days }) : t('dashboard.expired')}
              </span>
            </div>
          ) : null}
        </div>
      </div>
    );
  }
  return (
    <CardSurface type="subscription-info" title={t('dashboard.subscriptionInfo')}>
      {body}
    </CardSurface>
  );
}
