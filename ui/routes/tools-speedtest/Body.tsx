'use client';
// The internet speed test: choices, a live figure with its chart and phase stepper, the
// results and a local history. The page learns everything by polling the back end.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { ArrowDown, ArrowUp, Check, Gauge, Loader2, Play, Square, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RateChart } from '../../components/tools/RateChart';
import { ToolHeading } from '../../components/tools/ToolHeading';
import { cached } from '../../lib/app-data-cache';
import { bridge, isRecord } from '../../lib/bridge';
import { areaPath, formatRate, linePath, rejectionText } from '../../lib/throughput';
import {
  chartTop,
  DEFAULT_SETTINGS,
  DURATIONS,
  errorKey,
  formatData,
  formatMs,
  HISTORY_KEY,
  mainFigure,
  PROVIDERS,
  readHistory,
  readSettings,
  serverLine,
  SETTINGS_KEY,
  stateLineKey,
  STEPS,
  stepStates,
  STREAMS,
  usesProxy,
  withFinishedTest,
  type SpeedHistoryEntry,
  type SpeedSettings,
} from './logic';

const card = 'rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm';
const muted = 'text-[hsl(var(--muted-foreground))]';

function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: unknown) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // the page keeps working without storage
  }
}

const numbers = (v: unknown): number[] => (Array.isArray(v) ? v.filter((x) => typeof x === 'number') : []);

export default function ToolsSpeedtestBody() {
  const { t } = useTranslation();
  const coreRunning = cached.mihomoRunning.useValue() ?? false;
  const [settings, setSettings] = useState<SpeedSettings>(DEFAULT_SETTINGS);
  const [loaded, setLoaded] = useState(false);
  const [status, setStatus] = useState<Record<string, any>>({ state: 'idle' });
  const [history, setHistory] = useState<SpeedHistoryEntry[]>([]);
  const [startError, setStartError] = useState<string | null>(null);
  const [node, setNode] = useState<string | null>(null);
  const handled = useRef<number | null>(null);
  const historyRef = useRef<SpeedHistoryEntry[]>([]);
  const alive = useRef(true);

  const running = status.state === 'running';

  useEffect(() => {
    alive.current = true;
    setSettings(readSettings(storageGet(SETTINGS_KEY)));
    const stored = readHistory(storageGet(HISTORY_KEY));
    historyRef.current = stored;
    setHistory(stored);
    setLoaded(true);
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (loaded) storageSet(SETTINGS_KEY, settings);
  }, [loaded, settings]);

  const refresh = useCallback(async () => {
    const api = bridge();
    if (typeof api?.speedTestStatus !== 'function') return;
    try {
      const reply = await api.speedTestStatus();
      if (!alive.current || !isRecord(reply) || reply.success !== true || !isRecord(reply.status)) return;
      setStatus(reply.status);
    } catch {
      // a failed poll leaves the last status
    }
  }, []);

  // Poll fast while a test runs; every flip replaces the timer and refreshes at once.
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), running ? 250 : 2000);
    return () => clearInterval(timer);
  }, [running, refresh]);

  // A finished test joins the history once (the same test seen again is skipped).
  useEffect(() => {
    if (status.state !== 'done' || typeof status.startedAt !== 'number') return;
    if (handled.current === status.startedAt) return;
    handled.current = status.startedAt;
    const next = withFinishedTest(historyRef.current, status);
    if (!next) return;
    historyRef.current = next;
    setHistory(next);
    storageSet(HISTORY_KEY, next);
  }, [status]);

  // The node the core's traffic leaves through, while the core runs.
  useEffect(() => {
    if (!coreRunning) {
      setNode(null);
      return;
    }
    let current = true;
    const api = bridge();
    if (typeof api?.fetchConnectionsInfo !== 'function') return;
    Promise.resolve(api.fetchConnectionsInfo())
      .then((info: any) => {
        if (!current || !alive.current) return;
        const name = isRecord(info) && typeof info.currentNode === 'string' ? info.currentNode.trim() : '';
        if (name) setNode(name);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [coreRunning, running]);

  const start = async () => {
    const api = bridge();
    if (typeof api?.speedTestStart !== 'function' || running) return;
    setStartError(null);
    let reply: any;
    try {
      reply = await api.speedTestStart({ ...settings, useProxy: coreRunning });
    } catch (error) {
      reply = { success: false, error: rejectionText(error) };
    }
    if (!alive.current) return;
    if (!isRecord(reply) || reply.success !== true) {
      setStartError((isRecord(reply) && typeof reply.error === 'string' && reply.error) || 'failed');
    }
    await refresh();
  };

  const stop = async () => {
    const api = bridge();
    if (typeof api?.speedTestCancel !== 'function') return;
    try {
      await api.speedTestCancel();
    } catch {
      // the poll tells what happened
    }
    await refresh();
  };

  const clearHistory = () => {
    historyRef.current = [];
    setHistory([]);
    storageSet(HISTORY_KEY, []);
  };

  const proxied = usesProxy(status, coreRunning);
  const routeLabel = proxied
    ? t('tools.speedTest.routeProxy') + (node ? ` › ${node}` : '')
    : t('tools.speedTest.routeDirect');
  const stateLine = t(stateLineKey(status));
  const server = serverLine(status);
  const figure = mainFigure(status);
  const error = errorKey(startError, status);
  const idle = status.state === 'idle' || status.state === undefined;
  const steps = stepStates(status);
  const download = numbers(status.downloadSeries);
  const upload = numbers(status.uploadSeries);
  const top = chartTop(download, upload);
  const downLine = linePath(download, top);
  const upLine = linePath(upload, top);
  // A stopped test says so in the badge: the line beside it names the server once known.
  const badgeTone = running
    ? 'bg-[rgba(var(--theme-color-rgb),0.14)] text-accent-blue'
    : status.state === 'done'
      ? 'bg-emerald-500/15 text-emerald-600'
      : `bg-black/5 dark:bg-white/10 ${muted}`;

  const results = useMemo(
    () => [
      { key: 'download', icon: <ArrowDown className="h-4 w-4 text-accent-blue" />, text: formatRate(status.download) },
      { key: 'upload', icon: <ArrowUp className="h-4 w-4 text-violet-500" />, text: formatRate(status.upload) },
      { key: 'latency', icon: null, text: formatMs(status.latency) },
      { key: 'jitter', icon: null, text: formatMs(status.jitter) },
      { key: 'dataUsed', icon: null, text: formatData(status.bytes) },
    ],
    [status],
  );

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4 p-6" data-speedtest-page="">
      <ToolHeading
        icon={Gauge}
        title={t('tools.speedTest.title')}
        subtitle={t('tools.speedTest.subtitle')}
        titleMark={{ 'data-speed-title': '' }}
      />

      <section className={card}>
        <div className="grid gap-4 md:grid-cols-[2fr_1fr_1fr]">
          <div>
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.speedTest.provider')}</div>
            <div className="grid grid-cols-3 gap-1 rounded-[var(--radius-control)] bg-black/5 p-1 dark:bg-white/10">
              {PROVIDERS.map((p) => (
                <button
                  key={p}
                  type="button"
                  data-speed-provider={p}
                  data-selected={settings.provider === p}
                  disabled={running}
                  onClick={() => setSettings((s) => ({ ...s, provider: p }))}
                  className={`h-9 rounded-[10px] text-sm transition disabled:opacity-50 ${
                    settings.provider === p ? 'bg-accent-blue font-medium text-white shadow-sm' : muted
                  }`}
                >
                  {t(`tools.speedTest.providers.${p}`)}
                </button>
              ))}
            </div>
          </div>
          <label className="block">
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.speedTest.duration')}</div>
            <select
              data-speed-duration=""
              disabled={running}
              value={settings.duration}
              onChange={(e) => setSettings((s) => ({ ...s, duration: Number(e.target.value) }))}
              className="h-11 w-full rounded-[var(--radius-control)] border border-[hsl(var(--border))] bg-transparent px-3 text-sm"
            >
              {DURATIONS.map((d) => (
                <option key={d} value={d}>
                  {t('tools.speedTest.seconds', { count: d })}
                </option>
              ))}
            </select>
          </label>
          <label className="block">
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.speedTest.connections')}</div>
            <select
              data-speed-streams=""
              disabled={running}
              value={settings.streams}
              onChange={(e) => setSettings((s) => ({ ...s, streams: Number(e.target.value) }))}
              className="h-11 w-full rounded-[var(--radius-control)] border border-[hsl(var(--border))] bg-transparent px-3 text-sm"
            >
              {STREAMS.map((n) => (
                <option key={n} value={n}>
                  {n === 1 ? t('tools.speedTest.single') : t('tools.speedTest.multi', { count: n })}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="mt-4 flex items-center justify-between gap-4 border-t border-[hsl(var(--border))] pt-4">
          <div className="min-w-0 text-sm">
            <span className={muted}>{t('tools.speedTest.route')}</span>{' '}
            <span className="font-medium" data-speed-route="">
              {routeLabel}
            </span>
          </div>
          <button
            type="button"
            data-speed-main=""
            onClick={() => void (running ? stop() : start())}
            className={`inline-flex h-11 shrink-0 items-center gap-2 rounded-[var(--radius-control)] px-5 text-sm font-medium text-white shadow-sm ${
              running ? 'bg-gradient-to-r from-rose-500 to-red-500' : 'accent-gradient-end'
            }`}
          >
            {running ? <Square className="h-4 w-4" /> : <Play className="h-4 w-4" />}
            {running
              ? t('tools.speedTest.stop')
              : status.state === 'done'
                ? t('tools.speedTest.again')
                : t('tools.speedTest.start')}
          </button>
        </div>
      </section>

      {error && (
        <div
          role="alert"
          data-speed-error=""
          className="rounded-[var(--radius-item)] border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm text-red-600"
        >
          {t(error)}
        </div>
      )}

      <div className="grid gap-4 md:grid-cols-[3fr_2fr]">
        <section className={card} data-speed-live="">
          <div className="flex items-center justify-between gap-3">
            <div className={`truncate text-sm ${muted}`} data-speed-server="">
              {server || stateLine}
            </div>
            <span
              data-speed-badge=""
              className={`inline-flex items-center gap-1 rounded-full px-3 py-1 text-xs font-medium ${badgeTone}`}
            >
              {running && <Loader2 className="h-3 w-3 animate-spin" />}
              {running
                ? stateLine
                : status.state === 'done'
                  ? t('tools.speedTest.badge.done')
                  : status.state === 'cancelled'
                    ? t('tools.speedTest.status.cancelled')
                    : t('tools.speedTest.badge.idle')}
            </span>
          </div>
          <div className="mt-3 flex items-baseline gap-2">
            <span className="text-5xl font-semibold tabular-nums" data-speed-figure="">
              {figure.value}
            </span>
            <span className={`text-lg ${muted}`}>{figure.unit}</span>
          </div>
          <RateChart
            fillId="speed-fill"
            mark={{ 'data-speed-chart': '' }}
            line={downLine}
            area={areaPath(downLine)}
            lineMark={{ 'data-series': 'download' }}
          >
            {upLine && (
              <path
                d={upLine}
                fill="none"
                stroke="rgb(var(--theme-color-rgb))"
                strokeOpacity="0.45"
                strokeWidth="2"
                data-series="upload"
              />
            )}
          </RateChart>
          <ol className="mt-4 grid grid-cols-4 gap-2">
            {STEPS.map((step, index) => (
              <li key={step} className="flex min-w-0 items-center gap-1.5 text-xs" data-speed-step={step} data-step-state={steps[index]}>
                <span
                  className={`flex h-6 w-6 shrink-0 items-center justify-center rounded-full ${
                    steps[index] === 'complete'
                      ? 'bg-accent-blue text-white'
                      : steps[index] === 'current'
                        ? 'bg-[rgba(var(--theme-color-rgb),0.14)] text-accent-blue'
                        : `bg-black/5 dark:bg-white/10 ${muted}`
                  }`}
                >
                  {steps[index] === 'complete' ? (
                    <Check className="h-3.5 w-3.5" />
                  ) : steps[index] === 'current' ? (
                    <Loader2 className="h-3.5 w-3.5 animate-spin" />
                  ) : (
                    index + 1
                  )}
                </span>
                <span className={`min-w-0 truncate ${steps[index] === 'pending' ? muted : ''}`}>{t(`tools.speedTest.phase.${step}`)}</span>
              </li>
            ))}
          </ol>
        </section>

        <section className={card} data-speed-results="">
          <dl className="grid grid-cols-2 gap-4">
            {results.map((r) => (
              <div key={r.key} className={r.key === 'dataUsed' ? 'col-span-2' : ''}>
                <dt className={`flex items-center gap-1 text-xs ${muted}`}>
                  {r.icon}
                  {t(`tools.speedTest.${r.key}`)}
                </dt>
                <dd className="mt-1 text-xl font-semibold tabular-nums" data-speed-result={r.key}>
                  {idle ? '--' : r.text}
                </dd>
              </div>
            ))}
          </dl>
          <p className={`mt-4 text-xs leading-relaxed ${muted}`}>{t('tools.speedTest.note')}</p>
        </section>
      </div>

      <section className={card} data-speed-history="">
        <div className="flex items-center justify-between">
          <h2 className="text-base font-semibold">{t('tools.speedTest.history')}</h2>
          {history.length > 0 && (
            <button
              type="button"
              data-speed-clear=""
              onClick={clearHistory}
              className={`inline-flex items-center gap-1 rounded-lg px-2 py-1 text-xs ${muted} hover:bg-black/5`}
            >
              <Trash2 className="h-3.5 w-3.5" />
              {t('tools.speedTest.clearHistory')}
            </button>
          )}
        </div>
        {history.length === 0 ? (
          <p className={`mt-3 text-sm ${muted}`}>{t('tools.speedTest.historyEmpty')}</p>
        ) : (
          <ul className="mt-3 divide-y divide-[hsl(var(--border))]">
            {history.map((entry) => (
              <li key={entry.at} className="grid grid-cols-[2fr_1fr_1fr_1fr] items-center gap-3 py-2 text-sm" data-speed-entry="">
                <div className="min-w-0">
                  <div className="font-medium">
                    {(PROVIDERS as readonly string[]).includes(entry.provider)
                      ? t(`tools.speedTest.providers.${entry.provider}`)
                      : entry.provider}
                  </div>
                  <div className={`text-xs ${muted}`}>{new Date(entry.at).toLocaleString()}</div>
                </div>
                <div className="flex items-center gap-1 tabular-nums">
                  <ArrowDown className="h-3.5 w-3.5 text-accent-blue" />
                  {formatRate(entry.download)}
                </div>
                <div className="flex items-center gap-1 tabular-nums">
                  <ArrowUp className="h-3.5 w-3.5 text-violet-500" />
                  {formatRate(entry.upload)}
                </div>
                <div className="tabular-nums">{formatMs(entry.latency)}</div>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
