'use client';
// The /external-resources page: the core's geodata addresses, mode, automatic update and
// its interval, and an update on request.
import { Database, Loader2, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';
import { Card, ErrorLine, PageHeading, Toggle, usePageReloadEvents } from '../../components/pages-data/Kit';
import { Button } from '../../components/ui/button';
import { AppDataCache, CACHE_KEYS } from '../../lib/app-data-cache';
import { createCoreApi } from '../../lib/core-api';
import { showNotice } from '../../lib/notice';
import {
  createLatestSaver,
  friendlyResourceError,
  GEO_FIELDS,
  GEO_LABELS,
  type GeoField,
  geodataView,
  geoxPatch,
  parseInterval,
} from './logic';

const KEY = CACHE_KEYS.mihomoConfig;

export default function ExternalResourcesBody() {
  const { t } = useTranslation();
  const cachedAtStart = AppDataCache.has(KEY);
  const initial = useMemo(() => geodataView(cachedAtStart ? AppDataCache.read<unknown>(KEY, {}) : {}), [cachedAtStart]);
  const [saved, setSaved] = useState(initial.urls);
  const [inputs, setInputs] = useState(initial.urls);
  const [mode, setMode] = useState(initial.mode);
  const [autoUpdate, setAutoUpdate] = useState(initial.autoUpdate);
  const [interval, setIntervalValue] = useState(initial.interval);
  const [intervalText, setIntervalText] = useState(String(initial.interval));
  const [loading, setLoading] = useState(!cachedAtStart);
  const [updating, setUpdating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [available, setAvailable] = useState(cachedAtStart);
  const savedInterval = useRef(initial.interval);
  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;
  const savedRef = useRef(saved);
  savedRef.current = saved;
  const intervalInput = useRef<HTMLInputElement>(null);

  const announce = () => window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'external-resources' } }));

  const load = useCallback(async () => {
    if (!AppDataCache.has(KEY)) setLoading(true);
    setError(null);
    try {
      const config = await createCoreApi().configs();
      AppDataCache.write(KEY, config);
      const view = geodataView(config);
      // A reload keeps what the user is typing: an address not yet confirmed, and the
      // interval while its field has the focus.
      const drafts = inputsRef.current;
      const before = savedRef.current;
      const next = { ...view.urls };
      for (const field of GEO_FIELDS) if (drafts[field] !== before[field]) next[field] = drafts[field];
      setSaved(view.urls);
      setInputs(next);
      setMode(view.mode);
      setAutoUpdate(view.autoUpdate);
      if (!saver.busy() && document.activeElement !== intervalInput.current) {
        setIntervalValue(view.interval);
        setIntervalText(String(view.interval));
        savedInterval.current = view.interval;
      }
      setAvailable(true);
    } catch (e) {
      setError(t('externalResources.fetchError', { error: friendlyResourceError(e, t) }));
      setAvailable(false);
    } finally {
      setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t]);

  const saver = useMemo(
    () =>
      createLatestSaver<number>(
        async (value) => {
          await createCoreApi().patchConfigs({ 'geo-update-interval': value });
        },
        (value, failure) => {
          if (failure === null) {
            savedInterval.current = value;
            showNotice({ message: t('externalResources.intervalSaved', { interval: value }), type: 'success' });
            announce();
            return;
          }
          const message = t('externalResources.saveError', { error: friendlyResourceError(failure, t) });
          setError(message);
          showNotice({ message, type: 'error' });
          if (!saver.busy()) {
            setIntervalValue(savedInterval.current);
            setIntervalText(String(savedInterval.current));
          }
        },
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t],
  );

  useEffect(() => {
    void load();
  }, [load]);
  usePageReloadEvents(() => void load());

  const saveUrl = async (field: GeoField) => {
    setError(null);
    const next = { ...saved, [field]: inputsRef.current[field] };
    try {
      await createCoreApi().patchConfigs(geoxPatch(next));
      setSaved(next);
      announce();
      showNotice({ message: t('externalResources.saveGeoUrlSuccess', { name: field.toUpperCase() }), type: 'success' });
    } catch (e) {
      const message = t('externalResources.saveError', { error: friendlyResourceError(e, t) });
      setError(message);
      showNotice({ message, type: 'error' });
    }
  };

  const changeMode = async (next: 'db' | 'dat') => {
    if (next === mode) return;
    const previous = mode;
    setMode(next);
    try {
      await createCoreApi().patchConfigs({ 'geodata-mode': next === 'dat' });
      announce();
      showNotice({ message: t('externalResources.modeSaved', { mode: next.toUpperCase() }), type: 'success' });
    } catch (e) {
      setMode(previous);
      const message = t('externalResources.saveError', { error: friendlyResourceError(e, t) });
      setError(message);
      showNotice({ message, type: 'error' });
    }
  };

  const changeAuto = async (next: boolean) => {
    const previous = autoUpdate;
    setAutoUpdate(next);
    try {
      await createCoreApi().patchConfigs({ 'geo-auto-update': next });
      announce();
      showNotice({ message: t(next ? 'externalResources.autoUpdateEnabled' : 'externalResources.autoUpdateDisabled'), type: 'success' });
    } catch (e) {
      setAutoUpdate(previous);
      const message = t('externalResources.saveError', { error: friendlyResourceError(e, t) });
      setError(message);
      showNotice({ message, type: 'error' });
    }
  };

  const changeInterval = (text: string) => {
    setIntervalText(text);
    const value = parseInterval(text);
    if (value === null) return;
    setIntervalValue(value);
    saver.push(value);
  };

  const updateNow = async () => {
    setError(null);
    setUpdating(true);
    try {
      await createCoreApi().upgradeGeo();
      announce();
      showNotice({ message: t('externalResources.updateSuccess'), type: 'success' });
    } catch (e) {
      const message = t('externalResources.updateError', { error: friendlyResourceError(e, t) });
      setError(message);
      showNotice({ message, type: 'error' });
    } finally {
      setUpdating(false);
    }
  };

  let body: React.ReactNode;
  if (loading) {
    body = <RoutePlaceholder path="/external-resources" />;
  } else if (!available) {
    body = (
      <Card data-config-unavailable="" className="space-y-3 text-center">
        <h2 className="font-semibold">{t('externalResources.configUnavailableTitle')}</h2>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{error ?? t('externalResources.serviceUnavailable')}</p>
        <Button size="sm" variant="outline" data-action="retry" onClick={() => void load()}>
          {t('externalResources.retry')}
        </Button>
      </Card>
    );
  } else {
    body = (
      <>
        <ErrorLine text={error} />
        <Card data-geo-card="" className="space-y-5">
          <div className="flex items-center justify-between gap-3">
            <h2 className="flex items-center gap-2 font-semibold">
              <Database className="h-5 w-5" />
              {t('externalResources.geoDatabase')}
            </h2>
            <Button size="sm" data-action="update-database" disabled={updating} onClick={() => void updateNow()}>
              {updating ? <Loader2 className="h-4 w-4 animate-spin" /> : <RefreshCw className="h-4 w-4" />}
              {t('externalResources.updateDatabase')}
            </Button>
          </div>
          {GEO_FIELDS.map((field) => (
            <label key={field} className="block">
              <span className="mb-1 block text-sm font-medium">{GEO_LABELS[field]}</span>
              <div className="flex gap-2">
                <input
                  data-geo-input={field}
                  className="h-10 flex-1 rounded-[var(--radius-control)] border border-[hsl(var(--input))] bg-[hsl(var(--card))] px-3 font-mono text-xs outline-none focus:ring-2 focus:ring-[hsl(var(--ring))]"
                  value={inputs[field]}
                  onChange={(e) => setInputs((s) => ({ ...s, [field]: e.target.value }))}
                />
                {inputs[field] !== saved[field] ? (
                  <Button size="sm" data-geo-confirm={field} onClick={() => void saveUrl(field)}>
                    {t('externalResources.confirm')}
                  </Button>
                ) : null}
              </div>
            </label>
          ))}
          <div className="flex flex-wrap items-center justify-between gap-3">
            <span className="text-sm font-medium">{t('externalResources.dataMode')}</span>
            <div role="tablist" className="flex rounded-full bg-slate-500/10 p-1">
              {(['db', 'dat'] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  role="tab"
                  data-geo-mode={m}
                  aria-selected={mode === m}
                  className={`rounded-full px-4 py-1 text-sm ${mode === m ? 'bg-[rgb(var(--theme-color-rgb))] text-white' : ''}`}
                  onClick={() => void changeMode(m)}
                >
                  {m.toUpperCase()}
                </button>
              ))}
            </div>
          </div>
          <div className="flex items-center justify-between gap-3">
            <span className="text-sm font-medium">{t('externalResources.autoUpdate')}</span>
            <Toggle data-geo-auto="" checked={autoUpdate} onChange={(v) => void changeAuto(v)} />
          </div>
          {autoUpdate ? (
            <label className="flex items-center justify-between gap-3">
              <span className="text-sm font-medium">{t('externalResources.updateInterval')}</span>
              <input
                ref={intervalInput}
                data-geo-interval=""
                inputMode="numeric"
                className="h-10 w-28 rounded-[var(--radius-control)] border border-[hsl(var(--input))] bg-[hsl(var(--card))] px-3 text-right outline-none focus:ring-2 focus:ring-[hsl(var(--ring))]"
                value={intervalText}
                data-value={interval}
                onChange={(e) => changeInterval(e.target.value)}
              />
            </label>
          ) : null}
        </Card>
      </>
    );
  }

  return (
    <div data-page="external-resources">
      <PageHeading title={t('externalResources.title')} subtitle={t('externalResources.subtitle')} />
      {body}
    </div>
  );
}
