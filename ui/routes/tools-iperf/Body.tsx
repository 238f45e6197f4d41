'use client';
// The LAN throughput test: a test against a found Quorvi device or any iperf3 server,
// the live rate with its curve, the final rates, and this device's own test server
// (running while the page is open). Everything comes from polling the back end.
/* eslint-disable @typescript-eslint/no-explicit-any */
import * as Switch from '@radix-ui/react-switch';
import { ArrowDown, ArrowUp, Laptop, Loader2, Network, Play, RefreshCw, Smartphone, Square } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RateChart } from '../../components/tools/RateChart';
import { ToolHeading } from '../../components/tools/ToolHeading';
import { bridge, isRecord } from '../../lib/bridge';
import { rateFigure, rateText, rejectionText, sizeText } from '../../lib/throughput';
import {
  addressText,
  createServerSwitch,
  curvePaths,
  DEFAULT_PORT,
  DEFAULT_SETTINGS,
  deviceTarget,
  displayName,
  DURATIONS,
  errorCategory,
  isMobile,
  PARALLEL,
  parseIperfTarget,
  platformLabel,
  readSettings,
  serverAddressText,
  SETTINGS_KEY,
  shownRecord,
  statusLine,
  type Device,
  type IperfSettings,
} from './logic';

export { parseIperfTarget };

// The badge's spinner turns an eighth with each status update that brings something new,
// so it is drawn in the frame the update draws anyway. A spinner on a clock of its own
// repaints the window several times a second for the whole test (each frame costs the
// same in a software renderer however small the change), and a loopback test is short
// of CPU time.
function spinnerTurn(turn: number): React.CSSProperties {
  return { transform: `rotate(${(turn % 8) * 45}deg)` };
}

const card = 'rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm';
const muted = 'text-[hsl(var(--muted-foreground))]';
const field =
  'h-11 w-full rounded-[var(--radius-control)] border border-[hsl(var(--border))] bg-transparent px-3 text-sm disabled:opacity-60';

async function call(method: string, ...args: unknown[]): Promise<any> {
  const api = bridge();
  if (typeof api?.[method] !== 'function') throw new Error(`${method} unavailable`);
  return await api[method](...args);
}

export default function ToolsIperfBody() {
  const { t } = useTranslation();
  const [settings, setSettings] = useState<IperfSettings>(DEFAULT_SETTINGS);
  const [settingsRead, setSettingsRead] = useState(false);
  const [client, setClient] = useState<Record<string, any>>({ state: 'idle' });
  const [peer, setPeer] = useState<Record<string, any>>({ state: 'idle' });
  const [server, setServer] = useState<Record<string, any>>({ running: false });
  const [serverFailed, setServerFailed] = useState(false);
  const [devices, setDevices] = useState<Device[]>([]);
  const [discovering, setDiscovering] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const discovery = useRef(0);
  const alive = useRef(true);

  // The texts of the records last taken: an unchanged record is not set again, so a
  // poll that brings nothing new draws nothing (a loopback test is short of CPU time).
  const seen = useRef({ client: '', peer: '', server: '' });
  const [turn, setTurn] = useState(0);

  const refresh = useCallback(async () => {
    try {
      const reply = await call('iperfStatus');
      if (!alive.current || !isRecord(reply) || reply.success !== true) return;
      let changed = false;
      const take = (name: 'client' | 'peer' | 'server', set: (v: Record<string, any>) => void) => {
        const value = reply[name];
        if (!isRecord(value)) return;
        const text = JSON.stringify(value);
        if (text === seen.current[name]) return;
        seen.current[name] = text;
        changed = true;
        set(value);
      };
      take('client', setClient);
      take('peer', setPeer);
      take('server', setServer);
      if (changed) setTurn((n) => n + 1);
    } catch {
      // a failed poll leaves the last state
    }
  }, []);

  const discover = useCallback(async () => {
    const mine = ++discovery.current;
    setDiscovering(true);
    // A reply that is not a success empties the list; a rejected call keeps it.
    let found: Device[] | null = null;
    try {
      const reply = await call('iperfDiscover');
      found =
        isRecord(reply) && reply.success === true && Array.isArray(reply.devices)
          ? reply.devices.filter((d: unknown) => isRecord(d) && typeof d.address === 'string')
          : [];
    } catch {
      found = null;
    }
    if (mine !== discovery.current) return;
    if (found) setDevices(found);
    setDiscovering(false);
  }, []);

  const serverSwitch = useMemo(
    () =>
      createServerSwitch({
        start: () => call('iperfServerStart', { port: DEFAULT_PORT }),
        stop: () => call('iperfServerStop'),
        refresh: () => {
          if (alive.current) void refresh();
        },
        setFailed: (failed) => {
          if (alive.current) setServerFailed(failed);
        },
      }),
    [refresh],
  );

  // Mount: settings first, then one discovery, one refresh and the status timer. The
  // server runs only while the page is open.
  useEffect(() => {
    alive.current = true;
    let stored: string | null = null;
    try {
      stored = window.localStorage.getItem(SETTINGS_KEY);
    } catch {
      stored = null;
    }
    setSettings(readSettings(stored));
    setSettingsRead(true);
    void discover();
    void refresh();
    const timer = setInterval(() => void refresh(), 500);
    return () => {
      alive.current = false;
      clearInterval(timer);
      discovery.current++;
      serverSwitch.close();
      call('iperfServerStop').catch(() => undefined);
    };
  }, [discover, refresh, serverSwitch]);

  useEffect(() => {
    if (!settingsRead) return;
    try {
      window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    } catch {
      // write failures are ignored
    }
  }, [settings, settingsRead]);

  useEffect(() => {
    if (settingsRead) serverSwitch.apply(settings.server);
  }, [settingsRead, settings.server, serverSwitch]);

  const shown = shownRecord(client, peer);
  const testing = shown.testing;

  const startTest = async (host: string, port: number, label: string | undefined) => {
    if (testing) return;
    setPageError(null);
    let reply: any;
    try {
      reply = await call('iperfStart', {
        host,
        port,
        label,
        duration: settings.duration,
        parallel: settings.parallel,
        reverse: settings.reverse,
      });
    } catch (error) {
      reply = { success: false, error: rejectionText(error) };
    }
    if (!alive.current) return;
    if (!isRecord(reply) || reply.success !== true) {
      setPageError((isRecord(reply) && typeof reply.error === 'string' && reply.error) || 'failed');
    }
    await refresh();
  };

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (testing) {
      try {
        await call('iperfCancel');
      } catch {
        // the status tells what happened
      }
      await refresh();
      return;
    }
    const target = parseIperfTarget(settings.target);
    if (!target) {
      setPageError('invalid_target');
      return;
    }
    const match = devices.find((d) => d.address === target.host && (d.port || DEFAULT_PORT) === target.port);
    await startTest(target.host, target.port, match ? displayName(match) : undefined);
  };

  const pickDevice = (device: Device) => {
    if (testing) return;
    setSettings((s) => ({ ...s, target: deviceTarget(device) }));
    void startTest(device.address, device.port || DEFAULT_PORT, displayName(device));
  };

  const errorText =
    pageError ?? (!shown.showingPeer && client.state === 'error' ? String(client.error ?? '') : null);
  const category = errorText === null ? null : errorCategory(errorText);

  const line = statusLine(shown);
  const lineText = t(line.key, {
    ...line.values,
    ...(line.direction ? { direction: t(`tools.iperf.${line.direction}`) } : {}),
  });
  const showNumber = shown.record.state !== 'idle' && (shown.intervals.length > 0 || shown.record.state === 'done');
  const figure = showNumber ? rateFigure(shown.rate) : { value: '--', unit: 'Mbps' };
  const curve = curvePaths(shown.intervals.map((i) => (typeof i.bitsPerSecond === 'number' ? i.bitsPerSecond : 0)));
  const result = shown.result;
  const badge = shown.active ? 'running' : shown.record.state === 'done' ? 'done' : 'idle';

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4 p-6" data-iperf-page="">
      <ToolHeading
        icon={Network}
        title={t('tools.iperf.title')}
        subtitle={t('tools.iperf.subtitle')}
        titleMark={{ 'data-iperf-title': '' }}
      />

      <form className={card} onSubmit={(e) => void submit(e)} data-iperf-form="">
        <label className={`mb-2 block text-xs font-medium ${muted}`} htmlFor="iperf-target">
          {t('tools.iperf.target')}
        </label>
        <div className="flex gap-3">
          <input
            id="iperf-target"
            data-iperf-target=""
            className={field}
            placeholder={t('tools.iperf.placeholder')}
            value={settings.target}
            disabled={testing}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => {
              const target = e.target.value;
              setSettings((s) => ({ ...s, target }));
              if (pageError === 'invalid_target') setPageError(null);
            }}
          />
          <button
            type="submit"
            data-iperf-start=""
            className={`inline-flex h-11 shrink-0 items-center gap-2 rounded-[var(--radius-control)] px-5 text-sm font-medium text-white shadow-sm ${
              testing ? 'bg-gradient-to-r from-rose-500 to-red-500' : 'accent-gradient-end'
            }`}
          >
            {testing ? <Square className="h-4 w-4" /> : <Play className="h-4 w-4" />}
            {testing ? t('tools.iperf.stop') : t('tools.iperf.start')}
          </button>
        </div>
        <div className="mt-4 grid gap-4 md:grid-cols-3">
          <div>
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.iperf.direction')}</div>
            <div className="grid grid-cols-2 gap-1 rounded-[var(--radius-control)] bg-black/5 p-1 dark:bg-white/10">
              {(['upload', 'download'] as const).map((d) => {
                const selected = settings.reverse === (d === 'download');
                return (
                  <button
                    key={d}
                    type="button"
                    data-iperf-direction={d}
                    data-selected={selected}
                    disabled={testing}
                    onClick={() => setSettings((s) => ({ ...s, reverse: d === 'download' }))}
                    className={`inline-flex h-9 items-center justify-center gap-1 rounded-[10px] text-sm disabled:opacity-50 ${
                      selected ? 'bg-accent-blue font-medium text-white shadow-sm' : muted
                    }`}
                  >
                    {d === 'upload' ? <ArrowUp className="h-4 w-4" /> : <ArrowDown className="h-4 w-4" />}
                    {t(`tools.iperf.${d}`)}
                  </button>
                );
              })}
            </div>
          </div>
          <label className="block">
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.iperf.duration')}</div>
            <select
              data-iperf-duration=""
              className={field}
              disabled={testing}
              value={settings.duration}
              onChange={(e) => setSettings((s) => ({ ...s, duration: Number(e.target.value) }))}
            >
              {DURATIONS.map((d) => (
                <option key={d} value={d}>
                  {t('tools.iperf.seconds', { count: d })}
                </option>
              ))}
            </select>
          </label>
          <label className="block">
            <div className={`mb-2 text-xs font-medium ${muted}`}>{t('tools.iperf.parallel')}</div>
            <select
              data-iperf-parallel=""
              className={field}
              disabled={testing}
              value={settings.parallel}
              onChange={(e) => setSettings((s) => ({ ...s, parallel: Number(e.target.value) }))}
            >
              {PARALLEL.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        </div>
      </form>

      {category && (
        <div
          role="alert"
          data-iperf-error={category}
          className="rounded-[var(--radius-item)] border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm text-red-600"
        >
          {t(`tools.iperf.errors.${category}`)}
          {category === 'failed' && errorText ? ` (${errorText})` : ''}
        </div>
      )}

      <div className="grid gap-4 md:grid-cols-[3fr_2fr]">
        <section className={card} data-iperf-results="">
          <div className="flex items-center justify-between gap-3">
            <div className={`min-w-0 truncate text-sm ${muted}`} data-iperf-status="">
              {lineText}
            </div>
            <span
              data-iperf-badge={badge}
              className={`inline-flex shrink-0 items-center gap-1 rounded-full px-3 py-1 text-xs font-medium ${
                badge === 'running'
                  ? 'bg-[rgba(var(--theme-color-rgb),0.14)] text-accent-blue'
                  : badge === 'done'
                    ? 'bg-emerald-500/15 text-emerald-600'
                    : `bg-black/5 dark:bg-white/10 ${muted}`
              }`}
            >
              {badge === 'running' && <Loader2 className="h-3 w-3" data-iperf-spinner="" style={spinnerTurn(turn)} />}
              {t(`tools.iperf.badge.${badge}`)}
            </span>
          </div>
          <div className="mt-3 flex items-baseline gap-2">
            <span className="text-5xl font-semibold tabular-nums" data-iperf-rate="">
              {figure.value}
            </span>
            <span className={`text-lg ${muted}`} data-iperf-unit="">
              {figure.unit}
            </span>
          </div>
          <RateChart fillId="iperf-fill" mark={{ 'data-iperf-curve': '' }} line={curve.line} area={curve.area} />
        </section>

        <section className={card} data-iperf-overview="">
          <h2 className="text-base font-semibold">{t('tools.iperf.overview')}</h2>
          <dl className="mt-3 grid grid-cols-2 gap-4">
            <div>
              <dt className={`text-xs ${muted}`}>{t('tools.iperf.sender')}</dt>
              <dd className="mt-1 text-xl font-semibold tabular-nums" data-iperf-sender="">
                {result ? rateText(result.senderBitsPerSecond) : '--'}
              </dd>
            </div>
            <div>
              <dt className={`text-xs ${muted}`}>{t('tools.iperf.receiver')}</dt>
              <dd className="mt-1 text-xl font-semibold tabular-nums" data-iperf-receiver="">
                {result ? rateText(result.receiverBitsPerSecond) : '--'}
              </dd>
            </div>
            <div className="col-span-2">
              <dt className={`text-xs ${muted}`}>{t('tools.iperf.transferred')}</dt>
              <dd className="mt-1 text-xl font-semibold tabular-nums" data-iperf-transferred="">
                {result ? sizeText(result.receivedBytes) : '--'}
              </dd>
            </div>
          </dl>
          <p className={`mt-4 text-xs leading-relaxed ${muted}`}>{t('tools.iperf.methodHint')}</p>
        </section>
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        <section className={card} data-iperf-devices="">
          <div className="flex items-center justify-between">
            <h2 className="text-base font-semibold">{t('tools.iperf.devices')}</h2>
            <button
              type="button"
              data-iperf-refresh=""
              onClick={() => void discover()}
              className={`inline-flex items-center gap-1 rounded-lg px-2 py-1 text-xs ${muted} hover:bg-black/5`}
            >
              <RefreshCw className={`h-3.5 w-3.5 ${discovering ? 'animate-spin' : ''}`} />
              {t('tools.iperf.refresh')}
            </button>
          </div>
          {devices.length === 0 ? (
            <p className={`mt-3 text-sm ${muted}`} data-iperf-no-devices="">
              {discovering ? t('tools.iperf.searching') : t('tools.iperf.noDevices')}
            </p>
          ) : (
            <ul className="mt-3 flex flex-col gap-2">
              {devices.map((device) => {
                const label = platformLabel(device);
                return (
                  <li key={device.id ?? `${device.address}:${device.port}`}>
                    <button
                      type="button"
                      data-iperf-device={device.address}
                      disabled={testing}
                      onClick={() => pickDevice(device)}
                      className="flex w-full items-center gap-3 rounded-[var(--radius-item)] border border-[hsl(var(--border))] px-3 py-2 text-left transition hover:bg-black/5 disabled:opacity-60 dark:hover:bg-white/5"
                    >
                      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-xl bg-black/5 dark:bg-white/10">
                        {isMobile(device) ? <Smartphone className="h-4 w-4" /> : <Laptop className="h-4 w-4" />}
                      </span>
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-sm font-medium" data-iperf-device-name="">
                          {displayName(device)}
                        </span>
                        <span className={`block truncate text-xs ${muted}`} data-iperf-device-detail="">
                          {'text' in label ? label.text : t(label.key)} · {addressText(device.address, device.port || DEFAULT_PORT)}
                        </span>
                      </span>
                      {device.busy ? (
                        <span className="rounded-full bg-amber-500/15 px-2 py-0.5 text-xs text-amber-600">
                          {t('tools.iperf.deviceBusy')}
                        </span>
                      ) : (
                        <span className="rounded-full bg-[rgba(var(--theme-color-rgb),0.14)] px-2 py-0.5 text-xs text-accent-blue">
                          {t('tools.iperf.testNow')}
                        </span>
                      )}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>

        <section className={card} data-iperf-server="">
          <div className="flex items-center justify-between gap-3">
            <h2 className="text-base font-semibold">{t('tools.iperf.server')}</h2>
            <Switch.Root
              data-iperf-server-switch=""
              checked={settings.server}
              onCheckedChange={(on) => setSettings((s) => ({ ...s, server: on }))}
              className="relative h-6 w-11 shrink-0 rounded-full bg-black/15 transition data-[state=checked]:bg-accent-blue dark:bg-white/20"
            >
              <Switch.Thumb className="block h-5 w-5 translate-x-0.5 rounded-full bg-white shadow transition data-[state=checked]:translate-x-[22px]" />
            </Switch.Root>
          </div>
          <p className="mt-3 text-sm" data-iperf-server-line="">
            {settings.server && serverFailed
              ? t('tools.iperf.serverFailed')
              : server.running
                ? t('tools.iperf.serverOn', { address: serverAddressText(server) })
                : t('tools.iperf.serverOff')}
          </p>
          <p className={`mt-3 text-xs leading-relaxed ${muted}`}>
            {t('tools.iperf.serverHint', { port: typeof server.port === 'number' ? server.port : DEFAULT_PORT })}
          </p>
        </section>
      </div>
    </div>
  );
}
