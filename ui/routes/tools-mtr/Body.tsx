'use client';
// The route-trace page: traces a typed target, the current node's entry or the exit IP
// hop by hop, with the route on a dot globe, an overview and a hop table, and copies the
// result. The trace itself is the page's own route trace store.
import { Check, Copy, Loader2, Play, Route, Settings2, Square, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ToolHeading } from '../../components/tools/ToolHeading';
import { DotGlobe } from '../../components/network/DotGlobe';
import { fetchOwnIpInfo } from '../../lib/network/ip-info';
import { hopsToGlobePoints } from '../../lib/network/route-trace';
import {
  COLUMNS,
  copyText,
  errorKey,
  locationCell,
  MAX_HOP_CHOICES,
  mtrStore,
  oneDecimal,
  pageStatus,
  PROBE_COUNT_CHOICES,
  TIMEOUT_CHOICES,
  validateTarget,
} from './logic';

const card = 'rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm';
const muted = 'text-[hsl(var(--muted-foreground))]';
const control =
  'h-10 rounded-[var(--radius-control)] border border-[hsl(var(--border))] bg-transparent px-3 text-sm disabled:opacity-60';

// One of the probe settings: a labelled choice among fixed numbers.
function ProbeChoice(props: {
  label: string;
  value: number;
  choices: readonly number[];
  disabled: boolean;
  onChange: (value: number) => void;
  format?: (value: number) => string;
  field: Record<string, string>;
}) {
  const { label, value, choices, disabled, onChange, format = String, field } = props;
  return (
    <label className="flex flex-col gap-1 text-sm">
      <span className={muted}>{label}</span>
      <select
        className={control}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(Number(event.target.value))}
        {...field}
      >
        {choices.map((choice) => (
          <option key={choice} value={choice}>
            {format(choice)}
          </option>
        ))}
      </select>
    </label>
  );
}
const button =
  'inline-flex h-10 items-center gap-1.5 rounded-[var(--radius-control)] px-3 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50';
const quiet = `${button} border border-[hsl(var(--border))] hover:bg-black/5 dark:hover:bg-white/10`;

const ms = (value: number | null) => {
  const text = oneDecimal(value);
  return text ? `${text} ms` : '--';
};

export default function ToolsMtrBody() {
  const { t } = useTranslation();
  const state = mtrStore.useSnapshot();
  const [target, setTarget] = useState(() => state.requestedTarget || state.target || '');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [maxHops, setMaxHops] = useState<number>(24);
  const [count, setCount] = useState<number>(3);
  const [timeoutMs, setTimeoutMs] = useState<number>(1000);
  const [resolvingExit, setResolvingExit] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const exitLookup = useRef(0);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      // Leaving voids a pending exit lookup, so no trace starts from it.
      exitLookup.current += 1;
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const active = state.running || resolvingExit;
  const shownError = pageError ?? state.error ?? null;
  const messageKey = errorKey(shownError);
  const status = pageStatus(state, resolvingExit, shownError);
  const points = useMemo(() => hopsToGlobePoints(state.hops), [state.hops]);
  const geo = state.targetGeo;
  const destination =
    geo && typeof geo.latitude === 'number' && typeof geo.longitude === 'number'
      ? { lat: geo.latitude, lon: geo.longitude, label: geo.city || geo.country || '' }
      : null;
  const settings = { maxHops, count, timeoutMs };

  const stop = () => {
    exitLookup.current += 1;
    setResolvingExit(false);
    mtrStore.stop();
  };

  const submit = (event?: React.FormEvent) => {
    event?.preventDefault();
    if (active) {
      stop();
      return;
    }
    setPageError(null);
    const checked = validateTarget(target);
    if (!checked.ok) {
      setPageError(checked.error);
      return;
    }
    void mtrStore.start({ target: checked.target, ...settings });
  };

  const traceEntry = () => {
    if (active) return;
    setPageError(null);
    void mtrStore.start({ ...settings });
  };

  const traceExit = async () => {
    if (active) return;
    const mine = ++exitLookup.current;
    setPageError(null);
    setResolvingExit(true);
    try {
      const info = await fetchOwnIpInfo();
      if (exitLookup.current !== mine) return;
      const checked = validateTarget(info.ip);
      if (!checked.ok) throw new Error(checked.error);
      setTarget(checked.target);
      setResolvingExit(false);
      void mtrStore.start({ target: checked.target, ...settings });
    } catch {
      if (exitLookup.current !== mine) return;
      setResolvingExit(false);
      setPageError('exit_failed');
    }
  };

  const clear = () => {
    mtrStore.clear();
    setPageError(null);
  };

  const copy = async () => {
    const titles = COLUMNS.map((column) => t(`tools.mtr.columns.${column}`));
    try {
      await navigator.clipboard.writeText(copyText(mtrStore.getSnapshot(), titles));
      setCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      setPageError('copy_failed');
    }
  };

  const responded = state.hops.filter((hop) => hop.received > 0);
  const lastAnswer = responded[responded.length - 1];
  const invalidField = pageError === 'invalid_target' || pageError === 'ipv6_only';

  return (
    <div className="mx-auto flex max-w-6xl flex-col gap-4 p-6" data-mtr-page="">
      <ToolHeading
        icon={Route}
        title={t('tools.mtr.title')}
        subtitle={t('tools.mtr.subtitle')}
        titleMark={{ 'data-mtr-title': '' }}
      />

      <section className={card}>
        <form className="flex flex-wrap items-center gap-2" onSubmit={submit}>
          <input
            className={`${control} min-w-[240px] flex-1 ${invalidField ? 'border-red-500' : ''}`}
            value={target}
            placeholder={t('tools.mtr.placeholder')}
            disabled={active}
            aria-invalid={invalidField}
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            onChange={(event) => setTarget(event.target.value)}
            data-mtr-target=""
          />
          <button type="submit" className={`${button} bg-accent-blue text-white`} data-mtr-start="">
            {active ? <Square className="h-4 w-4" /> : <Play className="h-4 w-4" />}
            {active ? t('tools.mtr.stop') : t('tools.mtr.start')}
          </button>
          <button type="button" className={quiet} disabled={active} onClick={traceEntry} data-mtr-entry="">
            {t('tools.mtr.entry')}
          </button>
          <button type="button" className={quiet} disabled={active} onClick={() => void traceExit()} data-mtr-exit="">
            {t('tools.mtr.exit')}
          </button>
          <button
            type="button"
            className={quiet}
            aria-expanded={settingsOpen}
            onClick={() => setSettingsOpen((open) => !open)}
            data-mtr-settings=""
          >
            <Settings2 className="h-4 w-4" />
            {t('tools.mtr.settings')}
          </button>
        </form>
        {settingsOpen && (
          <div className="mt-3 grid gap-3 sm:grid-cols-3" data-mtr-settings-panel="">
            <ProbeChoice
              label={t('tools.mtr.maxHops')}
              value={maxHops}
              choices={MAX_HOP_CHOICES}
              disabled={active}
              onChange={setMaxHops}
              field={{ 'data-mtr-max-hops': '' }}
            />
            <ProbeChoice
              label={t('tools.mtr.probeCount')}
              value={count}
              choices={PROBE_COUNT_CHOICES}
              disabled={active}
              onChange={setCount}
              field={{ 'data-mtr-probe-count': '' }}
            />
            <ProbeChoice
              label={t('tools.mtr.timeout')}
              value={timeoutMs}
              choices={TIMEOUT_CHOICES}
              disabled={active}
              onChange={setTimeoutMs}
              format={(value) => `${value} ms`}
              field={{ 'data-mtr-timeout': '' }}
            />
          </div>
        )}
      </section>

      {messageKey && (
        <div
          role="alert"
          className="rounded-[var(--radius-control)] border border-red-500/40 bg-red-500/10 px-4 py-3 text-sm text-red-600 dark:text-red-400"
          data-mtr-error={messageKey}
        >
          {t(`tools.mtr.errors.${messageKey}`)}
        </div>
      )}

      <div className="grid gap-4 lg:grid-cols-[minmax(0,2fr)_minmax(0,1fr)]">
        <section className={`${card} relative h-[380px] overflow-hidden p-0`}>
          <DotGlobe points={points} destination={destination} running={state.running} />
          <div className="pointer-events-none absolute inset-x-0 top-0 flex items-start justify-between gap-2 p-4">
            <div className="min-w-0">
              <div className={`text-xs font-semibold uppercase tracking-wide ${muted}`}>{t('tools.mtr.routeView')}</div>
              <div className="truncate text-lg font-semibold" data-mtr-shown-target="">
                {state.target || t('tools.mtr.waitingTarget')}
              </div>
              {state.node && (
                <div className={`text-sm ${muted}`} data-mtr-node="">
                  {t('tools.mtr.node')}: {state.node}
                </div>
              )}
            </div>
            <span
              className={`inline-flex items-center gap-1 rounded-full px-2.5 py-1 text-xs font-medium ${
                active
                  ? 'bg-[rgba(var(--theme-color-rgb),0.16)] text-accent-blue'
                  : status === 'reached'
                    ? 'bg-green-500/15 text-green-600 dark:text-green-400'
                    : `bg-black/5 dark:bg-white/10 ${muted}`
              }`}
              data-mtr-status={status}
            >
              {active && <Loader2 className="h-3 w-3 animate-spin" />}
              {t(`tools.mtr.status.${status}`)}
            </span>
          </div>
          <div className={`pointer-events-none absolute inset-x-0 bottom-0 p-3 text-center text-xs ${muted}`}>
            {t('tools.mtr.globeHint')}
          </div>
        </section>

        <section className={`${card} flex flex-col gap-3`}>
          <h2 className="text-sm font-semibold">{t('tools.mtr.overview')}</h2>
          <dl className="grid grid-cols-1 gap-2 text-sm">
            <div className="flex justify-between gap-2">
              <dt className={muted}>{t('tools.mtr.hops')}</dt>
              <dd data-mtr-hop-count="">
                {state.hops.length} / {state.maxHops ?? maxHops}
              </dd>
            </div>
            <div className="flex justify-between gap-2">
              <dt className={muted}>{t('tools.mtr.responded')}</dt>
              <dd>{responded.length}</dd>
            </div>
            <div className="flex justify-between gap-2">
              <dt className={muted}>{t('tools.mtr.lastRtt')}</dt>
              <dd>{lastAnswer ? ms(lastAnswer.avg) : '--'}</dd>
            </div>
          </dl>
          <p className={`text-xs ${muted}`}>{t('tools.mtr.methodHint')}</p>
          <div className="mt-auto flex flex-wrap gap-2">
            <button
              type="button"
              className={quiet}
              disabled={state.hops.length === 0}
              onClick={() => void copy()}
              data-mtr-copy=""
            >
              {copied ? <Check className="h-4 w-4 text-green-600" /> : <Copy className="h-4 w-4" />}
              {copied ? t('tools.mtr.copied') : t('tools.mtr.copy')}
            </button>
            <button
              type="button"
              className={quiet}
              disabled={active || state.hops.length === 0}
              onClick={clear}
              data-mtr-clear=""
            >
              <Trash2 className="h-4 w-4" />
              {t('tools.mtr.clear')}
            </button>
          </div>
        </section>
      </div>

      <section className={card}>
        <div className="mb-3 flex flex-wrap items-baseline justify-between gap-2">
          <h2 className="text-sm font-semibold">{t('tools.mtr.hopDetails')}</h2>
          <span className={`text-xs ${muted}`}>{t('tools.mtr.lossHint')}</span>
        </div>
        {state.hops.length === 0 ? (
          <p className={`py-6 text-center text-sm ${muted}`} data-mtr-empty="">
            {active ? t('tools.mtr.preparingHint') : t('tools.mtr.empty')}
          </p>
        ) : (
          <div className="overflow-x-auto">
            <table className="w-full text-left text-sm" data-mtr-table="">
              <thead className={`text-xs ${muted}`}>
                <tr>
                  {COLUMNS.map((column) => (
                    <th key={column} className="px-2 py-1.5 font-medium">
                      {t(`tools.mtr.columns.${column}`)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {state.hops.map((hop) => {
                  const location = locationCell(hop);
                  return (
                    <tr
                      key={hop.ttl}
                      className={`border-t border-[hsl(var(--border))] ${hop.reached ? 'bg-green-500/5' : ''}`}
                      data-mtr-hop={hop.ttl}
                      data-reached={hop.reached ? '' : undefined}
                    >
                      <td className={`px-2 py-1.5 ${hop.reached ? 'font-semibold text-green-600 dark:text-green-400' : ''}`}>
                        {hop.ttl}
                      </td>
                      <td className="px-2 py-1.5 font-mono" data-col="ip">
                        {hop.ip ?? '*'}
                      </td>
                      <td className="px-2 py-1.5">{hop.sent}</td>
                      <td className="px-2 py-1.5">{hop.received}</td>
                      <td className={`px-2 py-1.5 ${hop.loss >= 50 ? 'text-amber-500' : ''}`} data-col="loss">
                        {Math.round(hop.loss)}%
                      </td>
                      <td className="px-2 py-1.5">{ms(hop.avg)}</td>
                      <td className="px-2 py-1.5">{ms(hop.min)}</td>
                      <td className="px-2 py-1.5">{ms(hop.max)}</td>
                      <td className="px-2 py-1.5" data-col="location">
                        <div>{location.local ? t('dashboard.routeTrace.localNetwork') : (location.place ?? '--')}</div>
                        {location.isp && <div className={`text-xs ${muted}`}>{location.isp}</div>}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>

      <p className={`text-xs ${muted}`}>{t('tools.mtr.disclaimer')}</p>
    </div>
  );
}
